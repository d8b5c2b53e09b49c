// The media records of a session: the source catalog the host app publishes and the previews of
// its sources, the motion video a phone asks for (viewport, stream configuration, datagrams), the
// host's delivery directives with the phone's feedback, and lossless tile batches.
//
// Catalog, selections, previews and motions live in the host `Server` under its one lock
// (server.hpp); the phone's calls are `ClientSession` methods (client.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

// ---- Limits ---------------------------------------------------------------------------------

inline constexpr std::size_t maximumCatalogSources = 128;
inline constexpr std::size_t maximumSourceTitleBytes = 256;
inline constexpr std::size_t maximumBundleIdentifierBytes = 255;
inline constexpr std::uint32_t maximumSourcePixels = 65536;
inline constexpr double minimumPointPixelScale = 0.5;
inline constexpr double maximumPointPixelScale = 8;
inline constexpr std::size_t maximumPendingPreviews = 4;
inline constexpr std::uint32_t minimumPreviewDimension = 64;
inline constexpr std::uint32_t maximumPreviewDimension = 4096;
inline constexpr std::size_t maximumPreviewPayloadBytes = 1048576;
inline constexpr std::chrono::seconds previewWaitLimit{10};
inline constexpr std::string_view previewContentType = "image/heic";

inline constexpr std::size_t maximumMotions = 4;
inline constexpr std::int64_t minimumMotionDatagramPayload = 1000;
inline constexpr std::int64_t maximumMotionDatagramPayload = 65535;
inline constexpr std::uint32_t maximumMotionFramesPerSecond = 30;
inline constexpr std::uint32_t defaultMotionFramesPerSecond = 5;
inline constexpr std::size_t minimumMotionDatagramBytes = 52;
inline constexpr std::size_t minimumMotionConfigurationBytes = 4;
inline constexpr std::size_t maximumMotionConfigurationBytes = 65536;
inline constexpr std::chrono::seconds motionStartWaitLimit{10};
inline constexpr std::chrono::seconds motionSilenceLimit{20};
inline constexpr std::uint32_t minimumDrawableSize = 64;
inline constexpr std::uint32_t maximumDrawableSize = 8192;
inline constexpr double viewportEdgeTolerance = 1.000001;

inline constexpr std::size_t maximumMediaDirectiveBytes = 4096;
inline constexpr std::uint32_t maximumDirectiveFramesPerSecond = 120;
inline constexpr std::uint32_t maximumDirectiveBitsPerSecond = 100000000;
inline constexpr std::chrono::seconds mediaDirectiveOpenTimeout{1};
inline constexpr std::chrono::seconds mediaDirectiveWriteTimeout{1};
inline constexpr std::uint32_t maximumFeedbackLoss = 1000000;
inline constexpr std::uint32_t maximumFeedbackDecodeQueue = 64;

inline constexpr std::size_t minimumTileBatchBytes = 52;
inline constexpr std::size_t maximumTileBatchBytes = 8388608;
inline constexpr std::chrono::seconds tileBatchOpenTimeout{15};
inline constexpr std::chrono::seconds tileBatchWriteTimeout{15};

// ---- Sentences ------------------------------------------------------------------------------

// ---- Sources --------------------------------------------------------------------------------

// One capturable display or window.
struct SourceDescriptor {
    std::string id;
    std::string kind;  // "display" or "window"
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    double pointPixelScale = 0;
    std::string owningBundleIdentifier;
    std::string title;
    bool isForeground = false;
    std::string displayID;

    bool operator==(const SourceDescriptor&) const = default;
    static constexpr auto jsonFields() {
        using S = SourceDescriptor;
        return std::tuple{json::field("id", &S::id),
                          json::field("kind", &S::kind),
                          json::field("pixelWidth", &S::pixelWidth),
                          json::field("pixelHeight", &S::pixelHeight),
                          json::field("pointPixelScale", &S::pointPixelScale),
                          json::field("owningBundleIdentifier", &S::owningBundleIdentifier),
                          json::field("title", &S::title),
                          json::field("isForeground", &S::isForeground),
                          json::field("displayID", &S::displayID, json::omitEmpty)};
    }
};

