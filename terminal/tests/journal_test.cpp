#include "corvane/terminal/journal.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/resident_memory.hpp"
#include "corvane/platform/heap.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "journal_events.hpp"
#include "mixed_output.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using testing::colouredLines;
using testing::exitEvent;
using testing::outputEvent;
using testing::resizeEvent;
using testing::silentOutputEvent;
using testing::TempFolder;

constexpr std::size_t fullEventBytes = TerminalPolicy::maximumOutputEventBytes;

// The whole file, read in one piece: the checkpoints compared here are tens of megabytes.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string text(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::size_t lineBytes(const TerminalEvent& event) {
    return json::encode(event).size() + 1;
}

TerminalFailure::Kind journalFailureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TerminalFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no TerminalFailure was thrown";
    return TerminalFailure::Kind::command;
}

TerminalCommand readCommand(std::optional<std::string> epoch, std::optional<std::uint64_t> position,
                            std::optional<std::int64_t> offset = std::nullopt) {
    TerminalCommand command(TerminalCommand::Action::read, "session");
    command.epoch = std::move(epoch);
    command.position = position;
    command.checkpointOffset = offset;
    return command;
}

// What "checkpoint.json" holds.
struct SavedSnapshot {
    std::string epoch;
    std::uint64_t position = 0;
    Bytes state;
    static constexpr auto jsonFields() {
        using S = SavedSnapshot;
        return std::tuple{json::field("epoch", &S::epoch), json::field("position", &S::position),
                          json::field("state", &S::state)};
    }
};

// A monotonic clock that moves on by `step` at every reading, so every timed span lasts.
class SteppingClock final : public Clock {
  public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    WallTime wallNow() const override { return base_.wallNow(); }
    MonotonicTime monotonicNow() const override {
        now_ += step_;
        return now_;
    }
    BootTime bootNow() const override { return base_.bootNow(); }
    ClockTimer callAt(MonotonicTime when, std::function<void()> callback) const override {
        return base_.callAt(when, std::move(callback));
    }
    ClockTimer callAtBoot(BootTime when, std::function<void()> callback) const override {
        return base_.callAtBoot(when, std::move(callback));
    }

  private:
    ManualClock base_;
    std::chrono::milliseconds step_;
    mutable MonotonicTime now_{};
};

// Compaction work run at once inside the append that starts it, so that each append ends with
// its compaction complete.
void runAtOnce(std::function<void()> work) {
    work();
}

// Compaction work held until the test runs it.
struct HeldWork {
    TerminalJournal::CompactionWorker worker() {
        return [this](std::function<void()> work) { queue.push_back(std::move(work)); };
    }
    void runNext() {
        ASSERT_FALSE(queue.empty());
        auto work = std::move(queue.front());
        queue.erase(queue.begin());
        work();
    }
    std::vector<std::function<void()>> queue;
};

class TerminalJournalTest : public ::testing::Test {
  protected:
    fs::path folder() const { return temp_.path() / "session"; }
    fs::path journalFile() const { return folder() / "journal.jsonl"; }
    fs::path checkpointFile() const { return folder() / "checkpoint.json"; }

    TempFolder temp_;
    ManualClock clock_;
};

// The tests that fill a whole scrollback form suites of their own, so that CTest runs them beside
// the other journal tests.
class TerminalJournalFullScrollbackTest : public TerminalJournalTest {};
class TerminalJournalCheckpointRecordTest : public TerminalJournalTest {};

TEST_F(TerminalJournalTest, NewFolderRecordsItsStartingSize) {
    {
        TerminalJournal journal(folder(), "e1", {5, 5}, clock_);
        EXPECT_EQ(journal.emulator().terminal().cols(), 80);
        EXPECT_EQ(journal.position(), 0u);
    }
    EXPECT_EQ(contentsOf(folder() / "initial-size.json"), R"({"columns":80,"rows":24})");
    EXPECT_EQ(contentsOf(journalFile()), "");
    EXPECT_FALSE(fs::exists(checkpointFile()));
    struct stat status {};
    ASSERT_EQ(::stat(journalFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    TerminalFiles::write(TerminalSize{120, 40}, folder() / "initial-size.json");
    TerminalJournal reopened(folder(), "e1", {90, 30}, clock_);
    EXPECT_EQ(reopened.emulator().terminal().cols(), 120);
    EXPECT_EQ(reopened.emulator().terminal().rows(), 40);

    TerminalFiles::write(TerminalSize{9, 40}, folder() / "initial-size.json");
    EXPECT_EQ(journalFailureOf([&] {
                  TerminalJournal(folder(), "e1", {80, 24}, clock_);
              }),
              TerminalFailure::Kind::storage);
}

TEST_F(TerminalJournalTest, RefusedEventsWriteNothing) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    journal.append(outputEvent(1, "hello"));
    const std::string before = contentsOf(journalFile());

    const std::vector<std::pair<TerminalEvent, TerminalFailure::Kind>> refusals = {
        {exitEvent(3), TerminalFailure::Kind::stale},
        {exitEvent(1), TerminalFailure::Kind::stale},
        {outputEvent(2, std::string(fullEventBytes + 1, 'x')), TerminalFailure::Kind::invalid},
        {resizeEvent(2, 501, 24), TerminalFailure::Kind::invalid},
    };
    int hookCalls = 0;
    journal.writeHook = [&](ByteView) { ++hookCalls; };
    for (const auto& [event, kind] : refusals) {
        EXPECT_EQ(journalFailureOf([&, &event = event] { journal.append(event); }), kind);
    }
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(contentsOf(journalFile()), before);
    EXPECT_EQ(journal.position(), 1u);
    EXPECT_EQ(journal.events().size(), 1u);

    // A failing observer aborts the append like a failed write.
    journal.writeHook = [](ByteView) { throw TerminalFailure::storage(); };
    EXPECT_EQ(journalFailureOf([&] { journal.append(outputEvent(2, "lost")); }),
              TerminalFailure::Kind::storage);
    EXPECT_EQ(contentsOf(journalFile()), before);
    EXPECT_EQ(journal.position(), 1u);

    std::string line;
    journal.writeHook = [&](ByteView bytes) { line = std::string(asText(bytes)); };
    journal.append(outputEvent(2, "kept"));
    EXPECT_EQ(contentsOf(journalFile()), before + line);
    EXPECT_EQ(line, json::encode(outputEvent(2, "kept")) + "\n");
}

TEST_F(TerminalJournalTest, CompactsAtTwoMebibytesAndTrimsTheTail) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    journal.compactionWorker = runAtOnce;
    std::size_t fileBytes = 0;
    std::uint64_t compactedAt = 0;
    for (std::uint64_t position = 1; position <= 140; ++position) {
        const TerminalEvent event = silentOutputEvent(position, fullEventBytes);
        fileBytes += lineBytes(event);
        journal.append(event);
        if (fileBytes >= 2 * 1024 * 1024) {
            SCOPED_TRACE(position);
            EXPECT_EQ(contentsOf(journalFile()), "");
            EXPECT_EQ(journal.checkpointPosition(), position);
            fileBytes = 0;
            if (compactedAt == 0) compactedAt = position;
        } else {
            EXPECT_EQ(fs::file_size(journalFile()), fileBytes);
        }
        // 128 events would be charged 16,793,600 bytes, over the 16 MiB tail.
        ASSERT_EQ(journal.events().size(), std::min<std::uint64_t>(position, 127));
        EXPECT_EQ(journal.events().back().position, position);
        EXPECT_EQ(journal.events().front().position, position - journal.events().size() + 1);
    }
    EXPECT_EQ(compactedAt, 12u);
    const auto saved = json::decode<SavedSnapshot>(contentsOf(checkpointFile()));
    EXPECT_EQ(saved.epoch, "e1");
    EXPECT_EQ(saved.position, journal.checkpointPosition());
    TerminalEmulator fromFile({80, 24});
    fromFile.restore(saved.state, saved.position);

    const std::uint64_t position = journal.position();
    const Bytes state = journal.emulator().checkpoint(TerminalPolicy::historyBytes);
    journal.close();
    TerminalJournal reopened(folder(), "e1", {80, 24}, clock_);
    EXPECT_EQ(reopened.position(), position);
    EXPECT_EQ(reopened.emulator().checkpoint(TerminalPolicy::historyBytes), state);
}

