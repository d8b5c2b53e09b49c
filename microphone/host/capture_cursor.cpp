#include "capture_cursor.hpp"

#include <algorithm>

namespace corvane::microphone {

namespace {

void readInput(CVXDriverRef driver, std::uint64_t position, std::uint32_t frames,
               float* destination) {
    CVXIOCycleInfo cycle{};
    cycle.inputTime.sampleTime = double(position);
    (*driver)->DoIOOperation(driver, kCVXObjectMicrophone, kCVXObjectMicrophoneStream, 0,
                             kCVXOperationReadInput, frames, &cycle, destination, nullptr);
}

bool silent(const float* samples, std::uint32_t frames) {
    return std::all_of(samples, samples + frames, [](float sample) { return sample == 0.0f; });
}

}  // namespace

void CaptureCursor::read(CVXDriverRef driver, std::uint64_t now, std::uint32_t frames,
                         float* destination) {
    const bool resumed = now > lastNow_ + maxCaptureLagFrames;
    lastNow_ = now;
    if (!positioned_ || resumed || position_ > now + maxCaptureLeadFrames) {
        position_ = now;
        positioned_ = true;
    } else if (position_ + maxCaptureLagFrames < now) {
        position_ = now - maxCaptureLagFrames;
    }
    readInput(driver, position_, frames, destination);
    // Behind the clock, a silent period is dropped for the one after it. The feed never writes
    // behind the clock, so a frame this far back that is silent now stays silent.
    while (frames != 0 && position_ + catchUpLagFrames < now && silent(destination, frames)) {
        position_ += frames;
        readInput(driver, position_, frames, destination);
    }
    position_ += frames;
}

}  // namespace corvane::microphone
