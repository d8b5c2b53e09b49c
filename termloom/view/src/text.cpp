#include "corvane/termloom/view/text.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>

#include <QColor>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "corvane/termloom/sentences.hpp"

namespace corvane::termloom::view {

namespace {

FT_Library freeTypeLibrary() {
    // One library for the process, like the fontconfig configuration it reads.
    static FT_Library library = [] {
        FT_Library made = nullptr;
        if (FT_Init_FreeType(&made) != 0) throw std::runtime_error(fontLibraryNotStarted);
        return made;
    }();
    return library;
}

struct FontconfigPattern {
    FcPattern* pattern;
    ~FontconfigPattern() {
        if (pattern) FcPatternDestroy(pattern);
    }
};

std::pair<std::string, int> patternFile(FcPattern* pattern) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) return {"", 0};
    FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
    return {reinterpret_cast<const char*>(file), index};
}

// A pattern for a family at a size, bold and italic as asked, with the configuration applied.
FcPattern* familyPattern(const std::string& family, double size, bool bold, bool italic) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddDouble(pattern, FC_PIXEL_SIZE, size);
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    return pattern;
}

std::shared_ptr<FontFace> matchFace(const std::string& family, double size, bool bold,
                                    bool italic) {
    FontconfigPattern pattern{familyPattern(family, size, bold, italic)};
    FcResult result = FcResultNoMatch;
    FontconfigPattern match{FcFontMatch(nullptr, pattern.pattern, &result)};
    if (!match.pattern) throw std::runtime_error(noFontForFamily(family));
    auto [file, index] = patternFile(match.pattern);
    if (file.empty()) throw std::runtime_error(noFontForFamily(family));
    return FontFace::shared(file, index, size);
}

// Characters a face need not have for HarfBuzz to shape a cluster in it: joiners and variation
// selectors are default-ignorable and disappear from the glyphs when the face lacks them.
bool needsGlyph(char32_t c) {
    return c != 0x200C && c != 0x200D && !(c >= 0xFE00 && c <= 0xFE0F) &&
           !(c >= 0xE0100 && c <= 0xE01EF);
}

bool charsetHasCluster(FcCharSet* charset, std::u32string_view cluster) {
    return std::all_of(cluster.begin(), cluster.end(),
                       [&](char32_t c) { return !needsGlyph(c) || FcCharSetHasChar(charset, c); });
}

// A character with an emoji variation selector, a skin-tone modifier, a keycap, tags, a flag's
// regional indicators or zero-width joiners, and no text variation selector.
bool isEmojiSequence(std::u32string_view cluster) {
    if (cluster.size() < 2) return false;
    bool emoji = false;
    for (char32_t c : cluster) {
        if (c == 0xFE0E) return false;
        emoji = emoji || c == 0xFE0F || c == 0x200D || c == 0x20E3 ||
                (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0x1F1E6 && c <= 0x1F1FF) ||
                (c >= 0xE0020 && c <= 0xE007F);
    }
    return emoji;
}

}  // namespace

struct FontFace::Handles {
    FT_Face face = nullptr;
    hb_font_t* font = nullptr;
    int unitsPerEm = 1;
    ~Handles() {
        if (font) hb_font_destroy(font);
        if (face) FT_Done_Face(face);
    }
};

