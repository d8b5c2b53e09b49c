// A paired phone follows a terminal of the service: the host service on 127.0.0.1 with its
// folders in a temporary place, a phone signed in through the library's client exports that
// follows a login shell in a real tmux session and draws every record into an emulator of its
// own, compared with what tmux itself shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../termloom/tests/differential/capture_reader.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_reply.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/terminal_follow_channel.hpp"
#include "paired_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalFollowRecord;
using terminal::TerminalReply;
using FollowAction = TerminalCommand::Action;
using transport_bridge::TransportController;

// The phone's copy of the terminal: every record of one follow applied to its own emulator.
class PhoneScreen {
  public:
    // Opens a follow on the shared controller and keeps its channel in place of any earlier one.
    // The emulator, the collected output and repaired_ are left alone, so a second open continues
    // on the rows already held.
    void open(TerminalCommand command, const std::string& pin) {
        channel_ = testing::onController(
            TransportController::shared().openTerminalFollow(std::move(command), pin));
    }
    // Lets go of the channel only; the emulator keeps its rows, from which the next follow's
    // history tail is made.
    void drop() { channel_.reset(); }

    // Applies records until `done` holds; false when the follow ended first.
    bool applyUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + 120s;
        // The condition is tested before a record is taken, so one that already holds consumes
        // nothing. The time limit is checked between records.
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp)
                throw std::runtime_error("the phone's screen did not get there within 120 s");
            std::optional<TerminalFollowRecord> record = testing::onController(channel_->next());
            if (!record) return false;
            apply(std::move(*record));
        }
        return true;
    }
    // True once the Mac ends the follow; records before the end are applied.
    bool ends() {
        // The condition never holds, so applyUntil can leave only by the end of the follow, giving
        // true here, or by throwing at its time limit.
        return !applyUntil([] { return false; });
    }

    // After a repair whose blocks the phone no longer held, asks the Mac for the rows of its
    // newest blocks, about `rows` of them, as a phone fills the scroll-back it shows.
    void fillHistory(const std::function<TerminalReply(const TerminalCommand&)>& send,
                     const std::string& id, std::int64_t rows) {
        // Set by finishRepair only when the kept blocks were not found, so callers need not ask
        // first whether there is anything to fetch.
        if (!unfilled_) return;
        const auto& blocks = unfilled_->blocks;
        std::size_t first = blocks.size();
        // Walks back from the newest block until enough rows are covered, taking whole blocks.
        // With four blocks of 400 rows and 1000 wanted, it stops at first = 1 with 1200 rows; with
        // too few rows it stops at 0.
        for (std::int64_t covered = 0; first > 0 && covered < rows;)
            covered += blocks[--first].rows;
        std::vector<termloom::TerminalHistoryRow> history;
        while (first < blocks.size()) {
            std::vector<std::uint64_t> wanted;
            // One request names at most 128 blocks, oldest first, so that the rows of successive
            // replies append in order.
            for (std::size_t index = first; index < blocks.size() && wanted.size() < 128; ++index)
                wanted.push_back(blocks[index].hash);
            TerminalCommand command(FollowAction::history, id);
            command.blocks = terminal::TerminalHistoryBlocks::pack(wanted);
            const terminal::TerminalHistoryReply reply =
                terminal::TerminalHistoryReply::decode(send(command).history.value());
            // Without this check an empty reply would leave `first` where it is and the loop would
            // repeat the same request.
            if (reply.blocks.empty()) throw std::runtime_error("the Mac served no block");
            for (const auto& row : reply.rows)
                history.push_back(row);
            // Advances by the blocks served, not those asked for, so a shorter reply is continued
            // from its first unserved block. If every request is served in full, 300 blocks take
            // requests of 128, 128 and 44.
            first += reply.blocks.size();
        }
        // History goes in together with the repair's own screen state and position. Call this
        // before applying further records, since the restore goes back to the moment of the
        // repair.
        emulator_.restore(unfilled_->workingState, history, unfilled_->position);
        unfilled_.reset();
    }

    terminal::TerminalEmulator& emulator() { return emulator_; }
    std::uint64_t position() const { return emulator_.position(); }
    bool repaired() const { return repaired_; }
    bool sawError() const { return sawError_; }
    const std::string& output() const { return output_; }

  private:
    // One record may carry several parts. Checkpoint and repair are handled before the events, so
    // that the events land on the restored state.
    void apply(TerminalFollowRecord record) {
        if (record.error) sawError_ = true;
        if (record.checkpoint) {
            const terminal::TerminalFollowCheckpoint& chunk = *record.checkpoint;
            checkpoint_.insert(checkpoint_.end(), chunk.chunk.begin(), chunk.chunk.end());
            // Chunks are gathered until their total equals the compressed size, and only then
            // unpacked: for 10000 bytes, chunks of 4096, 4096 and 1808 restore on the third.
            // Clearing afterwards lets a later checkpoint start from zero.
            if (static_cast<std::int64_t>(checkpoint_.size()) == chunk.compressedBytes) {
                emulator_.restore(
                    terminal::TerminalCompression::decompress(checkpoint_, chunk.rawBytes),
                    chunk.position);
                checkpoint_.clear();
            }
        }
        if (record.repair) {
            repair_ = std::move(record.repair);
            repairRows_.clear();
            // Counts records still to come, not rows. A repair with no row records is finished
            // within this same call.
            rowRecordsLeft_ = repair_->rowRecords;
        }
        if (record.repairRows) {
            for (auto& row : record.repairRows->rows)
                repairRows_.push_back(std::move(row));
            --rowRecordsLeft_;
        }
        // The counter is also 0 when no repair is under way, so repair_ has to be tested as well.
        if (repair_ && rowRecordsLeft_ == 0) finishRepair();
        if (record.events)
            for (const terminal::TerminalEvent& event : *record.events) {
                emulator_.apply(event);
                // The raw bytes are kept across reconnects, for tests that search for text the
                // emulator may have scrolled away.
                if (event.data) output_.append(event.data->begin(), event.data->end());
            }
    }

    // Keeps the own rows up to the newest block the Mac kept, then the rows it sent.
    void finishRepair() {
        std::vector<termloom::TerminalHistoryRow> history;
        // rowsFrom counts the leading blocks whose rows are not sent. With rowsFrom = 5 the newest
        // kept block is blocks[4]; with 0 the history consists of the sent rows alone.
        if (repair_->rowsFrom > 0) {
            const std::uint64_t kept =
                repair_->blocks[static_cast<std::size_t>(repair_->rowsFrom - 1)].hash;
            // Must be read before the restore below, which replaces the emulator's contents.
            const auto own = terminal::TerminalHistoryBlocks::blocks(emulator_);
            // Searches from the newest block, so of equal hashes the latest wins. The condition
            // decrements after comparing, which visits index 0 and then stops without using a
            // wrapped value.
            for (std::size_t index = own.blocks.size(); index-- > 0;)
                if (own.blocks[index].hash == kept) {
                    // Takes everything from the oldest row up to the end of the matching block, so
                    // the older rows come along without being compared.
                    history = emulator_.historyRows(termloom::RowRange{0, own.ranges[index].upper});
                    break;
                }
        }
        for (auto& row : repairRows_)
            history.push_back(std::move(row));
        emulator_.restore(repair_->workingState, history, repair_->position);
        // Every block was to be kept, yet no row was found or sent: the screen is right but has no
        // scroll-back. The repair is set aside for fillHistory, and moved only after the restore
        // has used it.
        if (repair_->rowsFrom == static_cast<std::int64_t>(repair_->blocks.size()) &&
            repair_->rowsFrom > 0 && history.empty())
            unfilled_ = std::move(repair_);
        // A moved-from optional still holds a value, so without the reset the next record would
        // finish the same repair again.
        repair_.reset();
        repairRows_.clear();
        repaired_ = true;
    }

    // The same size as the session the test creates; the cell-by-cell comparison depends on it.
    terminal::TerminalEmulator emulator_{terminal::TerminalSize{80, 24}};
    std::unique_ptr<transport_bridge::TerminalFollowChannel> channel_;
    Bytes checkpoint_;
    std::optional<terminal::TerminalFollowRepair> repair_;
    std::optional<terminal::TerminalFollowRepair> unfilled_;
    std::vector<termloom::TerminalHistoryRow> repairRows_;
    std::int64_t rowRecordsLeft_ = 0;
    bool repaired_ = false;
    bool sawError_ = false;
    std::string output_;
};

