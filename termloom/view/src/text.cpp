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
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

namespace corvane::termloom::view {

namespace {

FT_Library freeTypeLibrary() {
    // One library for the process, like the fontconfig configuration it reads.
    static FT_Library library = [] {
        FT_Library made = nullptr;
        if (FT_Init_FreeType(&made) != 0) throw std::runtime_error("FreeType could not start.");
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
    if (!match.pattern) throw std::runtime_error("No font matches the family " + family + ".");
    auto [file, index] = patternFile(match.pattern);
    if (file.empty()) throw std::runtime_error("No font matches the family " + family + ".");
    return std::make_shared<FontFace>(file, index, size);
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
        throw std::runtime_error("The font file " + file_ + " cannot be read.");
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
    rawFont_ = QRawFont(QString::fromStdString(file_), size_, QFont::PreferNoHinting);
}

FontFace::~FontFace() = default;

double FontFace::perUnit() const {
    return size_ / handles_->unitsPerEm;
}

std::string FontFace::postscriptName() const {
    const char* name = FT_Get_Postscript_Name(handles_->face);
    return name != nullptr ? name : file_;
}

std::optional<GlyphBitmap> FontFace::rasterize(std::uint32_t glyph) const {
    FT_Face face = handles_->face;
    // A font of bitmaps only (colour emoji) offers fixed strikes: the first one, scaled.
    double strikeScale = 1;
    if (FT_IS_SCALABLE(face)) {
        if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size_ * 64)), 72, 72) !=
            0)
            return std::nullopt;
    } else {
        if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0) != 0) return std::nullopt;
        strikeScale = size_ / (face->available_sizes[0].y_ppem / 64.0);
    }
    if (FT_Load_Glyph(face, glyph, FT_LOAD_COLOR | FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0)
        return std::nullopt;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    if (bitmap.width == 0 || bitmap.rows == 0) return std::nullopt;
    const int width = static_cast<int>(bitmap.width);
    const int height = static_cast<int>(bitmap.rows);
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        const unsigned char* source = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
        auto* destination = reinterpret_cast<std::uint8_t*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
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
    if (strikeScale != 1) {
        const int scaledWidth = std::max(1, static_cast<int>(std::lround(width * strikeScale)));
        const int scaledHeight = std::max(1, static_cast<int>(std::lround(height * strikeScale)));
        image = image.scaled(scaledWidth, scaledHeight, Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
        left *= strikeScale;
        bottom *= strikeScale;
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
    // Colour: any pixel whose three colour bytes differ (a white glyph has them all equal).
    for (std::size_t i = 0; i + 3 < result.pixels.size() && !result.isColor; i += 4)
        result.isColor = result.pixels[i] != result.pixels[i + 1] ||
                         result.pixels[i + 1] != result.pixels[i + 2];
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

std::vector<ShapedGlyph> FontFace::shape(const std::u16string& text) const {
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

std::shared_ptr<FontFace> resolvedFont(char32_t character, const std::shared_ptr<FontFace>& base) {
    // Each entry keeps its base alive, so that no other face can take the base's address.
    struct Entry {
        std::shared_ptr<FontFace> base;
        std::shared_ptr<FontFace> chosen;
    };
    static std::map<std::pair<const FontFace*, char32_t>, Entry> cache;
    const auto key = std::pair{base.get(), character};
    if (auto found = cache.find(key); found != cache.end()) return found->second.chosen;
    if (cache.size() >= 1024) cache.clear();
    std::shared_ptr<FontFace> chosen = base;
    if (!base->hasCharacter(character)) {
        // The fonts fontconfig would fall back to from the base's own file, in its order.
        FontconfigPattern pattern{FcPatternCreate()};
        FcPatternAddString(pattern.pattern, FC_FILE,
                           reinterpret_cast<const FcChar8*>(base->file().c_str()));
        FcPatternAddDouble(pattern.pattern, FC_PIXEL_SIZE, base->size());
        FcConfigSubstitute(nullptr, pattern.pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern.pattern);
        FcResult result = FcResultNoMatch;
        FcCharSet* wanted = FcCharSetCreate();
        FcCharSetAddChar(wanted, character);
        if (FcFontSet* sorted = FcFontSort(nullptr, pattern.pattern, FcFalse, nullptr, &result)) {
            for (int i = 0; i < sorted->nfont; ++i) {
                FcCharSet* charset = nullptr;
                if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &charset) !=
                        FcResultMatch ||
                    !FcCharSetHasChar(charset, character)) {
                    continue;
                }
                auto [file, index] = patternFile(sorted->fonts[i]);
                if (file.empty()) continue;
                chosen = std::make_shared<FontFace>(file, index, base->size());
                break;
            }
            FcFontSetDestroy(sorted);
        }
        FcCharSetDestroy(wanted);
    }
    cache.emplace(key, Entry{base, chosen});
    return chosen;
}

void drawShapedGlyphs(QPainter& painter, const FontFace& face,
                      const std::vector<ShapedGlyph>& glyphs, const std::vector<QPointF>& positions,
                      const QColor& color) {
    if (glyphs.empty()) return;
    QList<quint32> indexes;
    QList<QPointF> points;
    indexes.reserve(static_cast<qsizetype>(glyphs.size()));
    points.reserve(static_cast<qsizetype>(glyphs.size()));
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        indexes.push_back(glyphs[i].glyph);
        points.push_back(positions[i]);
    }
    QGlyphRun run;
    run.setRawFont(face.rawFont());
    run.setGlyphIndexes(indexes);
    run.setPositions(points);
    painter.save();
    painter.setPen(color);
    painter.drawGlyphRun(QPointF(0, 0), run);
    painter.restore();
}

}  // namespace corvane::termloom::view
