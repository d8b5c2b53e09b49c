// Colour emoji and emoji sequences on the real view, drawn by QPainter (offscreen) and by the GPU
// renderer (headless OpenGL) at 1 and 2 device pixels per point: each path against the other,
// and the GPU's glyphs against what the shaper makes of each grapheme cluster. A cluster takes
// the columns of its scalars, each scalar with a width in a cell of its own, and is drawn whole
// over those cells.
#include <gtest/gtest.h>
#include <locale.h>
#include <wchar.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/glyph_atlas.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/headless_gl.hpp"
#include "corvane/termloom/view/metal_terminal_renderer.hpp"
#include "corvane/termloom/view/row_draw_data.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

constexpr const char* colourEmojiFile = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// An emoji cluster, one to a row from column 1 of a view 16 cells wide, in a row of double size
// when a line mode comes before it; the columns its scalars take, and the characters of its
// cells.
struct EmojiRow {
    const char* name;
    std::string lineMode;  // escape sequence, or empty
    std::u16string cluster;
    int columns;
    std::vector<std::u16string> cells;
    int widthFactor = 1;
};

const EmojiRow emojiRows[] = {
    {"party popper", "", u"\U0001F389", 2, {u"\U0001F389"}},
    {"thumbs up, medium skin tone", "", u"\U0001F44D\U0001F3FD", 4, {u"\U0001F44D", u"\U0001F3FD"}},
    {"flag of Germany", "", u"\U0001F1E9\U0001F1EA", 2, {u"\U0001F1E9", u"\U0001F1EA"}},
    {"family",
     "",
     u"\U0001F468\u200D\U0001F469\u200D\U0001F467",
     6,
     {u"\U0001F468\u200D", u"\U0001F469\u200D", u"\U0001F467"}},
    {"thumbs up in a double-width row",
     "\x1b#6",
     u"\U0001F44D\U0001F3FD",
     4,
     {u"\U0001F44D", u"\U0001F3FD"},
     2},
    {"flag in a double-height row's top",
     "\x1b#3",
     u"\U0001F1E9\U0001F1EA",
     2,
     {u"\U0001F1E9", u"\U0001F1EA"},
     2},
    {"flag in a double-height row's bottom",
     "\x1b#4",
     u"\U0001F1E9\U0001F1EA",
     2,
     {u"\U0001F1E9", u"\U0001F1EA"},
     2},
};
// The last row: emoji between letters.
constexpr int mixedRowIndex = static_cast<int>(std::size(emojiRows));
constexpr int viewRows = mixedRowIndex + 1;
constexpr int viewCols = 16;
const std::u16string mixedRow =
    u"A\U0001F44D\U0001F3FDB\U0001F1E9\U0001F1EAC\U0001F468\u200D\U0001F469\u200D\U0001F467D";

std::string utf8Of(const std::u16string& text) {
    return QString::fromStdU16String(text).toStdString();
}

// The view's frame drawn by QPainter, and by the GPU renderer (a null image without OpenGL 3.3
// core), at `scale` device pixels per point.
QImage paintedFrame(TerminalView& view, int scale) {
    QImage image(view.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    view.render(&image);
    return image.convertToFormat(QImage::Format_RGB32);
}

QImage gpuFrame(TerminalView& view, int scale) {
    const auto context = HeadlessGlContext::create();
    if (!context) return {};
    context->bindFramebuffer(scale * view.width(), scale * view.height());
    MetalTerminalRenderer renderer(context->gl());
    renderer.drawFrame(view, scale, true);
    return context->readFramebuffer().convertToFormat(QImage::Format_RGB32);
}

// How the two drawings of a region agree, over the pixels either draws on (more than 16 from the
// background in a channel).
struct Agreement {
    int ink = 0;
    int agreeing = 0;  // within 16 a channel of each other
    int tinted = 0;    // within 40 a channel of the text colour in either drawing
};

bool withinEachChannel(QRgb a, QRgb b, int limit) {
    return std::abs(qRed(a) - qRed(b)) <= limit && std::abs(qGreen(a) - qGreen(b)) <= limit &&
           std::abs(qBlue(a) - qBlue(b)) <= limit;
}

Agreement agreement(const QImage& painted, const QImage& gpu, QRect region, QRgb background,
                    QRgb text) {
    Agreement result;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QRgb a = painted.pixel(x, y);
            const QRgb b = gpu.pixel(x, y);
            if (withinEachChannel(a, background, 16) && withinEachChannel(b, background, 16))
                continue;
            ++result.ink;
            result.agreeing += withinEachChannel(a, b, 16);
            result.tinted += withinEachChannel(a, text, 40) || withinEachChannel(b, text, 40);
        }
    }
    return result;
}

