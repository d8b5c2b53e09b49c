/*
 * Sends named requests to the background service over a local socket and turns each outcome into a
 * reply or a CorvaneServiceClientError. The public methods build a request from a selector; most
 * pass it through snapshotRequest, which decodes the reply, and tableRequest, which looks up the
 * time limit. On the client's strand, requestOnStrand then starts an exchange and a timer that
 * share one XPCReplyGate. Whichever finishes the gate first decides the outcome, and the other's
 * result is dropped.
 */
#include "corvane/host/service_client.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "corvane/host/host_words.hpp"
#include "corvane/service-protocol/protocol.hpp"

namespace corvane::host {

namespace {

using Kind = CorvaneServiceClientError::Kind;
namespace selector = service_protocol::selector;

// `serviceText` matters for errors the service itself reported; the named client-side kinds have
// fixed sentences and ignore it.
std::string clientErrorSentence(Kind kind, const std::string& serviceText) {
    switch (kind) {
        case Kind::service:
            return serviceText;
        case Kind::connectionInvalidated:
            return hostText(
                "The Mac app could not communicate with the Corvane background service.");
        case Kind::timedOut:
            return hostText(
                "The background service did not finish this request. Check Access Readiness and "
                "any macOS approval dialog on this Mac, then try again.");
        case Kind::invalidResponse:
            return "The Corvane background service returned an invalid status.";
    }
    // Reached only by a value outside the enumeration, and keeps every path returning a string.
    return serviceText;
}

// Finishes `reply` with the outcome of one exchange; ends quietly when cancelled. `keep` is the
// cancellation signal bound to this coroutine, which must live as long as it.
asio::awaitable<void> exchangeInto(std::shared_ptr<XPCReplyGate> reply,
                                   std::shared_ptr<asio::cancellation_signal> keep,
                                   std::filesystem::path path, local_ipc::PeerFilter accept,
                                   SecureBuffer request) {
    (void)keep;
    ServiceReplyOutcome outcome;
    try {
        SecureBuffer payload =
            co_await local_ipc::exchange(std::move(path), std::move(accept), std::move(request));
        local_ipc::Response response = local_ipc::decodeResponse(payload.view());
        // An error takes precedence over data. A reply with neither decodes well but says nothing,
        // so it counts as invalid.
        if (response.error) {
            outcome = {Kind::service, std::move(*response.error)};
        } else if (response.data) {
            outcome = {std::nullopt, std::move(*response.data)};
        } else {
            outcome.error = Kind::invalidResponse;
        }
    } catch (const local_ipc::IpcError& error) {
        // A broken or oversized frame means that something answered but could not be understood.
        // The other IPC errors are reported as a lost connection.
        const bool badFrame = error.kind() == local_ipc::IpcErrorKind::malformedFrame ||
                              error.kind() == local_ipc::IpcErrorKind::frameTooLarge;
        outcome.error = badFrame ? Kind::invalidResponse : Kind::connectionInvalidated;
    } catch (const std::system_error&) {
        co_return;  // cancelled: the request has already ended
    }
    // Has no effect when the timer finished the gate first.
    reply->finish(std::move(outcome));
}

// Sleeps, then finishes the gate if it still exists.
asio::awaitable<void> replyTimer(std::weak_ptr<XPCReplyGate> gate,
                                 std::shared_ptr<asio::cancellation_signal> keep,
                                 std::chrono::nanoseconds after, ServiceReplyOutcome error) {
    (void)keep;
    try {
        co_await sleepFor(after);
    } catch (const std::system_error&) {
        co_return;  // cancelled by the first finish
    }
    // The weak pointer keeps a sleeping timer from prolonging the gate's life. If the exchange has
    // ended and released it, there is nobody left to tell.
    if (auto alive = gate.lock()) alive->finish(std::move(error));
}

local_ipc::Request makeRequest(std::string_view name) {
    return {std::string(name), {}};
}

// The argument is built from the value's own type, so callers choose what is sent by passing a
// bool, a string or a SecureBuffer.
template <class Value>
local_ipc::Request makeRequest(std::string_view name, Value argument) {
    local_ipc::Request request{std::string(name), {}};
    request.arguments.emplace_back(std::move(argument));
    return request;
}

}  // namespace

// The sentence is settled at construction, while the kind is kept so that callers can tell the
// cases apart without reading the text.
CorvaneServiceClientError::CorvaneServiceClientError(Kind kind, const std::string& serviceText)
    : std::runtime_error(clientErrorSentence(kind, serviceText)), kind_(kind) {}

// ---- Reply gate ----

XPCReplyGate::XPCReplyGate(Gate<ServiceReplyOutcome> continuation)
    : continuation_(std::move(continuation)) {}

// Needs a gate already owned by a shared_ptr, because the timer takes a weak reference to it. A
// second call, or a call after the finish, starts no timer.
void XPCReplyGate::armTimeout(const asio::any_io_executor& executor, std::chrono::nanoseconds after,
                              ServiceReplyOutcome error) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    {
        std::lock_guard guard(lock_);
        if (!continuation_ || timeout_) return;  // finished, or armed already
        // Stored before the timer is spawned, so that a finish can find the signal. Should a
        // finish slip in between, its cancellation meets no handler yet; the timer then sleeps
        // through and its own finish changes nothing.
        timeout_ = signal;
    }
    asio::co_spawn(executor, replyTimer(weak_from_this(), signal, after, std::move(error)),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
}

// Both members are swapped out in one locked step, so of several competing callers exactly one
// obtains the continuation. Later calls find it empty and drop their outcome.
void XPCReplyGate::finish(ServiceReplyOutcome outcome) {
    std::optional<Gate<ServiceReplyOutcome>> continuation;
    std::shared_ptr<asio::cancellation_signal> timeout;
    {
        std::lock_guard guard(lock_);
        continuation.swap(continuation_);
        timeout.swap(timeout_);
    }
    // Emitting and completing can run other code, so both happen after the lock is released; code
    // that came back to this gate would otherwise block on it. When the timer itself is finishing,
    // the signal finds no sleep left to cancel.
    if (timeout) timeout->emit(asio::cancellation_type::terminal);
    if (continuation) continuation->complete(std::move(outcome));
}

// True from the moment a finish has taken the continuation, whichever outcome it brought.
bool XPCReplyGate::finished() const {
    std::lock_guard guard(lock_);
    return !continuation_;
}

// ---- Client ----

CorvaneServiceClient::CorvaneServiceClient(const asio::any_io_executor& executor, Options options)
    : Actor(executor), options_(std::move(options)) {
    // An empty path in the options stands for the standard control socket.
    if (options_.socketPath.empty()) options_.socketPath = local_ipc::controlSocketPath();
}

asio::awaitable<std::string> CorvaneServiceClient::request(local_ipc::Request request,
                                                           std::chrono::nanoseconds timeout) {
    // This is not a coroutine, so its parameters end with the call. The request moves into shared
    // ownership, which the coroutine on the strand holds until it is done.
    auto shared = std::make_shared<local_ipc::Request>(std::move(request));
    return onStrand(requestOnStrand(std::move(shared), timeout));
}

asio::awaitable<std::string> CorvaneServiceClient::requestOnStrand(
    std::shared_ptr<local_ipc::Request> request, std::chrono::nanoseconds timeout) {
    // Copies of this gate stand for the same completion: one goes into the reply gate to be
    // completed, the other is awaited below.
    Gate<ServiceReplyOutcome> continuation;
    auto reply = std::make_shared<XPCReplyGate>(continuation);
    // Armed before the exchange is started, so the limit counts from here and covers the exchange
    // as a whole.
    reply->armTimeout(strand(), timeout, ServiceReplyOutcome{Kind::timedOut, {}});
    auto connection = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand(),
                   exchangeInto(reply, connection, options_.socketPath, options_.expectedPeer,
                                local_ipc::encodeRequest(*request)),
                   asio::bind_cancellation_slot(connection->slot(), asio::detached));
    reply.reset();  // the connection holds the gate now
    ServiceReplyOutcome outcome = co_await awaitGate(continuation);
    // Whatever ended the request, its connection is closed now; a late reply is dropped.
    connection->emit(asio::cancellation_type::terminal);
    // The text holds either the payload or the service's error message. For a timeout it is empty,
    // and the sentence comes from the kind.
    if (outcome.error) throw CorvaneServiceClientError(*outcome.error, outcome.text);
    co_return std::move(outcome.text);
}

