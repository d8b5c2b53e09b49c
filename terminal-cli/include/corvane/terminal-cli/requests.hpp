// What the tool asks of the service: one request per connection to the control socket, checked
// to be the installed corvane-service before a byte is written, waited for within one limit that
// covers connecting, writing and reading. Only the first outcome of a request is read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

// What a request that the service did not answer in time may have done.
enum class Unanswered {
    nothing,       // it only reads: "did not reply"
    mayHaveSaved,  // it changes something: the change may have been saved
};

// How long each request may take, over connecting, writing and reading.
namespace requestLimit {
inline constexpr std::chrono::seconds content{150};
inline constexpr std::chrono::seconds devices{8};
inline constexpr std::chrono::seconds todo{20};
inline constexpr std::chrono::seconds notification{2};
inline constexpr std::chrono::seconds communicationRule{1};
}  // namespace requestLimit

// The outcome of one request: the reply's bytes or the failure it stands for.
struct ServiceReply {
    std::optional<std::variant<Bytes, terminal::TerminalFailure>> result;

    // Stores the reply's outcome unless one is stored already: the error sentence when there is
    // one (even beside bytes), else the bytes, else the no-result failure.
    void complete(const std::optional<std::string>& data, const std::optional<std::string>& error);
    // Stores the failure with `sentence` unless an outcome is stored already.
    void fail(std::string_view sentence);
    // The bytes, or throws the stored failure; a reply with no outcome is the no-reply failure.
    Bytes value() const;
};

// A request sent to the service whose reply is read later, so that the caller can ask another
// meanwhile and the service answers both at once. The limit runs from the send. The listener
// must be this user's corvane-service of the product folder this program runs from (or an
// installed one).
class PendingRequest {
  public:
    PendingRequest(std::chrono::nanoseconds limit, const local_ipc::Request& request,
                   Unanswered unanswered = Unanswered::nothing);
    // The reply's bytes; throws TerminalFailure with the sentences above.
    Bytes reply();

  private:
    std::chrono::steady_clock::time_point deadline_;
    files::FileDescriptor socket_;
    ServiceReply outcome_;
    Unanswered unanswered_;
};

// Sends `request` to the service and returns its reply's bytes; throws TerminalFailure with the
// sentences above (changeUnanswered for a change sent whole whose reply did not come in time).
Bytes requestService(std::chrono::nanoseconds limit, const local_ipc::Request& request,
                     Unanswered unanswered = Unanswered::nothing);

// The content command as sent: "imagePath" becomes the JPEG itself ("image", "imageType"), which
// only "message" and "interaction-present" may carry (else TerminalFailure::invalid, before the
// file is opened); a non-text "imagePath" is dropped.
std::string contentCommandText(json::MutableValue command);
// Sends a content command to the device ("" for the default one) and returns the reply.
Bytes executeContentCommand(json::MutableValue command, std::string_view device);
// The paired phones as a compact JSON array of {"id", "name", "connected"}.
Bytes fetchDevices();
// Forwards a presentation command within the caller's limit, or a todo command.
Bytes executePresentationCommand(const json::MutableValue& command, std::chrono::seconds limit);
Bytes executeTodoCommand(const json::MutableValue& command);
// Reports an agent event of a terminal session; its reply is read from what this returns.
PendingRequest submitTerminalNotification(std::string_view sessionID, std::string_view event,
                                          std::string_view eventID);
// Whether the session wants only urgent notifications; false when the service cannot say.
bool communicationRuleUrgentOnly(std::string_view sessionID);
// The flag "urgentOnly" of a reply that is an object of flags only; false for any other reply.
bool urgentOnlyOf(std::string_view reply);

}  // namespace corvane::terminal_cli
