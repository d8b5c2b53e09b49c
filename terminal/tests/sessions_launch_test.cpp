// The launch commands of the agents, run by a real login shell, agent sessions created by the
// service on real tmux servers, and the replacement of a running session's server.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent_sessions_fixture.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/shell.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using testing::AgentSessionsFixture;
using testing::FakeAgentProgram;

// A missing file reads as empty text, so a comparison with the expected contents fails with a
// readable difference instead of an exception.
std::string launchFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a launch as the pane's login shell would: "sh -c <launch> <args...>".
void runLaunch(const TerminalSessionsTestAccess::ProviderLaunch& launch) {
    // With "sh -c", the first word after the script becomes $0 and the next one $1. launch.args
    // therefore starts with a name, "corvane", and the folder follows as $1.
    std::vector<std::string> command{"/bin/sh", "-c", launch.launch};
    command.insert(command.end(), launch.args.begin(), launch.args.end());
    process::RunOptions options;
    // The small fixed PATH hides the tester's own, so an approved-bin folder at its front can only
    // come from the launch itself.
    options.environment = {"PATH=/usr/bin:/bin"};
    process::run(command, options);
}

// The arguments are ignored. The fixed answer replaces asking the programs what they support,
// which keeps the expected hook arguments the same on every machine.
TerminalProviderHooks::Probe fixedProbe(TerminalProvider, const std::string&,
                                        const TerminalProviderHooks::Environment&) {
    return {};  // no notification hooks, no "--no-daemon"
}

// One combination of agent and options. approvedBin supplies a further tool besides the agent,
// which makes the launch put the session's approved-bin folder on PATH; deck supplies a slides
// file, which leads to a first prompt only for a new Codex session.
struct LaunchCase {
    const char* name;
    TerminalProvider provider;
    bool resume;
    bool approvedBin;
    bool unattended;
    bool deck;
};

struct AgentLaunch : ::testing::Test, AgentSessionsFixture {};

