/*
 * Feeds hand-built journal events into terminal emulators and checks the screen, history,
 * checkpoints and failures that come out. An event is taken when its position is one past the
 * emulator's own, so the tests count positions up from 1, or from the position handed to restore.
 * Several tests drive two or three emulators alike and compare checkpoint bytes, which show
 * differences that the visible text would hide. Taking a bounded checkpoint can cut the live
 * emulator's scrollback, so the order of measuring and bounding matters.
 */
#include "corvane/terminal/emulator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "journal_events.hpp"
#include "rounds_beside.hpp"

namespace corvane::terminal {
namespace {

using testing::colouredLines;
using testing::exitEvent;
using testing::outputEvent;
using testing::resizeEvent;

// Only a TerminalFailure is caught, so another exception escapes and fails the calling test. When
// nothing is thrown the failure is already recorded, and `command` is returned merely because a
// value is needed; no test here expects that kind.
TerminalFailure::Kind emulatorFailureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TerminalFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no TerminalFailure was thrown";
    return TerminalFailure::Kind::command;
}

// The expected scrollback is 32 MiB divided by 16 bytes per cell and by the columns, rounded down
// and held to at most 50,000 rows. For 80 columns 33,554,432 / 1,280 gives 26,214; for 41 columns
// the quotient 51,150 is cut to 50,000, while 42 columns gives 49,932 and stays under the cap. A
// size out of range becomes 80 by 24 as a whole: 501 by 24 is not clamped to 500.
TEST(TerminalEmulatorTest, HostOptionsBudgetSixteenBytesPerCell) {
    struct Case {
        TerminalSize size;
        std::int64_t cols, rows, scrollback;
    };
    const Case cases[] = {
        {{80, 24}, 80, 24, 26'214}, {{120, 40}, 120, 40, 17'476}, {{500, 300}, 500, 300, 4'194},
        {{42, 24}, 42, 24, 49'932}, {{41, 10}, 41, 10, 50'000},   {{10, 2}, 10, 2, 50'000},
        {{5, 5}, 80, 24, 26'214},   {{501, 24}, 80, 24, 26'214},  {{80, 301}, 80, 24, 26'214},
        {{-1, 24}, 80, 24, 26'214},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.columns) + "x" + std::to_string(c.size.rows));
        termloom::TerminalOptions options = TerminalEmulator::options(c.size);
        EXPECT_EQ(options.cols, c.cols);
        EXPECT_EQ(options.rows, c.rows);
        EXPECT_EQ(options.scrollback, c.scrollback);

        // Only the host's own members differ from the shared default.
        termloom::TerminalOptions expected = termloom::TerminalOptions::defaults();
        expected.cols = c.cols;
        expected.rows = c.rows;
        expected.scrollback = c.scrollback;
        expected.termName = "tmux-256color";
        expected.enableSixelReported = false;
        expected.kittyImageCacheLimitBytes = 0;
        EXPECT_EQ(options, expected);
    }

    // The constructor must fall back in the same way as options(), or the engine and its
    // scrollback budget would disagree about the size.
    TerminalEmulator emulator({5, 5});
    EXPECT_EQ(emulator.terminal().cols(), 80);
    EXPECT_EQ(emulator.terminal().rows(), 24);
    EXPECT_EQ(emulator.position(), 0u);
    EXPECT_FALSE(emulator.historyWasTrimmed());
}

TEST(TerminalEmulatorTest, AppliesOnlyTheNextWellFormedEvent) {
    TerminalEmulator emulator({80, 24});
    const std::string full(TerminalPolicy::maximumOutputEventBytes, 'a');
    TerminalEvent noData = outputEvent(1, "");
    noData.data.reset();
    TerminalEvent noSize = resizeEvent(1, 80, 24);
    noSize.size.reset();

    struct Refusal {
        const char* name;
        TerminalEvent event;
        TerminalFailure::Kind kind;
    };
    // Each row breaks one rule against an emulator still at position 0, where 1 is the only
    // position that fits. A skipped position and a repeated one are both `stale`; a malformed
    // event at the right position is `invalid`.
    const std::vector<Refusal> refusals = {
        {"position 2", exitEvent(2), TerminalFailure::Kind::stale},
        {"position 0", exitEvent(0), TerminalFailure::Kind::stale},
        {"output without data", noData, TerminalFailure::Kind::invalid},
        {"131,073 bytes", outputEvent(1, full + "b"), TerminalFailure::Kind::invalid},
        {"resize without size", noSize, TerminalFailure::Kind::invalid},
        {"9 columns", resizeEvent(1, 9, 24), TerminalFailure::Kind::invalid},
        {"301 rows", resizeEvent(1, 80, 301), TerminalFailure::Kind::invalid},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // check and apply must refuse with the same kind. The position and width are read after
        // both, so a refused event that had been partly applied would show here and also spoil the
        // rows that follow.
        EXPECT_EQ(emulatorFailureOf([&] { emulator.check(refusal.event); }), refusal.kind);
        EXPECT_EQ(emulatorFailureOf([&] { emulator.apply(refusal.event); }), refusal.kind);
        EXPECT_EQ(emulator.position(), 0u);
        EXPECT_EQ(emulator.terminal().cols(), 80);
    }
    // A blank screen still yields one newline per row, hence 24 of them.
    EXPECT_EQ(emulator.text(), std::string(24, '\n'));

    emulator.apply(outputEvent(1, full));
    EXPECT_EQ(emulator.position(), 1u);
    const std::vector<std::string> screen = emulator.terminal().screenText();
    EXPECT_EQ(screen[22], std::string(80, 'a'));
    // An event of exactly the maximum size is accepted. Its 131,072 characters fill 1,638 rows of
    // 80 and leave 32 for the last row, so row 22 is full and row 23 is partial.
    EXPECT_EQ(screen[23], std::string(TerminalPolicy::maximumOutputEventBytes % 80, 'a'));
    // An exit event and an empty output event draw nothing, yet each uses up a position; otherwise
    // the resize at position 4 would be stale.
    emulator.apply(exitEvent(2));
    emulator.apply(outputEvent(3, ""));
    emulator.apply(resizeEvent(4, 10, 2));
    EXPECT_EQ(emulator.position(), 4u);
    EXPECT_EQ(emulator.terminal().cols(), 10);
    EXPECT_EQ(emulator.terminal().rows(), 2);
}

TEST(TerminalEmulatorTest, NoPositionFollowsTheGreatest) {
    TerminalEmulator emulator({80, 24});
    // The greatest position has no successor, because adding one to it wraps to 0. Restoring at
    // that position is refused, but reaching it by an event is allowed.
    const auto last = std::numeric_limits<std::uint64_t>::max();
    TerminalEmulator source({80, 24});
    Bytes state = source.checkpoint(TerminalPolicy::historyBytes);
    EXPECT_EQ(emulatorFailureOf([&] { emulator.restore(state, last); }),
              TerminalFailure::Kind::invalid);
    emulator.restore(state, last - 1);
    emulator.apply(exitEvent(last));
    EXPECT_EQ(emulator.position(), last);
    // Position 0 is what a wrapped addition would expect next, so a plain comparison with position
    // + 1 would wrongly take this event.
    EXPECT_EQ(emulatorFailureOf([&] { emulator.apply(exitEvent(0)); }),
              TerminalFailure::Kind::stale);
    EXPECT_EQ(emulator.position(), last);
}

// Prompt marks, a hyperlink, a clipboard write, an OSC 1337 command and a notification around
// text, and the same text alone: a host emulator must end up the same after either.
const std::string outsideReachingText =
    "\x1b]133;A\x07$ \x1b]133;B\x07"                      // prompt marks
    "\x1b]8;;https://example.com/\x07link\x1b]8;;\x1b\\"  // hyperlink
    "\x1b]52;c;aGVsbG8=\x07"                              // clipboard write
    "\x1b]1337;SetMark\x07"                               // OSC 1337 command
    "\x1b]777;notify;title;body\x07"                      // notification
    " done";
// This must stay equal to the printable characters of the sequence above, in the same order, or
// the two checkpoints would differ for a reason that the test is not about.
const std::string plainText = "$ link done";

TEST(TerminalEmulatorTest, OutsideReachingSequencesLeaveNoTrace) {
    // Queries are answered into the void; the closing OSC leaves the parser's scratch
    // parameters as every OSC leaves them.
    const std::string start = "prompt$ \x1b[c\x1b[>c\x1b[5n\x1b[6n\x1b[?1$p\x1b[18t\x1b]8;;\x07";
    TerminalEmulator plain({80, 24});
    plain.apply(outputEvent(1, start));
    plain.apply(outputEvent(2, plainText));
    TerminalEmulator marked({80, 24});
    marked.apply(outputEvent(1, start));
    marked.apply(outputEvent(2, outsideReachingText));
    EXPECT_EQ(marked.text(), plain.text());
    // Equal text would not reveal a mark or link kept beside the cells, so the serialized state is
    // compared byte for byte as well.
    EXPECT_EQ(marked.checkpoint(TerminalPolicy::historyBytes),
              plain.checkpoint(TerminalPolicy::historyBytes));
    EXPECT_EQ(marked.position(), 2u);
    // "link" stands at columns 10 to 13 of the first row, and no hyperlink with it.
    const auto onLink = termloom::LinkLookupLocation::screen({11, 0});
    ASSERT_EQ(marked.terminal().screenText()[0].substr(10, 4), "link");
    EXPECT_FALSE(marked.terminal().link(onLink, termloom::LinkLookupMode::explicitOnly));
}

// The halving the emulator must match byte for byte: one full checkpoint per step.
struct LiteralHalving {
    // Empty exactly when `storage` is true.
    std::optional<Bytes> data;
    bool storage = false;
};
// Works on the given terminal and leaves its scrollback reduced, so a terminal passed here can no
// longer serve as an untouched one. The steps run for example 4,194, 2,097, 1,048 and so on down
// to 1 and then 0.
LiteralHalving halveLiterally(termloom::Terminal& terminal, std::int64_t maximumBytes) {
    Bytes data = terminal.checkpoint();
    while (data.size() > static_cast<std::size_t>(maximumBytes)) {
        const std::int64_t scrollback = terminal.options().scrollback;
        // Tested before the next halving, so a scrollback of 0 still gets its own checkpoint. Only
        // when that one is too large as well does the search end in `storage`; without this exit,
        // 0 / 2 would repeat forever.
        if (scrollback < 1) return {std::nullopt, true};
        terminal.changeScrollback(scrollback / 2);
        data = terminal.checkpoint();
    }
    return {std::move(data), false};
}

TEST(TerminalEmulatorTest, BoundedCheckpointMatchesTheLiteralHalving) {
    enum class Budget {
        share,            // `permille` thousandths of the unbounded checkpoint
        literalFit,       // exactly the size the halving of that share ends with
        belowLiteralFit,  // one byte less
        belowWorking,     // one byte less than the working state, no history at all
    };
    struct Case {
        TerminalSize size;
        int lines;
        Budget budget;
        int permille;
        std::int64_t widenTo = 0;  // columns to resize to before the output, when set
        bool storage = false;      // ends in `storage`: even no scrollback is too large
    };
    // At 1000 thousandths the budget equals the full size and nothing is halved, whereas one
    // thousandth is too little even without scrollback. The pair at 300 sits on both sides of one
    // boundary: the exact size must be accepted, and one byte less must force a further step.
    const Case cases[] = {
        {{80, 24}, 300, Budget::share, 1000},
        {{80, 24}, 3000, Budget::share, 700},
        {{80, 24}, 3000, Budget::share, 200},
        {{42, 10}, 2000, Budget::share, 50},
        {{120, 40}, 1500, Budget::share, 1, 0, true},
        {{80, 24}, 1500, Budget::belowWorking, 0},
        {{500, 24}, 4400, Budget::literalFit, 300},
        {{500, 24}, 4400, Budget::belowLiteralFit, 300},
        {{40, 24}, 3000, Budget::share, 100, 200},
    };
    // The cases are independent: they run beside each other.
    testing_support::runBeside(std::size(cases), [&](std::size_t index) {
        const Case& c = cases[index];
        SCOPED_TRACE(std::to_string(c.size.columns) + " columns, " + std::to_string(c.lines) +
                     " lines, budget kind " + std::to_string(static_cast<int>(c.budget)) + ", " +
                     std::to_string(c.permille) + "/1000");
        TerminalEmulator ours(c.size);
        TerminalEmulator reference(c.size);
        // The budget is measured on a third emulator, because halving the probe changes it while
        // the other two must still hold their full history.
        TerminalEmulator probe(c.size);
        std::uint64_t position = 0;
        // An emulator made at 40 columns starts with the 50,000 row cap, while one made at 200
        // would start with 10,485, so this case begins with more scrollback than its later width
        // would be given.
        if (c.widenTo != 0) {
            ++position;
            for (TerminalEmulator* each : {&ours, &reference, &probe})
                each->apply(resizeEvent(position, c.widenTo, c.size.rows));
        }
        const std::string text = colouredLines(c.lines);
        // Pieces of 100,000 bytes stay below the largest output event that is accepted.
        for (std::size_t at = 0; at < text.size(); at += 100'000) {
            ++position;
            for (TerminalEmulator* each : {&ours, &reference, &probe})
                each->apply(outputEvent(position, text.substr(at, 100'000)));
        }
        const std::size_t unbounded = probe.terminal().checkpoint().size();
        auto budget =
            static_cast<std::int64_t>(unbounded * static_cast<std::size_t>(c.permille) / 1000);
        if (c.budget == Budget::literalFit || c.budget == Budget::belowLiteralFit) {
            LiteralHalving fit = halveLiterally(probe.terminal(), budget);
            // A failed assertion returns from this case's lambda only; the other cases are still
            // run.
            ASSERT_TRUE(fit.data);
            budget = static_cast<std::int64_t>(fit.data->size()) -
                     (c.budget == Budget::belowLiteralFit ? 1 : 0);
        } else if (c.budget == Budget::belowWorking) {
            // This case still expects a fit, since its `storage` is false: the halving has to
            // reach a checkpoint smaller than the working state.
            budget = static_cast<std::int64_t>(probe.workingState().size()) - 1;
        }

        const std::int64_t scrollbackBefore = reference.terminal().options().scrollback;
        LiteralHalving expected = halveLiterally(reference.terminal(), budget);
        EXPECT_EQ(expected.storage, c.storage);
        if (expected.storage) {
            EXPECT_EQ(emulatorFailureOf([&] { ours.checkpoint(budget); }),
                      TerminalFailure::Kind::storage);
        } else {
            EXPECT_EQ(ours.checkpoint(budget), *expected.data);
        }
        // Compared after a refusal too. The reference has then gone down to a scrollback of 0, and
        // the emulator must have been trimmed just as far although its checkpoint threw.
        EXPECT_EQ(ours.terminal().options().scrollback, reference.terminal().options().scrollback);
        EXPECT_EQ(ours.historyTexts(), reference.historyTexts());
        // The earlier scrollback is read after the widening, so it cannot tell what the resize
        // itself did to the history; widened cases are left out.
        if (c.widenTo == 0) {
            EXPECT_EQ(ours.historyWasTrimmed(),
                      reference.terminal().options().scrollback < scrollbackBefore);
        }
    });
    // A budget of zero is a bad argument, reported as `invalid` and not as the `storage` of a
    // budget that proves too small.
    TerminalEmulator emulator({80, 24});
    EXPECT_EQ(emulatorFailureOf([&] { emulator.checkpoint(0); }), TerminalFailure::Kind::invalid);
}

TEST(TerminalEmulatorTest, OneHalvingTrimsTheHistory) {
    TerminalEmulator emulator({500, 24});
    emulator.apply(outputEvent(1, colouredLines(1500)));
    emulator.apply(outputEvent(2, colouredLines(1500, 1500)));
    emulator.apply(outputEvent(3, colouredLines(1500, 3000)));
    // The 4,500 lines written exceed the 4,194 rows of scrollback at 500 columns, so the history
    // is full and a halving must really drop rows.
    ASSERT_EQ(emulator.historyRowCount(), 4'194);
    // Asked of the engine directly, which gives the size without applying a budget. One byte less
    // then forces a single step, to 2,097 rows.
    const std::size_t full = emulator.terminal().checkpoint().size();
    const Bytes bounded = emulator.checkpoint(static_cast<std::int64_t>(full - 1));
    EXPECT_LT(bounded.size(), full);
    EXPECT_EQ(emulator.terminal().options().scrollback, 4'194 / 2);
    EXPECT_EQ(emulator.historyRowCount(), 4'194 / 2);
    EXPECT_TRUE(emulator.historyWasTrimmed());
}

TEST(TerminalEmulatorTest, RestoreReplacesTheEngineOrNothing) {
    TerminalEmulator source({100, 30});
    source.apply(outputEvent(1, colouredLines(200)));
    source.apply(outputEvent(2, "\x1b[?1049h\x1b[2;5Hfull screen"));
    const Bytes state = source.checkpoint(TerminalPolicy::historyBytes);

    TerminalEmulator emulator({80, 24});
    emulator.apply(outputEvent(1, "old screen"));
    const std::string oldText = emulator.text();
    Bytes corrupt = state;
    corrupt.resize(corrupt.size() / 2);
    // Only the throwing is required here, not its kind. The old text, position and width must all
    // survive, so a replacement has to be read completely before the running engine is given up.
    EXPECT_ANY_THROW(emulator.restore(corrupt, 40));
    EXPECT_ANY_THROW(emulator.restore(toBytes("not a checkpoint"), 40));
    EXPECT_EQ(emulator.text(), oldText);
    EXPECT_EQ(emulator.position(), 1u);
    EXPECT_EQ(emulator.terminal().cols(), 80);

    // The position comes from the argument and not from the state: the source stood at 2, and here
    // the next event to fit is 41.
    emulator.restore(state, 40);
    EXPECT_EQ(emulator.position(), 40u);
    EXPECT_EQ(emulator.terminal().cols(), 100);
    EXPECT_EQ(emulator.text(), source.text());
    EXPECT_EQ(emulator.historyTexts(), source.historyTexts());
    EXPECT_EQ(emulator.checkpoint(TerminalPolicy::historyBytes), state);
    EXPECT_EQ(emulatorFailureOf([&] { emulator.apply(exitEvent(40)); }),
              TerminalFailure::Kind::stale);
    emulator.apply(exitEvent(41));

    // The restored engine is configured like a new one: the host's handlers are in place.
    TerminalEmulator plain({80, 24});
    // Restored one position later, because the other emulator has also taken the exit event 41.
    // Both can then take 42, and the final comparison holds only if that exit left nothing in the
    // checkpoint.
    plain.restore(state, 41);
    for (TerminalEmulator* each : {&plain, &emulator})
        each->apply(outputEvent(42, "\x1b[?1049l\x1b[H\x1b]8;;\x07"));
    plain.apply(outputEvent(43, plainText));
    emulator.apply(outputEvent(43, outsideReachingText));
    EXPECT_EQ(emulator.checkpoint(TerminalPolicy::historyBytes),
              plain.checkpoint(TerminalPolicy::historyBytes));
    // The cursor was sent home first, so "$ " takes columns 0 and 1 and "link" columns 2 to 5;
    // column 3 lies inside it.
    ASSERT_EQ(emulator.terminal().screenText()[0].substr(2, 4), "link");
    EXPECT_FALSE(emulator.terminal().link(termloom::LinkLookupLocation::screen({3, 0}),
                                          termloom::LinkLookupMode::explicitOnly));
}

TEST(TerminalEmulatorTest, WorkingStateWithHistoryRowsRebuildsTheTerminal) {
    TerminalEmulator source({80, 24});
    source.apply(outputEvent(1, colouredLines(600)));
    const Bytes working = source.workingState();
    const auto rows = source.historyRows();
    ASSERT_EQ(static_cast<std::int64_t>(rows.size()), source.historyRowCount());
    ASSERT_GT(rows.size(), 500u);

    TerminalEmulator emulator({80, 24});
    emulator.restore(working, rows, 9);
    EXPECT_EQ(emulator.position(), 9u);
    EXPECT_EQ(emulator.text(), source.text());
    EXPECT_EQ(emulator.historyTexts(), source.historyTexts());
    EXPECT_EQ(emulator.historyIdentities(), source.historyIdentities());

    // Good rows do not make up for a broken working state: the call throws, and neither position
    // 10 nor any of the rows may be taken over.
    EXPECT_ANY_THROW(emulator.restore(toBytes("broken"), rows, 10));
    EXPECT_EQ(emulator.position(), 9u);
    EXPECT_EQ(emulator.text(), source.text());
}

}  // namespace
}  // namespace corvane::terminal