struct SourceCatalog {
    std::string availability;  // "ready", "disabled", "unavailable" or "permission-required"
    std::uint64_t revision = 0;
    std::vector<SourceDescriptor> sources;
    std::optional<bool> inputAvailable;
    std::optional<bool> clipboardAvailable;
    std::optional<std::uint64_t> eventRevision;
    std::int64_t audioVersion = 0;
    std::int64_t microphoneVersion = 0;
    std::optional<bool> microphoneAvailable;

    bool operator==(const SourceCatalog&) const = default;
    static constexpr auto jsonFields() {
        using S = SourceCatalog;
        return std::tuple{json::field("availability", &S::availability),
                          json::field("revision", &S::revision),
                          json::field("sources", &S::sources),
                          json::field("inputAvailable", &S::inputAvailable),
                          json::field("clipboardAvailable", &S::clipboardAvailable),
                          json::field("eventRevision", &S::eventRevision),
                          json::field("audioVersion", &S::audioVersion, json::omitEmpty),
                          json::field("microphoneVersion", &S::microphoneVersion, json::omitEmpty),
                          json::field("microphoneAvailable", &S::microphoneAvailable)};
    }
};

struct SourcePreview {
    std::string sourceID;
    std::uint64_t catalogRevision = 0;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    std::string contentType;
    Bytes payload;

    bool operator==(const SourcePreview&) const = default;
    static constexpr auto jsonFields() {
        using S = SourcePreview;
        return std::tuple{json::field("sourceID", &S::sourceID),
                          json::field("catalogRevision", &S::catalogRevision),
                          json::field("pixelWidth", &S::pixelWidth),
                          json::field("pixelHeight", &S::pixelHeight),
                          json::field("contentType", &S::contentType),
                          json::field("payload", &S::payload)};
    }
};

// A preview waiting for the host app, as the host status lists it.
struct SourcePreviewRequest {
    std::string requestID;
    std::string sourceID;
    std::uint32_t maximumDimension = 0;

    bool operator==(const SourcePreviewRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = SourcePreviewRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("sourceID", &S::sourceID),
                          json::field("maximumDimension", &S::maximumDimension)};
    }
};

// Catalog rules, first failure wins. Throws Error "source catalog availability is invalid", "an
// unavailable source catalog cannot contain sources", "source catalog contains too many sources",
// "source catalog contains an invalid source" or "source catalog contains a duplicate source".
void validateSourceCatalog(const SourceCatalog& catalog);
bool validSourceDescriptor(const SourceDescriptor& source);
// Valid UTF-8 of at most `maximum` bytes (not empty unless allowed), no white space at either end
// and no control character up to U+00FF.
bool validSourceText(std::string_view text, std::size_t maximum, bool allowEmpty);
// The shape every preview, motion and directive request identifier has.
inline bool validPreviewRequestID(std::string_view text) {
    return validRequestID(text);
}
// The rules a preview must meet for a request of `maximumDimension`.
bool validSourcePreview(const SourcePreview& preview, std::uint32_t maximumDimension);

// ---- Motion ---------------------------------------------------------------------------------

// The part of the source the phone shows and the size it draws at.
struct Viewport {
    double normalizedX = 0;
    double normalizedY = 0;
    double normalizedWidth = 0;
    double normalizedHeight = 0;
    std::uint32_t drawableWidth = 0;
    std::uint32_t drawableHeight = 0;
    std::uint64_t generation = 0;

    bool operator==(const Viewport&) const = default;
    static constexpr auto jsonFields() {
        using S = Viewport;
        return std::tuple{json::field("normalizedX", &S::normalizedX),
                          json::field("normalizedY", &S::normalizedY),
                          json::field("normalizedWidth", &S::normalizedWidth),
                          json::field("normalizedHeight", &S::normalizedHeight),
                          json::field("drawableWidth", &S::drawableWidth),
                          json::field("drawableHeight", &S::drawableHeight),
                          json::field("generation", &S::generation)};
    }
};
bool validViewport(const Viewport& viewport);

struct MediaDeliveryFeedback {
    std::string requestID;
    std::uint64_t viewportGeneration = 0;
    std::uint64_t appliedDirectiveRevision = 0;
    std::uint64_t newestDecodedFrame = 0;
    std::uint64_t newestPresentedContentGeneration = 0;
    std::uint32_t observedLossPartsPerMillion = 0;
    std::uint64_t roundTripTimeUS = 0;
    std::uint32_t decodeQueueDepth = 0;
    std::uint32_t incompleteFrameCount = 0;