class FollowEndToEnd : public testing::PairedService {
  protected:
    // Needs lease_ and epoch_ from an earlier create and attach. It returns void because the
    // ASSERT macros leave a function without a value.
    void type(const std::string& text) {
        TerminalCommand input(FollowAction::input, id_);
        input.lease = lease_;
        input.epoch = epoch_;
        input.requestID = Uuid::random().text();
        input.data = Bytes(text.begin(), text.end());
        input.submit = true;
        const TerminalReply delivered = send(input);
        ASSERT_TRUE(delivered.receipt);
        ASSERT_EQ(delivered.receipt->state, terminal::TerminalReceipt::State::delivered);
    }
    // A first follow, with noRepair set and no history tail; the resumed follow in the test is
    // built separately with a tail instead.
    TerminalCommand follow() const {
        TerminalCommand command(FollowAction::follow, id_);
        command.followVersion = 8;
        command.noRepair = true;
        return command;
    }
    // The session's output position on the Mac now.
    std::uint64_t hostPosition() {
        const TerminalReply listed = send(TerminalCommand(FollowAction::list));
        for (const terminal::TerminalSession& session : listed.sessions.value())
            if (session.id == id_) return session.position;
        throw std::runtime_error("the session is not listed");
    }

    // The tmux session's name is the id in lower case behind a prefix: "3F2A" gives "cv-3f2a". The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    std::string target() const {
        std::string name = "cv-" + id_;
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }
    // tmux's screen with its colours and cursor.
    termloom::differential::Snapshot tmuxScreen() {
        termloom::differential::Snapshot snapshot = termloom::differential::parseCapture(
            tmux({"capture-pane", "-p", "-e", "-t", target()}), 24, 80);
        // capture-pane does not report the cursor, so it takes a second call; the screen must be
        // at rest between the two.
        std::istringstream cursor(
            tmux({"display-message", "-p", "-t", target(), "#{cursor_x} #{cursor_y}"}));
        cursor >> snapshot.cursorX >> snapshot.cursorY;
        return snapshot;
    }
    // The phone's scroll-back rows just above its screen, as tmux prints its own.
    static std::string lastHistoryTexts(terminal::TerminalEmulator& emulator, std::int64_t count) {
        const std::int64_t rows = emulator.historyRowCount();
        std::string text;
        // The range excludes its upper end: 1500 rows with a count of 1000 give rows 500 to 1499.
        // With fewer rows than the count it starts at 0.
        for (const std::string& row : emulator.historyTexts(
                 termloom::RowRange{std::max<std::int64_t>(0, rows - count), rows}))
            text += row + "\n";
        return text;
    }
};

