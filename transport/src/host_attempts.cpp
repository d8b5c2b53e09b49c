/*
 * Runs connection attempts to a host from dial to installed session. An attempt is registered
 * under a new token and in a slot for its pin and route, dials on a pool thread, and leaves a
 * connection or an error that waiting and authenticating calls pick up. Authentication then
 * installs the session as the pin's client or standby, or closes it if the attempt has lost its
 * place. state().mutex guards tokens, slots and end reasons, while each attempt's own mutex guards
 * its connection and dial error. Dials, closes and authentication run with neither lock held.
 */
#include "corvane/transport/host_attempts.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <typeinfo>

#include "corvane/platform/thread_pool.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/tarnwick/tunnel.hpp"
#include "corvane/transport/tunnel_exports.hpp"

namespace corvane::transport {

std::string_view toString(AttemptRoute route) noexcept {
    return route == AttemptRoute::direct ? "direct" : "tunnel";
}

// One set of operations serves the whole process. The reference is mutable, so an operation
// replaced through it is used by later dials, probes and clock reads.
AttemptOperations& attemptOperations() {
    static AttemptOperations operations = standardAttemptOperations();
    return operations;
}

namespace {

std::size_t slotOf(AttemptRoute route) {
    return static_cast<std::size_t>(route);
}

// Works only while the routes have the values 0 and 1: 1 - 0 is 1 and 1 - 1 is 0. A third route
// would make the unsigned result wrap and index outside the slots.
std::size_t otherSlotOf(AttemptRoute route) {
    return 1 - slotOf(route);
}

const Clock& attemptClock() {
    const Clock* clock = attemptOperations().clock;
    return clock != nullptr ? *clock : systemClock();
}

// Dial tasks block for seconds; they run on a pool that grows as needed. The pool lives for the
// whole process, so that a dial still running when the program exits holds nothing up.
ElasticThreadPool& dialPool() {
    static ElasticThreadPool* pool = new ElasticThreadPool();
    return *pool;
}

// Any reason other than superseded, including none, is thrown as a cancellation.
[[noreturn]] void throwEnd(AttemptEnd reason) {
    if (reason == AttemptEnd::superseded) throw AttemptSupersededError();
    throw AttemptCanceledError();
}

// Throws why the attempt ended (cancelled when no reason is recorded).
[[noreturn]] void throwEndReason(const HostAttempt& attempt) {
    AttemptEnd reason;
    {
        // The reason is written under the process lock, so it is copied under that lock and thrown
        // after the lock is released.
        std::lock_guard lock(state().mutex);
        reason = attempt.ended;
    }
    throwEnd(reason);
}

// With state().mutex held: removes the token from the table if it still names this attempt.
void forgetTokenLocked(const std::shared_ptr<HostAttempt>& attempt) {
    auto& attempts = state().attempts;
    auto entry = attempts.find(attempt->token);
    // Comparing the attempt as well as the token makes a repeated call harmless, for instance
    // after cancelHostAttempt has already erased the entry.
    if (entry != attempts.end() && entry->second == attempt) attempts.erase(entry);
}

// With state().mutex held: frees the attempt's slot if it still holds this attempt.
void clearSlotLocked(const std::shared_ptr<HostAttempt>& attempt) {
    auto entry = state().clients.find(attempt->pin);
    if (entry == state().clients.end()) return;
    // The slot may already hold a newer attempt for the same pin and route, because a cancelled
    // attempt gives up its slot while its dial is still finishing. Only the attempt's own entry is
    // reset.
    auto& slot = entry->second.attempts[slotOf(attempt->route)];
    if (slot == attempt) slot.reset();
}

std::shared_ptr<HostAttempt> findAttempt(std::uint64_t token) {
    std::lock_guard lock(state().mutex);
    auto entry = state().attempts.find(token);
    if (entry == state().attempts.end()) return nullptr;
    // The returned copy shares ownership, so the attempt outlives the removal of its token by
    // another thread.
    return entry->second;
}

// The text form and raising stack of the exception being handled.
std::pair<std::string, std::string> describeFault() {
    // Rethrows the current exception to sort it by type, so this must be called from inside a
    // catch block; with no exception in flight, a bare throw ends the process.
    try {
        throw;
    } catch (const Panic& fault) {
        return {fault.message(), fault.stack()};
    } catch (const std::exception& fault) {
        return {fault.what(), raisingStack(&fault)};
    } catch (...) {
        return {"unknown fault", raisingStack(nullptr)};
    }
}

// Closes a connection the attempt no longer hands on; a fault while closing is recorded.
void closeHostConnection(const std::shared_ptr<HostConnection>& connection) noexcept {
    if (!connection) return;
    try {
        connection->close();
    } catch (...) {
        // Describing or recording the fault can itself throw, and an exception leaving this
        // noexcept function would end the process.
        try {
            auto [value, stack] = describeFault();
            recordRecoveredPanic("host attempt close", value, stack);
        } catch (...) {
        }
    }
}

struct Registration {
    std::shared_ptr<HostAttempt> attempt;
    std::shared_ptr<PacketRoute> tunnel;
};

// With state().mutex held: the refusals of begin and probe, then a new attempt.
Registration registerHostAttemptLocked(const std::string& pin, AttemptRoute route) {
    Registration registration;
    // The tunnel is checked before clients[pin] is touched, because that lookup creates an entry.
    // A refusal for want of a tunnel therefore leaves no empty client behind.
    if (route == AttemptRoute::tunnel) {
        registration.tunnel = attemptOperations().runningTunnelLocked();
        if (!registration.tunnel) throw Error(std::string(errTunnelNotRunning));
    }
    ClientSessionState& client = state().clients[pin];
    if (client.client) throw Error(std::string(errClientAlreadyRunning));
    // Only the same route is refused. A direct and a tunnel attempt to one pin may run side by
    // side, and the first to authenticate supersedes the other.
    if (client.attempts[slotOf(route)])
        throw Error(fmt::format("A {} connection attempt to the computer is already running",
                                toString(route)));
    registration.attempt = newHostAttemptLocked(pin, route);
    return registration;
}

// The dial step of one attempt, on its own task.
void runDial(const std::shared_ptr<HostAttempt>& attempt,
             const std::shared_ptr<PacketRoute>& tunnel, const std::string& host,
             std::uint16_t port, bool localNetwork) {
    std::shared_ptr<HostConnection> connection;
    std::exception_ptr failure;
    try {
        // The time limit is derived from the attempt's context, so the dial ends at whichever
        // comes first, the limit or a cancel of the attempt.
        ContextAndCancel limit = withTimeout(attempt->ctx, attemptDialLimit);
        try {
            connection = attemptOperations().dialHostConnection(
                limit.context, attempt->route, tunnel, host, port, attempt->pin, localNetwork);
        } catch (...) {
            limit.cancel();
            throw;
        }
        limit.cancel();
    } catch (const Error&) {
        // A library error is kept as it is, so the waiting caller gets its own type and sentence.
        // Other exceptions are recorded below and wrapped in an Error with their text.
        failure = std::current_exception();
    } catch (...) {
        auto [value, stack] = describeFault();
        recordRecoveredPanic("host attempt dial", value, stack);
        failure =
            std::make_exception_ptr(Error(fmt::format("The connection attempt failed: {}", value)));
    }
    // A dial that returns no connection and throws nothing counts as cancelled, so later steps see
    // either a connection or an error.
    if (!failure && !connection) failure = std::make_exception_ptr(AttemptCanceledError());

    std::shared_ptr<HostConnection> discarded;
    {
        // Pairs with endHostAttempt, which cancels the context before it takes this mutex to look
        // for a connection. Either the cancel is seen here and the connection is discarded, or the
        // connection is stored first and endHostAttempt finds it and closes it.
        std::lock_guard lock(attempt->mutex);
        // A cancel that came while dialling has already looked for a connection to close.
        if (!failure && attempt->ctx.done()) {
            discarded = std::move(connection);
            failure = std::make_exception_ptr(AttemptCanceledError());
        }
        attempt->connection = std::move(connection);
        attempt->dialError = failure;
    }
    closeHostConnection(discarded);
    // Comes last, because waiters read the connection and dialError as soon as this is complete.
    attempt->dialed.complete(true);
}

}  // namespace

std::shared_ptr<HostAttempt> newHostAttemptLocked(const std::string& pin, AttemptRoute route) {
    ProcessState& process = state();
    std::uint64_t token = ++process.lastAttemptToken;
    // The context hangs off the background context, not off a caller's, so the attempt lives on
    // after the call that began it returns.
    auto attempt = std::make_shared<HostAttempt>(token, pin, route,
                                                 withCancel(Context::background(attemptClock())));
    // Overwrites whatever the slot holds, so the caller must have checked under the same lock that
    // it is free.
    process.clients[pin].attempts[slotOf(route)] = attempt;
    process.attempts[token] = attempt;
    return attempt;
}

void recordAttemptEndLocked(HostAttempt& attempt, AttemptEnd reason) {
    // The first reason wins. An attempt marked superseded stays so when failHostAttempt later
    // records a cancellation, and its caller is told the true cause.
    if (attempt.ended == AttemptEnd::none) attempt.ended = reason;
}

std::shared_ptr<HostAttempt> detachAttemptLocked(ClientSessionState& client, AttemptRoute route) {
    // Empties the slot and records the reason, but neither cancels the context nor closes the
    // connection; endHostAttempt does that. The token stays in the table.
    std::shared_ptr<HostAttempt> attempt = std::move(client.attempts[slotOf(route)]);
    if (attempt) recordAttemptEndLocked(*attempt, AttemptEnd::canceled);
    return attempt;
}

void startAttemptDial(const std::shared_ptr<HostAttempt>& attempt,
                      std::shared_ptr<PacketRoute> tunnel, std::string host, std::uint16_t port,
                      bool localNetwork) {
    // The caller must have raised the running count beforehand, since the task lowers it exactly
    // once at its end, whether or not the dial succeeded.
    auto task = [attempt, tunnel = std::move(tunnel), host = std::move(host), port,
                 localNetwork]() noexcept {
        try {
            runDial(attempt, tunnel, host, port, localNetwork);
        } catch (...) {
            // Storing the outcome failed (out of memory): still release the waiters.
            attempt->dialed.complete(true);
        }
        attempt->running.done();
    };
    // If the pool refuses the task, it runs on the calling thread. The caller then blocks for the
    // whole dial, but the waiters are still released and the count still comes down.
    if (!dialPool().submit(task)) task();
}

std::shared_ptr<HostAttempt> beginHostAttempt(const std::string& host, std::uint16_t port,
                                              const std::string& pin, AttemptRoute route,
                                              bool localNetwork) {
    Registration registration;
    {
        std::lock_guard lock(state().mutex);
        registration = registerHostAttemptLocked(pin, route);
        // Raised in the same locked section that publishes the attempt, so a thread that finds it
        // in the table can't mistake it for finished before the dial starts.
        registration.attempt->running.add();
    }
    // Started after the lock is released, because the dial may run right here if the pool refuses
    // it.
    startAttemptDial(registration.attempt, std::move(registration.tunnel), host, port,
                     localNetwork);
    return registration.attempt;
}

void awaitHostAttemptDial(std::uint64_t token) {
    std::shared_ptr<HostAttempt> attempt = findAttempt(token);
    if (!attempt) throw AttemptCanceledError();
    // The result of the wait is not needed, because the context is checked below. The connection
    // stays in the attempt for authenticateHostAttempt to take.
    attempt->dialed.wait(attempt->ctx);
    std::exception_ptr failure;
    {
        std::lock_guard lock(attempt->mutex);
        failure = attempt->dialError;
    }
    // The end reason goes before the dial error, since a cancel usually makes the dial fail too
    // and that error would hide the cause.
    if (attempt->ctx.done()) throwEndReason(*attempt);
    if (failure) std::rethrow_exception(failure);
}

json::RawValue authenticateHostAttempt(std::uint64_t token, AuthenticateRequest request) {
    std::shared_ptr<HostAttempt> attempt;
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().attempts.find(token);
        if (entry == state().attempts.end()) throw AttemptCanceledError();
        attempt = entry->second;
        // Thrown before Finish exists, so a refused second call doesn't take the token away from
        // the call in progress.
        if (attempt->authenticating) throw Error(std::string(errAlreadyAuthenticating));
        if (attempt->ended != AttemptEnd::none) {
            // An attempt that ended earlier, such as a superseded one, keeps its token until this
            // call, which reports the reason once. After that the token is unknown and gives a
            // plain cancellation.
            forgetTokenLocked(attempt);
            throwEnd(attempt->ended);
        }
        attempt->authenticating = true;
        // A second count beside the dial's, so waitForAttempts also waits for the authentication.
        attempt->running.add();
    }
    // However the call ends, the token goes and the running count comes down.
    struct Finish {
        const std::shared_ptr<HostAttempt>& attempt;
        // Takes the process lock itself, so the object is declared only after the locked block
        // above has closed. The count comes down last, when the token is already gone.
        ~Finish() {
            {
                std::lock_guard lock(state().mutex);
                forgetTokenLocked(attempt);
            }
            attempt->running.done();
        }
    } finish{attempt};

