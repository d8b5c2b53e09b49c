// Where the microphone reads the shared timeline, cycle after cycle.
//
// The feed writes the timeline ahead of the shared clock and the graph asks the microphone for
// one period a cycle. On a busy machine the graph may wake the microphone late or skip cycles;
// the cursor then goes on from the frame after the last one it delivered instead of jumping to
// the clock, so the speech in between comes late rather than never. The lag that builds is
// bounded, and given back in the next silence.
#pragma once

#include <cstdint>

#include "corvane/microphone/driver.h"

namespace corvane::microphone {

// How far the microphone may fall behind the clock; the timeline keeps far more than this, so
// every frame within it is still there. A cycle that comes later than this after the one before
// finds a stream that was suspended (or starved for that long) and starts again at the clock.
inline constexpr std::uint64_t maxCaptureLagFrames = 12000;  // 250 ms at 48 kHz
// How far it may run ahead of the clock (a driver whose clock runs fast) before it is set back.
inline constexpr std::uint64_t maxCaptureLeadFrames = 4096;
// While it is further behind than this, whole silent periods are skipped.
inline constexpr std::uint64_t catchUpLagFrames = 1024;

class CaptureCursor {
  public:
    // Reads the `frames` frames this cycle delivers into `destination`, the shared clock standing
    // at frame `now`. Runs on the real-time thread: no lock, no allocation.
    void read(CVXDriverRef driver, std::uint64_t now, std::uint32_t frames, float* destination);

  private:
    bool positioned_ = false;
    std::uint64_t position_ = 0;  // the next frame to deliver
    std::uint64_t lastNow_ = 0;   // the clock at the cycle before
};

}  // namespace corvane::microphone
