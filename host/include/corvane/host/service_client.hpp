// The host app's client of the background service: one named operation per control request,
// each on a connection of its own with the operation's time limit, resumed exactly once by
// whichever comes first of the reply, a broken or refused connection, and the timer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::host {

// The client's one error; its message is the person's sentence (for `service`, the service's
// own sentence, unchanged).
class CorvaneServiceClientError : public std::runtime_error {
  public:
    enum class Kind { service, connectionInvalidated, timedOut, invalidResponse };
    CorvaneServiceClientError(Kind kind, const std::string& serviceText = {});
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

// How one request ended: an error, or the reply payload's text.
struct ServiceReplyOutcome {
    std::optional<CorvaneServiceClientError::Kind> error;
    std::string text;  // the service's sentence for `service`, the payload for a reply
};

// Resumes a waiting request once: the first finish wins, later ones are dropped. Its timer holds
// it weakly and is cancelled by the first finish. Used on one strand.
class XPCReplyGate : public std::enable_shared_from_this<XPCReplyGate> {
  public:
    explicit XPCReplyGate(Gate<ServiceReplyOutcome> continuation);
    // Arms the timer once, on `executor`'s clock: after `after`, finish with `error`.
    void armTimeout(const asio::any_io_executor& executor, std::chrono::nanoseconds after,
                    ServiceReplyOutcome error);
    void finish(ServiceReplyOutcome outcome);
    bool finished() const;

  private:
    mutable std::mutex lock_;
    std::optional<Gate<ServiceReplyOutcome>> continuation_;
    std::shared_ptr<asio::cancellation_signal> timeout_;  // shared with the timer it cancels
};

class CorvaneServiceClient : private Actor {
  public:
    struct Options {
        std::filesystem::path socketPath;  // default: local_ipc::controlSocketPath()
        // The service program this client accepts at the other end.
        local_ipc::PeerFilter expectedPeer;
    };
    CorvaneServiceClient(const asio::any_io_executor& executor, Options options);

    using Snapshot = service_protocol::ServiceSnapshot;
    asio::awaitable<Snapshot> fetchSnapshot();
    asio::awaitable<Snapshot> retry();
    // No address (the automatic choice) is sent as "".
    asio::awaitable<Snapshot> setAdvertisedAddress(std::optional<std::string> address);
    asio::awaitable<Snapshot> createPairingInvitation();
    asio::awaitable<Snapshot> cancelPairingInvitation();
    asio::awaitable<Snapshot> revokeAuthorizedClient(std::string id);
    asio::awaitable<Snapshot> resetAuthenticationReplayState();
    asio::awaitable<Snapshot> provision(ByteView identity);
    asio::awaitable<Snapshot> prepareIdentity();
    asio::awaitable<Snapshot> prepareAccess();
    asio::awaitable<Snapshot> requestScreenRecordingAccess();
    asio::awaitable<Snapshot> testScreenSharing();
    asio::awaitable<Snapshot> requestAccessibilityAccess();
    asio::awaitable<Snapshot> requestClipboardAccess();
    asio::awaitable<Snapshot> prepareStandardFolders();
    asio::awaitable<Snapshot> recheckPreparedFolders();
    asio::awaitable<Snapshot> prepareFolder(std::string path);
    asio::awaitable<Snapshot> probeLocalNetwork();
    asio::awaitable<Snapshot> refreshTerminalTools();
    asio::awaitable<Snapshot> reloadTerminalsFromEarlierHelper();
    asio::awaitable<Snapshot> setScreenSharingEnabled(bool enabled);
    asio::awaitable<Snapshot> setRemoteInputEnabled(bool enabled);
    asio::awaitable<Snapshot> setTerminalAccessEnabled(bool enabled);
    asio::awaitable<Snapshot> setClipboardSharingEnabled(bool enabled);
    asio::awaitable<Snapshot> setUnattendedTerminalsEnabled(bool enabled);
    asio::awaitable<Snapshot> requestAppUpdate(bool install);
    asio::awaitable<Snapshot> prepareUninstall();

    // Requests whose reply record the caller names: the payload text, once the reply carried one
    // (the caller decodes it; a failed decode is the caller's invalidResponse).
    asio::awaitable<std::string> todo(std::string commandJson);
    asio::awaitable<std::string> notificationProviderStatus();
    asio::awaitable<std::string> testNotification(std::string clientID);
    asio::awaitable<std::string> presentation(std::string commandJson,
                                              std::chrono::nanoseconds timeout);

    // One request: its payload text within `timeout`, or CorvaneServiceClientError.
    asio::awaitable<std::string> request(local_ipc::Request request,
                                         std::chrono::nanoseconds timeout);

  private:
    asio::awaitable<Snapshot> snapshotRequest(local_ipc::Request request);
    asio::awaitable<std::string> requestOnStrand(std::shared_ptr<local_ipc::Request> request,
                                                 std::chrono::nanoseconds timeout);
    asio::awaitable<std::string> tableRequest(local_ipc::Request request);

    Options options_;
};

// Decodes a reply payload as `Reply`, or throws invalidResponse.
template <class Reply>
Reply decodeServiceReply(std::string_view payload) {
    std::optional<Reply> reply = json::tryDecode<Reply>(payload);
    if (!reply) throw CorvaneServiceClientError(CorvaneServiceClientError::Kind::invalidResponse);
    return std::move(*reply);
}

}  // namespace corvane::host
