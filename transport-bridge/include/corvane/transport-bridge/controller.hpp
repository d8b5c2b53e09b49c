// The one object through which the app side calls the transport library.
//
// `TransportController::shared()` is an actor on a thread of its own: its operations run one at a
// time on its strand and interleave only at their `co_await`s. Short library calls (host control,
// completions and failures of host requests, availability switches) are made on the strand;
// calls that can wait (receives, sends, waits, client commands) are made on a thread of one of
// two elastic pools through `blocking`, so that neither the caller nor the actor is held.
//
// Cancellation of a calling task is its `std::stop_token` (a Context's `stopToken()` serves);
// the bridge reports it as TransportCancellation.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport-bridge/client_policy.hpp"
#include "corvane/transport-bridge/exports.hpp"
#include "corvane/transport-bridge/response.hpp"

namespace corvane::transport_bridge {

// The two classes of blocking work: live media, input and session work, and background work
// (content, uploads, the host features' request channels, client operations). Each has a pool of
// its own, so that one class cannot starve the other.
enum class QualityOfService { userInitiated, utility };

// ---- Calling convention: how values cross into the library's C functions ------------------

// Whole milliseconds, truncated toward zero and clamped into the 32-bit signed range.
std::int32_t cMilliseconds(std::chrono::nanoseconds duration);
// A signed value clamped into the 32-bit signed range.
std::int32_t cClamped(std::int64_t value);
// An unsigned 32-bit value; above 2,147,483,647 it saturates there (the library's own ranges then
// refuse it).
std::int32_t cUnsigned(std::uint32_t value);
// A byte count; a buffer over 2^31 - 1 bytes cannot cross and is refused with "The request is
// invalid" (operationFailed) before any call.
std::int32_t cLength(std::size_t size);
inline std::int32_t cBool(bool value) {
    return value ? 1 : 0;
}
// A byte buffer's pointer; the library does not read it for length 0.
inline const std::uint8_t* cBytes(ByteView bytes) {
    return bytes.data();
}
inline const std::uint8_t* cBytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Throws TransportCancellation when `task` has been asked to stop.
void checkCancellation(const std::stop_token& task);

namespace detail {

ElasticThreadPool& blockingPool(QualityOfService qos);

template <class R>
struct BlockingOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
};

// Waits for the gate without taking the caller's cancellation: the caller resumes only once the
// gate has completed.
template <class T>
asio::awaitable<T> awaitGateToTheEnd(Gate<T> gate) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    asio::awaitable<T> waiting = awaitGate(std::move(gate));
    co_return co_await asio::co_spawn(executor, std::move(waiting), token);
}

}  // namespace detail

class TransportController : public Actor {
  public:
    // The one instance, made on first use; it lives until the process ends.
    static TransportController& shared();

    // The executor of the controller's own thread (callers may run their coroutines there).
    asio::any_io_executor executor() const { return strand().get_inner_executor(); }

