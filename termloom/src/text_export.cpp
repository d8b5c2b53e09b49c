/*
 * Turns stored buffer lines into text along two separate paths. One encodes a whole buffer row by
 * row through an ICU converter, ending each converted row with a line feed. The other builds UTF-8
 * for a range of positions: the range is put in order, split into lines of fragments that respect
 * wrapping, and then joined. Line breaks travel as fragments of their own, so joining adds no
 * separators.
 */
#include "corvane/termloom/text_export.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

namespace {

struct RowText {
    std::string text;
    // Counts the cells written, not bytes or code points: a cell whose character has several code
    // points adds 1.
    std::int64_t characters = 0;
};

// Covers columns from start up to but not including end, where -1 means the whole line. A row
// outside the buffer gives empty text.
RowText rowText(const Terminal& terminal, Buffer& buffer, std::int64_t row, std::int64_t start,
                std::int64_t end) {
    RowText out;
    auto& lines = buffer.lines();
    if (row < 0 || row >= lines.count()) return out;
    const BufferLine& line = lines[row];
    if (end == -1) end = line.count();
    // Blank cells past the trimmed length are left out even if the range asks for them: a trimmed
    // length of 10 with end 80 stops at 10.
    const std::int64_t n = std::min(line.getTrimmedLength(), end);
    for (std::int64_t i = std::max<std::int64_t>(start, 0); i < n;) {
        const CharData& cell = line[i];
        // Skips the second half of a wide character, so a range that starts in the middle of one
        // does not write a stray space.
        if (line.isWideCharacterRightHalf(i)) {
            ++i;
            continue;
        }
        const std::u32string character =
            cell.code < 0 ? std::u32string() : terminal.character(cell.code);
        if (character.empty()) utf8::append(out.text, U' ');
        for (char32_t c : character)
            utf8::append(out.text, c == U'\0' ? U' ' : c);
        ++out.characters;
        // A wide cell at column 4 moves on to 6 when cell 5 has code 0, its empty right half;
        // otherwise cell 5 is looked at in its own right.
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

// The length is added before the fragment is moved, which keeps the line's length equal to the sum
// of its fragments.
void append(Line& line, LineFragment fragment) {
    line.length += fragment.length;
    line.fragments.push_back(std::move(fragment));
}

}  // namespace

Bytes getBufferAsData(Terminal& terminal, TerminalBufferKind kind, const std::string& encoding) {
    Buffer& buffer = kind == TerminalBufferKind::normal ? terminal.normalBuffer()
                     : kind == TerminalBufferKind::alt  ? terminal.altBuffer()
                                                        : terminal.buffer();
    Bytes out;
    auto& lines = buffer.lines();
    if (lines.count() == 0) return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(
        ucnv_open(encoding.c_str(), &status), ucnv_close);
    // An encoding ICU cannot open gives empty output. The unique_ptr closes the converter on every
    // return.
    if (U_FAILURE(status) || !converter) return out;
    // Refuse lossy conversion: an unmappable character fails the row instead of becoming '?'.
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    if (U_FAILURE(status)) return out;
    std::vector<char> bytes;
    for (std::int64_t r = 0; r < lines.count(); ++r) {
        const BufferLine& line = lines[r];
        const std::int64_t n = std::min(line.getTrimmedLength(), line.count());
        icu::UnicodeString text;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int32_t code = line[i].code;
            // Negative codes, surrogates and values past U+10FFFF are not Unicode characters and
            // become spaces.
            const bool scalar = code >= 0 && code < 0x110000 && (code < 0xD800 || code > 0xDFFF);
            text.append(static_cast<UChar32>(scalar ? code : U' '));
        }
        // ICU calls do nothing when handed a failed status, so without this reset one row that
        // cannot be converted would make all later rows fail too.
        status = U_ZERO_ERROR;
        ucnv_resetFromUnicode(converter.get());
        // Sized for the longest possible result, with one byte more for the terminating NUL, which
        // the returned length does not count.
        bytes.resize(static_cast<std::size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(
                         text.length(), ucnv_getMaxCharSize(converter.get()))) +
                     1);
        const std::int32_t written =
            ucnv_fromUChars(converter.get(), bytes.data(), static_cast<std::int32_t>(bytes.size()),
                            text.getBuffer(), text.length(), &status);
        // A failed row is left out together with its line feed, so output rows can be fewer than
        // buffer lines.
        if (U_FAILURE(status)) continue;
        out.insert(out.end(), bytes.begin(), bytes.begin() + written);
        out.push_back(0x0A);
    }
    return out;
}

std::string translateBufferLineToString(const Terminal& terminal, Buffer& buffer, std::int64_t line,
                                        std::int64_t start, std::int64_t end) {
    return rowText(terminal, buffer, line, start, end).text;
}

std::vector<Line> getSelectedLines(const Terminal& terminal, Position start, Position end,
                                   Buffer& buffer) {
    auto& lines = buffer.lines();
    // Starts with one empty line so that result.back() is valid from the first append.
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

    // Blank rows wait here until a later row with content flushes them. Those still waiting at the
    // end are dropped, so blank rows at the end of a selection add nothing.
    std::vector<LineFragment> pending;
    auto flush = [&] {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            // A change of row starts a new line. For blank rows 4 and 5 the fragments carry rows
            // 3, 4, 4, 5: the first break closes the current line, row 4 shares a line with its
            // own break, and row 5 opens another.
            if (i > 0 && pending[i].line != pending[i - 1].line) result.emplace_back();
            append(result.back(), std::move(pending[i]));
        }
        pending.clear();
    };
    for (std::int64_t r = start.row + 1; r < end.row; ++r) {
        if (hasContent(r)) {
            flush();
            // An unwrapped row closes the line before it with a break, while a wrapped row goes on
            // in the same line, so a long line comes out whole.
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
    // Accepts the ends in either order, as when a selection is dragged backwards.
    if (start.row > end.row || (start.row == end.row && start.col > end.col)) std::swap(start, end);
    if (start == end) return {};
    Buffer& buffer = terminal.buffer();
    const std::int64_t count = buffer.lines().count();
    // A start outside the buffer gives no text, while an end row past the last line is pulled back
    // to it.
    if (start.row < 0 || start.row >= count) return {};
    end.row = std::min(end.row, count - 1);
    std::string text;
    for (const Line& line : getSelectedLines(terminal, start, end, buffer))
        for (const LineFragment& fragment : line.fragments)
            if (fragment.text) text += *fragment.text;
    return text;
}

}  // namespace corvane::termloom
