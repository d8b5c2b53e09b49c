// The character sets a designation sequence can put into G0-G3: DEC special graphics and the
// national replacement sets. Each maps some printable ASCII bytes to one replacement character.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace corvane::termloom {

struct CharSets {
    using CharSet = std::map<std::uint8_t, std::string>;  // byte -> one character in UTF-8

    // Designator (final byte) -> set; built once on first use. A designator that is not a key
    // names no set; "B" names the empty ASCII set.
    static const std::map<std::uint8_t, CharSet>& all();
};

}  // namespace corvane::termloom
