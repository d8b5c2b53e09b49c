// The start-up settings a terminal engine is built from, coded as a JSON object with all fifteen
// members (enumerations as {"caseName": {}}), as terminal checkpoints store them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/termloom/bidi.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"
#include "corvane/termloom/color.hpp"

namespace corvane::termloom {

// A new style needs a row in cursorStyleNames and one in CaseNames<CursorStyle>, and the size 6
// that both arrays spell out grows with it.
enum class CursorStyle : std::uint8_t {
    blinkBlock,
    steadyBlock,
    blinkUnderline,
    steadyUnderline,
    blinkBar,
    steadyBar
};

// Ties a style to its two spellings: the tag name that code matches exactly, and the display name
// with spaces and capitals.
struct CursorStyleNames {
    CursorStyle style;
    std::string_view tagName;
    std::string_view displayName;
};
// The tag names repeat the strings of CaseNames<CursorStyle> below. Change both together, or a
// style would carry one name here and another in stored JSON.
inline constexpr std::array<CursorStyleNames, 6> cursorStyleNames{{
    {CursorStyle::blinkBlock, "blinkBlock", "Blinking Block"},
    {CursorStyle::steadyBlock, "steadyBlock", "Steady Block"},
    {CursorStyle::blinkUnderline, "blinkUnderline", "Blinking Underline"},
    {CursorStyle::steadyUnderline, "steadyUnderline", "Steady Underline"},
    {CursorStyle::blinkBar, "blinkBar", "Blinking Bar"},
    {CursorStyle::steadyBar, "steadyBar", "Steady Bar"},
}};
std::string_view tagName(CursorStyle style);
std::string_view displayName(CursorStyle style);
// Exact, case-sensitive match of a tag name.
std::optional<CursorStyle> cursorStyleFromTagName(std::string_view name);

// Gives the JSON coding its case names, so steadyBar is stored as {"steadyBar": {}}. Changing a
// string here changes the stored form.
template <>
struct CaseNames<CursorStyle> {
    static constexpr std::array<std::pair<CursorStyle, std::string_view>, 6> values{{
        {CursorStyle::blinkBlock, "blinkBlock"},
        {CursorStyle::steadyBlock, "steadyBlock"},
        {CursorStyle::blinkUnderline, "blinkUnderline"},
        {CursorStyle::steadyUnderline, "steadyUnderline"},
        {CursorStyle::blinkBar, "blinkBar"},
        {CursorStyle::steadyBar, "steadyBar"},
    }};
};

// Nothing here checks a range: a zero or negative size stays as it was set. A new member also
// needs an entry in jsonFields, or it would take part in comparison without being stored.
struct TerminalOptions {
    std::int64_t cols = 80;
    std::int64_t rows = 25;
    bool convertEol = false;
    std::string termName = "xterm-256color";
    CursorStyle cursorStyle = CursorStyle::blinkBlock;
    bool screenReaderMode = false;
    // Rows of history kept on top of the screen rows: a Buffer built with 25 rows and this value
    // gets a ring of 25 + 500 = 525 rows.
    std::int64_t scrollback = 500;
    // With 8, Buffer::setupTabStops puts stops at columns 0, 8, 16 and so on, up to 72 in an
    // 80-column row; zero or less sets none.
    std::int64_t tabStopWidth = 8;
    bool enableSixelReported = true;
    // 320 MiB: 320 * 1024 * 1024 = 335,544,320 bytes.
    std::int64_t kittyImageCacheLimitBytes = 335'544'320;
    Ansi256PaletteStrategy ansi256PaletteStrategy = Ansi256PaletteStrategy::base16Lab;
    BidiPresentationState initialBidiState = BidiPresentationState::defaultState();
    std::int64_t maximumBidiParagraphRows = 500;
    bool initialBidiArrowKeySwap = false;

    // The shared default value; reading it gives a copy.
    static TerminalOptions& defaults();

    // Raises maximumBidiParagraphRows below 1 to 1 (decoding keeps the stored value).
    TerminalOptions withClampedParagraphRows() const;

    // Compares member by member and takes in new members by itself, unlike jsonFields, which has
    // to be extended by hand.
    bool operator==(const TerminalOptions&) const = default;

    // Pairs each stored key with a pointer to its member. The key is a separate string, so
    // renaming a C++ member leaves the stored form alone, while editing the string changes it.
    static constexpr auto jsonFields() {
        using S = TerminalOptions;
        return std::tuple{json::field("cols", &S::cols),
                          json::field("rows", &S::rows),
                          json::field("convertEol", &S::convertEol),
                          json::field("termName", &S::termName),
                          json::field("cursorStyle", &S::cursorStyle),
                          json::field("screenReaderMode", &S::screenReaderMode),
                          json::field("scrollback", &S::scrollback),
                          json::field("tabStopWidth", &S::tabStopWidth),
                          json::field("enableSixelReported", &S::enableSixelReported),
                          json::field("kittyImageCacheLimitBytes", &S::kittyImageCacheLimitBytes),
                          json::field("ansi256PaletteStrategy", &S::ansi256PaletteStrategy),
                          json::field("initialBidiState", &S::initialBidiState),
                          json::field("maximumBidiParagraphRows", &S::maximumBidiParagraphRows),
                          json::field("initialBidiArrowKeySwap", &S::initialBidiArrowKeySwap)};
    }
};

}  // namespace corvane::termloom