// A compaction's "checkpoint.json" is the record's one JSON text, as the encoder writes it whole,
// while the scrollback fills up and after it is full.
TEST_F(TerminalJournalCheckpointRecordTest, CompactionsWriteTheWholeRecordOfTheCheckpoint) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    journal.compactionWorker = runAtOnce;
    int compactions = 0;
    for (std::uint64_t position = 1; compactions < 4; ++position) {
        journal.append(
            outputEvent(position, colouredLines(1000, static_cast<int>(position) * 1000)));
        if (journal.checkpointPosition() != position) continue;
        ++compactions;
        SCOPED_TRACE(compactions);
        const SavedSnapshot expected{"e1", position,
                                     journal.emulator().checkpoint(TerminalPolicy::historyBytes)};
        EXPECT_TRUE(contentsOf(checkpointFile()) == json::encode(expected));
    }
    EXPECT_EQ(journal.emulator().historyRowCount(),
              journal.emulator().terminal().options().scrollback);
}

// A compaction runs beside the appends: they go on into the old file until the checkpoint is
// written and the lines since it are copied, and the file that replaces the journal holds exactly
// the lines above the checkpoint's position. No second compaction starts meanwhile.
TEST_F(TerminalJournalTest, CompactsBesideAppends) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    HeldWork held;
    journal.compactionWorker = held.worker();
    std::vector<TerminalEvent> events;
    std::string fileText;
    std::uint64_t position = 0;
    const auto append = [&](const TerminalEvent& event) {
        journal.append(event);
        events.push_back(event);
        fileText += json::encode(event) + "\n";
    };
    const auto linesAfter = [&](std::uint64_t after) {
        std::string text;
        for (const TerminalEvent& event : events)
            if (event.position > after) text += json::encode(event) + "\n";
        return text;
    };
    while (!journal.compacting()) {
        ++position;
        append(position % 3 == 0 ? outputEvent(position, colouredLines(200, position * 200))
                                 : silentOutputEvent(position, fullEventBytes));
    }
    const std::uint64_t captured = position;
    TerminalEmulator reference({80, 24});
    for (const TerminalEvent& event : events)
        reference.apply(event);
    const Bytes capturedState = reference.checkpoint(TerminalPolicy::historyBytes);
    ASSERT_EQ(held.queue.size(), 1u);

    // Another 2 MiB and more go into the old file; no second compaction is queued.
    for (int index = 0; index < 16; ++index) {
        ++position;
        append(index == 5 ? outputEvent(position, "\x1b[2J\x1b[Hafter the capture")
                          : silentOutputEvent(position, fullEventBytes));
    }
    EXPECT_EQ(held.queue.size(), 1u);
    EXPECT_EQ(contentsOf(journalFile()), fileText);
    EXPECT_FALSE(fs::exists(checkpointFile()));

    // The checkpoint names the captured position and holds the state at it, as the JSON of the
    // snapshot record.
    held.runNext();
    EXPECT_EQ(contentsOf(checkpointFile()),
              json::encode(SavedSnapshot{"e1", captured, capturedState}));
    EXPECT_EQ(journal.checkpointPosition(), 0u);
    append(exitEvent(++position));
    EXPECT_EQ(journal.checkpointPosition(), captured);
    ASSERT_EQ(held.queue.size(), 1u);
    EXPECT_EQ(contentsOf(journalFile()), fileText);

    // The lines since the capture are copied; the journal file is replaced at the next append.
    append(outputEvent(++position, "while copying"));
    held.runNext();
    EXPECT_EQ(contentsOf(journalFile()), fileText);
    EXPECT_TRUE(journal.compacting());
    append(outputEvent(++position, "after the copy"));
    EXPECT_EQ(contentsOf(journalFile()), linesAfter(captured));
    EXPECT_FALSE(fs::exists(folder() / "journal.jsonl.next"));
    // The new file holds more than 2 MiB: the next compaction starts at once.
    EXPECT_TRUE(journal.compacting());
    append(outputEvent(++position, "into the new file"));
    EXPECT_EQ(contentsOf(journalFile()), linesAfter(captured));

    // Closing runs the held work itself and completes the compaction.
    const std::uint64_t second = position - 1;
    const Bytes state = journal.emulator().checkpoint(TerminalPolicy::historyBytes);
    journal.close();
    EXPECT_FALSE(journal.compacting());
    EXPECT_EQ(journal.checkpointPosition(), second);
    EXPECT_EQ(contentsOf(journalFile()), linesAfter(second));
    TerminalJournal reopened(folder(), "e1", {80, 24}, clock_);
    EXPECT_EQ(reopened.position(), position);
    EXPECT_EQ(reopened.emulator().checkpoint(TerminalPolicy::historyBytes), state);
}

