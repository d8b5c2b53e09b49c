/*
 * Edits a deck's source text directly and returns the new text, or nullopt when the edit cannot be
 * made faithfully. Each operation normalizes line ends, splits the text into lines and changes
 * only the lines concerned. Reordering and removing go through assembling, which rebuilds the text
 * from slide chunks, while the theme, notes and chart edits splice lines in place. Edits that
 * could disturb slide boundaries are parsed again before they are returned. Lines are views into
 * the normalized string, so that string has to outlive every list built from it.
 */
#include <algorithm>

#include "corvane/core/presentation_deck.hpp"
#include "presentation_text.hpp"

namespace corvane::core {
namespace {

using deck_text::blank;
using deck_text::trimmed;

// An edited text must end its lines with LF alone. A line can still end in CR (the text's last
// line, or one that ended in CR CR LF), and joining it to the next would write a CR LF: such an
// edit is refused.
std::optional<std::string> withLineFeedsOnly(std::string edited) {
    if (edited.find("\r\n") != std::string::npos) return std::nullopt;
    return edited;
}

std::string joinedLines(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// The slide pieces that hold a non-blank line, and where the front matter ends (0 without one).
struct KeptChunks {
    std::size_t end = 0;
    std::vector<PresentationPiece> chunks;
};

// The pieces hold views into the text behind the given lines, not copies. Passing the front matter
// length to split makes each piece's line a 1-based number in the whole text, which settingNotes
// relies on to index its line list.
KeptChunks keptChunks(const std::vector<std::string_view>& lines) {
    KeptChunks kept;
    if (auto front = PresentationDeck::frontMatterLines(lines)) kept.end = front->end;
    std::vector<std::string_view> body(lines.begin() + static_cast<std::ptrdiff_t>(kept.end),
                                       lines.end());
    for (PresentationPiece& piece :
         PresentationDeck::split(body, static_cast<std::int64_t>(kept.end))) {
        if (!std::all_of(piece.lines.begin(), piece.lines.end(),
                         [](std::string_view line) { return blank(line); }))
            kept.chunks.push_back(std::move(piece));
    }
    return kept;
}

std::vector<std::string> slideIDs(const PresentationDeck& deck) {
    std::vector<std::string> ids;
    for (const PresentationSlide& slide : deck.slides)
        ids.push_back(slide.id);
    return ids;
}

// Takes the list by value because sorting, which brings equal ids side by side, must not disturb
// the caller's slide order.
bool idsRepeat(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

// The front matter as it stood, then the texts of the given slides in that order, separated by
// "---" lines with one blank line on each side. Refused when the deck's slide ids repeat (the
// slides could not be told apart) or when the result would not read back as the slides asked for.
std::optional<std::string> assembling(std::string_view text, const std::vector<std::string>& ids) {
    const PresentationDeck deck = PresentationDeck::parse(text);
    const std::vector<std::string> deckIDs = slideIDs(deck);
    if (idsRepeat(deckIDs)) return std::nullopt;
    const std::string normalized = deck_text::withLineFeeds(text);
    const std::vector<std::string_view> lines = deck_text::lines(normalized);
    const KeptChunks kept = keptChunks(lines);
    // Chunk i is paired with slide i purely by position, so unequal counts would attach texts to
    // the wrong ids.
    if (kept.chunks.size() != deck.slides.size()) return std::nullopt;
    std::map<std::string, std::string> texts;
    for (std::size_t i = 0; i < kept.chunks.size(); ++i) {
        const std::vector<std::string_view>& chunk = kept.chunks[i].lines;
        // Blank lines at both ends of a chunk are cut, since the separator brings its own;
        // otherwise repeated edits would pile up blank lines.
        std::size_t first = 0;
        std::size_t last = chunk.size();
        while (first < last && blank(chunk[first]))
            ++first;
        while (last > first && blank(chunk[last - 1]))
            --last;
        texts.try_emplace(deckIDs[i],
                          joinedLines({chunk.begin() + static_cast<std::ptrdiff_t>(first),
                                       chunk.begin() + static_cast<std::ptrdiff_t>(last)}));
    }
    std::string out =
        joinedLines({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kept.end)});
    // Without front matter kept.end is 0 and out is still empty, so the text starts directly with
    // the first slide.
    if (!out.empty()) out += "\n\n";
    std::vector<std::string> parts;
    std::size_t expected = 0;
    for (const std::string& id : ids) {
        auto found = texts.find(id);
        // An id without a text is skipped and left out of expected, so the count check below
        // compares only slides that were really written.
        if (found == texts.end()) continue;
        parts.push_back(found->second);
        ++expected;
    }
    out += deck_text::joined(parts, "\n\n---\n\n");
    out += "\n";
    // A moved slide that ends inside an open fence would swallow the slides after it.
    if (PresentationDeck::parse(out).slides.size() != expected) return std::nullopt;
    return withLineFeedsOnly(std::move(out));
}

}  // namespace

// Replaces the first theme line in the front matter, or adds one as its last entry. A deck without
// front matter is refused rather than given one.
std::optional<std::string> PresentationDeck::settingTheme(std::string_view name,
                                                          std::string_view text) {
    // A line break in the name would write further front matter lines.
    if (name.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    const std::string normalized = deck_text::withLineFeeds(text);
    std::vector<std::string_view> lines = deck_text::lines(normalized);
    std::optional<PresentationFrontMatter> front = frontMatterLines(lines);
    if (!front) return std::nullopt;
    const std::string themeLine = "theme: " + std::string(name);
    bool replaced = false;
    // The bounds leave out the opening and closing lines. With front->end at 4, indexes 1 and 2
    // are searched, and a missing theme is inserted at index 3, just before the closing line.
    for (std::size_t i = 1; i + 1 < front->end; ++i) {
        auto keyValue = pair(trimmed(lines[i]));
        if (keyValue && keyValue->first == "theme") {
            lines[i] = themeLine;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(front->end - 1), themeLine);
    return withLineFeedsOnly(joinedLines(lines));
}

// Accepts only a full permutation of the deck's ids; additions, omissions and repeats are refused
// before any text is built.
std::optional<std::string> PresentationDeck::reordering(std::string_view text,
                                                        const std::vector<std::string>& ids) {
    const std::vector<std::string> deckIDs = slideIDs(parse(text));
    if (ids.size() != deckIDs.size()) return std::nullopt;
    std::set<std::string> wanted(ids.begin(), ids.end());
    std::set<std::string> present(deckIDs.begin(), deckIDs.end());
    // The size test catches repeats that the set comparison misses: for a deck a, a, b and a
    // request a, b, b, both sets are {a, b} and both lists have three entries, but wanted holds 2
    // ids, not 3.
    if (wanted != present || wanted.size() != ids.size()) return std::nullopt;
    return assembling(text, ids);
}

// Rebuilds the text from the remaining ids. Removing the sole slide is refused, so a deck does not
// end up without slides, and so is an unknown id.
std::optional<std::string> PresentationDeck::removing(std::string_view id, std::string_view text) {
    const std::vector<std::string> deckIDs = slideIDs(parse(text));
    if (deckIDs.size() <= 1 || std::find(deckIDs.begin(), deckIDs.end(), id) == deckIDs.end())
        return std::nullopt;
    std::vector<std::string> kept;
    for (const std::string& slide : deckIDs) {
        if (slide != id) kept.push_back(slide);
    }
    return assembling(text, kept);
}

// Puts the new notes where the slide's first notes division stands, or after its last non-blank
// line if it has none, and drops further notes divisions. Blank notes remove the divisions
// altogether. The result is returned only if it parses to the same slide ids and to exactly the
// requested notes.
std::optional<std::string> PresentationDeck::settingNotes(std::string_view notes,
                                                          std::string_view id,
                                                          std::string_view text) {
    const PresentationDeck deck = parse(text);
    const std::vector<std::string> deckIDs = slideIDs(deck);
    auto position = std::find(deckIDs.begin(), deckIDs.end(), id);
    if (position == deckIDs.end()) return std::nullopt;
    const auto j = static_cast<std::size_t>(position - deckIDs.begin());

    const std::string normalized = deck_text::withLineFeeds(text);
    const std::vector<std::string_view> original = deck_text::lines(normalized);
    const KeptChunks kept = keptChunks(original);
    if (kept.chunks.size() != deck.slides.size()) return std::nullopt;
    const std::size_t first = static_cast<std::size_t>(kept.chunks[j].line - 1);
    const std::size_t count = kept.chunks[j].lines.size();

    // The ranges (first and last line index) of the outermost notes divisions of the slide.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // While a fence is open, lines are skipped except for the one that closes it, so a ::: inside
    // a code sample is not taken for a division.
    std::optional<std::string_view> fence;
    std::vector<std::pair<std::string, std::size_t>> open;
    std::size_t notesOpen = 0;  // "notes" divisions among the open ones
    for (std::size_t i = first; i < first + count; ++i) {
        std::string_view line = trimmed(original[i]);
        std::optional<std::string_view> marker = fenceMarker(line);
        // A closing line must begin with the opening marker and hold nothing but the fence
        // character: after ``` a line of ```` closes the fence, while ```js does not.
        if (fence) {
            if (marker && deck_text::startsWith(line, *fence) &&
                line.find_first_not_of(fence->front()) == std::string_view::npos)
                fence.reset();
            continue;
        }
        if (marker) {
            fence = marker;
            continue;
        }
        if (!deck_text::startsWith(line, ":::")) continue;
        std::string_view name = line.substr(line.find_first_not_of(':') == std::string_view::npos
                                                ? line.size()
                                                : line.find_first_not_of(':'));
        // Both spellings of a division name reduce to the same word: "::: {.notes}" and ":::
        // notes" each give "notes". A line with nothing left after stripping closes the innermost
        // division.
        auto strip = [](char c) { return c == ' ' || c == '{' || c == '}' || c == '.'; };
        while (!name.empty() && strip(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && strip(name.back()))
            name.remove_suffix(1);
        std::string lower = unicode::lowerCased(name);
        if (!lower.empty()) {
            notesOpen += lower == "notes";
            open.emplace_back(std::move(lower), i);
            continue;
        }
        // A closing line without an open division means the structure cannot be trusted, so the
        // edit is refused instead of guessing a range.
        if (open.empty()) return std::nullopt;
        auto [popped, start] = open.back();
        open.pop_back();
        // A range is recorded only when the last open notes division closes. With notes opened at
        // 5 and again at 7, the close at 8 leaves notesOpen at 1, and the close at 9 records the
        // single range 5 to 9.
        if (popped == "notes" && --notesOpen == 0) ranges.emplace_back(start, i);
    }
    // A fence or division still open at the slide's end would swallow an appended block or leave a
    // range without an end.
    if (fence || !open.empty()) return std::nullopt;

    const std::string newNotes(unicode::trimmedWhiteSpace(deck_text::withLineFeeds(notes)));
    std::vector<std::string> block;
    if (!newNotes.empty()) {
        block.emplace_back("::: notes");
        for (std::string_view line : deck_text::lines(newNotes))
            block.emplace_back(line);
        block.emplace_back(":::");
    }

    // Every line is kept, dropped, or (at the first notes division) replaced by the new block;
    // marking them first keeps the edit linear however many divisions the slide has.
    std::vector<bool> dropped(original.size(), false);
    auto dropRange = [&](std::size_t from, std::size_t to) {  // inclusive
        std::fill(dropped.begin() + static_cast<std::ptrdiff_t>(from),
                  dropped.begin() + static_cast<std::ptrdiff_t>(to + 1), true);
    };
    // Starts at 1 because the first range is handled below, where the new block takes its place.
    // The blank line before a dropped division goes too, so that no double gap is left.
    for (std::size_t r = 1; r < ranges.size(); ++r) {
        auto [from, to] = ranges[r];
        dropRange(from, to);
        if (from > 0 && blank(original[from - 1])) dropped[from - 1] = true;
    }
    std::optional<std::size_t> blockAt;  // the line index before which the block goes
    if (!ranges.empty()) {
        auto [from, to] = ranges.front();
        dropRange(from, to);
        blockAt = from;
        // The preceding blank line is dropped only when nothing replaces the division; a new block
        // still needs it as its separator.
        if (block.empty() && from > 0 && blank(original[from - 1])) dropped[from - 1] = true;
    } else if (!block.empty()) {
        // keptChunks guarantees a non-blank line in the slide, so the walk back ends on one. For a
        // slide on indexes 10 to 14 with 13 and 14 blank, last becomes 12 and the block goes
        // before index 13.
        std::size_t last = first + count - 1;
        while (last > first && blank(original[last]))
            --last;
        block.insert(block.begin(), std::string());
        blockAt = last + 1;
    }
    std::vector<std::string_view> lines;
    lines.reserve(original.size() + block.size());
    // Runs one step past the last line so that a block placed at the very end, where blockAt
    // equals original.size(), is still written. The inserted views point into block, which must
    // not change from here on.
    for (std::size_t i = 0; i <= original.size(); ++i) {
        if (blockAt == i) lines.insert(lines.end(), block.begin(), block.end());
        if (i < original.size() && !dropped[i]) lines.push_back(original[i]);
    }

    std::string out = joinedLines(lines);
    const PresentationDeck edited = parse(out);
    // Catches notes whose own text ends the division early or starts a slide. Comparing the ids
    // first also ensures that index j exists in the edited deck.
    if (slideIDs(edited) != deckIDs || edited.slides[j].notes != newNotes) return std::nullopt;
    return withLineFeedsOnly(std::move(out));
}

// Rewrites the JSON body of the chart fence that opens on the 1-based line atLine, setting its
// type and keeping the other members. The fence lines themselves and all text outside them stay as
// they were, apart from normalized line ends.
std::optional<std::string> PresentationDeck::settingChartStyle(PresentationChart::Style style,
                                                               std::int64_t atLine,
                                                               std::string_view text) {
    const std::string normalized = deck_text::withLineFeeds(text);
    const std::vector<std::string_view> lines = deck_text::lines(normalized);
    // Checked before the subtraction and the cast, because zero or a negative number would
    // otherwise become a huge index.
    if (atLine < 1 || static_cast<std::size_t>(atLine) > lines.size()) return std::nullopt;
    const auto open = static_cast<std::size_t>(atLine - 1);
    const std::string_view opening = trimmed(lines[open]);
    std::optional<std::string_view> marker = fenceMarker(opening);
    if (!marker) return std::nullopt;
    const char fenceCharacter = marker->front();
    // A line made only of fence characters has no info string; run is then npos and the empty info
    // fails the chart test.
    std::size_t run = opening.find_first_not_of(fenceCharacter);
    std::string info = unicode::lowerCased(
        trimmed(run == std::string_view::npos ? std::string_view() : opening.substr(run)));
    if (!deck_text::startsWith(info, "chart")) return std::nullopt;
    std::size_t close = open + 1;
    for (; close < lines.size(); ++close) {
        std::string_view line = trimmed(lines[close]);
        if (deck_text::startsWith(line, *marker) &&
            line.find_first_not_of(fenceCharacter) == std::string_view::npos)
            break;
    }
    // Without a closing line there is no way to tell where the JSON ends, so the edit is refused.
    if (close == lines.size()) return std::nullopt;
    std::string body = joinedLines({lines.begin() + static_cast<std::ptrdiff_t>(open + 1),
                                    lines.begin() + static_cast<std::ptrdiff_t>(close)});
    std::string rewritten;
    try {
        json::Document document = json::Document::parse(body);
        json::Value object = document.root();
        if (!object.isObject()) return std::nullopt;
        json::EncodeOptions options;
        options.sortKeys = true;
        json::Writer writer(rewritten, options);
        writer.beginObject();
        for (const auto& [key, member] : object.members()) {
            // The old type is left out because the new one is written after the loop; copying it
            // would give the object two type keys.
            if (key == "type") continue;
            writer.key(key);
            writer.raw(member.dump());  // nested objects come out with sorted keys too
        }
        writer.key("type");
        writer.string(json::rawText(style));
        writer.endObject();
    } catch (const json::DecodeError&) {
        // The input text has not been touched at this point, so a failed parse or encode simply
        // discards the partly written string.
        return std::nullopt;
    } catch (const json::EncodeError&) {
        return std::nullopt;
    }
    // The old body, however many lines it had, is replaced by one entry holding the rewritten
    // JSON. Copying resumes at close, which keeps the closing fence line.
    std::vector<std::string_view> edited(lines.begin(),
                                         lines.begin() + static_cast<std::ptrdiff_t>(open + 1));
    edited.push_back(rewritten);
    edited.insert(edited.end(), lines.begin() + static_cast<std::ptrdiff_t>(close), lines.end());
    return withLineFeedsOnly(joinedLines(edited));
}

}  // namespace corvane::core
