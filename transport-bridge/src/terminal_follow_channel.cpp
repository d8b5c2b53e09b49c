// Terminal follows: the Mac's sends and finishes, and the phone's open, reads and close.
#include "corvane/transport-bridge/terminal_follow_channel.hpp"

#include "corvane/platform/uuid.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

namespace {

// Four mebibytes (4 * 1024 * 1024), measured on the encoded JSON. Exactly this size still passes,
// since openTerminalFollow refuses only larger ones.
constexpr std::size_t maximumFollowCommandBytes = 4'194'304;

// Cancels the client operation `operationID` while a stop of `task` can reach it.
struct FollowCancellation {
    // If the stop was already requested, the callback runs right here in the constructor, so the
    // operation must have been begun in the library beforehand.
    FollowCancellation(const std::stop_token& task, const std::string& operationID)
        : handler(task, [operationID] {
              transportExports().cancelClientOperation(operationID.c_str());
          }) {}
    // Its destructor unregisters the callback and waits for one running on another thread, so no
    // cancel for this id can start or still be running once the scope has closed.
    std::stop_callback<std::function<void()>> handler;
};

}  // namespace

asio::awaitable<void> TransportController::sendTerminalFollowRecord(std::string followID,
                                                                    Bytes payload) {
    // The closure owns the payload, whose bytes the library reads through a raw pointer.
    auto send = [followID = std::move(followID), payload = std::move(payload)] {
        decodeOperation(transportExports().sendTerminalFollowRecord(
            followID.c_str(), cBytes(payload), cLength(payload.size())));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(send));
}

asio::awaitable<void> TransportController::finishTerminalFollow(std::string followID) {
    return onActor([followID = std::move(followID)] {
        try {
            decodeOperation(transportExports().finishTerminalFollow(followID.c_str()));
        } catch (const std::exception&) {
            // A follow that is already over needs no finish.
        }
    });
}

// Begins a follow of `encoded` under a new client operation: its id. A failed begin, or a stop of
// `task` meanwhile, ends the operation and throws.
asio::awaitable<std::string> beginFollow(const std::string& encoded, const std::string& pin,
                                         const std::stop_token& task) {
    // Comes before the operation exists, so a task already stopped leaves nothing to end.
    checkCancellation(task);
    std::string operationID = Uuid::random().text();
    decodeOperation(transportExports().beginClientOperation(pin.c_str(), operationID.c_str()));
    // Keeps the failure until the cancellation scope has closed. A failed begin and a late stop
    // then share one cleanup below, which cannot overlap with a cancel of the same id.
    std::exception_ptr failure;
    {
        FollowCancellation cancellation(task, operationID);
        // Copies all three: `encoded` and `pin` are references to the caller's strings, and the id
        // is still needed after the call.
        auto begin = [operationID, encoded, pin] {
            decodeOperation(transportExports().beginTerminalFollow(
                operationID.c_str(), cBytes(encoded), cLength(encoded.size()), pin.c_str()));
        };
        try {
            co_await TransportController::blocking(QualityOfService::userInitiated,
                                                   std::move(begin));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A stop can arrive although the begin succeeded. The callback has then cancelled the
    // operation, so its id must not be returned as usable; an earlier failure keeps precedence
    // over this one.
    if (!failure && task.stop_requested())
        failure = std::make_exception_ptr(TransportCancellation());
    if (failure) {
        transportExports().endTerminalFollow(operationID.c_str());
        std::rethrow_exception(failure);
    }
    co_return operationID;
}

asio::awaitable<std::unique_ptr<TerminalFollowChannel>> TransportController::openTerminalFollow(
    terminal::TerminalCommand command, std::string expectedHostPin, std::stop_token task) {
    if (command.action != terminal::TerminalCommand::Action::follow) {
        throw TransportBridgeError::invalidResponse();
    }
    std::string encoded = json::encode(command);
    if (encoded.size() > maximumFollowCommandBytes) throw TransportBridgeError::invalidResponse();
    // The text and pin are lent here and moved into the channel only afterwards, because the
    // channel needs them to begin the follow again.
    std::string operationID = co_await beginFollow(encoded, expectedHostPin, task);
    co_return std::make_unique<TerminalFollowChannel>(
        std::move(operationID), std::move(expectedHostPin), std::move(encoded));
}

TerminalFollowChannel::TerminalFollowChannel(std::string operationID, std::string pin,
                                             std::string command)
    : operationID_(std::move(operationID)), pin_(std::move(pin)), command_(std::move(command)) {}

// The channel owns its client operation, so dropping it ends the follow even if the caller never
// calls close.
TerminalFollowChannel::~TerminalFollowChannel() {
    close();
}

// Returns the next record, or nullopt once the follow has ended. Until the first receive succeeds,
// a busy answer leads to a new begin with the kept command; after that the command is empty and
// each error goes to the caller.
asio::awaitable<std::optional<terminal::TerminalFollowRecord>> TerminalFollowChannel::next(
    std::stop_token task) {
    std::optional<Bytes> frame;
    RetryBackoff backoff;
    // `retries` counts the begins repeated within this call. The check comes before another one,
    // so there is at most one more receive than maximumBusyRetries.
    for (int retries = 0;; ++retries) {
        try {
            frame = co_await receive(task);
            break;
        } catch (const TransportBridgeError& error) {
            // The Mac was too busy to read the follow: it may be sent again, on a new operation.
            if (!error.isHostBusy() || command_.empty() || retries == maximumBusyRetries) throw;
        }
        // Reached only after a busy answer, and placed outside the handler because co_await is not
        // allowed inside one. The old operation is ended before the pause, so it does not stay
        // open while waiting.
        transportExports().endTerminalFollow(operationID_.c_str());
        co_await detail::pauseBeforeRetry(backoff.next(), task);
        // The member changes only if the begin succeeds; on a throw it keeps the old id, which was
        // already ended above.
        operationID_ = co_await beginFollow(command_, pin_, task);
    }
    // Taken: a later failure is the follow's own.
    command_.clear();
    // The end of a follow returns before the liveness update, so only a received frame counts as a
    // success. The update precedes decoding, so a frame that cannot be decoded still counts.
    if (!frame) co_return std::nullopt;
    RemoteLiveness::succeeded(pin_);
    co_return terminal::TerminalFollowCodec::decode(*frame);
}

asio::awaitable<std::optional<Bytes>> TerminalFollowChannel::receive(const std::stop_token& task) {
    std::optional<Bytes> frame;
    {
        FollowCancellation cancellation(task, operationID_);
        // Works on a copy of the id and not on the member, so the closure does not depend on the
        // channel object.
        auto receive = [operationID = operationID_]() -> std::optional<Bytes> {
            try {
                return requireMember(
                    std::move(decodeOperation(transportExports().receiveTerminalFollowRecord(
                                                  operationID.c_str()))
                                  .terminalRecord));
            } catch (const TransportBridgeError& error) {
                // Only the coded failure "ended" is a normal finish and becomes nullopt.
                // Everything else, including a busy answer, goes on to `next`, which decides
                // whether to retry.
                if (error.kind() == TransportBridgeError::Case::codedOperationFailed &&
                    error.code() == "ended") {
                    return std::nullopt;
                }
                throw;
            }
        };
        frame = co_await TransportController::blocking(QualityOfService::userInitiated,
                                                       std::move(receive));
    }
    co_return frame;
}

void TerminalFollowChannel::close() {
    transportExports().endTerminalFollow(operationID_.c_str());
}

}  // namespace corvane::transport_bridge