TEST_F(AgentLaunch, CommandsAndArgumentsRunTheAgentWithTheFolderAndArgumentsIntact) {
    access.setAgentProber(&fixedProbe);
    // A program folder and a conversation with single quotes are passed intact.
    const fs::path npmBin = access.folder / "npm's bin";
    fs::create_directories(npmBin);
    const fs::path codexLink = npmBin / "codex";
    const fs::path claudeLink = npmBin / "claude";
    // The agents are reached through links, so the test can tell two paths apart: the launch
    // command keeps the link's path, while the reported executable is the resolved target.
    fs::create_symlink(codex.script, codexLink);
    fs::create_symlink(claude.script, claudeLink);
    const fs::path directory = access.folder / "work 'dir'";
    fs::create_directories(directory);
    const fs::path deck = access.folder / "deck" / "slides.md";
    fs::create_directories(deck.parent_path());
    std::ofstream(deck) << "# Slides\n";
    const std::string conversation = "conv-1_A";
    const std::string helper = "/usr/bin/true";

    const LaunchCase cases[] = {
        {"codex new", TerminalProvider::codex, false, false, false, true},
        {"codex resumed, approved-bin", TerminalProvider::codex, true, true, true, false},
        {"codex new, approved-bin, unattended", TerminalProvider::codex, false, true, true, false},
        {"claude new", TerminalProvider::claude, false, false, false, false},
        {"claude resumed, unattended", TerminalProvider::claude, true, false, true, true},
        {"claude new, approved-bin, unattended", TerminalProvider::claude, false, true, true,
         false},
    };
    for (const LaunchCase& item : cases) {
        SCOPED_TRACE(item.name);
        const TerminalProviderAccessMode mode = item.unattended
                                                    ? TerminalProviderAccessMode::unattended
                                                    : TerminalProviderAccessMode::standard;
        // The access mode is a setting of the service and not an argument of the launch, so it has
        // to be set before the launch is built. Doing so in every round also clears the mode of
        // the previous case.
        access.drive(access.service->setProviderAccessMode(mode));
        // A new id gives each case its own session folder, so settings or an approved-bin folder
        // from an earlier case cannot satisfy the checks.
        const std::string id = Uuid::random().text();
        TerminalSessionsTestAccess::ToolPaths tools{
            {TerminalToolRole::tmux, testing::tmuxProgram},
            {TerminalToolRole::codex, codexLink.string()},
            {TerminalToolRole::claude, claudeLink.string()}};
        // Any executable will do here. What matters is that a tool besides tmux and the agents is
        // present.
        if (item.approvedBin) tools[TerminalToolRole::ripgrep] = "/usr/bin/true";
        TerminalAgentOptions options;
        options.model = "model-x";
        if (item.deck) options.deckFile = deck.string();
        std::optional<std::string> resume;
        if (item.resume) resume = conversation;

        const auto launch =
            access.providerLaunch(item.provider, directory.string(), id, tools, resume, options);

        // The folder is quoted as a literal, while $PATH stands in double quotes so that the shell
        // expands it when the launch runs.
        const std::string prefix =
            item.approvedBin
                ? "export PATH=" +
                      shellQuote((access.sessionFolder(id) / "approved-bin").string()) +
                      ":\"$PATH\"; "
                : "";
        // The expected options come from the same function as the real ones, so the checks below
        // are about where they are placed and that they arrive intact, not about their wording.
        const AgentArguments agentArguments = options.arguments(
            item.provider, directory.string(), item.resume, files::homeFolder().string());
        // Two lists are built side by side: what the launch passes to the shell, and what the
        // agent should see once the shell has used up its own share.
        std::vector<std::string> expected{"corvane", directory.string()};
        std::vector<std::string> received;  // what the program itself is given
        if (item.provider == TerminalProvider::codex) {
            // A single quote inside a quoted path closes the quotes, adds '"'"' and opens them
            // again, so npm's becomes npm'"'"'s. If cd fails, the shell exits and the agent never
            // starts in a wrong folder; shift then removes the folder so that "$@" holds the
            // agent's arguments alone.
            EXPECT_EQ(launch.launch, "cd -- \"$1\" || exit; shift; " + prefix + "exec '" +
                                         access.folder.path().string() + "/npm'\"'\"'s bin/codex'" +
                                         (item.resume ? " --no-alt-screen resume 'conv-1_A'"
                                                      : " --no-alt-screen") +
                                         " \"$@\"");
            const auto hooks = TerminalProviderHooks::codexArguments(helper, mode, false, false);
            expected.insert(expected.end(), hooks.begin(), hooks.end());
            // Unattended mode adds four words to the six that are passed in standard mode.
            EXPECT_EQ(hooks.size(), item.unattended ? 10u : 6u);
            // These words are part of the command text and not of launch.args, so they are missing
            // from expected and have to be added here.
            received = {"--no-alt-screen"};
            if (item.resume) received.insert(received.end(), {"resume", conversation});
        } else {
            // After the folder is shifted away, the session and the settings path are the next two
            // parameters. They are saved in variables and removed by "shift 2"; otherwise "$@"
            // would pass them to the agent a second time.
            EXPECT_EQ(launch.launch,
                      "cd -- \"$1\" || exit; shift; session=\"$1\"; settings=\"$2\"; shift 2; " +
                          prefix + "exec '" + access.folder.path().string() +
                          "/npm'\"'\"'s bin/claude' " +
                          (item.resume ? "--resume" : "--session-id") +
                          " \"$session\" --settings \"$settings\" \"$@\"");
            // The words at index 2 and 3 are used below, so a shorter list has to end the test
            // here.
            ASSERT_GE(launch.args.size(), 4u);
            // A resumed session must carry the given conversation. A new one gets an id that
            // cannot be predicted, so its form is checked and its value is taken from the launch
            // for the comparisons that follow.
            if (item.resume)
                EXPECT_EQ(launch.args[2], conversation);
            else
                EXPECT_TRUE(TerminalSession::validID(launch.args[2])) << launch.args[2];
            const fs::path settings = access.sessionFolder(id) / "claude-settings.json";
            expected.insert(expected.end(), {launch.args[2], settings.string()});
            EXPECT_EQ(launchFileText(settings),
                      asText(TerminalProviderHooks::claudeSettings(helper, false)));
            // The flag comes after the settings and before the user's options, and the order
            // matters because the lists are compared word by word.
            if (item.unattended) expected.push_back("--dangerously-skip-permissions");
            received = {item.resume ? "--resume" : "--session-id", launch.args[2], "--settings",
                        settings.string()};
        }
        expected.insert(expected.end(), agentArguments.options.begin(),
                        agentArguments.options.end());
        if (item.provider == TerminalProvider::codex && agentArguments.firstPrompt)
            expected.push_back(*agentArguments.firstPrompt);
        // Two cases have a deck, but only "codex new" gets a first prompt: "claude resumed,
        // unattended" has one too and must not start with it.
        EXPECT_EQ(item.deck && !item.resume && item.provider == TerminalProvider::codex,
                  agentArguments.firstPrompt.has_value());
        EXPECT_EQ(launch.args, expected);
        EXPECT_EQ(launch.executable, fs::canonical(fakeOf(item.provider).script).string());

        // The login shell hands the program exactly these words, in the folder.
        fakeOf(item.provider).forget();
        fakeOf(item.provider).exitOnce();
        runLaunch(launch);
        // For Codex the first two words, the name and the folder, were used up by the shell. For
        // Claude the session and the settings path were used up too and already stand in received,
        // so four are skipped.
        received.insert(received.end(),
                        expected.begin() + (item.provider == TerminalProvider::codex ? 2 : 4),
                        expected.end());
        EXPECT_EQ(fakeOf(item.provider).arguments(), received);
        EXPECT_EQ(fakeOf(item.provider).folder(), directory.string());
        // The comparison works in both directions: with a further tool the approved-bin folder
        // must come first on PATH, and without one it must not be there.
        EXPECT_EQ(fakeOf(item.provider).environment().contains("PATH") &&
                      fakeOf(item.provider)
                          .environment()
                          .at("PATH")
                          .starts_with((access.sessionFolder(id) / "approved-bin").string() + ":"),
                  item.approvedBin);
    }
}

