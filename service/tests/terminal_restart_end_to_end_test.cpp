// Terminals across a restart of the computer: the real corvane-service stopped with SIGTERM,
// the terminals' tmux servers ended as a reboot ends them, and the service started again. Each
// terminal comes back from its journal in the same epoch, with its screen and without a gap in
// its history, whichever screen its program left shown. A stop ends soon whatever one terminal's
// tmux server does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/terminal/command.hpp"
#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/text_export.hpp"
#include "product_service.hpp"
#include "terminal_output.hpp"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalReply;
using terminal::TerminalSession;
using Action = TerminalCommand::Action;

struct RestartDelegate : termloom::TerminalDelegate {
    void send(termloom::Terminal&, ByteView) override {}
};

class TerminalRestartEndToEnd : public testing::ProductServiceTest {
  protected:
    // The service's session `id` as the phone lists it.
    TerminalSession listed(const std::string& id) {
        const TerminalReply reply = send(TerminalCommand(Action::list));
        if (reply.sessions)
            for (const TerminalSession& session : *reply.sessions)
                if (session.id == id) return session;
        throw std::runtime_error("the service does not list the session");
    }

    // The session's terminal as a phone that knows none of its epochs reads it: the checkpoint
    // of the moment, chunk by chunk, restored.
    std::unique_ptr<termloom::Terminal> screenOf(const std::string& id) {
        TerminalCommand read(Action::read, id);
        read.epoch = "none";
        TerminalReply reply = send(read);
        if (!reply.checkpoint) throw std::runtime_error("the read gave no checkpoint");
        Bytes data = *reply.checkpoint;
        read.position = reply.checkpointPosition;
        while (static_cast<std::int64_t>(data.size()) < reply.checkpointBytes.value_or(0)) {
            read.checkpointOffset = static_cast<std::int64_t>(data.size());
            reply = send(read);
            if (!reply.checkpoint || reply.checkpoint->empty())
                throw std::runtime_error("the checkpoint ended early");
            data.insert(data.end(), reply.checkpoint->begin(), reply.checkpoint->end());
        }
        auto terminal = std::make_unique<termloom::Terminal>(std::make_shared<RestartDelegate>(),
                                                             termloom::TerminalOptions{});
        terminal->restoreCheckpoint(data);
        return terminal;
    }
};

bool shows(const std::vector<std::string>& rows, const std::string& text) {
    return std::find(rows.begin(), rows.end(), text) != rows.end();
}

std::string lines(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& row : rows)
        text += row + "\n";
    return text;
}

TEST_F(TerminalRestartEndToEnd, TerminalsComeBackInTheirEpochsAfterTheServiceAndTmuxEnded) {
    struct Case {
        const char* name;
        // Written before the rows: a full-screen editor takes the alternate screen.
        const char* screen;
        bool alternate;
        Session session;
        TerminalSession before;
    };
    std::vector<Case> cases{
        {"an editor on the alternate screen, scrolled past its height",
         "\\033[?1049h\\033[H",
         true,
         {},
         {}},
        {"the normal screen", "", false, {}, {}},
    };
    // More rows than the terminals' 24, then a status line, as vim and less draw them.
    for (std::size_t index = 0; index < cases.size(); ++index) {
        Case& c = cases[index];
        c.session = create(terminal::TerminalProvider::shell, std::nullopt, {80, 24});
        const std::filesystem::path script = work() / ("editor-" + std::to_string(index) + ".sh");
        std::ofstream(script) << "printf '" << c.screen << "'\n"
                              << "i=1; while [ $i -le 60 ]; do printf '\\033[1mrow %d\\033[m "
                                 "~\\r\\n' $i; i=$((i+1)); done\n"
                              << "printf '\\033[24;1H-- INSERT --\\033[3;5H\\r\\nshown\\r\\n'\n";
        type(c.session, "sh " + script.string());
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output =
            testing::outputUntilLine([&](const TerminalCommand& read) { return send(read); },
                                     c.session.id, c.session.epoch, "shown", 60s);
        ASSERT_TRUE(testing::hasLine(output, "shown")) << output;
        c.before = listed(c.session.id);
    }

    // The computer restarts: the service stops, and tmux with its servers is gone after it.
    stopService();
    ASSERT_FALSE(HasFatalFailure());
    for (const Case& c : cases)
        tmux(c.session.id, {"kill-server"});
    startAgain(root_ / "run");
    ASSERT_FALSE(HasFatalFailure());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalSession after = listed(c.session.id);
        EXPECT_EQ(after.epoch, c.before.epoch);
        EXPECT_FALSE(after.historyGap);
        EXPECT_GE(after.position, c.before.position);
        const std::unique_ptr<termloom::Terminal> shown = screenOf(c.session.id);
        EXPECT_EQ(shown->isCurrentBufferAlternate(), c.alternate);
        const std::vector<std::string> rows = shown->screenText();
        EXPECT_TRUE(shows(rows, "row 60 ~")) << lines(rows);
        EXPECT_TRUE(shows(rows, "-- INSERT --")) << lines(rows);
        // The shell's history, where the command that drew the screen was typed, stays too.
        const std::string normal(asText(
            termloom::getBufferAsData(*shown, termloom::TerminalBufferKind::normal, "UTF-8")));
        EXPECT_NE(normal.find("editor-"), std::string::npos) << normal;
    }
}

