// The agent integration installer's two bounded operations on the outside world: running a child
// process (an agent's command line, or the MCP probe of the helper) and reading an agent's
// configuration file. Both are private to the installer.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/agent_integration_installer.hpp"

namespace corvane::core::agent_integration {

// The installer's own refusals. Errors of the file layer and the JSON reader pass through as they
// are; all of them end as a status.
class Failure : public std::exception {
  public:
    enum class Kind {
        conflict,  // not provably ours, or changed under the installer
        command,   // a child failed, timed out or gave unusable output
    };
    explicit Failure(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override {
        return kind_ == Kind::conflict ? "conflict" : "command";
    }

  private:
    Kind kind_;
};

class CommandRunner {
  public:
    CommandRunner(std::filesystem::path home, AgentIntegrationInstaller::Environment environment,
                  AgentIntegrationInstaller::Limits limits)
        : home_(std::move(home)), environment_(std::move(environment)), limits_(limits) {}

    // Runs `executable` with `arguments` in the home folder with exactly `environment`, its
    // standard input a pipe that gets `input` and is then closed, its standard error on the null
    // device. The standard output, when the child exited 0 within the time limit, wrote no more
    // than the output limit and its output ended within the wait after its end; else
    // Failure::command. A program that cannot start throws the process layer's error.
    std::string run(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments,
                    const AgentIntegrationInstaller::Environment& environment,
                    const std::string& input = {}) const;

    // The whole file at `path` (links followed), absent when nothing is there; a file larger than
    // the configuration limit fails with Failure::conflict, one that cannot be read with the file
    // layer's error.
    std::optional<std::string> readOptional(const std::filesystem::path& path) const;

    const std::filesystem::path& home() const { return home_; }
    const AgentIntegrationInstaller::Environment& environment() const { return environment_; }
    const AgentIntegrationInstaller::Limits& limits() const { return limits_; }

  private:
    std::filesystem::path home_;
    AgentIntegrationInstaller::Environment environment_;
    AgentIntegrationInstaller::Limits limits_;
};

}  // namespace corvane::core::agent_integration
