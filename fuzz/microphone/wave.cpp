// WAV files: any bytes give samples or a WaveError.
#include <cstddef>
#include <cstdint>

#include "corvane/microphone/wave.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        corvane::microphone::readWave(corvane::ByteView(data, size));
    } catch (const corvane::microphone::WaveError&) {
    }
    return 0;
}
