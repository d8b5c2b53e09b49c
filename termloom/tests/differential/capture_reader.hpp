// Reads what "tmux capture-pane -p -e" prints into a screen snapshot, so that a screen drawn by
// tmux can be compared cell by cell with one read from the engine.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/unicode.hpp"
#include "screen_snapshot.hpp"

namespace corvane::termloom::differential {

// One SGR parameter with its colon-separated sub-parameters.
using SgrGroup = std::vector<int>;

// Applies the SGR groups of one "ESC [ ... m" that capture-pane -e writes.
inline void applySgr(SnapshotCell& pen, const std::vector<SgrGroup>& groups) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const SgrGroup& group = groups[i];
        const int v = group[0];
        // 38/48 with 5;n or 2;r;g;b, as separate parameters or as sub-parameters.
        auto extended = [&](CellColor& target) {
            std::vector<int> p(group.begin() + 1, group.end());
            if (p.empty()) {
                for (std::size_t j = i + 1; j < groups.size() && j < i + 5; ++j)
                    p.push_back(groups[j][0]);
                const std::size_t used = !p.empty() && p[0] == 5 ? 2 : 4;
                i += std::min(used, p.size());
            } else if (p.size() == 5 && p[0] == 2) {
                p.erase(p.begin() + 1);  // the colour space
            }
            if (p.size() >= 2 && p[0] == 5) target = CellColor::indexed(p[1]);
            if (p.size() >= 4 && p[0] == 2) target = CellColor::rgb(p[1], p[2], p[3]);
        };
        if (v == 0) {
            pen = SnapshotCell{};
        } else if (v == 1) {
            pen.bold = true;
        } else if (v == 2) {
            pen.dim = true;
        } else if (v == 3) {
            pen.italic = true;
        } else if (v == 4) {
            pen.underline = group.size() < 2 || group[1] != 0;
        } else if (v == 5) {
            pen.blink = true;
        } else if (v == 7) {
            pen.inverse = true;
        } else if (v == 8) {
            pen.invisible = true;
        } else if (v == 9) {
            pen.strike = true;
        } else if (v == 22) {
            pen.bold = pen.dim = false;
        } else if (v == 23) {
            pen.italic = false;
        } else if (v == 24) {
            pen.underline = false;
        } else if (v == 25) {
            pen.blink = false;
        } else if (v == 27) {
            pen.inverse = false;
        } else if (v == 28) {
            pen.invisible = false;
        } else if (v == 29) {
            pen.strike = false;
        } else if (v >= 30 && v <= 37) {
            pen.fg = CellColor::indexed(v - 30);
        } else if (v == 38) {
            extended(pen.fg);
        } else if (v == 39) {
            pen.fg = {};
        } else if (v >= 40 && v <= 47) {
            pen.bg = CellColor::indexed(v - 40);
        } else if (v == 48) {
            extended(pen.bg);
        } else if (v == 49) {
            pen.bg = {};
        } else if (v == 58) {
            CellColor ignored;
            extended(ignored);  // underline colour: not compared
        } else if (v >= 90 && v <= 97) {
            pen.fg = CellColor::indexed(v - 90 + 8);
        } else if (v >= 100 && v <= 107) {
            pen.bg = CellColor::indexed(v - 100 + 8);
        }
    }
}

// Reads the output of capture-pane -p -e: rows of text with SGR sequences. The pen carries
// over from one row to the next, as tmux writes only the changes. Cells after the end of a
// captured row are blank with the default attributes.
inline Snapshot parseCapture(std::string_view capture, std::int64_t rows, std::int64_t cols) {
    Snapshot snapshot(rows, cols);
    SnapshotCell pen;
    std::int64_t row = 0;
    std::int64_t col = 0;
    std::size_t i = 0;
    while (i < capture.size() && row < rows) {
        const char c = capture[i];
        if (c == '\n') {
            ++row;
            col = 0;
            ++i;
        } else if (c == '\x1b' && i + 1 < capture.size() && capture[i + 1] == '[') {
            std::size_t end = i + 2;
            std::vector<SgrGroup> parameters{{0}};
            while (end < capture.size() &&
                   (std::isdigit(static_cast<unsigned char>(capture[end])) || capture[end] == ';' ||
                    capture[end] == ':')) {
                if (capture[end] == ';')
                    parameters.push_back({0});
                else if (capture[end] == ':')
                    parameters.back().push_back(0);
                else
                    parameters.back().back() = parameters.back().back() * 10 + (capture[end] - '0');
                ++end;
            }
            if (end < capture.size() && capture[end] == 'm') applySgr(pen, parameters);
            i = end + 1;
        } else if (c == '\x1b') {
            i += 2;  // another escape (character set switches): not part of the cells
        } else {
            std::size_t next = i;
            const std::optional<char32_t> scalar = utf8::decodeNext(capture, next);
            if (!scalar) {
                ++i;
                continue;
            }
            const int width = UnicodeUtil::columnWidth(*scalar);
            if (width == 0 && col > 0) {
                // A combining mark joins the character before it.
                std::int64_t base = col - 1;
                if (snapshot.cells[row][base].text.empty() && base > 0) --base;
                utf8::append(snapshot.cells[row][base].text, *scalar);
            } else if (col < cols) {
                SnapshotCell cell = pen;
                cell.text.clear();
                utf8::append(cell.text, *scalar);
                snapshot.cells[row][col++] = cell;
                if (width == 2 && col < cols) {
                    SnapshotCell half = pen;
                    half.text.clear();
                    snapshot.cells[row][col++] = half;
                }
            }
            i = next;
        }
    }
    return snapshot;
}

}  // namespace corvane::termloom::differential