    if (!attempt->dialed.wait(attempt->ctx)) throwEndReason(*attempt);

    std::shared_ptr<HostConnection> connection;
    std::exception_ptr dialFailure;
    {
        std::lock_guard lock(attempt->mutex);
        // Taking the connection out means endHostAttempt no longer finds it. From here a cancel
        // reaches the authentication only through the context.
        connection = std::move(attempt->connection);
        dialFailure = attempt->dialError;
    }
    if (dialFailure || !connection) {
        // Read before failHostAttempt, which cancels the context itself; read afterwards, every
        // dial failure would look like a cancellation. The authentication failure below keeps the
        // same order.
        bool cancelled = attempt->ctx.done();
        closeHostConnection(connection);
        failHostAttempt(attempt);
        if (cancelled || !dialFailure) throwEndReason(*attempt);
        std::rethrow_exception(dialFailure);
    }

    Authentication authentication;
    std::exception_ptr failure;
    try {
        ContextAndCancel limit = withTimeout(attempt->ctx, attemptAuthenticateLimit);
        try {
            authentication = connection->authenticate(limit.context, std::move(request));
        } catch (...) {
            limit.cancel();
            throw;
        }
        limit.cancel();
        // Thrown inside the outer try, so a reply without a session takes the same failure path as
        // a refused authentication.
        if (!authentication.session) throw Error(std::string(errNoSessionEstablished));
    } catch (...) {
        failure = std::current_exception();
    }
    connection.reset();
    if (failure) {
        bool cancelled = attempt->ctx.done();
        failHostAttempt(attempt);
        if (cancelled) throwEndReason(*attempt);
        std::rethrow_exception(failure);
    }

