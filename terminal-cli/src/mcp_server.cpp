#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "corvane/platform/process.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/requests.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;

void MCPLineReader::append(ByteView bytes) {
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        buffer_.erase(0, consumed_);
        scanned_ -= consumed_;
        consumed_ = 0;
    }
    buffer_.append(asText(bytes));
}

std::optional<std::string> MCPLineReader::next() {
    const void* found = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
    if (found == nullptr) {
        scanned_ = buffer_.size();
        if (scanned_ - consumed_ > maximumMCPLineBytes) throw MCPError::invalid();
        return std::nullopt;
    }
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
    if (end - consumed_ > maximumMCPLineBytes) throw MCPError::invalid();
    std::string line = buffer_.substr(consumed_, end - consumed_);
    consumed_ = end + 1;
    scanned_ = consumed_;
    return line;
}

namespace {

// The UTF-16 code unit of the escape \uXXXX at `at`, if one stands there.
std::optional<char16_t> escapedUnit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    std::uint16_t unit = 0;
    const char* digits = text.data() + at + 2;
    const auto [end, error] = std::from_chars(digits, digits + 4, unit, 16);
    if (error != std::errc() || end != digits + 4) return std::nullopt;
    return static_cast<char16_t>(unit);
}

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Reads one message member that must be a text; a value of another kind reads as none.
std::optional<std::string> textMember(json::Reader& reader) {
    if (reader.peek() != json::Reader::Token::string) {
        reader.skip();
        return std::nullopt;
    }
    return std::string(reader.readString());
}

}  // namespace

namespace {

// `text` with each \u escape of a UTF-16 surrogate without its partner replaced by U+FFFD's. The
// result has the length of `text`, so an offset in one is the same place in the other.
std::string withSurrogateEscapesRepaired(std::string text) {
    // A backslash stands only inside strings of valid JSON, where each escape is a backslash and
    // one character or \uXXXX: stepping over whole escapes keeps an escaped backslash from being
    // taken for the start of an escape.
    for (std::size_t at = text.find('\\'); at != std::string::npos;) {
        std::size_t next = at + 2;
        if (const std::optional<char16_t> unit = escapedUnit(text, at)) {
            next = at + 6;
            const std::optional<char16_t> following = escapedUnit(text, at + 6);
            if (isHighSurrogate(*unit) && following && isLowSurrogate(*following)) {
                next = at + 12;
            } else if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
                text.replace(at + 2, 4, "fffd");
            }
        }
        at = text.find('\\', next);
    }
    return text;
}

struct ReadID {
    std::string text;
    std::string key;
    // The id as a value, when one holds it (a number past a double's range does not).
    std::optional<MutableValue> value;
};

// The key of an id read as a value.
std::string keyOf(const MutableValue& id) {
    if (const std::string* text = id.string()) return "string:" + *text;
    if (const std::string* number = id.numberText()) return "number:" + *number;
    return "number:" + id.encode();
}

// Reads the id member. `text` is the line the reader reads, `asWritten` the same line before its
// surrogate escapes were repaired: a number is taken as written whatever its size, and a string
// as it stands in `asWritten`, so that the reply carries the id the agent sent.
ReadID readID(json::Reader& reader, std::string_view text, std::string_view asWritten) {
    switch (reader.peek()) {
        case json::Reader::Token::number: {
            const std::string number(reader.readNumberText());
            std::optional<MutableValue> value;
            try {
                value = MutableValue::parse(number);
            } catch (const json::DecodeError&) {
            }
            return {number, "number:" + number, std::move(value)};
        }
        case json::Reader::Token::string: {
            const std::string_view captured = reader.capture();
            const auto offset = static_cast<std::size_t>(captured.data() - text.data());
            json::Reader string(captured);
            return {std::string(asWritten.substr(offset, captured.size())),
                    "string:" + std::string(string.readString()), MutableValue::parse(captured)};
        }
        default: {
            MutableValue id = MutableValue::read(reader);
            std::string encoded = id.encode();
            std::string key = keyOf(id);
            return {std::move(encoded), std::move(key), std::move(id)};
        }
    }
}

}  // namespace

std::string repairedMCPLine(std::string_view line) {
    return withSurrogateEscapesRepaired(utf8::repaired(line));
}

