/*
 * Checks the activity indicator that turns a terminal's status into a glyph, an elapsed time and a
 * title. The first tests pass states to update on a manually advanced clock and collect the
 * reported frames, so they see both when a timer runs and when a frame is held back because it
 * equals the last one. The later tests call the state's frame and tick interval and the frame's
 * title directly, with fixed times and no timer.
 */
#include "corvane/terminal/activity_indicator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/platform/test_executor.hpp"

namespace corvane::terminal {
namespace {

using namespace std::chrono_literals;
using Indicator = TerminalActivityIndicator;
using Status = Indicator::Status;
using ::testing::ElementsAre;

// An indicator on a test executor whose wall clock starts an eighth of a second after a whole
// multiple of 2.5 s since 2001: the first glyph is the first spinner glyph, and every tick lands
// in the middle of a quarter second, clear of the rounding of wall times to seconds. Prompt
// times below sit half a second off whole seconds for the same reason.
struct IndicatorFixture {
    // The order of the members matters: the indicator uses the executor and its callback writes to
    // frames, so it is declared last and destroyed first.
    TestExecutor test{ManualClock::defaultWallStart + 125ms};
    std::vector<Indicator::Frame> frames;
    Indicator indicator{test.executor(),
                        [this](const Indicator::Frame& frame) { frames.push_back(frame); }};

    ReferenceDate now() { return ReferenceDate::fromSystemTime(test.clock().wallNow()); }
    // Without startedAgo the state has no prompt start, so its frames carry no elapsed text and
    // differ only by glyph.
    Indicator::State working(std::optional<double> startedAgo = std::nullopt) {
        Indicator::State state;
        state.status = Status::working;
        state.visible = true;
        if (startedAgo)
            state.promptStarted = ReferenceDate{now().secondsSinceReference - *startedAgo};
        return state;
    }
};

TEST(TerminalActivityIndicatorTest, SpinsEveryQuarterSecondThroughTheTenGlyphs) {
    IndicatorFixture f;
    EXPECT_FALSE(f.indicator.isTicking());
    f.indicator.update(f.working());
    EXPECT_TRUE(f.indicator.isTicking());
    f.test.runReady();
    // Each step adds up to one 250 ms tick. Ten ticks and the frame reported by update itself make
    // the 11 frames below, and the eleventh shows the first glyph again.
    for (int step = 0; step < 10; ++step) {
        f.test.advance(100ms);
        f.test.advance(150ms);
    }
    ASSERT_EQ(f.frames.size(), 11u);
    for (std::size_t index = 0; index < f.frames.size(); ++index) {
        EXPECT_EQ(f.frames[index].glyph, Indicator::spinnerGlyphs[index % 10]) << index;
        EXPECT_EQ(f.frames[index].elapsed, std::nullopt);
    }
    // An equal state changes nothing, and the running timer keeps its phase.
    f.indicator.update(f.working());
    f.test.advance(100ms);
    EXPECT_EQ(f.frames.size(), 11u);
    f.test.advance(150ms);
    EXPECT_EQ(f.frames.size(), 12u);
}

TEST(TerminalActivityIndicatorTest, ReducedMotionTicksOncePerSecondForTheElapsedText) {
    IndicatorFixture f;
    f.indicator.update(f.working(5.5));
    f.test.runReady();
    // The same prompt start as before, since the clock has not moved. Only the reduced motion
    // differs, and the still dot replaces the spinner at once.
    Indicator::State still = f.working(5.5);
    still.reduceMotion = true;
    f.indicator.update(still);
    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames.back().glyph, "\u00B7");
    // Elapsed time is cut down to whole seconds: 5.5 s reads 0:05, and one tick later 6.5 s reads
    // 0:06.
    EXPECT_EQ(f.frames.back().elapsed, "0:05");
    EXPECT_TRUE(f.indicator.isTicking());
    // The former quarter-second timer would have fired three times by now, so this shows that it
    // was replaced.
    f.test.advance(750ms);
    EXPECT_EQ(f.frames.size(), 2u);
    f.test.advance(250ms);
    ASSERT_EQ(f.frames.size(), 3u);
    EXPECT_EQ(f.frames.back().elapsed, "0:06");

