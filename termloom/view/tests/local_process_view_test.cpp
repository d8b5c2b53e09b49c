// The view running real programs on its own pseudo-terminal, and the termloom-view program.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QResizeEvent>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/local_process_view.hpp"
#include "corvane/termloom/view/pointer_input.hpp"

namespace corvane::termloom::view {
namespace {

using namespace std::chrono_literals;

// Runs shell programs through a terminal view and checks both sides of the link: what the program
// sees, and what the screen, the clipboard and the delegate show. The fixture wires a manual clock
// into the GUI context and the view, and its recording delegate keeps the callbacks for later
// checks. Output arrives only while Qt events are pumped, so a test starts a program, pumps until
// some text or callback appears, and then asserts. The last tests start the separate view program
// instead and judge it by its exit status, by files its children write and by whether those
// children are gone.
struct ProcessOwner : LocalProcessTerminalViewDelegate {
    // Callbacks are appended in the order they come, so comparing the whole list also catches an
    // extra or repeated call.
    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
    std::vector<std::string> titles;
    std::vector<std::optional<std::int32_t>> ends;
    void sizeChanged(LocalProcessTerminalView&, std::int64_t cols, std::int64_t rows) override {
        sizes.emplace_back(cols, rows);
    }
    void setTerminalTitle(LocalProcessTerminalView&, std::string_view title) override {
        titles.emplace_back(title);
    }
    void processTerminated(LocalProcessTerminalView&, std::optional<std::int32_t> status) override {
        ends.push_back(status);
    }
};

// Members are built in declaration order: the GUI context needs the clock, and the view needs
// both. The owner comes last but exists before the constructor body hands it to the view.
class LocalProcessView : public testing::Test {
  protected:
    LocalProcessView()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()), TerminalOptions{}, nullptr,
               clock) {
        view.setProcessDelegate(owner);
        // A cell of this font is taken as 8 × 17 pixels, so 80 / 8 = 10 columns and 51 / 17 = 3
        // rows. The pixel positions in the tests rest on the same cell size.
        resizeTo(80, 51);  // 10 × 3 cells
    }
    // Qt holds back the resize event of a widget that is not shown, and the fixture never shows
    // its view. Sending the event by hand makes the new size take effect before this returns.
    void resizeTo(int width, int height) {
        const QSize old = view.size();
        view.resize(width, height);
        QResizeEvent resized(view.size(), old);
        QCoreApplication::sendEvent(&view, &resized);
    }
    // Runs the GUI's queue until `done` holds; the deadline is only a safety net.
    template <typename Predicate>
    bool pumpUntil(Predicate done) {
        // The deadline uses the real steady clock, because the manual clock would never reach it.
        // On a timeout the result is false, and the calling test reports the failure.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // Advancing by zero leaves the test's time where it is, however long the pumping
            // takes. A test that needs an interval to pass advances the clock itself.
            clock.advance(0ns);
            std::this_thread::yield();
        }
        return true;
    }
    // Rows are joined with line breaks, so a text that wraps onto a second row is not found by a
    // plain search.
    std::string screen() {
        std::string text;
        for (const auto& row : view.getTerminal().screenText())
            text += row + "\n";
        return text;
    }
    bool shows(const std::string& text) {
        return pumpUntil([&] { return screen().find(text) != std::string::npos; });
    }

    ManualClock clock;
    qt::GuiContext gui;
    LocalProcessTerminalView view;
    std::shared_ptr<ProcessOwner> owner = std::make_shared<ProcessOwner>();
};

