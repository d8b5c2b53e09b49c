// Test support: binary property lists in which one object is shared by many references, as
// writers that keep each distinct object once make them. A reader that builds the shared object
// again at every reference turns a small input into a huge result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/plist.hpp"

namespace corvane::testing_support {

// The text that `propertyListSharing` replaces by a reference to the shared object.
inline constexpr std::string_view sharedObjectMark = "(shared)";

// `root` as a binary property list in which every string equal to `sharedObjectMark` is a
// reference to the one object `shared`.
inline Bytes propertyListSharing(const plist::Value& root, const plist::Value& shared) {
    // Written as the array [root, shared]; then the offset of every mark is pointed at the shared
    // object, and the root becomes the top object.
    Bytes bytes = plist::encode(plist::Value::array({root, shared}));
    const std::size_t trailer = bytes.size() - 32;
    auto bigEndian = [&](std::size_t at, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = value << 8 | bytes[at + i];
        return value;
    };
    auto putBigEndian = [&](std::size_t at, std::size_t size, std::uint64_t value) {
        for (std::size_t i = 0; i < size; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    };
    const std::size_t offsetSize = bytes[trailer + 6];
    const std::size_t refSize = bytes[trailer + 7];
    const std::uint64_t objects = bigEndian(trailer + 8, 8);
    const std::size_t table = bigEndian(trailer + 24, 8);
    auto offsetOf = [&](std::uint64_t index) {
        return bigEndian(table + index * offsetSize, offsetSize);
    };

    const std::size_t pair = offsetOf(bigEndian(trailer + 16, 8));
    if (bytes[pair] != 0xA2) throw std::logic_error("unexpected property-list layout");
    const std::uint64_t rootIndex = bigEndian(pair + 1, refSize);
    const std::uint64_t sharedOffset = offsetOf(bigEndian(pair + 1 + refSize, refSize));

    static_assert(sharedObjectMark.size() < 15, "the mark's length fits its marker byte");
    Bytes mark{static_cast<std::uint8_t>(0x50 | sharedObjectMark.size())};
    mark.insert(mark.end(), sharedObjectMark.begin(), sharedObjectMark.end());
    for (std::uint64_t index = 0; index < objects; ++index) {
        std::size_t offset = offsetOf(index);
        if (offset + mark.size() <= table &&
            std::equal(mark.begin(), mark.end(), bytes.begin() + offset))
            putBigEndian(table + index * offsetSize, offsetSize, sharedOffset);
    }
    putBigEndian(trailer + 16, 8, rootIndex);
    return bytes;
}

}  // namespace corvane::testing_support