MCPMessage parseMCPMessage(std::string_view line) {
    const std::string wellFormed = utf8::repaired(line);
    const std::string text = withSurrogateEscapesRepaired(wellFormed);
    MCPMessage message;
    std::optional<std::string> version;
    std::optional<std::string> method;
    std::optional<ReadID> id;
    MutableValue params;
    // The params' "requestId", read as an id is, for a cancel notice; and whether it is a number
    // no value holds (which only a cancel notice may carry).
    std::optional<ReadID> requestID;
    bool requestIDUnheld = false;
    try {
        json::Reader reader(text);
        if (reader.peek() != json::Reader::Token::object) return message;
        reader.beginObject();
        for (std::string_view key; reader.nextMember(key);) {
            if (key == "jsonrpc") {
                version = textMember(reader);
            } else if (key == "method") {
                method = textMember(reader);
            } else if (key == "id") {
                id = readID(reader, text, wellFormed);
            } else if (key == "params" && reader.peek() == json::Reader::Token::object) {
                params = MutableValue::object();
                reader.beginObject();
                for (std::string_view member; reader.nextMember(member);) {
                    if (member != "requestId") {
                        const std::string name(member);
                        params.set(name, MutableValue::read(reader));
                        continue;
                    }
                    requestID = readID(reader, text, wellFormed);
                    requestIDUnheld = !requestID->value;
                    if (requestID->value) params.set("requestId", *requestID->value);
                }
            } else if (key == "params") {
                params = MutableValue::read(reader);
            } else {
                reader.skip();
            }
        }
        reader.finish();
    } catch (const json::DecodeError&) {
        return message;
    }
    // A cancel notice names the call it ends as that call's own line did, so that its answer
    // carries the id as the agent wrote it, whatever its size or escapes.
    if (version == "2.0" && method == "notifications/cancelled" && requestID) {
        message.method = std::move(*method);
        message.kind = MCPMessage::Kind::cancel;
        message.id = std::move(requestID->text);
        message.key = std::move(requestID->key);
        return message;
    }
    if (requestIDUnheld) return message;
    if (version != "2.0" || !method) return message;
    message.method = std::move(*method);
    if (params.isObject()) message.params = params;
    if (!id) {
        message.kind = MCPMessage::Kind::notification;
        return message;
    }
    message.kind = MCPMessage::Kind::request;
    message.id = std::move(id->text);
    message.key = std::move(id->key);
    return message;
}

namespace {

// Writes all of `text`, going on after partial writes and interruptions.
void writeWhole(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error(std::string(outputClosed));
        written += static_cast<std::size_t>(count);
    }
}

// The file the server was started from, recorded before the first call.
struct LaunchedExecutable {
    std::optional<std::string> path;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;

    static std::optional<std::pair<std::uint64_t, std::uint64_t>> identityOf(
        const std::string& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return std::nullopt;
        return std::pair<std::uint64_t, std::uint64_t>(status.st_dev, status.st_ino);
    }

    static const LaunchedExecutable& shared() {
        static const LaunchedExecutable recorded = [] {
            LaunchedExecutable out;
            char link[PATH_MAX];
            const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
            if (length <= 0) return out;
            link[length] = '\0';
            char resolved[PATH_MAX];
            if (::realpath(link, resolved) == nullptr) return out;
            out.path = resolved;
            out.identity = identityOf(*out.path);
            return out;
        }();
        return recorded;
    }

    // The path of a replacement, when the file there is no longer the one recorded.
    std::optional<std::string> replacement() const {
        if (!path || !identity) return std::nullopt;
        const auto now = identityOf(*path);
        if (!now || *now == *identity) return std::nullopt;
        return path;
    }
};

// Longest a handed-over call may run before its child is stopped.
#ifdef CORVANE_HANDOVER_LIMIT_MILLISECONDS
constexpr std::chrono::milliseconds handOverLimit{CORVANE_HANDOVER_LIMIT_MILLISECONDS};
#else
constexpr std::chrono::milliseconds handOverLimit{300'000};
#endif

}  // namespace

MutableValue toolResultInChild(const std::string& program, const MutableValue& params,
                               std::chrono::milliseconds limit) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    options.input = params.encode();
    options.maxOutputBytes = maximumMCPResponseBytes + 1;
    options.errorOutput = process::Stream::null;
    options.timeout = limit;
    options.terminationGrace = std::chrono::seconds(1);
    // The call's child ends with this process, however it ends: nobody reads its result then.
    options.endsWithParent = true;
    process::RunResult run;
    try {
        run = process::run({program, "mcp-tool"}, options);
    } catch (const process::ProcessError&) {
        throw ToolChildUnanswered{};
    }
    // A child that was stopped or killed may have sent its request: running it again here could
    // deliver it twice.
    if (run.timedOut || run.status.signal != 0)
        throw std::runtime_error(std::string(toolCallEndedWithoutResult));
    if (run.outputTruncated || run.output.size() > maximumMCPResponseBytes)
        throw MCPError::invalid();
    if (run.status.exitCode != 0) throw ToolChildUnanswered{};
    try {
        MutableValue result = MutableValue::parse(run.output);
        if (result.isObject()) return result;
    } catch (const json::DecodeError&) {
    }
    throw ToolChildUnanswered{};
}

