// Select Graphic Rendition: style flags, underline styles, the 16-colour and bright ranges, the
// extended colours 38/48/58 in their semicolon and colon forms, and the defaults 39/49/59.
#include <fmt/format.h>

#include "corvane/termloom/terminal.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

namespace {

struct ExtendedColor {
    std::optional<AttributeColor> color;
    std::size_t consumed = 0;
};

std::uint8_t component(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// The separator that follows each parameter but the last.
class Separators {
  public:
    Separators(ByteView separators, std::size_t parameterCount)
        : separators_(separators.first(
              std::min(separators.size(), parameterCount > 0 ? parameterCount - 1 : 0))) {}
    bool colonAfter(std::size_t index) const {
        return index < separators_.size() && separators_[index] == ':';
    }

  private:
    ByteView separators_;
};

// One extended colour whose selector (5 or 2) is at `start`.
ExtendedColor parseExtendedColor(std::span<const int> p, const Separators& separators,
                                 std::size_t start, bool usesColon) {
    const std::size_t n = p.size();
    if (start >= n) return {};
    if (usesColon) {
        std::size_t last = start;
        while (last + 1 < n && separators.colonAfter(last))
            ++last;
        const std::size_t group = last - start + 1;
        if (p[start] == 5) {
            if (group < 2) return {std::nullopt, group};
            return {AttributeColor::ansi256(component(p[start + 1])), group};
        }
        if (p[start] == 2 && group >= 5)
            return {AttributeColor::trueColor(component(p[start + 2]), component(p[start + 3]),
                                              component(p[start + 4])),
                    group};
        if (p[start] == 2 && group == 4)
            return {AttributeColor::trueColor(component(p[start + 1]), component(p[start + 2]),
                                              component(p[start + 3])),
                    4};
        return {std::nullopt, group};
    }
    if (p[start] == 5) {
        if (start + 1 >= n) return {std::nullopt, 1};
        return {AttributeColor::ansi256(component(p[start + 1])), 2};
    }
    if (p[start] == 2) {
        if (start + 3 >= n) return {std::nullopt, 1};
        return {AttributeColor::trueColor(component(p[start + 1]), component(p[start + 2]),
                                          component(p[start + 3])),
                4};
    }
    return {std::nullopt, 1};
}

// Sets the 8- or 16-colour foreground or background that `code` names (30-37, 40-47, 90-97,
// 100-107); false for any other code.
bool applyPaletteColourCode(Attribute& a, int code) {
    if (code >= 30 && code <= 37)
        a.fg = AttributeColor::ansi256(static_cast<std::uint8_t>(code - 30));
    else if (code >= 40 && code <= 47)
        a.bg = AttributeColor::ansi256(static_cast<std::uint8_t>(code - 40));
    else if (code >= 90 && code <= 97)
        a.fg = AttributeColor::ansi256(static_cast<std::uint8_t>(code - 90 + 8));
    else if (code >= 100 && code <= 107)
        a.bg = AttributeColor::ansi256(static_cast<std::uint8_t>(code - 100 + 8));
    else
        return false;
    return true;
}

// Applies the leading codes of a semicolon-only list that set a colour or reset (0, the 8- and
// 16-colour ranges, 39 and 49, and 38 and 48 with a complete 5;n or 2;r;g;b) to `a`, as the
// general loop would; returns the index of the first code left for that loop.
std::size_t applyLeadingColourCodes(Attribute& a, std::span<const int> p) {
    const std::size_t n = p.size();
    std::size_t i = 0;
    while (i < n) {
        const int code = p[i];
        if (code == 38 || code == 48) {
            AttributeColor color;
            if (i + 2 < n && p[i + 1] == 5) {
                color = AttributeColor::ansi256(component(p[i + 2]));
                i += 3;
            } else if (i + 4 < n && p[i + 1] == 2) {
                color = AttributeColor::trueColor(component(p[i + 2]), component(p[i + 3]),
                                                  component(p[i + 4]));
                i += 5;
            } else {
                break;
            }
            (code == 38 ? a.fg : a.bg) = color;
            continue;
        }
        if (code == 39)
            a.fg = AttributeColor::defaultColor();
        else if (code == 49)
            a.bg = AttributeColor::defaultColor();
        else if (code == 0)
            a = Attribute::plain();
        else if (!applyPaletteColourCode(a, code))
            break;
        ++i;
    }
    return i;
}

}  // namespace

void Terminal::cmdCsiM(std::span<const int> parameters, ByteView collect) {
    if (!collect.empty()) return;
    if (parameters.size() == 1 && parameters[0] == 0) {
        setCurrentAttribute(Attribute::plain());
        return;
    }
    cmdCharAttributes(parameters);
}

void Terminal::cmdCharAttributes(std::span<const int> p) {
    // With semicolons only, no code has sub-parameters: the separators need no look, and the
    // colour codes that programs send most take a short path.
    const bool semicolonsOnly = parser_.separatorsAreSemicolons();
    const Separators separators(
        semicolonsOnly ? ByteView() : ByteView(parser_.parameterSeparators()), p.size());
    // Changed in place: a copy built apart would be read back through wider loads than the
    // stores that built it, which the processor cannot forward.
    Attribute& a = curAttr_;
    auto setStyle = [&](std::uint8_t flags, bool on) {
        a.style.rawValue = on ? (a.style.rawValue | flags) : (a.style.rawValue & ~flags);
    };
    std::size_t i = semicolonsOnly ? applyLeadingColourCodes(a, p) : 0;
    while (i < p.size()) {
        const int code = p[i];
        // Sub-parameters after a colon belong to this code; only 4, 38, 48 and 58 read them.
        std::size_t groupEnd = i;
        while (groupEnd + 1 < p.size() && separators.colonAfter(groupEnd))
            ++groupEnd;
        std::size_t next = groupEnd + 1;
        if (code == 38 || code == 48 || code == 58) {
            const ExtendedColor parsed =
                parseExtendedColor(p, separators, i + 1, separators.colonAfter(i));
            if (parsed.color) {
                if (code == 38)
                    a.fg = *parsed.color;
                else if (code == 48)
                    a.bg = *parsed.color;
                else
                    a.underlineColor = *parsed.color;
            }
            next = i + 1 + parsed.consumed;
        } else if (!applyPaletteColourCode(a, code)) {
            switch (code) {
                case 0:
                    a = Attribute::plain();
                    break;
                case 1:
                    setStyle(CharacterStyle::bold, true);
                    break;
                case 2:
                    setStyle(CharacterStyle::dim, true);
                    break;
                case 3:
                    setStyle(CharacterStyle::italic, true);
                    break;
                case 4: {
                    // 4:0 removes the underline, 4:1 to 4:5 choose its style.
                    UnderlineStyle style = UnderlineStyle::single;
                    if (groupEnd > i)
                        style = underlineStyleFromRaw(
                                    static_cast<std::uint8_t>(std::clamp(p[i + 1], 0, 255)))
                                    .value_or(UnderlineStyle::single);
                    setStyle(CharacterStyle::underline, style != UnderlineStyle::none);
                    a.underlineStyle = style;
                    break;
                }
                case 5:
                    setStyle(CharacterStyle::blink, true);
                    break;
                case 7:
                    setStyle(CharacterStyle::inverse, true);
                    break;
                case 8:
                    setStyle(CharacterStyle::invisible, true);
                    break;
                case 9:
                    setStyle(CharacterStyle::crossedOut, true);
                    break;
                case 21:
                    setStyle(CharacterStyle::underline, true);
                    a.underlineStyle = UnderlineStyle::double_;
                    break;
                case 22:
                    setStyle(CharacterStyle::bold | CharacterStyle::dim, false);
                    break;
                case 23:
                    setStyle(CharacterStyle::italic, false);
                    break;
                case 24:
                    setStyle(CharacterStyle::underline, false);
                    a.underlineStyle = UnderlineStyle::none;
                    break;
                case 25:
                    setStyle(CharacterStyle::blink, false);
                    break;
                case 27:
                    setStyle(CharacterStyle::inverse, false);
                    break;
                case 28:
                    setStyle(CharacterStyle::invisible, false);
                    break;
                case 29:
                    setStyle(CharacterStyle::crossedOut, false);
                    break;
                case 39:
                    a.fg = AttributeColor::defaultColor();
                    break;
                case 49:
                    a.bg = AttributeColor::defaultColor();
                    break;
                case 59:
                    a.underlineColor.reset();
                    break;
                default:
                    // A diagnostic for the log, never for standard output.
                    if (!silentLog)
                        detail::engineLog().write(
                            log::Level::info,
                            fmt::format("Unknown SGR attribute: {} {}", code, detail::listText(p)));
                    break;
            }
        }
        i = next;
    }
    penChanged();
}

}  // namespace corvane::termloom
