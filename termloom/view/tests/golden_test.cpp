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
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

using corvane::termloom::BufferLine;
using corvane::termloom::Terminal;
using corvane::termloom::TerminalDelegate;
using corvane::termloom::TerminalOptions;

// A block of cells: `rows` × `cols` from (row, col).
struct Cells {
    int row = 0, col = 0, rows = 1, cols = 1;
    bool contains(int r, int c) const {
        return r >= row && r < row + rows && c >= col && c < col + cols;
    }
};

// Differing pixels one cell of the GPU's drawing may hold, by what the cell shows: its glyph
// edges, its scaled images and its caret antialias a little differently from QPainter's. Each
// is bounded on its own, so that the room a caret or an image needs is no room for a missing or
// wrong glyph; QPainter draws the goldens exactly.
struct CellBounds {
    int text = 4, image = 4, caret = 4;
};

struct Fixture {
    const char* name;
    int rows, cols;
    bool focused = false;
    bool ownGpuGolden = false;
    // The cells under the caret and those an image covers (text on them included).
    Cells caret;
    std::vector<Cells> images;
    CellBounds gpu[2];  // at scales 1 and 2
};

// The bounds are today's figures with a little room. The GPU draws an unfocused caret's box
// a little apart, and a focused block at scale 2 one pixel wider, into the next cell.
const Fixture fixtures[] = {
    {"colours", 4, 48, false, true, {3, 0}, {}, {{2, 2, 2}, {2, 2, 2}}},
    {"images",
     5,
     30,
     false,
     false,
     {4, 3},
     {{0, 0, 1, 5}, {0, 9, 1, 4}, {0, 16, 1, 4}, {2, 0, 2, 4}},
     {{2, 2, 34}, {2, 2, 72}}},
    // The caret follows "wide" on a row of double width: two cells.
    {"lines", 5, 24, false, false, {4, 16, 1, 2}, {}, {{4, 2, 18}, {12, 2, 2}}},
    {"caret-focused", 2, 12, true, false, {0, 2, 1, 2}, {}, {{2, 2, 2}, {6, 2, 40}}}};

enum class Kind { text, image, caret };

Kind kindOf(const Fixture& fixture, int row, int col) {
    if (fixture.caret.contains(row, col)) return Kind::caret;
    for (const Cells& image : fixture.images)
        if (image.contains(row, col)) return Kind::image;
    return Kind::text;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::text:
            return "text";
        case Kind::image:
            return "image";
        case Kind::caret:
            return "caret";
    }
    return "";
}

int allowedInCell(const Fixture& fixture, bool gpu, int scale, int row, int col) {
    if (!gpu) return 0;
    const CellBounds& bounds = fixture.gpu[scale - 1];
    switch (kindOf(fixture, row, col)) {
        case Kind::text:
            return bounds.text;
        case Kind::image:
            return bounds.image;
        case Kind::caret:
            return bounds.caret;
    }
    return 0;
}

std::string goldenPath(const Fixture& fixture, int scale, bool gpu) {
    return std::string(VIEW_GOLDENS) + "/" + fixture.name +
           (gpu && fixture.ownGpuGolden ? "-gpu-" : "-") + std::to_string(scale) + ".png";
}

