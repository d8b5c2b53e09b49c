#include "corvane/termloom/view/terminal_view.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/metrics.hpp"

namespace corvane::termloom::view {
namespace {

// A view of 10 × 3 cells of 8 × 17 points (DejaVu Sans Mono at 14 points, scale 1).
class ViewScreen : public testing::Test {
  protected:
    ViewScreen()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor())) {
        view.resize(80, 51);
    }
    // Runs what is due on the GUI thread after `step` on the manual clock.
    void advance(std::chrono::nanoseconds step) {
        QCoreApplication::sendPostedEvents();
        clock.advance(step);
        QCoreApplication::sendPostedEvents();
    }
    QImage shot() { return view.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
    QColor palette(int index) { return toQColor(view.getTerminal().ansiColors()[index]); }
    // Pixels of the cell that differ from `background`.
    int inkIn(const QImage& image, int col, int row, const QColor& background) {
        int ink = 0;
        for (int y = row * 17; y < row * 17 + 17; ++y) {
            for (int x = col * 8; x < col * 8 + 8; ++x)
                ink += image.pixelColor(x, y) != background;
        }
        return ink;
    }
    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
};

TEST_F(ViewScreen, SizesTheTerminalFromTheWidget) {
    EXPECT_EQ(view.getTerminal().cols(), 80) << "the options' size until the widget has one";
    const QImage image = shot();
    EXPECT_EQ(image.size(), QSize(80, 51));
    EXPECT_EQ(view.cellDimension(), QSizeF(8, 17));
    EXPECT_EQ(view.getTerminal().cols(), 10);
    EXPECT_EQ(view.getTerminal().rows(), 3);
}

TEST_F(ViewScreen, DrawsBackgroundsAndForegroundsOfEachCell) {
    view.feed("\x1b[41;37mAB\x1b[0m\x1b[44m \x1b[0m\x1b[38;2;255;128;0mW\r\n");
    const QImage image = shot();
    const QColor background = view.colors().nativeBackground;
    // Background rectangles fill their cells exactly.
    for (int col = 0; col < 2; ++col) {
        for (QPoint corner : {QPoint(col * 8, 0), QPoint(col * 8 + 7, 16)}) {
            EXPECT_EQ(image.pixelColor(corner), palette(1)) << col;
        }
    }
    EXPECT_EQ(image.pixelColor(16, 0), palette(4));
    EXPECT_EQ(image.pixelColor(23, 16), palette(4));
    EXPECT_EQ(inkIn(image, 2, 0, palette(4)), 0) << "a space draws nothing";
    EXPECT_EQ(image.pixelColor(24, 0), background);
    // Text: the glyph's strongest pixel is its own colour.
    auto strongest = [&](int col, const QColor& cellBackground, const QColor& text) {
        int best = 1 << 30;
        for (int y = 0; y < 17; ++y) {
            for (int x = col * 8; x < col * 8 + 8; ++x) {
                const QColor c = image.pixelColor(x, y);
                best = std::min(best, std::abs(c.red() - text.red()) +
                                          std::abs(c.green() - text.green()) +
                                          std::abs(c.blue() - text.blue()));
            }
        }
        EXPECT_NE(cellBackground, text);
        return best;
    };
    EXPECT_LE(strongest(0, palette(1), palette(7)), 3);
    EXPECT_LE(strongest(3, background, QColor(255, 128, 0)), 3);
    EXPECT_GT(inkIn(image, 3, 0, background), 10);
}

TEST_F(ViewScreen, BoldItalicAndUnderlineChangeTheInk) {
    view.feed("\x1b[?25lW\x1b[1mW\x1b[22;3mW\x1b[23;4mWW\x1b[24m W\x1b[9mx");
    const QImage image = shot();
    const QColor background = view.colors().nativeBackground;
    const QColor text = view.colors().nativeForeground;
    const int plain = inkIn(image, 0, 0, background);
    EXPECT_GT(inkIn(image, 1, 0, background), plain) << "bold is heavier";
    QImage normalCell = image.copy(0, 0, 8, 17);
    EXPECT_NE(image.copy(16, 0, 8, 17), normalCell) << "italic slants";
    // The underline is one solid row under both underlined cells and nowhere else.
    const FontMetrics& metrics = view.fontSet().normal->metrics();
    const int baseline = 17 - static_cast<int>(view.baselineOffset());
    const int underlineRow = static_cast<int>(std::round(baseline + metrics.underlinePosition));
    for (int x = 24; x < 40; ++x)
        EXPECT_EQ(image.pixelColor(x, underlineRow), text) << x;
    EXPECT_EQ(image.pixelColor(41, underlineRow), background);
    EXPECT_EQ(image.pixelColor(6 * 8 + 1, underlineRow), background) << "the plain W after it";
    // Struck through: a row of text colour across the x, its middle halfway up the x-height
    // and the line's width.
    const int strikeRow = static_cast<int>(std::floor(baseline - (metrics.xHeight + 1) / 2));
    for (int x = 56; x < 64; ++x)
        EXPECT_EQ(image.pixelColor(x, strikeRow), text) << x;
}

TEST_F(ViewScreen, DrawsEachUnderlineStyleWithItsPatternRestartingInEachCell) {
    // Underlines only, under spaces, with the cursor out of the way.
    view.feed("\x1b[?25l\x1b[4:4m  \x1b[0m\r\n\x1b[4:5m  \x1b[0m\r\n\x1b[4:2m  \x1b[0m");
    const QImage image = shot();
    const QColor background = view.colors().nativeBackground;
    const FontMetrics& metrics = view.fontSet().normal->metrics();
    const int underline =
        static_cast<int>(std::round(17 - view.baselineOffset() + metrics.underlinePosition));
    // The ink of pixel rows y0 ... y1 - 1 over the two cells, as '#' and '.'.
    auto rows = [&](int top, int y0, int y1) {
        std::string drawn;
        for (int y = top + y0; y < top + y1; ++y) {
            for (int x = 0; x < 16; ++x)
                drawn += image.pixelColor(x, y) != background ? '#' : '.';
            drawn += '|';
        }
        return drawn;
    };
    struct Case {
        const char* name;
        int row;
        std::string ink;  // the underline's row and the two below it
    };
    const Case cases[] = {
        // Dots one line wide, two apart, from each cell's left edge.
        {"dotted", 0, "#..#..#.#..#..#.|................|................|"},
        // Dashes and gaps of two.
        {"dashed", 1, "##..##..##..##..|................|................|"},
        // A second line one line width and one point lower.
        {"double", 2, "################|................|################|"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rows(c.row * 17, underline, underline + 3), c.ink) << c.name;
        EXPECT_EQ(rows(c.row * 17, underline - 1, underline), std::string(16, '.') + "|")
            << c.name << ": nothing above";
    }
}

TEST_F(ViewScreen, BlockEdgesWidenToPixelsUnlessAntialiasedAndPowerlineShapesCoverTheirSeam) {
    // A lower half block: its top edge at 8.5 of 17 points.
    view.feed("\x1b[?25l\x1b[31m\u2584\r\n \ue0b0 \ue0b2");
    const QColor red = palette(1);
    const QColor background = view.colors().nativeBackground;
    QImage image = shot();
    EXPECT_EQ(image.pixelColor(3, 8), red) << "widened to the whole pixel row";
    EXPECT_EQ(image.pixelColor(3, 7), background);
    RowSettings settings = view.rowSettings();
    settings.antiAliasCustomBlockGlyphs = true;
    view.setRowSettings(settings);
    image = shot();
    const QColor edge = image.pixelColor(3, 8);
    EXPECT_NE(edge, red) << "half covered";
    EXPECT_NE(edge, background) << "half covered";
    EXPECT_EQ(image.pixelColor(3, 9), red);
    // Row 1: the right-pointing shape in column 1 reaches one pixel into column 0, the
    // left-pointing one in column 3 one pixel into column 4, over the whole row.
    for (int y = 17; y < 34; ++y) {
        EXPECT_EQ(image.pixelColor(7, y), red) << y;
        EXPECT_EQ(image.pixelColor(6, y), background) << y;
        EXPECT_EQ(image.pixelColor(32, y), red) << y;
        EXPECT_EQ(image.pixelColor(33, y), background) << y;
    }
}

TEST_F(ViewScreen, DrawsTheCursorAsABlockWithItsCharacterInverted) {
    view.feed("ab\r\n\x1b[1;2H");
    view.caretView().tracksFocus = false;  // drawn as focused
    const QImage image = shot();
    const QColor background = view.colors().nativeBackground;
    const QColor text = view.colors().nativeForeground;
    EXPECT_EQ(image.pixelColor(8, 0), text);
    EXPECT_EQ(image.pixelColor(15, 16), text);
    EXPECT_EQ(image.pixelColor(7, 0), background);
    EXPECT_EQ(image.pixelColor(16, 0), background);
    // The "b" under it is drawn in the background colour.
    EXPECT_GT(inkIn(image, 1, 0, text), 10);
    view.feed("\x1b[?25l");
    EXPECT_EQ(shot().pixelColor(8, 0), background);
}

TEST_F(ViewScreen, DrawsBoxAndBlockGlyphsOnThePixelGridWhenAsked) {
    view.feed("\x1b[?25l\u2500\u2500\u2588\u2580");
    const QImage image = shot();
    const QColor background = view.colors().nativeBackground;
    const QColor text = view.colors().nativeForeground;
    // Two line cells join into one row of pixels 16 wide; the full block fills its cell.
    const int lineRow = 8;  // (17 - 1) / 2
    for (int x = 0; x < 16; ++x)
        EXPECT_EQ(image.pixelColor(x, lineRow), text) << x;
    EXPECT_EQ(inkIn(image, 0, 0, background), 8);
    EXPECT_EQ(inkIn(image, 2, 0, text), 0);
    EXPECT_EQ(image.pixelColor(24, 0), text);
    EXPECT_EQ(image.pixelColor(24, 9), background) << "the upper half block";

    RowSettings fromFontSettings = view.rowSettings();
    fromFontSettings.customBlockGlyphs = false;
    view.setRowSettings(fromFontSettings);
    const QImage fromFont = shot();
    EXPECT_NE(fromFont.copy(0, 0, 32, 17), image.copy(0, 0, 32, 17));
}

// The owner's side: what the view reported.
struct RecordingOwner : TerminalViewDelegate {
    std::string sent;
    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
    std::vector<std::string> titles;
    void send(TerminalView&, ByteView data) override {
        sent.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    void sizeChanged(TerminalView&, std::int64_t cols, std::int64_t rows) override {
        sizes.emplace_back(cols, rows);
    }
    void setTerminalTitle(TerminalView&, std::string_view title) override {
        titles.emplace_back(title);
    }
};

TEST_F(ViewScreen, ReportsToItsOwnerAndAnswersSizeQueriesInDevicePixels) {
    auto owner = std::make_shared<RecordingOwner>();
    view.setTerminalDelegate(owner);
    shot();
    EXPECT_EQ(owner->sizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 3}}));
    view.feed("\x1b[14t\x1b[16t\x1b[18t\x1b]2;hello\x07");
    EXPECT_EQ(owner->sent, "\x1b[4;51;80t\x1b[6;17;8t\x1b[8;3;10t");
    EXPECT_EQ(owner->titles, std::vector<std::string>{"hello"});
    view.resize(80, 51);
    view.resize(100, 51);
    shot();
    EXPECT_EQ(owner->sizes.back(), (std::pair<std::int64_t, std::int64_t>{12, 3}));
    EXPECT_EQ(owner->sizes.size(), 2u) << "an unchanged size is not reported";
}