    bool operator==(const MediaDeliveryFeedback&) const = default;
    static constexpr auto jsonFields() {
        using S = MediaDeliveryFeedback;
        return std::tuple{
            json::field("requestID", &S::requestID),
            json::field("viewportGeneration", &S::viewportGeneration),
            json::field("appliedDirectiveRevision", &S::appliedDirectiveRevision),
            json::field("newestDecodedFrame", &S::newestDecodedFrame),
            json::field("newestPresentedContentGeneration", &S::newestPresentedContentGeneration),
            json::field("observedLossPartsPerMillion", &S::observedLossPartsPerMillion),
            json::field("roundTripTimeUS", &S::roundTripTimeUS),
            json::field("decodeQueueDepth", &S::decodeQueueDepth),
            json::field("incompleteFrameCount", &S::incompleteFrameCount)};
    }
};
// The feedback rules that need no motion.
bool validMediaFeedback(const MediaDeliveryFeedback& feedback);

// A pending or active motion, as the host status lists it.
struct MotionRequest {
    std::string requestID;
    std::string sourceID;
    std::int64_t maximumDatagramBytes = 0;
    std::uint32_t maximumFramesPerSecond = 0;
    Viewport viewport;
    bool active = false;
    std::uint64_t directiveRevision = 0;
    std::uint64_t sourceEpoch = 0;
    std::optional<MediaDeliveryFeedback> feedback;

    bool operator==(const MotionRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = MotionRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("sourceID", &S::sourceID),
                          json::field("maximumDatagramBytes", &S::maximumDatagramBytes),
                          json::field("maximumFramesPerSecond", &S::maximumFramesPerSecond),
                          json::field("viewport", &S::viewport),
                          json::field("active", &S::active),
                          json::field("directiveRevision", &S::directiveRevision),
                          json::field("sourceEpoch", &S::sourceEpoch),
                          json::field("feedback", &S::feedback)};
    }
};

// The phone's started motion.
struct MotionStream {
    std::string requestID;
    std::int64_t maximumDatagramBytes = 0;
    Bytes configuration;

    bool operator==(const MotionStream&) const = default;
    static constexpr auto jsonFields() {
        using S = MotionStream;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("maximumDatagramBytes", &S::maximumDatagramBytes),
                          json::field("configuration", &S::configuration)};
    }
};

// "CVC1" and 4 to 65536 bytes in all.
bool validMotionConfiguration(ByteView configuration);

struct MediaDeliveryDirective {
    std::string requestID;
    std::uint64_t revision = 0;
    std::uint64_t viewportGeneration = 0;
    std::uint64_t sourceEpoch = 0;
    std::string mode;  // "hevc-motion", "lossless-tiles" or "hybrid"
    std::uint32_t targetFramesPerSecond = 0;
    std::uint32_t targetVideoBitsPerSecond = 0;
    std::uint64_t requiredLosslessContentGeneration = 0;
    std::string cause;

    bool operator==(const MediaDeliveryDirective&) const = default;
    static constexpr auto jsonFields() {
        using S = MediaDeliveryDirective;
        return std::tuple{
            json::field("requestID", &S::requestID),
            json::field("revision", &S::revision),
            json::field("viewportGeneration", &S::viewportGeneration),
            json::field("sourceEpoch", &S::sourceEpoch),
            json::field("mode", &S::mode),
            json::field("targetFramesPerSecond", &S::targetFramesPerSecond),
            json::field("targetVideoBitsPerSecond", &S::targetVideoBitsPerSecond),
            json::field("requiredLosslessContentGeneration", &S::requiredLosslessContentGeneration),
            json::field("cause", &S::cause)};
    }
};
// The directive rules that need no motion.
bool validMediaDirective(const MediaDeliveryDirective& directive);

// "CVD1" and the directive's envelope. Throws Error "media directive encoding failed" (also
// beyond 4096 bytes).
Bytes encodeMediaDirective(const MediaDeliveryDirective& directive);
// The directive of one whole "CVD1" push. Throws Error "media directive was invalid".
MediaDeliveryDirective decodeMediaDirective(ByteView push);

