#include "agent_integration_app_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace corvane::core::agent_integration {
namespace {

[[noreturn]] void fail() {
    throw Failure(Failure::Kind::command);
}

process::Child startServer(const std::filesystem::path& codex,
                           const std::vector<std::string>& overrides,
                           const AgentIntegrationInstaller::Environment& environment,
                           const std::filesystem::path& home) {
    process::SpawnOptions options;
    for (const auto& [name, value] : environment)
        options.environment.push_back(name + "=" + value);
    options.workingDirectory = home;
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    options.errorOutput = process::Stream::null;
    options.newSession = true;
    std::vector<std::string> argv{codex.string(), "app-server"};
    argv.insert(argv.end(), overrides.begin(), overrides.end());
    return process::Child::spawn(argv, options);
}

}  // namespace

CodexAppServer::CodexAppServer(const std::filesystem::path& codex,
                               const std::vector<std::string>& overrides,
                               const AgentIntegrationInstaller::Environment& environment,
                               const std::filesystem::path& home,
                               const AgentIntegrationInstaller::Limits& limits)
    : child_(startServer(codex, overrides, environment, home)),
      deadline_(process::SteadyClock::now() + limits.commandTimeout),
      terminationGrace_(limits.terminationGrace),
      stopDescriptor_(limits.stopDescriptor),
      bytesLeft_(limits.maxOutputBytes) {
    process::ignoreSigpipe();
}

CodexAppServer::~CodexAppServer() {
    child_.input().reset();
    if (stopped_ || !child_.waitUntil(process::SteadyClock::now() + terminationGrace_))
        child_.terminate(terminationGrace_);
}

json::Document CodexAppServer::request(std::string_view method, std::string_view params) {
    const std::int64_t id = ++lastID_;
    std::string line;
    json::Writer writer(line);
    writer.beginObject();
    writer.key("jsonrpc");
    writer.string("2.0");
    writer.key("id");
    writer.integer(id);
    writer.key("method");
    writer.string(method);
    writer.key("params");
    // The caller's text goes in as it stands, so it must already be valid JSON and hold no line
    // feed, which would split the message in two.
    writer.raw(params);
    writer.endObject();
    send(line);
    for (;;) {
        const std::string text = nextLine();
        std::optional<json::Document> message;
        try {
            message = json::Document::parse(text);
        } catch (const json::DecodeError&) {
            fail();
        }
        const json::Value root = message->root();
        // Tested before the id, because a request from the server carries an id of its own
        // numbering that may equal ours.
        if (!root.isObject() || root.find("method")) continue;  // the server's own messages
        const std::optional<json::Value> answered = root.find("id");
        if (!answered || answered->kind() != json::Value::Kind::integer) continue;
        try {
            if (answered->asInt64() != id) continue;
        } catch (const json::DecodeError&) {
            continue;
        }
        const std::optional<json::Value> result = root.find("result");
        if (!result || root.find("error")) fail();
        // Parsed anew from its own text, so the returned document holds the result alone and does
        // not depend on message, which ends here.
        return json::Document::parse(result->dump());
    }
}

void CodexAppServer::notify(std::string_view method) {
    std::string line;
    json::Writer writer(line);
    writer.beginObject();
    writer.key("jsonrpc");
    writer.string("2.0");
    writer.key("method");
    writer.string(method);
    writer.endObject();
    send(line);
}

void CodexAppServer::awaitReady(int descriptor, short events) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - process::SteadyClock::now());
        if (left.count() <= 0) fail();
        // Without a stop descriptor its entry is ignored (a negative one).
        std::array<pollfd, 2> ready{pollfd{descriptor, events, 0},
                                    pollfd{stopDescriptor_, POLLIN, 0}};
        const int polled = ::poll(ready.data(), ready.size(), static_cast<int>(left.count()));
        if (polled > 0 && ready[1].revents != 0) {
            stopped_ = true;
            fail();
        }
        if (polled > 0) return;
        if (polled < 0 && errno == EINTR) continue;
        fail();
    }
}

void CodexAppServer::send(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
        awaitReady(child_.input().get(), POLLOUT);
        const ssize_t written = ::write(child_.input().get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            fail();
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string CodexAppServer::nextLine() {
    for (;;) {
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        awaitReady(child_.output().get(), POLLIN);
        char buffer[16 * 1024];
        // Asks for one byte more than is allowed, to tell reaching the limit from passing it. With
        // 10 bytes left it asks for 11: getting 10 leaves 0, while getting 11 fails.
        const ssize_t got =
            ::read(child_.output().get(), buffer, std::min(sizeof buffer, bytesLeft_ + 1));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The end of its output, a read error, or more than the limit.
        if (got <= 0 || static_cast<std::size_t>(got) > bytesLeft_) fail();
        bytesLeft_ -= static_cast<std::size_t>(got);
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace corvane::core::agent_integration
