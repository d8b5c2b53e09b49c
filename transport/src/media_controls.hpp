// The JSON bodies of the media control requests and of the directive push, shared by the host's
// handlers and the phone's calls. "type" comes first in each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/media.hpp"

namespace corvane::transport {

// Gives each media control message its JSON form. Each struct pairs plain members with a static
// jsonFields list that ties a JSON key to a member, and the same list serves the side that encodes
// and the side that decodes. A member that is not in the list does not travel. The structs check
// nothing themselves, so the code that decodes one has to test its type and values.
struct SourceCatalogControl {
    std::string type = "source-catalog";
    static constexpr auto jsonFields() {
        using S = SourceCatalogControl;
        return std::tuple{json::field("type", &S::type)};
    }
};

struct SourceCatalogResponse {
    std::string type = "source-catalog";
    SourceCatalog catalog;
    static constexpr auto jsonFields() {
        using S = SourceCatalogResponse;
        return std::tuple{json::field("type", &S::type), json::field("catalog", &S::catalog)};
    }
};

struct SourceSelectionControl {
    // Starts empty, unlike the types preset in the replies, so a sender has to fill it in and a
    // receiver compares what arrived.
    std::string type;
    std::string sourceID;
    static constexpr auto jsonFields() {
        using S = SourceSelectionControl;
        return std::tuple{json::field("type", &S::type), json::field("sourceID", &S::sourceID)};
    }
};

struct SourceSelectionResponse {
    std::string type = "source-selected";
    SourceDescriptor source;
    static constexpr auto jsonFields() {
        using S = SourceSelectionResponse;
        return std::tuple{json::field("type", &S::type), json::field("source", &S::source)};
    }
};

struct SourcePreviewControl {
    std::string type;
    std::string requestID;
    std::uint32_t maximumDimension = 0;
    static constexpr auto jsonFields() {
        using S = SourcePreviewControl;
        return std::tuple{json::field("type", &S::type), json::field("requestID", &S::requestID),
                          json::field("maximumDimension", &S::maximumDimension)};
    }
};

struct SourcePreviewResponse {
    std::string type = "source-preview";
    SourcePreview preview;
    static constexpr auto jsonFields() {
        using S = SourcePreviewResponse;
        return std::tuple{json::field("type", &S::type), json::field("preview", &S::preview)};
    }
};

struct MotionStartControl {
    std::string type;
    std::string requestID;
    std::int64_t maximumDatagramBytes = 0;
    std::uint32_t maximumFramesPerSecond = 0;
    Viewport viewport;
    static constexpr auto jsonFields() {
        using S = MotionStartControl;
        // omitEmpty leaves maximumFramesPerSecond out of the JSON when it is 0, so a start with 0
        // has no such key, while one with 30 carries it. maximumDatagramBytes has no such mark.
        return std::tuple{
            json::field("type", &S::type), json::field("requestID", &S::requestID),
            json::field("maximumDatagramBytes", &S::maximumDatagramBytes),
            json::field("maximumFramesPerSecond", &S::maximumFramesPerSecond, json::omitEmpty),
            json::field("viewport", &S::viewport)};
    }
};

struct MotionStartedReply {
    std::string type = "motion-started";
    std::string requestID;
    // Same signed 64-bit type as in MotionStartControl, so a number passes between request and
    // reply without narrowing.
    std::int64_t maximumDatagramBytes = 0;
    Bytes configuration;
    static constexpr auto jsonFields() {
        using S = MotionStartedReply;
        return std::tuple{json::field("type", &S::type), json::field("requestID", &S::requestID),
                          json::field("maximumDatagramBytes", &S::maximumDatagramBytes),
                          json::field("configuration", &S::configuration)};
    }
};

// A reply that is only a type and a request identifier: a failed start, a stop and its reply, an
// accepted feedback.
struct MotionIDControl {
    // No preset: one struct serves several messages, and only this value tells them apart.
    std::string type;
    std::string requestID;
    static constexpr auto jsonFields() {
        using S = MotionIDControl;
        return std::tuple{json::field("type", &S::type), json::field("requestID", &S::requestID)};
    }
};

struct MediaFeedbackControl {
    std::string type;
    // Nested under its own key, so the feedback's fields cannot clash with "type".
    MediaDeliveryFeedback feedback;
    static constexpr auto jsonFields() {
        using S = MediaFeedbackControl;
        return std::tuple{json::field("type", &S::type), json::field("feedback", &S::feedback)};
    }
};

struct MediaDirectiveEnvelope {
    // Preset because this envelope has one kind, so a sender fills in only the directive.
    std::string type = "media-directive";
    MediaDeliveryDirective directive;
    static constexpr auto jsonFields() {
        using S = MediaDirectiveEnvelope;
        return std::tuple{json::field("type", &S::type), json::field("directive", &S::directive)};
    }
};

// Every audio control request and reply.
struct AudioControl {
    std::string type;
    std::string requestID;
    std::string sourceID;
    std::optional<AudioConfiguration> configuration;
    static constexpr auto jsonFields() {
        using S = AudioControl;
        // An empty sourceID is dropped from the JSON, so a message that has no source simply lacks
        // the key. configuration is optional as a value instead and carries no omitEmpty mark.
        return std::tuple{json::field("type", &S::type), json::field("requestID", &S::requestID),
                          json::field("sourceID", &S::sourceID, json::omitEmpty),
                          json::field("configuration", &S::configuration)};
    }
};

}  // namespace corvane::transport
