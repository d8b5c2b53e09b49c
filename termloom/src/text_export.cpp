#include "corvane/termloom/text_export.hpp"

#include <algorithm>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

namespace {

struct RowText {
    std::string text;
    std::int64_t characters = 0;
};

RowText rowText(const Terminal& terminal, Buffer& buffer, std::int64_t row, std::int64_t start,
                std::int64_t end) {
    RowText out;
    auto& lines = buffer.lines();
    if (row < 0 || row >= lines.count()) return out;
    const BufferLine& line = lines[row];
    if (end == -1) end = line.count();
    const std::int64_t n = std::min(line.getTrimmedLength(), end);
    for (std::int64_t i = std::max<std::int64_t>(start, 0); i < n;) {
        const CharData& cell = line[i];
        if (i >= 1 && cell.code == 0 && line[i - 1].width == 2) {
            ++i;
            continue;
        }
        std::u32string character =
            cell.code < 0 ? std::u32string(U" ") : terminal.character(cell.code);
        if (character.empty()) character = U" ";
        for (char32_t c : character)
            utf8::append(out.text, c == U'\0' ? U' ' : c);
        ++out.characters;
        if (cell.width == 2 && i + 1 < n)
            i += line[i + 1].code == 0 ? 2 : 1;
        else
            ++i;
    }
    return out;
}

LineFragment lineBreak(std::int64_t row) {
    return LineFragment{"\n", row, -1, 1};
}

void append(Line& line, LineFragment fragment) {
    line.length += fragment.length;
    line.fragments.push_back(std::move(fragment));
}

}  // namespace

std::string translateBufferLineToString(const Terminal& terminal, Buffer& buffer, std::int64_t line,
                                        std::int64_t start, std::int64_t end) {
    return rowText(terminal, buffer, line, start, end).text;
}

std::vector<Line> getSelectedLines(const Terminal& terminal, Position start, Position end,
                                   Buffer& buffer) {
    auto& lines = buffer.lines();
    std::vector<Line> result(1);
    auto fragmentOf = [&](std::int64_t row, std::int64_t from, std::int64_t to) {
        RowText t = rowText(terminal, buffer, row, from, to);
        return LineFragment{std::move(t.text), row, from, t.characters};
    };
    auto hasContent = [&](std::int64_t row) {
        return row >= 0 && row < lines.count() && lines[row].hasAnyContent();
    };
    auto isWrapped = [&](std::int64_t row) {
        return row >= 0 && row < lines.count() && lines[row].isWrapped();
    };

    if (hasContent(start.row))
        append(result.back(),
               fragmentOf(start.row, start.col, start.row == end.row ? end.col : -1));

    std::vector<LineFragment> pending;
    auto flush = [&] {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (i > 0 && pending[i].line != pending[i - 1].line) result.emplace_back();
            append(result.back(), std::move(pending[i]));
        }
        pending.clear();
    };
    for (std::int64_t r = start.row + 1; r < end.row; ++r) {
        if (hasContent(r)) {
            flush();
            if (!isWrapped(r)) {
                append(result.back(), lineBreak(r - 1));
                result.emplace_back();
            }
            append(result.back(), fragmentOf(r, 0, -1));
        } else {
            if (!isWrapped(r)) pending.push_back(lineBreak(r - 1));
            pending.push_back(fragmentOf(r, 0, -1));
        }
    }
    if (end.row != start.row && hasContent(end.row)) {
        flush();
        LineFragment last = fragmentOf(end.row, 0, end.col);
        if (!isWrapped(end.row)) {
            append(result.back(), lineBreak(end.row - 1));
            result.emplace_back();
        }
        append(result.back(), std::move(last));
    }
    return result;
}

std::string getText(Terminal& terminal, Position start, Position end) {
    if (start.row > end.row || (start.row == end.row && start.col > end.col)) std::swap(start, end);
    if (start == end) return {};
    Buffer& buffer = terminal.buffer();
    const std::int64_t count = buffer.lines().count();
    if (start.row < 0 || start.row >= count) return {};
    end.row = std::min(end.row, count - 1);
    std::string text;
    for (const Line& line : getSelectedLines(terminal, start, end, buffer))
        for (const LineFragment& fragment : line.fragments)
            if (fragment.text) text += *fragment.text;
    return text;
}

}  // namespace corvane::termloom
