// Creation of terminals against real tmux servers: each test's service has its own temporary
// root and short socket folder, so every server it starts has a socket of its own.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/tool_preparation.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

// Builds a create request for a shell terminal and leaves its id unset: `access.create` takes the
// id as an argument of its own, while a test that goes through `handle` sets `command.id` itself.
// Without a directory the service falls back to the home folder, as the name checked in the first
// test shows.
TerminalCommand createCommand(TerminalSize size = {80, 24},
                              std::optional<std::string> directory = std::nullopt) {
    TerminalCommand command(TerminalCommand::Action::create);
    command.provider = TerminalProvider::shell;
    command.size = size;
    command.directory = std::move(directory);
    return command;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception. Reading to the end of the stream, without asking for a size
// first, also suits files under /proc, which report a size of zero.
std::string readText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// One tmux command against the session's server, outside the service; its standard output.
std::string askTmux(const std::string& socket, std::vector<std::string> arguments) {
    // The program and `-S socket` go in front, so callers pass just the tmux subcommand and cannot
    // reach the user's default server by leaving the socket out.
    arguments.insert(arguments.begin(), {testing::tmuxProgram, "-S", socket});
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    process::RunResult result = process::run(arguments, options);
    std::string output(result.output.begin(), result.output.end());
    // tmux ends its answer with a newline; it is cut off so that an answer compares directly with
    // a word such as "manual".
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// The NUL-separated environment of a process.
std::vector<std::string> processEnvironment(const std::string& pid) {
    // The kernel shows the environment the process was started with, so later changes made inside
    // the shell do not appear here.
    std::string all = readText("/proc/" + pid + "/environ");
    std::vector<std::string> entries;
    std::stringstream stream(all);
    // Each entry ends with a NUL, the last one too, so "A=1\0B=2\0" gives two entries and no empty
    // third.
    for (std::string entry; std::getline(stream, entry, '\0');)
        entries.push_back(entry);
    return entries;
}

// Runs a service whose configured environment already holds two agent variables. The first test
// relies on them: without these values its checks that the pane lacks them would pass even if
// nothing were filtered.
struct CreatedSessions : ::testing::Test {
    TerminalSessionsTestAccess access{[](TerminalSessions::Configuration& configuration) {
        configuration.environment["CLAUDECODE"] = "1";
        configuration.environment["CODEX_THREAD_ID"] = "thread-of-the-service";
    }};
    // Sockets of the creates asked through `create` below, refused ones included.
    std::vector<std::string> sockets;

    // The body runs before the members are destroyed, so the servers are stopped while the service
    // and its temporary root still exist. For a socket without a server tmux merely reports an
    // error, which is ignored.
    ~CreatedSessions() override {
        for (const std::string& socket : sockets)
            askTmux(socket, {"kill-server"});
    }

    // The socket is noted before the create runs, so a server started by a create that then throws
    // is stopped as well. The default id is made anew at each call, so two calls without an id
    // give two terminals.
    TerminalSession create(TerminalCommand command, const std::string& id = Uuid::random().text()) {
        sockets.push_back(TerminalFiles::shortTmuxSocketPath(id, access.service->root()));
        return access.create(std::move(command), "owner-a", id);
    }
};

TEST_F(CreatedSessions, AShellStartsRunningWithItsFilesAndAFixedWindowSize) {
    const std::string id = Uuid::random().text();
    const TerminalSession session = create(createCommand(), id);
    EXPECT_EQ(session.state, TerminalSession::State::running);
    EXPECT_EQ(session.size, (TerminalSize{80, 24}));
    EXPECT_FALSE(session.executable);
    EXPECT_EQ(session.name, "Shell \u00b7 " + files::homeFolder().filename().string());

    const fs::path folder = access.sessionFolder(id);
    // The running state must also be in the stored record, not just in the returned session.
    EXPECT_EQ(TerminalFiles::read<TerminalSession>(folder / "session.json", 1 << 20).state,
              TerminalSession::State::running);
    EXPECT_EQ(readText(folder / "dedicated-tmux.json"), "true");
    EXPECT_EQ(readText(folder / "short-tmux.json"), "true");
    EXPECT_TRUE(fs::is_regular_file(folder / "helper.json"));
    const std::string configuration = readText(access.service->root() / "tmux.conf");
    EXPECT_EQ(configuration, TerminalSessions::tmuxConfiguration);
    // The comparison above would still pass if the constant itself were edited; the fixed length
    // makes such a change show up here.
    EXPECT_EQ(configuration.size(), 223u);

    const std::string socket = TerminalFiles::shortTmuxSocketPath(id, access.service->root());
    // The general lookup must arrive at the short path for this session, since the `askTmux` calls
    // below talk to that path.
    EXPECT_EQ(TerminalFiles::tmuxSocketPath(id, access.service->root()), socket);
    // With "manual", tmux does not fit the window to the clients that attach, so the 80x24 of the
    // create stays until something resizes it explicitly.
    EXPECT_EQ(askTmux(socket, {"show-options", "-gv", "window-size"}), "manual");
    EXPECT_EQ(askTmux(socket, {"display-message", "-p", "-t", session.tmuxName(),
                               "#{window_width}x#{window_height}"}),
              "80x24");
    EXPECT_EQ(access.tmuxSessionExists(id, session.tmuxName()), true);
    EXPECT_EQ(access.tmuxSessionExists(id, "cv-other"), false);
    EXPECT_EQ(access.runTmux(id, {"has-session", "-t", session.tmuxName()}), 0);

    // The service's own agent variables stay out of the pane; the session's own reach it.
    const std::string panePID =
        askTmux(socket, {"display-message", "-p", "-t", session.tmuxName(), "#{pane_pid}"});
    const std::vector<std::string> environment = processEnvironment(panePID);
    // Matches by prefix: "CLAUDECODE=" finds the variable whatever its value, and the equals sign
    // keeps longer names from matching.
    auto has = [&](const std::string& prefix) {
        return std::any_of(environment.begin(), environment.end(),
                           [&](const std::string& entry) { return entry.starts_with(prefix); });
    };
    EXPECT_TRUE(has("CORVANE_SESSION_ID=" + id));
    EXPECT_TRUE(has("CORVANE_TERMINAL_ROOT=" + access.service->root().string()));
    EXPECT_TRUE(has("COLORTERM=truecolor"));
    EXPECT_FALSE(has("CLAUDECODE="));
    EXPECT_FALSE(has("CODEX_THREAD_ID="));

    // The server's process id has to be asked for before `kill-server`, as nobody answers
    // afterwards. Waiting for that process to end keeps the last check from meeting a server that
    // is still shutting down.
    const testing::ProcessEnd server(
        askTmux(socket, {"display-message", "-p", "-t", session.tmuxName(), "#{pid}"}));
    EXPECT_EQ(access.runTmux(id, {"kill-server"}), 0);
    server.wait();
    EXPECT_EQ(access.tmuxSessionExists(id, session.tmuxName()), false);
}

TEST_F(CreatedSessions, SizesOutsideTheLimitsAreRefusedAndTheLimitsThemselvesPass) {
    // Each size breaks one limit by one: columns run from 10 to 500 and rows from 2 to 300.
    // ADD_FAILURE does not leave the loop, so the remaining sizes are still tried after an
    // unexpected success.
    for (TerminalSize size :
         {TerminalSize{9, 24}, TerminalSize{501, 24}, TerminalSize{80, 1}, TerminalSize{80, 301}}) {
        try {
            create(createCommand(size));
            ADD_FAILURE() << size.columns << "x" << size.rows << " was accepted";
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
        }
    }
    // Checked before the accepted sizes below register terminals of their own.
    EXPECT_EQ(access.runtimeCount(), 0u);
    for (TerminalSize size : {TerminalSize{10, 2}, TerminalSize{500, 300}})
        EXPECT_EQ(create(createCommand(size)).size, size);
}

TEST_F(CreatedSessions, ALeftOverSocketRefusesTheCreateAndStaysInPlace) {
    const std::string id = Uuid::random().text();
    const std::string socket = TerminalFiles::shortTmuxSocketPath(id, access.service->root());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `sun_path` is a small fixed array, which is why the short socket path is needed; snprintf
    // keeps the text within it and terminated.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    // Binding creates the socket file. `listen` is not called, so the path exists but refuses
    // connections, like one whose server has gone.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    try {
        // Goes to `access` directly, so the fixture does not note this socket and sends no
        // `kill-server` to it at the end.
        access.create(createCommand(), "owner-a", id);
        ADD_FAILURE() << "created over a left-over socket";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage);
        EXPECT_EQ(failure.errorDescription(), TerminalFailure::storage().errorDescription());
    }
    ::close(listener);
    // The refusal must not clear away a socket this create did not make, and must leave no session
    // folder or registered terminal either.
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_FALSE(fs::exists(access.sessionFolder(id)));
    EXPECT_EQ(access.runtimeCount(), 0u);
    ::unlink(socket.c_str());
}