namespace {

MutableValue computeToolResult(const MutableValue& params) {
    if (const auto executable = LaunchedExecutable::shared().replacement()) {
        try {
            return toolResultInChild(*executable, params, handOverLimit);
        } catch (const ToolChildUnanswered&) {
        } catch (...) {
            return mcpFailureResult(std::current_exception());
        }
    }
    return mcpToolResult(params);
}

// One response line: its members in sorted order ("error", "id", "jsonrpc", "result") with the id
// as the request wrote it. Throws MCPError::invalid when it is too large.
std::string responseLine(std::string_view id, const MutableValue* error,
                         const MutableValue* result) {
    std::string line = "{";
    if (error != nullptr) {
        line += R"("error":)";
        line += error->encode({.sortKeys = true});
        line += ',';
    }
    line += R"("id":)";
    line += id;
    line += R"(,"jsonrpc":"2.0")";
    if (result != nullptr) {
        line += R"(,"result":)";
        line += result->encode({.sortKeys = true});
    }
    line += '}';
    if (line.size() > maximumMCPResponseBytes) throw MCPError::invalid();
    line.push_back('\n');
    return line;
}

std::string errorLine(std::string_view id, int code, std::string_view message) {
    MutableValue error = MutableValue::object();
    error.set("code", MutableValue::integer(code));
    error.set("message", message);
    return responseLine(id, &error, nullptr);
}

std::string resultLine(std::string_view id, const MutableValue& result) {
    return responseLine(id, nullptr, &result);
}

// A tool response that cannot be written (too large, or a text that is not UTF-8) carries the
// failure result of that fault instead, so that every call is answered.
std::string toolResponseLine(std::string_view id, const MutableValue& result) {
    try {
        return resultLine(id, result);
    } catch (...) {
        return resultLine(id, mcpFailureResult(std::current_exception()));
    }
}

// The answer of a call that got no place to run: the tool result of a service that cannot take
// the request now.
std::string busyLine(std::string_view id) {
    return resultLine(
        id, mcpFailureResult(std::make_exception_ptr(
                terminal::TerminalFailure::command(std::string(service_protocol::busySentence)))));
}

// The most tool calls that run at once: each may hold a connection to the service, which lets one
// process hold no more than this many.
constexpr std::size_t maximumCallsInFlight = service_protocol::connectionsPerProcess;
// Of those, the most that wait for the phone user or a deck change, so that waits leave room
// for the calls that the service answers at once.
constexpr std::size_t maximumLongWaitsInFlight = maximumCallsInFlight / 2;
// Calls past those wait for a place in arrival order; past this many waiting, a call is answered
// at once as the service being busy.
constexpr std::size_t maximumQueuedCalls = 64;

using Clock = std::chrono::steady_clock;

// The limit of the request a tool's call makes: a call still waiting for a place when it passes is
// answered as the service being busy.
std::chrono::seconds requestLimitOf(std::string_view tool) {
    if (tool == "corvane_devices") return requestLimit::devices;
    if (tool.starts_with("corvane_todo_")) return requestLimit::todo;
    if (tool == "corvane_presentation_events") return PresentationCLI::eventsLimit;
    if (tool == "corvane_presentation_control") return PresentationCLI::controlLimit;
    if (tool.starts_with("corvane_presentation_")) return PresentationCLI::requestLimit;
    if (tool.starts_with("corvane_diagram_")) return PresentationCLI::diagramLimit;
    return requestLimit::content;
}

// One tool call, from its arrival to its answer.
struct ToolCall {
    std::string id;
    std::string key;
    MutableValue params;
    // A wait of at least 1 ms for the phone user's answers or a deck change.
    bool longWait = false;
    // A wait for answers: the one kind of call that a cancel notice ends early.
    bool cancellable = false;
    // While it waits for a place: when it is answered as busy instead.
    Clock::time_point startBy;