FontFace::FontFace(std::string file, int faceIndex, double size)
    : file_(std::move(file)),
      faceIndex_(faceIndex),
      size_(size),
      handles_(std::make_unique<Handles>()) {
    if (FT_New_Face(freeTypeLibrary(), file_.c_str(), faceIndex, &handles_->face) != 0) {
        throw std::runtime_error(fontFileUnreadable(file_));
    }
    FT_Face face = handles_->face;
    // HarfBuzz reads the same file in design units, scaled here, so that advances keep their
    // full precision instead of 1/64 of a point.
    hb_blob_t* blob = hb_blob_create_from_file(file_.c_str());
    hb_face_t* shapingFace = hb_face_create(blob, static_cast<unsigned>(faceIndex));
    hb_blob_destroy(blob);
    handles_->font = hb_font_create(shapingFace);
    // FreeType gives no units per em for a face of bitmaps only (colour emoji); HarfBuzz reads
    // them from the file's header.
    handles_->unitsPerEm = face->units_per_EM > 0 ? face->units_per_EM
                                                  : static_cast<int>(hb_face_get_upem(shapingFace));
    hb_face_destroy(shapingFace);
    hb_font_set_scale(handles_->font, handles_->unitsPerEm, handles_->unitsPerEm);
    // Metrics in design units scaled by hand: unhinted, so that they do not depend on hinting.
    const double unit = size_ / handles_->unitsPerEm;
    metrics_.ascent = face->ascender * unit;
    metrics_.descent = -face->descender * unit;
    metrics_.leading = std::max(0.0, face->height * unit - metrics_.ascent - metrics_.descent);
    metrics_.underlinePosition = -face->underline_position * unit;
    metrics_.underlineThickness = face->underline_thickness * unit;
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        os2 && os2->version >= 2) {
        metrics_.xHeight = os2->sxHeight * unit;
    }
    if (metrics_.xHeight == 0)
        metrics_.xHeight = glyphBounds(FT_Get_Char_Index(face, 'x')).height();
    FT_UInt w = FT_Get_Name_Index(face, "W");
    if (w == 0) w = FT_Get_Char_Index(face, 'W');
    metrics_.advanceOfW = advance(w);
    // Qt reads the whole file into memory: bitmap faces, which it never draws, skip it.
    if (!drawsAsBitmaps())
        rawFont_ = QRawFont(QString::fromStdString(file_), size_, QFont::PreferNoHinting);
}

FontFace::~FontFace() = default;

std::shared_ptr<FontFace> FontFace::shared(const std::string& file, int faceIndex, double size) {
    // Weak entries: a face lives as long as its users; dead entries go when the table grows.
    static std::map<std::tuple<std::string, int, double>, std::weak_ptr<FontFace>> alive;
    const std::tuple key{file, faceIndex, size};
    if (auto found = alive.find(key); found != alive.end()) {
        if (auto face = found->second.lock()) return face;
    }
    if (alive.size() >= 256)
        std::erase_if(alive, [](const auto& entry) { return entry.second.expired(); });
    auto face = std::make_shared<FontFace>(file, faceIndex, size);
    alive[key] = face;
    return face;
}

bool FontFace::hasColor() const {
    return FT_HAS_COLOR(handles_->face);
}

bool FontFace::drawsAsBitmaps() const {
    return hasColor() || !FT_IS_SCALABLE(handles_->face);
}

double FontFace::perUnit() const {
    return size_ / handles_->unitsPerEm;
}

std::string FontFace::postscriptName() const {
    const char* name = FT_Get_Postscript_Name(handles_->face);
    return name != nullptr ? name : file_;
}

