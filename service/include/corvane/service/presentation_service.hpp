// The service's presentations: one deck library on "Presentations" in the data folder and one
// relay, on a thread of their own so that a deck save's fsync never holds up a terminal. It
// answers the phones' presentation commands, the agents' presentation requests and the audience
// window's, each protocol only its own.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/service-protocol/protocol.hpp"

namespace corvane::terminal {
class TerminalSessions;
}

namespace corvane::service {

inline constexpr std::string_view presentationsFolderName = "Presentations";

// The longest a phone's command or a request of the socket waits in the relay: below the 25 s
// the phone's request has, and the 30 s the socket's callers wait.
inline constexpr std::chrono::milliseconds longestPresentationWait{25000};
// How long an agent's request for a deck's manifest (to read, validate, preview or export it, or
// a save) waits for the deck's drawings before it is answered with what is drawn, each drawing
// still under way named by a warning: under the 15 s the command-line tool waits for the answer.
// A request may ask for less with "answerWithinMilliseconds".
inline constexpr std::chrono::milliseconds agentDrawingWait{12000};
// The phone's long poll, and a control's or a hand-back's wait for its answer.
inline constexpr std::chrono::seconds presentationWatchHold{20};
inline constexpr std::chrono::seconds presentationAnswerWait{15};
// The largest reply a phone's presentation channel carries.
inline constexpr std::size_t maximumPresentationReplyBytes = 1048576;

// A paired phone as the agents name it: by its name or its controller id.
struct PresentationPhone {
    std::string controllerID;
    std::string name;
};

class PresentationService {
  public:
    // Every wait of the decks, the drawings and the relay follows `clock`, which must outlive the
    // service.
    explicit PresentationService(std::filesystem::path libraryFolder,
                                 const corvane::Clock& clock = corvane::systemClock());
    // Stops (see stop).
    ~PresentationService();
    PresentationService(const PresentationService&) = delete;
    PresentationService& operator=(const PresentationService&) = delete;

    // The relay first: every waiter returns as at its deadline; then the thread ends once the
    // requests still running have answered. Safe to call twice.
    void stop();

    // One phone's wire command; `sessions` serves "ask" and "interrupt" (none: refused). The
    // reply is the JSON text of a wire reply.
    asio::awaitable<json::RawValue> answerPhone(
        json::RawValue command, std::string controllerID,
        std::shared_ptr<terminal::TerminalSessions> sessions);

    // One request of the control socket's protocol, blocking until it is answered: the reply's
    // JSON, or ControlRefusal with the sentence to show. `phones` are the paired phones.
    std::string answerRequest(service_protocol::Protocol protocol, std::string_view request,
                              const std::vector<PresentationPhone>& phones);

    struct Running;

  private:
    std::shared_ptr<Running> running_;
};

}  // namespace corvane::service
