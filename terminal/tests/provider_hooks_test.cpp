/*
 * Checks what Codex and Claude Code are given so that they call the terminal's helper on their
 * events, and what is made of those calls. The first tests compare commands, launch arguments and
 * settings; the next run fake scripts, and then the real programs in tmux, to see how versions and
 * options are probed. The payload tests work on a session record on disk: recordIdentity ties a
 * conversation to the session, and notification reports events only after that. A test therefore
 * has to bind before it can expect an event.
 */
#include "corvane/terminal/provider_hooks.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/shell.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/agent_options.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Hooks = TerminalProviderHooks;
using namespace std::chrono_literals;

// Only PATH is set, so a fake script sees nothing of the environment the tests run in, yet still
// finds standard tools such as sleep.
const Hooks::Environment plainEnvironment{{"PATH", "/usr/bin:/bin"}};

struct ProviderHooksFixture : ::testing::Test {
    testing::TempFolder folder;

    // FakeAgentScript: a shell script standing in for an agent program.
    std::string fakeAgentScript(const std::string& name, const std::string& body) {
        // The name may lead through a subfolder, which has to exist before the call. The temporary
        // stream closes at the end of its statement, before the script is run; Linux refuses to
        // execute a file that is still open for writing.
        const fs::path path = folder / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
};

TEST(ProviderHooks, HookCommandsQuoteTheHelperForTheShell) {
    // The path goes in single quotes, where the shell expands nothing. The session variable stays
    // in double quotes: it is expanded when the hook runs, and a value with spaces remains one
    // word.
    EXPECT_EQ(Hooks::command("/opt/bin/corvane-terminal"),
              "'/opt/bin/corvane-terminal' hook \"$CORVANE_SESSION_ID\"");
    // A single quote cannot be escaped inside single quotes, so the quoted part is closed, the
    // quote itself is given in double quotes, and a new quoted part is opened.
    EXPECT_EQ(Hooks::notificationCommand("/it's/helper"),
              "'/it'\"'\"'s/helper' notification-hook \"$CORVANE_SESSION_ID\"");
}

TEST_F(ProviderHooksFixture, TheShellRunsTheHookCommandWithThePathUnchangedAndTheSessionID) {
    // The folder name holds a single quote, double quotes and a command substitution, each of
    // which would change or break the path if the shell were to interpret it.
    fs::create_directories(folder / "it's \"odd\" $(x)");
    const std::string helper =
        fakeAgentScript("it's \"odd\" $(x)/helper", "printf '%s|' \"$0\" \"$@\"");
    for (const auto& [command, word] :
         {std::pair{Hooks::command(helper), "hook"},
          std::pair{Hooks::notificationCommand(helper), "notification-hook"}}) {
        process::RunOptions options;
        // The value has a space and a dollar sign, and the script gets it back as the one word ABC
        // $HOME, so it is neither split nor expanded a second time. printf repeats its format for
        // each argument, which is why every word in the output ends with a bar.
        options.environment = {"PATH=/usr/bin:/bin", "CORVANE_SESSION_ID=ABC $HOME"};
        const process::RunResult result = process::run({"/bin/sh", "-c", command}, options);
        EXPECT_TRUE(result.status.succeeded());
        EXPECT_EQ(result.output, helper + "|" + word + "|ABC $HOME|");
    }
}

TEST(ProviderHooks, CodexArgumentsFollowTheFlagsAndTheAccessMode) {
    const std::string helper = "/Users/a/corvane-terminal";
    // The command is a string literal inside the config value, so its own double quotes carry
    // backslashes, while the single quotes around the path need none.
    const std::string hook =
        R"([{hooks=[{type="command",command="'/Users/a/corvane-terminal' hook \"$CORVANE_SESSION_ID\"",timeout=3}]}])";
    const std::string notify =
        R"("'/Users/a/corvane-terminal' notification-hook \"$CORVANE_SESSION_ID\"")";
    const std::vector<std::string> plain{"--config", "tui.animations=false",
                                         "--config", "hooks.SessionStart=" + hook,
                                         "--config", "hooks.UserPromptSubmit=" + hook};
    EXPECT_EQ(Hooks::codexArguments(helper, TerminalProviderAccessMode::standard, false, false),
              plain);

    // The vectors are compared whole, so order counts: the daemon flag first, then the six plain
    // words, six for the three notification hooks and four for unattended access, 1 + 6 + 6 + 4 =
    // 17.
    std::vector<std::string> full{"--no-daemon"};
    full.insert(full.end(), plain.begin(), plain.end());
    const std::string notifyHook =
        "[{hooks=[{type=\"command\",command=" + notify + ",timeout=3}]}]";
    full.insert(
        full.end(),
        {"--config", "hooks.Stop=" + notifyHook, "--config",
         "hooks.PermissionRequest=" + notifyHook, "--config",
         R"(hooks.PreToolUse=[{matcher="^(request_user_input|request_user_input_async)$",hooks=[{type="command",command=)" +
             notify + ",timeout=3}]}]",
         "--sandbox", "danger-full-access", "--ask-for-approval", "never"});
    // Of the two flags, the first adds the notification hooks and the second the daemon option.
    const auto unattended =
        Hooks::codexArguments(helper, TerminalProviderAccessMode::unattended, true, true);
    EXPECT_EQ(unattended.size(), 17u);
    EXPECT_EQ(unattended, full);

    // Each flag on its own adds only its own part.
    EXPECT_EQ(Hooks::codexArguments(helper, TerminalProviderAccessMode::standard, false, true),
              std::vector<std::string>(full.begin(), full.begin() + 7));
    // Six plain words and the four access words, with neither flag set.
    EXPECT_EQ(
        Hooks::codexArguments(helper, TerminalProviderAccessMode::unattended, false, false).size(),
        10u);

    // A backslash in the path is escaped for the JSON literal; a path that is no UTF-8 is refused.
    EXPECT_EQ(
        Hooks::codexArguments("/a\\b", TerminalProviderAccessMode::standard, false, false)[3],
        R"(hooks.SessionStart=[{hooks=[{type="command",command="'/a\\b' hook \"$CORVANE_SESSION_ID\"",timeout=3}]}])");
    // The byte 0xff occurs nowhere in UTF-8. Reaching ADD_FAILURE means that nothing was thrown;
    // the catch is written out because the kind of the failure is checked as well as its type.
    try {
        Hooks::codexArguments("/a\xff", TerminalProviderAccessMode::standard, false, false);
        ADD_FAILURE();
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
    }
}