TEST_F(CreatedSessions, AFolderNameIsNeverRunAsATmuxFormat) {
    const fs::path parent = access.folder / "work";
    // tmux runs the text inside `#(...)` as a shell command when it expands a format. The quote
    // and the spaces in the name also test the quoting of the path on its way to tmux.
    const fs::path directory = parent / "it's #(touch x) dir";
    fs::create_directories(directory);
    const std::string id = Uuid::random().text();
    const TerminalSession session = create(createCommand({80, 24}, directory.string()), id);
    EXPECT_EQ(session.directory, directory.string());
    // The name is taken from the last part of the folder, so the same text could reach tmux by a
    // second route, the session's name.
    EXPECT_EQ(session.name, "Shell \u00b7 it's #(touch x) dir");
    const std::string socket = TerminalFiles::shortTmuxSocketPath(id, access.service->root());
    EXPECT_EQ(askTmux(socket,
                      {"display-message", "-p", "-t", session.tmuxName(), "#{pane_current_path}"}),
              directory.string());
    // tmux runs format commands in the folder it starts in and in the pane's folder.
    EXPECT_FALSE(fs::exists(directory / "x"));
    // `touch x` has a relative path, so the file would land in the working folder of whoever ran
    // it; the likely places are checked one by one.
    EXPECT_FALSE(fs::exists(parent / "x"));
    EXPECT_FALSE(fs::exists(access.folder / "x"));
}

