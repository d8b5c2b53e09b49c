// LZFSE streams from outside: the decoder must refuse anything malformed without a crash and
// stay within its output limit, and what it accepts must survive an encode and a second decode.
// The input is also encoded as LZVN and as LZFSE blocks, which must decode to it again, and each
// stream is decoded once more with one byte damaged, to reach deep into well-formed blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/platform/lzfse.hpp"

namespace {

void decodeOrRefuse(corvane::ByteView stream, std::size_t limit) {
    try {
        if (corvane::lzfse::decode(stream, limit).size() > limit) std::abort();
    } catch (const corvane::lzfse::DecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::lzfse;
    constexpr std::size_t limit = 1 << 20;
    const corvane::ByteView input(data, size);
    try {
        const corvane::Bytes decoded = decode(input, limit);
        if (decoded.size() > limit) std::abort();
        const corvane::Bytes again = encode(decoded);
        if (again.size() > encodeBound(decoded.size())) std::abort();
        if (decode(again, decoded.size()) != decoded) std::abort();
    } catch (const DecodeError&) {
    }

    for (BlockKind kind : {BlockKind::lzvn, BlockKind::lzfse}) {
        corvane::Bytes stream = encode(input, {kind});
        if (decode(stream, size) != corvane::Bytes(input.begin(), input.end())) std::abort();
        if (size < 2) continue;
        stream[(std::size_t(data[0]) | std::size_t(data[1]) << 8) % stream.size()] ^=
            std::uint8_t(data[size - 1] | 1);
        decodeOrRefuse(stream, size);
    }
    return 0;
}