std::optional<GlyphBitmap> FontFace::rasterize(std::uint32_t glyph, double pixelSize,
                                               double xStretch) const {
    FT_Face face = handles_->face;
    if (!(pixelSize > 0) || !(xStretch > 0)) return std::nullopt;
    // A font of bitmaps only (colour emoji) offers fixed strikes: the first one, scaled.
    double strikeScaleX = 1;
    double strikeScaleY = 1;
    FT_Matrix stretch{static_cast<FT_Fixed>(std::lround(xStretch * 0x10000)), 0, 0, 0x10000};
    if (FT_IS_SCALABLE(face)) {
        if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(pixelSize * 64)), 72,
                             72) != 0)
            return std::nullopt;
        FT_Set_Transform(face, &stretch, nullptr);
    } else {
        if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0) != 0) return std::nullopt;
        strikeScaleY = pixelSize / (face->available_sizes[0].y_ppem / 64.0);
        strikeScaleX = strikeScaleY * xStretch;
    }
    const FT_Error loaded =
        FT_Load_Glyph(face, glyph, FT_LOAD_COLOR | FT_LOAD_RENDER | FT_LOAD_NO_HINTING);
    // The face's other users (sizes, advances) expect no transform.
    FT_Set_Transform(face, nullptr, nullptr);
    if (loaded != 0) return std::nullopt;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    if (bitmap.width == 0 || bitmap.rows == 0) return std::nullopt;
    const bool colour = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    const int width = static_cast<int>(bitmap.width);
    const int height = static_cast<int>(bitmap.rows);
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        const unsigned char* source = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
        auto* destination = reinterpret_cast<std::uint8_t*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (colour) {
                std::copy_n(source + x * 4, 4, destination + x * 4);
            } else if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
                std::fill_n(destination + x * 4, 4, source[x]);
            } else if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
                const std::uint8_t on = (source[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
                std::fill_n(destination + x * 4, 4, on);
            } else {
                return std::nullopt;
            }
        }
    }
    // The bitmap's bottom-left corner, y upward from the baseline.
    double left = face->glyph->bitmap_left;
    double bottom = face->glyph->bitmap_top - height;
    if (strikeScaleX != 1 || strikeScaleY != 1) {
        const int scaledWidth = std::max(1, static_cast<int>(std::lround(width * strikeScaleX)));
        const int scaledHeight = std::max(1, static_cast<int>(std::lround(height * strikeScaleY)));
        image = image.scaled(scaledWidth, scaledHeight, Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
        left *= strikeScaleX;
        bottom *= strikeScaleY;
    }
    GlyphBitmap result;
    result.width = image.width();
    result.height = image.height();
    result.bearingX = static_cast<int>(std::floor(left));
    result.bearingY = static_cast<int>(std::floor(bottom));
    result.pixels.resize(static_cast<std::size_t>(result.width) * result.height * 4);
    for (int y = 0; y < result.height; ++y)
        std::copy_n(image.constScanLine(y), result.width * 4,
                    result.pixels.data() + static_cast<std::size_t>(y) * result.width * 4);
    // A colour image keeps its own colours even when they are greys (some emoji are drawn in
    // greys only), so FreeType's pixel mode tells, not the pixels.
    result.isColor = colour;
    return result;
}

bool FontFace::hasCharacter(char32_t character) const {
    return FT_Get_Char_Index(handles_->face, character) != 0;
}

double FontFace::advance(std::uint32_t glyph) const {
    return hb_font_get_glyph_h_advance(handles_->font, glyph) * perUnit();
}

QRectF FontFace::glyphBounds(std::uint32_t glyph) const {
    hb_glyph_extents_t extents{};
    if (!hb_font_get_glyph_extents(handles_->font, glyph, &extents)) return {};
    // HarfBuzz gives the top-left bearing and a negative height (y upwards).
    const double unit = perUnit();
    return QRectF(extents.x_bearing * unit, (extents.y_bearing + extents.height) * unit,
                  extents.width * unit, -extents.height * unit);
}

std::vector<ShapedGlyph> FontFace::shape(std::u16string_view text) const {
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf16(buffer, reinterpret_cast<const std::uint16_t*>(text.data()),
                        static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer);
    // The cells are already in visual order: shape left to right whatever the script.
    hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
    hb_shape(handles_->font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    const double unit = perUnit();
    std::vector<ShapedGlyph> glyphs;
    glyphs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        glyphs.push_back({infos[i].codepoint, infos[i].cluster, positions[i].x_advance * unit,
                          positions[i].x_offset * unit, positions[i].y_offset * unit});
    }
    hb_buffer_destroy(buffer);
    return glyphs;
}

FontSet FontSet::match(const std::string& family, double size) {
    return {matchFace(family, size, false, false), matchFace(family, size, true, false),
            matchFace(family, size, false, true), matchFace(family, size, true, true)};
}

