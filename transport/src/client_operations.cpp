/*
 * Keeps a registry of client operations by ID, each tied to the session that was current when it
 * began. Beginning an operation marks that session as in use and stores the matching release,
 * which runs when the operation is finished or ended. The registry shares the process lock with
 * the client table. Functions that look up and cancel in one step copy the shared pointers out
 * under the lock and signal after letting it go.
 */
#include "corvane/transport/client_operations.hpp"

#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/recovery.hpp"
#include "export_inputs.hpp"

namespace corvane::transport {

void beginClientOperation(std::string_view pin, std::string_view operationID) {
    // The length is checked before the lock. A bad ID and a busy one carry codes, while a missing
    // client is a plain Error.
    if (operationID.size() != operationIDLength)
        throw CodedError("invalid", std::string(errOperationInvalid));
    ProcessState& process = state();
    std::lock_guard lock(process.mutex);
    auto entry = process.clients.find(pin);
    if (entry == process.clients.end() || !entry->second.client)
        throw Error(std::string(errClientNotRunning));
    if (process.operations.contains(operationID))
        throw CodedError("busy", std::string(errOperationBusy));
    const std::shared_ptr<ClientSession>& client = entry->second.client;
    // The context has no time limit, so it ends by cancellation. useSessionLocked runs under the
    // lock taken above, which keeps the client from being replaced between the check and its use.
    auto operation = std::make_shared<ClientOperation>(ClientOperation{
        std::string(pin), client, withCancel(Context::background()), useSessionLocked(client)});
    process.operations.emplace(std::string(operationID), std::move(operation));
}

void cancelClientOperation(std::string_view operationID) {
    std::shared_ptr<ClientOperation> operation;
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().operations.find(operationID);
        if (entry == state().operations.end()) return;
        operation = entry->second;
    }
    // The entry stays registered; finishClientOperation removes it.
    operation->signal.cancel();
}

std::shared_ptr<ClientOperation> registeredClientOperation(std::string_view operationID) {
    std::lock_guard lock(state().mutex);
    auto entry = state().operations.find(operationID);
    if (entry == state().operations.end()) throw Error(std::string(errOperationNotRegistered));
    return entry->second;
}

void finishClientOperation(std::string_view operationID,
                           const std::shared_ptr<ClientOperation>& operation) {
    operation->signal.cancel();
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().operations.find(operationID);
        // The pointer is compared as well as the ID, so a newer operation under the same ID is
        // left alone.
        if (entry != state().operations.end() && entry->second == operation)
            state().operations.erase(entry);
    }
    // Called after the lock's scope has closed, so a release that takes the same lock does not
    // block on it.
    if (operation->release) operation->release();
}

char* operationFailure(const ClientOperation& operation, std::string_view sentence) noexcept {
    // Cancellation outranks the sentence, since a failure that follows a cancel is usually just
    // its consequence.
    if (operation.signal.context.err() == ContextError::cancelled)
        return responseErrorCode("canceled", errOperationCancelled);
    return responseError(sentence);
}

char* operationFailure(const ClientOperation& operation, const Error& failure) noexcept {
    const auto* coded = dynamic_cast<const CodedError*>(&failure);
    // A coded error keeps its code unless the operation was cancelled.
    if (coded == nullptr || operation.signal.context.err() == ContextError::cancelled)
        return operationFailure(operation, failure.what());
    return responseErrorCode(coded->code(), coded->what());
}

void cancelOperationsOn(const ClientSession* session) {
    std::vector<std::shared_ptr<ClientOperation>> bound;
    {
        std::lock_guard lock(state().mutex);
        for (const auto& [id, operation] : state().operations) {
            // Matches by address and cancels without removing the entries.
            if (operation->client.get() == session) bound.push_back(operation);
        }
    }
    for (const auto& operation : bound)
        operation->signal.cancel();
}

// The caller must hold the process lock, as nothing here takes it. Cancelling and releasing are
// left to endOperations.
std::vector<std::shared_ptr<ClientOperation>> takeOperationsLocked(
    const std::function<bool(const ClientOperation&)>& matches) {
    std::vector<std::shared_ptr<ClientOperation>> taken;
    auto& operations = state().operations;
    for (auto entry = operations.begin(); entry != operations.end();) {
        if (matches(*entry->second)) {
            taken.push_back(std::move(entry->second));
            // erase returns the next entry, so the loop advances by hand only when nothing was
            // removed.
            entry = operations.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

void endOperations(const std::vector<std::shared_ptr<ClientOperation>>& operations) {
    for (const auto& operation : operations) {
        // Cancelled before its release, so the work is told to stop before its hold on the session
        // is given up.
        operation->signal.cancel();
        if (operation->release) operation->release();
    }
}

}  // namespace corvane::transport

using namespace corvane::transport;

extern "C" char* CorvaneBeginClientOperation(const char* hostPin, const char* operationID) {
    return guardedExport("CorvaneBeginClientOperation", [&] {
        try {
            beginClientOperation(copyText(hostPin), copyText(operationID));
        } catch (const CodedError& refusal) {
            return responseErrorCode(refusal.code(), refusal.what());
        } catch (const Error& refusal) {
            return responseError(refusal.what());
        }
        return responseOK();
    });
}

extern "C" void CorvaneCancelClientOperation(const char* operationID) {
    guardedVoidExport("CorvaneCancelClientOperation",
                      [&] { cancelClientOperation(copyText(operationID)); });
}