TEST_F(ViewScreen, AnswersTheWindowsStateAndPositionInDevicePixels) {
    auto owner = std::make_shared<RecordingOwner>();
    view.setTerminalDelegate(owner);
    view.move(30, 40);
    struct Case {
        const char* name;
        Qt::WindowStates state;
        double scale;
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"open", Qt::WindowNoState, 1, "\x1b[11t", "\x1b[1t"},
        {"minimised", Qt::WindowMinimized, 1, "\x1b[11t", "\x1b[2t"},
        {"maximised is open", Qt::WindowMaximized, 1, "\x1b[11t", "\x1b[1t"},
        {"position", Qt::WindowNoState, 1, "\x1b[13t", "\x1b[3;30;40t"},
        {"position at scale 2", Qt::WindowNoState, 2, "\x1b[13t", "\x1b[3;60;80t"},
        {"8-bit", Qt::WindowMinimized, 1, "\x1b G\x1b[11t\x1b[13t\x1b F",
         "\x9b"
         "2t\x9b"
         "3;30;40t"},
    };
    for (const Case& c : cases) {
        view.setWindowState(c.state);
        view.setBackingScaleFactorOverride(c.scale);
        owner->sent.clear();
        view.feed(c.request);
        EXPECT_EQ(owner->sent, c.reply) << c.name;
    }
}