    explicit ToolCall(MCPMessage& message)
        : id(std::move(message.id)),
          key(std::move(message.key)),
          params(message.params.isObject() ? std::move(message.params) : MutableValue::object()) {
        const MutableValue* name = params.find("name");
        const std::string_view tool =
            name != nullptr && name->string() != nullptr ? std::string_view(*name->string()) : "";
        longWait = (tool == "corvane_responses" || tool == "corvane_presentation_events") &&
                   waitsAtLeastAMillisecond(params.find("arguments"));
        cancellable = longWait && tool == "corvane_responses";
        startBy = Clock::now() + requestLimitOf(tool);
    }

  private:
    static bool waitsAtLeastAMillisecond(const MutableValue* arguments) {
        if (arguments == nullptr || !arguments->isObject()) return false;
        const MutableValue* wait = arguments->find("waitMilliseconds");
        if (wait == nullptr || wait->numberText() == nullptr) return false;
        const double milliseconds = std::strtod(wait->numberText()->c_str(), nullptr);
        return std::isfinite(milliseconds) && std::floor(milliseconds) == milliseconds &&
               milliseconds >= 1;
    }
};

// Everything written to standard output, and the tool calls: those running beside the loop and
// those waiting for a place. Nothing here waits for a call, so the loop always reads on.
class MCPCalls {
  public:
    MCPCalls() : expiry_([this](std::stop_token stop) { expireWaitingCalls(stop); }) {}
    ~MCPCalls() {
        expiry_.request_stop();
        expiry_.join();
    }
    MCPCalls(const MCPCalls&) = delete;
    MCPCalls& operator=(const MCPCalls&) = delete;

    void write(const std::string& line) {
        std::lock_guard guard(lock_);
        writeWhole(1, line);
    }

    // Starts the call when there is a place for it, else queues it (or, with the queue full,
    // answers it as busy).
    void submit(ToolCall call) {
        std::lock_guard guard(lock_);
        if (queued_.size() >= maximumQueuedCalls) return writeIgnoringFailure(busyLine(call.id));
        queued_.push_back(std::move(call));
        ++arrivals_;
        startWhatFitsLocked();
        changed_.notify_all();
    }

    // A cancel notice: a waiting call for answers that is queued never starts, one that runs has
    // its answer dropped; either is answered with the cancellation now, once.
    void cancel(const std::string& id, const std::string& key) {
        const std::string line = errorLine(id, -32800, responseWaitCancelled);
        std::lock_guard guard(lock_);
        const auto queued = std::find_if(queued_.begin(), queued_.end(), [&](const ToolCall& call) {
            return call.cancellable && call.key == key;
        });
        if (queued != queued_.end()) {
            queued_.erase(queued);
            changed_.notify_all();
        } else if (cancellable_.count(key) == 0 || !cancelled_.insert(key).second) {
            return;
        }
        writeWhole(1, line);
    }

    // Waits until every call, running or queued, has been answered.
    void wait() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return running_ == 0 && queued_.empty(); });
    }

  private:
    void writeIgnoringFailure(const std::string& line) {
        try {
            writeWhole(1, line);
        } catch (...) {
        }
    }

    // Starts the queued calls that have a place, earliest first; a long wait without a place of
    // its own leaves the calls behind it free to pass.
    void startWhatFitsLocked() {
        for (auto call = queued_.begin();
             call != queued_.end() && running_ < maximumCallsInFlight;) {
            if (call->longWait && longWaitsRunning_ >= maximumLongWaitsInFlight) {
                ++call;
                continue;
            }
            ++running_;
            if (call->longWait) ++longWaitsRunning_;
            if (call->cancellable) cancellable_.insert(call->key);
            pool_.submit(
                [this, started = std::make_shared<ToolCall>(std::move(*call))] { run(*started); });
            call = queued_.erase(call);
        }
    }

    void run(const ToolCall& call) {
        std::string line;
        try {
            line = toolResponseLine(call.id, computeToolResult(call.params));
        } catch (...) {
            line.clear();
        }
        std::lock_guard guard(lock_);
        bool wasCancelled = false;
        if (call.cancellable) {
            cancellable_.erase(call.key);
            wasCancelled = cancelled_.erase(call.key) != 0;
        }
        if (!wasCancelled && !line.empty()) writeIgnoringFailure(line);
        --running_;
        if (call.longWait) --longWaitsRunning_;
        startWhatFitsLocked();
        changed_.notify_all();
    }

    // Answers each queued call whose limit passes before it gets a place as busy.
    void expireWaitingCalls(std::stop_token stop) {
        std::unique_lock guard(lock_);
        while (!stop.stop_requested()) {
            if (queued_.empty()) {
                changed_.wait(guard, stop, [&] { return !queued_.empty(); });
                continue;
            }
            const auto earliest = std::min_element(queued_.begin(), queued_.end(),
                                                   [](const ToolCall& a, const ToolCall& b) {
                                                       return a.startBy < b.startBy;
                                                   })
                                      ->startBy;
            // A call that came meanwhile may have the earlier limit.
            const std::uint64_t seen = arrivals_;
            changed_.wait_until(guard, stop, earliest, [&] { return arrivals_ != seen; });
            const Clock::time_point now = Clock::now();
            bool expired = false;
            for (auto call = queued_.begin(); call != queued_.end();) {
                if (call->startBy > now) {
                    ++call;
                    continue;
                }
                writeIgnoringFailure(busyLine(call->id));
                call = queued_.erase(call);
                expired = true;
            }
            if (expired) changed_.notify_all();
        }
    }

    std::mutex lock_;  // guards everything below and every write to standard output
    std::condition_variable_any changed_;
    std::list<ToolCall> queued_;  // in arrival order
    std::size_t running_ = 0;
    std::size_t longWaitsRunning_ = 0;
    std::uint64_t arrivals_ = 0;         // calls queued so far
    std::set<std::string> cancellable_;  // keys of the running waits for answers
    std::set<std::string> cancelled_;    // of those, the ones whose cancellation was written
    ElasticThreadPool pool_{ElasticThreadPoolOptions{.maxThreads = maximumCallsInFlight}};
    std::jthread expiry_;
};

