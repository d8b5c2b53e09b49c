// Random UTF-16 text with random hidden ranges: the markdown scan gives markers sorted by lower
// bound and every range inside the text, and the text still lays out at a random width.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/transcript_layout.hpp"
#include "corvane/terminal/transcript_markdown.hpp"

using namespace corvane;
using namespace corvane::terminal;

// Splits the input into a width byte, a range-count byte, up to seven two-byte hidden ranges and,
// from the rest, UTF-16 units that become the UTF-8 text. The scan gets the ranges in input order
// and its markers, spans and style map are checked against the text's UTF-16 length. The same text
// and ranges, sorted by then, go through the layout, whose row offsets are held to the same
// length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 1 << 14) return 0;
    const std::int64_t columns = data[0] * 2;
    const std::size_t rangeCount = data[1] % 8;
    std::size_t index = 2;
    std::vector<TerminalTextRange> hidden;
    // Bytes 10 and 40 give the range 10 to 18, since 40 % 32 is 8; a second byte divisible by 32
    // gives an empty range. Nothing ties a range to the text, so it may lie past the end.
    for (std::size_t range = 0; range < rangeCount && index + 2 <= size; ++range, index += 2)
        hidden.push_back({data[index], data[index] + data[index + 1] % 32});
    std::u16string units;
    // Low byte first, and an odd last byte is dropped. Any unit can occur, unpaired surrogates
    // included.
    for (; index + 1 < size; index += 2)
        units.push_back(static_cast<char16_t>(data[index] | data[index + 1] << 8));
    const std::string text = utf8::utf8Text(units);
    // Measured on the converted text, the string the scan receives, not on the units read.
    const std::int64_t length = utf8::utf16Length(text);

    const auto scan = TerminalTranscriptMarkdown::scan(text, hidden);
    if (!std::is_sorted(scan.markers.begin(), scan.markers.end(),
                        [](const auto& a, const auto& b) { return a.lower < b.lower; }))
        std::abort();
    for (const auto& marker : scan.markers)
        if (marker.lower < 0 || marker.upper > length || marker.lower >= marker.upper) std::abort();
    for (const auto& span : scan.spans)
        if (span.range.lower < 0 || span.range.upper > length) std::abort();
    if (TerminalTranscriptMarkdown::styleMap(scan.spans, length).size() !=
        static_cast<std::size_t>(length))
        std::abort();

    TerminalTranscriptLayout layout(100);
    TerminalTranscript::Item item;
    item.id = {"c", "i"};
    item.descriptor.kind = TerminalSemanticItem::Kind::answer;
    item.descriptor.parts = 1;
    item.text = text;
    std::sort(hidden.begin(), hidden.end(),
              [](const auto& a, const auto& b) { return a.lower < b.lower; });
    item.hidden = hidden;
    for (const auto& row : layout.rows(item, TerminalDetail::conversation, columns))
        if (row.offset < 0 || row.offset > length) std::abort();
    return 0;
}