TEST(ProviderHooks, ClaudeSettingsHoldTheHooksWithSortedKeys) {
    const std::string session = R"("'/h/t' hook \"$CORVANE_SESSION_ID\"")";
    const std::string group =
        R"([{"hooks":[{"command":)" + session + R"(,"timeout":3,"type":"command"}]}])";
    // Without notifications just the two session events are written. The comparison is byte for
    // byte, so it also fixes the key order, with command before timeout before type.
    EXPECT_EQ(asText(Hooks::claudeSettings("/h/t", false)),
              R"({"hooks":{"SessionStart":)" + group + R"(,"UserPromptSubmit":)" + group +
                  R"(},"prefersReducedMotion":true})");

    const Bytes full = Hooks::claudeSettings("/h/t", true);
    const json::Document document = json::Document::parse(asText(full));
    const json::Value hooks = *document.root().find("hooks");
    std::vector<std::string> events;
    for (const auto& [event, groups] : hooks.members()) {
        events.emplace_back(event);
        // Fatal, because the lines after it index the first group.
        ASSERT_EQ(groups.size(), 1u);
        const json::Value hook = (*groups[0].find("hooks"))[0];
        EXPECT_EQ(hook.find("timeout")->asInt64(), 3);
        // The two session events run the hook command and the other four the notification command,
        // so the helper can tell from its first argument which kind of call it gets.
        const bool sessionEvent = event == "SessionStart" || event == "UserPromptSubmit";
        EXPECT_EQ(hook.find("command")->asString(),
                  sessionEvent ? Hooks::command("/h/t") : Hooks::notificationCommand("/h/t"));
        // The matcher belongs to the group, beside its list of hooks. Only two events are narrowed
        // by one; an unexpected matcher on another event would silence part of its calls, so its
        // absence is checked too.
        const std::optional<json::Value> matcher = groups[0].find("matcher");
        if (event == "Notification")
            EXPECT_EQ(matcher->asString(),
                      "permission_prompt|elicitation_dialog|agent_needs_input");
        else if (event == "PreToolUse")
            EXPECT_EQ(matcher->asString(), "AskUserQuestion");
        else
            EXPECT_FALSE(matcher) << event;
    }
    const std::vector<std::string> expected{"Notification", "PreToolUse",  "SessionStart",
                                            "Stop",         "StopFailure", "UserPromptSubmit"};
    EXPECT_EQ(events, expected);
    // Written with sorted keys, the document is its own sorted form.
    EXPECT_EQ(asText(full), document.root().dump());

    EXPECT_EQ(Hooks::claudeArguments(TerminalProviderAccessMode::standard),
              std::vector<std::string>{});
    EXPECT_EQ(Hooks::claudeArguments(TerminalProviderAccessMode::unattended),
              std::vector<std::string>{"--dangerously-skip-permissions"});
}