TEST_F(LocalProcessView, TheProgramSeesTheViewsSizeAndItsChanges) {
    resizeTo(88, 51);
    EXPECT_TRUE(owner->sizes.empty()) << "a resize before the start tells nobody";
    // Each `read line` holds the shell until the test sends Enter. That keeps the second `stty
    // size` from running before the resize.
    view.startProcess("/bin/sh", {"-c", "stty size; read line; stty size; read line"});
    // `stty size` prints rows before columns: 88 / 8 = 11 columns and 3 rows give "3 11".
    ASSERT_TRUE(shows("3 11")) << screen();
    resizeTo(160, 85);
    // The delegate gets columns first, the reverse of `stty`. The list holds one entry, so the
    // start itself reported no size.
    EXPECT_EQ(owner->sizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{20, 5}}));
    view.send(std::string_view("\r"));
    ASSERT_TRUE(shows("5 20")) << screen();
    const process::TerminalSize size = view.getWindowSize();
    // The fields are rows, columns, then width and height in pixels.
    EXPECT_EQ(size, (process::TerminalSize{5, 20, 160, 85}));
    view.send(std::string_view("\r"));
    ASSERT_TRUE(pumpUntil([&] { return !owner->ends.empty(); }));
    // The shell's status is that of its last command, a `read` that got its line, hence 0.
    EXPECT_EQ(owner->ends.front(), 0);
}

TEST_F(LocalProcessView, ColumnSwitchingResizesThePseudoTerminalAndTheWindow) {
    resizeTo(160, 85);  // 20 × 5 cells
    // The program switches to 132 columns and prints the size report beside the size of its
    // pseudo-terminal; after Enter a full reset goes back to the width before. Each size is read
    // once the report shows that the view has taken the bytes before it.
    const std::string script =
        "stty -echo -icanon; printf '\\033[?40h\\033[?3h\\033[18t'; IFS= read -r -d t reply; "
        "echo \"${reply#?}:$(stty size)\"; read line; "
        "printf '\\033c\\033[18t'; IFS= read -r -d t reply; echo \"${reply#?}:$(stty size)\"; "
        "read line";
    view.startProcess("/bin/bash", {"-c", script});
    ASSERT_TRUE(shows("[8;5;132:5 132")) << screen();
    EXPECT_EQ(view.width(), 132 * 8) << "every column shows";
    // One entry means the switch was reported once, with the row count unchanged.
    EXPECT_EQ(owner->sizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{132, 5}}));
    view.send(std::string_view("\n"));
    ASSERT_TRUE(shows("[8;5;20:5 20")) << screen();
    EXPECT_EQ(view.width(), 160);
    EXPECT_EQ(view.getTerminal().cols(), 20);
    view.send(std::string_view("\n"));
    ASSERT_TRUE(pumpUntil([&] { return !owner->ends.empty(); }));
}

TEST_F(LocalProcessView, TitlesReachTheOwnerAndAStartWhileRunningDoesNothing) {
    // The final `read` keeps the program alive, so that the second start below meets a running
    // process.
    view.startProcess("/bin/sh", {"-c", "printf '\\033]2;hello\\a'; read line"});
    ASSERT_TRUE(pumpUntil([&] { return !owner->titles.empty(); }));
    EXPECT_EQ(owner->titles.front(), "hello");
    const pid_t pid = view.process().pid();
    view.startProcess("/bin/sh", {"-c", "exit 2"});
    // Had the second start gone through, the process would have a new pid.
    EXPECT_EQ(view.process().pid(), pid);
    view.terminate();
    // Nothing is pumped in between, so `terminate` has to leave the process marked as ended by the
    // time it returns.
    EXPECT_FALSE(view.process().running());
}

