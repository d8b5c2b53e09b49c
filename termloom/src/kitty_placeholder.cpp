// Decoding of Kitty placeholder cells.
#include "corvane/termloom/kitty_placeholder.hpp"

#include <algorithm>

namespace corvane::termloom {

// The combining marks of combining class 230 (above) assigned up to Unicode 6.0 that decompose
// to nothing and take part in no canonical decomposition, in code-point order.
const std::array<char32_t, 297> KittyPlaceholder::diacritics = {
    0x0305,  0x030D,  0x030E,  0x0310,  0x0312,  0x033D,  0x033E,  0x033F,  0x0346,  0x034A,
    0x034B,  0x034C,  0x0350,  0x0351,  0x0352,  0x0357,  0x035B,  0x0363,  0x0364,  0x0365,
    0x0366,  0x0367,  0x0368,  0x0369,  0x036A,  0x036B,  0x036C,  0x036D,  0x036E,  0x036F,
    0x0483,  0x0484,  0x0485,  0x0486,  0x0487,  0x0592,  0x0593,  0x0594,  0x0595,  0x0597,
    0x0598,  0x0599,  0x059C,  0x059D,  0x059E,  0x059F,  0x05A0,  0x05A1,  0x05A8,  0x05A9,
    0x05AB,  0x05AC,  0x05AF,  0x05C4,  0x0610,  0x0611,  0x0612,  0x0613,  0x0614,  0x0615,
    0x0616,  0x0617,  0x0657,  0x0658,  0x0659,  0x065A,  0x065B,  0x065D,  0x065E,  0x06D6,
    0x06D7,  0x06D8,  0x06D9,  0x06DA,  0x06DB,  0x06DC,  0x06DF,  0x06E0,  0x06E1,  0x06E2,
    0x06E4,  0x06E7,  0x06E8,  0x06EB,  0x06EC,  0x0730,  0x0732,  0x0733,  0x0735,  0x0736,
    0x073A,  0x073D,  0x073F,  0x0740,  0x0741,  0x0743,  0x0745,  0x0747,  0x0749,  0x074A,
    0x07EB,  0x07EC,  0x07ED,  0x07EE,  0x07EF,  0x07F0,  0x07F1,  0x07F3,  0x0816,  0x0817,
    0x0818,  0x0819,  0x081B,  0x081C,  0x081D,  0x081E,  0x081F,  0x0820,  0x0821,  0x0822,
    0x0823,  0x0825,  0x0826,  0x0827,  0x0829,  0x082A,  0x082B,  0x082C,  0x082D,  0x0951,
    0x0953,  0x0954,  0x0F82,  0x0F83,  0x0F86,  0x0F87,  0x135D,  0x135E,  0x135F,  0x17DD,
    0x193A,  0x1A17,  0x1A75,  0x1A76,  0x1A77,  0x1A78,  0x1A79,  0x1A7A,  0x1A7B,  0x1A7C,
    0x1B6B,  0x1B6D,  0x1B6E,  0x1B6F,  0x1B70,  0x1B71,  0x1B72,  0x1B73,  0x1CD0,  0x1CD1,
    0x1CD2,  0x1CDA,  0x1CDB,  0x1CE0,  0x1DC0,  0x1DC1,  0x1DC3,  0x1DC4,  0x1DC5,  0x1DC6,
    0x1DC7,  0x1DC8,  0x1DC9,  0x1DCB,  0x1DCC,  0x1DD1,  0x1DD2,  0x1DD3,  0x1DD4,  0x1DD5,
    0x1DD6,  0x1DD7,  0x1DD8,  0x1DD9,  0x1DDA,  0x1DDB,  0x1DDC,  0x1DDD,  0x1DDE,  0x1DDF,
    0x1DE0,  0x1DE1,  0x1DE2,  0x1DE3,  0x1DE4,  0x1DE5,  0x1DE6,  0x1DFE,  0x20D0,  0x20D1,
    0x20D4,  0x20D5,  0x20D6,  0x20D7,  0x20DB,  0x20DC,  0x20E1,  0x20E7,  0x20E9,  0x20F0,
    0x2CEF,  0x2CF0,  0x2CF1,  0x2DE0,  0x2DE1,  0x2DE2,  0x2DE3,  0x2DE4,  0x2DE5,  0x2DE6,
    0x2DE7,  0x2DE8,  0x2DE9,  0x2DEA,  0x2DEB,  0x2DEC,  0x2DED,  0x2DEE,  0x2DEF,  0x2DF0,
    0x2DF1,  0x2DF2,  0x2DF3,  0x2DF4,  0x2DF5,  0x2DF6,  0x2DF7,  0x2DF8,  0x2DF9,  0x2DFA,
    0x2DFB,  0x2DFC,  0x2DFD,  0x2DFE,  0x2DFF,  0xA66F,  0xA67C,  0xA67D,  0xA6F0,  0xA6F1,
    0xA8E0,  0xA8E1,  0xA8E2,  0xA8E3,  0xA8E4,  0xA8E5,  0xA8E6,  0xA8E7,  0xA8E8,  0xA8E9,
    0xA8EA,  0xA8EB,  0xA8EC,  0xA8ED,  0xA8EE,  0xA8EF,  0xA8F0,  0xA8F1,  0xAAB0,  0xAAB2,
    0xAAB3,  0xAAB7,  0xAAB8,  0xAABE,  0xAABF,  0xAAC1,  0xFE20,  0xFE21,  0xFE22,  0xFE23,
    0xFE24,  0xFE25,  0xFE26,  0x10A0F, 0x10A38, 0x1D185, 0x1D186, 0x1D187, 0x1D188, 0x1D189,
    0x1D1AA, 0x1D1AB, 0x1D1AC, 0x1D1AD, 0x1D242, 0x1D243, 0x1D244,
};

// The table is in strictly ascending order, so a binary search finds the mark, and its index is
// the number the mark stands for: 0x0305 gives 0 and 0x0310 gives 3. For a scalar that is absent
// the search stops at the next larger entry or at the end, hence both checks: 0x0306 lands on
// 0x030D and yields none.
std::optional<std::int64_t> KittyPlaceholder::diacriticIndex(char32_t scalar) {
    const auto found = std::lower_bound(diacritics.begin(), diacritics.end(), scalar);
    if (found == diacritics.end() || *found != scalar) return std::nullopt;
    return found - diacritics.begin();
}

namespace {

// A palette color gives its code unchanged, and a true color is packed with red on top: red 1,
// green 2, blue 3 become 0x010203. Other kinds count as 0.
std::uint32_t colorValue(const AttributeColor& color) {
    switch (color.kase) {
        case AttributeColor::Case::ansi256:
            return color.code();
        case AttributeColor::Case::trueColor:
            return std::uint32_t{color.red} << 16 | std::uint32_t{color.green} << 8 | color.blue;
        default:
            return 0;
    }
}

}  // namespace

// The scalars after the placeholder give up to three numbers, in the order row, column, top byte
// of the image id; missing ones can be taken over from the cell to the left. A row therefore has
// to be decoded from left to right, passing on the last result and its attribute.
std::optional<KittyPlaceholderCell> KittyPlaceholderDecoder::decode(
    std::u32string_view character, const Attribute& attribute, std::int64_t row, std::int64_t col,
    const std::optional<KittyPlaceholderCell>& previous, const Attribute* previousAttribute) {
    if (character.empty() || character[0] != KittyPlaceholder::character) return std::nullopt;
    std::array<std::int64_t, 3> indexes{};
    int found = 0;
    // Scalars that are not in the table are skipped without using up a slot, and marks after the
    // third are ignored.
    for (std::size_t i = 1; i < character.size() && found < 3; ++i)
        if (auto index = KittyPlaceholder::diacriticIndex(character[i]))
            indexes[static_cast<std::size_t>(found++)] = *index;

    // The two colors carry the lower image id bits and the placement id, so a change in either
    // means a different image or placement, and nothing may be inherited across it.
    const bool continues = previous && previous->row == row && col == previous->col + 1 &&
                           previousAttribute != nullptr && attribute.fg == previousAttribute->fg &&
                           attribute.underlineColor == previousAttribute->underlineColor;
    KittyPlaceholderCell cell;
    cell.row = row;
    cell.col = col;
    switch (found) {
        // After a cell showing row 2, column 4, a bare placeholder becomes row 2, column 5.
        // Without such a neighbor the cell keeps its default position.
        case 0:
            if (continues) {
                cell.placeholderRow = previous->placeholderRow;
                cell.placeholderCol = previous->placeholderCol + 1;
                cell.msb = previous->msb;
            }
            break;
        case 1:
            cell.placeholderRow = indexes[0];
            // A row mark that differs from the neighbor's starts a new run, so column and top byte
            // stay at their defaults.
            if (continues && previous->placeholderRow == indexes[0]) {
                cell.placeholderCol = previous->placeholderCol + 1;
                cell.msb = previous->msb;
            }
            break;
        case 2:
            cell.placeholderRow = indexes[0];
            cell.placeholderCol = indexes[1];
            // The top byte is inherited just where the explicit column is the one that would have
            // followed anyway.
            if (continues && previous->placeholderRow == indexes[0] &&
                indexes[1] == previous->placeholderCol + 1)
                cell.msb = previous->msb;
            break;
        default:
            cell.placeholderRow = indexes[0];
            cell.placeholderCol = indexes[1];
            cell.msb = indexes[2];
    }
    // The table has 297 entries, so a mark can stand for up to 296, which does not fit in a byte.
    // Unclamped, 296 would wrap to 40 in the shift.
    const std::uint32_t top = static_cast<std::uint32_t>(std::min<std::int64_t>(cell.msb, 255));
    // With a top byte of 2 and palette color 42 the id is 0x0200002A.
    cell.imageId = (top << 24) | (colorValue(attribute.fg) & 0xFF'FFFFu);
    cell.placementId = attribute.underlineColor ? colorValue(*attribute.underlineColor) : 0;
    return cell;
}

}  // namespace corvane::termloom