std::shared_ptr<FontFace> resolvedFont(std::u32string_view character,
                                       const std::shared_ptr<FontFace>& base) {
    // Each entry keeps its base alive, so that no other face can take the base's address.
    struct Entry {
        std::shared_ptr<FontFace> base;
        std::shared_ptr<FontFace> chosen;
    };
    // Looked up for every cluster of every row drawn: hashed, not ordered.
    using Key = std::pair<const FontFace*, std::u32string>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return std::hash<const FontFace*>()(key.first) * 31 +
                   std::hash<std::u32string>()(key.second);
        }
    };
    static std::unordered_map<Key, Entry, KeyHash> cache;
    if (character.empty()) return base;
    Key key{base.get(), std::u32string(character)};
    if (auto found = cache.find(key); found != cache.end()) return found->second.chosen;
    if (cache.size() >= 1024) cache.clear();
    // Emoji sequences want a colour face, a text variation selector one without colour.
    const bool wantsColour = isEmojiSequence(character);
    const bool wantsText = character.find(U'\uFE0E') != std::u32string_view::npos;
    const bool baseHasAll = std::all_of(character.begin(), character.end(), [&](char32_t c) {
        return !needsGlyph(c) || base->hasCharacter(c);
    });
    std::shared_ptr<FontFace> chosen = base;
    if (!baseHasAll || (wantsColour && !base->hasColor())) {
        // The fonts fontconfig would fall back to from the base's own file, in its order.
        FontconfigPattern pattern{FcPatternCreate()};
        FcPatternAddString(pattern.pattern, FC_FILE,
                           reinterpret_cast<const FcChar8*>(base->file().c_str()));
        FcPatternAddDouble(pattern.pattern, FC_PIXEL_SIZE, base->size());
        FcConfigSubstitute(nullptr, pattern.pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern.pattern);
        FcResult result = FcResultNoMatch;
        // Best first: the whole cluster in the presentation it asks for, then the whole cluster,
        // then its first character.
        FcPattern* whole = nullptr;
        FcPattern* wholeInItsPresentation = nullptr;
        FcPattern* first = nullptr;
        FcFontSet* sorted = FcFontSort(nullptr, pattern.pattern, FcFalse, nullptr, &result);
        for (int i = 0; sorted && i < sorted->nfont && !wholeInItsPresentation; ++i) {
            FcCharSet* charset = nullptr;
            if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch)
                continue;
            if (!first && FcCharSetHasChar(charset, character.front())) first = sorted->fonts[i];
            if (!charsetHasCluster(charset, character)) continue;
            if (!whole) whole = sorted->fonts[i];
            FcBool colour = FcFalse;
            FcPatternGetBool(sorted->fonts[i], FC_COLOR, 0, &colour);
            if ((!wantsColour || colour) && (!wantsText || !colour))
                wholeInItsPresentation = sorted->fonts[i];
        }
        FcPattern* best = wholeInItsPresentation ? wholeInItsPresentation : whole;
        if (baseHasAll && !wholeInItsPresentation) best = nullptr;
        if (!best && !baseHasAll && !base->hasCharacter(character.front())) best = first;
        if (best) {
            auto [file, index] = patternFile(best);
            if (!file.empty()) chosen = FontFace::shared(file, index, base->size());
        }
        if (sorted) FcFontSetDestroy(sorted);
    }
    cache.emplace(std::move(key), Entry{base, chosen});
    return chosen;
}

