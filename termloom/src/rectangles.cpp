// Rectangular area operations: copy (DECCRA), fill (DECFRA), erase (DECERA), selective erase
// (DECSERA) and the checksum report (DECRQCRA). They write cells of the active buffer directly,
// never scroll, never move the cursor and mark no row for refresh.
#include <fmt/format.h>

#include <vector>

#include "corvane/termloom/terminal.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

using detail::collectIs;
using detail::listText;

namespace {

// A parameter that is present and not 0, else `fallback`.
std::int64_t orDefault(std::span<const int> p, std::size_t index, std::int64_t fallback) {
    return index < p.size() && p[index] != 0 ? p[index] : fallback;
}

// A parameter that is present and at least 1, else 1.
std::int64_t atLeastOne(std::span<const int> p, std::size_t index) {
    return index < p.size() && p[index] >= 1 ? p[index] : 1;
}

}  // namespace

std::optional<ScreenRectangle> Terminal::getRectangleFromRequest(std::span<const int> p) const {
    std::int64_t top = atLeastOne(p, 0);
    std::int64_t left = atLeastOne(p, 1);
    std::int64_t bottom = std::min(orDefault(p, 2, rows_), rows_);
    std::int64_t right = std::min(orDefault(p, 3, cols_), cols_);
    if (originMode) {
        // The left margin counts only while left and right margins are on, as for the cursor.
        const std::int64_t marginLeft = marginMode ? buffer_->marginLeft() : 0;
        top += buffer_->scrollTop();
        bottom += buffer_->scrollTop();
        left += marginLeft;
        right += marginLeft;
    }
    if (bottom < top || right < left) return std::nullopt;
    return ScreenRectangle{std::min(top - 1, rows_ - 1), std::min(left - 1, cols_ - 1),
                           std::min(bottom - 1, rows_ - 1), std::min(right - 1, cols_ - 1)};
}

void Terminal::csiCopyRectangularArea(std::span<const int> p, ByteView collect) {
    if (!collectIs(collect, "$")) return;
    if (atLeastOne(p, 4) != 1 || atLeastOne(p, 7) != 1) return;
    const int source[4] = {static_cast<int>(atLeastOne(p, 0)), static_cast<int>(atLeastOne(p, 1)),
                           static_cast<int>(orDefault(p, 2, rows_)),
                           static_cast<int>(orDefault(p, 3, cols_))};
    const auto from = getRectangleFromRequest(source);
    if (!from) return;
    // The destination counts from the same origin as the source.
    const std::int64_t topOrigin = originMode ? buffer_->scrollTop() : 0;
    const std::int64_t leftOrigin = originMode && marginMode ? buffer_->marginLeft() : 0;
    const std::int64_t dt = std::min(atLeastOne(p, 5) - 1 + topOrigin, rows_ - 1);
    const std::int64_t dl = std::min(atLeastOne(p, 6) - 1 + leftOrigin, cols_ - 1);
    const std::int64_t width = std::min(from->right - from->left + 1, cols_ - dl);
    Buffer& buffer = *buffer_;
    auto& lines = buffer.lines();
    // The whole source is read first, so an overlapping destination sees the old contents.
    std::vector<std::vector<CharData>> copy;
    for (std::int64_t row = from->top; row <= from->bottom; ++row) {
        const std::int64_t index = buffer.yBase() + row;
        if (index >= lines.count()) break;
        const BufferLine& line = lines[index];
        std::vector<CharData>& cells = copy.emplace_back();
        for (std::int64_t j = 0; j < width; ++j)
            cells.push_back(line[from->left + j]);
    }
    for (std::size_t k = 0; k < copy.size(); ++k) {
        const std::int64_t row = dt + static_cast<std::int64_t>(k);
        if (row >= buffer.rows()) break;
        const std::int64_t index = buffer.yBase() + row;
        if (index >= lines.count()) break;
        BufferLine& line = lines[index];
        for (std::size_t j = 0; j < copy[k].size(); ++j)
            line.set(dl + static_cast<std::int64_t>(j), copy[k][j]);
    }
}

