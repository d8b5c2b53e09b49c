// A child process appends events to a journal and is killed by the kernel at a chosen system
// call (a seccomp filter installed by the child itself on all its threads), so the crash falls
// exactly at a point of the journal's own work, on the appending thread or on the worker that
// compacts beside it. Whatever the files hold afterwards must open, and the reopened journal
// must equal an emulator fed the same events up to its position.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/journal.hpp"
#include "journal_events.hpp"
#include "rounds_beside.hpp"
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

enum class JournalCrash { killed, finished, unavailable };

const std::vector<long> lineWriteCalls = {SYS_pwrite64};
const std::vector<long> fileOpenCalls = {SYS_open, SYS_openat};
const std::vector<long> renameCalls = {SYS_rename, SYS_renameat, SYS_renameat2};
const std::vector<long> truncateCalls = {SYS_ftruncate};
const std::vector<long> syncCalls = {SYS_fsync, SYS_fdatasync};
const std::vector<long> readCalls = {SYS_pread64};
// The checkpoint is written with write(), the journal's lines with pwrite().
const std::vector<long> streamWriteCalls = {SYS_write};
// The kinds of call a random round is killed at.
const std::vector<std::vector<long>> randomPointKinds = {lineWriteCalls, fileOpenCalls, renameCalls,
                                                         truncateCalls,  syncCalls,     readCalls};

struct CrashPlan {
    // Events appended before the filter is installed, and after it.
    std::size_t before = 0;
    std::vector<long> syscalls = {};
    // When set, the child's files may not grow beyond this size (SIGXFSZ ignored).
    std::optional<rlim_t> fileSizeLimit = std::nullopt;
    // When set, compaction work runs at once on the appending thread, and the filter is installed
    // once this many pieces of it have run after the `before` appends. Otherwise each piece runs
    // on a thread of its own, beside the appends, and the filter comes after the `before` ones.
    std::optional<int> armAfterWork = std::nullopt;
};

// Installs a filter on every thread of the process that kills it at the first of `syscalls`;
// false when the kernel refuses.
bool installKillingFilter(const std::vector<long>& syscalls) {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    std::size_t remaining = syscalls.size();
    for (long call : syscalls)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call),
                                  static_cast<std::uint8_t>(remaining--), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) ==
               0;
}

