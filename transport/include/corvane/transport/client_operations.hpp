// Client operations: an identifier that the app registers before a cancellable request to its Mac.
// The feature export that names it runs on the session the operation was bound to, under the
// operation's cancellation, and finishes it on its way out; the app may cancel it by identifier
// from any thread. While registered, the operation borrows its session, so that the session is
// not closed under it.
//
// A feature export follows one pattern:
//   auto operation = registeredClientOperation(id);           // throws Error
//   ... call operation->client with a limit derived from operation->signal.context ...
//   finishClientOperation(id, operation);                     // on every way out
//   on failure: return operationFailure(*operation, sentence);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/transport/error.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

inline constexpr std::size_t operationIDLength = 36;  // bytes: the text form of a UUID

// Registers an operation bound to the pin's current client session. Throws CodedError "invalid"
// for an identifier that is not 36 bytes, CodedError "busy" for one already registered, and Error
// errClientNotRunning when the pin has no current session.
void beginClientOperation(std::string_view pin, std::string_view operationID);
// Triggers the operation's cancellation; it stays registered until it is finished. Unknown
// identifiers are ignored.
void cancelClientOperation(std::string_view operationID);

// The registered operation; throws Error errOperationNotRegistered.
std::shared_ptr<ClientOperation> registeredClientOperation(std::string_view operationID);
// Cancels the operation, removes it if the identifier still names it, and releases its session.
void finishClientOperation(std::string_view operationID,
                           const std::shared_ptr<ClientOperation>& operation);
// The failure envelope of an operation's call: "canceled" when the operation was cancelled,
// otherwise the failure's own sentence without a code.
char* operationFailure(const ClientOperation& operation, std::string_view sentence) noexcept;
// As above for a failure that may carry a code of its own (CodedError), which the envelope
// keeps unless the operation was cancelled.
char* operationFailure(const ClientOperation& operation, const Error& failure) noexcept;

// Cancels every operation bound to `session`; they stay registered.
void cancelOperationsOn(const ClientSession* session);

// With state().mutex held: removes and returns the operations that `matches` picks.
std::vector<std::shared_ptr<ClientOperation>> takeOperationsLocked(
    const std::function<bool(const ClientOperation&)>& matches);
// Without the lock: cancels and then releases each taken operation.
void endOperations(const std::vector<std::shared_ptr<ClientOperation>>& operations);

}  // namespace corvane::transport