class MCPServer {
  public:
    void serve() {
        LaunchedExecutable::shared();
        MCPLineReader reader;
        std::array<std::uint8_t, 4096> chunk{};
        for (;;) {
            const ssize_t count = ::read(0, chunk.data(), chunk.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) throw MCPError::invalid();
            if (count == 0) return;
            reader.append(ByteView(chunk.data(), static_cast<std::size_t>(count)));
            while (std::optional<std::string> line = reader.next())
                handle(*line);
        }
    }
    void wait() { calls_.wait(); }

  private:
    void handle(std::string_view line) {
        MCPMessage message = parseMCPMessage(line);
        switch (message.kind) {
            case MCPMessage::Kind::invalid:
                return calls_.write(errorLine("null", -32700, invalidJSONRPCRequest));
            case MCPMessage::Kind::cancel:
                return calls_.cancel(message.id, message.key);
            case MCPMessage::Kind::notification:
                return;
            case MCPMessage::Kind::request:
                break;
        }
        if (message.method == "initialize") {
            initialized_ = true;
            MutableValue result = MutableValue::object();
            result.set("protocolVersion", "2024-11-05");
            MutableValue capabilities = MutableValue::object();
            capabilities.set("tools", MutableValue::object());
            result.set("capabilities", std::move(capabilities));
            MutableValue info = MutableValue::object();
            info.set("name", "corvane");
            info.set("version", "1.1");
            result.set("serverInfo", std::move(info));
            result.set("instructions", mcpInstructions);
            return calls_.write(resultLine(message.id, result));
        }
        if (message.method == "ping")
            return calls_.write(resultLine(message.id, MutableValue::object()));
        if (initialized_ && message.method == "tools/list") {
            MutableValue result = MutableValue::object();
            result.set("tools", CorvaneMCP::tools());
            return calls_.write(resultLine(message.id, result));
        }
        // Every call runs off this thread, so that one waiting on a service that does not answer
        // holds up neither the lifecycle requests nor other calls.
        if (initialized_ && message.method == "tools/call") return calls_.submit(ToolCall(message));
        calls_.write(errorLine(message.id, -32601, unsupportedMethod));
    }

    MCPCalls calls_;
    bool initialized_ = false;
};

}  // namespace

void runMCPServer() {
    MCPServer server;
    try {
        server.serve();
    } catch (...) {
        server.wait();
        throw;
    }
    server.wait();
}

void runMCPTool() {
    std::optional<Bytes> input;
    try {
        input = files::readToEndBounded(0, maximumMCPLineBytes);
    } catch (const files::FileError&) {
        throw MCPError::invalid();
    }
    if (!input) throw MCPError::invalid();
    const MutableValue params = MutableValue::parse(asText(*input));
    if (!params.isObject()) throw MCPError::invalid();
    writeWhole(1, mcpToolResult(params).encode({.sortKeys = true}));
}

}  // namespace corvane::terminal_cli
