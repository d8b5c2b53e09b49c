// The microphone's reading position over the real plug-in's timeline, cycle by cycle: cycles on
// time, late wake-ups of a busy machine, a graph that calls too often and a stream that resumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "capture_cursor.hpp"
#include "plugin_support.hpp"

namespace corvane::microphone::plugin_test {
namespace {

constexpr std::uint32_t periodFrames = 512;
// The frames of sound each case writes from its base; the ring keeps them all.
constexpr std::uint64_t writtenFrames = 30000;

// The sample written at `frame` frames after the base: a ramp that never repeats within a case
// and is never silent, so that every delivered period tells which frames it holds.
float soundAt(std::uint64_t frame) {
    return float(frame % 8000 + 1) / 8192.0f;
}

struct Pause {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

struct CursorCase {
    std::string name;
    Pause pause;                          // silent frames in the sound; empty for none
    std::vector<std::uint64_t> clock;     // the clock's frame at each cycle, from the base
    std::vector<std::uint64_t> expected;  // the first frame each cycle delivers, from the base
};

void PrintTo(const CursorCase& scenario, std::ostream* out) {
    *out << scenario.name;
}

class MicrophoneCapture : public ::testing::TestWithParam<CursorCase> {};

TEST_P(MicrophoneCapture, DeliversTheFramesOfEachCycle) {
    const CursorCase& scenario = GetParam();
    ASSERT_EQ(scenario.clock.size(), scenario.expected.size());
    static std::uint64_t nextBase = 500'000'000'000;
    const std::uint64_t base = nextBase += 1'000'000;
    const Pause pause = scenario.pause;
    const auto timeline = [&](std::uint64_t frame) {
        if (frame >= writtenFrames || (frame >= pause.first && frame < pause.end)) return 0.0f;
        return soundAt(frame);
    };
    Producer producer(61);
    std::vector<float> sound(writtenFrames);
    for (std::uint64_t frame = 0; frame < writtenFrames; ++frame)
        sound[frame] = timeline(frame);
    ASSERT_EQ(writeFeed(producer.clientID(), double(base), sound), 0);

    CaptureCursor cursor;
    std::vector<float> delivered(periodFrames);
    for (std::size_t cycle = 0; cycle < scenario.clock.size(); ++cycle) {
        cursor.read(plugin().driver, base + scenario.clock[cycle], periodFrames, delivered.data());
        std::vector<float> wanted(periodFrames);
        for (std::uint32_t index = 0; index < periodFrames; ++index)
            wanted[index] = timeline(scenario.expected[cycle] + index);
        const auto differs = std::mismatch(delivered.begin(), delivered.end(), wanted.begin());
        EXPECT_TRUE(differs.first == delivered.end())
            << "cycle " << cycle << " should deliver from frame " << scenario.expected[cycle]
            << "; sample " << differs.first - delivered.begin() << " is " << *differs.first
            << " instead of " << *differs.second;
    }
}

// A clock that steps one period a cycle from `start`, `count` times.
std::vector<std::uint64_t> steps(std::uint64_t start, std::size_t count) {
    std::vector<std::uint64_t> frames;
    for (std::size_t index = 0; index < count; ++index)
        frames.push_back(start + index * periodFrames);
    return frames;
}

std::vector<std::uint64_t> joined(std::vector<std::uint64_t> first,
                                  const std::vector<std::uint64_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, MicrophoneCapture,
    ::testing::Values(
        CursorCase{"OnTimeEveryFrameInTurn", {}, steps(0, 6), steps(0, 6)},
        CursorCase{"OnTimeAPauseIsDeliveredWhole", {1024, 5120}, steps(0, 12), steps(0, 12)},
        // Woken 150 ms late: the frames the clock passed meanwhile are still delivered.
        CursorCase{"AfterALateWakeUpTheNextFrames",
                   {},
                   joined({0, 512}, steps(512 + 7200, 4)),
                   steps(0, 6)},
        // The lag above the bound is all that is dropped.
        CursorCase{
            "ALagBeyondTheBoundDropsOnlyTheExcess",
            {},
            {0, 512 + 8000, 1024 + 16000, 1536 + 16000},
            {0, 512, 1024 + 16000 - maxCaptureLagFrames, 1536 + 16000 - maxCaptureLagFrames}},
        // Behind by 3000 frames at a pause: whole silent periods are skipped until the lag is
        // at most the catch-up mark, and the sound after the pause comes whole.
        CursorCase{"ALagIsGivenBackInAPause",
                   {1024, 5120},
                   joined({0}, steps(512 + 3000, 7)),
                   {0, 512, 3072, 3584, 4096, 4608, 5120, 5632}},
        CursorCase{"APauseShorterThanTheLagKeepsTheSoundAfterIt",
                   {1024, 2304},
                   joined({0}, steps(512 + 3000, 4)),
                   {0, 512, 2048, 2560, 3072}},
        // A graph that calls faster than the clock is set back once it is too far ahead.
        CursorCase{"TooFarAheadOfTheClockStartsAgainAtIt",
                   {},
                   std::vector<std::uint64_t>(10, 0),
                   joined(steps(0, 9), {0})},
        // A stream resumed after longer than the lag bound starts at the clock, not in the
        // sound of the time nobody listened.
        CursorCase{"AResumedStreamStartsAtTheClock", {}, {0, 24000, 24512}, {0, 24000, 24512}}),
    [](const ::testing::TestParamInfo<CursorCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::microphone::plugin_test
