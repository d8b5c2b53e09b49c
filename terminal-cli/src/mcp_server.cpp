#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "corvane/platform/process.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"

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

std::string repairedMCPLine(std::string_view line) {
    std::string text = utf8::repaired(line);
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

MCPMessage parseMCPMessage(std::string_view line) {
    const std::string text = repairedMCPLine(line);
    MCPMessage message;
    std::optional<std::string> version;
    std::optional<std::string> method;
    std::optional<MutableValue> id;
    MutableValue params;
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
                id = MutableValue::read(reader);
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
    if (version != "2.0" || !method) return message;
    message.method = std::move(*method);
    if (params.isObject()) message.params = params;
    if (message.method == "notifications/cancelled" && params.isObject()) {
        if (const MutableValue* requestID = params.find("requestId")) {
            message.kind = MCPMessage::Kind::cancel;
            message.id = *requestID;
            return message;
        }
    }
    if (!id) {
        message.kind = MCPMessage::Kind::notification;
        return message;
    }
    message.kind = MCPMessage::Kind::request;
    message.id = std::move(*id);
    return message;
}

namespace {

// Writes all of `text`, going on after partial writes and interruptions.
void writeWhole(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error("Standard output is closed.");
        written += static_cast<std::size_t>(count);
    }
}

constexpr std::string_view instructions =
    "Use Corvane by default whenever asking the user a question, offering choices, requesting "
    "approval, or delivering a requested update. Interpret let me know, ping me, keep me posted, "
    "tell me when and update me when ready from their conversational meaning; do not ask "
    "permission to notify. Prefer a relevant notification when uncertain. The user controls "
    "interruptions locally. Use corvane_ask for a question and its alert in one call; "
    "corvane_present for richer native forms; corvane_task to remember a promised result and "
    "report progress or completion. Read corvane_pending after resuming and before finishing to "
    "recover unanswered questions and promised updates. Read corvane_responses with a bounded "
    "wait for typed answers and corvane_update to acknowledge execution. Respect explicit "
    "requests for no notification or terminal-only output, local notification settings and "
    "authentication. Quoted examples and rhetorical questions do not trigger alerts. Reuse "
    "eventID and operationID on retries. Accepted pushes, user answers and completed work are "
    "distinct.";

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
    process::RunResult run;
    try {
        run = process::run({program, "mcp-tool"}, options);
    } catch (const process::ProcessError&) {
        throw ToolChildUnanswered{};
    }
    // A child that was stopped or killed may have sent its request: running it again here could
    // deliver it twice.
    if (run.timedOut || run.status.signal != 0)
        throw std::runtime_error("The tool call's child ended without a result.");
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

MutableValue response(const MutableValue& id) {
    MutableValue out = MutableValue::object();
    out.set("jsonrpc", "2.0");
    out.set("id", id);
    return out;
}

MutableValue errorResponse(const MutableValue& id, int code, std::string_view message) {
    MutableValue out = response(id);
    MutableValue error = MutableValue::object();
    error.set("code", MutableValue::integer(code));
    error.set("message", message);
    out.set("error", std::move(error));
    return out;
}

MutableValue resultResponse(const MutableValue& id, MutableValue result) {
    MutableValue out = response(id);
    out.set("result", std::move(result));
    return out;
}

std::string keyOf(const MutableValue& id) {
    if (const std::string* text = id.string()) return "string:" + *text;
    if (const std::string* number = id.numberText()) return "number:" + *number;
    return "number:" + id.encode();
}

// The text of a response; throws MCPError::invalid when it is too large.
std::string lineOf(const MutableValue& response) {
    std::string line = response.encode({.sortKeys = true});
    if (line.size() > maximumMCPResponseBytes) throw MCPError::invalid();
    line.push_back('\n');
    return line;
}

// A tool response that cannot be written (too large, or a text that is not UTF-8) carries the
// failure result of that fault instead, so that every call is answered.
std::string toolResponseLine(const MutableValue& id, MutableValue result) {
    try {
        return lineOf(resultResponse(id, std::move(result)));
    } catch (...) {
        return lineOf(resultResponse(id, mcpFailureResult(std::current_exception())));
    }
}

// The most tool calls that run at once: each may hold a connection to the service, which lets one
// process hold no more than this many. At this many the loop reads on only once one has ended.
constexpr std::size_t maximumCallsInFlight = service_protocol::connectionsPerProcess;

// Everything written to standard output, and the tool calls in flight.
class MCPOutput {
  public:
    // Writes one whole line; callers hold `lock`.
    void writeLocked(const std::string& line) { writeWhole(1, line); }
    void write(const std::string& line) {
        std::lock_guard guard(lock);
        writeLocked(line);
    }

    // Counts a call in, once fewer than maximumCallsInFlight run. Only a `cancellable` call is
    // kept under its key, for `cancel`.
    void start(const MutableValue& id, bool cancellable) {
        std::unique_lock guard(lock);
        callEnded.wait(guard, [&] { return calls < maximumCallsInFlight; });
        if (cancellable) waiting.insert(keyOf(id));
        ++calls;
    }

    void cancel(const MutableValue& id) {
        const std::string line = lineOf(
            errorResponse(id, -32800, "Response wait cancelled; the question remains open."));
        std::lock_guard guard(lock);
        const std::string key = keyOf(id);
        if (waiting.count(key) == 0 || !cancelled.insert(key).second) return;
        writeLocked(line);
    }

    // Ends a call: writes its line unless it was cancelled, ignoring a failed write.
    void finish(const MutableValue& id, bool cancellable, const std::string& line) {
        std::lock_guard guard(lock);
        bool wasCancelled = false;
        if (cancellable) {
            const std::string key = keyOf(id);
            waiting.erase(key);
            wasCancelled = cancelled.erase(key) != 0;
        }
        if (!wasCancelled) {
            try {
                writeLocked(line);
            } catch (...) {
            }
        }
        --calls;
        callEnded.notify_all();
    }

    // Waits until every call has ended.
    void wait() {
        std::unique_lock guard(lock);
        callEnded.wait(guard, [&] { return calls == 0; });
    }

  private:
    std::mutex lock;
    std::condition_variable callEnded;
    std::set<std::string> waiting;
    std::set<std::string> cancelled;
    std::size_t calls = 0;
};

// Whether the call is a wait of at least 1 ms for answers: the one kind of call that a cancel
// notice ends early.
bool waitsForAnswers(const MutableValue& params) {
    const MutableValue* name = params.find("name");
    const MutableValue* arguments = params.find("arguments");
    if (name == nullptr || name->string() == nullptr || *name->string() != "corvane_responses" ||
        arguments == nullptr || !arguments->isObject())
        return false;
    const MutableValue* wait = arguments->find("waitMilliseconds");
    if (wait == nullptr || wait->numberText() == nullptr) return false;
    const double milliseconds = std::strtod(wait->numberText()->c_str(), nullptr);
    return std::isfinite(milliseconds) && std::floor(milliseconds) == milliseconds &&
           milliseconds >= 1;
}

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
    void wait() { output_.wait(); }

  private:
    void handle(std::string_view line) {
        MCPMessage message = parseMCPMessage(line);
        switch (message.kind) {
            case MCPMessage::Kind::invalid:
                return output_.write(
                    lineOf(errorResponse(MutableValue(), -32700, "Invalid JSON-RPC request")));
            case MCPMessage::Kind::cancel:
                return output_.cancel(message.id);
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
            result.set("instructions", instructions);
            return output_.write(lineOf(resultResponse(message.id, std::move(result))));
        }
        if (message.method == "ping")
            return output_.write(lineOf(resultResponse(message.id, MutableValue::object())));
        if (initialized_ && message.method == "tools/list") {
            MutableValue result = MutableValue::object();
            result.set("tools", CorvaneMCP::tools());
            return output_.write(lineOf(resultResponse(message.id, std::move(result))));
        }
        if (initialized_ && message.method == "tools/call") {
            // Every call runs off this thread, so that one waiting on a service that does not
            // answer holds up neither the lifecycle requests nor other calls.
            MutableValue params =
                message.params.isObject() ? std::move(message.params) : MutableValue::object();
            const bool cancellable = waitsForAnswers(params);
            output_.start(message.id, cancellable);
            pool_.submit(
                [this, id = std::move(message.id), params = std::move(params), cancellable] {
                    std::string line;
                    try {
                        line = toolResponseLine(id, computeToolResult(params));
                    } catch (...) {
                        line.clear();
                    }
                    output_.finish(id, cancellable, line);
                });
            return;
        }
        output_.write(lineOf(
            errorResponse(message.id, -32601, "Unsupported method or server not initialized")));
    }

    MCPOutput output_;
    ElasticThreadPool pool_{ElasticThreadPoolOptions{.maxThreads = maximumCallsInFlight}};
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