// A checkpoint covers every line of the journal: the file is emptied, so that the next event
// starts no compaction of what the checkpoint holds, and a compaction whose work has not started
// is dropped (its work, run later, writes nothing). The history reopens whole from the checkpoint
// and the lines after it.
TEST_F(TerminalJournalTest, ACheckpointEmptiesTheJournalAndDropsAnUnstartedCompaction) {
    enum class Before { belowCompaction, compactionDone, checkpointHeld, copyHeld };
    struct Case {
        const char* name;
        Before before;
    };
    const std::vector<Case> cases{
        {"below the compaction size", Before::belowCompaction},
        {"past it, its compaction complete", Before::compactionDone},
        {"past it, its checkpoint not started", Before::checkpointHeld},
        {"past it, its copy of the lines not started", Before::copyHeld},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(folder());
        HeldWork held;
        std::uint64_t position = 0;
        std::string screen;
        {
            TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
            journal.compactionWorker = held.worker();
            const auto bytesBefore = test.before == Before::belowCompaction
                                         ? TerminalJournal::compactionBytes / 2
                                         : TerminalJournal::compactionBytes + 1;
            journal.append(outputEvent(++position, colouredLines(400, 0)));
            while (static_cast<std::int64_t>(fs::file_size(journalFile())) < bytesBefore)
                journal.append(silentOutputEvent(++position, fullEventBytes));
            switch (test.before) {
                case Before::belowCompaction:
                    ASSERT_TRUE(held.queue.empty());
                    break;
                case Before::compactionDone:
                    held.runNext();
                    journal.append(outputEvent(++position, "checkpoint taken"));
                    held.runNext();
                    journal.append(outputEvent(++position, "lines copied"));
                    break;
                case Before::checkpointHeld:
                    ASSERT_EQ(held.queue.size(), 1u);
                    break;
                case Before::copyHeld:
                    held.runNext();
                    journal.append(outputEvent(++position, "checkpoint taken"));
                    ASSERT_EQ(held.queue.size(), 1u);
                    ASSERT_TRUE(fs::exists(folder() / "journal.jsonl.next"));
                    break;
            }

            journal.saveCheckpoint();
            EXPECT_EQ(journal.checkpointPosition(), position);
            EXPECT_FALSE(journal.compacting());
            EXPECT_EQ(fs::file_size(journalFile()), 0u);
            EXPECT_FALSE(fs::exists(folder() / "journal.jsonl.next"));
            const std::string checkpoint = contentsOf(checkpointFile());
            EXPECT_EQ(json::decode<SavedSnapshot>(checkpoint).position, position);

            // The work held from before runs now and changes nothing; the next event starts no
            // compaction and is the file's one line.
            while (!held.queue.empty())
                held.runNext();
            const TerminalEvent next = outputEvent(++position, "after the checkpoint");
            journal.append(next);
            EXPECT_FALSE(journal.compacting());
            EXPECT_TRUE(held.queue.empty());
            EXPECT_EQ(contentsOf(journalFile()), json::encode(next) + "\n");
            EXPECT_EQ(contentsOf(checkpointFile()), checkpoint);
            screen = journal.emulator().text();
        }
        TerminalJournal reopened(folder(), "e1", {80, 24}, clock_);
        EXPECT_EQ(reopened.position(), position);
        EXPECT_EQ(reopened.emulator().text(), screen);
    }
}