    bool installed = false;
    std::shared_ptr<HostAttempt> superseded;
    AttemptEnd reason;
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().clients.find(attempt->pin);
        // Checked again under the lock, because a cancel or the other route may have won during
        // the authentication.
        bool current = attempt->ended == AttemptEnd::none && entry != state().clients.end() &&
                       entry->second.attempts[slotOf(attempt->route)] == attempt;
        if (current) {
            ClientSessionState& client = entry->second;
            // A first connection becomes the client only if none exists yet. If a direct and a
            // tunnel attempt race and the direct one gets here first, client.direct becomes true
            // and the tunnel attempt is taken from its slot and marked superseded.
            if (!attempt->upgrade && !client.client) {
                client.attempts[slotOf(attempt->route)].reset();
                recordAttemptEndLocked(*attempt, AttemptEnd::canceled);
                client.client = authentication.session;
                client.direct = attempt->route == AttemptRoute::direct;
                superseded = std::move(client.attempts[otherSlotOf(attempt->route)]);
                if (superseded) recordAttemptEndLocked(*superseded, AttemptEnd::superseded);
                installed = true;
            } else if (attempt->upgrade && client.client && !client.direct && !client.standby) {
                // An upgrade needs a client running over the tunnel and no standby yet. The new
                // session waits as the standby, and the running client is left in place.
                client.attempts[slotOf(attempt->route)].reset();
                recordAttemptEndLocked(*attempt, AttemptEnd::canceled);
                client.standby = authentication.session;
                client.standbySelected.clear();
                installed = true;
            }
        }
        reason = attempt->ended;
    }
    attempt->cancel();
    // Done outside the process lock, since ending the attempt closes its connection. Its token
    // stays, so its caller can still learn that it was superseded.
    if (superseded) endHostAttempt(superseded);
    if (installed) return std::move(authentication.result);
    // The session found no place in the client state, so it is closed here before the reason is
    // thrown.
    attemptOperations().closeClientSession(authentication.session);
    throwEnd(reason);
}