TEST_F(AgentLaunch, AnAgentWithoutItsApprovedProgramIsUnavailable) {
    // tmux alone is approved, so the refusal concerns the missing agent program and not a missing
    // tmux.
    const TerminalSessionsTestAccess::ToolPaths tools{
        {TerminalToolRole::tmux, testing::tmuxProgram}};
    for (TerminalProvider provider : {TerminalProvider::codex, TerminalProvider::claude}) {
        try {
            // The exception has to come while the launch is being built, before any command exists
            // that could be run.
            access.providerLaunch(provider, "/", Uuid::random().text(), tools);
            ADD_FAILURE() << "launched without an approved program";
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::unavailable);
        }
    }
}

// The service's own create, with dash and with bash as the login shell, in a folder whose name
// means something to tmux formats and to shells.
struct AgentCreate : ::testing::TestWithParam<const char*>, AgentSessionsFixture {
    // The parameter is already set when the fixture is constructed, so it can be passed on as the
    // login shell.
    AgentCreate() : AgentSessionsFixture(GetParam()) {}
};

TEST_P(AgentCreate, TheAgentGetsExactlyTheFolderArgumentsAndEnvironmentAndIsThePanesProcess) {
    // tmux would run the text in #(...) and a shell the text in $(...), each leaving a file of its
    // own, x or y, as evidence. The quotes, the semicolon and the final newline break a command
    // that inserts the name without proper quoting.
    const fs::path folder = access.folder / "it's #(touch x) $(touch y); \"q\"\n";
    fs::create_directories(folder);
    const std::string helper = "/usr/bin/true";
    for (TerminalProvider provider : {TerminalProvider::codex, TerminalProvider::claude}) {
        SCOPED_TRACE(providerTitle(provider));
        const FakeAgentProgram& fake = fakeOf(provider);
        TerminalSessionsTestAccess::Runtime& runtime = create(provider, folder.string());
        waitForLaunch(fake);

        EXPECT_EQ(fake.folder(), folder.string());
        std::vector<std::string> expected;
        if (provider == TerminalProvider::codex) {
            expected = {"--no-alt-screen"};
            // The prober is not replaced in this test, so the fake programs are really asked, and
            // both abilities they report are expected to be used.
            const auto hooks = TerminalProviderHooks::codexArguments(
                helper, TerminalProviderAccessMode::standard, true, true);
            expected.insert(expected.end(), hooks.begin(), hooks.end());
        } else {
            const fs::path settings =
                access.sessionFolder(runtime.session.id) / "claude-settings.json";
            const std::vector<std::string> arguments = fake.arguments();
            // Standard mode adds no permission flag, so there are exactly four words; the check
            // also guards the index used next.
            ASSERT_EQ(arguments.size(), 4u);
            EXPECT_TRUE(TerminalSession::validID(arguments[1]));
            expected = {"--session-id", arguments[1], "--settings", settings.string()};
            EXPECT_EQ(launchFileText(settings),
                      asText(TerminalProviderHooks::claudeSettings(helper, true)));
        }
        EXPECT_EQ(fake.arguments(), expected);
        EXPECT_EQ(runtime.session.executable, fs::canonical(fake.script).string());

        const auto environment = fake.environment();
        const std::map<std::string, std::string> wanted{
            {"HOME", files::homeFolder().string()},
            {"USER", files::userAccount().name},
            {"LOGNAME", files::userAccount().name},
            {"SHELL", access.service->shellPath()},
            {"CORVANE_SESSION_ID", runtime.session.id},
            {"CORVANE_TERMINAL_ROOT", (access.folder / "Terminals").string()},
            {"CORVANE_TERMINAL_HELPER", helper},
            {"COLORTERM", "truecolor"}};
        // tmux itself sets TERM_PROGRAM to its own name in every pane.
        for (const auto& [name, value] : wanted) {
            // at() throws for a missing name, so presence is checked first and the failure then
            // names the variable.
            ASSERT_TRUE(environment.contains(name)) << name;
            EXPECT_EQ(environment.at(name), value) << name;
        }
        for (const char* name :
             {"CLAUDECODE", "CODEX_THREAD_ID", "CODEX_INTERNAL_ORIGINATOR_OVERRIDE"})
            EXPECT_FALSE(environment.contains(name)) << name;

        // The login shell has to replace itself with the agent. If it stayed as the parent, the
        // pane's process id would be the shell's, and inspecting or signalling the pane would miss
        // the agent.
        EXPECT_EQ(paneValue(runtime, "#{pane_pid}"), fake.pid());
    }
    // A touch run by mistake would write to the current folder of whichever process ran it, so the
    // pane's folder, the test's folder and the test's own current folder are all searched.
    for (const fs::path& place : {folder, access.folder.path(), fs::current_path()}) {
        EXPECT_FALSE(fs::exists(place / "x")) << place;
        EXPECT_FALSE(fs::exists(place / "y")) << place;
    }
}

