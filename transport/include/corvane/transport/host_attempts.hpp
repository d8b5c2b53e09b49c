// Host attempts: the connecting side reaches a Mac in three steps per route — begin an attempt on
// the direct route or through the home tunnel, wait for its dial, then authenticate it. Each Mac
// (host pin) has one attempt slot per route; the first attempt whose authentication succeeds while
// it is still current becomes the pin's client session, and the attempt on the other route ends
// as superseded.
//
// An attempt's life: registered and dialling (its dial runs on a task of its own) → dialled (a
// connection or a dial error is stored) → authenticating (one call claims it) → installed, or
// ended (cancelled, failed, stopped, or superseded). Its end reason is written once, first writer
// wins, under state().mutex; its own mutex guards only the connection and the dial error. The two
// locks are never held together, and no dial, exchange, close or wait runs under state().mutex.
// Every wait and network step of an attempt observes the attempt's own cancellation.
//
// The dial, the authentication exchange, closing a session, the probe and the lookup of the running
// tunnel are reached through replaceable operations (attemptOperations), so that the machinery can
// run against scripted connections.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class ClientSession;
class PacketRoute;
struct ClientSessionState;

// The route of an attempt; the number is also the index of its slot.
enum class AttemptRoute : int { direct = 0, tunnel = 1 };
std::string_view toString(AttemptRoute route) noexcept;

// Bounds of one attempt's steps.
inline constexpr std::chrono::seconds attemptDialLimit{15};
inline constexpr std::chrono::seconds attemptAuthenticateLimit = signInLimit;
inline constexpr std::chrono::seconds attemptProbeLimit{15};
// How long a session or tunnel stop waits for the attempts it ended.
inline constexpr std::chrono::seconds attemptShutdownLimit{2};

class AttemptCanceledError : public Error {
  public:
    AttemptCanceledError() : Error(std::string(errAttemptCanceled)) {}
};

class AttemptSupersededError : public Error {
  public:
    AttemptSupersededError() : Error(std::string(errAttemptSuperseded)) {}
};

// Why an attempt ended.
enum class AttemptEnd { none, canceled, superseded };

// A successful authentication: the new session and its AuthenticationResult record as JSON.
struct Authentication {
    std::shared_ptr<ClientSession> session;
    json::RawValue result;
};

// A dialled connection that has not authenticated yet.
class HostConnection {
  public:
    virtual ~HostConnection() = default;
    // Sends the authenticate request. The connection belongs to this call: it is closed when
    // authentication fails. Throws the failure; the cancellation of `ctx` ends the exchange.
    virtual Authentication authenticate(const Context& ctx, AuthenticateRequest request) = 0;
    virtual void close() = 0;
};

// Dials `host`:`port` for `pin` over `route` (the tunnel's route for the tunnel, none for direct).
// Throws the dial failure; may return null, which counts as cancelled.
using DialHostConnection = std::function<std::shared_ptr<HostConnection>(
    const Context& ctx, AttemptRoute route, const std::shared_ptr<PacketRoute>& tunnel,
    const std::string& host, std::uint16_t port, const std::string& pin, bool localNetwork)>;

// Closes a client session; nothing for none.
using CloseClientSession = std::function<void(const std::shared_ptr<ClientSession>& session)>;

// Probes a Mac through the tunnel with a pairing code, without authenticating: the ProbeResult
// record as JSON. Throws the failure.
using ProbeHost = std::function<json::RawValue(
    const Context& ctx, const std::shared_ptr<PacketRoute>& tunnel, const std::string& host,
    std::uint16_t port, const std::string& pin, std::string_view pairingToken)>;

// With state().mutex held: the running home tunnel's route, or none when no tunnel runs.
using RunningTunnelLocked = std::function<std::shared_ptr<PacketRoute>()>;

struct AttemptOperations {
    DialHostConnection dialHostConnection;
    CloseClientSession closeClientSession;
    ProbeHost probeHost;
    RunningTunnelLocked runningTunnelLocked;
    // Times every limit of the attempts and reads the library's current time.
    const Clock* clock = nullptr;
};

