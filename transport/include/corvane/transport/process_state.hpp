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

namespace corvane::transport {

class Server;
class ClientSession;
struct HostAttempt;

inline constexpr std::string_view errHostNotRunning = "The Corvane host session is not running";
inline constexpr std::string_view errClientNotRunning = "A Corvane client session is not running";

// What this process keeps for one Mac that it reaches as a client, keyed by the Mac's pin.
struct ClientSessionState {
    std::shared_ptr<ClientSession> client;  // absent while only attempts exist
    bool direct = false;                    // the live session reaches the Mac directly
    std::string selected;                   // source id selected on the live session
    std::shared_ptr<ClientSession> standby;
    std::string standbySelected;
    // At most one connection attempt per route, indexed by AttemptRoute.
    std::array<std::shared_ptr<HostAttempt>, 2> attempts;

    bool keepsDirectSession() const { return client && direct; }
};

struct ProcessState {
    std::mutex mutex;
    std::shared_ptr<Server> host;
    std::map<std::string, ClientSessionState, std::less<>> clients;
    // Connection attempts in flight, by token.
    std::map<std::uint64_t, std::shared_ptr<HostAttempt>> attempts;
    std::uint64_t lastAttemptToken = 0;
    // How many calls currently use each client session.
    std::map<const ClientSession*, std::size_t> borrowed;
    // Which session started each media stream, by the stream's request id.
    std::map<std::string, std::shared_ptr<ClientSession>, std::less<>> mediaOwners;
};

// The process's one state, created empty on first use (thread-safe).
ProcessState& state();

// Ends one borrow of a session; acts once however often it is called.
using ReleaseSession = std::function<void()>;

// The running host; throws Error errHostNotRunning.
std::shared_ptr<Server> currentHost();
// The live client session of that pin; throws Error errClientNotRunning.
std::shared_ptr<ClientSession> currentClient(std::string_view pin);

// With state().mutex held: counts one more use of `session`.
ReleaseSession useSessionLocked(const std::shared_ptr<ClientSession>& session);
// With state().mutex held: ends one use of `session`.
void releaseSessionLocked(const ClientSession* session);

struct BorrowedClient {
    std::shared_ptr<ClientSession> session;
    ReleaseSession release;
};
// The live session of that pin, borrowed for use outside the lock; throws Error
// errClientNotRunning.
BorrowedClient borrowClient(std::string_view pin);

// Forgets everything kept for that pin: its entry in `clients` and the media streams its live and
// standby sessions own; ends its attempts (waiting for them at most 2 s) and closes its sessions.
// Unknown pins change nothing.
void stopClientSession(std::string_view pin);

}  // namespace corvane::transport
