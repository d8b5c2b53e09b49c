// Cell attributes resolved into colours, a face and decorations, with the view's colour caches.
#pragma once

#include <QColor>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "corvane/termloom/cell.hpp"
#include "corvane/termloom/color.hpp"

namespace corvane::termloom::view {

enum class FaceStyle : std::uint8_t { normal, bold, italic, boldItalic };

// Underline style bits as the drawing reads them: 0x01 single, 0x08 double (with 0x01), pattern
// bits 0x100 dot and 0x200 dash.
inline constexpr int underlineSingleBits = 0x01;
inline constexpr int underlineDoubleBits = 0x09;
inline constexpr int underlineDotBits = 0x101;
inline constexpr int underlineDashBits = 0x201;

// What one run of cells draws with. `termloomUnderlineStyle` is the engine's UnderlineStyle raw
// value, which the drawing prefers to the platform style bits.
struct TextAttributes {
    FaceStyle face = FaceStyle::normal;
    QColor foreground;
    QColor background;
    std::optional<QColor> underlineColor;
    std::optional<int> underlineStyle;  // platform bits
    std::optional<int> termloomUnderlineStyle;
    std::optional<QColor> strikethroughColor;
    std::optional<int> strikethroughStyle;
    std::optional<QColor> selectionBackground;
    bool operator==(const TextAttributes&) const = default;
};

// The platform style bits written for each UnderlineStyle.
int platformUnderlineBits(UnderlineStyle style);
// Reads the style back: the engine's raw value when valid, else from the platform bits.
UnderlineStyle resolveUnderlineStyle(const TextAttributes& attributes);

// An engine colour as an sRGB QColor (16-bit components).
QColor toQColor(const Color& color);
// An sRGB QColor as an engine colour, its alpha dropped.
Color fromQColor(const QColor& color);

// The view's colours and the caches of what it resolved, bounded by emptying them when full.
class ViewColors {
  public:
    static constexpr std::size_t attributeCacheLimit = 4096;
    static constexpr std::size_t trueColorCacheLimit = 4096;

    // The terminal state the colours depend on, read at each call.
    struct Source {
        const std::vector<Color>* palette = nullptr;  // 256 entries
        bool reverseColors = false;
    };

    QColor nativeForeground{Qt::white};
    QColor nativeBackground{Qt::black};
    bool useBrightColors = true;

    QColor mapColor(const Source& source, AttributeColor color, bool isForeground, bool isBold,
                    bool useBrightColors);
    const TextAttributes& getAttributes(const Source& source, const Attribute& attribute,
                                        bool withUrl);
    // Uncached, from explicit colours (the cell under the caret).
    TextAttributes getAttributedValue(const Source& source, const Attribute& attribute,
                                      const QColor& foreground, const QColor& background);

    // Drops the attribute records; palette and direct colours stay.
    void colorsChanged();
    // Drops one palette slot, or all of them.
    void paletteChanged(std::optional<int> index);
    // Drops everything (a font change).
    void resetCaches();

  private:
    // Sets the underline and strikethrough of `made` from `attribute`, in `made`'s foreground
    // unless the attribute has an underline colour of its own.
    void decorate(TextAttributes& made, const Source& source, const Attribute& attribute,
                  bool bold);

    std::array<std::optional<QColor>, 256> colors_;
    std::unordered_map<std::uint32_t, QColor> trueColors_;
    std::unordered_map<Attribute, TextAttributes, AttributeHash> attributes_;
    std::unordered_map<Attribute, TextAttributes, AttributeHash> urlAttributes_;
};

}  // namespace corvane::termloom::view
