// The connecting side's steps towards a host: the probe with a pairing code, the sign-in, and
// the grant that lets a phone sign in again later without its device key.
//
// Optional members that start as `std::nullopt` may be left out when a record is built in code;
// every other member is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

// The result of probing a host with a pairing code before pairing.
struct HostProbeResult {
    bool authenticated = false;
    std::int64_t roundTripMS = 0;
    std::int64_t serverUnix = 0;

    bool operator==(const HostProbeResult&) const = default;
    static constexpr auto jsonFields() {
        using S = HostProbeResult;
        return std::tuple{json::field("authenticated", &S::authenticated),
                          json::field("roundTripMS", &S::roundTripMS),
                          json::field("serverUnix", &S::serverUnix)};
    }
};

// The result of a sign-in: the feature channels the host offers (one version each; an absent
// version and a version of 0 are different answers), timings, the connection's largest datagram
// payload, the host's idle limit and its version.
struct HostAuthenticationResult {
    std::optional<std::int64_t> resumptionVersion = std::nullopt;
    bool authenticated = false;
    bool registered = false;
    std::string clientID;
    std::int64_t roundTripMS = 0;
    std::int64_t serverUnix = 0;
    std::int64_t safeDatagramPayload = 0;  // bytes; 0 when the connection carries no datagrams
    bool inputAvailable = false;
    bool clipboardAvailable = false;
    std::optional<std::int64_t> recordingsVersion;
    std::optional<std::int64_t> terminalsVersion;
    std::optional<std::int64_t> urlOpenVersion;
    std::optional<std::int64_t> contentVersion;
    std::optional<std::int64_t> filesVersion = std::nullopt;
    std::optional<std::int64_t> todosVersion = std::nullopt;
    std::optional<std::int64_t> dialMS = std::nullopt;
    std::optional<std::int64_t> signatureWaitMS = std::nullopt;
    std::optional<std::int64_t> sessionIdleSeconds = std::nullopt;
    std::optional<std::string> hostVersion = std::nullopt;

    bool operator==(const HostAuthenticationResult&) const = default;
    static constexpr auto jsonFields() {
        using S = HostAuthenticationResult;
        return std::tuple{json::field("resumptionVersion", &S::resumptionVersion),
                          json::field("authenticated", &S::authenticated),
                          json::field("registered", &S::registered),
                          json::field("clientID", &S::clientID),
                          json::field("roundTripMS", &S::roundTripMS),
                          json::field("serverUnix", &S::serverUnix),
                          json::field("safeDatagramPayload", &S::safeDatagramPayload),
                          json::field("inputAvailable", &S::inputAvailable),
                          json::field("clipboardAvailable", &S::clipboardAvailable),
                          json::field("recordingsVersion", &S::recordingsVersion),
                          json::field("terminalsVersion", &S::terminalsVersion),
                          json::field("urlOpenVersion", &S::urlOpenVersion),
                          json::field("contentVersion", &S::contentVersion),
                          json::field("filesVersion", &S::filesVersion),
                          json::field("todosVersion", &S::todosVersion),
                          json::field("dialMS", &S::dialMS),
                          json::field("signatureWaitMS", &S::signatureWaitMS),
                          json::field("sessionIdleSeconds", &S::sessionIdleSeconds),
                          json::field("hostVersion", &S::hostVersion)};
    }
};

// A resumption grant, named by `id` at a later sign-in that signs with the private key of
// `publicKey`. Its lifetime is the difference of the two host-clock times, whatever the
// phone's own clock says.
struct ConnectionResumptionGrant {
    std::string id;
    std::string publicKey;
    std::int64_t expiresUnixMilliseconds = 0;
    std::int64_t serverUnixMilliseconds = 0;

    bool operator==(const ConnectionResumptionGrant&) const = default;
    static constexpr auto jsonFields() {
        using S = ConnectionResumptionGrant;
        return std::tuple{json::field("id", &S::id), json::field("publicKey", &S::publicKey),
                          json::field("expiresUnixMilliseconds", &S::expiresUnixMilliseconds),
                          json::field("serverUnixMilliseconds", &S::serverUnixMilliseconds)};
    }
};

}  // namespace corvane::transport_bridge
