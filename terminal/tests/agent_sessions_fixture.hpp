// Agent sessions created by the service itself on real tmux servers, with fake Codex and Claude
// Code programs found on the login PATH through npm-style links ("bin/codex" -> the package's
// script), as an npm installation lays them out.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "fake_agents.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal::testing {

namespace agentfs = std::filesystem;

// A tmux command against a socket, outside the service; its standard output without the last
// line end.
inline std::string agentAskTmux(const std::string& socket, std::vector<std::string> arguments) {
    // "-S" names the socket, so the command reaches the server behind that path and not the user's
    // default tmux server.
    arguments.insert(arguments.begin(), {tmuxProgram, "-S", socket});
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    process::RunResult result = process::run(arguments, options);
    std::string output(result.output.begin(), result.output.end());
    // Drops all line feeds at the end, so "a\n\n" gives "a". The exit status is not looked at, so
    // a tmux command that fails gives whatever it had printed to standard output.
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// Holds one service, its two fake agents and the socket of each session it created. The
// destructor's body runs before the members are destroyed, so the tmux servers are ended while
// access_ still exists.
class AgentSessionsFixture {
  public:
    using Sessions = TerminalSessionsTestAccess;

    // The configuration callback runs first, then both fakes are installed, and only then is the
    // service turned on, so the programs are in place before it can look for them.
    explicit AgentSessionsFixture(std::string shell = "/bin/sh")
        : access_(std::make_unique<Sessions>([shell](TerminalSessions::Configuration& c) {
              c.shell = shell;
              const agentfs::path base = c.root.parent_path();
              // The folder with the links comes first, so "codex" and "claude" resolve to the
              // fakes even where /usr/bin has programs of the same name.
              c.environment = {{"PATH", (base / "bin").string() + ":/usr/bin:/bin"},
                               {"CLAUDECODE", "1"},
                               {"CODEX_THREAD_ID", "thread"},
                               {"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "other"}};
          })),
          access(*access_) {
        const agentfs::path base = access.folder.path();
        codex = installFake("codex", base / "lib/node_modules/@openai/codex/bin/codex.js",
                            "codex-cli 0.155.1");
        claude = installFake("claude", base / "lib/node_modules/@anthropic-ai/claude-code/cli.js",
                             "2.1.348 (Claude Code)");
        access.turnOnAndRestore();
    }
    ~AgentSessionsFixture() {
        for (const std::string& socket : sockets)
            agentAskTmux(socket, {"kill-server"});
    }

    // A fake reached through "bin/<name>", a link to its script.
    FakeAgentProgram installFake(const std::string& name, const agentfs::path& script,
                                 const std::string& version, bool hangOnVersion = false) {
        // The hash of the script's path keeps the records of two fakes with the same name but
        // different scripts apart.
        const std::string records =
            "records-" + name + "-" + std::to_string(std::hash<std::string>{}(script.string()));
        FakeAgentProgram fake =
            FakeAgentProgram::write(script, access.folder / records, {version, hangOnVersion});
        const agentfs::path link = access.folder / "bin" / name;
        agentfs::create_directories(link.parent_path());
        // create_symlink fails on an existing name, so the old link goes first. Installing a name
        // again therefore points it at the new script; remove takes away the link itself, not the
        // script behind it.
        agentfs::remove(link);
        agentfs::create_symlink(script, link);
        return fake;
    }
    const FakeAgentProgram& fakeOf(TerminalProvider provider) const {
        // Any provider other than codex gives the claude fake, shell included.
        return provider == TerminalProvider::codex ? codex : claude;
    }

    Sessions::Runtime& create(TerminalProvider provider, const std::string& directory = "/",
                              std::optional<std::string> resume = std::nullopt) {
        const std::string id = Uuid::random().text();
        // Noted before the session is created, so the destructor also reaches a server left behind
        // by a create that throws.
        sockets.push_back(TerminalFiles::shortTmuxSocketPath(id, access.service->root()));
        TerminalCommand command(TerminalCommand::Action::create);
        command.provider = provider;
        command.size = TerminalSize{80, 24};
        command.directory = directory;
        command.name = "Agent";  // the folder's name may hold control characters
        access.create(std::move(command), "owner-a", id, std::move(resume));
        // Looks the session up by the id chosen above, so create must have registered the runtime
        // by the time it returns.
        return *access.runtime(id);
    }
    std::string socketOf(const Sessions::Runtime& runtime) const {
        return TerminalFiles::tmuxSocketPath(runtime.session.id, access.folder / "Terminals");
    }
    std::string tmux(const Sessions::Runtime& runtime, std::vector<std::string> arguments) {
        return agentAskTmux(socketOf(runtime), std::move(arguments));
    }
    std::string paneValue(const Sessions::Runtime& runtime, const std::string& format) {
        // "-p" prints the expanded format instead of showing it in a client, so a format such as
        // "#{pane_pid}" comes back as text.
        return tmux(runtime, {"display-message", "-p", "-t", runtime.session.tmuxName(), format});
    }
    // Waits until the fake has recorded a launch.
    void waitForLaunch(const FakeAgentProgram& fake) {
        access.driveUntil([&] { return fake.launched(); });
    }
    std::map<TerminalToolRole, std::string> tools(TerminalProvider provider) {
        // Uses the service's own environment and shell, so the lookup goes through the same PATH
        // that leads to the fakes.
        return TerminalToolPreparation::preflight(provider, access.folder / "Terminals",
                                                  access.environment(), access.service->shellPath(),
                                                  std::string(tmuxProgram));
    }

  private:
    // Must stay declared before access: members are initialized in declaration order, and access
    // is bound to *access_.
    std::unique_ptr<Sessions> access_;

  public:
    Sessions& access;
    FakeAgentProgram codex;
    FakeAgentProgram claude;
    std::vector<std::string> sockets;
};

}  // namespace corvane::terminal::testing