TEST_F(FollowEndToEnd, TwoPhoneScreensFollowAShellThroughARepairToItsEnd) {
    TerminalCommand create(FollowAction::create, id_);
    create.provider = terminal::TerminalProvider::shell;
    create.size = terminal::TerminalSize{80, 24};
    create.directory = work().string();
    epoch_ = send(create).session.value().epoch;
    lease_ = send(TerminalCommand(FollowAction::attach, id_)).lease.value_or("");
    ASSERT_FALSE(lease_.empty());

    PhoneScreen first, second;
    first.open(follow(), pin_);
    second.open(follow(), pin_);

    // The second phone drops out halfway through the output and comes back with its tail.
    type("seq 1 100000");
    // The line break before and the carriage return after match the number as a whole output line.
    ASSERT_TRUE(
        second.applyUntil([&] { return second.output().find("\n50000\r") != std::string::npos; }));
    second.drop();
    // The shell joins the quoted halves, so FOLLOW-DONE appears in the command's output but not in
    // the echo of the typed text.
    type("echo FOLLOW-DO''NE");
    // Waiting here before the second phone returns makes sure that it has missed the rest of the
    // numbers.
    ASSERT_TRUE(
        first.applyUntil([&] { return first.output().find("FOLLOW-DONE") != std::string::npos; }));
    TerminalCommand resumed(FollowAction::follow, id_);
    resumed.followVersion = 8;
    resumed.historyTail = terminal::TerminalHistoryBlocks::tail(second.emulator(), 16);
    second.open(resumed, pin_);
    ASSERT_TRUE(second.applyUntil([&] { return second.repaired(); }));
    second.fillHistory([this](const TerminalCommand& command) { return send(command); }, id_, 1000);
    // Taken after fillHistory, which sets the second phone back to its repair. Both phones then
    // catch up to this one position before their histories are compared.
    const std::uint64_t settled = hostPosition();
    ASSERT_TRUE(first.applyUntil([&] { return first.position() >= settled; }));
    ASSERT_TRUE(second.applyUntil([&] { return second.position() >= settled; }));
    EXPECT_TRUE(second.repaired());
    // Lines -1000 to -1 are the thousand rows directly above the visible screen.
    const std::string history =
        tmux({"capture-pane", "-p", "-S", "-1000", "-E", "-1", "-t", target()});
    EXPECT_EQ(lastHistoryTexts(second.emulator(), 1000), history);
    EXPECT_EQ(lastHistoryTexts(first.emulator(), 1000), history);

    // A full-screen program in colour: both screens match tmux's cell by cell.
    const fs::path script = work() / "draw.py";
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before the shell runs it.
    std::ofstream(script) << "import curses\n"
                             "def main(screen):\n"
                             "    curses.start_color()\n"
                             "    curses.use_default_colors()\n"
                             "    curses.init_pair(1, curses.COLOR_RED, curses.COLOR_BLUE)\n"
                             "    curses.init_pair(2, curses.COLOR_GREEN, -1)\n"
                             "    curses.init_pair(3, 208, 236)\n"
                             "    screen.erase()\n"
                             "    screen.addstr(1, 2, 'Corvane follow', curses.color_pair(1) | "
                             "curses.A_BOLD)\n"
                             "    screen.addstr(3, 4, 'green text', curses.color_pair(2))\n"
                             "    screen.addstr(5, 6, 'underlined', curses.A_UNDERLINE)\n"
                             "    screen.addstr(7, 8, 'indexed colours', curses.color_pair(3) | "
                             "curses.A_REVERSE)\n"
                             "    screen.addstr(9, 0, 'DRAWN')\n"
                             "    screen.move(12, 30)\n"
                             "    screen.refresh()\n"
                             "    screen.getch()\n"
                             "curses.wrapper(main)\n";
    type("python3 " + script.string());
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (tmux({"capture-pane", "-p", "-t", target()}).find("DRAWN") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the program did not draw";
        std::this_thread::sleep_for(20ms);
    }
    // The program ends its drawing with the cursor move: once a phone shows both, it has it all.
    for (PhoneScreen* screen : {&first, &second})
        ASSERT_TRUE(screen->applyUntil([&] {
            const termloom::differential::Snapshot shown =
                termloom::differential::engineSnapshot(screen->emulator().terminal());
            // curses moves by row and column, so move(12, 30) shows as cursorX 30 and cursorY 12.
            return shown.rowText(9).starts_with("DRAWN") && shown.cursorX == 30 &&
                   shown.cursorY == 12;
        }));
    // The program now waits in getch, so tmux's screen stays as drawn while it is captured and
    // compared.
    const termloom::differential::Snapshot expected = tmuxScreen();
    for (PhoneScreen* screen : {&first, &second}) {
        const termloom::differential::Snapshot shown =
            termloom::differential::engineSnapshot(screen->emulator().terminal());
        for (std::int64_t row = 0; row < 24; ++row)
            for (std::int64_t col = 0; col < 80; ++col)
                EXPECT_EQ(shown.cells[row][col], expected.cells[row][col])
                    << "row " << row << " column " << col;
        EXPECT_EQ(shown.cursorX, expected.cursorX);
        EXPECT_EQ(shown.cursorY, expected.cursorY);
    }

    // Ending the session ends both follows, without an error.
    TerminalCommand end(FollowAction::end, id_);
    end.lease = lease_;
    end.epoch = epoch_;
    send(end);
    EXPECT_TRUE(first.ends());
    EXPECT_TRUE(second.ends());
    // Checked last, because ends() still applies the remaining records, and one of those could
    // carry an error.
    EXPECT_FALSE(first.sawError() || second.sawError());
}

}  // namespace
}  // namespace corvane::service