INSTANTIATE_TEST_SUITE_P(LoginShells, AgentCreate, ::testing::Values("/bin/sh", "/bin/bash"));

// Whether a process has ended (a zombie counts as ended).
bool launchProcessEnded(const std::string& pid) {
    // The call goes through syscall() and so needs no wrapper from the C library. ESRCH means that
    // the process is gone completely; any other error says nothing about its end and counts as
    // still running.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
    if (descriptor < 0) return errno == ESRCH;
    pollfd watched{descriptor, POLLIN, 0};
    // A pidfd becomes readable when its process terminates, even before the parent has collected
    // it, which is why a zombie counts as ended. The zero timeout makes this a question and not a
    // wait.
    const bool ended = ::poll(&watched, 1, 0) == 1;
    ::close(descriptor);
    return ended;
}

struct ServerReplacement : ::testing::Test, AgentSessionsFixture {
    using Runtime = TerminalSessionsTestAccess::Runtime;
    // The clients are kept here so that they stay attached for the rest of the test and the
    // destructor can end them before the fixture is taken down.
    std::vector<process::Child> attachedClients;

    ~ServerReplacement() override {
        for (process::Child& child : attachedClients)
            child.terminate(std::chrono::milliseconds(100));
    }

    // A running fake Codex session, the launch that resumes conversation "conv-9" in it, and
    // its tools.
    struct Prepared {
        // Not owned: it points at the service's runtime and holds only as long as the session
        // does.
        Runtime* runtime;
        TerminalSessionsTestAccess::ProviderLaunch launch;
        TerminalSessionsTestAccess::ToolPaths tools;
        std::string serverPID;
    };
    Prepared prepare() {
        Runtime& runtime = create(TerminalProvider::codex);
        waitForLaunch(codex);
        // The fake has just recorded its first start. Once that is forgotten, launched() and
        // waitForLaunch() speak of the replacement alone.
        codex.forget();
        auto tools = this->tools(TerminalProvider::codex);
        auto launch = access.providerLaunch(TerminalProvider::codex, "/", runtime.session.id, tools,
                                            std::string("conv-9"));
        // The old server's process id is kept so that a test can tell afterwards whether that
        // server survived.
        return {&runtime, launch, tools, paneValue(runtime, "#{pid}")};
    }
    // True means that a new server took over, false that the old one was left alone because
    // somebody else is in control. Failures are thrown and are not folded into the result.
    std::optional<bool> replace(Prepared& prepared, std::optional<std::string> lease) {
        auto done =
            access.replaceServer(prepared.runtime->session.id, prepared.tools,
                                 prepared.launch.launch, prepared.launch.args, std::move(lease));
        return testing::driveUntilReady(access.test, done);
    }
    void attachPlainClient(Runtime& runtime) {
        process::SpawnOptions options;
        // All three streams are connected to a terminal because a plain tmux attach refuses to run
        // without one.
        options.input = options.output = options.errorOutput = process::Stream::terminal;
        options.environment = {"TERM=xterm", "PATH=/usr/bin:/bin"};
        attachedClients.push_back(
            process::Child::spawn({testing::tmuxProgram, "-S", socketOf(runtime), "attach-session",
                                   "-t", runtime.session.tmuxName()},
                                  options));
        access.driveUntil([&] {
            const std::string clients =
                tmux(runtime, {"list-clients", "-F", "#{client_control_mode}"});
            return clients.find('0') != std::string::npos;
        });
    }
    std::string controllerOption(Runtime& runtime) {
        return tmux(runtime, {"show-options", "-v", "-t", runtime.session.tmuxName(),
                              "@corvane-controller"});
    }
};

