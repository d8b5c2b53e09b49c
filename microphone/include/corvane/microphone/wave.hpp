// WAV files of 48 kHz mono audio, as the feeder plays them.
#pragma once

#include <stdexcept>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::microphone {

// A file that is no 48 kHz mono WAV of 16-bit integer or 32-bit float samples.
class WaveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The samples of a RIFF WAVE file, as floats; throws WaveError.
std::vector<float> readWave(ByteView file);

}  // namespace corvane::microphone