    // With a still glyph and no start time nothing can change any more, so the timer ends. The
    // frame that loses its elapsed text is still reported.
    still.promptStarted.reset();
    f.indicator.update(still);
    EXPECT_FALSE(f.indicator.isTicking());
    EXPECT_EQ(f.frames.back().elapsed, std::nullopt);
    const std::size_t reported = f.frames.size();
    f.test.advance(5s);
    EXPECT_EQ(f.frames.size(), reported);
}

TEST(TerminalActivityIndicatorTest, HidingStopsTheTimerAndStillReportsAChangedFrame) {
    IndicatorFixture f;
    Indicator::State state = f.working(1.5);
    f.indicator.update(state);
    // The frame arrives during update itself; the executor has not been run yet.
    ASSERT_EQ(f.frames.size(), 1u);
    state.visible = false;
    f.indicator.update(state);  // same frame at this moment: nothing to report
    EXPECT_FALSE(f.indicator.isTicking());
    EXPECT_EQ(f.frames.size(), 1u);
    f.test.advance(3s);
    EXPECT_EQ(f.frames.size(), 1u);

    state.status = Status::idle;
    // The prompt began 1.5 s before the first update and 3 s have passed, so it took 4.5 s, shown
    // as 0:04.
    state.promptFinished = f.now();
    f.indicator.update(state);
    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames.back(), (Indicator::Frame{Status::idle, " ", "0:04"}));
    EXPECT_EQ(f.frames.back().title(), "Idle · 0:04");
}

TEST(TerminalActivityIndicatorTest, StopForgetsTheStateButKeepsTheLastFrame) {
    IndicatorFixture f;
    Indicator::State waiting;
    waiting.status = Status::waiting;
    waiting.visible = true;
    f.indicator.update(f.working());
    // Stopping ends the timer and drops the state, which is why the equal state given below starts
    // it again.
    f.indicator.stop();
    EXPECT_FALSE(f.indicator.isTicking());
    f.test.advance(2500ms);  // ten quarters: the spinner is back at the same glyph
    EXPECT_EQ(f.frames.size(), 1u);
    // The same frame as before the stop is not reported again; a new state starts again.
    f.indicator.update(f.working());
    EXPECT_EQ(f.frames.size(), 1u);
    EXPECT_TRUE(f.indicator.isTicking());
    f.indicator.update(waiting);
    // Waiting is visible too, but only a working status ticks.
    EXPECT_FALSE(f.indicator.isTicking());
    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames.back().title(), "Waiting for input");
}

TEST(TerminalActivityIndicatorTest, ReleasedWhileTickingDrawsNothingMore) {
    TestExecutor test;
    int reports = 0;
    {
        // The inner scope destroys the indicator while its timer is pending and the executor lives
        // on. The 2 s below would cover eight ticks; the one report is from update.
        Indicator indicator(test.executor(), [&](const Indicator::Frame&) { ++reports; });
        Indicator::State state;
        state.status = Status::working;
        state.visible = true;
        indicator.update(state);
        test.runReady();
    }
    test.advance(2s);
    EXPECT_EQ(reports, 1);
}

