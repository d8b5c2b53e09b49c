// A product folder of the tool's own for a test: bin/corvane-terminal (the built tool) with its
// drawing half in libexec/corvane and, when asked, the fake helper or the real service as
// libexec/corvane/corvane-service, with a home and runtime folder inside, so the tool's peer check
// accepts the service and nothing outside the folder is touched.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../service/tests/product_programs.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::terminal_cli::testing {

namespace fs = std::filesystem;

// Links `from` at `to`, or copies it where the two lie on different file systems.
inline void placeProgram(const fs::path& from, const fs::path& to) {
    service::testing::placeProductProgram(from, to);
}

struct ToolRun {
    int exitCode = -1;
    std::string output;
    std::string errorOutput;
};

// One request as the fake logged it.
struct LoggedRequest {
    std::string selector;
    std::vector<std::string> arguments;
    std::int64_t pid = 0;
};

class ToolLayout {
  public:
    ToolLayout() {
        char pattern[] = "/tmp/cvt-XXXXXX";
        root_ = ::mkdtemp(pattern);
        placeProgram(programs::programPath(programs::Program::terminal), tool());
        placeProgram(programs::programPath(programs::Program::terminalDrawing),
                     root_ / "libexec/corvane/corvane-terminal-drawing");
        fs::create_directories(home());
        fs::create_directory(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
    }
    ~ToolLayout() {
        helper_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    ToolLayout(const ToolLayout&) = delete;
    ToolLayout& operator=(const ToolLayout&) = delete;

    const fs::path& root() const { return root_; }
    fs::path tool() const { return root_ / "bin" / "corvane-terminal"; }
    fs::path home() const { return root_ / "home"; }
    fs::path runtime() const { return root_ / "run"; }
    fs::path log() const { return root_ / "helper-log.jsonl"; }
    // The service's terminals root when CORVANE_TERMINAL_ROOT is not given.
    fs::path hostTerminals() const { return home() / ".local/share/Corvane/Terminals"; }

    // The environment every run gets, plus `extra` ("NAME=value"; "NAME" alone removes it).
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::map<std::string, std::string> values{
            {"HOME", home().string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"LANG", "C.UTF-8"},
        };
        if (const char* options = std::getenv("ASAN_OPTIONS")) values["ASAN_OPTIONS"] = options;
        for (const std::string& entry : extra) {
            const std::size_t equals = entry.find('=');
            if (equals == std::string::npos)
                values.erase(entry);
            else
                values[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        std::vector<std::string> out;
        for (const auto& [name, value] : values)
            out.push_back(name + "=" + value);
        return out;
    }

    // Starts the fake helper as this folder's corvane-service with `answers` (see the fake).
    void startHelper(const std::string& answers = "{}") {
        const fs::path service = root_ / "libexec/corvane/corvane-service";
        if (!fs::exists(service))
            placeProgram(process::besideThisProgram(CORVANE_FAKE_HELPER), service);
        process::SpawnOptions options;
        options.environment = environment();
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::inherit;
        helper_.emplace(
            process::Child::spawn({service.string(), log().string(), answers}, options));
        std::string line;
        char byte = 0;
        while (::read(helper_->output().get(), &byte, 1) == 1 && byte != '\n')
            line += byte;
        ASSERT_EQ(line, "ready");
    }
    // Starts the real corvane-service as this folder's service, its QUIC host on a free port of
    // 127.0.0.1; `invitation` gets the pairing URL it prints once it serves (empty when it never
    // does).
    process::Child startService(std::string& invitation) const {
        const fs::path service = root_ / "libexec/corvane/corvane-service";
        placeProgram(programs::programPath(programs::Program::service), service);
        process::SpawnOptions options;
        options.environment = environment();
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::null;
        process::Child host = process::Child::spawn({service.string(), "--port", "0"}, options);
        invitation = service::testing::outputLineStartingWith(host, "corvane://");
        return host;
    }
    // Lets the fake answer the requests it holds.
    void releaseHelper() {
        const char line[] = "release\n";
        ASSERT_EQ(::write(helper_->input().get(), line, sizeof line - 1),
                  static_cast<ssize_t>(sizeof line - 1));
    }
    void stopHelper() { helper_.reset(); }

    ToolRun run(const std::vector<std::string>& arguments,
                const std::vector<std::string>& extraEnvironment = {},
                std::optional<std::string> input = std::nullopt,
                std::optional<fs::path> workingDirectory = std::nullopt) const {
        process::RunOptions options;
        options.environment = environment(extraEnvironment);
        options.input = std::move(input);
        options.workingDirectory = workingDirectory;
        options.timeout = std::chrono::seconds(60);
        options.maxOutputBytes = 8 * 1024 * 1024;
        std::vector<std::string> argv{tool().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const process::RunResult result = process::run(argv, options);
        return {result.status.signal == 0 ? result.status.exitCode : 128 + result.status.signal,
                result.output, result.errorOutput};
    }

    // The requests the fake has logged so far.
    std::vector<LoggedRequest> requests() const {
        std::vector<LoggedRequest> logged;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) {
            const json::Document document = json::Document::parse(line);
            LoggedRequest request{std::string(document.root().find("selector")->asString()),
                                  {},
                                  document.root().find("pid")->asInt64()};
            const json::Value arguments = *document.root().find("arguments");
            for (std::size_t index = 0; index < arguments.size(); ++index)
                request.arguments.emplace_back(arguments[index].asString());
            logged.push_back(std::move(request));
        }
        return logged;
    }

  private:
    fs::path root_;
    std::optional<process::Child> helper_;
};

}  // namespace corvane::terminal_cli::testing