namespace {

// Writes `change(cell)` into every cell of `rectangle` of `buffer`, row by row.
template <class Change>
void forEachCell(Buffer& buffer, const ScreenRectangle& rectangle, Change change) {
    auto& lines = buffer.lines();
    for (std::int64_t row = rectangle.top; row <= rectangle.bottom; ++row) {
        const std::int64_t index = buffer.yBase() + row;
        if (index >= lines.count()) break;
        BufferLine& line = lines[index];
        for (std::int64_t col = rectangle.left; col <= rectangle.right; ++col)
            line.set(col, change(line[col]));
    }
}

}  // namespace

void Terminal::csiX(std::span<const int> p, ByteView collect) {
    if (!collectIs(collect, "$")) {
        log("Not implemented CSI x with collect: collect=" + listText(collect) +
            " and pars=" + listText(p));
        return;
    }
    // Without any parameter there is no character to fill with: the request is ignored.
    if (p.empty() || (p.size() == 1 && p[0] == 0)) return;
    const auto rectangle = getRectangleFromRequest(p.subspan(1));
    if (!rectangle) return;
    const std::int64_t requested = p[0];
    const bool scalar =
        requested >= 0 && requested <= 0x10FFFF && (requested < 0xD800 || requested > 0xDFFF);
    CharData fill;
    fill.code = scalar ? static_cast<std::int32_t>(requested) : ' ';
    fill.width = 1;
    fill.attributeId = buffer_->attributes().intern(curAttr_);
    forEachCell(*buffer_, *rectangle, [&](const CharData&) { return fill; });
}

void Terminal::csiZ(std::span<const int> p, ByteView collect) {
    if (collectIs(collect, "$")) {
        cmdDECERA(p);
    } else if (collectIs(collect, "'")) {
        detail::engineLog().write(log::Level::info, "TODO: Enable Locator Reporting (DECELR)");
    }
}

void Terminal::cmdDECERA(std::span<const int> p) {
    const auto rectangle = getRectangleFromRequest(p);
    if (!rectangle) return;
    CharData space;
    space.code = code(U" ").value_or(' ');
    space.width = 1;
    space.attributeId = buffer_->attributes().intern(curAttr_);
    forEachCell(*buffer_, *rectangle, [&](const CharData&) { return space; });
}

void Terminal::csiOpenBrace(std::span<const int> p, ByteView collect) {
    if (collectIs(collect, "$")) {
        cmdSelectiveEraseRectangularArea(p);
        return;
    }
    log("CSI # { not implemented - XTPUSHSGR with " + listText(p));
}

void Terminal::cmdSelectiveEraseRectangularArea(std::span<const int> p) {
    const auto rectangle = getRectangleFromRequest(p);
    if (!rectangle) return;
    const std::int32_t space = code(U" ").value_or(' ');
    // No cell is protected: every character goes, its attribute, link and semantic code stay.
    forEachCell(*buffer_, *rectangle, [&](const CharData& cell) {
        CharData erased = cell;
        erased.code = space;
        erased.width = 1;
        return erased;
    });
}

void Terminal::cmdDECRQCRA(std::span<const int> p) {
    const std::int64_t pi = p.empty() ? 1 : p[0];
    std::string checksum = "0000";
    auto d = delegate();
    if (d && d->isProcessTrusted(*this) && p.size() > 2) {
        if (const auto rectangle = getRectangleFromRequest(p.subspan(2))) {
            // The sum wraps modulo 2^32, so any rectangle gets an answer.
            std::uint32_t sum = 0;
            Buffer& buffer = *buffer_;
            for (std::int64_t row = rectangle->top; row <= rectangle->bottom; ++row) {
                const std::int64_t index = buffer.yBase() + row;
                if (index >= buffer.lines().count()) break;
                const BufferLine& line = buffer.lines()[index];
                for (std::int64_t col = rectangle->left; col <= rectangle->right; ++col) {
                    const std::int32_t cellCode = line[col].code;
                    if (cellCode == 0) {
                        sum += ' ';
                        continue;
                    }
                    for (char32_t scalar : character(cellCode))
                        sum += static_cast<std::uint32_t>(scalar);
                }
            }
            checksum = fmt::format("{:04x}", sum);
        }
    }
    sendResponse(dcs() + std::to_string(pi) + "!~" + checksum + st());
}

}  // namespace corvane::termloom