TEST_F(CreatedSessions, AFolderOrNameThatIsRefusedStopsTheCreateBeforeAnythingIsWritten) {
    const fs::path file = access.folder / "plain-file";
    std::ofstream(file) << "x";
    struct Case {
        TerminalCommand command;
        std::string sentence;
    };
    TerminalCommand withControlName = createCommand();
    // The hex escape ends at the "n", which is not a hex digit, so the name holds the single
    // control character 7 between "bad" and "name".
    withControlName.name = "bad\x07name";
    // A plain file and a missing path get the same sentence with the path in it, while a relative
    // path is refused as an invalid request without being named.
    const std::vector<Case> cases{
        {createCommand({80, 24}, file.string()),
         file.string() + " is not a folder on the computer."},
        {createCommand({80, 24}, (access.folder / "missing").string()),
         (access.folder / "missing").string() + " is not a folder on the computer."},
        {createCommand({80, 24}, "relative/folder"), TerminalFailure::invalid().errorDescription()},
        {withControlName, std::string(unsafeNameSentence)},
    };
    for (const Case& refused : cases) {
        try {
            create(refused.command);
            ADD_FAILURE() << "accepted: " << refused.sentence;
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), refused.sentence);
        }
    }
    EXPECT_EQ(access.runtimeCount(), 0u);
    // A successful create writes this file into the root, as the first test shows; its absence
    // means that the refusals came before that write.
    EXPECT_FALSE(fs::exists(access.service->root() / "tmux.conf"));
}

// A create asked again with the same id while the first one still runs, as a phone asks when the
// computer told it that it is still working, is answered with the first one's terminal once that
// runs: not refused while the files are being written, nor told "starting" while tmux starts.
TEST(CreateAskedAgain, IsAnsweredWithTheTerminalTheFirstCreateMade) {
    // Runs the whole scenario once for each point at which the second request may arrive, with a
    // new service and id each time.
    for (const std::string_view step : {"files written", "files in place"}) {
        SCOPED_TRACE(std::string(step));
        TerminalCommand command = createCommand();
        command.id = Uuid::random().text();
        // The hook is set up while `access` is still being constructed, so it reaches the service
        // through this pointer, filled in right afterwards. The first create must not start before
        // that. These locals are declared ahead of `access` and so outlive the hook that refers to
        // them.
        TerminalSessionsTestAccess* sessions = nullptr;
        std::optional<std::future<TerminalReply>> again;
        TerminalSessionsTestAccess access([&](TerminalSessions::Configuration& configuration) {
            // The first create calls this as it reaches each step. The second request is just
            // started here and not waited for: it can be answered only once the first has gone on.
            // `!again` keeps it to one repeat.
            configuration.createStep = [&, step](std::string_view reached) {
                if (reached == step && !again)
                    again.emplace(sessions->spawn(
                        sessions->service->handle(command, "owner-a", std::nullopt)));
            };
        });
        sessions = &access;
        access.enable();

        const TerminalReply first = access.handle(command);
        // Fails here if the step was not reached, before the empty optional would be dereferenced.
        ASSERT_TRUE(again);
        const TerminalReply second = testing::driveUntilReady(access.test, *again);
        // No fixture stops this server, and a failed ASSERT leaves the test at once, so the server
        // is stopped before the results are checked.
        askTmux(TerminalFiles::shortTmuxSocketPath(*command.id, access.service->root()),
                {"kill-server"});
        ASSERT_TRUE(first.session) << first.error.value_or("");
        ASSERT_TRUE(second.session) << second.error.value_or("");
        EXPECT_EQ(first.session->state, TerminalSession::State::running);
        EXPECT_EQ(second.session->state, TerminalSession::State::running);
        EXPECT_EQ(second.session->id, *command.id);
        // The same epoch shows that both replies describe one terminal and not a second one
        // started under the same id.
        EXPECT_EQ(second.session->epoch, first.session->epoch);
        EXPECT_EQ(access.runtimeCount(), 1u);
    }
}