// A terminal's tmux server stopped (SIGSTOP) does not hold up the service's stop: each server has
// a bounded wait beside the others, with the server stopped under a running terminal and under a
// restore it holds. After each start a phone's list is answered at once, the held terminal shown
// as stored. Once the server goes on, both terminals are back with their screens.
TEST_F(TerminalRestartEndToEnd, AStopEndsSoonWhileATerminalsTmuxServerDoesNotAnswer) {
    // Far below the 10 s such a server held the stop; the stop's own waits are half a second.
    constexpr auto stopBound = 5s;
    const Session held = create(terminal::TerminalProvider::shell, std::nullopt, {80, 24});
    const Session other = create(terminal::TerminalProvider::shell, std::nullopt, {80, 24});
    const std::vector<std::pair<Session, std::string>> shown{{held, "held-screen"},
                                                             {other, "other-screen"}};
    for (const auto& [session, text] : shown) {
        type(session, "echo " + text.substr(0, 2) + "''" + text.substr(2));
        const std::string output =
            testing::outputUntilLine([&](const TerminalCommand& read) { return send(read); },
                                     session.id, session.epoch, text, 60s);
        ASSERT_TRUE(testing::hasLine(output, text)) << output;
    }
    struct StoppedServer {
        pid_t pid;
        explicit StoppedServer(pid_t server) : pid(server) { EXPECT_EQ(::kill(pid, SIGSTOP), 0); }
        ~StoppedServer() { ::kill(pid, SIGCONT); }
    };
    std::optional<StoppedServer> stopped;
    stopped.emplace(std::stoi(tmux(held.id, {"display-message", "-p", "#{pid}"})));

    const std::vector<std::pair<std::string, std::string>> rounds{
        {"under a running terminal", "stop_ms_running"},
        {"under a restore it holds", "stop_ms_restoring"}};
    for (const auto& [when, property] : rounds) {
        SCOPED_TRACE(when);
        const auto start = std::chrono::steady_clock::now();
        stopService();
        ASSERT_FALSE(HasFatalFailure());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, stopBound);
        RecordProperty(
            property,
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        startAgain(runtimeFolder());
        ASSERT_FALSE(HasFatalFailure());
        const TerminalReply list = send(TerminalCommand(Action::list));
        ASSERT_TRUE(list.sessions);
        EXPECT_EQ(list.sessions->size(), 2u);
        for (const TerminalSession& session : *list.sessions)
            EXPECT_EQ(session.state, TerminalSession::State::running) << session.id;
    }

    // The server goes on: the restore it held ends, and its requests are answered.
    stopped.reset();
    for (const auto& [session, text] : shown) {
        SCOPED_TRACE(text);
        EXPECT_EQ(listed(session.id).state, TerminalSession::State::running);
        const std::vector<std::string> rows = screenOf(session.id)->screenText();
        EXPECT_TRUE(shows(rows, text)) << lines(rows);
    }
}

}  // namespace
}  // namespace corvane::service