void failHostAttempt(const std::shared_ptr<HostAttempt>& attempt) {
    {
        // Freeing the slot lets a new attempt to the same pin and route begin. The token is left
        // for the caller to remove, as Finish and probeHost do.
        std::lock_guard lock(state().mutex);
        clearSlotLocked(attempt);
        recordAttemptEndLocked(*attempt, AttemptEnd::canceled);
    }
    endHostAttempt(attempt);
}

void endHostAttempt(const std::shared_ptr<HostAttempt>& attempt) {
    // The cancel must come before the look at the connection, or a dial finishing in between could
    // store a connection that nobody closes. A second call finds the pointer empty and closes
    // nothing.
    attempt->cancel();
    std::shared_ptr<HostConnection> connection;
    {
        std::lock_guard lock(attempt->mutex);
        connection = std::move(attempt->connection);
    }
    closeHostConnection(connection);
}

void cancelHostAttempt(std::uint64_t token) {
    std::shared_ptr<HostAttempt> attempt;
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().attempts.find(token);
        // An unknown token is ignored, so cancelling twice or after the attempt has finished does
        // nothing.
        if (entry == state().attempts.end()) return;
        attempt = entry->second;
        clearSlotLocked(attempt);
        recordAttemptEndLocked(*attempt, AttemptEnd::canceled);
        // The erase uses the iterator found above, and the local copy of the attempt keeps it
        // alive for endHostAttempt.
        state().attempts.erase(entry);
    }
    endHostAttempt(attempt);
}