// Runs the plan in a child; the journal in `folder` is opened at 80 by 24 with epoch "e".
JournalCrash appendInChild(const fs::path& folder, const std::vector<TerminalEvent>& events,
                           const CrashPlan& plan) {
    constexpr int filterUnavailable = 77;
    constexpr int childFailed = 78;
    pid_t pid = ::fork();
    if (pid < 0) return JournalCrash::unavailable;
    if (pid == 0) {
        try {
            ManualClock clock;
            TerminalJournal journal(folder, "e", {80, 24}, clock);
            bool armed = false;
            const auto arm = [&] {
                if (armed) return;
                armed = true;
                if (plan.fileSizeLimit) {
                    ::signal(SIGXFSZ, SIG_IGN);
                    rlimit limit{*plan.fileSizeLimit, *plan.fileSizeLimit};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                }
                if (!installKillingFilter(plan.syscalls)) ::_exit(filterUnavailable);
            };
            std::size_t next = 0;
            int workRun = 0;
            if (plan.armAfterWork)
                journal.compactionWorker = [&](std::function<void()> work) {
                    work();
                    if (next >= plan.before && ++workRun == *plan.armAfterWork) arm();
                };
            else
                journal.compactionWorker = [](std::function<void()> work) {
                    std::thread(std::move(work)).detach();
                };
            for (; next < plan.before && next < events.size(); ++next)
                journal.append(events[next]);
            if (!plan.armAfterWork || *plan.armAfterWork == 0) arm();
            for (; next < events.size(); ++next) {
                // A refused or failed append leaves the journal as it was; go on with the rest.
                try {
                    journal.append(events[next]);
                } catch (const TerminalFailure&) {
                } catch (const files::FileError&) {
                }
            }
        } catch (...) {
            ::_exit(childFailed);
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return JournalCrash::unavailable;
    if (WIFEXITED(status) && WEXITSTATUS(status) == filterUnavailable)
        return JournalCrash::unavailable;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) return JournalCrash::killed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    return JournalCrash::finished;
}

// Reopens the journal and compares it with an emulator fed the first events up to its position.
void expectReopenMatchesReference(const fs::path& folder, const std::vector<TerminalEvent>& events,
                                  std::uint64_t lowest, std::uint64_t highest) {
    ManualClock clock;
    std::optional<TerminalJournal> journal;
    ASSERT_NO_THROW(journal.emplace(folder, "e", TerminalSize{80, 24}, clock));
    const std::uint64_t position = journal->position();
    EXPECT_GE(position, lowest);
    EXPECT_LE(position, highest);
    TerminalEmulator reference({80, 24});
    for (const TerminalEvent& event : events) {
        if (event.position > position) break;
        reference.apply(event);
    }
    EXPECT_EQ(journal->emulator().text(), reference.text());
    EXPECT_EQ(journal->emulator().historyTexts(), reference.historyTexts());
    EXPECT_EQ(journal->emulator().checkpoint(TerminalPolicy::historyBytes),
              reference.checkpoint(TerminalPolicy::historyBytes));
    // The reopened journal goes on from there.
    EXPECT_NO_THROW(journal->append(exitEvent(position + 1)));
}

// Output events alternating between 300 coloured lines and 128 KiB that prints nothing, so the
// journal compacts within a few events while the history stays far below what a checkpoint must
// trim. The first one shows the alternate screen once.
std::vector<TerminalEvent> colouredEvents(std::size_t count) {
    std::vector<TerminalEvent> events;
    for (std::size_t index = 0; index < count; ++index) {
        if (index % 2 == 1) {
            events.push_back(silentOutputEvent(index + 1, TerminalPolicy::maximumOutputEventBytes));
            continue;
        }
        std::string text = index == 0 ? std::string(testing::showAlternateScreenOnce) : "";
        events.push_back(
            outputEvent(index + 1, text + colouredLines(300, static_cast<int>(index) * 300)));
    }
    return events;
}

// The first event whose line takes the journal to 2 MiB or more, counting from an empty file.
std::size_t compactingEventIndex(const std::vector<TerminalEvent>& events) {
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < events.size(); ++index) {
        bytes += json::encode(events[index]).size() + 1;
        if (bytes >= TerminalJournal::compactionBytes) return index;
    }
    return events.size();
}

class TerminalJournalCrashTest : public ::testing::Test {
  protected:
    fs::path folder() const { return temp_.path() / "session"; }
    // The folder of one of the rounds that run beside each other.
    fs::path roundFolder(std::size_t round) const {
        return temp_.path() / ("session-" + std::to_string(round));
    }
    TempFolder temp_;
};

