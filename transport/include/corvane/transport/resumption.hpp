// Session resumption: a phone that proved its permanent key on a connection registers a
// short-lived P-256 resumption key there ("register-resumption"), and later authenticates new
// connections by signing with that key instead. The host keeps at most one grant per paired phone,
// in memory only, and a grant never outlives the allowance the phone asked for, counted from the
// latest permanent-key proof on a steady clock.
//
// The records below are shared with the phone side; the functions that take a Server are the
// host's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;
class ServerConnection;
class IdentityKeeper;
struct AuthenticateRequest;
struct ServerRoutes;

inline constexpr std::int64_t maximumResumptionAllowanceSeconds = 3600;
inline constexpr std::size_t resumptionKeyBytes = 65;
inline constexpr std::size_t resumptionIDBytes = 32;
inline constexpr int resumptionVersion = 1;

struct RegisterResumptionRequest {
    std::string type = "register-resumption";
    std::string publicKey;  // 65-byte uncompressed point, canonical base64url (87 characters)
    std::int64_t allowanceSeconds = 0;  // 0 to 3600; 0 withdraws the phone's grant

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = RegisterResumptionRequest;
        return std::tuple{json::field("type", &S::type), json::field("publicKey", &S::publicKey),
                          json::field("allowanceSeconds", &S::allowanceSeconds)};
    }
};

// A grant as the phone receives it.
struct ResumptionGrant {
    std::string id;  // 32 random bytes, base64url without padding
    std::string publicKey;
    std::int64_t expiresUnixMilliseconds = 0;
    std::int64_t serverUnixMilliseconds = 0;

    bool operator==(const ResumptionGrant&) const = default;
    static constexpr auto jsonFields() {
        using S = ResumptionGrant;
        return std::tuple{json::field("id", &S::id), json::field("publicKey", &S::publicKey),
                          json::field("expiresUnixMilliseconds", &S::expiresUnixMilliseconds),
                          json::field("serverUnixMilliseconds", &S::serverUnixMilliseconds)};
    }
};

inline constexpr std::string_view resumptionRegistered = "resumption-registered";
inline constexpr std::string_view resumptionRejected = "resumption-rejected";

struct RegisterResumptionResponse {
    std::string type;  // resumptionRegistered or resumptionRejected
    std::optional<ResumptionGrant> grant;

    static constexpr auto jsonFields() {
        using S = RegisterResumptionResponse;
        return std::tuple{json::field("type", &S::type), json::field("grant", &S::grant)};
    }
};

// A grant as the host keeps it: the phone's permanent key when it was issued, and its end on the
// steady clock (the grant's expiresUnixMilliseconds is the same end on the wall clock).
struct HostResumptionGrant {
    ResumptionGrant grant;
    std::string permanentPublicKey;
    MonotonicTime deadline{};
};

// Grants by client id. Guarded by the server lock, never persisted.
using ResumptionGrants = std::map<std::string, HostResumptionGrant, std::less<>>;

// The decoded bytes when `text` is base64url without padding of exactly `length` bytes and
// encodes back to the identical text.
std::optional<SecureBuffer> canonicalBytes(std::string_view text, std::size_t length);

// The key when `text` is a canonical 65-byte uncompressed P-256 point; empty otherwise.
PublicKey resumptionPublicKey(std::string_view text);

// The transcript a resumed authentication signs with the resumption key, or nullopt when a field
// is not canonical base64url of its size. `hostPin` is the base64url pin.
std::optional<SecureBuffer> resumptionTranscript(std::string_view hostPin,
                                                 std::string_view clientID, std::string_view nonce,
                                                 std::string_view resumptionKey,
                                                 std::string_view grantID,
                                                 std::string_view clientName);

// Whether `request` may resume now: the phone has a grant of that id, issued for the permanent key
// the request names, whose deadline and expiry are both still ahead, and the phone is still
// paired with that key. The caller holds the server lock.
bool resumptionAllowedLocked(const IdentityKeeper& keeper, const ResumptionGrants& grants,
                             MonotonicTime now, std::int64_t nowUnixMilliseconds,
                             const AuthenticateRequest& request);

// Checks a resumed authenticate request: its form, its grant (under the server lock) and its
// signature with the grant's resumption key (outside it).
bool verifyResumption(Server& server, const AuthenticateRequest& request);

// Answers "register-resumption" on `connection` with the whole request text.
RegisterResumptionResponse registerResumption(Server& server, const ServerConnection& connection,
                                              ByteView request);

// Adds the "register-resumption" control request.
void addResumptionRoutes(ServerRoutes& routes);

}  // namespace corvane::transport