json::RawValue probeHost(const std::string& host, std::uint16_t port, const std::string& pin,
                         std::string_view pairingToken) {
    Registration registration;
    {
        std::lock_guard lock(state().mutex);
        // A probe is registered like a tunnel attempt, so it is refused while a client or another
        // tunnel attempt exists for the pin, and it can be cancelled in the same way.
        registration = registerHostAttemptLocked(pin, AttemptRoute::tunnel);
        registration.attempt->running.add();
    }
    const std::shared_ptr<HostAttempt>& attempt = registration.attempt;
    // A probe has no dial task, so the dial is marked complete at once; a call waiting on this
    // token would otherwise block until the attempt ends.
    attempt->dialed.complete(true);

    json::RawValue result;
    std::exception_ptr failure;
    try {
        ContextAndCancel limit = withTimeout(attempt->ctx, attemptProbeLimit);
        try {
            result = attemptOperations().probeHost(limit.context, registration.tunnel, host, port,
                                                   pin, pairingToken);
        } catch (...) {
            limit.cancel();
            throw;
        }
        limit.cancel();
    } catch (...) {
        // The exception is held until the count, slot and token below are released, then rethrown
        // unchanged.
        failure = std::current_exception();
    }
    attempt->running.done();
    // Runs after success too: here it only frees the slot, ends the context and records the end.
    failHostAttempt(attempt);
    {
        std::lock_guard lock(state().mutex);
        forgetTokenLocked(attempt);
    }
    if (failure) std::rethrow_exception(failure);
    return result;
}

bool waitForAttempts(const std::vector<std::shared_ptr<HostAttempt>>& attempts,
                     std::chrono::nanoseconds limit) {
    if (attempts.empty()) return true;
    // One limit covers the whole list. With a limit of 5 seconds, a first attempt that takes 3
    // leaves 2 for the rest.
    ContextAndCancel bounded = withTimeout(Context::background(attemptClock()), limit);
    bool finished = true;
    for (const auto& attempt : attempts) {
        if (attempt->running.wait(bounded.context) != ContextError::none) {
            // The first attempt still running at the limit settles the answer, so later ones are
            // not looked at. Nothing is cancelled here.
            finished = false;
            break;
        }
    }
    bounded.cancel();
    return finished;
}

std::int64_t clockSkewSeconds(std::int64_t nowUnixMilliseconds,
                              std::int64_t serverUnixMilliseconds) noexcept {
    // The difference of any two 64-bit values fits in 64 unsigned bits.
    std::uint64_t difference = nowUnixMilliseconds >= serverUnixMilliseconds
                                   ? static_cast<std::uint64_t>(nowUnixMilliseconds) -
                                         static_cast<std::uint64_t>(serverUnixMilliseconds)
                                   : static_cast<std::uint64_t>(serverUnixMilliseconds) -
                                         static_cast<std::uint64_t>(nowUnixMilliseconds);
    // Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2. Testing the remainder
    // avoids adding 500 first, which could wrap near the top of the unsigned range, and the
    // quotient fits in the signed result.
    return static_cast<std::int64_t>(difference / 1000 + (difference % 1000 >= 500 ? 1 : 0));
}