TEST_F(ServerReplacement, AnotherControllerKeepsTheServerAsItIs) {
    const std::string lease = Uuid::random().text();
    // The last two rows mirror each other: the caller's lease first disagrees with the tmux option
    // while the runtime agrees, then with the runtime while the option agrees. Either mismatch has
    // to be enough on its own.
    const struct {
        const char* name;
        std::optional<std::string> option;  // "@corvane-controller" before
        bool plainClient;
        std::optional<std::string> runtimeLease;
        std::optional<std::string> lease;  // the caller's
    } cases[] = {
        {"the Mac controls it", "mac", false, std::nullopt, std::nullopt},
        {"a terminal window is attached", std::nullopt, true, std::nullopt, std::nullopt},
        {"the option holds another lease", Uuid::random().text(), false, lease, lease},
        {"the runtime holds another lease", lease, false, Uuid::random().text(), lease},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Prepared prepared = prepare();
        Runtime& runtime = *prepared.runtime;
        if (item.option)
            tmux(runtime, {"set-option", "-t", runtime.session.tmuxName(), "@corvane-controller",
                           *item.option});
        if (item.plainClient) attachPlainClient(runtime);
        runtime.lease = item.runtimeLease;
        // The client and the collector are remembered because a refusal must not even briefly
        // detach the session; a reconnect would replace them although the server kept its process
        // id.
        const auto client = runtime.client;
        const Uuid collector = runtime.collectorID;

        EXPECT_EQ(replace(prepared, item.lease), std::optional<bool>(false));
        EXPECT_EQ(runtime.client, client);
        EXPECT_EQ(runtime.collectorID, collector);
        EXPECT_FALSE(runtime.replacingServer);
        EXPECT_EQ(paneValue(runtime, "#{pid}"), prepared.serverPID);
        // The first start was forgotten in prepare(), so a recorded launch here would mean that
        // the new command ran after all.
        EXPECT_FALSE(codex.launched());
    }
}