// ---- Lossless tiles -------------------------------------------------------------------------

struct LosslessTileMetadata {
    std::uint64_t sourceEpoch = 0;
    std::uint64_t viewportGeneration = 0;
    std::uint64_t tileGeneration = 0;
    std::uint64_t baseGeneration = 0;
};
// The batch's header words; none when the batch is not well formed.
std::optional<LosslessTileMetadata> losslessTileMetadata(ByteView batch);

// ---- Audio ----------------------------------------------------------------------------------

inline constexpr std::size_t minimumAudioDatagramBytes = 25;
inline constexpr std::size_t maximumAudioDatagramBytes = 1000;
inline constexpr std::size_t maximumAudioCookieBytes = 256;
inline constexpr std::chrono::seconds audioSessionLifetime{12};
inline constexpr std::chrono::seconds audioStartWaitLimit{10};

// The encoder set-up of an audio stream: Opus, 48 kHz, one channel, 960 frames a packet.
struct AudioConfiguration {
    std::uint64_t streamID = 0;
    std::string codec;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t framesPerPacket = 0;
    Bytes magicCookie;

    bool operator==(const AudioConfiguration&) const = default;
    static constexpr auto jsonFields() {
        using S = AudioConfiguration;
        return std::tuple{json::field("streamID", &S::streamID),
                          json::field("codec", &S::codec),
                          json::field("sampleRate", &S::sampleRate),
                          json::field("channels", &S::channels),
                          json::field("framesPerPacket", &S::framesPerPacket),
                          json::field("magicCookie", &S::magicCookie)};
    }
};
bool validAudioConfiguration(const AudioConfiguration& configuration);

// A started audio stream, as the phone holds it.
struct AudioStream {
    std::string requestID;
    AudioConfiguration configuration;

    bool operator==(const AudioStream&) const = default;
    static constexpr auto jsonFields() {
        using S = AudioStream;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("configuration", &S::configuration)};
    }
};

// An audio session, as the host status lists it.
struct AudioRequest {
    std::string requestID;
    std::string sourceID;
    bool active = false;
    std::uint64_t sourceEpoch = 0;  // the stream id once the host app completed the start

    bool operator==(const AudioRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = AudioRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("sourceID", &S::sourceID), json::field("active", &S::active),
                          json::field("sourceEpoch", &S::sourceEpoch)};
    }
};

// ---- Microphone -----------------------------------------------------------------------------
//
// The phone lends its microphone to the Mac: it starts the one microphone session of the whole
// host with the configuration it encodes with, the host picks the stream id, and the phone's
// "CVA1" datagrams go to the host app's virtual microphone. Sessions live 12 s from the start,
// the completion and each renewal.

inline constexpr std::int64_t minimumMicrophoneDatagramPayload = 1000;
inline constexpr std::size_t microphonePacketQueueCapacity = 6;  // each side, oldest dropped

// The microphone session, as the host status lists it.
struct MicrophoneRequest {
    std::string requestID;
    std::string sourceID;
    AudioConfiguration configuration;  // the phone's, with the host's stream id
    bool active = false;               // the host app completed the start

    bool operator==(const MicrophoneRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = MicrophoneRequest;
        return std::tuple{
            json::field("requestID", &S::requestID), json::field("sourceID", &S::sourceID),
            json::field("configuration", &S::configuration), json::field("active", &S::active)};
    }
};

// The stream id of a well-formed "CVA1" datagram (25 to 1000 bytes, reserved word 0, stream id
// not 0, sequence within its bound); none otherwise.
std::optional<std::uint64_t> audioDatagramStreamID(ByteView datagram);

// ---- Routes ---------------------------------------------------------------------------------

// Adds the media control requests ("source-catalog", "select-source", "source-preview",
// "start-motion", "stop-motion", "media-feedback", "start-audio", "stop-audio", "renew-audio",
// "start-microphone", "stop-microphone", "renew-microphone", "clipboard-fetch",
// "application-menu", "application-menu-invoke"), the remote input stream
// ("CVI1") and the phone's clipboard stream ("CVP2") to `routes`.
void addMediaRoutes(ServerRoutes& routes);

}  // namespace corvane::transport
