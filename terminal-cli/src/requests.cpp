/*
 * Sends a request to the local service over a Unix socket and returns the reply bytes or throws a
 * TerminalFailure. PendingRequest works in two halves under one deadline: its constructor
 * connects, checks the peer and writes the request, and reply() reads the answer and closes the
 * socket. The steps in between stop by throwing Stopped, which both halves turn into the outcome
 * kept in a ServiceReply. The functions after them choose the selector, the arguments, the time
 * limit and the way a missing answer is reported.
 */
#include "corvane/terminal-cli/requests.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/service-protocol/snapshot.hpp"
#include "corvane/terminal-cli/drawing.hpp"

namespace corvane::terminal_cli {

namespace {

using Clock = std::chrono::steady_clock;
using terminal::TerminalFailure;
namespace selector = service_protocol::selector;

// Bytes read from the socket at a time.
constexpr std::size_t readChunkBytes = 64 * 1024;

// Why an exchange stopped before a reply was read.
struct Stopped {
    // A view, not a copy, so it has to refer to text that outlives the throw, as the
    // requestSentence constants do. It also serves as the reason code: PendingRequest compares it
    // with writeFailed and noReply to decide what to do next.
    std::string_view sentence;
};

// Milliseconds left until `deadline` for poll, at least 0.
int pollMilliseconds(Clock::time_point deadline) {
    // Rounded up, so that 0.4 ms left gives 1 and not a 0 that would end the wait early. After the
    // deadline the difference is negative and is raised to 0, because poll takes a negative
    // timeout as waiting without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Waits until `fd` has `events` or the deadline passes (then throws the no-reply stop).
short awaitReady(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out again on each pass, so a signal that interrupts poll does not
    // extend the wait.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, pollMilliseconds(deadline));
        // The result may also carry POLLERR or POLLHUP. The callers here ignore it and learn of an
        // error from their next call on the socket.
        if (ready > 0) return entry.revents;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw Stopped{requestSentence::interrupted};
        throw Stopped{requestSentence::noReply};
    }
}

// Connects to the control socket and checks that the service of this product folder listens.
files::FileDescriptor connectChecked(Clock::time_point deadline) {
    const std::filesystem::path path = local_ipc::controlSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length has to stay below the size of sun_path to leave room for the closing zero. The
    // copy below does not write that zero; it is there because the address was zeroed at the
    // start.
    if (path.native().size() >= sizeof address.sun_path)
        throw Stopped{requestSentence::unreachable};
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    // Non-blocking, so that connect, send and recv return at once and the waiting is done in
    // awaitReady, where the deadline applies.
    files::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) throw Stopped{requestSentence::unreachable};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) throw Stopped{requestSentence::unreachable};
        awaitReady(socket.get(), POLLOUT, deadline);
        int error = 0;
        socklen_t size = sizeof error;
        // Being writable only says that the connection attempt has ended. SO_ERROR tells whether
        // it succeeded.
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            throw Stopped{requestSentence::unreachable};
    }
    // Looked up once: a hook sends two requests, and the lookup resolves every accepted path.
    static const local_ipc::PeerFilter accepted = local_ipc::acceptResolvedExecutables(
        programs::acceptedPaths(programs::Program::service, files::homeFolder()));
    // This has to come before the first write: a peer that fails the check gets none of the
    // request.
    if (!local_ipc::checkedPeer(socket.get(), accepted))
        throw Stopped{requestSentence::unreachable};
    return socket;
}

void writeAll(int fd, ByteView bytes, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // The call may take only part of the bytes, so the rest is sent from the new offset. With
        // MSG_NOSIGNAL a closed peer shows up as an error here instead of a SIGPIPE, whose default
        // action ends the process.
        const ssize_t count =
            ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            awaitReady(fd, POLLOUT, deadline);
        } else {
            throw Stopped{requestSentence::writeFailed};
        }
    }
}