char* attemptErrorResponse(std::exception_ptr failure) {
    // Uses the attempts' clock, so a replaced clock also governs the reported skew.
    return attemptErrorResponse(std::move(failure), attemptClock().wallNow());
}

char* attemptErrorResponse(std::exception_ptr failure, WallTime now) {
    // The exception must not be null. The specific types are caught before std::exception, which
    // would otherwise take them and lose their codes.
    try {
        std::rethrow_exception(failure);
    } catch (const AttemptSupersededError& error) {
        return responseErrorCode("superseded", error.what());
    } catch (const AuthenticationClockSkewError& error) {
        std::int64_t nowMilliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        return responseErrorCode(
            "clock-skew",
            fmt::format(
                "This iPhone's clock differs from the computer's by about {} seconds. Turn on "
                "Settings > General > Date & Time > Set Automatically, then try again.",
                clockSkewSeconds(nowMilliseconds, error.serverUnixMilliseconds)));
    } catch (const AuthenticationClientTooOldError& error) {
        return responseErrorCode("client-too-old", error.what());
    } catch (const AuthenticationRefusalError& error) {
        // A refusal without a code is answered with its sentence alone.
        if (!error.code().empty()) return responseErrorCode(error.code(), error.what());
        return responseError(error.what());
    } catch (const std::exception& error) {
        std::string_view sentence = error.what();
        // These two failures are told apart by their exact sentence, so a sentence with anything
        // added gets no code.
        if (sentence == errResumptionUnavailable)
            return responseErrorCode("resumption-unavailable", sentence);
        if (sentence == errConnectionTimedOut)
            return responseErrorCode("connection-timeout", sentence);
        return responseError(sentence);
    }
}

}  // namespace corvane::transport

namespace corvane::transport {

namespace {

// The client's pending connection as the connection of an attempt.
class PendingHostConnection final : public HostConnection {
  public:
    explicit PendingHostConnection(std::shared_ptr<PendingConnection> pending)
        : pending_(std::move(pending)) {}

    Authentication authenticate(const Context& ctx, AuthenticateRequest request) override {
        auto [session, result] = pending_->authenticate(ctx, std::move(request));
        // The result becomes JSON here, so the attempt code passes it on without knowing its type.
        return {std::move(session), json::RawValue{json::encode(result)}};
    }

    void close() override { pending_->close(); }

  private:
    std::shared_ptr<PendingConnection> pending_;
};

}  // namespace

AttemptOperations standardAttemptOperations() {
    AttemptOperations operations;
    operations.dialHostConnection =
        [](const Context& ctx, AttemptRoute route, const std::shared_ptr<PacketRoute>& tunnel,
           const std::string& host, std::uint16_t port, const std::string& pin,
           bool localNetwork) -> std::shared_ptr<HostConnection> {
        // The direct route ignores the tunnel, and the tunnel route ignores localNetwork.
        std::shared_ptr<PendingConnection> pending =
            route == AttemptRoute::direct
                ? dialDirect(ctx, host, port, pin, localNetwork)
                : dialPending(ctx, tunnel, host, port, pin, remoteHandshakeTimeout);
        // Null is passed on instead of being wrapped, because runDial reads a null connection as a
        // cancellation.
        if (!pending) return nullptr;
        return std::make_shared<PendingHostConnection>(std::move(pending));
    };
    operations.closeClientSession = [](const std::shared_ptr<ClientSession>& session) {
        if (session) session->close();
    };
    operations.probeHost = [](const Context& ctx, const std::shared_ptr<PacketRoute>& tunnel,
                              const std::string& host, std::uint16_t port, const std::string& pin,
                              std::string_view pairingToken) {
        // The tunnel is dereferenced unchecked; registerHostAttemptLocked has already refused a
        // probe without one.
        return json::RawValue{json::encode(probe(ctx, *tunnel, host, port, pin, pairingToken))};
    };
    operations.runningTunnelLocked = [] {
        // Takes no lock itself, so the caller must hold state().mutex. Null means no tunnel, which
        // registration turns into errTunnelNotRunning.
        const std::shared_ptr<TunnelHandle>& tunnel = state().tunnel;
        return tunnel ? std::shared_ptr<PacketRoute>(tunnel->session) : nullptr;
    };
    operations.clock = &systemClock();
    return operations;
}

}  // namespace corvane::transport