TEST(ProviderHooks, NotificationSupportComparesTheFirstDottedRun) {
    struct Case {
        TerminalProvider provider;
        std::string version;
        bool supported;
    };
    // The lowest versions that pass are 0.155.1 for Codex and 2.1.278 for Claude, compared number
    // by number, so 2.2.0 passes and 1.9.999 does not. A run needs a dot, which is why the lone 7
    // is passed over. Empty parts are skipped, so 1..155...2 reads as 1.155.2, and a number too
    // large to hold is dropped. Numbers after the third do not count.
    const std::vector<Case> cases{
        {TerminalProvider::codex, "codex-cli 0.155.1", true},
        {TerminalProvider::codex, "codex-cli 1.0.0", true},
        {TerminalProvider::codex, "codex-cli 0.177.3", true},
        {TerminalProvider::codex, "codex-cli 0.155.0", false},
        {TerminalProvider::codex, "codex-cli 0.154.9", false},
        {TerminalProvider::codex, "0.155.1.9-beta", true},
        {TerminalProvider::claude, "2.1.278 (Claude Code)", true},
        {TerminalProvider::claude, "2.2.0", true},
        {TerminalProvider::claude, "2.1.348 (Claude Code)", true},
        {TerminalProvider::claude, "2.1.277 (Claude Code)", false},
        {TerminalProvider::claude, "1.9.999", false},
        // The first dotted run decides even when a later one has three numbers.
        {TerminalProvider::claude, "2.1 build 7.8.9", false},
        {TerminalProvider::codex, "build 7 then 0.155.1", true},
        // A numeric character that is no decimal digit stays in the run but gives no number.
        {TerminalProvider::codex, "v\u0663.155.1", false},
        {TerminalProvider::codex, "1..155...2", true},
        {TerminalProvider::codex, "no version", false},
        {TerminalProvider::codex, "", false},
        {TerminalProvider::codex, "99999999999999999999.1.1.1", true},  // 1.1.1
        {TerminalProvider::shell, "9.9.9", false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(Hooks::supportsNotifications(test.provider, test.version), test.supported)
            << test.version;
}

TEST_F(ProviderHooksFixture, TheProbeRunnerGivesTrimmedOutputOnlyForAQuickSuccessWithinTheLimit) {
    struct Case {
        std::string body;
        std::size_t limit;
        std::optional<std::string> output;
    };
    // The limit is inclusive: ten bytes pass a limit of 10 and fail one of 9. Empty output is a
    // result of its own and differs from an absent one, which stands for failure. The replacement
    // character and the B after it are separate literals, as the hex escape would otherwise take
    // the B for one more digit.
    const std::vector<Case> cases{
        {R"(printf ' \n\t version 1.2.3 \r\n\n')", 100, "version 1.2.3"},
        {"printf ''", 100, ""},
        {"printf 'A\\377B'", 100,
         "A\xEF\xBF\xBD"
         "B"},                                              // invalid UTF-8 replaced
        {"printf '\\342\\200\\203x\\302\\240'", 100, "x"},  // Unicode white space trimmed
        {"echo noise >&2; printf '%s' \"$1\"", 100, "--flag"},
        {"printf '%s' \"$PROBE_MARK\"", 100, "marked"},  // the environment given
        {"printf '%s' \"$(pwd)\"", 4096, fs::current_path().string()},
        {"printf 0123456789", 10, "0123456789"},
        {"printf 0123456789", 9, std::nullopt},
        {"echo fine; exit 3", 100, std::nullopt},
        {"kill -9 $$", 100, std::nullopt},
    };
    Hooks::Environment environment = plainEnvironment;
    environment["PROBE_MARK"] = "marked";
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const std::string fake =
            fakeAgentScript("agent" + std::to_string(index), cases[index].body);
        // Each script is given --flag, though just one prints it. That one also writes to its
        // error stream, which must not show up in the result.
        EXPECT_EQ(Hooks::toolOutput(fake, {"--flag"}, cases[index].limit, environment),
                  cases[index].output)
            << cases[index].body;
    }
    // A program that cannot be started, being missing or a folder, gives the same absent result as
    // one that fails, and no exception.
    EXPECT_EQ(Hooks::toolOutput((folder / "missing").string(), {}, 100, environment), std::nullopt);
    EXPECT_EQ(Hooks::toolOutput(folder.path().string(), {}, 100, environment), std::nullopt);
}

TEST_F(ProviderHooksFixture, AProbeThatOutlastsItsLimitIsKilledAndAbsent) {
    // SIGTERM is ignored (and stays ignored across exec), so only SIGKILL ends it.
    const std::string fake = fakeAgentScript("hangs", "echo started; trap '' TERM; exec sleep 120");
    // The script prints before it hangs, so the absent result also shows that output from a killed
    // run is dropped. exec puts sleep in the shell's place, which leaves a single process to kill.
    // A probe that waited for the end would need 120 seconds, twice the bound below.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Hooks::toolVersion(fake, plainEnvironment), std::nullopt);
    // Long before the sleep would end on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(ProviderHooksFixture, NoDaemonSupportNeedsALineThatBeginsWithTheBareOption) {
    // Pushes the help text over the limit: these 16384 bytes and the 14 of the option line make
    // 16398, so the output is refused although the line itself would match.
    const std::string wide(16384, 'x');
    // The option must be the first word of its line and stand alone up to a space or the line's
    // end. White space before it or at the end of the line does no harm, but a comma, another
    // letter, or a tab followed by text makes it a different word.
    const std::vector<std::pair<std::string, bool>> cases{
        {"printf 'Usage: codex\\n\\n  --no-daemon   Run in-process\\n'", true},
        {"printf 'Options:\\n\\t --no-daemon\\n'", true},
        {"printf 'Options:\\n  --no-daemon\\t \\nmore'", true},
        {"printf '  --no-daemon\\tRun in-process\\n'", false},  // only spaces part words
        {"printf 'Use --no-daemon to run in-process\\n'", false},
        {"printf '  --no-daemon, --foreground\\n'", false},
        {"printf '  --no-daemons\\n'", false},
        {"printf '  --no-daemon\\n'; exit 1", false},
        {"printf '  --no-daemon\\n%s' " + wide, false},  // over 16384 bytes
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // The guard exits with 9 unless the first argument is --help, so a true result also shows
        // that the help was what the probe asked for.
        const std::string fake = fakeAgentScript(
            "help" + std::to_string(index), "[ \"$1\" = --help ] || exit 9\n" + cases[index].first);
        EXPECT_EQ(Hooks::supportsNoDaemon(fake, plainEnvironment), cases[index].second)
            << cases[index].first;
    }
}

TEST_F(ProviderHooksFixture, AProbeAsksTheVersionAndForCodexTheHelp) {
    // Any other argument exits with 9, so a probe that asked a different question would find
    // nothing.
    const std::string body =
        "case \"$1\" in --version) echo 'codex-cli 0.155.1';; --help) echo '  --no-daemon';; "
        "*) exit 9;; esac";
    const std::string fake = fakeAgentScript("codex", body);
    // A Probe holds the version text, then whether notifications are supported, then whether the
    // daemon option is.
    EXPECT_EQ(Hooks::probe(TerminalProvider::codex, fake, plainEnvironment),
              (Hooks::Probe{"codex-cli 0.155.1", true, true}));
    // This overload runs the program to learn its version, so the missing program at the end
    // counts as unsupported.
    EXPECT_TRUE(Hooks::supportsNotifications(TerminalProvider::codex, fake, plainEnvironment));
    // Claude is not asked for the option; the version is below Claude's threshold.
    EXPECT_EQ(Hooks::probe(TerminalProvider::claude, fake, plainEnvironment),
              (Hooks::Probe{"codex-cli 0.155.1", false, false}));
    // A shell gets an empty probe even though this script would answer both questions.
    EXPECT_EQ(Hooks::probe(TerminalProvider::shell, fake, plainEnvironment), Hooks::Probe{});
    EXPECT_FALSE(Hooks::supportsNotifications(TerminalProvider::codex,
                                              (folder / "missing").string(), plainEnvironment));
}

TEST(ProviderHooks, AnAwaitedProbeLeavesItsExecutorFreeAndAFailingOneFindsNothing) {
    asio::io_context context;
    // Without the guard, run() returns as soon as it finds nothing to do, which could be before
    // the first coroutine is spawned.
    auto work = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    std::promise<void> release;
    // A shared future can be copied and can be waited on through a const object. A plain one can
    // only be moved, and a lambda holding it could not be copied.
    std::shared_future<void> released = release.get_future().share();
    const Hooks::Prober blocked = [released](TerminalProvider, const std::string& executable,
                                             const Hooks::Environment& environment) {
        // Holds whichever thread runs the probe until the test lets go, so the test decides when
        // the probe ends and needs no sleep.
        released.wait();
        return Hooks::Probe{executable + environment.at("K"), true, false};
    };
    std::future<Hooks::Probe> probed = asio::co_spawn(
        context, Hooks::awaitProbe(blocked, TerminalProvider::codex, "/x", {{"K", "1"}}),
        asio::use_future);
    // The single executor thread still runs other work while the probe blocks.
    std::future<void> other = asio::co_spawn(
        context, []() -> asio::awaitable<void> { co_return; }, asio::use_future);
    // If the probe ran on the context's only thread, this coroutine could not start before the
    // release further down, and the wait would time out.
    EXPECT_EQ(other.wait_for(30s), std::future_status::ready);
    // A wait of zero only asks for the state. The probe cannot be done yet, as nothing has
    // released it.
    EXPECT_EQ(probed.wait_for(0s), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(probed.wait_for(30s), std::future_status::ready);
    // The version /x1 is the path joined with the value of K, so both the executable and the
    // environment reached the prober.
    EXPECT_EQ(probed.get(), (Hooks::Probe{"/x1", true, false}));

    const Hooks::Prober throwing = [](TerminalProvider, const std::string&,
                                      const Hooks::Environment&) -> Hooks::Probe {
        throw std::runtime_error("probe failed");
    };
    std::future<Hooks::Probe> failed = asio::co_spawn(
        context, Hooks::awaitProbe(throwing, TerminalProvider::claude, "/x", {}), asio::use_future);
    ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
    // An exception that left the coroutine would be thrown again by get(); an empty probe shows
    // that it was caught on the way.
    EXPECT_EQ(failed.get(), Hooks::Probe{});
    // The guard has to go before the join: run() returns only when no work is left, and the join
    // would otherwise wait for ever.
    work.reset();
    runner.join();
}

// The agent programs from npm, where scripts/install-deps puts them.
fs::path agentPrograms() {
    // The variable replaces the default folder whenever it is set, even to an empty value.
    const char* prefix = ::getenv("CORVANE_AGENT_CLIS");
    return prefix ? fs::path(prefix) : fs::path("/usr/local/lib/corvane-agent-clis");
}

// The real Codex and Claude Code programs, with a home folder of their own and no network.
struct RealAgentFixture : ::testing::Test {
    // Declared first because the socket path and the environment below are built from it; members
    // are initialised in the order of their declaration.
    testing::TempFolder home;
    const std::string codex = (agentPrograms() / "node_modules" / ".bin" / "codex").string();
    const std::string claude = (agentPrograms() / "bin" / "claude").string();
    const std::string socket = (home / "tmux").string();
    // This is all that tmux and the agents get to see. With HOME in the temporary folder, the
    // settings and sign-in of whoever runs the tests stay out of the results.
    Hooks::Environment environment{{"PATH", "/usr/bin:/bin"},
                                   {"HOME", home.path().string()},
                                   {"TERM", "xterm-256color"},
                                   {"LANG", "C.UTF-8"}};

    void SetUp() override {
        // After a fatal failure here GoogleTest does not run the test body, so a machine without
        // the programs reports a failure, not a skipped test.
        ASSERT_TRUE(fs::exists(codex) && fs::exists(claude))
            << "the agent programs are missing: run scripts/install-deps";
        // Keeps the pane when its program ends. By default tmux would close it, and neither its
        // last text nor the fact that it ended could be read.
        std::ofstream(home / "tmux.conf") << "set -g remain-on-exit on\n";
    }
    // The destructor's body runs before the members are destroyed, so the server is stopped while
    // its socket is still in place. The result is ignored, because a test may not have started a
    // server.
    ~RealAgentFixture() override { tmux({"kill-server"}); }

    std::vector<std::string> entries() const {
        std::vector<std::string> list;
        for (const auto& [name, value] : environment)
            list.push_back(name + "=" + value);
        return list;
    }
    process::RunResult tmux(std::vector<std::string> arguments) const {
        // The socket option has to come before the tmux command. A socket of its own keeps this
        // server apart from any other the user has running.
        arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket});
        process::RunOptions options;
        options.environment = entries();
        options.timeout = 30s;
        return process::run(arguments, options);
    }
    // Starts the words as the first pane of a session on a server in a network namespace of its
    // own, so the agent is offline.
    void start(const std::string& name, const std::vector<std::string>& words) {
        // tmux hands a single command string to a shell. exec replaces that shell, so the pane
        // ends when the agent does, and the quoting passes each word on unchanged.
        std::string command = "exec";
        for (const std::string& word : words)
            command += " " + shellQuote(word);
        process::RunOptions options;
        options.environment = entries();
        options.workingDirectory = home.path();
        options.timeout = 30s;
        // The -r option maps the user to root in a new user namespace, which lets an ordinary user
        // create the network namespace. The first call starts the server and has it read the
        // configuration; later sessions join it through the socket, so their panes are offline
        // too. The size is given because a detached session has no terminal to take one from.
        const process::RunResult started =
            process::run({"/usr/bin/unshare", "-rn", "/usr/bin/tmux", "-S", socket, "-f",
                          (home / "tmux.conf").string(), "new-session", "-d", "-s", name, "-x",
                          "120", "-y", "40", command},
                         options);
        // A fatal check in a helper leaves only the helper; the calling test goes on to its own
        // checks of the pane.
        ASSERT_TRUE(started.status.succeeded()) << started.errorOutput;
    }
    // Waits until the pane shows the text or has ended; gives the pane's text.
    std::string awaitPane(const std::string& name, const std::string& text) {
        std::string screen;
        // When the time runs out the last text is returned all the same, so the caller must look
        // for its text itself and can print what was there instead.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Whether the pane had ended is asked before its text is read, so that the text of
            // an ended pane is its last.
            const bool dead = paneDead(name);
            screen = tmux({"capture-pane", "-p", "-t", name}).output;
            if (screen.find(text) != std::string::npos || dead) break;
            std::this_thread::sleep_for(100ms);  // polling the pane, not timing
        }
        return screen;
    }
    bool paneDead(const std::string& name) {
        // tmux prints 1 for a pane whose program has ended. Any other output reads as still
        // running.
        return tmux({"display-message", "-p", "-t", name, "#{pane_dead}"}).output == "1\n";
    }
};