TEST_F(ServerReplacement, ANewServerRunsTheLaunchWithTheControllerOptionOfTheMomentOrNone) {
    const std::string lease = Uuid::random().text();
    const struct {
        const char* name;
        std::optional<std::string> lease;
        bool revoked;
        bool disabled;
        std::string option;  // "@corvane-controller" afterwards
    } cases[] = {
        {"with the caller's lease", lease, false, false, lease},
        {"owner revoked", std::nullopt, true, false, "revoked"},
        {"terminals off", std::nullopt, false, true, "disabled"},
        {"no lease", std::nullopt, false, false, ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Prepared prepared = prepare();
        Runtime& runtime = *prepared.runtime;
        const std::string id = runtime.session.id;
        // The lease is set both in tmux and in the runtime, since a replacement is refused when
        // either of them disagrees with the caller.
        if (item.lease) {
            tmux(runtime, {"set-option", "-t", runtime.session.tmuxName(), "@corvane-controller",
                           *item.lease});
            runtime.lease = item.lease;
        }
        // The mark is set by hand so that finding it cleared below shows the work of the
        // replacement.
        runtime.fromEarlierHelper = true;
        // Neither a revoked owner nor disabled terminals stop the replacement. The state at this
        // moment decides what the new server's option says, so that the new server does not come
        // up open to control.
        if (item.revoked) access.revoke(runtime.session.owner);
        if (item.disabled) access.disable();

        EXPECT_EQ(replace(prepared, item.lease), std::optional<bool>(true));
        waitForLaunch(codex);
        EXPECT_EQ(socketOf(runtime),
                  TerminalFiles::shortTmuxSocketPath(id, access.service->root()));
        // The flag files record that the session now has a server of its own at the short path.
        for (const char* flag : {"dedicated-tmux.json", "short-tmux.json"})
            EXPECT_EQ(launchFileText(access.sessionFolder(id) / flag), "true");
        EXPECT_TRUE(launchProcessEnded(prepared.serverPID));
        const std::vector<std::string> arguments = codex.arguments();
        ASSERT_GE(arguments.size(), 3u);
        // Only the first three words are compared, because the hook arguments follow them and are
        // covered by the launch test.
        EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 3),
                  (std::vector<std::string>{"--no-alt-screen", "resume", "conv-9"}));
        EXPECT_EQ(paneValue(runtime, "#{pane_pid}"), codex.pid());
        EXPECT_EQ(controllerOption(runtime), item.option);
        EXPECT_TRUE(access.drive(runtime.client->isRunning()));
        EXPECT_FALSE(runtime.replacingServer);
        EXPECT_FALSE(runtime.fromEarlierHelper);
        EXPECT_EQ(runtime.session.state, TerminalSession::State::running);
        codex.forget();
        // Terminals are switched on again and the revocation is lifted, so that the next case can
        // create its session.
        access.enable();
        access.drive(access.service->resetAuthorization());
    }
}

// A tmux that ignores "kill-server", so that the old server survives.
std::string launchTmuxWithoutKillServer(const fs::path& base) {
    const fs::path script = base / "tmux-without-kill-server";
    // The wrapper looks for the word among all arguments because options such as "-S" and the
    // socket come before the command. It exits with 0, so the caller sees a successful kill;
    // everything else is handed to the real tmux unchanged.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = kill-server ] && exit 0; "
                             "done\nexec "
                          << testing::tmuxProgram << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
}

TEST_F(ServerReplacement, ASurvivingServerFailsAfterFiveSecondsAndTheNextMonitorPassReattaches) {
    Prepared prepared = prepare();
    Runtime& runtime = *prepared.runtime;
    // The service's own tmux commands now go through a wrapper that drops "kill-server".
    const std::string wrapper = launchTmuxWithoutKillServer(access.folder.path());
    // The wrapper is installed only after prepare(), so the session was created by the real tmux
    // and only the replacement meets the server that will not end.
    access.setTmux(wrapper);

    auto done = access.replaceServer(runtime.session.id, prepared.tools, prepared.launch.launch,
                                     prepared.launch.args, std::nullopt);
    access.driveUntil([&] { return runtime.replacingServer; });
    std::chrono::milliseconds advanced{0};
    // Real processes and the test's clock run side by side. Each pass first allows 20 ms of real
    // time for tmux to answer and only then moves the clock by half a second; without the pause
    // the clock could run out before a reply arrives.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        access.test.runReady();
        if (done.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
        access.test.advance(std::chrono::milliseconds(500));
        advanced += std::chrono::milliseconds(500);
        // The limit counts the test's own time, so a replacement that never gives up ends the test
        // instead of looping forever.
        ASSERT_LT(advanced, std::chrono::seconds(60));
    }
    try {
        done.get();
        ADD_FAILURE() << "the replacement succeeded";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.errorDescription(), TerminalSessions::serverSurvived);
    }
    // Nine steps of 500 ms are 4500 ms, one step less than the five seconds, which leaves room for
    // where the steps fall.
    EXPECT_GE(advanced, std::chrono::milliseconds(4500));
    // The old server and its agent are still alive, so the session must not be marked as failed,
    // and the new launch must not have started beside it.
    EXPECT_EQ(runtime.session.state, TerminalSession::State::running);
    EXPECT_FALSE(runtime.replacingServer);
    EXPECT_FALSE(launchProcessEnded(prepared.serverPID));
    EXPECT_FALSE(codex.launched());

    EXPECT_TRUE(access.refreshProcess(runtime.session.id));
    access.driveUntil([&] { return access.drive(runtime.client->isRunning()); });
    // The same process id shows that the monitor pass connected to the surviving server and did
    // not start another.
    EXPECT_EQ(paneValue(runtime, "#{pid}"), prepared.serverPID);
}