// While the history is short, 2 MiB of lines start a compaction; a long history's checkpoint is
// written again only after a quarter of its own size of lines (also when the journal was opened
// from it), so that a long scrollback is not encoded again for every 2 MiB printed.
TEST_F(TerminalJournalTest, ALongHistoryIsCheckpointedAgainAfterAQuarterOfItsSizeOfLines) {
    struct Case {
        const char* name;
        int lines;
        bool reopened;
    };
    const std::vector<Case> cases{
        {"a short history", 400, false},
        {"a long history", 8000, false},
        {"a long history, the journal opened from its checkpoint", 8000, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(folder());
        HeldWork held;
        std::uint64_t position = 0;
        auto journal =
            std::make_unique<TerminalJournal>(folder(), "e1", TerminalSize{80, 24}, clock_);
        journal->compactionWorker = held.worker();
        for (int line = 0; line < test.lines; line += 1000)
            journal->append(
                outputEvent(++position, colouredLines(std::min(1000, test.lines - line), line)));
        ASSERT_TRUE(held.queue.empty());
        journal->saveCheckpoint();
        if (test.reopened) {
            journal.reset();
            journal =
                std::make_unique<TerminalJournal>(folder(), "e1", TerminalSize{80, 24}, clock_);
            journal->compactionWorker = held.worker();
        }
        const auto stateBytes = static_cast<std::int64_t>(
            json::decode<SavedSnapshot>(contentsOf(checkpointFile())).state.size());
        const std::int64_t due = std::max(TerminalJournal::compactionBytes, stateBytes / 4);
        if (test.lines > 400)
            ASSERT_GT(due, TerminalJournal::compactionBytes + 2 * fullEventBytes);
        else
            ASSERT_EQ(due, TerminalJournal::compactionBytes);

        while (held.queue.empty()) {
            ASSERT_LT(static_cast<std::int64_t>(fs::file_size(journalFile())), due);
            journal->append(silentOutputEvent(++position, fullEventBytes));
        }
        EXPECT_GE(static_cast<std::int64_t>(fs::file_size(journalFile())), due);
        EXPECT_TRUE(journal->compacting());
    }
}

// A compaction whose worker never gets to run is finished by the append that brings the file to
// 16 MiB, so that the file stays far below the size opening refuses; the history replays whole.
TEST_F(TerminalJournalTest, AppendsWaitForACompactionFarBehind) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    HeldWork held;  // never run by the test
    journal.compactionWorker = held.worker();
    std::vector<std::size_t> lines;  // the line length of each event
    std::uintmax_t largest = 0;
    while (journal.checkpointPosition() == 0 && lines.size() < 400) {
        const TerminalEvent event = silentOutputEvent(lines.size() + 1, fullEventBytes);
        lines.push_back(lineBytes(event));
        journal.append(event);
        largest = std::max(largest, fs::file_size(journalFile()));
    }
    ASSERT_NE(journal.checkpointPosition(), 0u);
    const std::uint64_t position = lines.size();
    EXPECT_LT(largest, static_cast<std::uintmax_t>(TerminalJournal::compactionWaitBytes));
    // The append that reached 16 MiB finished the compaction: the lines up to the checkpoint
    // left the file, and the next compaction is under way.
    std::size_t before = 0;
    for (std::size_t line : lines)
        before += line;
    EXPECT_GE(before, static_cast<std::size_t>(TerminalJournal::compactionWaitBytes));
    std::size_t kept = 0;
    for (std::size_t index = journal.checkpointPosition(); index < lines.size(); ++index)
        kept += lines[index];
    EXPECT_EQ(fs::file_size(journalFile()), kept);
    EXPECT_TRUE(journal.compacting());

    const Bytes state = journal.emulator().checkpoint(TerminalPolicy::historyBytes);
    journal.close();
    TerminalJournal reopened(folder(), "e1", {80, 24}, clock_);
    EXPECT_EQ(reopened.position(), position);
    EXPECT_EQ(reopened.emulator().checkpoint(TerminalPolicy::historyBytes), state);
}

TEST_F(TerminalJournalTest, ReopensFromCheckpointAndLines) {
    std::uint64_t position = 0;
    Bytes state;
    std::string screen;
    {
        TerminalJournal journal(folder(), "e1", {100, 30}, clock_);
        for (int chunk = 0; chunk < 6; ++chunk)
            journal.append(outputEvent(++position, colouredLines(400, chunk * 400)));
        journal.append(resizeEvent(++position, 90, 20));
        journal.saveCheckpoint();
        EXPECT_EQ(journal.checkpointPosition(), position);
        // The file is written in pieces of the state; together they are the record's one JSON
        // text, as the encoder writes it.
        const std::string saved = contentsOf(checkpointFile());
        const auto snapshot = json::decode<SavedSnapshot>(saved);
        EXPECT_GT(snapshot.state.size(), 2u * 1024 * 1024);
        EXPECT_EQ(snapshot.state, journal.emulator().checkpoint(TerminalPolicy::historyBytes));
        EXPECT_EQ(saved, json::encode(snapshot));
        journal.append(outputEvent(++position, "\x1b[?1049h\x1b[3;3Hfull screen \xe4\xb8\xad"));
        journal.append(exitEvent(++position));
        state = journal.emulator().checkpoint(TerminalPolicy::historyBytes);
        screen = journal.emulator().text();
    }
    // A line torn by a crash is cut off; the complete lines before it count.
    const std::string complete = contentsOf(journalFile());
    {
        std::ofstream out(journalFile(), std::ios::binary | std::ios::app);
        out << R"({"position":)" << position + 1 << R"(,"kind":"out)";
    }
    {
        TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
        EXPECT_EQ(journal.position(), position);
        EXPECT_EQ(journal.checkpointPosition(), position - 2);
        EXPECT_EQ(journal.emulator().checkpoint(TerminalPolicy::historyBytes), state);
        EXPECT_EQ(journal.emulator().text(), screen);
        EXPECT_EQ(journal.events().size(), 2u);
        EXPECT_EQ(contentsOf(journalFile()), complete);

        TerminalReply reply = journal.read(readCommand("e1", position));
        EXPECT_TRUE(reply.accepted);
        ASSERT_TRUE(reply.events);
        EXPECT_TRUE(reply.events->empty());
        EXPECT_FALSE(reply.checkpoint);
        journal.append(exitEvent(position + 1));
    }
    EXPECT_EQ(journalFailureOf([&] {
                  TerminalJournal(folder(), "e2", {80, 24}, clock_);
              }),
              TerminalFailure::Kind::stale);

    // Lines at or below the checkpoint are skipped; the first above it must continue it.
    {
        std::ofstream out(journalFile(), std::ios::binary | std::ios::trunc);
        out << json::encode(exitEvent(position - 3)) << "\n"
            << json::encode(exitEvent(position - 2)) << "\n"
            << json::encode(exitEvent(position)) << "\n";
    }
    EXPECT_EQ(journalFailureOf([&] {
                  TerminalJournal(folder(), "e1", {80, 24}, clock_);
              }),
              TerminalFailure::Kind::stale);
    {
        std::ofstream out(journalFile(), std::ios::binary | std::ios::trunc);
        out << json::encode(exitEvent(position - 2)) << "\n"
            << json::encode(exitEvent(position - 1)) << "\n";
    }
    {
        TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
        EXPECT_EQ(journal.position(), position - 1);
        EXPECT_EQ(journal.events().size(), 1u);
    }
    {
        std::ofstream out(journalFile(), std::ios::binary | std::ios::app);
        out << "not json\n";
    }
    EXPECT_THROW(TerminalJournal(folder(), "e1", {80, 24}, clock_), json::DecodeError);
}

