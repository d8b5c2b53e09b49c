// A bounded conversation with Codex's app-server (`codex app-server`): JSON-RPC 2.0 over its
// standard input and output, one message a line. Its protocol is marked experimental, so every
// answer is checked by the caller, and the whole conversation has one time limit and one limit on
// the bytes read: past either, or when the server ends, answers with an error or writes a line
// that is not JSON, the request fails with Failure::command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_integration_runner.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::core::agent_integration {

class CodexAppServer {
  public:
    // Starts `codex app-server` with `overrides` (Codex "--config" pairs) in the home folder with
    // exactly `environment`, its standard error on the null device. The time limit runs from
    // here. A program that cannot start throws the process layer's error.
    CodexAppServer(const std::filesystem::path& codex, const std::vector<std::string>& overrides,
                   const AgentIntegrationInstaller::Environment& environment,
                   const std::filesystem::path& home,
                   const AgentIntegrationInstaller::Limits& limits);
    // Closes the server's input, which ends it, and terminates it when it does not end soon, or
    // at once after a stop.
    ~CodexAppServer();
    CodexAppServer(const CodexAppServer&) = delete;
    CodexAppServer& operator=(const CodexAppServer&) = delete;

    // The "result" of the answer to `method` with `params` (a JSON object's text). Notifications
    // and requests the server sends meanwhile are skipped.
    json::Document request(std::string_view method, std::string_view params);
    // Sends the notification `method`, which has no answer.
    void notify(std::string_view method);

  private:
    // Waits until `descriptor` is ready for `events` (poll's), failing at the time limit or once
    // the stop descriptor is readable.
    void awaitReady(int descriptor, short events);
    void send(std::string_view line);
    // The next line the server writes, without its line feed.
    std::string nextLine();

    process::Child child_;
    process::SteadyClock::time_point deadline_;
    std::chrono::milliseconds terminationGrace_;
    int stopDescriptor_;
    bool stopped_ = false;
    std::size_t bytesLeft_;
    std::string pending_;
    std::int64_t lastID_ = 0;
};

}  // namespace corvane::core::agent_integration
