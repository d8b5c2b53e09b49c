// Route upgrade and session retirement, with their exports.
#include "corvane/transport/route_upgrade.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "client_exports.hpp"
#include "corvane/platform/channel.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/recovery.hpp"

namespace corvane::transport {

namespace {

// Retire tasks wait up to the hard limit; they run on a pool that grows as needed and lives for
// the whole process, so that a retirement still waiting at exit holds nothing up.
ElasticThreadPool& retirementPool() {
    static ElasticThreadPool* pool = new ElasticThreadPool();
    return *pool;
}

// The watched source selected on `session` when `pin` still names its Mac; false otherwise or
// when the selection fails.
bool selectSourceOnStandby(const std::shared_ptr<ClientSession>& session, const std::string& pin,
                           const std::string& sourceID) {
    // May wait as long as the selection limit, so it must be called without the state lock.
    if (!sameHostPin(*session, pin)) return false;
    ContextAndCancel limit =
        withTimeout(Context::background(clientExportClock()), promotionSelectionLimit);
    try {
        session->selectSource(limit.context, sourceID);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Waits for the first of: the hard limit, no borrow left, the retirement finished elsewhere, and
// then finishes it; the grace period cancels the old session's operations once on the way. A
// retirement finished elsewhere has ended the hard limit before the grace period.
void retire(const std::shared_ptr<RetiringSession>& retiring) {
    // Once the grace period has ended its context stays done. Waiting on it again would return at
    // once every time, so later rounds leave it out.
    bool graceOver = false;
    while (true) {
        DoneCase hardLimit(retiring->hard.context);
        DoneCase finished(retiring->done.context);
        DoneCase unused(retiring->unused.context);
        DoneCase grace(retiring->grace.context);
        const FirstOfResult first =
            graceOver ? firstOf(Context::background(), hardLimit, finished, unused)
                      : firstOf(Context::background(), hardLimit, finished, unused, grace);
        // Index 3 is grace by its place in the call above; the two must be changed together. The
        // hard limit is looked at as well, because finishRetiring ends it first: if it is done,
        // the operations need no cancelling.
        if (first.index == 3 && !retiring->hard.context.done()) {
            graceOver = true;
            cancelOperationsOn(retiring->client.get());
            continue;
        }
        finishRetiring(retiring);  // nothing more when it was finished elsewhere
        return;
    }
}

}  // namespace

// Starts a direct attempt beside the running client and returns its token without waiting for the
// dial. It throws if the client is missing or already direct, or if a standby, a retirement or
// another direct attempt is present.
std::uint64_t beginHostUpgrade(const std::string& host, std::uint16_t port,
                               const std::string& pin) {
    std::shared_ptr<HostAttempt> attempt;
    {
        // The checks and the new attempt share one hold of the lock, so the state can't change
        // between them. The dial starts after it is released.
        std::lock_guard lock(state().mutex);
        auto entry = state().clients.find(pin);
        if (entry == state().clients.end() || !entry->second.client)
            throw Error(std::string(errClientNotRunning));
        ClientSessionState& client = entry->second;
        if (client.direct) throw Error(std::string(errAlreadyDirect));
        if (client.standby || client.retiring ||
            client.attempts[static_cast<std::size_t>(AttemptRoute::direct)])
            throw Error(std::string(errUpgradeRunning));
        attempt = newHostAttemptLocked(pin, AttemptRoute::direct);
        attempt->upgrade = true;
        attempt->running.add();
    }
    startAttemptDial(attempt, nullptr, host, port, true);
    return attempt->token;
}

// Makes the standby the client and hands the old session to a retire task. It returns after the
// swap without waiting for the old session to close.
void promoteClientSession(const std::string& pin) {
    std::optional<std::string> lastAttempted;
    std::shared_ptr<RetiringSession> retiring;
    std::vector<std::shared_ptr<ClientReceive>> moved;
    // Each pass either selects the watched source on the standby, without the lock, or swaps under
    // it. With "a" watched and nothing selected, the first pass selects "a" and the second swaps;
    // if the watch moved to "b" meanwhile, the second pass selects "b" first. A failed selection
    // is not repeated for the same source, and the swap goes ahead without it.
    while (!retiring) {
        std::shared_ptr<ClientSession> standby;
        std::string selected;
        {
            std::lock_guard lock(state().mutex);
            auto entry = state().clients.find(pin);
            if (entry == state().clients.end() || !entry->second.client || !entry->second.standby)
                throw Error(std::string(errNoStandbySession));
            ClientSessionState& client = entry->second;
            selected = client.selected;
            if (!selected.empty() && selected != client.standbySelected &&
                selected != lastAttempted) {
                standby = client.standby;
            } else {
                // The swap, the move of the receives and the retirement entry are made in one hold
                // of the lock, so nobody sees them half done.
                std::shared_ptr<ClientSession> old = std::move(client.client);
                client.client = std::move(client.standby);
                client.standby.reset();
                client.standbySelected.clear();
                client.direct = true;
                // The old receives stay findable by id under detached, while receives is emptied
                // for the new session. Their signals are cancelled only after the lock is
                // released.
                for (auto& [kind, receive] : client.receives) {
                    client.detached[receive->id] = receive;
                    moved.push_back(receive);
                }
                client.receives.clear();
                // The limits run from the promotion, whenever the retire task starts.
                const Clock& clock = clientExportClock();
                retiring = std::make_shared<RetiringSession>(
                    pin, old, withTimeout(Context::background(clock), retiringOperationGrace),
                    withTimeout(Context::background(clock), retiringHardLimit));
                client.retiring = retiring;
                state().retiringSessions[old.get()] = retiring;
                // With no borrow out, there is none whose return could signal this later, and the
                // retire task would wait for the hard limit.
                if (!state().borrowed.contains(old.get())) markUnused(*retiring);
            }
        }
        if (standby) {
            const bool selectedOnStandby = selectSourceOnStandby(standby, pin, selected);
            // The lock was free during the selection, so the entry is looked up again. If the
            // standby has since been discarded or replaced, the selection must not be noted
            // against another session.
            std::lock_guard lock(state().mutex);
            auto entry = state().clients.find(pin);
            if (selectedOnStandby && entry != state().clients.end() &&
                entry->second.standby == standby)
                entry->second.standbySelected = selected;
            lastAttempted = selected;
        }
    }
    // Their waiting calls return; new receives register on the new session.
    for (const auto& receive : moved)
        receive->signal.cancel();
    // If the pool takes no task, the old session is closed right here, without a wait for its
    // borrows.
    if (!retirementPool().submit([retiring] { retire(retiring); })) finishRetiring(retiring);
}

// Does nothing without a standby. The session is moved out under the lock, so a second call finds
// none, and it is closed after the lock is released.
void discardStandby(const std::string& pin) {
    std::shared_ptr<ClientSession> standby;
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().clients.find(pin);
        if (entry == state().clients.end() || !entry->second.standby) return;
        standby = std::move(entry->second.standby);
        entry->second.standbySelected.clear();
        // Entries still pointing at the standby would keep the closed session alive and name it as
        // the owner of media.
        std::erase_if(state().mediaOwners,
                      [&](const auto& owner) { return owner.second == standby; });
    }
    attemptOperations().closeClientSession(standby);
}

// Returns at once when nothing is retiring. The copied pointer keeps the context valid while
// finishRetiring clears the entry.
void awaitRetired(const std::string& pin) {
    std::shared_ptr<RetiringSession> retiring;
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().clients.find(pin);
        if (entry != state().clients.end()) retiring = entry->second.retiring;
    }
    if (retiring) retiring->done.context.wait();
}

// May be called from several threads: call_once lets one do the work and holds the others until it
// is done, so the session has been closed when any call returns normally.
void finishRetiring(const std::shared_ptr<RetiringSession>& retiring) {
    std::call_once(retiring->finish, [&] {
        {
            std::lock_guard lock(state().mutex);
            ProcessState& process = state();
            auto listed = process.retiringSessions.find(retiring->client.get());
            // Each entry is removed only if it still belongs to this retirement, so that a later
            // one under the same key is left alone.
            if (listed != process.retiringSessions.end() && listed->second == retiring)
                process.retiringSessions.erase(listed);
            auto entry = process.clients.find(retiring->pin);
            if (entry != process.clients.end() && entry->second.retiring == retiring)
                entry->second.retiring.reset();
            process.borrowed.erase(retiring->client.get());
            std::erase_if(process.mediaOwners,
                          [&](const auto& owner) { return owner.second == retiring->client; });
        }
        attemptOperations().closeClientSession(retiring->client);
        // The limits end first: whoever waits for the retirement may then end their clock.
        retiring->hard.cancel();
        retiring->grace.cancel();
        // Last of all, so that whoever waits in awaitRetired wakes after the close and after both
        // limits have ended.
        retiring->done.cancel();
    });
}

// Wakes the retire task, which then finishes without waiting for the hard limit.
void markUnused(RetiringSession& retiring) {
    retiring.unused.cancel();
}

// Media is stopped on the session that started it. If that session is retiring, the stop runs on
// the pool and the answer is OK at once; otherwise it runs here on the current client and its
// error is reported.
char* stopOwnedMedia(const std::string& pin, const std::string& requestID, MediaStop stop) {
    std::shared_ptr<ClientSession> owner;
    ReleaseSession ownerRelease;
    std::optional<Context> retirementLimit;
    {
        std::lock_guard lock(state().mutex);
        auto record = state().mediaOwners.find(requestID);
        if (record != state().mediaOwners.end()) {
            auto retiring = record->second ? state().retiringSessions.find(record->second.get())
                                           : state().retiringSessions.end();
            if (retiring != state().retiringSessions.end()) {
                owner = record->second;
                // Borrowed under the same lock that found the retirement, so the session counts as
                // used until the stop has run.
                ownerRelease = useSessionLocked(owner);
                retirementLimit = retiring->second->hard.context;
            }
            // Erased whichever way the stop goes, so a second stop for the same id is sent to the
            // current client.
            state().mediaOwners.erase(record);
        }
    }
    if (owner) {
        const bool started = retirementPool().submit([owner, ownerRelease, stop, retirementLimit] {
            // Ends with the retirement at the latest, so that a stop still running then lets go
            // of the retirement's clock.
            ContextAndCancel limit = withTimeout(*retirementLimit, mediaStopLimit);
            try {
                stop(*owner, limit.context);
            } catch (const Error&) {
                // Not reported: the export has answered already.
            }
            ownerRelease();
        });
        // No task will run to give the borrow back, so it is returned here; otherwise the session
        // would count as used until the hard limit.
        if (!started) ownerRelease();
        return responseOK();
    }
    BorrowedClient borrowed;
    try {
        borrowed = borrowClient(pin);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
    BorrowReturn giveBack{borrowed.release};
    ContextAndCancel limit = withTimeout(Context::background(clientExportClock()), mediaStopLimit);
    try {
        stop(*borrowed.session, limit.context);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
    return responseOK();
}

}  // namespace corvane::transport

using namespace corvane::transport;

extern "C" char* CorvaneBeginHostUpgrade(const char* host, int32_t port, const char* publicKeyPin) {
    return guardedExport("CorvaneBeginHostUpgrade", [&]() -> char* {
        // Checked before the cast to 16 bits, which would turn 65536 into 0.
        if (port < 1 || port > 65535) return responseError(errAttemptInvalid);
        OperationResponse response;
        try {
            response.attempt = beginHostUpgrade(copyText(host), static_cast<std::uint16_t>(port),
                                                copyText(publicKeyPin));
        } catch (const Error& refusal) {
            return responseError(refusal.what());
        }
        return responseOK(std::move(response));
    });
}

// OK means the new session is in place. The old one may still be retiring;
// CorvaneAwaitRetiredClientSession waits for that.
extern "C" char* CorvanePromoteClientSession(const char* hostPin) {
    return guardedExport("CorvanePromoteClientSession", [&]() -> char* {
        try {
            promoteClientSession(copyText(hostPin));
        } catch (const Error& refusal) {
            return responseError(refusal.what());
        }
        return responseOK();
    });
}

extern "C" void CorvaneDiscardStandbySession(const char* hostPin) {
    guardedVoidExport("CorvaneDiscardStandbySession", [&] { discardStandby(copyText(hostPin)); });
}

extern "C" char* CorvaneAwaitRetiredClientSession(const char* hostPin) {
    return guardedExport("CorvaneAwaitRetiredClientSession", [&]() -> char* {
        // Blocks the calling thread while a retirement runs. With none under way, or an unknown
        // pin, the answer is OK as well.
        awaitRetired(copyText(hostPin));
        return responseOK();
    });
}
