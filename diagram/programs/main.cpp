// diagram: one JSON request with D2 text on standard input, one JSON reply on standard output.
// Exit status 0 after any reply, 1 only when the reply cannot be written.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "corvane/diagram/measurer.hpp"
#include "corvane/diagram/render.hpp"
#include "corvane/diagram/sentences.hpp"
#include "corvane/platform/process.hpp"

namespace {

// Reads one request, turns it into a reply and writes that as one line. Refusals, failures to
// start Node and time-outs become problems inside a normal reply, so the caller has one format to
// parse. The writer repeats after a short or interrupted write, since a pipe may take only part of
// a large SVG at once.
bool writeAll(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t put = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        written += std::size_t(put);
    }
    return true;
}

[[noreturn]] void fail(std::string_view message) {
    corvane::diagram::Reply reply;
    reply.problems.push_back({0, 0, std::string(message)});
    writeAll(corvane::diagram::encodeReply(reply));
    std::exit(0);
}

// The deadline in force: 20 seconds; a test build takes CORVANE_DIAGRAM_DEADLINE_SECONDS.
int deadlineInForce() {
#ifdef CORVANE_DIAGRAM_TEST_DEADLINE
    // Text that is not a number gives 0 from atoi, so it falls through to the built-in limit, as a
    // negative number does.
    if (const char* value = std::getenv("CORVANE_DIAGRAM_DEADLINE_SECONDS")) {
        int seconds = std::atoi(value);
        if (seconds > 0) return seconds;
    }
#endif
    return corvane::diagram::deadlineSeconds;
}

}  // namespace

int main() {
    using namespace corvane::diagram;
    // Without this, writing to a Node process that has ended would kill the program by signal; now
    // the write fails and is reported.
    corvane::process::ignoreSigpipe();
    std::optional<std::string> text = readRequestText(STDIN_FILENO);
    if (!text) fail(sentences::unreadableRequest);
    std::optional<Request> request = decodeRequest(*text);
    if (!request) fail(sentences::invalidRequest);
    // The clock starts once the request is read, so a slow sender uses up none of the time.
    Deadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(deadlineInForce()),
                      deadlineInForce()};
    Reply reply;
    try {
        reply = request->picture.empty() ? render(*request, deadline) : preparedPicture(*request);
    } catch (const DeadlinePassed&) {
    } catch (const MeasurerError& error) {
        reply = Reply{};
        reply.problems.push_back({0, 0, sentences::measurerDidNotStart(error.what())});
    }
    // A finished reply that comes too late is replaced as well. The empty DeadlinePassed handler
    // above relies on this check for its message.
    if (deadline.passed()) {
        reply = Reply{};
        reply.problems.push_back({0, 0, timeoutMessage(deadline.seconds)});
    }
    return writeAll(encodeReply(reply)) ? 0 : 1;
}
