// What the host server keeps for the media and request channels of its connections (catalog,
// previews, motion, audio, microphone, remote input, clipboard, application menus); every member
// is guarded by the server lock. The channels and signals inside have their own leaf locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/input.hpp"
#include "corvane/transport/media.hpp"

namespace corvane::quic {
class Stream;
}

namespace corvane::transport {

class ServerConnection;

// A preview the host app has not answered yet. Whoever removes it from the table answers it.
struct PendingPreview {
    const ServerConnection* connection = nullptr;
    std::string sourceID;  // the selection when the request came
    std::uint32_t maximumDimension = 0;
    Channel<std::optional<SourcePreview>> result{1};
};

// A motion start waiting for the host app's configuration.
struct PendingMotion {
    const ServerConnection* connection = nullptr;
    std::string sourceID;
    std::string requestID;
    std::int64_t maximumDatagramBytes = 0;
    std::uint32_t maximumFramesPerSecond = 0;
    Viewport viewport;
    bool completed = false;                   // answered (set under the lock, so at most once)
    Channel<std::optional<Bytes>> result{1};  // the configuration, none for a refusal
};

struct ActiveMotion {
    std::shared_ptr<ServerConnection> connection;
    std::string sourceID;
    std::string requestID;
    std::int64_t maximumDatagramBytes = 0;
    std::uint32_t maximumFramesPerSecond = 0;
    Viewport viewport;
    std::uint64_t directiveRevision = 0;
    std::uint64_t sourceEpoch = 0;  // fixed by the first directive
    std::uint64_t newestTileGeneration = 0;
    std::uint64_t newestTileBaseGeneration = 0;
    std::optional<MediaDeliveryFeedback> feedback;
};

struct AudioSession {
    const ServerConnection* connection = nullptr;
    SourceDescriptor source;  // the catalog entry when the start was accepted
    std::string requestID;
    std::optional<AudioConfiguration> configuration;  // set by the host app's completion
    MonotonicTime expires;
    Channel<std::optional<AudioConfiguration>> result{1};
};

// The one microphone session of the host: an audio session whose configuration (the phone's,
// with the host's stream id) is set at the start, and whose completion only marks it active.
struct MicrophoneSession : AudioSession {
    bool active = false;
    Channel<Bytes> packets{microphonePacketQueueCapacity};      // admitted, for the host app
    ContextAndCancel done = withCancel(Context::background());  // ended when the session ends
    std::uint64_t lastSequence = 0;
    bool received = false;  // a packet was admitted
};

// The lease of one connection's current "CVI1" stream.
struct InputLease {
    std::string controllerID;
    const ServerConnection* connection = nullptr;
    // Reset when a newer stream of the controller takes over; valid while this is the
    // controller's latest lease, since the stream's handler ends the lease before it returns.
    quic::Stream* stream = nullptr;
    std::int64_t streamID = 0;
    bool expired = false;  // a silence release-all was already queued for it
};

// An accepted input event until it is acknowledged. Whoever removes it from the table answers it.
struct PendingInput {
    const ServerConnection* connection = nullptr;
    std::shared_ptr<InputLease> lease;
    std::string sourceID;  // the selection when the event was accepted
    MonotonicTime expiresAt;
    bool claimed = false;  // the host app took it
    Channel<InputAck> result{1};
};

// The host app's answer to one clipboard request.
struct ClipboardResult {
    bool accepted = false;
    std::optional<ClipboardUpdate> update;
    std::string errorCode;
};

struct PendingClipboard {
    const ServerConnection* connection = nullptr;
    std::string action;  // "fetch" or "update"
    Channel<ClipboardResult> result{1};
};

// The answer to one application menu request: the host app's, or the transport's own refusal.
struct ApplicationMenuResult {
    bool accepted = false;
    std::optional<ApplicationMenuSnapshot> snapshot;
    std::string errorCode;
};

struct PendingApplicationMenu {
    const ServerConnection* connection = nullptr;
    std::string action;     // "snapshot" or "invoke"
    std::string sourceID;   // the source the menu belongs to
    std::string sessionID;  // the menu session the request names
    Channel<ApplicationMenuResult> result{1};
};

// An accepted snapshot, bound to its connection and source; it serves one invocation.
struct ApplicationMenuSession {
    const ServerConnection* connection = nullptr;
    std::string sourceID;
    std::set<std::string, std::less<>> itemIDs;
    MonotonicTime expiresAt;
};

template <class T>
using MediaTable = std::map<std::string, std::shared_ptr<T>, std::less<>>;

struct MediaState {
    MediaState() {
        catalog.availability = "disabled";
        catalog.revision = 1;
    }

    SourceCatalog catalog;
    std::map<const ServerConnection*, std::string> selectedSource;
    MediaTable<PendingPreview> pendingPreviews;
    MediaTable<PendingMotion> pendingMotions;
    MediaTable<ActiveMotion> activeMotions;
    MediaTable<AudioSession> audioSessions;
    std::map<const ServerConnection*, std::int64_t> safeDatagram;
    std::map<const ServerConnection*, MonotonicTime> lastActivity;
    std::map<const ServerConnection*, std::uint64_t> eventRevision;
    bool inputAvailable = false;
    bool clipboardAvailable = false;
    bool microphoneAvailable = false;
    std::shared_ptr<MicrophoneSession> microphone;
    std::set<const ServerConnection*> microphoneReceivers;  // whose datagram task runs

    // Remote input.
    std::map<const ServerConnection*, std::uint64_t> inputSequence;  // highest accepted
    std::map<const ServerConnection*, std::shared_ptr<InputLease>> inputStreams;
    std::map<std::string, std::shared_ptr<InputLease>, std::less<>> latestInputStream;
    Channel<InputRequest> inputEvents{inputEventQueueCapacity};
    std::set<std::string, std::less<>> pendingInputReleases;  // controllers owed a release-all
    std::deque<InputRequest> deferredInputs;  // held back until their controller's release
    Signal inputReleaseWake;
    MediaTable<PendingInput> pendingInputs;

    // Clipboard. Requests pass to the host app only hand to hand.
    Channel<ClipboardRequest> clipboardRequests{0};
    std::size_t clipboardUpdatesRunning = 0;
    MediaTable<PendingClipboard> pendingClipboards;

    // Application menus. Requests pass to the host app only hand to hand.
    Channel<ApplicationMenuRequest> applicationMenuRequests{0};
    MediaTable<PendingApplicationMenu> pendingApplicationMenus;
    std::map<std::string, ApplicationMenuSession, std::less<>> applicationMenuSessions;
    std::map<const ServerConnection*, std::string> applicationMenuSessionByConnection;

    // Drops the connection's menu session and answers its pending menu request, if any, as not
    // accepted with `errorCode`. The answer never waits.
    void endApplicationMenus(const ServerConnection* connection, std::string_view errorCode);
    // Whether a menu request of the connection is pending.
    bool applicationMenuPending(const ServerConnection* connection) const;

    // Forgets the connection: its selection, payload, activity, previews, motions, audio, its
    // microphone session (a waiting receive wakes), input sequence and menus (its pending menu
    // request is answered "session-ended"). The waiting handlers of its previews, motions, input
    // events and clipboard requests end with the connection.
    void forgetConnection(const ServerConnection* connection);
};

}  // namespace corvane::transport