class EmojiOnBothPaths : public testing::TestWithParam<int> {
  protected:
    EmojiOnBothPaths()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()),
               TerminalOptions{.cols = viewCols, .rows = viewRows}) {
        view.setBackingScaleFactorOverride(scale());
        cell = view.cellDimension();
        view.resize(static_cast<int>(viewCols * cell.width()),
                    static_cast<int>(viewRows * cell.height()));
        view.grab();  // the widget takes its size
        // Text in pure green, which no glyph of these emoji is drawn in: a glyph tinted with
        // the text colour, or a box in its place, shows as green.
        std::string bytes = "\x1b[?25l\x1b[38;2;0;255;0m";
        for (const EmojiRow& row : emojiRows)
            bytes += row.lineMode + " " + utf8Of(row.cluster) + "\r\n";
        bytes += utf8Of(mixedRow);
        view.feed(bytes);
        view.updateDisplay();
    }
    int scale() const { return GetParam(); }
    QImage painted() { return paintedFrame(view, scale()); }
    QImage drawnOnGpu() { return gpuFrame(view, scale()); }
    // Device pixels of `columns` cells from `column` of screen row `row`.
    QRect cells(int row, double column, double columns) const {
        const double s = scale();
        return QRectF(s * cell.width() * column, s * cell.height() * row,
                      s * cell.width() * columns, s * cell.height())
            .toAlignedRect()
            .intersected(QRect(0, 0, scale() * view.width(), scale() * view.height()));
    }
    static QRgb text() { return qRgb(0, 255, 0); }
    QRgb background() const { return view.effectiveNativeBackgroundColor().rgb(); }

    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
    QSizeF cell;
};

TEST_P(EmojiOnBothPaths, EachClusterTakesItsScalarsCells) {
    // The premise of the drawing tests: each scalar with a width stands in a cell of its own,
    // joined by the zero-width scalars after it, and the cluster takes the sum of their widths.
    Buffer& buffer = view.getTerminal().buffer();
    for (std::size_t i = 0; i < std::size(emojiRows); ++i) {
        const EmojiRow& row = emojiRows[i];
        const BufferLine& line = buffer.lines()[static_cast<std::int64_t>(i)];
        std::int64_t column = 1;
        for (const std::u16string& part : row.cells) {
            const CharData& cell = line[column];
            const std::u32string character = cell.isSimpleRune()
                                                 ? std::u32string(1, cell.getCharacter())
                                                 : view.getTerminal().character(cell.code);
            EXPECT_EQ(QString::fromStdU32String(character).toStdU16String(), part) << row.name;
            column += std::max<std::int64_t>(cell.width, 1);
        }
        EXPECT_EQ(column, 1 + row.columns) << row.name;
    }
}

TEST_P(EmojiOnBothPaths, QPainterDrawsEachClusterAsTheGpuDoes) {
    const QImage gpu = drawnOnGpu();
    ASSERT_FALSE(gpu.isNull()) << "no EGL surfaceless OpenGL 3.3 core context";
    const QImage qpainter = painted();
    ASSERT_EQ(qpainter.size(), gpu.size());
    for (std::size_t i = 0; i < std::size(emojiRows); ++i) {
        const EmojiRow& row = emojiRows[i];
        const QRect slot =
            cells(static_cast<int>(i), row.widthFactor, row.columns * row.widthFactor);
        const QRect twoCells = cells(static_cast<int>(i), 0, 2 * row.widthFactor);
        const Agreement a = agreement(qpainter, gpu, slot, background(), text());
        // Drawn (an emoji fills most of two cells), in its own colours, the same on both.
        EXPECT_GE(a.ink, twoCells.width() * twoCells.height() / 4) << row.name;
        EXPECT_GE(a.agreeing, 0.95 * a.ink) << row.name << ": " << a.agreeing << " of " << a.ink;
        EXPECT_LE(a.tinted, 0.05 * a.ink) << row.name;
    }
    const QRect mixed = cells(mixedRowIndex, 0, viewCols);
    const Agreement a = agreement(qpainter, gpu, mixed, background(), text());
    EXPECT_GE(a.agreeing, 0.95 * a.ink) << "the mixed row: " << a.agreeing << " of " << a.ink;
}