TEST_F(RealAgentFixture, ThePinnedProgramsAnswerTheProbes) {
    // These are exact version strings, so they have to change together with the programs that are
    // installed.
    EXPECT_EQ(Hooks::toolVersion(codex, environment), "codex-cli 0.177.3");
    EXPECT_EQ(Hooks::toolVersion(claude, environment), "2.1.348 (Claude Code)");
    EXPECT_TRUE(Hooks::supportsNoDaemon(codex, environment));
    // Claude's help has no line that begins with the option, which is also why the last field of
    // its probe below is false.
    EXPECT_FALSE(Hooks::supportsNoDaemon(claude, environment));
    EXPECT_EQ(Hooks::probe(TerminalProvider::codex, codex, environment),
              (Hooks::Probe{"codex-cli 0.177.3", true, true}));
    EXPECT_EQ(Hooks::probe(TerminalProvider::claude, claude, environment),
              (Hooks::Probe{"2.1.348 (Claude Code)", true, false}));
}

TEST_F(RealAgentFixture, CodexTakesTheLaunchArgumentsAndWaitsAtItsSignInScreen) {
    const Hooks::Probe probed = Hooks::probe(TerminalProvider::codex, codex, environment);
    TerminalAgentOptions tuned;
    tuned.model = "gpt-5.5";
    tuned.effort = "high";
    const std::string conversation = "0199A3B2-6C4D-7E8F-9A0B-1C2D3E4F5A6B";
    struct Case {
        std::string name;
        TerminalProviderAccessMode mode;
        std::optional<TerminalAgentOptions> agent;
        bool resumed;
    };
    // New and resumed conversations are each started in both access modes. A model and an effort
    // go with the unattended ones, while the standard ones run without agent options.
    const std::vector<Case> cases{
        {"new-standard", TerminalProviderAccessMode::standard, std::nullopt, false},
        {"new-unattended", TerminalProviderAccessMode::unattended, tuned, false},
        {"resumed-standard", TerminalProviderAccessMode::standard, std::nullopt, true},
        {"resumed-unattended", TerminalProviderAccessMode::unattended, tuned, true},
    };
    for (const Case& test : cases) {
        // The resume subcommand and its conversation come before the hook and access arguments, so
        // the resumed cases also show that the subcommand accepts them.
        std::vector<std::string> words{codex, "--no-alt-screen"};
        if (test.resumed) words.insert(words.end(), {"resume", conversation});
        for (const std::string& argument :
             Hooks::codexArguments("/usr/local/bin/corvane-terminal", test.mode,
                                   probed.notificationsSupported, probed.noDaemonSupported))
            words.push_back(argument);
        if (test.agent) {
            const AgentArguments extra = test.agent->arguments(
                TerminalProvider::codex, home.path().string(), test.resumed, home.path().string());
            words.insert(words.end(), extra.options.begin(), extra.options.end());
        }
        start(test.name, words);
        const std::string screen = awaitPane(test.name, "Welcome to Codex");
        // Reaching the sign-in screen shows that the arguments were accepted, since an unknown one
        // ends Codex, as the case after the loop demonstrates.
        EXPECT_NE(screen.find("Welcome to Codex"), std::string::npos) << test.name << "\n"
                                                                      << screen;
        // The text alone would not do, because remain-on-exit leaves the screen of an ended
        // program in place.
        EXPECT_FALSE(paneDead(test.name)) << test.name;
    }

    // An unknown flag ends the pane, and Codex with status 2. tmux 3.3a at times marks such a
    // pane dead without its status, so the status is read from a run of its own.
    start("unknown-flag", {codex, "--no-alt-screen", "--no-such-flag"});
    const std::string screen = awaitPane("unknown-flag", "unexpected argument '--no-such-flag'");
    EXPECT_NE(screen.find("unexpected argument '--no-such-flag'"), std::string::npos) << screen;
    // awaitPane returns as soon as the message shows, which can be a moment before tmux marks the
    // pane dead, so the end is waited for separately.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!paneDead("unknown-flag") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);  // polling the pane, not timing
    EXPECT_TRUE(paneDead("unknown-flag"));
    process::RunOptions options;
    options.environment = entries();
    options.timeout = 30s;
    // unshare runs the program in its own process, so the status seen here is the one Codex gave.
    const process::RunResult run = process::run(
        {"/usr/bin/unshare", "-rn", codex, "--no-alt-screen", "--no-such-flag"}, options);
    EXPECT_EQ(run.status, (process::ExitStatus{2, 0}));
}

