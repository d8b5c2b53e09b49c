// What the phone's export families share: the client receive registry's lookup and finish, the
// receive pattern built on them, the return of a borrowed session and the check that a caller
// still means the session's Mac.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "corvane/platform/clock.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/process_state.hpp"
#include "export_inputs.hpp"

namespace corvane::transport {

// The clock of the client exports' limits: the attempts' clock.
const Clock& clientExportClock();

// Gives a borrow back when the export leaves.
struct BorrowReturn {
    ReleaseSession& release;
    ~BorrowReturn() {
        if (release) release();
    }
};

// Whether `expected` names the session's Mac: not empty and equal over its whole length, compared
// in constant time.
bool sameHostPin(const ClientSession& session, std::string_view expected);

// The receive of that kind registered under the id, or one a promotion moved aside under the id;
// none otherwise. Takes the state lock.
std::shared_ptr<ClientReceive> registeredClientReceive(std::string_view pin, std::string_view id,
                                                       std::string_view kind);
// Ends a receive on its way out: cancels it and forgets it wherever it is still the entry.
void finishClientReceive(std::string_view pin, std::string_view kind,
                         const std::shared_ptr<ClientReceive>& receive);

// The receive export of one kind: finds the registration, waits on its session with its signal,
// and turns an idle or cancelled wait into ok without payload; the receive is finished on every
// way out.
template <class Receive>
char* receiveOnce(const char* hostPin, const char* receiveID, std::string_view kind,
                  std::string_view notRegistered, Receive&& receive) {
    const std::string pin = copyText(hostPin);
    std::shared_ptr<ClientReceive> registered =
        registeredClientReceive(pin, copyText(receiveID), kind);
    if (!registered) return responseError(notRegistered);
    struct Finish {
        const std::string& pin;
        std::string_view kind;
        const std::shared_ptr<ClientReceive>& receive;
        ~Finish() { finishClientReceive(pin, kind, receive); }
    } finish{pin, kind, registered};
    try {
        return receive(*registered->client, registered->signal.context);
    } catch (const ContextEndedError&) {
        return responseOK();
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
}

}  // namespace corvane::transport