TEST_F(TerminalJournalTest, RefusesLinksAndWrongKindsOfFiles) {
    { TerminalJournal journal(folder(), "e1", {80, 24}, clock_); }
    fs::rename(journalFile(), temp_.path() / "elsewhere");
    fs::create_symlink(temp_.path() / "elsewhere", journalFile());
    EXPECT_EQ(journalFailureOf([&] {
                  TerminalJournal(folder(), "e1", {80, 24}, clock_);
              }),
              TerminalFailure::Kind::storage);
    fs::remove(journalFile());
    fs::create_directory(journalFile());
    EXPECT_EQ(journalFailureOf([&] {
                  TerminalJournal(folder(), "e1", {80, 24}, clock_);
              }),
              TerminalFailure::Kind::storage);
    fs::remove(journalFile());

    fs::create_symlink(temp_.path() / "elsewhere", checkpointFile());
    EXPECT_EQ(journalFailureOf([&] {
                  TerminalJournal(folder(), "e1", {80, 24}, clock_);
              }),
              TerminalFailure::Kind::storage);
    fs::remove(checkpointFile());

    fs::create_symlink(folder(), temp_.path() / "linked");
    EXPECT_EQ(journalFailureOf([&] {
                  TerminalJournal(temp_.path() / "linked", "e1", {80, 24}, clock_);
              }),
              TerminalFailure::Kind::storage);
}

