// What the host server keeps for the media channels; every member is guarded by the server lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/transport/media.hpp"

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

    // Forgets the connection: its selection, payload, activity, previews and motions. The
    // waiting handlers of its previews and motions end with the connection.
    void forgetConnection(const ServerConnection* connection);
};

}  // namespace corvane::transport