TEST_P(EmojiOnBothPaths, TheGpuDrawsEachClusterAsTheShapersOneGlyph) {
    const auto context = HeadlessGlContext::create();
    ASSERT_NE(context, nullptr) << "no EGL surfaceless OpenGL 3.3 core context";
    auto gray = GlyphAtlas::create(context->gl(), 256, 4096, GlyphAtlasFormat::grayscale);
    auto color = GlyphAtlas::create(context->gl(), 1024, 4096, GlyphAtlasFormat::bgra);
    GlyphCache glyphs(*gray, *color, [] {});
    ShaperCache shaper;

    Terminal& terminal = view.getTerminal();
    const std::int64_t row = mixedRowIndex;
    const ViewLineInfo info =
        view.buildAttributedString(row, terminal.buffer().lines()[row], terminal.cols());
    RowGeometry geometry = rowGeometryOf(view, scale());
    geometry.row = row;
    RowDrawData data;
    appendTextRecords(info.segments, geometry, shaper, glyphs, data);

    // Each cluster alone, shaped in the colour face, is one glyph; the row shows exactly those
    // glyphs, one in the middle of each cluster's cells.
    const auto emoji = FontFace::shared(colourEmojiFile, 0, view.fontSet().normal->size());
    const auto scaledEmoji = glyphs.scaledFontFor(emoji, scale());
    struct Cluster {
        std::u16string text;
        int column;
        int columns;
    };
    const Cluster clusters[] = {{u"\U0001F44D\U0001F3FD", 1, 4},
                                {u"\U0001F1E9\U0001F1EA", 6, 2},
                                {u"\U0001F468\u200D\U0001F469\u200D\U0001F467", 9, 6}};
    ASSERT_EQ(data.glyphCellsColor.size(), std::size(clusters));
    const auto side = static_cast<float>(color->size());
    for (std::size_t i = 0; i < std::size(clusters); ++i) {
        const std::vector<ShapedGlyph> shaped = emoji->shape(clusters[i].text);
        ASSERT_EQ(shaped.size(), 1u) << i;
        const auto entry = glyphs.glyphEntry(*scaledEmoji, shaped[0].glyph);
        ASSERT_TRUE(entry) << i;
        const TextCell& quad = data.glyphCellsColor[i];
        EXPECT_EQ(quad.texOrigin.x * side, static_cast<float>(entry->region.x)) << i;
        EXPECT_EQ(quad.texOrigin.y * side, static_cast<float>(entry->region.y)) << i;
        const double middle = quad.position.x + quad.size.x / 2;
        const double slotMiddle =
            scale() * cell.width() * (clusters[i].column + clusters[i].columns / 2.0);
        EXPECT_NEAR(middle, slotMiddle, scale() * cell.width() / 2) << i;
    }
    // The letters between them in the text face, one each.
    EXPECT_EQ(data.glyphCellsGray.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Scales, EmojiOnBothPaths, testing::Values(1, 2));

// Emoji with a skin tone, and swatches after narrow characters, drawn on both paths: the cells
// after theirs look exactly as they do when those cells follow blanks.
struct ToneRow {
    const char* name;
    std::string text;
    std::string reference;  // the same cells after the emoji's, with blanks before them
    std::vector<std::pair<int, int>> compared;  // column ranges, end excluded
};

const ToneRow toneRows[] = {
    {"victory hand", "✌🏽x", "\x1b[4Gx", {{3, viewCols}}},
    {"index pointing up", "☝🏽x", "\x1b[4Gx", {{3, viewCols}}},
    {"raised hand", "🖐🏽x", "\x1b[4Gx", {{3, viewCols}}},
    {"swatches after a space and a letter",
     " 🏽🏽 then A🏽|",
     "\x1b[7Gthen A\x1b[15G|",
     {{5, 12}, {14, viewCols}}},
};
constexpr int toneViewRows = static_cast<int>(std::size(toneRows));

class SkinTonesOnBothPaths : public testing::TestWithParam<int> {
  protected:
    SkinTonesOnBothPaths() : gui(clock) {}
    int scale() const { return GetParam(); }
    // A view showing each row's text, or its reference, one to a row, in pure green.
    std::unique_ptr<TerminalView> viewShowing(bool reference) {
        auto view =
            std::make_unique<TerminalView>(FontSet::match("DejaVu Sans Mono", 14),
                                           std::make_shared<ExecutorScheduler>(gui.get_executor()),
                                           TerminalOptions{.cols = viewCols, .rows = toneViewRows});
        view->setBackingScaleFactorOverride(scale());
        cell = view->cellDimension();
        view->resize(static_cast<int>(viewCols * cell.width()),
                     static_cast<int>(toneViewRows * cell.height()));
        view->grab();
        std::string bytes = "\x1b[?25l\x1b[38;2;0;255;0m";
        for (int row = 0; row < toneViewRows; ++row) {
            bytes += "\x1b[" + std::to_string(row + 1) + ";1H";
            bytes += reference ? toneRows[row].reference : toneRows[row].text;
        }
        view->feed(bytes);
        view->updateDisplay();
        return view;
    }
    QRect cells(int row, int column, int columns) const {
        const double s = scale();
        return QRectF(s * cell.width() * column, s * cell.height() * row,
                      s * cell.width() * columns, s * cell.height())
            .toAlignedRect();
    }
    // Pixels of `region` that differ by more than 16 in a channel between the two images.
    static int differing(const QImage& a, const QImage& b, QRect region) {
        int count = 0;
        for (int y = region.top(); y <= region.bottom(); ++y)
            for (int x = region.left(); x <= region.right(); ++x)
                count += !withinEachChannel(a.pixel(x, y), b.pixel(x, y), 16);
        return count;
    }
    // Pixels of `region` in neither the background nor the text colour: an emoji's own colours.
    static int coloured(const QImage& image, QRect region, QRgb background) {
        int count = 0;
        for (int y = region.top(); y <= region.bottom(); ++y)
            for (int x = region.left(); x <= region.right(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                count += !withinEachChannel(pixel, background, 40) &&
                         !withinEachChannel(pixel, qRgb(0, 255, 0), 40);
            }
        return count;
    }

    ManualClock clock;
    qt::GuiContext gui;
    QSizeF cell;
};

TEST_P(SkinTonesOnBothPaths, NothingReachesTheNextCell) {
    const auto shown = viewShowing(false);
    const auto reference = viewShowing(true);
    struct Path {
        const char* name;
        QImage shown;
        QImage reference;
    };
    const Path paths[] = {
        {"QPainter", paintedFrame(*shown, scale()), paintedFrame(*reference, scale())},
        {"GPU", gpuFrame(*shown, scale()), gpuFrame(*reference, scale())}};
    ASSERT_FALSE(paths[1].shown.isNull()) << "no EGL surfaceless OpenGL 3.3 core context";
    const QRgb background = shown->effectiveNativeBackgroundColor().rgb();
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        ASSERT_EQ(path.shown.size(), path.reference.size());
        for (int row = 0; row < toneViewRows; ++row) {
            const ToneRow& tone = toneRows[row];
            for (const auto& [first, end] : tone.compared)
                EXPECT_EQ(differing(path.shown, path.reference, cells(row, first, end - first)), 0)
                    << tone.name << ", columns " << first << " to " << end - 1;
        }
        // The toned hands are drawn, in their own colours, in their three cells.
        for (int row = 0; row < 3; ++row)
            EXPECT_GE(coloured(path.shown, cells(row, 0, 3), background),
                      cells(row, 0, 2).width() * cells(row, 0, 2).height() / 8)
                << toneRows[row].name;
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, SkinTonesOnBothPaths, testing::Values(1, 2));

// The view counts text as the programs in it do: after each row its cursor stands where glibc's
// wcswidth in C.UTF-8 puts it.
TEST(EmojiWidths, TheViewsCursorStandsWhereWcswidthPutsIt) {
    const std::vector<std::string> rows = {
        "👍🏽",
        "✌🏽",
        "☝🏽",
        "🖐🏽",
        " 🏽🏽 then A🏽|",
        "👨‍👩‍👧‍👦",
        "👩🏽‍💻",
        "👩‍💻",
        "🏳️‍🌈",
        "❤️",
        "✌️",
        "🇩🇪",
        "1️⃣",
        "#️⃣",
        "中文",
        "ｶﾅ 한글",
        "é",
        "e\u0301",
        "👍🏽 build ok",
    };
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
    ManualClock clock;
    qt::GuiContext gui(clock);
    TerminalView view(FontSet::match("DejaVu Sans Mono", 14),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()),
                      TerminalOptions{.cols = 40, .rows = 2});
    for (const std::string& row : rows) {
        const std::u32string scalars = QString::fromStdString(row).toStdU32String();
        const std::wstring wide(scalars.begin(), scalars.end());
        const locale_t before = ::uselocale(utf8);
        const int columns = ::wcswidth(wide.c_str(), wide.size());
        ::uselocale(before);
        view.feed("\x1b[H\x1b[2K" + row);
        EXPECT_EQ(view.getTerminal().buffer().x(), columns) << row;
    }
    ::freelocale(utf8);
}

}  // namespace
}  // namespace corvane::termloom::view