// The process's operations, set to the standard ones at first use. Replace them only while no
// attempt runs (tests do so before they begin one).
AttemptOperations& attemptOperations();
// The standard operations: the client's dials, probe and session close, and the state's tunnel.
AttemptOperations standardAttemptOperations();

struct HostAttempt {
    HostAttempt(std::uint64_t token, std::string pin, AttemptRoute route, ContextAndCancel signal)
        : token(token),
          pin(std::move(pin)),
          route(route),
          ctx(std::move(signal.context)),
          cancel(std::move(signal.cancel)) {}

    const std::uint64_t token;
    const std::string pin;
    const AttemptRoute route;
    bool upgrade = false;  // the direct attempt of a route upgrade
    const Context ctx;
    const Canceller cancel;
    Gate<bool> dialed;  // completes once the dial outcome is stored
    WaitGroup running;  // the dial task, and an authentication or probe

    std::mutex mutex;  // guards connection and dialError only
    std::shared_ptr<HostConnection> connection;
    std::exception_ptr dialError;

    // Guarded by state().mutex.
    bool authenticating = false;
    AttemptEnd ended = AttemptEnd::none;
};

// With state().mutex held: a new attempt with the next token, put into its slot and the table.
std::shared_ptr<HostAttempt> newHostAttemptLocked(const std::string& pin, AttemptRoute route);

// Starts an attempt: registers it (refusing as listed in the header of this file) and starts its
// dial task. Throws Error with the refusal.
std::shared_ptr<HostAttempt> beginHostAttempt(const std::string& host, std::uint16_t port,
                                              const std::string& pin, AttemptRoute route,
                                              bool localNetwork);

// Starts the dial task of an attempt whose running count already counts it.
void startAttemptDial(const std::shared_ptr<HostAttempt>& attempt,
                      std::shared_ptr<PacketRoute> tunnel, std::string host, std::uint16_t port,
                      bool localNetwork);

// Waits for the dial of the attempt `token`; throws its dial error or its end reason.
void awaitHostAttemptDial(std::uint64_t token);

// Authenticates the attempt `token` and installs the new session. Throws the end reason, the dial
// error or the authentication error.
json::RawValue authenticateHostAttempt(std::uint64_t token, AuthenticateRequest request);

// Cancels and removes the attempt `token`; nothing for an unknown token.
void cancelHostAttempt(std::uint64_t token);

// Probes a Mac through the running tunnel, holding the pin's tunnel slot while it runs.
json::RawValue probeHost(const std::string& host, std::uint16_t port, const std::string& pin,
                         std::string_view pairingToken);

// Frees the attempt's slot, records it as cancelled unless it has a reason, and ends it.
void failHostAttempt(const std::shared_ptr<HostAttempt>& attempt);

// Cancels the attempt and closes the connection it still owns.
void endHostAttempt(const std::shared_ptr<HostAttempt>& attempt);

// With state().mutex held: records `reason` unless the attempt already has one.
void recordAttemptEndLocked(HostAttempt& attempt, AttemptEnd reason);

// With state().mutex held: takes the attempt out of the slot of `route`, recorded as cancelled
// unless it has a reason; none for an empty slot. The caller ends it after releasing the lock.
std::shared_ptr<HostAttempt> detachAttemptLocked(ClientSessionState& client, AttemptRoute route);

// Waits until none of `attempts` runs a task any more, or `limit` passes on the attempts' clock:
// true when they all finished in time.
bool waitForAttempts(const std::vector<std::shared_ptr<HostAttempt>>& attempts,
                     std::chrono::nanoseconds limit = attemptShutdownLimit);

// The result envelope of a failed await or authenticate (the error mapping of those exports).
char* attemptErrorResponse(std::exception_ptr failure);
char* attemptErrorResponse(std::exception_ptr failure, WallTime now);

// The clock difference in whole seconds, rounded to the nearest second, halves up.
std::int64_t clockSkewSeconds(std::int64_t nowUnixMilliseconds,
                              std::int64_t serverUnixMilliseconds) noexcept;

}  // namespace corvane::transport
