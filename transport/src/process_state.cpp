/*
 * Looks up the process-wide host and client sessions and counts who is using each session. Lookups
 * return shared pointers taken under the one process mutex, and functions ending in Locked expect
 * the caller to hold it already. A borrowed session comes with a release function, and when the
 * last one has run, a session that is retiring is marked unused. Stopping a pin detaches its state
 * under the lock, then cancels, waits and closes with the lock dropped.
 */
#include "corvane/transport/process_state.hpp"

#include <atomic>
#include <vector>

#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/route_upgrade.hpp"

namespace corvane::transport {

// Built on the first call, which C++ makes thread-safe; later calls return the same object.
ProcessState& state() {
    static ProcessState processState;
    return processState;
}

std::shared_ptr<Server> currentHost() {
    ProcessState& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.host) throw Error(std::string(errHostNotRunning));
    return process.host;
}

std::shared_ptr<ClientSession> currentClient(std::string_view pin) {
    ProcessState& process = state();
    std::lock_guard lock(process.mutex);
    auto entry = process.clients.find(pin);
    if (entry == process.clients.end() || !entry->second.client)
        throw Error(std::string(errClientNotRunning));
    return entry->second.client;
}

ReleaseSession useSessionLocked(const std::shared_ptr<ClientSession>& session) {
    ++state().borrowed[session.get()];
    // Copies of the returned function share this flag, so only the first call lowers the count.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The release keeps the session alive until it has run.
    return [session, released] {
        if (released->exchange(true)) return;
        // The release takes the lock itself; code already holding it calls releaseSessionLocked
        // instead.
        std::lock_guard lock(state().mutex);
        releaseSessionLocked(session.get());
    };
}

void releaseSessionLocked(const ClientSession* session) {
    auto& borrowed = state().borrowed;
    auto entry = borrowed.find(session);
    if (entry == borrowed.end()) return;
    // With two borrowers the count goes from 2 to 1 and stops here; the second release erases the
    // entry and goes on to the retiring check.
    if (entry->second > 1) {
        --entry->second;
        return;
    }
    borrowed.erase(entry);
    auto retiring = state().retiringSessions.find(session);
    if (retiring != state().retiringSessions.end()) markUnused(*retiring->second);
}

BorrowedClient borrowClient(std::string_view pin) {
    ProcessState& process = state();
    std::lock_guard lock(process.mutex);
    auto entry = process.clients.find(pin);
    if (entry == process.clients.end() || !entry->second.client)
        throw Error(std::string(errClientNotRunning));
    // Lookup and count happen under one lock, so the session cannot be replaced between them.
    return {entry->second.client, useSessionLocked(entry->second.client)};
}

void stopClientSession(std::string_view pin) {
    ProcessState& process = state();
    std::shared_ptr<ClientSession> live;
    std::shared_ptr<ClientSession> standby;
    std::shared_ptr<RetiringSession> retiring;
    std::vector<std::shared_ptr<HostAttempt>> attempts;
    std::vector<std::shared_ptr<ClientOperation>> operations;
    std::vector<std::shared_ptr<FileUploadOperation>> uploads;
    {
        std::lock_guard lock(process.mutex);
        auto entry = process.clients.find(pin);
        if (entry == process.clients.end()) return;
        for (AttemptRoute route : {AttemptRoute::direct, AttemptRoute::tunnel}) {
            if (auto attempt = detachAttemptLocked(entry->second, route))
                attempts.push_back(std::move(attempt));
        }
        for (auto* receives : {&entry->second.receives, &entry->second.detached})
            for (const auto& [key, receive] : *receives)
                receive->signal.cancel();
        live = std::move(entry->second.client);
        standby = std::move(entry->second.standby);
        retiring = entry->second.retiring;
        process.clients.erase(entry);
        // Without the null test, an empty owner would equal an absent standby and be erased too.
        std::erase_if(process.mediaOwners, [&](const auto& owner) {
            return owner.second && (owner.second == live || owner.second == standby);
        });
        operations = takeOperationsLocked(
            [&](const ClientOperation& operation) { return operation.pin == pin; });
        for (const auto& [id, upload] : process.fileUploads) {
            if (upload->pin == pin) uploads.push_back(upload);
        }
    }
    // The pin's file-upload operations stop; they stay registered until finished or expired.
    for (const auto& upload : uploads)
        upload->signal.cancel();
    for (const auto& attempt : attempts)
        endHostAttempt(attempt);
    // Waiting happens without the lock because a borrower's release needs it to finish. Attempts
    // and operations are ended before the sessions are closed.
    waitForAttempts(attempts);
    endOperations(operations);
    const CloseClientSession& close = attemptOperations().closeClientSession;
    close(standby);
    close(live);
    if (retiring) finishRetiring(retiring);
}

}  // namespace corvane::transport