    // Runs `body` on a thread of the pool for `qos` and resumes the caller, in its own executor,
    // with the body's value or exception once the body has returned. The caller's cancellation
    // does not cut the wait short.
    template <class Body>
    static asio::awaitable<std::invoke_result_t<Body&>> blocking(QualityOfService qos, Body body) {
        using R = std::invoke_result_t<Body&>;
        using Outcome = std::shared_ptr<detail::BlockingOutcome<R>>;
        Gate<Outcome> finished;
        detail::blockingPool(qos).submit([finished, body = std::move(body)]() mutable {
            auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
            try {
                if constexpr (std::is_void_v<R>) {
                    body();
                } else {
                    outcome->value.emplace(body());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            finished.complete(std::move(outcome));
        });
        Outcome outcome = co_await detail::awaitGateToTheEnd(std::move(finished));
        if (outcome->error) std::rethrow_exception(outcome->error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
    }

    // Runs a client-side library call under a new operation id registered for the client session
    // of `hostPin`. `body` receives the id as a C string (valid while it runs), on a utility pool
    // thread, and passes it to the one export that takes it. When `cancellable`, a task already
    // stopped makes no call at all, and a stop while the body runs cancels the library's work.
    template <class Body>
    asio::awaitable<std::invoke_result_t<Body&, const char*>> runClientOperation(
        std::string hostPin, bool cancellable, Body body, std::stop_token task = {}) {
        return onStrand(runClientOperationOnStrand(std::move(hostPin), cancellable, std::move(body),
                                                   std::move(task)));
    }

    // ---- Host control ----------------------------------------------------------------------

    // A new host identity document (a secret). Throws operationFailed with the library's
    // sentence when it could not make one.
    asio::awaitable<SecureBuffer> generateHostIdentity();
    // Starts the host on `port` (0: any). An absent upload folder passes none; a non-empty one
    // asks for uploads.
    asio::awaitable<HostTransportStatus> startHost(
        SecureBuffer identity, std::uint16_t port,
        std::optional<std::filesystem::path> fileUploadDirectory, std::string hostVersion,
        std::int64_t minimumClientCompatibility);
    asio::awaitable<void> stopHost();
    // Stops the host and returns its identity document, to be stored.
    asio::awaitable<SecureBuffer> stopHostPreservingIdentity();
    // Whether the host could be sealed for an app update now (it then admits no new sign-in).
    asio::awaitable<bool> prepareHostAppUpdate();
    asio::awaitable<HostTransportStatus> hostStatus();
    // Returns when the host's status changed or after `timeout` (the library waits 1 to 5000 ms,
    // and 5000 ms for any other count); never throws.
    asio::awaitable<void> waitForHostStatusChange(std::chrono::nanoseconds timeout);
    asio::awaitable<SecureBuffer> exportHostIdentity();
    asio::awaitable<void> acknowledgeHostIdentity(std::uint64_t revision, bool succeeded);
    asio::awaitable<HostTransportStatus> createPairingInvitation();
    asio::awaitable<HostTransportStatus> cancelPairingInvitation();
    asio::awaitable<HostTransportStatus> resetAuthenticationReplayState();
    asio::awaitable<HostTransportStatus> revokeAuthorizedClient(std::string id);
    // Publishes the catalog. The library tells every connected phone before it returns, so the
    // call runs off the actor.
    asio::awaitable<void> setSourceCatalog(RemoteSourceCatalog catalog);
    asio::awaitable<void> setInputAvailable(bool available);
    asio::awaitable<void> setClipboardAvailable(bool available);

    // ---- The host's request channels for the live features ---------------------------------
    //
    // A receive waits up to 5 s for a phone's next request and then throws the coded
    // "receive-idle" (isIdleReceive), which a receive loop treats as an empty poll.

    asio::awaitable<RemoteClipboardRequest> receiveClipboardRequest();
    asio::awaitable<void> completeClipboardRequest(std::string requestID, bool accepted,
                                                   std::optional<RemoteClipboardUpdate> update,
                                                   std::optional<std::string> errorCode);
    asio::awaitable<RemoteApplicationMenuRequest> receiveApplicationMenuRequest();
    asio::awaitable<void> completeApplicationMenuRequest(
        std::string requestID, bool accepted, std::string errorCode,
        std::optional<RemoteApplicationMenuSnapshot> snapshot);
    // Also returns, with an empty requestID, a "release-all" pointer event for a controller whose
    // input ended; it takes no completion.
    asio::awaitable<RemoteInputRequest> receiveInputEvent();
    // Reports no pointer position.
    asio::awaitable<void> completeInputEvent(std::string requestID, bool posted,
                                             std::string errorCode);
    asio::awaitable<void> completeSourcePreview(std::string requestID, Bytes payload,
                                                std::uint32_t pixelWidth,
                                                std::uint32_t pixelHeight);
    asio::awaitable<void> failSourcePreview(std::string requestID);
    asio::awaitable<void> completeAudioStart(std::string requestID,
                                             PixelAudioConfiguration configuration);
    asio::awaitable<void> failAudio(std::string requestID, std::uint64_t sourceEpoch);
    // Checks `task` before the send and after it (the datagram has then gone out).
    asio::awaitable<void> sendAudioDatagram(std::string requestID, Bytes payload,
                                            std::stop_token task = {});
    asio::awaitable<void> completeMotionStart(std::string requestID, Bytes configuration);
    asio::awaitable<void> failMotionStart(std::string requestID);
    asio::awaitable<void> failMotion(std::string requestID, std::uint64_t sourceEpoch);
    // Checks `task` before the send and after it.
    asio::awaitable<void> sendMotionDatagram(std::string requestID, Bytes payload,
                                             std::stop_token task = {});
    // Sends the directive to the phone of its running motion stream. The library opens and writes
    // a stream for it (up to 1 s each), so the call runs off the actor.
    asio::awaitable<void> sendMediaDirective(RemoteMediaDeliveryDirective directive);
    // No cancellation checks: a batch that was started is sent (the library may take up to 15 s).
    asio::awaitable<void> sendLosslessTileBatch(std::string requestID, Bytes payload);

  private:
    explicit TransportController(const asio::any_io_executor& executor) : Actor(executor) {}

    // Runs `call` on the strand and returns its value.
    template <class Call>
    asio::awaitable<std::invoke_result_t<Call&>> onActor(Call call) {
        return onStrand(callOnStrand(std::move(call)));
    }
    template <class Call>
    asio::awaitable<std::invoke_result_t<Call&>> callOnStrand(Call call) {
        if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
            call();
            co_return;
        } else {
            co_return call();
        }
    }

    template <class Body>
    asio::awaitable<std::invoke_result_t<Body&, const char*>> runClientOperationOnStrand(
        std::string hostPin, bool cancellable, Body body, std::stop_token task) {
        using R = std::invoke_result_t<Body&, const char*>;
        const std::string operationID = Uuid::random().text();
        if (cancellable) checkCancellation(task);
        decodeOperation(
            transportExports().beginClientOperation(hostPin.c_str(), operationID.c_str()));
        std::optional<std::stop_callback<std::function<void()>>> cancelHandler;
        if (cancellable) {
            cancelHandler.emplace(task, std::function<void()>([operationID] {
                                      transportExports().cancelClientOperation(operationID.c_str());
                                  }));
        }
        auto work = [operationID, body = std::move(body)]() mutable -> R {
            const std::string id = operationID;
            return body(id.c_str());
        };
        asio::awaitable<R> running = blocking(QualityOfService::utility, std::move(work));
        if constexpr (std::is_void_v<R>) {
            co_await std::move(running);
            cancelHandler.reset();
        } else {
            R value = co_await std::move(running);
            cancelHandler.reset();
            co_return value;
        }
    }
};

}  // namespace corvane::transport_bridge
