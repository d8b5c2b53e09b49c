/*
 * Builds a table that leads from a designator byte to a set, and from an input byte to the UTF-8
 * text that replaces it. Sets list only the bytes they replace, so a missing byte means the set
 * has nothing to say about it. The table is filled once, on the first call to CharSets::all, and
 * then shared read-only by all callers.
 */
#include "corvane/termloom/charsets.hpp"

#include <initializer_list>
#include <utility>

#include "corvane/platform/utf8.hpp"

namespace corvane::termloom {

namespace {

// Encodes each character up front, so a lookup yields text ready for output. U+00A3 for byte 0x23
// is stored as the two bytes C2 A3. If a byte is listed twice, emplace keeps the first entry.
CharSets::CharSet makeSet(std::initializer_list<std::pair<std::uint8_t, char32_t>> entries) {
    CharSets::CharSet set;
    for (const auto& [byte, character] : entries) {
        std::string text;
        utf8::append(text, character);
        set.emplace(byte, std::move(text));
    }
    return set;
}

std::map<std::uint8_t, CharSets::CharSet> initAll() {
    std::map<std::uint8_t, CharSets::CharSet> all;
    // Stores a separate copy of the set under each designator. emplace ignores a designator that
    // is already present, so adding one again further down would not override the earlier set.
    auto add = [&](std::initializer_list<std::uint8_t> designators, const CharSets::CharSet& set) {
        for (std::uint8_t d : designators)
            all.emplace(d, set);
    };
    // Covers 0x60 to 0x7E without a gap; bytes below 0x60, including 0x5F, have no entry.
    add({'0', '2'},
        makeSet({{0x60, U'\u25C6'}, {0x61, U'\u2592'}, {0x62, U'\u2409'}, {0x63, U'\u240C'},
                 {0x64, U'\u240D'}, {0x65, U'\u240A'}, {0x66, U'\u00B0'}, {0x67, U'\u00B1'},
                 {0x68, U'\u2424'}, {0x69, U'\u240B'}, {0x6A, U'\u2518'}, {0x6B, U'\u2510'},
                 {0x6C, U'\u250C'}, {0x6D, U'\u2514'}, {0x6E, U'\u253C'}, {0x6F, U'\u23BA'},
                 {0x70, U'\u23BB'}, {0x71, U'\u2500'}, {0x72, U'\u23BC'}, {0x73, U'\u23BD'},
                 {0x74, U'\u251C'}, {0x75, U'\u2524'}, {0x76, U'\u2534'}, {0x77, U'\u252C'},
                 {0x78, U'\u2502'}, {0x79, U'\u2264'}, {0x7A, U'\u2265'}, {0x7B, U'\u03C0'},
                 {0x7C, U'\u2260'}, {0x7D, U'\u00A3'}, {0x7E, U'\u00B7'}}));
    // Replaces a single byte, so every lookup other than 0x23 misses.
    add({'A'}, makeSet({{0x23, U'\u00A3'}}));
    // An empty set is still an entry: looking up 'B' succeeds and finds no replacements, whereas
    // an unknown designator is not found at all.
    add({'B'}, {});
    // Replacement length varies within a set: 0x5D becomes U+007C, one byte in UTF-8, while 0x5B
    // becomes U+0133, two bytes. Code using these strings cannot assume a fixed size.
    add({'4'}, makeSet({{0x23, U'\u00A3'},
                        {0x40, U'\u00BE'},
                        {0x5B, U'\u0133'},
                        {0x5C, U'\u00BD'},
                        {0x5D, U'\u007C'},
                        {0x7B, U'\u00A8'},
                        {0x7C, U'\u0066'},
                        {0x7D, U'\u00BC'},
                        {0x7E, U'\u00B4'}}));
    // Has no entry for 0x40, which is the one difference from the set under '7' and 'H'.
    add({'5', 'C'}, makeSet({{0x5B, U'\u00C4'},
                             {0x5C, U'\u00D6'},
                             {0x5D, U'\u00C5'},
                             {0x5E, U'\u00DC'},
                             {0x60, U'\u00E9'},
                             {0x7B, U'\u00E4'},
                             {0x7C, U'\u00F6'},
                             {0x7D, U'\u00E5'},
                             {0x7E, U'\u00FC'}}));
    // Replaces 0x23, which the set under 'Q' leaves alone, so the two cannot be merged although
    // they share several entries.
    add({'R'}, makeSet({{0x23, U'\u00A3'},
                        {0x40, U'\u00E0'},
                        {0x5B, U'\u00B0'},
                        {0x5C, U'\u00E7'},
                        {0x5D, U'\u00A7'},
                        {0x7B, U'\u00E9'},
                        {0x7C, U'\u00F9'},
                        {0x7D, U'\u00E8'},
                        {0x7E, U'\u00A8'}}));
    add({'Q'}, makeSet({{0x40, U'\u00E0'},
                        {0x5B, U'\u00E2'},
                        {0x5C, U'\u00E7'},
                        {0x5D, U'\u00EA'},
                        {0x5E, U'\u00EE'},
                        {0x60, U'\u00F4'},
                        {0x7B, U'\u00E9'},
                        {0x7C, U'\u00F9'},
                        {0x7D, U'\u00E8'},
                        {0x7E, U'\u00FB'}}));
    // The same byte differs between sets: 0x40 is U+00A7 here but U+00C4 under '6' and 'E'.
    add({'K'}, makeSet({{0x40, U'\u00A7'},
                        {0x5B, U'\u00C4'},
                        {0x5C, U'\u00D6'},
                        {0x5D, U'\u00DC'},
                        {0x7B, U'\u00E4'},
                        {0x7C, U'\u00F6'},
                        {0x7D, U'\u00FC'},
                        {0x7E, U'\u00DF'}}));
    // Agrees with 'R' on 0x23, 0x5B, 0x5C and 0x7D but not on 0x7B, so an edit to one must not be
    // copied blindly to the other.
    add({'Y'}, makeSet({{0x23, U'\u00A3'},
                        {0x40, U'\u00A7'},
                        {0x5B, U'\u00B0'},
                        {0x5C, U'\u00E7'},
                        {0x5D, U'\u00E9'},
                        {0x60, U'\u00F9'},
                        {0x7B, U'\u00E0'},
                        {0x7C, U'\u00F2'},
                        {0x7D, U'\u00E8'},
                        {0x7E, U'\u00EC'}}));
    add({'6', 'E'}, makeSet({{0x40, U'\u00C4'},
                             {0x5B, U'\u00C6'},
                             {0x5C, U'\u00D8'},
                             {0x5D, U'\u00C5'},
                             {0x5E, U'\u00DC'},
                             {0x60, U'\u00E4'},
                             {0x7B, U'\u00E6'},
                             {0x7C, U'\u00F8'},
                             {0x7D, U'\u00E5'},
                             {0x7E, U'\u00FC'}}));
    // Stops at 0x7D; 0x7E has no replacement here, unlike in the other sets that replace 0x7B.
    add({'Z'}, makeSet({{0x23, U'\u00A3'},
                        {0x40, U'\u00A7'},
                        {0x5B, U'\u00A1'},
                        {0x5C, U'\u00D1'},
                        {0x5D, U'\u00BF'},
                        {0x7B, U'\u00B0'},
                        {0x7C, U'\u00F1'},
                        {0x7D, U'\u00E7'}}));
    // Matches the set under '5' and 'C' plus an entry for 0x40. They are separate literals, so a
    // change to a shared entry has to be made in both places.
    add({'7', 'H'}, makeSet({{0x40, U'\u00C9'},
                             {0x5B, U'\u00C4'},
                             {0x5C, U'\u00D6'},
                             {0x5D, U'\u00C5'},
                             {0x5E, U'\u00DC'},
                             {0x60, U'\u00E9'},
                             {0x7B, U'\u00E4'},
                             {0x7C, U'\u00F6'},
                             {0x7D, U'\u00E5'},
                             {0x7E, U'\u00FC'}}));
    // The only set that replaces 0x5F.
    add({'='}, makeSet({{0x23, U'\u00F9'},
                        {0x40, U'\u00E0'},
                        {0x5B, U'\u00E9'},
                        {0x5C, U'\u00E7'},
                        {0x5D, U'\u00EA'},
                        {0x5E, U'\u00EE'},
                        {0x5F, U'\u00E8'},
                        {0x60, U'\u00F4'},
                        {0x7B, U'\u00E4'},
                        {0x7C, U'\u00F6'},
                        {0x7D, U'\u00FC'},
                        {0x7E, U'\u00FB'}}));
    return all;
}

}  // namespace

// The reference stays valid until static objects are destroyed at exit, so callers need not copy
// the table.
const std::map<std::uint8_t, CharSets::CharSet>& CharSets::all() {
    // A function-local static is initialized once even if several threads arrive together. After
    // that the map is const, so reading it takes no lock.
    static const std::map<std::uint8_t, CharSet> sets = initAll();
    return sets;
}

}  // namespace corvane::termloom