// A terminals root holding one agent session whose working folder is `work`.
struct HookPayloadFixture : ::testing::Test {
    // The order of these members matters: record() reads the work folder, and the session's folder
    // is named by its id, so each must be initialised before what uses it.
    testing::TempFolder root;
    fs::path work = root / "work";
    TerminalSession session = record(TerminalProvider::codex);
    fs::path folder = root / session.id;

    HookPayloadFixture() {
        fs::create_directories(work);
        // The hooks look the session up by root and id and read this file, so it has to exist
        // before the first payload is handled.
        TerminalFiles::write(session, folder / "session.json");
    }
    TerminalSession record(TerminalProvider provider) const {
        return TerminalSession::make(Uuid::random().text(), "owner", "Agent", provider,
                                     work.string(), TerminalSize{80, 24});
    }
    // Keeps the id, and with it the folder, and changes the provider alone. A conversation bound
    // earlier is not touched here.
    void replace(TerminalProvider provider) {
        TerminalSession changed = session;
        changed.provider = provider;
        TerminalFiles::write(changed, folder / "session.json");
        session = changed;
    }
    std::optional<Hooks::Notification> notify(const std::string& payload) {
        return Hooks::notification(asBytes(payload), session.id, root.path());
    }
    void bind(const std::string& payload) {
        Hooks::recordIdentity(asBytes(payload), session.id, root.path());
    }
    // Reads the file with Python's parser rather than the project's own. A JSON string "abc"
    // prints as abc and a line break; a missing or malformed file gives the marker text, so that
    // the comparison fails with something readable.
    std::string boundConversation() {
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        const auto result = process::run(
            {"/usr/bin/python3", "-c", "import json,sys; print(json.load(open(sys.argv[1])))",
             (folder / "conversation.json").string()},
            options);
        return result.status.succeeded() ? result.output : "(unreadable)";
    }
};

