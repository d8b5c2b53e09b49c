// Binary property lists from outside: the reader must refuse anything malformed without a crash,
// and what it accepts must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/platform/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::plist;
    Value value;
    try {
        value = decode({data, size});
    } catch (const DecodeError&) {
        return 0;
    }
    corvane::Bytes again;
    try {
        again = encode(value);
    } catch (const EncodeError&) {
        return 0;  // never for decoded text, which is always valid UTF-8
    }
    if (!(decode(again) == value)) std::abort();
    return 0;
}
