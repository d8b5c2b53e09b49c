/*
 * Decodes a WAV file held in memory into float samples. readWave walks the chunks in file order,
 * takes the sample layout from the format chunk, skips chunks it does not know and returns at the
 * first data chunk. Numbers are assembled from little-endian bytes, so the host's byte order does
 * not matter.
 */
#include "corvane/microphone/wave.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::microphone {
namespace {

constexpr std::uint16_t integerFormat = 1;
constexpr std::uint16_t floatFormat = 3;
constexpr std::uint16_t extensibleFormat = 0xFFFE;
constexpr std::uint32_t requiredRate = 48000;

std::uint32_t little32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
           std::uint32_t(at[3]) << 24;
}
std::uint16_t little16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
bool tagIs(const std::uint8_t* at, std::string_view tag) {
    return std::memcmp(at, tag.data(), 4) == 0;
}

}  // namespace

std::vector<float> readWave(ByteView file) {
    if (file.size() < 12 || !tagIs(file.data(), "RIFF") || !tagIs(file.data() + 8, "WAVE"))
        throw WaveError("not a WAV file");
    std::size_t at = 12;
    std::uint16_t format = 0, bits = 0;
    bool haveFormat = false;
    while (at + 8 <= file.size()) {
        const std::uint8_t* chunk = file.data() + at;
        const std::uint32_t size = little32(chunk + 4);
        // The loop condition keeps at + 8 within the file, so the subtraction cannot wrap: at 12
        // in a 50-byte file, a size up to 30 passes.
        if (size > file.size() - at - 8) throw WaveError("a chunk runs past the end");
        const std::uint8_t* body = chunk + 8;
        if (tagIs(chunk, "fmt ")) {
            if (size < 16) throw WaveError("the format chunk is short");
            format = little16(body);
            const std::uint16_t channels = little16(body + 2);
            const std::uint32_t rate = little32(body + 4);
            bits = little16(body + 14);
            if (format == extensibleFormat) {
                if (size < 26) throw WaveError("the format chunk is short");
                // The extensible layout keeps the real format code in the first two bytes of its
                // sub-format field, at offset 24, hence the 26 bytes.
                format = little16(body + 24);
            }
            if (channels != 1 || rate != requiredRate) throw WaveError("not 48 kHz mono audio");
            if (!(format == integerFormat && bits == 16) && !(format == floatFormat && bits == 32))
                throw WaveError("neither 16-bit integer nor 32-bit float samples");
            haveFormat = true;
        } else if (tagIs(chunk, "data")) {
            // Without a format, bits is still 0 and the division by width below would be by zero.
            if (!haveFormat) throw WaveError("the samples come before their format");
            const std::size_t width = bits / 8;
            std::vector<float> samples(size / width);
            for (std::size_t index = 0; index < samples.size(); ++index) {
                const std::uint8_t* sample = body + index * width;
                if (format == integerFormat) {
                    // Scales to -1.0 up to just under 1.0: -32768 gives -1.0 and 16384 gives 0.5.
                    samples[index] = float(static_cast<std::int16_t>(little16(sample))) / 32768.0f;
                } else {
                    const std::uint32_t raw = little32(sample);
                    std::memcpy(&samples[index], &raw, sizeof raw);
                }
            }
            return samples;
        }
        // Chunks are padded to an even length that size leaves out: a size of 5 moves on by 14.
        at += 8 + size + (size & 1);
    }
    throw WaveError("no samples");
}

}  // namespace corvane::microphone