TEST_F(LocalProcessView, ClipboardReadsNeedTheOwnersLeaveAndAreAlwaysAnswered) {
    // The program reads the reply up to its final backslash and shows it with ESC as "E".
    const std::string script =
        "stty raw -echo; printf '\\033]52;c;?\\033\\\\'; IFS= read -r -d '\\' reply; "
        "printf '<%s>' \"$reply\" | tr '\\033' E; read -r line";
    struct Case {
        bool allowed;
        QString clipboard;
        std::string shown;
    };
    // "secret" is c2VjcmV0 in Base64. A refused read gives the same empty reply as an empty
    // clipboard, so the program is not left waiting for an answer.
    const std::vector<Case> cases = {
        {false, "secret", "<E]52;c;E>"},
        {true, "secret", "<E]52;c;c2VjcmV0E>"},
        {true, "", "<E]52;c;E>"},
    };
    resizeTo(240, 51);  // 30 columns: the longest reply on one row
    for (const Case& c : cases) {
        // The program of the case before still waits in its last `read`, and a start while one
        // runs does nothing, so it must be ended first.
        view.process().terminate();
        // The first and last cases expect the same text. Without the reset, leftover output could
        // satisfy a later case.
        view.getTerminal().resetToInitialState();
        QGuiApplication::clipboard()->setText(c.clipboard);
        view.allowClipboardRead = c.allowed;
        view.startProcess("/bin/bash", {"-c", script});
        ASSERT_TRUE(shows(c.shown)) << c.allowed << screen();
    }
}

TEST_F(LocalProcessView, ClipboardCopiesNeedValidText) {
    // A known text is put in first, so that a refused copy can be told from one that emptied the
    // clipboard.
    QGuiApplication::clipboard()->setText("kept");
    view.feed("\x1b]52;c;/w==\x07");  // the byte 0xff
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
    view.feed("\x1b]52;c;aGk=\x07");  // "hi"
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hi");
}

TEST_F(LocalProcessView, APromptClickMovesBashsCursorAfterTheDoubleClickInterval) {
    resizeTo(320, 85);  // 40 × 5 cells
    view.pointer().semanticClickCoalescingDelay = 300ms;
    auto environment = Terminal::getEnvironmentVariables("xterm-256color", true);
    // The OSC 133 marks tell the terminal where the prompt starts (A) and where typed input begins
    // (B), and D carries the last exit code. The `\[` and `\]` pairs keep bash from counting the
    // marks as visible width, which would upset its cursor arithmetic.
    environment.push_back("PS1=\\[\\e]133;D;$?\\a\\e]133;A;cl=line\\a\\]$ \\[\\e]133;B\\a\\]");
    // Bash prints PS0 after reading a command and before running it, so the C mark closes the
    // input area.
    environment.push_back("PS0=\\[\\e]133;C\\a\\]");
    environment.push_back("HISTFILE=/dev/null");
    environment.push_back("INPUTRC=/dev/null");
    view.startProcess("/bin/bash", {"--norc", "--noprofile", "-i"}, environment);
    Terminal& terminal = view.getTerminal();
    const auto armed = [&] { return terminal.buffer().semanticInput == SemanticInputState::armed; };
    // Typing waits until the prompt marks have been taken in, since clicks move the cursor only in
    // a marked input area.
    ASSERT_TRUE(pumpUntil(armed)) << screen();
    view.send(std::string_view("abcdef"));
    ASSERT_TRUE(shows("$ abcdef")) << screen();
    const std::int64_t row = terminal.buffer().y();
    // The prompt "$ " fills columns 0 and 1, so the "a" is in column 2. Its x is 2 × 8 + 4 = 20,
    // the middle of that cell.
    const QPointF at(2 * 8 + 4, row * 17 + 8);  // on the "a"
    const auto click = [&] {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            // The buttons argument is the state after the event: the left button is down for the
            // press and no longer for the release.
            QMouseEvent event(type, at, view.mapToGlobal(at), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(&view, &event);
        }
    };
    click();
    ASSERT_TRUE(view.pointer().semanticClickPending()) << "the prompt takes clicks";
    // A second click within the interval cancels the move.
    click();
    EXPECT_FALSE(view.pointer().semanticClickPending());
    // 400 ms is more than the 300 ms delay, so a move that was still waiting would be sent now.
    clock.advance(400ms);
    QCoreApplication::processEvents();
    // Two prompt columns and six typed letters put the cursor at column 8.
    EXPECT_EQ(terminal.buffer().x(), 8) << "the cursor stays after the typed text";
    // The double click selected a word: the next click only ends that selection.
    click();
    EXPECT_FALSE(view.pointer().semanticClickPending());
    EXPECT_FALSE(view.selectionActive());
    // A single click moves it once the interval has passed.
    clock.advance(400ms);
    click();
    EXPECT_TRUE(view.pointer().semanticClickPending());
    // The wait starts once the GUI has run the scheduling.
    QCoreApplication::sendPostedEvents();
    clock.advance(300ms);
    // Column 2 is the "a" that was clicked. Bash itself has to move the cursor there and echo the
    // move, hence the pumping.
    ASSERT_TRUE(pumpUntil([&] { return terminal.buffer().x() == 2; })) << screen();
    view.terminate();
}