namespace {

// A glyph of a bitmap face rasterised for one device size, as QPainter draws it.
struct DeviceGlyph {
    QImage image;  // premultiplied; white coverage unless `isColor`
    int bearingX = 0;
    int bearingY = 0;
    bool isColor = false;
};

// Rasterised glyphs of bitmap faces by file, face, pixel size, stretch and glyph; emptied when
// it holds 1,024, like the other per-process text caches.
const std::optional<DeviceGlyph>& deviceGlyph(const FontFace& face, std::uint32_t glyph,
                                              double pixelSize, double xStretch) {
    using Key = std::tuple<std::string, int, double, double, std::uint32_t>;
    static std::map<Key, std::optional<DeviceGlyph>> cache;
    Key key{face.file(), face.faceIndex(), pixelSize, xStretch, glyph};
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    if (cache.size() >= 1024) cache.clear();
    std::optional<DeviceGlyph> drawn;
    if (auto bitmap = face.rasterize(glyph, pixelSize, xStretch)) {
        QImage image(bitmap->width, bitmap->height, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < bitmap->height; ++y)
            std::copy_n(bitmap->pixels.data() + static_cast<std::size_t>(y) * bitmap->width * 4,
                        bitmap->width * 4, image.scanLine(y));
        drawn = DeviceGlyph{std::move(image), bitmap->bearingX, bitmap->bearingY, bitmap->isColor};
    }
    return cache.emplace(std::move(key), std::move(drawn)).first->second;
}

// The glyphs of a bitmap face, each rasterised at the device size the painter maps the face's
// size to, then drawn `glyphScale` times as large (as the GPU renderer scales its quads).
void drawBitmapGlyphs(QPainter& painter, const FontFace& face,
                      const std::vector<std::uint32_t>& glyphs,
                      const std::vector<QPointF>& positions, const QColor& color,
                      double glyphScale) {
    const QTransform device = painter.deviceTransform();
    const double scaleX = std::hypot(device.m11(), device.m12());
    const double scaleY = std::hypot(device.m21(), device.m22());
    if (!(scaleX > 0) || !(scaleY > 0)) return;
    // Logical units per device pixel of the bitmap, the glyph's scale included.
    const double unitX = glyphScale / scaleX;
    const double unitY = glyphScale / scaleY;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const auto& drawn = deviceGlyph(face, glyphs[i], face.size() * scaleY, scaleX / scaleY);
        if (!drawn) continue;
        const QRectF target(positions[i].x() + drawn->bearingX * unitX,
                            positions[i].y() - (drawn->bearingY + drawn->image.height()) * unitY,
                            drawn->image.width() * unitX, drawn->image.height() * unitY);
        if (drawn->isColor) {
            painter.drawImage(target, drawn->image);
            continue;
        }
        // Grey coverage takes the text colour.
        QImage tinted = drawn->image;
        QPainter tint(&tinted);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(tinted.rect(), color);
        tint.end();
        painter.drawImage(target, tinted);
    }
    painter.restore();
}

}  // namespace

void drawShapedGlyphs(QPainter& painter, const FontFace& face,
                      const std::vector<std::uint32_t>& glyphs,
                      const std::vector<QPointF>& positions, const QColor& color,
                      double glyphScale) {
    if (glyphs.empty()) return;
    if (face.drawsAsBitmaps())
        return drawBitmapGlyphs(painter, face, glyphs, positions, color, glyphScale);
    painter.save();
    painter.setPen(color);
    QGlyphRun run;
    run.setRawFont(face.rawFont());
    run.setGlyphIndexes(QList<quint32>(glyphs.begin(), glyphs.end()));
    if (glyphScale == 1) {
        run.setPositions(QList<QPointF>(positions.begin(), positions.end()));
        painter.drawGlyphRun(QPointF(0, 0), run);
    } else {
        // Outlines drawn larger or smaller under a scale about each glyph's origin.
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            QGlyphRun one = run;
            one.setGlyphIndexes({glyphs[i]});
            one.setPositions({QPointF(0, 0)});
            painter.save();
            painter.translate(positions[i]);
            painter.scale(glyphScale, glyphScale);
            painter.drawGlyphRun(QPointF(0, 0), one);
            painter.restore();
        }
    }
    painter.restore();
}

}  // namespace corvane::termloom::view
