// Screens drawn by termloom-replay --png, at 1 and 2 device pixels per point, against the
// committed images of the same fixtures (tests/goldens: FIXTURE.bin, FIXTURE-N.png), by QPainter
// and by the GPU renderer on a headless OpenGL context. A fixture the GPU draws to rules of its
// own has a GPU image of its own (FIXTURE-gpu-N.png): "colours", whose curly underline the GPU
// draws as a staircase, not a smooth wave.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QColor>
#include <QImage>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Fixture {
    const char* name;
    int rows, cols;
    bool focused = false;
    bool ownGpuGolden = false;
    // Differing pixels one cell of the GPU's drawing may hold at scales 1 and 2: its glyph
    // edges and scaled images antialias a little differently from QPainter's. Each is the most
    // a cell differs by today with a little room; QPainter draws the goldens exactly.
    int gpuPerCell[2] = {4, 4};
};

const Fixture fixtures[] = {{"colours", 4, 48, false, true},
                            {"images", 5, 30, false, false, {35, 78}},
                            {"lines", 5, 24, false, false, {18, 12}},
                            {"caret-focused", 2, 12, true, false, {4, 43}}};

std::string goldenPath(const Fixture& fixture, int scale, bool gpu) {
    return std::string(VIEW_GOLDENS) + "/" + fixture.name +
           (gpu && fixture.ownGpuGolden ? "-gpu-" : "-") + std::to_string(scale) + ".png";
}

// The fixture's final screen as termloom-replay draws it; a null image when it could not.
QImage replayed(const Fixture& fixture, int scale, bool gpu) {
    const std::string drawn = "/tmp/view-golden-" + std::to_string(getpid()) + "-" + fixture.name +
                              "-" + std::to_string(scale) + ".png";
    const std::string command = std::string(TERMLOOM_REPLAY) + " " + std::to_string(fixture.rows) +
                                " " + std::to_string(fixture.cols) + " " + VIEW_GOLDENS + "/" +
                                fixture.name + ".bin --png " + drawn + " --scale " +
                                std::to_string(scale) + (fixture.focused ? " --focused" : "") +
                                (gpu ? " --gpu" : "") + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const QImage made(QString::fromStdString(drawn));
    std::remove(drawn.c_str());
    return made.convertToFormat(QImage::Format_RGB32);
}

// The cell of a screen that differs most from its golden: how many of its pixels differ by more
// than 8 in any channel. A whole-screen share would let one missing letter through; a cell's
// count catches it while the antialiasing of a glyph's edge stays within the bound.
struct WorstCell {
    int row = 0, col = 0;
    int differing = 0;
};

WorstCell worstCell(const QImage& drawn, const QImage& golden, int rows, int cols) {
    const int cellWidth = golden.width() / cols, cellHeight = golden.height() / rows;
    std::vector<int> counts(static_cast<std::size_t>(rows * cols), 0);
    for (int y = 0; y < golden.height(); ++y) {
        for (int x = 0; x < golden.width(); ++x) {
            const QRgb a = drawn.pixel(x, y);
            const QRgb b = golden.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8 ||
                std::abs(qBlue(a) - qBlue(b)) > 8) {
                // Pixels past the last whole cell belong to the last row or column.
                const int row = std::min(y / cellHeight, rows - 1);
                const int col = std::min(x / cellWidth, cols - 1);
                ++counts[static_cast<std::size_t>(row * cols + col)];
            }
        }
    }
    WorstCell worst;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            const int count = counts[static_cast<std::size_t>(row * cols + col)];
            if (count > worst.differing) worst = {row, col, count};
        }
    }
    return worst;
}

int allowedPerCell(const Fixture& fixture, bool gpu, int scale) {
    return gpu ? fixture.gpuPerCell[scale - 1] : 0;
}

// Every fixture at scales 1 and 2 against its golden, drawn by QPainter or the GPU.
void expectGoldensMatch(bool gpu) {
    for (const Fixture& fixture : fixtures) {
        for (int scale : {1, 2}) {
            const std::string golden = goldenPath(fixture, scale, gpu);
            const QImage expected =
                QImage(QString::fromStdString(golden)).convertToFormat(QImage::Format_RGB32);
            const QImage made = replayed(fixture, scale, gpu);
            ASSERT_FALSE(expected.isNull()) << golden;
            ASSERT_EQ(made.size(), expected.size()) << golden;
            const WorstCell worst = worstCell(made, expected, fixture.rows, fixture.cols);
            EXPECT_LE(worst.differing, allowedPerCell(fixture, gpu, scale))
                << golden << ": cell " << worst.row << "," << worst.col;
        }
    }
}

TEST(Goldens, ReplayedScreensEqualTheCommittedImages) {
    expectGoldensMatch(false);
}

TEST(Goldens, TheGpuRendererDrawsTheCommittedImages) {
    // Rows of double size draw glyphs and symbols rasterised at their size, as QPainter does,
    // instead of stretching them.
    expectGoldensMatch(true);
}

// The comparison itself: today's drawing of "focus bold / green" with one cell painted over in
// the background colour fails it, on both paths and at both scales.
TEST(Goldens, ADrawingMissingOneGlyphOrTheCaretFails) {
    const Fixture& caret = fixtures[3];
    struct Blanked {
        const char* what;
        int row, col;
    };
    const Blanked cases[] = {{"the caret on 'c'", 0, 2},
                             {"the 'f' of focus", 0, 0},
                             {"the 'l' of bold", 0, 8},
                             {"the 'e' of green", 1, 2}};
    for (bool gpu : {false, true}) {
        for (int scale : {1, 2}) {
            const QImage expected = QImage(QString::fromStdString(goldenPath(caret, scale, gpu)))
                                        .convertToFormat(QImage::Format_RGB32);
            const QImage made = replayed(caret, scale, gpu);
            ASSERT_EQ(made.size(), expected.size());
            const int cellWidth = made.width() / caret.cols,
                      cellHeight = made.height() / caret.rows;
            // The last cell of the first row is empty: its colour is the background's.
            const QColor background = made.pixelColor(made.width() - 1, 0);
            for (const Blanked& blanked : cases) {
                QImage broken = made;
                for (int y = blanked.row * cellHeight; y < (blanked.row + 1) * cellHeight; ++y)
                    for (int x = blanked.col * cellWidth; x < (blanked.col + 1) * cellWidth; ++x)
                        broken.setPixelColor(x, y, background);
                const WorstCell worst = worstCell(broken, expected, caret.rows, caret.cols);
                EXPECT_GT(worst.differing, allowedPerCell(caret, gpu, scale))
                    << blanked.what << (gpu ? " (GPU)" : " (QPainter)") << " at scale " << scale;
                EXPECT_EQ(std::pair(worst.row, worst.col), std::pair(blanked.row, blanked.col))
                    << blanked.what << ": " << worst.differing << " pixels";
            }
        }
    }
}

}  // namespace