TEST(TerminalActivityIndicatorTest, FramesAtAGivenTime) {
    const ReferenceDate now{1000};
    // Builds a visible state and asks for its frame at the fixed time of 1000 s, so no clock or
    // executor is involved.
    const auto frameOf = [&](Status status, std::optional<double> started,
                             std::optional<double> finished, bool reduceMotion = false) {
        Indicator::State state;
        state.status = status;
        state.visible = true;
        state.reduceMotion = reduceMotion;
        if (started) state.promptStarted = ReferenceDate{*started};
        if (finished) state.promptFinished = ReferenceDate{*finished};
        return state.frame(now);
    };
    struct Case {
        double started;
        const char* elapsed;
    };
    // Seconds are cut, not rounded, and hours appear only from 3600 s: 3723 s is 1 h, 2 min and 3
    // s. A start after now gives 0:00. The extreme start is held at the largest signed 64-bit
    // number of seconds, 9223372036854775807, which is 2562047788015215 h and 1807 s, or 30:07.
    for (const Case& check : std::vector<Case>{{1000 - 59.9, "0:59"},
                                               {1000 - 7, "0:07"},
                                               {1000 - 725, "12:05"},
                                               {1000 - 3600, "1:00:00"},
                                               {1000 - 3723, "1:02:03"},
                                               {1000.5, "0:00"},
                                               {-1e300, "2562047788015215:30:07"}})
        EXPECT_EQ(frameOf(Status::working, check.started, std::nullopt).elapsed, check.elapsed)
            << check.started;

    // Not working: the span ends when the prompt finished, and no end means no elapsed text.
    EXPECT_EQ(frameOf(Status::idle, 10, 75).elapsed, "1:05");
    EXPECT_EQ(frameOf(Status::idle, 10, std::nullopt).elapsed, std::nullopt);
    // A prompt that finished before it started counts as 0 s instead of a negative span.
    EXPECT_EQ(frameOf(Status::idle, 80, 75).elapsed, "0:00");
    EXPECT_EQ(frameOf(Status::idle, 10, 75).glyph, " ");
    EXPECT_EQ(frameOf(Status::working, 10, 75, true).glyph, "\u00B7");
    // 1000 s is 4000 quarters: glyph 0; a quarter later glyph 1.
    EXPECT_EQ(frameOf(Status::working, std::nullopt, std::nullopt).glyph,
              Indicator::spinnerGlyphs[0]);
    // Left invisible: visibility decides about ticking, not about what the frame looks like.
    Indicator::State spinning;
    spinning.status = Status::working;
    // 1000.26 s holds 4001 whole quarters, and 4001 modulo 10 is 1.
    EXPECT_EQ(spinning.frame(ReferenceDate{1000.26}).glyph, Indicator::spinnerGlyphs[1]);
    EXPECT_EQ(spinning.frame(ReferenceDate{-5}).glyph, Indicator::spinnerGlyphs[0]);
    // Too large for a 64-bit count of quarters, so the count stops at the largest value, whose
    // last digit is 7.
    EXPECT_EQ(spinning.frame(ReferenceDate{1e300}).glyph, Indicator::spinnerGlyphs[7]);
}

TEST(TerminalActivityIndicatorTest, TitlesIntervalsAndStatusValues) {
    using Frame = Indicator::Frame;
    EXPECT_EQ((Frame{Status::working, "x", "0:07"}).title(), "Working · 0:07");
    EXPECT_EQ((Frame{Status::working, "x", std::nullopt}).title(), "Working");
    EXPECT_EQ((Frame{Status::idle, " ", std::nullopt}).title(), "Idle");
    // Only the working and idle titles carry the elapsed time; waiting drops it even when the
    // frame has one.
    EXPECT_EQ((Frame{Status::waiting, " ", "0:07"}).title(), "Waiting for input");
    EXPECT_EQ((Frame{Status::offline, " ", std::nullopt}).title(), "Disconnected");
    EXPECT_EQ((Frame{Status::ended, " ", std::nullopt}).title(), "Ended");
    EXPECT_EQ((Frame{Status::unknown, " ", std::nullopt}).title(), "Status unavailable");

    // The state is changed step by step. A timer needs a working and visible state; with reduced
    // motion it also needs a prompt start, because then only the elapsed text can change.
    Indicator::State state;
    state.status = Status::working;
    EXPECT_EQ(state.tickInterval(), std::nullopt);
    state.visible = true;
    EXPECT_EQ(state.tickInterval(), 250ms);
    state.reduceMotion = true;
    EXPECT_EQ(state.tickInterval(), std::nullopt);
    state.promptStarted = ReferenceDate{1};
    EXPECT_EQ(state.tickInterval(), 1000ms);
    state.status = Status::waiting;
    EXPECT_EQ(state.tickInterval(), std::nullopt);

    EXPECT_THAT(json::allCases<Status>(),
                ElementsAre(Status::working, Status::waiting, Status::idle, Status::offline,
                            Status::ended, Status::unknown));
    // The raw texts are matched with case, so the capitalised word of the title is no status
    // value.
    EXPECT_EQ(json::fromRawText<Status>("Working"), std::nullopt);
    EXPECT_EQ(json::fromRawText<Status>("working"), Status::working);
}

}  // namespace
}  // namespace corvane::terminal