TEST_F(TerminalJournalTest, EventSlicesAndReplayability) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    EXPECT_TRUE(journal.events(0, 1'000'000).empty());
    EXPECT_TRUE(journal.replayable("e1", 0));
    for (std::uint64_t position = 1; position <= 130; ++position)
        journal.append(silentOutputEvent(position, fullEventBytes));
    // Events 1 to 3 have left the tail.
    ASSERT_EQ(journal.events().front().position, 4u);

    struct Case {
        std::uint64_t after;
        std::int64_t maximumBytes;
        std::size_t count;
    };
    const Case cases[] = {
        {3, 0, 1},   {3, 131'200, 1},   {3, 262'399, 1},   {3, 262'400, 2}, {120, 1 << 30, 10},
        {129, 0, 1}, {130, 1 << 30, 0}, {131, 1 << 30, 0}, {2, 1 << 30, 0}, {0, 1 << 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        auto slice = journal.events(c.after, c.maximumBytes);
        ASSERT_EQ(slice.size(), c.count);
        if (!slice.empty()) {
            EXPECT_EQ(slice.front().position, c.after + 1);
        }
    }

    EXPECT_TRUE(journal.replayable("e1", 3));
    EXPECT_TRUE(journal.replayable("e1", 130));
    EXPECT_FALSE(journal.replayable("e1", 2));
    EXPECT_FALSE(journal.replayable("e1", 131));
    EXPECT_FALSE(journal.replayable("e2", 100));

    // A "read" from memory stops after the event that crosses 256 KiB.
    TerminalReply reply = journal.read(readCommand("e1", 100));
    ASSERT_TRUE(reply.events);
    ASSERT_EQ(reply.events->size(), 2u);
    EXPECT_EQ(reply.events->front().position, 101u);
    EXPECT_EQ(journalFailureOf([&] { journal.read(readCommand("e1", 131)); }),
              TerminalFailure::Kind::stale);
}

// A journal whose checkpoint is larger than one "read" chunk.
class TerminalJournalReadTest : public TerminalJournalTest {
  protected:
    void SetUp() override {
        journal_.emplace(folder(), "e1", TerminalSize{80, 24}, clock_);
        for (int chunk = 0; chunk < 20; ++chunk)
            journal_->append(outputEvent(++position_, colouredLines(500, chunk * 500)));
    }
    // Reads a whole transfer as a phone does; the position it belongs to.
    std::pair<std::uint64_t, Bytes> readTransfer(const TerminalCommand& first) {
        TerminalReply reply = journal_->read(first);
        EXPECT_EQ(reply.checkpointOffset, 0);
        Bytes data = *reply.checkpoint;
        const std::uint64_t at = *reply.checkpointPosition;
        while (static_cast<std::int64_t>(data.size()) < *reply.checkpointBytes) {
            reply = journal_->read(readCommand("e1", at, static_cast<std::int64_t>(data.size())));
            EXPECT_EQ(reply.checkpointOffset, static_cast<std::int64_t>(data.size()));
            data.insert(data.end(), reply.checkpoint->begin(), reply.checkpoint->end());
        }
        return {at, data};
    }

    std::optional<TerminalJournal> journal_;
    std::uint64_t position_ = 0;
};

TEST_F(TerminalJournalReadTest, UnknownEpochGetsTheCheckpointInChunks) {
    TerminalReply first = journal_->read(readCommand("other", 3));
    EXPECT_TRUE(first.accepted);
    EXPECT_FALSE(first.events);
    ASSERT_TRUE(first.checkpoint);
    EXPECT_EQ(first.checkpoint->size(), 262'144u);
    EXPECT_EQ(first.checkpointOffset, 0);
    EXPECT_EQ(first.checkpointPosition, position_);
    const Bytes whole = journal_->transferState().data;
    ASSERT_GT(whole.size(), 2u * 262'144u);
    EXPECT_EQ(first.checkpointBytes, static_cast<std::int64_t>(whole.size()));
    EXPECT_TRUE(std::equal(first.checkpoint->begin(), first.checkpoint->end(), whole.begin()));

    TerminalReply second = journal_->read(readCommand("other", position_, 262'144));
    ASSERT_TRUE(second.checkpoint);
    EXPECT_TRUE(
        std::equal(second.checkpoint->begin(), second.checkpoint->end(), whole.begin() + 262'144));

    for (const TerminalCommand& refused :
         {readCommand("other", position_ - 1, 262'144), readCommand("other", std::nullopt, 262'144),
          readCommand("other", position_, -1),
          readCommand("other", position_, static_cast<std::int64_t>(whole.size()))}) {
        EXPECT_EQ(journalFailureOf([&] { journal_->read(refused); }), TerminalFailure::Kind::stale);
    }

    // No epoch, or a position older than the tail: a transfer too.
    EXPECT_TRUE(journal_->read(readCommand(std::nullopt, position_)).checkpoint);
    auto [at, data] = readTransfer(readCommand("e1", 0, 0));
    EXPECT_EQ(at, position_);
    TerminalEmulator phone({80, 24});
    phone.restore(data, at);
    EXPECT_EQ(phone.text(), journal_->emulator().text());
    EXPECT_EQ(phone.historyTexts(), journal_->emulator().historyTexts());
}

// A transfer can be captured at once and encoded elsewhere: output appended meanwhile does not
// change what it holds, its chunks are read as any transfer's, and a reader asking again at the
// same position is answered from it without a new capture.
TEST_F(TerminalJournalReadTest, ATransferCapturedNowIsEncodedLaterAsOfItsPosition) {
    EXPECT_FALSE(journal_->captureTransfer(readCommand("e1", position_ - 2)));  // from memory
    EXPECT_FALSE(journal_->captureTransfer(readCommand("other", position_, 262'144)));
    const Bytes whole = journal_->emulator().checkpoint(TerminalPolicy::historyBytes);
    const std::string text = journal_->emulator().text();

    std::optional<TerminalJournal::TransferCapture> capture =
        journal_->captureTransfer(readCommand("other", 3));
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->position, position_);
    const std::uint64_t captured = position_;
    journal_->append(outputEvent(++position_, "\x1b[2J\x1b[Hwhile encoding"));
    ChunkedCheckpoint state = ChunkedCheckpoint::encode(*capture->state);
    EXPECT_EQ(state.read(0, state.size()), whole);

    const TerminalReply first = journal_->readTransfer(captured, std::move(state));
    EXPECT_EQ(first.checkpointPosition, captured);
    EXPECT_EQ(first.checkpointOffset, 0);
    EXPECT_EQ(first.checkpointBytes, static_cast<std::int64_t>(whole.size()));
    Bytes data = *first.checkpoint;
    while (data.size() < whole.size()) {
        const TerminalReply next =
            journal_->read(readCommand("other", captured, static_cast<std::int64_t>(data.size())));
        data.insert(data.end(), next.checkpoint->begin(), next.checkpoint->end());
    }
    EXPECT_EQ(data, whole);
    TerminalEmulator phone({80, 24});
    phone.restore(data, captured);
    EXPECT_EQ(phone.text(), text);

    // At the journal's position now, a transfer read() made is reused by the next reader.
    EXPECT_TRUE(journal_->read(readCommand("other", 3)).checkpoint);
    EXPECT_FALSE(journal_->captureTransfer(readCommand("other", 3)));
    EXPECT_EQ(journal_->transferCount(), 2u);
}

TEST_F(TerminalJournalReadTest, TwoReadersKeepTheirTransfers) {
    TerminalReply early = journal_->read(readCommand("x", std::nullopt, 0));
    const std::uint64_t earlyAt = *early.checkpointPosition;
    journal_->append(outputEvent(++position_, colouredLines(300, 20'000)));
    // The second reader's offset-0 request no longer resets the first one's transfer.
    auto [lateAt, late] = readTransfer(readCommand("y", std::nullopt, 0));
    EXPECT_EQ(lateAt, position_);
    EXPECT_EQ(journal_->read(readCommand("x", earlyAt, 262'144)).checkpointPosition, earlyAt);
    EXPECT_EQ(journal_->transferCount(), 2u);

    // An offset-0 request at a position already held reuses that transfer.
    EXPECT_EQ(journal_->read(readCommand("z", std::nullopt, 0)).checkpointBytes,
              static_cast<std::int64_t>(late.size()));
    EXPECT_EQ(journal_->transferCount(), 2u);

    // A third position evicts the least recently used one (the early one).
    clock_.advance(std::chrono::seconds(30));
    journal_->read(readCommand("x", earlyAt, 262'144));
    journal_->append(exitEvent(++position_));
    clock_.advance(std::chrono::seconds(1));
    journal_->read(readCommand("w", std::nullopt, 0));
    EXPECT_EQ(journal_->transferCount(), 2u);
    EXPECT_EQ(journal_->read(readCommand("x", earlyAt, 262'144)).checkpointPosition, earlyAt);
    EXPECT_EQ(journalFailureOf(
                  [&, lateAt = lateAt] { journal_->read(readCommand("y", lateAt, 262'144)); }),
              TerminalFailure::Kind::stale);

    // Unused for 60 seconds, a transfer is dropped.
    clock_.advance(std::chrono::seconds(59));
    EXPECT_EQ(journal_->read(readCommand("w", position_, 262'144)).checkpointPosition, position_);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(journalFailureOf([&] { journal_->read(readCommand("x", earlyAt, 262'144)); }),
              TerminalFailure::Kind::stale);
    EXPECT_EQ(journal_->transferCount(), 1u);
    clock_.advance(std::chrono::seconds(60));
    journal_->append(exitEvent(++position_));
    EXPECT_EQ(journal_->transferCount(), 0u);
}

// A transfer read to its last chunk is held only for the shorter idle limit; one read part-way,
// or read again from its first chunk by another phone, for the longer one.
TEST_F(TerminalJournalReadTest, ATransferReadToItsEndIsDroppedAfterTheShorterIdleLimit) {
    const auto whole = static_cast<std::int64_t>(journal_->transferState().data.size());
    const std::int64_t last = (whole - 1) / 262'144 * 262'144;
    ASSERT_GT(last, 0);
    constexpr auto shorter = TerminalJournal::readTransferIdleLimit;
    constexpr auto longer = TerminalJournal::transferIdleLimit;
    struct Case {
        const char* name;
        std::vector<std::int64_t> offsets;  // read in this order, offset 0 first
        std::chrono::seconds held;          // unused this long, the transfer is dropped
    };
    for (const Case& each :
         std::vector<Case>{{"first chunk only", {0}, longer},
                           {"to the end", {0, last}, shorter},
                           {"to the end, then again from 0", {0, last, 0}, longer},
                           {"from 0 again, to the end", {0, 0, last}, shorter}}) {
        for (std::int64_t offset : each.offsets) {
            const TerminalReply reply =
                offset == 0 ? journal_->read(readCommand("other", std::nullopt, 0))
                            : journal_->read(readCommand("other", position_, offset));
            ASSERT_TRUE(reply.checkpoint) << each.name;
        }
        clock_.advance(each.held - std::chrono::seconds(1));
        journal_->dropIdleTransfers();
        EXPECT_EQ(journal_->transferCount(), 1u) << each.name;
        EXPECT_EQ(journal_->transferExpiry(), clock_.monotonicNow() + std::chrono::seconds(1))
            << each.name;
        clock_.advance(std::chrono::seconds(1));
        journal_->dropIdleTransfers();
        EXPECT_EQ(journal_->transferCount(), 0u) << each.name;
    }
}

// A transfer is held compressed a chunk at a time; any stretch of it reads back as the same
// stretch of the checkpoint, across the pieces' borders too.
TEST_F(TerminalJournalReadTest, AKeptTransferReadsBackEveryStretchOfItsCheckpoint) {
    const Bytes whole = journal_->transferState().data;
    const std::size_t chunk = ChunkedCheckpoint::chunkBytes;
    ASSERT_GT(whole.size(), 2 * chunk + 10);
    const ChunkedCheckpoint kept{whole};
    EXPECT_EQ(kept.size(), whole.size());
    EXPECT_LT(kept.heldBytes(), whole.size());
    struct Case {
        std::size_t offset;
        std::size_t length;
    };
    for (const Case& stretch : std::vector<Case>{{0, chunk},
                                                 {1, chunk},
                                                 {chunk - 1, 2},
                                                 {chunk, chunk},
                                                 {chunk + 5, 2 * chunk},
                                                 {whole.size() - 10, 5},
                                                 {whole.size() - 1, chunk},
                                                 {0, whole.size()}}) {
        SCOPED_TRACE(std::to_string(stretch.offset) + "+" + std::to_string(stretch.length));
        const std::size_t end = std::min(whole.size(), stretch.offset + stretch.length);
        EXPECT_EQ(kept.read(stretch.offset, stretch.length),
                  Bytes(whole.begin() + static_cast<std::ptrdiff_t>(stretch.offset),
                        whole.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    EXPECT_TRUE(kept.read(whole.size(), chunk).empty());
    EXPECT_EQ(ChunkedCheckpoint{}.size(), 0u);
    EXPECT_TRUE(ChunkedCheckpoint{}.read(0, chunk).empty());
}

// A full scrollback of ordinary output makes a checkpoint of about 30 MB; the transfer a phone
// reads it through holds a few of them, and reads the same bytes as the checkpoint.
TEST_F(TerminalJournalFullScrollbackTest, AKeptTransferOfAFullScrollbackCostsAtMostFourMegabytes) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    journal.compactionWorker = runAtOnce;
    const std::string output = testing::mixedOutput(1'000'000);
    std::uint64_t position = 0;
    while (journal.emulator().historyRowCount() <
           journal.emulator().terminal().options().scrollback)
        for (std::size_t at = 0; at < output.size(); at += fullEventBytes)
            journal.append(
                outputEvent(++position, std::string_view(output).substr(at, fullEventBytes)));

    const TerminalReply first = journal.read(readCommand("other", std::nullopt, 0));
    ASSERT_TRUE(first.checkpoint && first.checkpointBytes);
    EXPECT_GT(*first.checkpointBytes, 16 * 1024 * 1024);
    ASSERT_EQ(journal.transferCount(), 1u);
    EXPECT_LE(journal.transferBytes(), 4u * 1000 * 1000);

    const Bytes whole = journal.transferState().data;
    ASSERT_EQ(static_cast<std::int64_t>(whole.size()), *first.checkpointBytes);
    for (std::int64_t offset :
         {std::int64_t{0}, *first.checkpointBytes / 2 + 17, *first.checkpointBytes - 1}) {
        const TerminalReply chunk =
            journal.read(readCommand("other", *first.checkpointPosition, offset));
        ASSERT_TRUE(chunk.checkpoint);
        EXPECT_TRUE(
            std::equal(chunk.checkpoint->begin(), chunk.checkpoint->end(), whole.begin() + offset))
            << offset;
    }
}

// A compaction makes and frees a checkpoint text as large as the scrollback; a terminal that
// goes on printing must not keep those pages, or each one holds tens of megabytes it no longer
// uses. On the heap of a program that gives its freed memory back, what the process holds beyond
// its heap in use comes back to where it was before the journal once the heap is quiet.
TEST_F(TerminalJournalFullScrollbackTest, CompactionsGiveTheirFreedTextsBackToTheSystem) {
    if (testing_support::sanitizerAllocator)
        GTEST_SKIP() << "AddressSanitizer's allocator stands in for the C library's";
    heap::returnFreedMemoryWhenQuiet();
    const auto unusedResident = [&] {
        const std::size_t resident = testing_support::residentBytes();
        const std::size_t used = heap::bytesInUse();
        return resident > used ? resident - used : 0;
    };
    const std::size_t before = unusedResident();
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    const std::string lines = colouredLines(1000);
    ASSERT_LE(lines.size(), fullEventBytes);
    int compactions = 0;
    for (std::uint64_t position = 1; compactions < 6; ++position) {
        journal.append(outputEvent(position, lines));
        if (journal.compacting()) {
            journal.finishCompaction();
            ++compactions;
        }
    }
    // The scrollback is full (at half its rows when its checkpoint had to be halved to fit).
    ASSERT_EQ(journal.emulator().historyRowCount(),
              journal.emulator().terminal().options().scrollback);
    // Given back within a few quiet times, however loaded the machine.
    const auto giveUp = std::chrono::steady_clock::now() + 20 * heap::quietTime;
    while (unusedResident() > before + 8 * 1024 * 1024 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(heap::quietTime / 10);
    EXPECT_LE(unusedResident(), before + 8 * 1024 * 1024);
}

TEST_F(TerminalJournalTest, SlowCheckpointsAreLogged) {
    {
        log::CaptureSink capture;
        TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
        journal.append(outputEvent(1, "quick"));
        journal.saveCheckpoint();
        EXPECT_TRUE(capture.entries().empty());
    }
    log::CaptureSink capture;
    SteppingClock slow(std::chrono::milliseconds(150));
    TerminalJournal journal(folder(), "e1", {80, 24}, slow);
    journal.saveCheckpoint();
    const std::size_t bytes = journal.transferState().data.size();
    const std::vector<log::Entry> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "net.halberk.corvane");
    EXPECT_EQ(entries[0].category, "terminal-timing");
    EXPECT_EQ(entries[0].message,
              "Terminal checkpoint slow: bytes=" + std::to_string(bytes) + " ms=150");
}

TEST_F(TerminalJournalTest, FailedCompactionFailsTheAppendButNeverOutgrowsOpening) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    journal.compactionWorker = runAtOnce;
    // A folder where the checkpoint belongs makes every compaction fail.
    fs::create_directory(checkpointFile());
    std::uint64_t position = 0;
    std::size_t fileBytes = 0;
    for (;;) {
        const TerminalEvent event = silentOutputEvent(position + 1, fullEventBytes);
        if (fileBytes + lineBytes(event) > TerminalJournal::journalFileLimit) break;
        fileBytes += lineBytes(event);
        if (fileBytes >= 2 * 1024 * 1024) {
            EXPECT_EQ(journalFailureOf([&, &event = event] { journal.append(event); }),
                      TerminalFailure::Kind::storage);
        } else {
            journal.append(event);
        }
        ++position;
        ASSERT_EQ(journal.position(), position);
        // The in-memory tail is trimmed even though no compaction succeeds.
        ASSERT_EQ(journal.events().size(), std::min<std::uint64_t>(position, 127));
    }
    EXPECT_EQ(fs::file_size(journalFile()), fileBytes);
    EXPECT_EQ(
        journalFailureOf([&] { journal.append(silentOutputEvent(position + 1, fullEventBytes)); }),
        TerminalFailure::Kind::storage);
    EXPECT_EQ(journal.position(), position);
    EXPECT_EQ(fs::file_size(journalFile()), fileBytes);
    // Small events still fit; their compaction fails as before.
    EXPECT_EQ(journalFailureOf([&] { journal.append(exitEvent(position + 1)); }),
              TerminalFailure::Kind::storage);
    EXPECT_EQ(journal.position(), ++position);
    journal.close();

    fs::remove(checkpointFile());
    TerminalJournal reopened(folder(), "e1", {80, 24}, clock_);
    EXPECT_EQ(reopened.position(), position);
}

// Sets the file size limit for this process, with SIGXFSZ ignored so that an oversized write
// fails with EFBIG instead of ending the process; restores both at the end.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

void expectWriteFailureChangesNothing(TerminalJournal& journal, const fs::path& journalFile,
                                      const std::function<void()>& failingAppend) {
    const std::string before = contentsOf(journalFile);
    const std::uint64_t position = journal.position();
    const std::size_t events = journal.events().size();
    const std::string screen = journal.emulator().text();
    EXPECT_ANY_THROW(failingAppend());
    EXPECT_EQ(contentsOf(journalFile), before);
    EXPECT_EQ(journal.position(), position);
    EXPECT_EQ(journal.events().size(), events);
    EXPECT_EQ(journal.emulator().text(), screen);
}

TEST_F(TerminalJournalTest, WriteBeyondTheFileSizeLimitIsCutBack) {
    TerminalJournal journal(folder(), "e1", {80, 24}, clock_);
    journal.append(outputEvent(1, "first line\r\n"));
    const auto size = static_cast<rlim_t>(fs::file_size(journalFile()));
    {
        // Room for part of the next line: the write is short, then fails.
        FileSizeLimit limit(size + 40);
        expectWriteFailureChangesNothing(journal, journalFile(), [&] {
            journal.append(outputEvent(2, "second line, too long for the limit\r\n"));
        });
    }
    journal.append(outputEvent(2, "second line\r\n"));
    journal.close();
    TerminalJournal reopened(folder(), "e1", {80, 24}, clock_);
    EXPECT_EQ(reopened.position(), 2u);
}

TEST_F(TerminalJournalTest, FullFileSystemIsCutBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path mountPoint = temp_.path() / "small";
    fs::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    const fs::path session = mountPoint / "session";
    TerminalJournal journal(session, "e1", {80, 24}, clock_);
    std::uint64_t position = 0;
    bool failed = false;
    for (int attempt = 0; attempt < 64 && !failed; ++attempt) {
        const std::string before = contentsOf(session / "journal.jsonl");
        try {
            journal.append(silentOutputEvent(position + 1, 60'000));
            ++position;
        } catch (const files::FileError& error) {
            failed = true;
            EXPECT_EQ(error.errorNumber(), ENOSPC);
            EXPECT_EQ(contentsOf(session / "journal.jsonl"), before);
            EXPECT_EQ(journal.position(), position);
            EXPECT_EQ(journal.events().size(), position);
        }
    }
    ASSERT_TRUE(failed) << "the small file system never filled up";
    journal.close();
    TerminalJournal reopened(session, "e1", {80, 24}, clock_);
    EXPECT_EQ(reopened.position(), position);
}

}  // namespace
}  // namespace corvane::terminal