QImage golden(const Fixture& fixture, int scale, bool gpu) {
    return QImage(QString::fromStdString(goldenPath(fixture, scale, gpu)))
        .convertToFormat(QImage::Format_RGB32);
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The screen that termloom-replay draws from `bytes`; a null image when it could not. Each
// drawing is made once per run of the suite: the tests below share them.
QImage replayed(const Fixture& fixture, const std::string& bytes, int scale, bool gpu) {
    static std::map<std::string, QImage> made;
    const std::string key = std::string(fixture.name) + "|" + std::to_string(scale) + "|" +
                            (gpu ? "gpu" : "qpainter") + "|" + bytes;
    if (auto found = made.find(key); found != made.end()) return found->second;
    const std::string base = "/tmp/view-golden-" + std::to_string(getpid()) + "-" + fixture.name +
                             "-" + std::to_string(scale);
    std::ofstream(base + ".bin", std::ios::binary) << bytes;
    const std::string command = std::string(TERMLOOM_REPLAY) + " " + std::to_string(fixture.rows) +
                                " " + std::to_string(fixture.cols) + " " + base + ".bin --png " +
                                base + ".png --scale " + std::to_string(scale) +
                                (fixture.focused ? " --focused" : "") + (gpu ? " --gpu" : "") +
                                " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const QImage drawn =
        QImage(QString::fromStdString(base + ".png")).convertToFormat(QImage::Format_RGB32);
    std::remove((base + ".bin").c_str());
    std::remove((base + ".png").c_str());
    return made[key] = drawn;
}

QImage replayed(const Fixture& fixture, int scale, bool gpu) {
    return replayed(fixture, fileBytes(std::string(VIEW_GOLDENS) + "/" + fixture.name + ".bin"),
                    scale, gpu);
}

bool differs(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8 ||
           std::abs(qBlue(a) - qBlue(b)) > 8;
}

// How many pixels of each cell differ by more than 8 in any channel, row by row. A whole-screen
// share would let one missing letter through; a cell's count catches it while the
// antialiasing of a glyph's edge stays within the bound. Pixels past the last whole cell
// belong to the last row or column.
std::vector<int> differingPerCell(const QImage& drawn, const QImage& golden, int rows, int cols) {
    const int cellWidth = golden.width() / cols, cellHeight = golden.height() / rows;
    std::vector<int> counts(static_cast<std::size_t>(rows * cols), 0);
    for (int y = 0; y < golden.height(); ++y) {
        for (int x = 0; x < golden.width(); ++x) {
            if (!differs(drawn.pixel(x, y), golden.pixel(x, y))) continue;
            const int row = std::min(y / cellHeight, rows - 1);
            const int col = std::min(x / cellWidth, cols - 1);
            ++counts[static_cast<std::size_t>(row * cols + col)];
        }
    }
    return counts;
}

// The cell that is furthest over its bound, or least under it.
struct WorstCell {
    int row = 0, col = 0;
    int differing = 0, allowed = 0;
};

WorstCell worstCell(const Fixture& fixture, bool gpu, int scale, const QImage& drawn,
                    const QImage& golden) {
    const std::vector<int> counts = differingPerCell(drawn, golden, fixture.rows, fixture.cols);
    WorstCell worst{0, 0, 0, allowedInCell(fixture, gpu, scale, 0, 0)};
    for (int row = 0; row < fixture.rows; ++row) {
        for (int col = 0; col < fixture.cols; ++col) {
            const int count = counts[static_cast<std::size_t>(row * fixture.cols + col)];
            const int allowed = allowedInCell(fixture, gpu, scale, row, col);
            if (count - allowed > worst.differing - worst.allowed)
                worst = {row, col, count, allowed};
        }
    }
    return worst;
}

// Every fixture at scales 1 and 2 against its golden, drawn by QPainter or the GPU.
void expectGoldensMatch(bool gpu) {
    for (const Fixture& fixture : fixtures) {
        for (int scale : {1, 2}) {
            const QImage expected = golden(fixture, scale, gpu);
            const QImage made = replayed(fixture, scale, gpu);
            ASSERT_FALSE(expected.isNull()) << goldenPath(fixture, scale, gpu);
            ASSERT_EQ(made.size(), expected.size()) << goldenPath(fixture, scale, gpu);
            const WorstCell worst = worstCell(fixture, gpu, scale, made, expected);
            EXPECT_LE(worst.differing, worst.allowed)
                << goldenPath(fixture, scale, gpu) << ": "
                << kindName(kindOf(fixture, worst.row, worst.col)) << " cell " << worst.row << ","
                << worst.col;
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

// The fixture's bytes with look-alike glyphs swapped in its text, outside its control
// sequences: E and F, n and h, and ─ and the space.
std::string withLookAlikesSwapped(std::string_view bytes) {
    static constexpr std::string_view line = "\u2500";
    std::string swapped;
    for (std::size_t i = 0; i < bytes.size();) {
        const char byte = bytes[i];
        if (byte == '\x1b' && i + 1 < bytes.size()) {
            // A control sequence, whole: CSI up to its final byte; OSC, DCS and APC up to their
            // terminator; any other up to its final byte.
            std::size_t end = i + 2;
            const char kind = bytes[i + 1];
            if (kind == '[') {
                while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e))
                    ++end;
                ++end;
            } else if (kind == ']' || kind == 'P' || kind == '_') {
                while (end < bytes.size() && bytes[end] != '\a' &&
                       !(bytes[end] == '\x1b' && end + 1 < bytes.size() && bytes[end + 1] == '\\'))
                    ++end;
                end += end < bytes.size() && bytes[end] == '\a' ? 1 : 2;
            } else {
                while (end - 1 < bytes.size() && bytes[end - 1] >= 0x20 && bytes[end - 1] <= 0x2f)
                    ++end;
            }
            end = std::min(end, bytes.size());
            swapped.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        if (bytes.substr(i, line.size()) == line) {
            swapped += ' ';
            i += line.size();
            continue;
        }
        switch (byte) {
            case 'E':
                swapped += 'F';
                break;
            case 'F':
                swapped += 'E';
                break;
            case 'n':
                swapped += 'h';
                break;
            case 'h':
                swapped += 'n';
                break;
            case ' ':
                swapped += line;
                break;
            default:
                swapped += byte;
                break;
        }
        ++i;
    }
    return swapped;
}

// A terminal's owner that hears nothing: the screens below are only read.
struct Silent : TerminalDelegate {
    void send(Terminal&, corvane::ByteView) override {}
};

// The cells (row, column as drawn) whose character differs between the screens that the two
// streams leave; a character of a row of double size is drawn over two cells.
std::set<std::pair<int, int>> cellsWhoseCharacterDiffers(const Fixture& fixture,
                                                         const std::string& first,
                                                         const std::string& second) {
    const auto screen = [&](const std::string& bytes) {
        auto delegate = std::make_shared<Silent>();
        TerminalOptions options;
        options.rows = fixture.rows;
        options.cols = fixture.cols;
        Terminal terminal(delegate, options);
        terminal.feed(bytes);
        std::map<std::pair<int, int>, std::int32_t> codes;
        auto& buffer = terminal.buffer();
        for (int row = 0; row < fixture.rows; ++row) {
            const BufferLine& line = buffer.lines()[buffer.yDisp() + row];
            const int across = line.renderMode == BufferLine::RenderLineMode::single ? 1 : 2;
            for (int col = 0; col * across < fixture.cols && col < line.capacity(); ++col)
                for (int part = 0; part < across; ++part)
                    codes[{row, col * across + part}] = line[col].code;
        }
        return codes;
    };
    const auto a = screen(first);
    const auto b = screen(second);
    std::set<std::pair<int, int>> differing;
    for (const auto& [cell, code] : a) {
        const auto other = b.find(cell);
        if (other == b.end() || other->second != code) differing.insert(cell);
    }
    return differing;
}

// The comparison itself, on every fixture, both paths and both scales: today's drawing with any
// one cell that shows text or the caret painted over in the background colour fails it, and so
// does the drawing of the fixture with its look-alike glyphs swapped, in each cell it changes.
TEST(Goldens, ADrawingMissingOneGlyphOrTheCaretFails) {
    for (const Fixture& fixture : fixtures) {
        const std::string bytes =
            fileBytes(std::string(VIEW_GOLDENS) + "/" + fixture.name + ".bin");
        const std::string swappedBytes = withLookAlikesSwapped(bytes);
        const std::set<std::pair<int, int>> swappedCells =
            cellsWhoseCharacterDiffers(fixture, bytes, swappedBytes);
        ASSERT_FALSE(swappedCells.empty()) << fixture.name;
        for (bool gpu : {false, true}) {
            for (int scale : {1, 2}) {
                const std::string where = std::string(fixture.name) +
                                          (gpu ? " (GPU)" : " (QPainter)") + " at scale " +
                                          std::to_string(scale);
                const QImage expected = golden(fixture, scale, gpu);
                const QImage made = replayed(fixture, scale, gpu);
                ASSERT_EQ(made.size(), expected.size()) << where;
                const int cellWidth = made.width() / fixture.cols;
                const int cellHeight = made.height() / fixture.rows;
                // The top right cell is empty in every fixture: its colour is the background's.
                const QRgb background = expected.pixel(expected.width() - 1, 0);
                int blanked = 0;
                for (int row = 0; row < fixture.rows; ++row) {
                    for (int col = 0; col < fixture.cols; ++col) {
                        if (kindOf(fixture, row, col) == Kind::image) continue;
                        const QRect cell(col * cellWidth, row * cellHeight, cellWidth, cellHeight);
                        // A cell that holds no more than its bound of drawn pixels, a neighbour's
                        // underline or edge reaching in, could not be told missing.
                        int drawn = 0;
                        for (int y = cell.top(); y <= cell.bottom(); ++y)
                            for (int x = cell.left(); x <= cell.right(); ++x)
                                drawn += differs(expected.pixel(x, y), background) ? 1 : 0;
                        if (drawn <= allowedInCell(fixture, gpu, scale, row, col)) continue;
                        ++blanked;
                        QImage broken = made;
                        for (int y = cell.top(); y <= cell.bottom(); ++y)
                            for (int x = cell.left(); x <= cell.right(); ++x)
                                broken.setPixel(x, y, background);
                        const int differing = differingPerCell(
                            broken, expected, fixture.rows,
                            fixture.cols)[static_cast<std::size_t>(row * fixture.cols + col)];
                        EXPECT_GT(differing, allowedInCell(fixture, gpu, scale, row, col))
                            << where << ": blanked " << kindName(kindOf(fixture, row, col))
                            << " cell " << row << "," << col;
                    }
                }
                EXPECT_GT(blanked, 0) << where;
                // Each cell whose character the swap changes differs from the golden beyond its
                // bound, unless an image over the text hides the character (QPainter's drawing
                // of that cell stays the same).
                const QImage swapped = replayed(fixture, swappedBytes, scale, gpu);
                ASSERT_EQ(swapped.size(), expected.size()) << where;
                const std::vector<int> against =
                    differingPerCell(swapped, expected, fixture.rows, fixture.cols);
                const std::vector<int> shown =
                    differingPerCell(replayed(fixture, swappedBytes, scale, false),
                                     replayed(fixture, scale, false), fixture.rows, fixture.cols);
                for (const auto& [row, col] : swappedCells) {
                    if (shown[static_cast<std::size_t>(row * fixture.cols + col)] == 0) continue;
                    EXPECT_GT(against[static_cast<std::size_t>(row * fixture.cols + col)],
                              allowedInCell(fixture, gpu, scale, row, col))
                        << where << ": swapped " << kindName(kindOf(fixture, row, col)) << " cell "
                        << row << "," << col;
                }
            }
        }
    }
}

}  // namespace