TEST_F(TerminalJournalCrashTest, KilledAtSetPointsReopens) {
    const std::vector<TerminalEvent> events = colouredEvents(30);
    const std::size_t compacting = compactingEventIndex(events);
    ASSERT_LT(compacting + 2, events.size());
    const std::uint64_t compactingPosition = events[compacting].position;

    struct SetPoint {
        const char* name;
        CrashPlan plan;
        // Where the reopened journal must stand.
        std::uint64_t lowest;
        std::uint64_t highest;
    };
    const std::uint64_t last = events.size();
    const SetPoint points[] = {
        // The line of event 5 is written and applied; the process dies at its next write.
        {"after a line's write, before the next", {.before = 5, .syscalls = lineWriteCalls}, 5, 5},
        // The compacting line is written; the process dies as the checkpoint is being made, while
        // the appends go on.
        {"after the compacting line's write",
         {.before = compacting, .syscalls = fileOpenCalls},
         compactingPosition,
         last},
        {"before the checkpoint's rename",
         {.before = compacting, .syscalls = renameCalls},
         compactingPosition,
         last},
        {"as the checkpoint syncs",
         {.before = compacting, .syscalls = syncCalls},
         compactingPosition,
         last},
        // The checkpoint's text goes into its temporary file in pieces; the old one stays.
        {"as the checkpoint streams into its file",
         {.before = compacting, .syscalls = streamWriteCalls},
         compactingPosition,
         last},
        // The work run in order on the appending thread, and the points after the checkpoint:
        // the new journal file opened, synced, renamed over the old one and written to.
        {"as the checkpoint is made, in order",
         {.before = compacting, .syscalls = fileOpenCalls, .armAfterWork = 0},
         compactingPosition,
         compactingPosition},
        {"as the checkpoint streams into its file, in order",
         {.before = compacting, .syscalls = streamWriteCalls, .armAfterWork = 0},
         compactingPosition,
         compactingPosition},
        {"as the new journal file opens",
         {.before = compacting, .syscalls = fileOpenCalls, .armAfterWork = 1},
         compactingPosition,
         compactingPosition},
        {"as the new journal file syncs",
         {.before = compacting, .syscalls = syncCalls, .armAfterWork = 1},
         compactingPosition,
         compactingPosition},
        {"as the new journal file takes the old one's place",
         {.before = compacting, .syscalls = renameCalls, .armAfterWork = 2},
         compactingPosition,
         compactingPosition},
        {"at the first write into the new journal file",
         {.before = compacting, .syscalls = lineWriteCalls, .armAfterWork = 2},
         compactingPosition,
         compactingPosition},
    };
    // Each point is killed in a process of its own, beside the others.
    const std::vector<int> outcomes = testing_support::runForkedRounds(
        std::size(points), [](std::size_t) {},
        [&](std::size_t index) {
            const SetPoint& point = points[index];
            SCOPED_TRACE(point.name);
            const fs::path folder = roundFolder(index);
            const JournalCrash outcome = appendInChild(folder, events, point.plan);
            if (outcome == JournalCrash::unavailable) return static_cast<int>(outcome);
            EXPECT_EQ(outcome, JournalCrash::killed);
            if (outcome == JournalCrash::killed)
                expectReopenMatchesReference(folder, events, point.lowest, point.highest);
            fs::remove_all(folder);
            return static_cast<int>(outcome);
        });
    if (std::ranges::count(outcomes, static_cast<int>(JournalCrash::unavailable)) > 0)
        GTEST_SKIP() << "seccomp filters are unavailable";
}

TEST_F(TerminalJournalCrashTest, KilledInAPartialLineReopens) {
    const std::vector<TerminalEvent> events = colouredEvents(4);
    // Room for half of the third line: the write is short, the rest fails, and the process dies
    // as it cuts the file back.
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < 2; ++index)
        bytes += json::encode(events[index]).size() + 1;
    const rlim_t limit = bytes + (json::encode(events[2]).size() + 1) / 2;
    const JournalCrash outcome = appendInChild(
        folder(), events, {.before = 2, .syscalls = truncateCalls, .fileSizeLimit = limit});
    if (outcome == JournalCrash::unavailable) GTEST_SKIP() << "seccomp filters are unavailable";
    ASSERT_EQ(outcome, JournalCrash::killed);
    EXPECT_EQ(fs::file_size(folder() / "journal.jsonl"), limit);
    expectReopenMatchesReference(folder(), events, 2, 2);
    EXPECT_EQ(fs::file_size(folder() / "journal.jsonl"),
              bytes + json::encode(exitEvent(3)).size() + 1);
}

TEST_F(TerminalJournalCrashTest, RefusedEventsNeverReachTheFile) {
    // An event the emulator would refuse is not written, so no repair can be interrupted.
    std::vector<TerminalEvent> events = colouredEvents(3);
    events.push_back(outputEvent(4, std::string(TerminalPolicy::maximumOutputEventBytes + 1, 'x')));
    events.push_back(resizeEvent(4, 9, 24));
    const JournalCrash outcome =
        appendInChild(folder(), events, {.before = 3, .syscalls = {SYS_pwrite64, SYS_ftruncate}});
    if (outcome == JournalCrash::unavailable) GTEST_SKIP() << "seccomp filters are unavailable";
    EXPECT_EQ(outcome, JournalCrash::finished);
    expectReopenMatchesReference(folder(), events, 3, 3);
}

// One round of the random crash test: the events before the point are drawn in order from one
// generator, so that every round is the same whichever rounds a process runs.
struct RandomRound {
    struct Event {
        unsigned kind;
        unsigned columns = 0;
        unsigned rows = 0;
        int lines = 0;
    };
    std::vector<Event> drawn;
    std::size_t before = 0;
    const std::vector<long>* calls = nullptr;