TEST_F(ViewScreen, ProgramColoursAreAnsweredAndPutBackAsTheViewDrawsThem) {
    auto owner = std::make_shared<RecordingOwner>();
    view.setTerminalDelegate(owner);
    const QColor text = view.colors().nativeForeground;
    const QColor background = view.colors().nativeBackground;
    // The query below ends with BEL, and so does each answer.
    const auto answer = [](const QColor& color, int code) {
        return "\x1b]" + std::to_string(code) + ";" + fromQColor(color).formatAsXcolor() + "\x07";
    };
    const std::string ownColours = answer(text, 10) + answer(background, 11);
    view.feed("\x1b[?25l\u2588\x1b]10;?;?\x07");
    EXPECT_EQ(owner->sent, ownColours) << "the colours the view draws with";
    // Cell 0 holds a full block in the text colour, cell 1 shows the background.
    const auto drawn = [&] {
        const QImage image = shot();
        return std::pair{image.pixelColor(3, 8), image.pixelColor(11, 8)};
    };
    ASSERT_EQ(drawn(), (std::pair{text, background}));
    view.feed("\x1b]10;#ff0000\x07\x1b]11;#0000ff\x07");
    EXPECT_EQ(drawn(), (std::pair{QColor(Qt::red), QColor(Qt::blue)}));
    owner->sent.clear();
    view.feed("\x1b]110\x07\x1b]111\x1b\\\x1b]10;?;?\x07");
    EXPECT_EQ(drawn(), (std::pair{text, background}));
    EXPECT_EQ(owner->sent, ownColours);
}