// The text is placed right before the closing brace, so it has to start with a comma or be plain
// white space, which changes the bytes but not the meaning.
std::string payloadWith(const std::string& members) {
    return R"({"hook_event_name":"UserPromptSubmit","session_id":"abc")" + members + "}";
}

TEST_F(HookPayloadFixture, OnlyTheBoundConversationReportsEventsWithStableIdentifiers) {
    const std::string payload = payloadWith(R"(,"turn_id":"t1","cwd":")" + work.string() + "\"");
    // Nothing is bound yet, so the same payload that reports an event below gives none here.
    EXPECT_EQ(notify(payload), std::nullopt);
    bind(payload);
    EXPECT_EQ(boundConversation(), "abc\n");
    const auto event = notify(payload);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "working");
    // The identifier joins a prefix, the session, the event and a hash of the turn, so a repeated
    // call for one turn gives the same value. The start of a session, below, has the prefix hook-
    // in place of hook-prompt-.
    EXPECT_EQ(event->eventID, "hook-prompt-" + session.id + "-working-" + sha256Hex(asBytes("t1")));
    // The same turn gives the same identifier whatever else differs.
    EXPECT_EQ(notify(payloadWith(R"(,"turn_id":"t1","extra":1)"))->eventID, event->eventID);
    const auto started = notify(R"({"hook_event_name":"SessionStart","session_id":"abc"})");
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->eventID.starts_with("hook-" + session.id + "-working-"));
    // Without a turn, the payload's bytes decide.
    const auto first = notify(payloadWith(""));
    // The added space leaves the JSON the same but changes its bytes. With no turn to hash, the
    // hash covers the whole payload, so the two identifiers differ.
    const auto second = notify(payloadWith(" "));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->eventID,
              "hook-prompt-" + session.id + "-working-" + sha256Hex(asBytes(payloadWith(""))));
    EXPECT_NE(first->eventID, second->eventID);
}