TEST_F(ServerReplacement, AForeignFileAtTheShortPathFailsTheSessionWithItsJournalEnded) {
    // A session on a server inside its folder (no flag files), so the short path is not its own.
    TerminalSession session = TerminalSessionsTestAccess::sessionRecord();
    session.provider = TerminalProvider::codex;
    Runtime& runtime = access.addRuntime(session);
    const std::string socket = (access.sessionFolder(session.id) / "tmux.sock").string();
    sockets.push_back(socket);
    // "-f /dev/null" keeps the tester's own tmux configuration out, "-C" makes this the control
    // client that the runtime talks through, and cat keeps the pane open.
    std::vector<std::string> arguments{
        "-S", socket, "-f", "/dev/null", "-C", "new-session", "-s", session.tmuxName(),
        "-x", "80",   "-y", "24",        "cat"};
    TmuxControlClient::Environment environment{{"PATH", "/usr/bin:/bin"}};
    access.drive(runtime.client->start(
        testing::tmuxProgram, arguments, environment,
        [](Bytes) -> asio::awaitable<void> { co_return; },
        [](std::string) -> asio::awaitable<void> { co_return; }));
    const std::string shortSocket =
        TerminalFiles::shortTmuxSocketPath(session.id, access.service->root());
    // An ordinary file now occupies the path where the new server's socket would go.
    std::ofstream(shortSocket) << "not a socket";
    auto tools = this->tools(TerminalProvider::codex);
    auto launch = access.providerLaunch(TerminalProvider::codex, "/", session.id, tools,
                                        std::string("conv-9"));
    // The parts are put together by hand because prepare() would create its session through the
    // service, not on the server started above.
    Prepared prepared{&runtime, launch, tools,
                      testing::agentAskTmux(socket, {"display-message", "-p", "#{pid}"})};

    try {
        replace(prepared, std::nullopt);
        ADD_FAILURE() << "the replacement succeeded";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage);
    }
    // Unlike with a surviving server, the session ends as failed here, so the controller and the
    // lease have to go as well: nobody may appear to control a session that no longer runs.
    EXPECT_EQ(runtime.session.state, TerminalSession::State::failed);
    EXPECT_EQ(runtime.session.failure, std::string(TerminalSessions::restartFailed));
    EXPECT_FALSE(runtime.session.controller);
    EXPECT_FALSE(runtime.lease);
    EXPECT_FALSE(runtime.replacingServer);
    // back() on an empty list is undefined, so an empty journal has to end the test before the
    // next check.
    ASSERT_FALSE(runtime.journal->events().empty());
    EXPECT_EQ(runtime.journal->events().back().kind, TerminalEvent::Kind::exit);
    // The file does not belong to the session, so it must be neither deleted nor overwritten to
    // make room for the socket.
    EXPECT_EQ(launchFileText(shortSocket), "not a socket");
    // The failure must also be on disk; a restore would otherwise read a record that still calls
    // the session running.
    const auto stored = TerminalFiles::read<TerminalSession>(
        access.sessionFolder(session.id) / "session.json", TerminalFiles::sessionRecordLimit);
    EXPECT_EQ(stored.state, TerminalSession::State::failed);
}

}  // namespace
}  // namespace corvane::terminal
