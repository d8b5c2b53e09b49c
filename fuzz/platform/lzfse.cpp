// LZFSE streams from outside: the decoder must refuse anything malformed without a crash and
// stay within its output limit, and what it accepts must survive an encode and a second decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/platform/lzfse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::lzfse;
    constexpr std::size_t limit = 1 << 20;
    corvane::Bytes decoded;
    try {
        decoded = decode({data, size}, limit);
    } catch (const DecodeError&) {
        return 0;
    }
    if (decoded.size() > limit) std::abort();
    const corvane::Bytes again = encode(decoded);
    if (again.size() > encodeBound(decoded.size())) std::abort();
    if (decode(again, decoded.size()) != decoded) std::abort();
    return 0;
}