TEST_F(HookPayloadFixture, RefusedPayloadsAreAbsentOrInvalid) {
    bind(payloadWith(""));
    std::string padded = payloadWith("");
    // JSON allows white space after its end, so the padding brings the payload to exactly the
    // limit without changing it. One byte more is refused, in two ways: notification gives
    // nothing, while recordIdentity throws.
    padded += std::string(Hooks::payloadLimit - padded.size(), ' ');
    EXPECT_TRUE(notify(padded));
    EXPECT_NO_THROW(bind(padded));
    const std::string over = padded + " ";
    EXPECT_EQ(notify(over), std::nullopt);
    try {
        bind(over);
        ADD_FAILURE();
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
    }

    std::string lower = session.id;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The lower-case folder gets a copy of the record, so the refusal comes from the spelling of
    // the id and not from a missing file.
    fs::create_directories(root / lower);
    fs::copy_file(folder / "session.json", root / lower / "session.json");
    EXPECT_EQ(Hooks::notification(asBytes(payloadWith("")), lower, root.path()), std::nullopt);
    EXPECT_THROW(Hooks::recordIdentity(asBytes(payloadWith("")), lower, root.path()),
                 TerminalFailure);

    // A sub-agent's payload, null or not, is nobody's.
    const std::string subAgent = R"({"hook_event_name":"UserPromptSubmit","session_id":"other",)"
                                 R"("parent_thread_id":null})";
    EXPECT_EQ(notify(subAgent), std::nullopt);
    // Returns without an error, and the bound conversation remains abc rather than becoming other.
    bind(subAgent);
    EXPECT_EQ(boundConversation(), "abc\n");
    EXPECT_EQ(asText(Hooks::communicationContext(asBytes(subAgent), [] { return false; })), "{}");

    // Text that is no JSON throws, unlike a payload over the limit, which notification answers
    // with nothing.
    EXPECT_THROW(notify("not json"), TerminalFailure);
    EXPECT_THROW(bind(R"({"session_id":"a b"})"), TerminalFailure);

    // A record too long for a hook is a storage failure of both.
    std::ofstream(folder / "session.json") << std::string(Hooks::hookSessionRecordLimit + 1, ' ');
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { notify(payloadWith("")); }, [&] { bind(payloadWith("")); }}) {
        // This comes last in the test because the record has just been overwritten, with blanks
        // one byte past the limit, and no later payload could find its session.
        try {
            operation();
            ADD_FAILURE();
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage);
        }
    }
}

TEST_F(HookPayloadFixture, ACodexPayloadBelongsOnlyFromTheSessionsFolder) {
    // The link leads to the session's folder under another path. It is accepted like the path
    // ending in a dot, so folders are compared by where they lead and not by their spelling.
    fs::create_directory_symlink(work, root / "link");
    fs::create_directories(root / "elsewhere");
    const auto inFolder = [](const fs::path& path) {
        return payloadWith(R"(,"cwd":")" + path.string() + "\"");
    };
    bind(inFolder(root / "elsewhere"));  // returns quietly, binds nothing
    EXPECT_FALSE(fs::exists(folder / "conversation.json"));
    bind(inFolder(root / "link"));
    EXPECT_EQ(boundConversation(), "abc\n");
    EXPECT_TRUE(notify(inFolder(root / "link")));
    EXPECT_TRUE(notify(inFolder(work / ".")));
    EXPECT_EQ(notify(inFolder(root / "elsewhere")), std::nullopt);
    // For a Claude session the working folder does not decide: the payload from elsewhere, refused
    // for Codex above, belongs here.
    replace(TerminalProvider::claude);
    const json::Document claude = json::Document::parse(inFolder(root / "elsewhere"));
    EXPECT_TRUE(Hooks::belongs(claude.root(), session));
}