// Uses the time limit listed for the selector in the service control table. A selector that is not
// listed, or is listed without a limit, gets 10 seconds.
asio::awaitable<std::string> CorvaneServiceClient::tableRequest(local_ipc::Request request) {
    const auto* info = service_protocol::findSelector(request.selector,
                                                      service_protocol::Protocol::serviceControl);
    const std::chrono::nanoseconds limit =
        info && info->clientTimeLimit ? *info->clientTimeLimit : std::chrono::seconds(10);
    // The limit is worked out above because this call moves the request away, and with it the
    // selector the lookup needs.
    return this->request(std::move(request), limit);
}

asio::awaitable<CorvaneServiceClient::Snapshot> CorvaneServiceClient::snapshotRequest(
    local_ipc::Request request) {
    // Held in a local so that the text stays alive while it is being decoded. An error from the
    // request passes through before any decoding.
    const std::string payload = co_await tableRequest(std::move(request));
    co_return decodeServiceReply<Snapshot>(payload);
}

using Snapshot = CorvaneServiceClient::Snapshot;

// Like the request methods below, this only builds the coroutine; nothing is sent until the caller
// awaits it.
asio::awaitable<Snapshot> CorvaneServiceClient::fetchSnapshot() {
    return snapshotRequest(makeRequest(selector::fetchSnapshot));
}
asio::awaitable<Snapshot> CorvaneServiceClient::retry() {
    return snapshotRequest(makeRequest(selector::retry));
}
asio::awaitable<Snapshot> CorvaneServiceClient::setAdvertisedAddress(
    std::optional<std::string> address) {
    // An absent address is sent as an empty string, so the request carries one argument either
    // way.
    return snapshotRequest(makeRequest(selector::setAdvertisedAddress, address.value_or("")));
}
asio::awaitable<Snapshot> CorvaneServiceClient::createPairingInvitation() {
    return snapshotRequest(makeRequest(selector::createPairingInvitation));
}
asio::awaitable<Snapshot> CorvaneServiceClient::cancelPairingInvitation() {
    return snapshotRequest(makeRequest(selector::cancelPairingInvitation));
}
asio::awaitable<Snapshot> CorvaneServiceClient::revokeAuthorizedClient(std::string id) {
    return snapshotRequest(makeRequest(selector::revokeAuthorizedClient, std::move(id)));
}
asio::awaitable<Snapshot> CorvaneServiceClient::resetAuthenticationReplayState() {
    return snapshotRequest(makeRequest(selector::resetAuthenticationReplayState));
}
asio::awaitable<Snapshot> CorvaneServiceClient::provision(ByteView identity) {
    // The view is turned into a SecureBuffer while this call is made, not later when the returned
    // coroutine first runs.
    return snapshotRequest(makeRequest(selector::provisionHostIdentity, SecureBuffer(identity)));
}
asio::awaitable<Snapshot> CorvaneServiceClient::prepareIdentity() {
    return snapshotRequest(makeRequest(selector::prepareIdentity));
}
asio::awaitable<Snapshot> CorvaneServiceClient::prepareAccess() {
    return snapshotRequest(makeRequest(selector::prepareAccess));
}
asio::awaitable<Snapshot> CorvaneServiceClient::requestScreenRecordingAccess() {
    return snapshotRequest(makeRequest(selector::requestScreenRecordingAccess));
}
asio::awaitable<Snapshot> CorvaneServiceClient::testScreenSharing() {
    return snapshotRequest(makeRequest(selector::testScreenSharing));
}
asio::awaitable<Snapshot> CorvaneServiceClient::requestAccessibilityAccess() {
    return snapshotRequest(makeRequest(selector::requestAccessibilityAccess));
}
asio::awaitable<Snapshot> CorvaneServiceClient::requestClipboardAccess() {
    return snapshotRequest(makeRequest(selector::requestClipboardAccess));
}
asio::awaitable<Snapshot> CorvaneServiceClient::prepareStandardFolders() {
    return snapshotRequest(makeRequest(selector::prepareStandardFolders));
}
asio::awaitable<Snapshot> CorvaneServiceClient::recheckPreparedFolders() {
    return snapshotRequest(makeRequest(selector::recheckPreparedFolders));
}
asio::awaitable<Snapshot> CorvaneServiceClient::prepareFolder(std::string path) {
    return snapshotRequest(makeRequest(selector::prepareFolder, std::move(path)));
}
asio::awaitable<Snapshot> CorvaneServiceClient::probeLocalNetwork() {
    return snapshotRequest(makeRequest(selector::probeLocalNetwork));
}
asio::awaitable<Snapshot> CorvaneServiceClient::refreshTerminalTools() {
    return snapshotRequest(makeRequest(selector::refreshTerminalTools));
}
asio::awaitable<Snapshot> CorvaneServiceClient::reloadTerminalsFromEarlierHelper() {
    return snapshotRequest(makeRequest(selector::reloadTerminalsFromEarlierHelper));
}
// The wanted state itself is sent, not a request to flip the current one; the other switches below
// work the same way.
asio::awaitable<Snapshot> CorvaneServiceClient::setScreenSharingEnabled(bool enabled) {
    return snapshotRequest(makeRequest(selector::setScreenSharingEnabled, enabled));
}
asio::awaitable<Snapshot> CorvaneServiceClient::setRemoteInputEnabled(bool enabled) {
    return snapshotRequest(makeRequest(selector::setRemoteInputEnabled, enabled));
}
asio::awaitable<Snapshot> CorvaneServiceClient::setTerminalAccessEnabled(bool enabled) {
    return snapshotRequest(makeRequest(selector::setTerminalAccessEnabled, enabled));
}
asio::awaitable<Snapshot> CorvaneServiceClient::setClipboardSharingEnabled(bool enabled) {
    return snapshotRequest(makeRequest(selector::setClipboardSharingEnabled, enabled));
}
asio::awaitable<Snapshot> CorvaneServiceClient::setUnattendedTerminalsEnabled(bool enabled) {
    return snapshotRequest(makeRequest(selector::setUnattendedTerminalsEnabled, enabled));
}
// One selector covers both values of `install`, which travels as the argument.
asio::awaitable<Snapshot> CorvaneServiceClient::requestAppUpdate(bool install) {
    return snapshotRequest(makeRequest(selector::requestAppUpdate, install));
}
asio::awaitable<Snapshot> CorvaneServiceClient::prepareUninstall() {
    return snapshotRequest(makeRequest(selector::prepareUninstall));
}

// This reply and the two below are returned as the service's text, without decoding into a
// snapshot, but still under the table's time limit.
asio::awaitable<std::string> CorvaneServiceClient::todo(std::string commandJson) {
    return tableRequest(makeRequest(selector::todoCommand, std::move(commandJson)));
}
asio::awaitable<std::string> CorvaneServiceClient::notificationProviderStatus() {
    return tableRequest(makeRequest(selector::notificationProviderStatus));
}
asio::awaitable<std::string> CorvaneServiceClient::testNotification(std::string clientID) {
    return tableRequest(makeRequest(selector::testNotification, std::move(clientID)));
}
// Passes by the selector table: the caller's timeout applies, even if the table lists another.
asio::awaitable<std::string> CorvaneServiceClient::presentation(std::string commandJson,
                                                                std::chrono::nanoseconds timeout) {
    return request(makeRequest(selector::presentationCommand, std::move(commandJson)), timeout);
}

}  // namespace corvane::host
