/*
 * Converts between UTF-8 and UTF-16 and checks or repairs UTF-8 text. Reading of UTF-8 goes
 * through decodeNext, which moves the index past a sequence only when it is well formed. On
 * failure the index stays put, and the conversions step over one byte and count or write one
 * U+FFFD for it. append is the counterpart that writes a scalar as UTF-8.
 */
#include "corvane/platform/utf8.hpp"

#include <cstdint>

namespace corvane::utf8 {

// The end of the text also gives nullopt, so callers compare the index with the size first to tell
// the end from a bad sequence.
std::optional<char32_t> decodeNext(std::string_view text, std::size_t& index) {
    if (index >= text.size()) return std::nullopt;
    auto lead = static_cast<unsigned char>(text[index]);
    if (lead < 0x80) {
        ++index;
        return lead;
    }
    // The lead byte fixes the length and supplies the top bits, and each following byte adds six
    // more. E2 82 AC starts with 0x02, becomes 0x82 and then 0x20AC. `minimum` is the smallest
    // scalar that needs this length.
    std::size_t length;
    char32_t minimum, scalar;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, scalar = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, scalar = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, scalar = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // The index is below the size here, so the subtraction cannot wrap around. A sequence cut off
    // by the end of the text is refused before its bytes are read.
    if (text.size() - index < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[index + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        scalar = scalar << 6 | (next & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the last code point,
    // and surrogates, which are not scalars.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return std::nullopt;
    index += length;
    return scalar;
}

bool isValid(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        // Runs of ASCII are the common case.
        if (static_cast<unsigned char>(text[index]) < 0x80) {
            ++index;
            continue;
        }
        if (!decodeNext(text, index)) return false;
    }
    return true;
}

// The scalar is not checked, so callers must not pass a surrogate or a value above 0x10FFFF.
void append(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

bool isControlOrFormat(char32_t scalar) {
    // The C0 controls, then DEL together with the C1 controls.
    if (scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F)) return true;
    struct FormatRange {
        char32_t first, last;
    };
    // Both ends of a range are included, and a single code point is listed with equal ends.
    static constexpr FormatRange format[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const FormatRange& range : format) {
        if (scalar >= range.first && scalar <= range.last) return true;
    }
    return false;
}

std::u16string utf16Units(std::string_view text) {
    std::u16string units;
    // Enough for every input: sequences of one to three bytes and single bad bytes give one unit,
    // and four bytes give two.
    units.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        char32_t scalar = U'\uFFFD';
        if (auto decoded = decodeNext(text, index))
            scalar = *decoded;
        else
            ++index;
        if (scalar >= 0x10000) {
            // A scalar outside the basic plane is split into two halves of ten bits. U+1F600
            // leaves 0xF600, which gives 0xD83D and 0xDE00.
            scalar -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(scalar));
        }
    }
    return units;
}

std::string utf8Text(std::u16string_view units) {
    std::string text;
    text.reserve(units.size());
    for (std::size_t index = 0; index < units.size(); ++index) {
        const char16_t unit = units[index];
        // A high surrogate counts as a pair only with a low one right behind it. The size is
        // tested first, so a high surrogate at the very end is not read past.
        if (unit >= 0xD800 && unit < 0xDC00 && index + 1 < units.size() &&
            units[index + 1] >= 0xDC00 && units[index + 1] < 0xE000) {
            const char32_t scalar =
                0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[index + 1]) - 0xDC00);
            append(text, scalar);
            ++index;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            // A surrogate without its partner has no UTF-8 form and is replaced. The unit after it
            // is then looked at on its own.
            append(text, U'\uFFFD');
        } else {
            append(text, unit);
        }
    }
    return text;
}

// Steps through the text just as utf16Units does, so the result equals the length of that string
// without building it. A bad byte counts as one unit.
std::int64_t utf16Length(std::string_view text) {
    std::int64_t units = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        auto scalar = decodeNext(text, index);
        if (!scalar) ++index;
        units += scalar && *scalar >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::string repaired(std::string_view text) {
    if (isValid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t start = index;
        // Good sequences are copied byte for byte. Bad bytes are replaced one at a time, so a
        // cut-off E2 82 gives two U+FFFD.
        if (decodeNext(text, index)) {
            out.append(text.substr(start, index - start));
        } else {
            append(out, U'\uFFFD');
            ++index;
        }
    }
    return out;
}

}  // namespace corvane::utf8
