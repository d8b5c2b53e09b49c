// The LZFSE encoder on data built from the input: runs of random bytes, repeated patterns,
// copies of earlier stretches near and far, and bytes taken as they are, up to a few blocks
// long. Every stream must decode to the data again, as LZVN, as LZFSE and as the encoder
// chooses, under a decoder that refuses anything the format does not allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/platform/lzfse.hpp"

namespace {

constexpr std::size_t maximumBytes = 3 << 20;

corvane::Bytes build(const std::uint8_t* data, std::size_t size) {
    corvane::Bytes out;
    std::uint64_t random = 0x9e3779b97f4a7c15u ^ size;
    auto nextRandom = [&] {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        return random;
    };
    std::size_t i = 0;
    while (i + 4 <= size && out.size() < maximumBytes) {
        const std::uint8_t op = data[i];
        const std::size_t a = data[i + 1];
        const std::size_t b = std::size_t(data[i + 2]) | std::size_t(data[i + 3]) << 8;
        i += 4;
        switch (op & 3) {
            case 0:  // random bytes
                for (std::size_t n = b + 1; n > 0; --n)
                    out.push_back(std::uint8_t(nextRandom()));
                break;
            case 1: {  // a pattern of up to 16 bytes from the input, repeated
                const std::size_t period = std::min<std::size_t>((a & 15) + 1, size - i);
                if (period == 0) break;
                for (std::size_t n = 0; n < 4 * b + period; ++n)
                    out.push_back(data[i + n % period]);
                i += period;
                break;
            }
            case 2: {  // an earlier stretch again, at any distance
                if (out.empty()) break;
                const std::size_t distance = (a << 16 | b) % out.size() + 1;
                const std::size_t start = out.size() - distance;
                for (std::size_t n = 0; n < (b & 4095) + 1; ++n)
                    out.push_back(out[start + n]);
                break;
            }
            default: {  // bytes of the input as they are
                const std::size_t count = std::min(a, size - i);
                out.insert(out.end(), data + i, data + i + count);
                i += count;
                break;
            }
        }
    }
    if (out.size() > maximumBytes) out.resize(maximumBytes);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::lzfse;
    const corvane::Bytes input = build(data, size);
    for (BlockKind kind : {BlockKind::automatic, BlockKind::lzvn, BlockKind::lzfse}) {
        const corvane::Bytes stream = encode(input, {kind});
        if (stream.size() > encodeBound(input.size())) std::abort();
        try {
            if (decode(stream, input.size()) != input) std::abort();
        } catch (const DecodeError&) {
            std::abort();
        }
    }
    return 0;
}