TEST(ViewAtScaleTwo, AnswersSizeQueriesInDevicePixelsOfTheScale) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    // DejaVu Sans Mono at 12 points: an advance of 7.22 rounds to 7 at scale 2; a line of
    // 13.97 points spaced by 1.1 rounds up to 16.
    TerminalView view(FontSet::match("DejaVu Sans Mono", 12),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()));
    view.setLineSpacing(1.1);
    view.setBackingScaleFactorOverride(2);
    ASSERT_EQ(view.cellDimension(), QSizeF(7, 16));
    view.resize(80 * 7, 24 * 16);
    view.grab();
    ASSERT_EQ(view.getTerminal().cols(), 80);
    ASSERT_EQ(view.getTerminal().rows(), 24);
    auto owner = std::make_shared<RecordingOwner>();
    view.setTerminalDelegate(owner);
    view.feed("\x1b[14t\x1b[16t");
    EXPECT_EQ(owner->sent, "\x1b[4;768;1120t\x1b[6;32;14t");
}

TEST_F(ViewScreen, AFontChangeSoftResetsOnlyWhenTheCellCountChanges) {
    shot();
    view.feed("\x1b[4h");      // insert mode, which a soft reset ends
    view.setLineSpacing(1.1);  // 16.3 × 1.1 rounds up to 18: 2 rows in 51 points
    EXPECT_EQ(view.cellDimension().height(), 18);
    EXPECT_EQ(view.getTerminal().rows(), 2);
    EXPECT_FALSE(view.getTerminal().insertMode) << "the row count changed";
    view.feed("\x1b[4h");
    view.setLineSpacing(1.15);  // 19 points: 2 rows still
    EXPECT_EQ(view.cellDimension().height(), 19);
    EXPECT_EQ(view.getTerminal().rows(), 2);
    EXPECT_TRUE(view.getTerminal().insertMode) << "the same size keeps the program's modes";
}

TEST_F(ViewScreen, CoalescesRedrawsToOnePerFrame) {
    using namespace std::chrono_literals;
    shot();  // the widget takes its size
    view.getTerminal().clearUpdateRange();
    view.feed("a");
    view.feed("\r\nb");
    EXPECT_TRUE(view.pendingDisplay());
    advance(16ms);
    EXPECT_TRUE(view.pendingDisplay()) << "not before 16.67 ms";
    advance(670us);
    EXPECT_FALSE(view.pendingDisplay());
    // Rows 0 and 1 changed: they and one row more are repainted.
    EXPECT_EQ(view.lastDisplayRect(), QRect(0, 0, 80, 51));
    // Each write marks the rows it touched and the cursor's; the rows sit in the same place.
    view.feed("\x1b[1;1Hc");
    advance(view.refreshDelay);
    view.feed("x");
    advance(view.refreshDelay);
    EXPECT_EQ(view.lastDisplayRect(), QRect(0, 0, 80, 34)) << "row 0 and one row more";
    view.feed("\x1b[3;1H");
    advance(view.refreshDelay);
    view.feed("d");
    advance(view.refreshDelay);
    EXPECT_EQ(view.lastDisplayRect(), QRect(0, 34, 80, 17)) << "the last row: to the bottom edge";

    // Held back while the program synchronises its output, drawn when it ends.
    view.feed("\x1b[?2026h");
    advance(view.refreshDelay);
    view.feed("e");
    EXPECT_FALSE(view.pendingDisplay());
    advance(view.refreshDelay);
    view.feed("\x1b[?2026l");
    EXPECT_TRUE(view.pendingDisplay());
    advance(view.refreshDelay);
    EXPECT_FALSE(view.pendingDisplay());
    EXPECT_FALSE(view.lastDisplayRect().isEmpty());
}

}  // namespace
}  // namespace corvane::termloom::view