// Sets variables of this process's environment for one test and puts the old values back.
class EnvironmentOverride {
  public:
    // A name paired with no value is removed from the environment, not set to empty. List each
    // name once: values are put back in list order, so with a duplicate the value saved second,
    // already an override, would win.
    explicit EnvironmentOverride(
        std::vector<std::pair<std::string, std::optional<std::string>>> set) {
        for (auto& [name, value] : set) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied at once, because the pointer from `getenv` may not outlive
            // the `setenv` that follows. A null pointer is kept as "was unset", so the destructor
            // removes the variable again.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ~EnvironmentOverride() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // A copy would restore the same values a second time, at some later moment.
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The shell in the view's own environment lists a file named in UTF-8 whole, under a UTF-8
// locale and under one this machine does not have (xx_XX.UTF-8), and keeps the user's PATH.
TEST_F(LocalProcessView, TheShellGetsTheViewsEnvironmentWithUtf8Characters) {
    // 100 × 30 cells hold the output of `locale`, the path and the listing without wrapping or
    // scrolling anything away.
    resizeTo(100 * 8, 30 * 17);
    char pattern[] = "/tmp/view-locale-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    // The name has a two-byte letter and a four-byte emoji. When `ls` writes to a terminal it
    // replaces or escapes characters its locale cannot print, so the whole name appears only under
    // a UTF-8 character type.
    std::ofstream(folder / "café 🎉.txt").put('x');
    const std::string path = "/usr/local/bin:/usr/bin:/bin:/opt/view-test/bin";
    struct Case {
        const char* name;
        // Cases that leave out trailing fields get no value for them, which means the variable is
        // unset.
        std::optional<std::string> all, ctype, lang, messages;
    };
    const std::vector<Case> cases = {
        {"a UTF-8 LANG", std::nullopt, std::nullopt, "C.UTF-8"},
        {"a LANG not installed", std::nullopt, std::nullopt, "xx_XX.UTF-8"},
        {"an LC_ALL not installed", "xx_XX.UTF-8", std::nullopt, "C.UTF-8"},
        {"no locale named", std::nullopt, std::nullopt, std::nullopt},
        {"an LC_MESSAGES not installed", std::nullopt, std::nullopt, "C.UTF-8", "xx_XX.UTF-8"},
        {"a LANG not installed under a UTF-8 LC_CTYPE", std::nullopt, "C.UTF-8", "xx_XX.UTF-8"},
    };
    for (const Case& test : cases) {
        // Erases the screen and homes the cursor, so that "listed" from the case before does not
        // end the wait early.
        view.getTerminal().feed("\x1b[2J\x1b[H");
        // It must outlive the start below, which reads this process's environment. It ends with
        // each pass, so the next case saves the real values again.
        const EnvironmentOverride environment({{"LC_ALL", test.all},
                                               {"LC_CTYPE", test.ctype},
                                               {"LANG", test.lang},
                                               {"LC_MESSAGES", test.messages},
                                               {"PATH", path}});
        view.startProcess("/bin/sh", {"-c", "locale; echo \"path=$PATH\"; ls; echo listed"},
                          std::nullopt, std::nullopt, folder);
        ASSERT_TRUE(shows("listed")) << test.name << "\n" << screen();
        // The next start would do nothing while this shell still runs, so seeing its last line is
        // not enough.
        ASSERT_TRUE(pumpUntil([&] { return !view.process().running(); })) << test.name;
        const std::string text = screen();
        EXPECT_NE(text.find("café 🎉.txt"), std::string::npos) << test.name << "\n" << text;
        // `locale` prints "Cannot set LC_..." when a variable names a locale that is not
        // installed.
        EXPECT_EQ(text.find("Cannot set"), std::string::npos) << test.name << "\n" << text;
        EXPECT_NE(text.find("path=" + path), std::string::npos) << test.name << "\n" << text;
    }
    // A caller's own environment is passed as it is: its character type stays unset.
    view.getTerminal().feed("\x1b[2J\x1b[H");
    view.startProcess("/bin/sh", {"-c", "echo \"ctype=[$LC_CTYPE] lang=[$LANG]\"; echo listed"},
                      std::vector<std::string>{"PATH=/bin", "LANG=xx_XX.UTF-8"}, std::nullopt,
                      folder);
    ASSERT_TRUE(shows("listed")) << screen();
    EXPECT_NE(screen().find("ctype=[] lang=[xx_XX.UTF-8]"), std::string::npos) << screen();
    ASSERT_TRUE(pumpUntil([&] { return !view.process().running(); }));
    std::filesystem::remove_all(folder);
}

// Whether `pid` has ended: gone, or a zombie left to a parent that does not reap it.
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The file is missing once the process is gone, so a failed read counts as ended.
    if (!std::getline(stat, line)) return true;
    // The command name stands in brackets and may itself contain spaces or brackets, so the last
    // one is searched for. The state letter comes two places on: in "42 (sh) Z 1" the bracket is
    // at 6 and the Z at 8.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A file that does not exist yet reads as empty, so callers can poll for text that a child has
// still to write.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Closing the view as a window manager's close does hangs the shell up: bash saves the line
// typed into its history file and hangs up the job it started.
TEST_F(LocalProcessView, ClosingTheViewHangsUpTheShellWhichSavesItsHistoryAndEndsItsJobs) {
    char pattern[] = "/tmp/view-history-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    // This test closes and destroys its view, so it builds its own and leaves the fixture's alone.
    auto closing = std::make_unique<LocalProcessTerminalView>(
        FontSet::match("DejaVu Sans Mono", 14),
        std::make_shared<ExecutorScheduler>(gui.get_executor()), TerminalOptions{}, nullptr, clock);
    closing->resize(320, 85);
    QResizeEvent resized(closing->size(), {});
    QCoreApplication::sendEvent(closing.get(), &resized);
    closing->show();
    auto environment = Terminal::getEnvironmentVariables("xterm-256color", true);
    environment.push_back("PS1=ready$ ");
    environment.push_back("HISTFILE=" + (folder / "history").string());
    environment.push_back("INPUTRC=/dev/null");
    closing->startProcess("/bin/bash", {"--norc", "--noprofile", "-i"}, environment);
    // Whether a row starts with `text`.
    const auto shown = [&](const std::string& text) {
        return pumpUntil([&] {
            for (const auto& row : closing->getTerminal().screenText())
                if (row.starts_with(text)) return true;
            return false;
        });
    };
    ASSERT_TRUE(shown("ready$"));
    closing->send(std::string_view("sleep 321 & echo $! > " + (folder / "job").string() + "\r"));
    // `echo` ends the number with a newline, so once that is there the pid is complete and `stoi`
    // does not read half of it.
    ASSERT_TRUE(
        pumpUntil([&] { return fileText(folder / "job").find('\n') != std::string::npos; }));
    const pid_t job = std::stoi(fileText(folder / "job"));
    closing->send(std::string_view("echo kept-in-history\r"));
    ASSERT_TRUE(shown("kept-in-history"));
    closing->close();
    closing.reset();
    // The file is read right after the view is destroyed, without waiting: closing and destroying
    // must give bash the time to save its history.
    EXPECT_NE(fileText(folder / "history").find("echo kept-in-history"), std::string::npos)
        << fileText(folder / "history");
    // The job is bash's child and not this process's, so it cannot be waited for and its state is
    // polled.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!hasEnded(job) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(hasEnded(job)) << "the job outlived its terminal";
    std::filesystem::remove_all(folder);
}

// SIGTERM and SIGHUP end the program as a close does: the program's terminal is hung up, and
// a program that stays is killed only after the grace. The program exits with 128 + the signal.
// Each child records the signals it gets; the cases run at the same time.
TEST(TermloomViewProgram, SigtermAndSighupHangUpTheProgramAndKillItOnlyAfterTheGrace) {
    struct Case {
        const char* name;
        int signal;
        bool staysOnHangUp;
    };
    const Case cases[] = {{"SIGTERM, ends on SIGHUP", SIGTERM, false},
                          {"SIGHUP, ends on SIGHUP", SIGHUP, false},
                          {"SIGTERM, stays", SIGTERM, true}};
    char pattern[] = "/tmp/view-signals-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    process::SpawnOptions options;
    // The offscreen platform lets the program run without a display.
    options.environment =
        process::withVariables(process::currentEnvironment(), {"QT_QPA_PLATFORM=offscreen"});
    struct Running {
        std::optional<process::Child> view;
        std::filesystem::path record;
    };
    std::vector<Running> running;
    for (const Case& test : cases) {
        const std::filesystem::path record = folder / std::to_string(running.size());
        const std::string onHangUp = test.staysOnHangUp ? "" : "; exit 0";
        // Both traps are set before the pid file is written, so that file also says the child is
        // ready for signals. The sleep is short because a shell runs a trap only after its current
        // command ends.
        const std::string script = "trap 'echo HUP >> " + record.string() + onHangUp +
                                   "' HUP; trap 'echo TERM >> " + record.string() +
                                   "' TERM; echo $$ > " + record.string() +
                                   ".pid; while :; do sleep 0.05; done";
        running.push_back(
            {process::Child::spawn({TERMLOOM_VIEW, "/bin/sh", "-c", script}, options), record});
    }
    std::vector<pid_t> programs;
    for (Running& each : running) {
        const std::filesystem::path pidFile = each.record.string() + ".pid";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (fileText(pidFile).find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(fileText(pidFile).find('\n'), std::string::npos);
        programs.push_back(std::stoi(fileText(pidFile)));
    }
    // Taken before any signal is sent, so the measured time cannot come out shorter than the real
    // one.
    const auto signalledAt = std::chrono::steady_clock::now();
    // All are signalled before the first wait, which lets the grace periods overlap.
    for (std::size_t i = 0; i < running.size(); ++i)
        running[i].view->sendSignal(cases[i].signal);
    for (std::size_t i = 0; i < running.size(); ++i) {
        const process::ExitStatus status = running[i].view->wait();
        const auto took = std::chrono::steady_clock::now() - signalledAt;
        // SIGTERM is 15 and SIGHUP is 1, so the expected codes are 143 and 129.
        EXPECT_EQ(status, (process::ExitStatus{128 + cases[i].signal, 0})) << cases[i].name;
        // An exact match: one hang-up and no TERM line, even where the view itself got SIGTERM.
        EXPECT_EQ(fileText(running[i].record), "HUP\n") << cases[i].name;
        EXPECT_TRUE(hasEnded(programs[i])) << cases[i].name;
        if (cases[i].staysOnHangUp) {
            EXPECT_GE(took, LocalProcess::terminationGrace) << cases[i].name << ": killed early";
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(TermloomViewProgram, ExitsWithTheProgramsExitCode) {
    process::RunOptions options;
    options.environment =
        process::withVariables(process::currentEnvironment(), {"QT_QPA_PLATFORM=offscreen"});
    // The shell's 3 has to come through the view program unchanged.
    const process::RunResult result =
        process::run({TERMLOOM_VIEW, "/bin/sh", "-c", "exit 3"}, options);
    EXPECT_EQ(result.status, (process::ExitStatus{3, 0}));
}

}  // namespace
}  // namespace corvane::termloom::view
