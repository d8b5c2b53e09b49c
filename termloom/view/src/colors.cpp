/*
 * Turns a cell's attribute into colours, a font face and line decorations, and keeps the results
 * for reuse. getAttributes applies inverse, colour mapping, dimming, decorations and the link
 * underline in that order, then stores the finished value by attribute. Below it, mapColor has two
 * caches of its own: one slot per palette index and a map of packed true colours. The finished
 * values also depend on the native colours, the palette, reverseColors and the bright-colour
 * setting, which are not in their key, so a change to one of these has to be followed by a call
 * that clears them.
 */
#include "corvane/termloom/view/colors.hpp"

namespace corvane::termloom::view {

namespace {

bool isDefault(AttributeColor color) {
    return color.kase == AttributeColor::Case::defaultColor ||
           color.kase == AttributeColor::Case::defaultInvertedColor;
}

// The average of the two colours in sRGB, keeping the foreground's alpha.
QColor dimmedTowards(const QColor& foreground, const QColor& background) {
    return QColor::fromRgbF((foreground.redF() + background.redF()) / 2,
                            (foreground.greenF() + background.greenF()) / 2,
                            (foreground.blueF() + background.blueF()) / 2, foreground.alphaF());
}

FaceStyle faceFor(bool bold, bool italic) {
    if (bold && italic) return FaceStyle::boldItalic;
    if (bold) return FaceStyle::bold;
    if (italic) return FaceStyle::italic;
    return FaceStyle::normal;
}

}  // namespace

// Curly shares its bits with single, so the bits alone can't tell the two apart; decorate stores
// the exact style beside them in termloomUnderlineStyle.
int platformUnderlineBits(UnderlineStyle style) {
    switch (style) {
        case UnderlineStyle::none:
            return 0;
        case UnderlineStyle::single:
            return underlineSingleBits;
        case UnderlineStyle::double_:
            return underlineDoubleBits;
        case UnderlineStyle::curly:
            return underlineSingleBits;
        case UnderlineStyle::dotted:
            return underlineDotBits;
        case UnderlineStyle::dashed:
            return underlineDashBits;
    }
    return 0;
}

// The exact style wins when it is present and valid. Otherwise the style is worked out from the
// platform bits, and with neither the answer is none.
UnderlineStyle resolveUnderlineStyle(const TextAttributes& attributes) {
    // The range is checked before the narrowing cast, which would wrap 256 to 0 and read it as raw
    // style 0.
    if (attributes.termloomUnderlineStyle && *attributes.termloomUnderlineStyle >= 0 &&
        *attributes.termloomUnderlineStyle <= 255) {
        if (auto style = underlineStyleFromRaw(
                static_cast<std::uint8_t>(*attributes.termloomUnderlineStyle)))
            return *style;
    }
    if (!attributes.underlineStyle) return UnderlineStyle::none;
    const int bits = *attributes.underlineStyle;
    // A double line needs both bits: 0x09 is double, while 0x01 alone falls through to single.
    // This test comes first, so 0x109 is double and not dotted.
    if ((bits & 0x01) && (bits & 0x08)) return UnderlineStyle::double_;
    if (bits & 0x100) return UnderlineStyle::dotted;
    // Either bit of the mask is enough, so 0x200 and 0x400 both give dashed.
    if (bits & 0x600) return UnderlineStyle::dashed;
    return bits != 0 ? UnderlineStyle::single : UnderlineStyle::none;
}

QColor toQColor(const Color& color) {
    return QColor::fromRgba64(color.red, color.green, color.blue, 0xFFFF);
}

// Alpha is dropped, so a translucent colour comes back opaque after a round trip through toQColor.
Color fromQColor(const QColor& color) {
    const QRgba64 rgb = color.rgba64();
    return {rgb.red(), rgb.green(), rgb.blue()};
}

QColor ViewColors::mapColor(const Source& source, AttributeColor color, bool isForeground,
                            bool isBold, bool useBright) {
    switch (color.kase) {
        case AttributeColor::Case::ansi256: {
            int index = color.code();
            if (useBright) {
                // With bright colours on, bold lifts indexes 0 to 6 by eight, so 1 becomes 9; 7
                // and above stay as they are.
                if (index <= 6 && isBold) index += 8;
            } else if (index >= 8 && index <= 15) {
                // With bright colours off, 8 to 15 fold onto the normal eight, so 12 becomes 4.
                index -= 8;
            }
            auto& slot = colors_[static_cast<std::size_t>(index)];
            if (!slot) {
                // source.palette must not be null while a slot is still empty. An index past the
                // palette's end gives black, which then stays in the slot until it is reset.
                const auto& palette = *source.palette;
                slot = static_cast<std::size_t>(index) < palette.size()
                           ? toQColor(palette[static_cast<std::size_t>(index)])
                           : QColor(Qt::black);
            }
            return *slot;
        }
        case AttributeColor::Case::trueColor: {
            const std::uint32_t key = color.packed();
            if (auto found = trueColors_.find(key); found != trueColors_.end())
                return found->second;
            // The whole map is emptied at the limit, and before the insert, so the new colour
            // stays in it.
            if (trueColors_.size() >= trueColorCacheLimit) trueColors_.clear();
            QColor made = QColor::fromRgbF(color.red / 255.0F, color.green / 255.0F,
                                           color.blue / 255.0F, 1.0F);
            trueColors_.emplace(key, made);
            return made;
        }
        case AttributeColor::Case::defaultColor: {
            // The two flags cancel out: a foreground with reverseColors on gives false and so
            // nativeBackground, and a background with it on gives nativeForeground.
            const bool foreground = isForeground != source.reverseColors;
            return foreground ? nativeForeground : nativeBackground;
        }
        case AttributeColor::Case::defaultInvertedColor: {
            const bool foreground = isForeground != source.reverseColors;
            QColor chosen = foreground ? nativeBackground : nativeForeground;
            // A native background may be translucent, and text drawn in it would be too, so an
            // inverted colour is made opaque.
            chosen.setAlphaF(1.0F);
            return chosen;
        }
    }
    return nativeForeground;
}

// made.foreground must already be final, inversion and dimming included, because the strikethrough
// and an underline without its own colour copy it.
void ViewColors::decorate(TextAttributes& made, const Source& source, const Attribute& attribute,
                          bool bold) {
    if (attribute.style.contains(CharacterStyle::underline)) {
        made.underlineColor = attribute.underlineColor ? mapColor(source, *attribute.underlineColor,
                                                                  true, bold, useBrightColors)
                                                       : made.foreground;
        // The underline flag without a style still asks for a line, so it counts as single.
        const UnderlineStyle style = attribute.underlineStyle == UnderlineStyle::none
                                         ? UnderlineStyle::single
                                         : attribute.underlineStyle;
        made.underlineStyle = platformUnderlineBits(style);
        made.termloomUnderlineStyle = static_cast<int>(style);
    }
    if (attribute.style.contains(CharacterStyle::crossedOut)) {
        made.strikethroughColor = made.foreground;
        made.strikethroughStyle = 1;
    }
}

// The returned reference points into the cache and ends when that cache is cleared, which a later
// call does once the limit is reached. Copy the value to keep it.
const TextAttributes& ViewColors::getAttributes(const Source& source, const Attribute& attribute,
                                                bool withUrl) {
    auto& cache = withUrl ? urlAttributes_ : attributes_;
    if (auto found = cache.find(attribute); found != cache.end()) return found->second;

    AttributeColor fg = attribute.fg;
    AttributeColor bg = attribute.bg;
    if (attribute.style.contains(CharacterStyle::inverse)) {
        const AttributeColor oldForeground = fg;
        // Swapping two plain defaults would change nothing, since mapColor chooses by role and
        // would give nativeForeground for the text again. The inverted case makes it choose the
        // opposite native colour.
        fg = isDefault(bg) ? AttributeColor::defaultInvertedColor() : bg;
        bg = isDefault(oldForeground) ? AttributeColor::defaultInvertedColor() : oldForeground;
    }
    const bool bold = attribute.style.contains(CharacterStyle::bold);
    const bool italic = attribute.style.contains(CharacterStyle::italic);
    // Without bright colours, a bright palette colour shows as its normal colour in bold.
    const bool brightAsBold = fg.kase == AttributeColor::Case::ansi256 && fg.code() >= 8 &&
                              fg.code() <= 15 && !useBrightColors;
    TextAttributes made;
    made.face = faceFor(bold || brightAsBold, italic);
    made.foreground = mapColor(source, fg, true, bold, useBrightColors);
    // Bright on and bold off leave the index untouched, so background 12 stays 12 even when the
    // text's bright colours are off.
    made.background = mapColor(source, bg, false, false, true);
    // Dimming needs both mapped colours, and comes before decorate so that lines in the text's
    // colour are dimmed with it.
    if (attribute.style.contains(CharacterStyle::dim)) {
        made.foreground = dimmedTowards(made.foreground, made.background);
    }
    decorate(made, source, attribute, bold);
    if (withUrl) {
        // Set after decorate so that the link's underline replaces the attribute's own; a
        // strikethrough is kept.
        made.underlineStyle = underlineSingleBits;
        made.underlineColor = made.foreground;
        made.termloomUnderlineStyle = static_cast<int>(UnderlineStyle::dashed);
    }
    if (cache.size() >= attributeCacheLimit) cache.clear();
    return cache.emplace(attribute, made).first->second;
}

// Takes the text colours as given and bypasses the attribute caches; an explicit underline colour
// still goes through mapColor. Dim has no effect here.
TextAttributes ViewColors::getAttributedValue(const Source& source, const Attribute& attribute,
                                              const QColor& foreground, const QColor& background) {
    const bool bold = attribute.style.contains(CharacterStyle::bold);
    TextAttributes made;
    made.face = faceFor(bold, attribute.style.contains(CharacterStyle::italic));
    made.foreground = foreground;
    made.background = background;
    if (attribute.style.contains(CharacterStyle::inverse)) {
        std::swap(made.foreground, made.background);
    }
    decorate(made, source, attribute, bold);
    return made;
}

// The palette and true-colour caches can stay, because default colours are not stored in them.
void ViewColors::colorsChanged() {
    attributes_.clear();
    urlAttributes_.clear();
}

void ViewColors::paletteChanged(std::optional<int> index) {
    // A valid index resets its own slot, no index resets them all, and one outside 0 to 255 leaves
    // the slots alone. The finished attributes are dropped in each case, as they may hold the old
    // colour.
    if (index && *index >= 0 && *index < 256) {
        colors_[static_cast<std::size_t>(*index)].reset();
    } else if (!index) {
        colors_.fill(std::nullopt);
    }
    colorsChanged();
}

void ViewColors::resetCaches() {
    attributes_.clear();
    urlAttributes_.clear();
    colors_.fill(std::nullopt);
    trueColors_.clear();
}

}  // namespace corvane::termloom::view