// A stand-in for tmux that exits at once without starting a server: the server start fails after
// the session was registered.
TEST(CreatedSessionUndo, AServerThatNeverStartedLeavesNoSessionBehind) {
    testing::TempFolder programs;
    const fs::path fakeTmux = programs / "fake-tmux";
    // The temporary stream closes at the end of the statement; a script still open for writing
    // could not be executed. The next line adds the execute permission it needs as well.
    std::ofstream(fakeTmux) << "#!/bin/sh\nexit 1\n";
    fs::permissions(fakeTmux, fs::perms::owner_all);
    TerminalSessionsTestAccess access([&](TerminalSessions::Configuration& configuration) {
        configuration.tmux = fakeTmux.string();
    });
    const std::string id = Uuid::random().text();
    EXPECT_THROW(access.create(createCommand(), "owner-a", id), TerminalFailure);
    // The failed create must take back what it had set up: the registration, the session folder
    // and the socket path.
    EXPECT_EQ(access.runtimeCount(), 0u);
    EXPECT_FALSE(fs::exists(access.sessionFolder(id)));
    EXPECT_FALSE(fs::exists(TerminalFiles::shortTmuxSocketPath(id, access.service->root())));
}

TEST(ApprovedToolLinks, LinksAreMadeOnceAndAnythingElseInTheirPlaceIsRefused) {
    TerminalSessionsTestAccess access;
    const std::string id = Uuid::random().text();
    // A map that holds just tmux yields no folder at all.
    EXPECT_FALSE(access.approvedToolDirectory(id, {{TerminalToolRole::tmux, "/usr/bin/tmux"}}));

    const std::map<TerminalToolRole, std::string> tools{{TerminalToolRole::ripgrep, "/opt/rg"},
                                                        {TerminalToolRole::git, "/usr/bin/git"}};
    const std::optional<fs::path> folder = access.approvedToolDirectory(id, tools);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, access.sessionFolder(id) / "approved-bin");
    // read_symlink returns the stored target without following it, so /opt/rg does not have to
    // exist.
    EXPECT_EQ(fs::read_symlink(*folder / "rg"), "/opt/rg");
    EXPECT_EQ(fs::read_symlink(*folder / "git"), "/usr/bin/git");
    EXPECT_EQ(access.approvedToolDirectory(id, tools), folder);  // the same links stay

    // True just for a storage failure; a call that succeeds or fails with another kind gives
    // false.
    auto refused = [&](const std::map<TerminalToolRole, std::string>& other) {
        try {
            access.approvedToolDirectory(id, other);
        } catch (const TerminalFailure& failure) {
            return failure.kind() == TerminalFailure::Kind::storage;
        }
        return false;
    };
    // The link "rg" is there but points to /opt/rg, and a different target is refused instead of
    // being replaced.
    EXPECT_TRUE(refused({{TerminalToolRole::ripgrep, "/elsewhere/rg"}}));
    // The link has to go first: opening it for writing would follow it and write to /usr/bin/git
    // itself. The request afterwards names the right target, so the refusal is due to the plain
    // file in the link's place.
    fs::remove(*folder / "git");
    std::ofstream(*folder / "git") << "not a link";
    EXPECT_TRUE(refused({{TerminalToolRole::git, "/usr/bin/git"}}));
}

}  // namespace
}  // namespace corvane::terminal