    std::vector<TerminalEvent> events() const {
        std::vector<TerminalEvent> result = {
            outputEvent(1, std::string(testing::showAlternateScreenOnce))};
        for (std::size_t index = 1; index <= drawn.size(); ++index) {
            const Event& event = drawn[index - 1];
            const std::uint64_t position = index + 1;
            if (event.kind == 0) {
                result.push_back(resizeEvent(position, event.columns, event.rows));
            } else if (event.kind == 1) {
                result.push_back(exitEvent(position));
            } else if (event.kind < 8) {
                result.push_back(
                    silentOutputEvent(position, TerminalPolicy::maximumOutputEventBytes));
            } else {
                result.push_back(outputEvent(
                    position, colouredLines(event.lines, static_cast<int>(index) * 300)));
            }
        }
        return result;
    }
};

constexpr std::size_t randomRounds = 200;
// The random rounds run in this many tests, each a CTest test of its own, beside each other.
constexpr std::size_t randomRoundShares = 4;

// Every round of the random crash test, drawn from the test's one seed.
std::vector<RandomRound> drawRandomRounds() {
    std::mt19937 random(20261217);
    std::vector<RandomRound> rounds(randomRounds);
    for (RandomRound& round : rounds) {
        const int count = 16 + static_cast<int>(random() % 8);
        for (int index = 1; index < count; ++index) {
            RandomRound::Event event{static_cast<unsigned>(random() % 10)};
            if (event.kind == 0) {
                // The rows are drawn before the columns.
                event.rows = 10 + random() % 40;
                event.columns = 40 + random() % 100;
            } else if (event.kind >= 8) {
                event.lines = 1 + static_cast<int>(random() % 300);
            }
            round.drawn.push_back(event);
        }
        round.before = random() % static_cast<std::size_t>(count);
        round.calls = &randomPointKinds[random() % randomPointKinds.size()];
    }
    return rounds;
}

class TerminalJournalRandomCrashTest : public TerminalJournalCrashTest,
                                       public ::testing::WithParamInterface<std::size_t> {};

// 200 rounds of about one compaction each, the worker beside the appends, killed at a random
// kind of call after a random number of appends: every reopened journal equals the emulator that
// was fed the same events and never crashed. Each test runs its share of the rounds, each round
// killed and checked in a process of its own, beside the others.
TEST_P(TerminalJournalRandomCrashTest, KilledAtRandomPointsReopens) {
    const std::vector<RandomRound> rounds = drawRandomRounds();
    const std::size_t share = randomRounds / randomRoundShares;
    const std::size_t first = GetParam() * share;
    std::vector<TerminalEvent> events;
    const std::vector<int> outcomes = testing_support::runForkedRounds(
        share, [&](std::size_t index) { events = rounds[first + index].events(); },
        [&](std::size_t index) {
            const RandomRound& round = rounds[first + index];
            SCOPED_TRACE(first + index);
            const fs::path folder = roundFolder(first + index);
            const JournalCrash outcome =
                appendInChild(folder, events, {.before = round.before, .syscalls = *round.calls});
            // Each round appends after its point is set, and each append writes its line.
            if (round.calls == &lineWriteCalls && outcome != JournalCrash::unavailable)
                EXPECT_EQ(outcome, JournalCrash::killed);
            if (outcome != JournalCrash::unavailable)
                expectReopenMatchesReference(folder, events, round.before, events.size());
            fs::remove_all(folder);
            return static_cast<int>(outcome);
        });
    if (std::ranges::count(outcomes, static_cast<int>(JournalCrash::unavailable)) > 0)
        GTEST_SKIP() << "seccomp filters are unavailable";
    const auto killedRounds = std::ranges::count(outcomes, static_cast<int>(JournalCrash::killed));
    // Most points lie on the way of every append or compaction; a round whose stream never
    // reaches its point runs to the end, which must reopen as well. Of the 200 rounds about half
    // are killed, unevenly among the shares (20 to 29 of 50).
    EXPECT_GE(killedRounds, share * 2 / 5);
}

INSTANTIATE_TEST_SUITE_P(Shares, TerminalJournalRandomCrashTest,
                         ::testing::Range<std::size_t>(0, randomRoundShares));

}  // namespace
}  // namespace corvane::terminal
