// The transport's state as the library reports it: the Mac host's session server with its
// paired phones and open media requests, and the phone's home tunnel.
//
// Optional members that start as `std::nullopt` may be left out when a record is built in code;
// every other member is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport-bridge/sources.hpp"
#include "corvane/transport-bridge/streams.hpp"

namespace corvane::transport_bridge {

// One paired phone.
struct AuthorizedClientTransportStatus {
    std::string id;
    std::string name;
    std::string fingerprint;
    std::int64_t addedUnix = 0;
    std::int64_t lastSeenUnix = 0;
    bool connected = false;
    // Has no `= std::nullopt`, so code that builds a record states it even when there is no title;
    // an absent title and an empty string compare unequal.
    std::optional<std::string> selectedSourceTitle;

    bool operator==(const AuthorizedClientTransportStatus&) const = default;
    // Each key is tied to its member by pointer. A new member has to be added here too: the
    // defaulted comparison picks it up by itself, this list does not.
    static constexpr auto jsonFields() {
        using S = AuthorizedClientTransportStatus;
        return std::tuple{json::field("id", &S::id),
                          json::field("name", &S::name),
                          json::field("fingerprint", &S::fingerprint),
                          json::field("addedUnix", &S::addedUnix),
                          json::field("lastSeenUnix", &S::lastSeenUnix),
                          json::field("connected", &S::connected),
                          json::field("selectedSourceTitle", &S::selectedSourceTitle)};
    }
};

// The Mac host's session server.
struct HostTransportStatus {
    bool running = false;
    // Wider than the std::uint16_t port that beginHostAttempt takes, so check the range before
    // narrowing: 65537 would become 1.
    std::int64_t port = 0;
    std::string publicKeyPin;
    std::optional<std::string> invitationToken;
    // Members that must be given follow this one, so leaving it out takes designated initializers;
    // in a positional list the next value would land here.
    std::optional<std::int64_t> invitationExpiresUnix = std::nullopt;
    bool invitationAvailable = false;
    std::uint64_t identityRevision = 0;
    std::vector<AuthorizedClientTransportStatus> clients;
    std::vector<RemoteSourcePreviewRequest> previewRequests;
    std::vector<RemoteMotionRequest> motionRequests;
    // Absent and empty are different answers and compare unequal, so check for a value before
    // iterating. The preview and motion lists above cannot be absent.
    std::optional<std::vector<RemoteAudioRequest>> audioRequests = std::nullopt;
    std::optional<std::vector<RemoteMicrophoneRequest>> microphoneRequests = std::nullopt;
    bool clipboardAvailable = false;
    std::optional<std::string> authenticationClockIssue;  // "clock-behind", or absent

    // Compares deeply and in order: the same phones listed in another order are unequal, and one
    // phone's lastSeenUnix going from 100 to 101 makes the whole status differ.
    bool operator==(const HostTransportStatus&) const = default;
    static constexpr auto jsonFields() {
        using S = HostTransportStatus;
        return std::tuple{json::field("running", &S::running),
                          json::field("port", &S::port),
                          json::field("publicKeyPin", &S::publicKeyPin),
                          json::field("invitationToken", &S::invitationToken),
                          json::field("invitationExpiresUnix", &S::invitationExpiresUnix),
                          json::field("invitationAvailable", &S::invitationAvailable),
                          json::field("identityRevision", &S::identityRevision),
                          json::field("clients", &S::clients),
                          json::field("previewRequests", &S::previewRequests),
                          json::field("motionRequests", &S::motionRequests),
                          json::field("audioRequests", &S::audioRequests),
                          json::field("microphoneRequests", &S::microphoneRequests),
                          json::field("clipboardAvailable", &S::clipboardAvailable),
                          json::field("authenticationClockIssue", &S::authenticationClockIssue)};
    }
};

// The phone's WireGuard home tunnel.
struct TunnelTransportStatus {
    bool running = false;
    bool handshakeCompleted = false;
    // Kept apart from handshakeCompleted; nothing in this record ties the two, so code that builds
    // one sets both.
    std::optional<std::int64_t> lastHandshakeUnix;
    // Unsigned, so a difference between two readings must subtract the smaller: 100 - 300 wraps to
    // a huge count instead of -200.
    std::uint64_t receivedBytes = 0;
    std::uint64_t transmittedBytes = 0;

    // The byte counts take part, so two readings of a tunnel differ as soon as traffic has moved,
    // even when its running and handshake members are the same.
    bool operator==(const TunnelTransportStatus&) const = default;
    static constexpr auto jsonFields() {
        using S = TunnelTransportStatus;
        return std::tuple{json::field("running", &S::running),
                          json::field("handshakeCompleted", &S::handshakeCompleted),
                          json::field("lastHandshakeUnix", &S::lastHandshakeUnix),
                          json::field("receivedBytes", &S::receivedBytes),
                          json::field("transmittedBytes", &S::transmittedBytes)};
    }
};

}  // namespace corvane::transport_bridge