TEST_F(HookPayloadFixture, EventsFollowTheNameAndTheProvider) {
    struct Case {
        TerminalProvider provider;
        std::string members;
        std::optional<std::string> event;
    };
    // Both the name and the provider decide. StopFailure and Notification count for Claude alone
    // and PermissionRequest for Codex alone. PreToolUse counts when the tool is the one with which
    // that provider asks the user something, and Notification only for three of its types, so an
    // idle prompt reports nothing.
    const std::vector<Case> cases{
        {TerminalProvider::codex, R"("hook_event_name":"Stop")", "stop"},
        {TerminalProvider::codex, R"("hook_event_name":"StopFailure")", std::nullopt},
        {TerminalProvider::claude, R"("hook_event_name":"StopFailure")", "failure"},
        {TerminalProvider::codex, R"("hook_event_name":"PermissionRequest")", "attention"},
        {TerminalProvider::claude, R"("hook_event_name":"PermissionRequest")", std::nullopt},
        {TerminalProvider::codex,
         R"("hook_event_name":"PreToolUse","tool_name":"request_user_input_async")", "attention"},
        {TerminalProvider::codex, R"("hook_event_name":"PreToolUse","tool_name":"AskUserQuestion")",
         std::nullopt},
        {TerminalProvider::claude,
         R"("hook_event_name":"PreToolUse","tool_name":"AskUserQuestion")", "attention"},
        {TerminalProvider::claude,
         R"("hook_event_name":"PreToolUse","tool_name":"request_user_input_async")", std::nullopt},
        {TerminalProvider::claude,
         R"("hook_event_name":"Notification","notification_type":"permission_prompt")",
         "attention"},
        {TerminalProvider::claude,
         R"("hook_event_name":"Notification","notification_type":"elicitation_dialog")",
         "attention"},
        {TerminalProvider::claude,
         R"("hook_event_name":"Notification","notification_type":"agent_needs_input")",
         "attention"},
        {TerminalProvider::claude,
         R"("hook_event_name":"Notification","notification_type":"idle_prompt")", std::nullopt},
        {TerminalProvider::codex,
         R"("hook_event_name":"Notification","notification_type":"permission_prompt")",
         std::nullopt},
    };
    for (const Case& item : cases) {
        replace(item.provider);
        // Bound anew after each change of provider, so that an absent event comes from the
        // payload's name or type and not from a missing binding.
        bind(payloadWith(""));
        const auto event = notify(R"({"session_id":"abc",)" + item.members + "}");
        EXPECT_EQ(event ? std::optional(event->event) : std::nullopt, item.event) << item.members;
    }
    // A shell session reports nothing, even with the conversation from the last round still on
    // disk.
    replace(TerminalProvider::shell);
    EXPECT_EQ(notify(payloadWith("")), std::nullopt);
}

TEST(HookContextTest, OnlyStartsAndPromptsGetTheContext) {
    bool asked = false;
    // A Stop payload gets an empty object at once. The callback must not be called for it, which
    // the flag shows.
    EXPECT_EQ(asText(Hooks::communicationContext(asBytes(R"({"hook_event_name":"Stop"})"),
                                                 [&] {
                                                     asked = true;
                                                     return false;
                                                 })),
              "{}");
    EXPECT_FALSE(asked);
    for (const bool urgent : {false, true}) {
        // The callback's answer picks the text: true gives the urgent-only one, false the normal
        // one.
        const Bytes reply = Hooks::communicationContext(
            asBytes(R"({"hook_event_name":"SessionStart"})"), [&] { return urgent; });
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        // The reply goes to Python through standard input, so the texts are compared after JSON
        // decoding, and the escaping used in the reply does not matter.
        options.input = std::string(asText(reply));
        const auto result =
            process::run({"/usr/bin/python3", "-c",
                          "import json,sys; o=json.load(sys.stdin)['hookSpecificOutput'];"
                          " print(o['hookEventName']); print(o['additionalContext'])"},
                         options);
        EXPECT_EQ(result.output,
                  "SessionStart\n" +
                      std::string(urgent ? Hooks::urgentOnlyContext : Hooks::normalContext) + "\n");
    }
    // Holds the normal text to five full stops. An edit that adds or drops a sentence, or writes a
    // dot inside one, has to change this number too.
    EXPECT_EQ(std::count(Hooks::normalContext.begin(), Hooks::normalContext.end(), '.'), 5);
    EXPECT_THROW(Hooks::communicationContext(asBytes("{"), [] { return false; }), TerminalFailure);
}

}  // namespace
}  // namespace corvane::terminal
