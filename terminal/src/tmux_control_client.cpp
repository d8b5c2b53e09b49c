/*
 * Runs one tmux child in control mode: command lines go to its input, and its output is parsed
 * into reply blocks, pane output and notifications. The public methods hop onto the strand, where
 * the shared state is used without locks. Replies are matched by order alone: a block's begin
 * takes the oldest entry of waiting_, and its end completes that entry. Whatever would upset this
 * pairing, such as a timeout, a nested block or a failed write, therefore closes the whole
 * connection and fails the waiting callers. start comes first and works once, and commands are
 * refused unless the child is running.
 */
#include "corvane/terminal/tmux_control_client.hpp"

#include <signal.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <map>

#include "corvane/platform/process.hpp"
#include "corvane/platform/process_wait.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {
namespace {

constexpr std::size_t rejectionDetailCharacters = 160;

// The text without characters of the general categories Cc and Cf; ill-formed bytes are dropped.
std::string withoutControlCharacters(std::string_view text) {
    std::string kept;
    std::int32_t index = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (index < length) {
        const std::int32_t start = index;
        UChar32 scalar = 0;
        // U8_NEXT moves index past the sequence even when it is ill-formed and then yields a
        // negative scalar, so the loop goes on either way.
        U8_NEXT(text.data(), index, length, scalar);
        if (scalar < 0) continue;
        const std::int8_t category = u_charType(scalar);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) continue;
        kept.append(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
    }
    return kept;
}

// Tab belongs to category Cc, not Zs, and so has to be named separately.
bool isTrimmedInRejection(UChar32 scalar) {
    return scalar == '\t' || u_charType(scalar) == U_SPACE_SEPARATOR;
}

// The text without space separators (Zs) and tabs at either end.
std::string trimSpaceSeparators(const std::string& text) {
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 scalar = 0;
        U8_NEXT(text.data(), next, length, scalar);
        if (!isTrimmedInRejection(scalar)) break;
        start = next;
    }
    // The backward scan stops at start. For a text of blanks alone, start has already reached
    // length, this loop does not run and the result is empty.
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 scalar = 0;
        U8_PREV(text.data(), start, previous, scalar);
        if (!isTrimmedInRejection(scalar)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Wraps a text in single quotes for a tmux command line; a quote inside becomes '"'"'.
std::string singleQuotedForTmux(std::string_view text) {
    // The replacement closes the quotes, adds a double-quoted quote and opens them again: a'b
    // becomes 'a'"'"'b'. This lets a whole command line stand as one argument of if-shell.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

bool splitsCommandLine(std::string_view line) {
    // The explicit length 3 keeps the NUL in the set, which would otherwise end the literal. A
    // line break inside a command would make tmux see two commands and shift the pairing of later
    // replies.
    return line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// A pane id as tmux writes it: "%" and decimal digits.
bool isPaneID(std::string_view text) {
    // Allows one to ten digits, so "%" alone fails. The id is pasted into quoted command lines
    // later, and this form leaves no room for a quote or a separator.
    return text.size() > 1 && text.size() <= 11 && text.front() == '%' &&
           std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The "refresh-client -A" command that sets the pane's output for this client to `state`.
std::string paneOutput(const std::string& pane, std::string_view state) {
    // Pane "%3" and state "pause" give: refresh-client -A '%3:pause'.
    return "refresh-client -A '" + pane + ":" + std::string(state) + "'";
}

}  // namespace

// The child and the client's ends of its three pipes. Shared by the client and the tasks that
// read, write and drain them, so that those never keep the client itself alive.
struct TmuxControlClient::Connection {
    Connection(process::Child launched, const asio::any_io_executor& executor)
        : child(std::move(launched)),
          input(executor, child.input().release()),
          output(executor, child.output().release()),
          errors(executor, child.errorOutput().release()) {}

    // Has to stay the first member: the streams below are built from its descriptors, which
    // release() hands over so that each has a single owner.
    process::Child child;
    asio::posix::stream_descriptor input;
    asio::posix::stream_descriptor output;
    asio::posix::stream_descriptor errors;
    std::array<std::uint8_t, readChunkBytes> chunk{};  // the one reused read buffer
    std::deque<std::string> unwritten;                 // command lines in the order queued
    // True while a writeCommands task is at work, so that no second one is started.
    bool writing = false;
    // Tells the reader to stop even if its read had already completed when the cancel came.
    bool readerCancelled = false;
    // The expiry timers of the commands still unanswered, by token. An answer cancels its
    // command's timer and the close cancels the rest, so that live timers never outnumber the
    // commands in flight.
    std::map<std::uint64_t, std::weak_ptr<asio::cancellation_signal>> expiries;
};

// The tasks use weak_from_this and the public methods shared_from_this, so a client has to be
// owned by a shared_ptr from the start.
std::shared_ptr<TmuxControlClient> TmuxControlClient::create(
    const asio::any_io_executor& executor) {
    return std::shared_ptr<TmuxControlClient>(new TmuxControlClient(executor));
}

TmuxControlClient::TmuxControlClient(const asio::any_io_executor& executor) : Actor(executor) {}

TmuxControlClient::~TmuxControlClient() = default;

asio::awaitable<void> TmuxControlClient::start(std::filesystem::path executable,
                                               std::vector<std::string> arguments,
                                               Environment environment, OutputCallback output,
                                               NotificationCallback notification) {
    // The strand coroutine works on the bare this pointer. Holding self in this frame keeps the
    // client alive until it has finished, and the other public methods do the same.
    auto self = shared_from_this();
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    co_await onStrand(startOnStrand(std::move(argv), std::move(environment), std::move(output),
                                    std::move(notification)));
}

asio::awaitable<TmuxControlClient::Lines> TmuxControlClient::command(std::string line) {
    auto self = shared_from_this();
    co_return co_await onStrand(commandOnStrand(std::move(line), 1));
}

asio::awaitable<TmuxControlClient::Lines> TmuxControlClient::guarded(std::string line,
                                                                     std::string lease) {
    auto self = shared_from_this();
    // The lease goes into a tmux format, so only the service's own UUID form may stand there.
    if (!TerminalSession::validID(lease)) throw TerminalFailure::invalid();
    // The format compares the tmux option with the lease: on a match tmux runs the quoted line,
    // otherwise it prints the stale marker, which then arrives as the reply.
    std::string guardedLine = "if-shell -F '#{==:#{@corvane-controller}," + lease + "}' " +
                              singleQuotedForTmux(line) + " 'display-message -p " +
                              std::string(staleControlMarker) + "'";
    // Two reply blocks are expected: one for if-shell itself and one for the command of the branch
    // taken.
    co_return co_await onStrand(commandOnStrand(std::move(guardedLine), 2));
}

asio::awaitable<TmuxControlClient::Lines> TmuxControlClient::replacePaneProcess(
    std::string target, std::string line, std::optional<std::string> lease) {
    auto self = shared_from_this();
    co_return co_await onStrand(
        replacePaneProcessOnStrand(std::move(target), std::move(line), std::move(lease)));
}

asio::awaitable<bool> TmuxControlClient::isRunning() {
    auto self = shared_from_this();
    co_return co_await onStrand(isRunningOnStrand());
}

asio::awaitable<void> TmuxControlClient::close() {
    auto self = shared_from_this();
    co_await onStrand(closeOnStrand());
}

asio::awaitable<void> TmuxControlClient::startOnStrand(std::vector<std::string> argv,
                                                       Environment environment,
                                                       OutputCallback output,
                                                       NotificationCallback notification) {
    // closeOnStrand sets the flag too, so a closed client cannot be started, and a failed launch
    // does not allow a second try.
    if (started_) throw TerminalFailure::invalid();
    started_ = true;
    output_ = std::move(output);
    notification_ = std::move(notification);

    process::SpawnOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    options.errorOutput = process::Stream::pipe;
    try {
        // The streams run on the strand, so their completions do not race with the client's state.
        // If the spawn throws, connection_ stays null and running() reports false.
        connection_ = std::make_shared<Connection>(process::Child::spawn(argv, options), strand());
    } catch (const process::ProcessError&) {
        throw TerminalFailure::command(std::string(launchFailure));
    }

    // Nothing is written for this entry: it stands for the block tmux sends for the command given
    // in its arguments. It is queued before the reader starts, so that the first begin finds it.
    Pending first;
    first.token = nextToken_++;
    waiting_.push_back(first);
    startTimeout(first.token);
    asio::co_spawn(strand(), readOutput(weak_from_this(), connection_), asio::detached);
    asio::co_spawn(strand(), drainErrors(connection_), asio::detached);

    Reply reply = co_await awaitGate(first.reply);
    if (auto* failure = std::get_if<TerminalFailure>(&reply)) throw *failure;
}

asio::awaitable<TmuxControlClient::Lines> TmuxControlClient::commandOnStrand(std::string line,
                                                                             int blocks) {
    // These checks come before anything is queued, so a refused line leaves both queues in step.
    // running() is asked first because it also covers a null connection_.
    if (!running() || !connection_->input.is_open() || splitsCommandLine(line) ||
        line.size() > maximumCommandBytes)
        throw TerminalFailure::unavailable();

    Pending pending;
    pending.token = nextToken_++;
    pending.blocks = blocks;
    // The entry and its line are queued without a suspension in between, so both queues have the
    // same order, on which the matching of replies rests.
    waiting_.push_back(pending);
    connection_->unwritten.push_back(std::move(line) + "\n");
    // One writer at a time: overlapping writes on the same pipe could mix the bytes of two lines.
    if (!connection_->writing) {
        connection_->writing = true;
        asio::co_spawn(strand(), writeCommands(weak_from_this(), connection_), asio::detached);
    }
    // The time runs from queueing, so waiting behind earlier commands counts as well.
    startTimeout(pending.token);

    // consume completes the queued copy, not this object, so both have to share one reply gate.
    Reply reply = co_await awaitGate(pending.reply);
    if (auto* failure = std::get_if<TerminalFailure>(&reply)) throw *failure;
    co_return std::get<Lines>(std::move(reply));
}

asio::awaitable<TmuxControlClient::Lines> TmuxControlClient::replacePaneProcessOnStrand(
    std::string target, std::string line, std::optional<std::string> lease) {
    if (lease && !TerminalSession::validID(*lease)) throw TerminalFailure::invalid();
    // Resolves the target to a pane id first, so that pause, replacement and resume name the same
    // pane, and the announcements filtered out below can be recognised.
    const Lines named =
        co_await commandOnStrand("display-message -p -t " + target + " '#{pane_id}'", 1);
    if (named.size() != 1 || !isPaneID(named.front())) throw TerminalFailure::unavailable();
    const std::string& pane = named.front();
    // One line, so that tmux reads no pane output between the pause and the replacement. A
    // failing command drops the rest of its command list, so the resume is sent again after one;
    // inside a guard both branches keep the same number of reply blocks.
    std::string composed;
    int blocks = 0;
    if (lease) {
        composed = paneOutput(pane, "pause") + " ; if-shell -F '#{==:#{@corvane-controller}," +
                   *lease + "}' " +
                   singleQuotedForTmux(line + " ; " + paneOutput(pane, "continue")) + " " +
                   singleQuotedForTmux(paneOutput(pane, "continue") + " ; display-message -p " +
                                       std::string(staleControlMarker));
        // Four blocks: the pause, if-shell itself, and two commands in whichever branch runs. A
        // branch with a different number would leave the command waiting or release it too early.
        blocks = 4;
    } else {
        composed = paneOutput(pane, "pause") + " ; " + line + " ; " + paneOutput(pane, "continue");
        // Three blocks: the pause, the caller's command and the resume. The line is therefore
        // expected to hold a single command.
        blocks = 3;
    }
    Lines lines;
    // co_await is not allowed inside a catch handler, so the refusal is carried out of it before
    // the resume is sent.
    std::optional<TerminalFailure> refused;
    try {
        lines = co_await commandOnStrand(std::move(composed), blocks);
    } catch (const TerminalFailure& failure) {
        // The command kind is tmux's own rejection, after which the connection still works. With
        // other kinds there is no use in sending a resume.
        if (failure.kind() != TerminalFailure::Kind::command) throw;
        refused = failure;
    }
    if (refused) {
        try {
            co_await commandOnStrand(paneOutput(pane, "continue"), 1);
        } catch (const TerminalFailure&) {
            // The pane or the connection is gone: nothing is left to resume.
        }
        throw *refused;
    }
    // The pause and the resume announce themselves inside their reply blocks.
    std::erase_if(lines, [&](const std::string& reply) {
        // Whole lines are compared, so announcements about other panes stay in the reply.
        return reply == "%pause " + pane || reply == "%continue " + pane;
    });
    co_return lines;
}

asio::awaitable<bool> TmuxControlClient::isRunningOnStrand() {
    co_return running();
}

asio::awaitable<void> TmuxControlClient::closeOnStrand() {
    started_ = true;
    closeConnection();
    if (!connection_) co_return;
    // A reference of its own keeps the child alive through the wait, whatever happens to the
    // client's state meanwhile.
    const std::shared_ptr<Connection> connection = connection_;
    try {
        co_await process::awaitTermination(connection->child, closeGrace);
    } catch (const std::exception&) {
        // It could not be watched: the connection's end kills and reaps it.
    }
}

// A child that cannot be queried counts as ended, so commands are refused rather than queued for
// it.
bool TmuxControlClient::running() {
    if (!connection_) return false;
    try {
        return !connection_->child.tryWait();
    } catch (const process::ProcessError&) {
        return false;
    }
}

// The common end of the connection, reached from close, the reader, a failed write, a timeout and
// bad output. It may run more than once: a later call finds the timers and queues already emptied.
void TmuxControlClient::closeConnection() {
    if (connection_) {
        std::error_code ignored;
        // Closed first, because commandOnStrand checks this stream and so refuses new commands
        // even while the child is still ending.
        connection_->input.close(ignored);
        if (running()) {
            try {
                connection_->child.sendSignal(SIGTERM);
            } catch (const process::ProcessError&) {
                // It ended in the meantime.
            }
        }
        // Set before the cancel, which has no effect on a read that has already completed; the
        // reader checks the flag after each read.
        connection_->readerCancelled = true;
        connection_->output.cancel(ignored);
        std::map<std::uint64_t, std::weak_ptr<asio::cancellation_signal>> expiries;
        // Taken out of the connection first, so that an expiry erasing its own entry cannot
        // disturb the loop.
        expiries.swap(connection_->expiries);
        for (const auto& [token, expiry] : expiries)
            if (auto signal = expiry.lock()) signal->emit(asio::cancellation_type::terminal);
    }
    // Comes last, so a caller woken by the failure that tries again meets a closed connection.
    failAll(TerminalFailure::unavailable());
}

void TmuxControlClient::failAll(const TerminalFailure& failure) {
    if (current_) {
        // Moved out and reset before completing, so a resumed waiter does not find its old entry
        // still in place. The queue below is swapped out for the same reason.
        Pending failed = std::move(*current_);
        current_.reset();
        failed.reply.complete(failure);
    }
    std::deque<Pending> failing;
    failing.swap(waiting_);
    for (Pending& pending : failing)
        pending.reply.complete(failure);
}

void TmuxControlClient::startTimeout(std::uint64_t token) {
    // The completion holds the signal until the timer's coroutine has ended.
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The map holds only a weak reference, so an entry does not prolong the life of a finished
    // timer. connection_ has to be set here.
    connection_->expiries.emplace(token, signal);
    asio::co_spawn(strand(), expireLater(weak_from_this(), token),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

// An unknown token is normal, since the timer may have expired or the close may have emptied the
// map. The entry is erased before the signal fires, so what the signal wakes finds it gone.
void TmuxControlClient::cancelTimeout(std::uint64_t token) {
    const auto expiry = connection_->expiries.find(token);
    if (expiry == connection_->expiries.end()) return;
    const std::shared_ptr<asio::cancellation_signal> signal = expiry->second.lock();
    connection_->expiries.erase(expiry);
    if (signal) signal->emit(asio::cancellation_type::terminal);
}

// Closes the whole connection instead of failing one command: a late reply to the given-up command
// would otherwise be taken for the next one's.
void TmuxControlClient::expire(std::uint64_t token) {
    const bool outstanding =
        (current_ && current_->token == token) ||
        std::any_of(waiting_.begin(), waiting_.end(),
                    [token](const Pending& pending) { return pending.token == token; });
    if (outstanding) closeConnection();
}

asio::awaitable<void> TmuxControlClient::consume(ByteView chunk) {
    std::vector<TmuxControlParser::Message> messages;
    try {
        messages = parser_.feed(chunk);
    } catch (const TerminalFailure&) {
        closeConnection();
        co_return;
    }
    for (std::size_t index = 0; index < messages.size(); ++index) {
        TmuxControlParser::Message& message = messages[index];
        if (auto* output = std::get_if<TmuxControlParser::Output>(&message)) {
            // The "%output" lines of one read go out as one piece: the same bytes in the same
            // order, in one hop to the receiver instead of one per line.
            Bytes bytes = std::move(output->bytes);
            // Two outputs "ab" and "c" followed by a line go out as one "abc". The first message
            // of another kind ends the run, so the order between output and the rest is kept.
            while (index + 1 < messages.size()) {
                auto* next = std::get_if<TmuxControlParser::Output>(&messages[index + 1]);
                if (!next) break;
                bytes.insert(bytes.end(), next->bytes.begin(), next->bytes.end());
                ++index;
            }
            // The reader does not read again until the receiver is done, so a slow receiver slows
            // tmux down instead of filling memory here.
            if (output_) co_await output_(std::move(bytes));
        } else if (std::holds_alternative<TmuxControlParser::Begin>(message)) {
            if (inBlock_) {  // tmux never nests blocks: the pairing can no longer be trusted
                closeConnection();
                co_return;
            }
            inBlock_ = true;
            // For the second block of a command current_ is still set, so its lines join those
            // already gathered. With nothing waiting, current_ stays empty and the block belongs
            // to no command.
            if (!current_ && !waiting_.empty()) {
                current_ = std::move(waiting_.front());
                waiting_.pop_front();
                responseLines_.clear();
                responseBytes_ = 0;
            }
        } else if (auto* end = std::get_if<TmuxControlParser::End>(&message)) {
            inBlock_ = false;
            if (!current_) continue;
            // A failure ends the command at once, whatever its block count, because tmux drops the
            // rest of the command list and sends no blocks for it. The lines gathered so far
            // become the message.
            if (end->failed) {
                Pending finished = std::move(*current_);
                current_.reset();
                cancelTimeout(finished.token);
                finished.reply.complete(TerminalFailure::command(rejection(responseLines_)));
            } else if (current_->blocks < 2) {
                Pending finished = std::move(*current_);
                current_.reset();
                cancelTimeout(finished.token);
                finished.reply.complete(std::move(responseLines_));
                responseLines_.clear();
            } else {
                // With blocks at 2, the first end lowers it to 1 and the second completes the
                // command with the lines of both blocks.
                --current_->blocks;
            }
        } else {
            auto& line = std::get<TmuxControlParser::Line>(message);
            if (inBlock_ && current_) {
                // Counts text without line breaks, summed over the blocks of one command. Going
                // over the limit closes the connection, since the rest of the reply would still be
                // on its way.
                responseBytes_ += line.text.size();
                if (responseBytes_ > maximumReplyBytes) {
                    closeConnection();
                    co_return;
                }
                responseLines_.push_back(std::move(line.text));
            } else if (line.text.starts_with('%') && notification_) {
                co_await notification_(std::move(line.text));
            }
        }
    }
}

asio::awaitable<void> TmuxControlClient::readOutput(std::weak_ptr<TmuxControlClient> client,
                                                    std::shared_ptr<Connection> connection) {
    while (!connection->readerCancelled) {
        std::error_code error;
        // While a read is pending, only the connection is held. The client is locked for the time
        // of consume alone, so a waiting read does not keep an abandoned client alive.
        const std::size_t count = co_await connection->output.async_read_some(
            asio::buffer(connection->chunk), asio::redirect_error(asio::use_awaitable, error));
        if (error || count == 0) break;
        auto self = client.lock();
        if (!self || connection->readerCancelled) break;
        // The view points into the reused buffer, so consume has to finish before the next read.
        co_await self->consume(ByteView(connection->chunk.data(), count));
    }
    // Reached after end of output, an error or a cancel alike. Waiting commands are failed first,
    // then the owner hears of the end, also when it closed the client itself.
    if (auto self = client.lock()) {
        self->closeConnection();
        if (self->notification_) co_await self->notification_(std::string(endedNotification));
    }
}

// The text is thrown away, but it has to be read: a full error pipe would block tmux.
asio::awaitable<void> TmuxControlClient::drainErrors(std::shared_ptr<Connection> connection) {
    std::array<std::uint8_t, 4096> discarded{};
    while (true) {
        std::error_code error;
        const std::size_t count = co_await connection->errors.async_read_some(
            asio::buffer(discarded), asio::redirect_error(asio::use_awaitable, error));
        if (error || count == 0) break;
    }
}

asio::awaitable<void> TmuxControlClient::writeCommands(std::weak_ptr<TmuxControlClient> client,
                                                       std::shared_ptr<Connection> connection) {
    while (!connection->unwritten.empty()) {
        std::error_code error;
        // The buffer points into the front string. Commands queued meanwhile go to the back of the
        // deque, which leaves that string in place, and it is popped only once written.
        co_await asio::async_write(connection->input, asio::buffer(connection->unwritten.front()),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            connection->writing = false;
            // Replies of later commands would pair with earlier ones: end the connection.
            if (auto self = client.lock()) self->closeConnection();
            co_return;
        }
        connection->unwritten.pop_front();
    }
    // There is no suspension between finding the queue empty and clearing the flag, so a command
    // queued on the strand is either seen by the loop or starts a new writer.
    connection->writing = false;
}

asio::awaitable<void> TmuxControlClient::expireLater(std::weak_ptr<TmuxControlClient> client,
                                                     std::uint64_t token) {
    if (!co_await sleptFor(commandTimeout)) co_return;  // answered, or the connection closed
    if (auto self = client.lock()) {
        // The timer has run out, so it removes its own entry; cancelTimeout and closeConnection
        // then have nothing left to cancel for this token.
        if (self->connection_) self->connection_->expiries.erase(token);
        self->expire(token);
    }
}

// Uses the first reply line only. Control characters go before the cut, so they do not use up the
// 160 characters, and trimming comes last, so a cut after a space leaves no blank at the end. An
// empty reply gives an empty detail.
std::string TmuxControlClient::rejection(const Lines& lines) {
    const std::string first = lines.empty() ? std::string() : lines.front();
    const std::string detail = trimSpaceSeparators(
        unicode::firstCharacters(withoutControlCharacters(first), rejectionDetailCharacters));
    return tmuxRejected(detail);
}

}  // namespace corvane::terminal
