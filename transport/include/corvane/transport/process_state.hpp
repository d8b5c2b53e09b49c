// The one process-wide record of the exports: the running host, the client sessions and what the
// client-side exports keep between calls. One mutex guards all of it. It is held only to read and
// update these fields, never across a network wait, a blocking receive or a time limit (the host
// start and stop exports, which hold it while the server starts or closes, are the one exception).
// Work that must outlive the lock borrows a client session and releases it afterwards.
//
// Lock order: this mutex may be held while a session's own lock is taken, never the other way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;
class ClientSession;
struct HostAttempt;
namespace tarnwick {
class Session;
}

// One registered blocking receive of pushed data (client_receives.hpp): bound to the session that
// was current when it began, with its time limit running from then.
struct ClientReceive {
    std::string id;
    std::shared_ptr<ClientSession> client;
    ContextAndCancel signal;
};

// A session that a route upgrade replaced (route_upgrade.hpp). It stays open while calls that
// borrowed it finish, and is closed once the last borrow is back or its hard limit passes.
struct RetiringSession {
    RetiringSession(std::string pin, std::shared_ptr<ClientSession> client, ContextAndCancel grace,
                    ContextAndCancel hard)
        : pin(std::move(pin)),
          client(std::move(client)),
          grace(std::move(grace)),
          hard(std::move(hard)) {}

    const std::string pin;  // the computer whose state it was retired from
    const std::shared_ptr<ClientSession> client;
    // The limits, running from the promotion; both end before the retirement is done, so that no
    // task still waiting on them reads their clock afterwards.
    const ContextAndCancel grace;  // ended: the session's client operations are cancelled
    const ContextAndCancel hard;   // ended: the session is closed whatever is still borrowed
    ContextAndCancel unused = withCancel(Context::background());  // ended: no borrow remains
    ContextAndCancel done = withCancel(Context::background());    // ended: the session is closed
    std::once_flag finish;                                        // closes it at most once
};

// What this process keeps for one Mac that it reaches as a client, keyed by the Mac's pin.
struct ClientSessionState {
    std::shared_ptr<ClientSession> client;  // absent while only attempts exist
    bool direct = false;                    // the live session reaches the computer directly
    std::string selected;                   // source id selected on the live session
    std::shared_ptr<ClientSession> standby;
    std::string standbySelected;
    std::shared_ptr<RetiringSession> retiring;  // the session the last promotion replaced
    // At most one connection attempt per route, indexed by AttemptRoute.
    std::array<std::shared_ptr<HostAttempt>, 2> attempts;
    // At most one registered receive per kind; and receives moved aside from a replaced session,
    // by receive id.
    std::map<std::string, std::shared_ptr<ClientReceive>, std::less<>> receives;
    std::map<std::string, std::shared_ptr<ClientReceive>, std::less<>> detached;

    bool keepsDirectSession() const { return client && direct; }
};

// Ends one borrow of a session; acts once however often it is called.
using ReleaseSession = std::function<void()>;

// A cancellable request that the app registered before calling a feature export, keyed by its
// operation id. It borrows its client session from registration until it is finished.
struct ClientOperation {
    std::string pin;
    std::shared_ptr<ClientSession> client;
    ContextAndCancel signal;  // from nothing: no parent, no time limit
    ReleaseSession release;   // once-only
};

// The running home tunnel.
struct TunnelHandle {
    std::shared_ptr<tarnwick::Session> session;
    WaitGroup uses;       // one for each handshake or rebind export in flight
    WallTime freshSince;  // start or last successful rebind; older handshakes do not count
};

// A registered file-upload operation: what it may run ("authorize", "upload" or "receive") and
// for which pin, the cancellation signal with its own limit, and the timer that removes it when
// no export used it.
struct FileUploadOperation {
    std::string kind;
    std::string pin;
    ContextAndCancel signal;
    bool claimed = false;
    ClockTimer timer;
};

struct ProcessState {
    std::mutex mutex;
    std::shared_ptr<TunnelHandle> tunnel;  // absent when no tunnel runs
    bool tunnelStarting = false;           // a start is between its two locked steps
    bool tunnelStopRequested = false;      // a stop arrived during that time
    std::shared_ptr<Server> host;
    std::map<std::string, ClientSessionState, std::less<>> clients;
    // Connection attempts in flight, by token.
    std::map<std::uint64_t, std::shared_ptr<HostAttempt>> attempts;
    std::uint64_t lastAttemptToken = 0;
    // How many calls currently use each client session.
    std::map<const ClientSession*, std::size_t> borrowed;
    // Sessions replaced by a promotion that are not closed yet.
    std::map<const ClientSession*, std::shared_ptr<RetiringSession>> retiringSessions;
    // Which session started each media stream, by the stream's request id.
    std::map<std::string, std::shared_ptr<ClientSession>, std::less<>> mediaOwners;
    std::map<std::string, std::shared_ptr<ClientOperation>, std::less<>> operations;
    // File-upload operations, by id; their limits and timers run on `fileUploadClock`, which
    // tests replace.
    std::map<std::string, std::shared_ptr<FileUploadOperation>, std::less<>> fileUploads;
    const Clock* fileUploadClock = &systemClock();
};

// The process's one state, created empty on first use (thread-safe).
ProcessState& state();

// The running host; throws Error errHostNotRunning.
std::shared_ptr<Server> currentHost();
// The live client session of that pin; throws Error errClientNotRunning.
std::shared_ptr<ClientSession> currentClient(std::string_view pin);

// With state().mutex held: counts one more use of `session`.
ReleaseSession useSessionLocked(const std::shared_ptr<ClientSession>& session);
// With state().mutex held: ends one use of `session`; the last use of a retiring session marks
// it unused.
void releaseSessionLocked(const ClientSession* session);

struct BorrowedClient {
    std::shared_ptr<ClientSession> session;
    ReleaseSession release;
};
// The live session of that pin, borrowed for use outside the lock; throws Error
// errClientNotRunning.
BorrowedClient borrowClient(std::string_view pin);

// Forgets everything kept for that pin: its entry in `clients` (its receives cancelled), the
// media streams its live and standby sessions own, its attempts (ended, waited for at most 2 s)
// and its client operations (cancelled, removed and released); then closes its sessions and
// finishes the retirement of the session a promotion replaced. Unknown pins change nothing.
void stopClientSession(std::string_view pin);

}  // namespace corvane::transport
