// What the phone's export families share: the client receive registry's lookup and finish, the
// receive pattern built on them, the return of a borrowed session and the check that a caller
// still means the session's Mac.
#pragma once

#include <chrono>
#include <functional>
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

// How long the stop of a media stream may take.
inline constexpr std::chrono::seconds mediaStopLimit{5};

// Stops one media stream and forgets its owner record. When the session that started it is
// retiring, the stop runs there in the background, keeping the session open until it has been
// sent, and the result is ok at once; otherwise it runs on the pin's current session within
// mediaStopLimit and a failure becomes its sentence.
using MediaStop = std::function<void(ClientSession& session, const Context& ctx)>;
char* stopOwnedMedia(const std::string& pin, const std::string& requestID, MediaStop stop);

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