// Reads the one response frame; its outcome goes into `reply`.
void readReply(int fd, Clock::time_point deadline, ServiceReply& reply) {
    local_ipc::FrameDecoder decoder;
    // Left unfilled: only the pages a reply reaches are touched, each one a fault at start.
    const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(readChunkBytes);
    for (;;) {
        const ssize_t count = ::recv(fd, chunk.get(), readChunkBytes, 0);
        // The peer closed the connection before a whole frame had arrived.
        if (count == 0) throw Stopped{requestSentence::interrupted};
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) throw Stopped{requestSentence::interrupted};
            awaitReady(fd, POLLIN, deadline);
            continue;
        }
        try {
            decoder.feed(ByteView(chunk.get(), static_cast<std::size_t>(count)));
            // The decoder gives nothing until a frame is whole, so a reply split over several
            // reads keeps the loop going. The function returns after the first frame.
            if (std::optional<SecureBuffer> payload = decoder.next()) {
                const local_ipc::Response response = local_ipc::decodeResponse(payload->view());
                reply.complete(response.data, response.error);
                return;
            }
        } catch (const local_ipc::IpcError&) {
            throw Stopped{requestSentence::unreadable};
        }
    }
}

std::string commandText(const json::MutableValue& command) {
    return utf8::repaired(command.encode());
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A request whose arguments are all texts (those of the agents' selectors are).
local_ipc::Request textRequest(std::string_view name,
                               std::initializer_list<std::string_view> texts) {
    local_ipc::Request request{std::string(name), {}};
    for (std::string_view text : texts)
        request.arguments.emplace_back(std::string(text));
    return request;
}

}  // namespace

// The first outcome stays; later calls change nothing. An error wins over data if both are
// present, and a response with neither becomes a failure of its own.
void ServiceReply::complete(const std::optional<std::string>& data,
                            const std::optional<std::string>& error) {
    if (result) return;
    if (error)
        result = TerminalFailure::command(*error);
    else if (data)
        result = bytesOf(*data);
    else
        result = TerminalFailure::command(std::string(requestSentence::noResult));
}

// Does not replace an outcome that is already there, so an answer that was read cannot be
// overwritten by a later stop.
void ServiceReply::fail(std::string_view sentence) {
    if (!result) result = TerminalFailure::command(std::string(sentence));
}

// Can be called repeatedly, since the outcome is copied out and stays in place. With no outcome
// yet it throws the no-reply failure.
Bytes ServiceReply::value() const {
    if (!result) throw TerminalFailure::command(std::string(requestSentence::noReply));
    if (const auto* failure = std::get_if<TerminalFailure>(&*result)) throw *failure;
    return std::get<Bytes>(*result);
}

// A Stopped does not leave the constructor: it is stored and comes out of reply() as a
// TerminalFailure. The limit starts to run here, so time the caller spends before reply() counts
// against it.
PendingRequest::PendingRequest(std::chrono::nanoseconds limit, const local_ipc::Request& request,
                               Unanswered unanswered)
    : deadline_(Clock::now() + limit), unanswered_(unanswered) {
    try {
        socket_ = connectChecked(deadline_);
        const SecureBuffer frame = local_ipc::encodeFrame(local_ipc::encodeRequest(request).view());
        try {
            writeAll(socket_.get(), frame.view(), deadline_);
        } catch (const Stopped& failed) {
            // Only a broken write is worth a look for an early answer. A timeout or a failed poll
            // goes straight to the outer handler.
            if (failed.sentence != requestSentence::writeFailed) throw;
            // The service answers a connection it has no place for as busy and closes it, maybe
            // before the request is written whole: that answer says more than the broken write.
            try {
                readReply(socket_.get(), deadline_, outcome_);
            } catch (const Stopped&) {
                // There was no readable answer either, so the write failure is reported and not
                // the failed read that followed it.
                throw failed;
            }
        }
    } catch (const Stopped& stopped) {
        outcome_.fail(stopped.sentence);
    }
}

Bytes PendingRequest::reply() {
    try {
        // An outcome from the constructor, be it a failure or an early answer, is final. The
        // socket may not even be open in that case.
        if (!outcome_.result) readReply(socket_.get(), deadline_, outcome_);
    } catch (const Stopped& stopped) {
        // The request was written whole: a change may have been made all the same.
        const bool mayHaveSaved =
            stopped.sentence == requestSentence::noReply && unanswered_ == Unanswered::mayHaveSaved;
        outcome_.fail(mayHaveSaved ? requestSentence::changeUnanswered : stopped.sentence);
    }
    // Closed before value(), which may throw. A second call to reply() finds the stored outcome
    // and gives the same result without the socket.
    socket_.reset();
    return outcome_.value();
}

Bytes requestService(std::chrono::nanoseconds limit, const local_ipc::Request& request,
                     Unanswered unanswered) {
    return PendingRequest(limit, request, unanswered).reply();
}

// Replaces a local image path by the image itself, so the path is not part of what is sent. An
// imagePath that is not a text is removed and otherwise ignored, and the action is checked only
// when there is an image.
std::string contentCommandText(json::MutableValue command) {
    const std::optional<json::MutableValue> imagePath = command.remove("imagePath");
    if (imagePath && imagePath->string()) {
        const json::MutableValue* action = command.find("action");
        // A view into the command's own text, so it has to be used before set() changes the
        // command below.
        const std::string_view word =
            action && action->string() ? std::string_view(*action->string()) : std::string_view();
        if (word != "message" && word != "interaction-present") throw TerminalFailure::invalid();
        const Bytes jpeg = drawing().notificationImage(*imagePath->string());
        command.set("image", base64Encode(jpeg));
        command.set("imageType", "public.jpeg");
    }
    return commandText(command);
}

Bytes executeContentCommand(json::MutableValue command, std::string_view device) {
    // Done before requestService starts the clock, so loading and encoding an image does not use
    // up the time limit of the exchange.
    const std::string text = contentCommandText(std::move(command));
    return requestService(requestLimit::content,
                          textRequest(selector::contentCommand, {text, device}),
                          Unanswered::mayHaveSaved);
}

Bytes fetchDevices() {
    const Bytes reply =
        requestService(requestLimit::devices, textRequest(selector::fetchAgentSnapshot, {}));
    const auto snapshot = json::decode<service_protocol::ServiceSnapshot>(asText(reply));
    json::MutableValue devices = json::MutableValue::array();
    // Passes on three members per client; the rest of the snapshot stays here. Without clients the
    // result is an empty JSON array.
    for (const auto& client : snapshot.clients) {
        json::MutableValue device = json::MutableValue::object();
        device.set("id", client.id);
        device.set("name", client.name);
        device.set("connected", client.connected);
        devices.push(std::move(device));
    }
    return bytesOf(devices.encode());
}

// The action is not looked at, so a timeout after the write is reported with the changeUnanswered
// sentence for a list as well as for a save.
Bytes executePresentationCommand(const json::MutableValue& command, std::chrono::seconds limit) {
    return requestService(limit, textRequest(selector::presentationCommand, {commandText(command)}),
                          Unanswered::mayHaveSaved);
}

Bytes executeTodoCommand(const json::MutableValue& command) {
    return requestService(requestLimit::todo,
                          textRequest(selector::todoCommand, {commandText(command)}),
                          Unanswered::mayHaveSaved);
}

// Returns once the request is written or has failed, without waiting for the answer. The caller
// learns the outcome from reply(), within what is left of the limit.
PendingRequest submitTerminalNotification(std::string_view sessionID, std::string_view event,
                                          std::string_view eventID) {
    return PendingRequest(
        requestLimit::notification,
        textRequest(selector::submitTerminalNotification, {sessionID, event, eventID}));
}

// Strict on purpose of the result: a reply that is no object, does not parse or has any member
// that is not a boolean gives false. So {"urgentOnly":true,"x":false} gives true, but
// {"urgentOnly":true,"x":1} gives false.
bool urgentOnlyOf(std::string_view reply) {
    try {
        const json::MutableValue rule = json::MutableValue::parse(reply);
        if (!rule.isObject()) return false;
        bool urgentOnly = false;
        for (const auto& [key, value] : rule.members()) {
            // Tests whether the member is a boolean, not whether it is true; the value itself is
            // read by the dereference on the next line.
            if (!value.boolean()) return false;
            if (key == "urgentOnly") urgentOnly = *value.boolean();
        }
        return urgentOnly;
    } catch (const json::DecodeError&) {
        return false;
    }
}

// A standard exception from the request ends as false, the same answer as for a rule without
// urgentOnly, so the caller cannot tell the two apart.
bool communicationRuleUrgentOnly(std::string_view sessionID) {
    try {
        const Bytes reply = requestService(requestLimit::communicationRule,
                                           textRequest(selector::communicationRule, {sessionID}));
        return urgentOnlyOf(asText(reply));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace corvane::terminal_cli
