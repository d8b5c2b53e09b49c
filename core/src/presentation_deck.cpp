/*
 * Reads the text of a slide deck into front matter, slides and a list of issues.
 * PresentationDeck::parse takes the front matter off the top, split cuts the rest at "---" lines,
 * and PresentationSlide::parse reads an optional directive comment before handing the remaining
 * lines to a BlockReader, which yields title, blocks and notes. Trouble in the text is recorded as
 * an issue with a line number of the whole deck, and reading goes on. Slide ids are settled last,
 * in deck order, because a derived id depends on those taken before it. Lines travel as string
 * views, so the text behind them must outlive the parsing.
 */
#include "corvane/core/presentation_deck.hpp"

#include <algorithm>
#include <unordered_map>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/utf8.hpp"
#include "presentation_text.hpp"

namespace corvane::core {
namespace {

using deck_text::blank;
using deck_text::startsWith;
using deck_text::trimmed;

std::string deckMessage(std::string_view key, std::initializer_list<LocalizedValue> values = {}) {
    return localized(sentences::table, key, values);
}

// slideID stays empty for problems of the deck as a whole and for slide problems where the slide
// gives no id of its own.
PresentationIssue deckIssue(PresentationIssue::Severity severity, std::string code,
                            std::string message, std::optional<std::string> slideID,
                            std::int64_t line) {
    PresentationIssue issue;
    issue.severity = severity;
    issue.code = std::move(code);
    issue.message = std::move(message);
    issue.slideID = std::move(slideID);
    issue.line = line;
    return issue;
}

// The length of the run of `c` at the start of the text.
std::size_t runLength(std::string_view text, char c) {
    std::size_t n = 0;
    while (n < text.size() && text[n] == c)
        ++n;
    return n;
}

// A division line's name: after the run of ":", without spaces, "{", "}" and "." at the ends.
std::string divisionName(std::string_view trimmedLine) {
    // For "::: {.notes}" the run of colons goes first, then the ends are stripped, leaving
    // "notes". A bare ":::" gives an empty name, which read() takes as a closer.
    std::string_view name = trimmedLine.substr(runLength(trimmedLine, ':'));
    auto strip = [](char c) { return c == ' ' || c == '{' || c == '}' || c == '.'; };
    while (!name.empty() && strip(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && strip(name.back()))
        name.remove_suffix(1);
    // Lower case, because openDivision compares the name with "notes" and "incremental" exactly.
    return unicode::lowerCased(name);
}

// Whether a fence line closes the fence opened with `marker`: it starts with the marker and
// holds nothing but the marker's character.
bool closesFence(std::string_view trimmedLine, std::string_view marker) {
    // The marker is the whole opening run, so a block opened with four backticks is not closed by
    // three, but five do close it. The marker must not be empty, since front() is read from it.
    return startsWith(trimmedLine, marker) &&
           runLength(trimmedLine, marker.front()) == trimmedLine.size();
}

// The slide reader: turns one slide's lines into its title, blocks, notes and problems.
class BlockReader {
  public:
    // Holds neither severity nor slide id: PresentationSlide::parse adds both when it turns a
    // problem into an issue.
    struct Problem {
        std::string code;
        std::string message;
        std::int64_t line;
    };

    // firstLine is the deck line number of the first line that read() will look at, not of the
    // first element of its vector.
    BlockReader(bool incrementalLists, std::int64_t firstLine)
        : incrementalLists_(incrementalLists), firstLine_(firstLine) {}

    // Call once per reader: step, open divisions, title and item count are not reset between
    // calls.
    void read(const std::vector<std::string_view>& lines, std::size_t from);

    // The first heading found while the slot is "main"; its line does not appear in blocks.
    std::optional<std::string> title;
    std::vector<PresentationBlock> blocks;
    // Raw lines, each ended by a line feed; the caller trims the whole.
    std::string notes;
    std::vector<Problem> problems;

  private:
    // The outermost division that is neither "notes" nor "incremental" names the slot. With
    // "incremental", "left" and "right" open in that order, firstSlot_ holds noSlot, 1, 1 and the
    // slot is divs_[1], "left".
    std::string slot() const {
        return firstSlot_.empty() || firstSlot_.back() == noSlot ? std::string("main")
                                                                 : divs_[firstSlot_.back()];
    }
    bool inNotes() const { return notesOpen_ > 0; }
    bool inIncremental() const { return incrementalOpen_ > 0; }
    void openDivision(std::string name) {
        std::size_t first = firstSlot_.empty() ? noSlot : firstSlot_.back();
        // The new entry's index is divs_.size() only until the push below, so this has to come
        // first. An outer slot that is already set is passed on unchanged.
        if (first == noSlot && name != "incremental" && name != "notes") first = divs_.size();
        // The comparison adds 0 or 1. Both counts must be taken before the name is moved into
        // divs_.
        notesOpen_ += name == "notes";
        incrementalOpen_ += name == "incremental";
        divs_.push_back(std::move(name));
        firstSlot_.push_back(first);
    }
    // Needs an open division; read() checks that before the call. The counts are lowered from the
    // last name, so they come before the pop. As they are counts and not flags, closing an inner
    // "notes" leaves an outer one in force.
    void closeDivision() {
        notesOpen_ -= divs_.back() == "notes";
        incrementalOpen_ -= divs_.back() == "incremental";
        divs_.pop_back();
        firstSlot_.pop_back();
    }
    void flush();
    void merge();
    PresentationBlock::Kind typed(std::string_view info, std::string body, std::int64_t line);

    bool incrementalLists_;
    std::int64_t firstLine_;
    // The reveal step given to blocks being made now; it starts at 0 and only grows.
    std::int64_t step_ = 0;
    // Open divisions, outermost first, with the position of the outermost slot name among the
    // first i + 1 of them (noSlot when none), and counts of open notes and incremental ones, so
    // that deep nesting costs nothing per line.
    static constexpr std::size_t noSlot = static_cast<std::size_t>(-1);
    std::vector<std::string> divs_;
    std::vector<std::size_t> firstSlot_;
    std::size_t notesOpen_ = 0;
    std::size_t incrementalOpen_ = 0;
    // Lines of the Markdown text being gathered, as views into the lines given to read(); flush()
    // turns them into a block and empties this.
    std::vector<std::string_view> text_;
    // Deck line number of the first entry in text_, set when that entry is added.
    std::int64_t textLine_ = 0;
    // List items met while items are revealed one by one; set back to 0 when an "incremental"
    // division closes. The first item counted does not advance the step.
    std::int64_t incrementalItems_ = 0;
};

// One or two "#" followed by a space make a heading here; "### Detail" does not match and stays
// ordinary text.
std::optional<std::string> headingText(std::string_view trimmedLine) {
    if (startsWith(trimmedLine, "# ")) return std::string(trimmed(trimmedLine.substr(2)));
    if (startsWith(trimmedLine, "## ")) return std::string(trimmed(trimmedLine.substr(3)));
    return std::nullopt;
}

// Takes the raw line, not the trimmed one: an indented item is refused, so it stays with the item
// above it and gets no step of its own.
bool isListItem(std::string_view line) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;
    if (startsWith(line, "- ") || startsWith(line, "* ") || startsWith(line, "+ ")) return true;
    std::size_t index = 0;
    std::size_t numbers = 0;
    while (index < line.size()) {
        std::size_t next = index;
        // Decoding works on a copy of the position, and index moves on only after a numeric
        // character. Any character that isNumeric accepts counts, not just ASCII digits. For "10.
        // Plan" two are read and the rest starts with ". ", so it is an item; "10.5" fails for
        // want of the space.
        std::optional<char32_t> scalar = utf8::decodeNext(line, next);
        if (!scalar || !unicode::isNumeric(*scalar)) break;
        index = next;
        ++numbers;
    }
    if (numbers == 0) return false;
    std::string_view rest = line.substr(index);
    return startsWith(rest, ". ") || startsWith(rest, ") ");
}

// Makes one Markdown block from the gathered lines, stamped with the slot and step of this moment.
// It therefore has to run before a division opens or closes and before step_ changes, or the text
// would land in the wrong slot or step. With nothing gathered it does nothing, so read() can call
// it freely.
void BlockReader::flush() {
    if (text_.empty()) return;
    std::string joinedText;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (i != 0) joinedText += '\n';
        joinedText += text_[i];
    }
    PresentationBlock block;
    block.kind = PresentationBlock::Markdown{std::move(joinedText)};
    block.slot = slot();
    block.step = step_;
    block.line = textLine_;
    blocks.push_back(std::move(block));
    text_.clear();
}

// The order of the tests below matters. Fences come first, so ":::" or ". . ." inside code stays
// code. Divisions come before the notes test, or ":::" could never close the notes. The pause and
// title tests come after it, so such lines in notes change neither step nor title.
void BlockReader::read(const std::vector<std::string_view>& lines, std::size_t from) {
    const std::size_t count = lines.size();
    std::int64_t lastLine = firstLine_ - 1;
    for (std::size_t k = from; k < count; ++k) {
        const std::string_view line = lines[k];
        const std::int64_t number = firstLine_ + static_cast<std::int64_t>(k - from);
        lastLine = number;
        const std::string_view trimmedLine = trimmed(line);

        if (std::optional<std::string_view> marker = PresentationDeck::fenceMarker(trimmedLine)) {
            flush();
            std::string_view info =
                trimmed(trimmedLine.substr(runLength(trimmedLine, marker->front())));
            // The search stops at the first closing line, or at count when the slide ends first;
            // close == count stands for an unclosed block from here on.
            std::size_t close = k + 1;
            while (close < count && !closesFence(trimmed(lines[close]), *marker))
                ++close;
            // Joins the raw lines, keeping their indentation, with no line feed after the last
            // one.
            std::string body;
            for (std::size_t b = k + 1; b < close; ++b) {
                if (b != k + 1) body += '\n';
                body += lines[b];
            }
            // The block is reported but not dropped: the rest of the slide becomes its body.
            if (close == count) {
                problems.push_back(
                    {"unclosed-fence", deckMessage(sentences::codeBlockNotClosed), number});
            }
            // Code inside notes is kept as text and does not reach typed(), so a malformed chart
            // there raises no "invalid-block" problem.
            if (inNotes()) {
                notes += line;
                notes += '\n';
                if (close > k + 1) {
                    notes += body;
                    notes += '\n';
                }
            } else {
                PresentationBlock block;
                block.kind = typed(info, std::move(body), number);
                block.slot = slot();
                block.step = step_;
                block.line = number;
                blocks.push_back(std::move(block));
            }
            // The unclosed block has used up the remaining lines. Leaving the loop, rather than
            // returning, still lets the check for open divisions and merge() run.
            if (close == count) {
                lastLine = firstLine_ + static_cast<std::int64_t>(count - 1 - from);
                break;
            }
            lastLine = firstLine_ + static_cast<std::int64_t>(close - from);
            // Resume at the closing fence; the loop's own ++k then steps past it.
            k = close;
            continue;
        }
        if (startsWith(trimmedLine, ":::")) {
            // The text so far belongs to the slot in force before this line.
            flush();
            std::string name = divisionName(trimmedLine);
            if (!name.empty()) {
                openDivision(std::move(name));
            } else if (divs_.empty()) {
                problems.push_back(
                    {"unmatched-div", deckMessage(sentences::blockCloserUnmatched), number});
            } else {
                // Looks at the innermost name, so it must come before closeDivision. After the
                // reset, the next incremental list shows its first item at the step already
                // reached: items at steps 0 and 1 in one division are followed by an item at step
                // 1 in the next.
                if (divs_.back() == "incremental") incrementalItems_ = 0;
                closeDivision();
            }
            continue;
        }
        if (inNotes()) {
            notes += line;
            notes += '\n';
            continue;
        }
        if (trimmedLine == ". . .") {
            // Flush before the increment, so that text above the pause keeps the earlier step.
            flush();
            ++step_;
            continue;
        }
        // Headings in a named slot, and later headings in "main", fall through to the text below.
        // An "incremental" division alone leaves the slot at "main", so a heading in it can still
        // be the title.
        if (!title && slot() == "main") {
            if (std::optional<std::string> heading = headingText(trimmedLine)) {
                flush();
                title = std::move(heading);
                continue;
            }
        }
        if (!trimmedLine.empty()) {
            if ((incrementalLists_ || inIncremental()) && isListItem(line)) {
                // Each item starts a block of its own, since it may need a different step. Three
                // items "- a", "- b", "- c" at the start of a slide get steps 0, 1 and 2; the
                // first shows with whatever precedes it.
                flush();
                if (incrementalItems_ > 0) ++step_;
                ++incrementalItems_;
            }
            if (text_.empty()) textLine_ = number;
            text_.push_back(line);
            continue;
        }
        // A blank line ends the text block. merge() later rejoins neighbours that turn out to
        // share slot and step.
        flush();
    }
    // Text that runs up to the end of the slide has no blank line to flush it.
    flush();
    // One problem however many divisions are open, naming the innermost and placed at the last
    // line read.
    if (!divs_.empty()) {
        problems.push_back(
            {"unclosed-div", deckMessage(sentences::blockNotClosed, {divs_.back()}), lastLine});
    }
    merge();
}

// Joins neighbouring Markdown blocks of equal slot and step with one blank line, undoing the cuts
// flush() made: "a", a blank line and "b" become a single "a\n\nb". The joined block keeps the
// line of its first part. Only direct neighbours are compared, so a chart or code block between
// two texts keeps them apart.
void BlockReader::merge() {
    std::vector<PresentationBlock> merged;
    merged.reserve(blocks.size());
    for (PresentationBlock& block : blocks) {
        auto* text = std::get_if<PresentationBlock::Markdown>(&block.kind);
        if (text && !merged.empty()) {
            PresentationBlock& previous = merged.back();
            auto* previousText = std::get_if<PresentationBlock::Markdown>(&previous.kind);
            if (previousText && previous.slot == block.slot && previous.step == block.step) {
                previousText->text += "\n\n";
                previousText->text += text->text;
                // Already absorbed into the previous block, so it must not be added again below.
                continue;
            }
        }
        merged.push_back(std::move(block));
    }
    blocks = std::move(merged);
}

// Empty only when the key is missing; a value that is present is turned into text whatever its
// JSON type.
std::optional<std::string> optionalText(json::Value object, std::string_view key) {
    std::optional<json::Value> member = object.find(key);
    if (!member) return std::nullopt;
    return PresentationTableData::text(*member);
}

// All or nothing: one element that is not a string rejects the array. An empty array gives an
// empty list, which is not the same as no result.
std::optional<std::vector<std::string>> stringArray(json::Value value) {
    if (!value.isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        json::Value element = value[i];
        if (!element.isString()) return std::nullopt;
        out.emplace_back(element.asString());
    }
    return out;
}

// Inline data: "columns" as strings and "rows" as arrays, every cell turned into text.
std::optional<PresentationTableData> inlineTable(json::Value object) {
    std::optional<json::Value> columns = object.find("columns");
    std::optional<json::Value> rows = object.find("rows");
    if (!columns || !rows || !rows->isArray()) return std::nullopt;
    std::optional<std::vector<std::string>> names = stringArray(*columns);
    if (!names) return std::nullopt;
    PresentationTableData data;
    data.columns = std::move(*names);
    // One row that is not an array rejects the whole table. Row lengths are not compared with the
    // number of columns.
    for (std::size_t i = 0; i < rows->size(); ++i) {
        json::Value row = (*rows)[i];
        if (!row.isArray()) return std::nullopt;
        std::vector<std::string> cells;
        for (std::size_t c = 0; c < row.size(); ++c)
            cells.push_back(PresentationTableData::text(row[c]));
        data.rows.push_back(std::move(cells));
    }
    return data;
}

// Picks the block's kind from the first word of the fence's info text. No word gives code without
// a language, "d2" a drawing with the body untouched, and a word outside typedBlocks() code in
// that language. The rest must hold a JSON object; where it does not fit, a problem is recorded
// and the body is kept as Unsupported.
PresentationBlock::Kind BlockReader::typed(std::string_view info, std::string body,
                                           std::int64_t line) {
    // With no space in it, find gives npos and substr takes the whole text; "chart wide" gives
    // "chart".
    std::string_view word = info.substr(0, info.find(' '));
    if (word.empty()) {
        std::size_t first = info.find_first_not_of(' ');
        if (first == std::string_view::npos) return PresentationBlock::Code{std::nullopt, body};
        info = info.substr(first);
        word = info.substr(0, info.find(' '));
    }
    std::string kindWord = unicode::lowerCased(word);
    if (kindWord == "d2") return PresentationDrawing{std::move(body)};
    if (!PresentationDeck::typedBlocks().contains(kindWord))
        return PresentationBlock::Code{kindWord, std::move(body)};

    // Copies body, which is still whole here because the branches above that move it return at
    // once. Both the problem and the returned block come from this one call, so callers just
    // return its result.
    auto refuse = [&](std::string message) -> PresentationBlock::Kind {
        problems.push_back({"invalid-block", std::move(message), line});
        return PresentationBlock::Unsupported{kindWord, body};
    };
    auto lacksFields = [&] { return refuse(deckMessage(sentences::blockLacksFields, {kindWord})); };
    // Left empty when parsing throws DecodeError, so bad JSON and JSON that is not an object meet
    // in the same refusal below. Other exceptions are not caught.
    std::optional<json::Document> document;
    try {
        document.emplace(json::Document::parse(body));
    } catch (const json::DecodeError&) {
    }
    if (!document || !document->root().isObject())
        return refuse(deckMessage(sentences::blockNotJsonObject, {kindWord}));
    const json::Value object = document->root();

    if (kindWord == "metric") {
        std::optional<json::Value> value = object.find("value");
        // "value" is the one field a metric must have; the others may be missing.
        if (!value) return lacksFields();
        PresentationMetric metric;
        metric.value = PresentationTableData::text(*value);
        metric.unit = optionalText(object, "unit");
        metric.label = optionalText(object, "label");
        metric.note = optionalText(object, "note");
        return metric;
    }
    if (kindWord == "chart") {
        PresentationChart chart;
        if (std::optional<std::string> type = optionalText(object, "type")) {
            // An unknown style name falls back to bar instead of refusing the chart.
            chart.style = json::fromRawText<PresentationChart::Style>(*type).value_or(
                PresentationChart::Style::bar);
        }
        chart.inlineData = inlineTable(object);
        if (std::optional<json::Value> data = object.find("data"); data && data->isString())
            chart.dataFile = std::string(data->asString());
        // A chart needs a data file name or a usable inline table. It may have both, and an inline
        // table that was rejected counts as missing.
        if (!chart.dataFile && !chart.inlineData) return lacksFields();
        // One name or a list of names; a single string becomes a list of one. Anything else leaves
        // y as it was.
        if (std::optional<json::Value> y = object.find("y")) {
            if (y->isString()) {
                chart.y = {std::string(y->asString())};
            } else if (std::optional<std::vector<std::string>> names = stringArray(*y)) {
                chart.y = std::move(*names);
            }
        }
        chart.title = optionalText(object, "title");
        chart.x = optionalText(object, "x");
        chart.unit = optionalText(object, "unit");
        chart.scenario = optionalText(object, "scenario");
        chart.citation = optionalText(object, "citation");
        chart.asOf = optionalText(object, "asOf");
        // Accepts true, 1 and 1.0 as true. Integers are compared by their text, so 2 gives false.
        // A string or another type leaves the field untouched.
        if (std::optional<json::Value> live = object.find("live")) {
            if (live->kind() == json::Value::Kind::boolean) {
                chart.live = live->asBool();
            } else if (live->kind() == json::Value::Kind::integer) {
                chart.live = live->dump() == "1";
            } else if (live->kind() == json::Value::Kind::floating) {
                chart.live = live->asDouble() == 1.0;
            }
        }
        return chart;
    }
    if (kindWord == "table") {
        std::optional<json::Value> data = object.find("data");
        // Unlike a chart, a table has no inline form, so "data" must be a string.
        if (!data || !data->isString()) return lacksFields();
        PresentationTable table;
        table.dataFile = std::string(data->asString());
        if (std::optional<json::Value> columns = object.find("columns"))
            table.columns = stringArray(*columns);
        table.citation = optionalText(object, "citation");
        table.asOf = optionalText(object, "asOf");
        return table;
    }
    // diagram
    std::optional<json::Value> nodes = object.find("nodes");
    // Reached by elimination: "diagram" is what remains of typedBlocks() after the branches above.
    if (!nodes || !nodes->isArray()) return lacksFields();
    PresentationDiagram diagram;
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        json::Value element = (*nodes)[i];
        // A plain string serves as both id and label; an object without a label shows its id.
        // Objects without an id and elements of other types are skipped, and an edge that names
        // such a node is refused further down.
        if (element.isString()) {
            std::string id(element.asString());
            diagram.nodes.push_back({id, id});
        } else if (element.isObject()) {
            std::optional<std::string> id = optionalText(element, "id");
            if (!id) continue;
            std::optional<std::string> label = optionalText(element, "label");
            diagram.nodes.push_back({*id, label ? *label : *id});
        }
    }
    if (std::optional<json::Value> edges = object.find("edges"); edges && edges->isArray()) {
        for (std::size_t i = 0; i < edges->size(); ++i) {
            json::Value element = (*edges)[i];
            // An edge is either [from, to] with an optional third element as label, or an object.
            // Entries of another shape are skipped without a problem.
            if (element.isArray() && element.size() >= 2) {
                PresentationDiagram::Edge edge;
                edge.from = PresentationTableData::text(element[0]);
                edge.to = PresentationTableData::text(element[1]);
                if (element.size() >= 3) edge.label = PresentationTableData::text(element[2]);
                diagram.edges.push_back(std::move(edge));
            } else if (element.isObject() && element.find("from") && element.find("to")) {
                PresentationDiagram::Edge edge;
                // Dereferencing is fine because the condition above found both keys, and
                // optionalText is empty only for a missing key.
                edge.from = *optionalText(element, "from");
                edge.to = *optionalText(element, "to");
                edge.label = optionalText(element, "label");
                diagram.edges.push_back(std::move(edge));
            }
        }
    }
    // Views into the ids held by diagram.nodes, so the nodes must not change while this set is in
    // use.
    std::set<std::string_view> ids;
    for (const PresentationDiagram::Node& node : diagram.nodes)
        ids.insert(node.id);
    for (const PresentationDiagram::Edge& edge : diagram.edges) {
        for (const std::string* end : {&edge.from, &edge.to}) {
            if (!ids.contains(*end)) {
                // The first unknown end refuses the whole diagram, so a diagram yields at most one
                // such problem.
                return refuse(deckMessage(sentences::diagramEdgeUnknownNode, {*end}));
            }
        }
    }
    // Only the exact text "down" turns the diagram vertical; a missing or different direction does
    // not.
    diagram.vertical = optionalText(object, "direction") == std::optional<std::string>("down");
    if (std::optional<json::Value> highlight = object.find("highlight");
        highlight && highlight->isArray()) {
        for (std::size_t i = 0; i < highlight->size(); ++i)
            diagram.highlight.push_back(PresentationTableData::text((*highlight)[i]));
    }
    return diagram;
}

}  // namespace

// Keys outside this set still end up in frontMatter; parse just adds a warning. Entries must be
// lower case, as pair() lowers the keys it reads.
const std::set<std::string, std::less<>>& PresentationDeck::frontMatterKeys() {
    static const std::set<std::string, std::less<>> keys{"deck",     "title",  "theme", "aspect",
                                                         "duration", "author", "date",  "cues"};
    return keys;
}

// Used to warn about unknown directives. Adding a name here silences the warning, but
// PresentationSlide::parse must also read it for it to have an effect.
const std::set<std::string, std::less<>>& PresentationDeck::directiveKeys() {
    static const std::set<std::string, std::less<>> keys{"id",       "layout", "reveal",
                                                         "optional", "image",  "background"};
    return keys;
}

// A word added here needs its own branch in BlockReader::typed as well, or its body would be read
// as a diagram.
const std::set<std::string, std::less<>>& PresentationDeck::typedBlocks() {
    static const std::set<std::string, std::less<>> kinds{"metric", "chart", "table", "diagram"};
    return kinds;
}

// Splits at the first colon, so later ones belong to the value: title: "A: B" gives the key
// "title" and the value A: B without its quotes. A line with no colon or no key gives nothing,
// while an empty value is allowed.
std::optional<std::pair<std::string, std::string>> PresentationDeck::pair(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string key = unicode::lowerCased(trimmed(line.substr(0, colon)));
    if (key.empty()) return std::nullopt;
    std::string_view value = trimmed(line.substr(colon + 1));
    // Removes one pair of equal quotes. The size test keeps a lone quote character from counting
    // as both ends.
    if (value.size() > 1 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
    return std::pair{std::move(key), std::string(value)};
}

// Returns the full run, not just three characters, because the closing fence must be at least as
// long. The result is a view into the argument.
std::optional<std::string_view> PresentationDeck::fenceMarker(std::string_view trimmedLine) {
    if (startsWith(trimmedLine, "```")) return trimmedLine.substr(0, runLength(trimmedLine, '`'));
    if (startsWith(trimmedLine, "~~~")) return trimmedLine.substr(0, runLength(trimmedLine, '~'));
    return std::nullopt;
}

// Needs "---" on the very first line and another one to close it. Without the closing line there
// is no front matter at all, and parse then treats the whole text as body.
std::optional<PresentationFrontMatter> PresentationDeck::frontMatterLines(
    const std::vector<std::string_view>& lines) {
    if (lines.empty() || trimmed(lines.front()) != "---") return std::nullopt;
    PresentationFrontMatter front;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = trimmed(lines[i]);
        if (line == "---") {
            // Index of the first body line, which equals the number of lines used up: with "---"
            // at indices 0 and 2, end is 3.
            front.end = i + 1;
            return front;
        }
        if (line.empty() || line.front() == '#') continue;
        // Lines that are not a pair are passed over silently, and a repeated key keeps its last
        // value.
        if (auto keyValue = pair(line)) front.pairs[keyValue->first] = std::move(keyValue->second);
    }
    return std::nullopt;
}

// offset is the number of deck lines before the body. The separators themselves go into no piece,
// and n of them give n + 1 pieces, some perhaps blank; parse drops those.
std::vector<PresentationPiece> PresentationDeck::split(
    const std::vector<std::string_view>& bodyLines, std::int64_t offset) {
    std::vector<PresentationPiece> pieces;
    PresentationPiece current;
    current.line = offset + 1;
    // The marker of the open code block; empty outside one (a marker is never empty).
    std::string_view openMarker;
    const std::size_t count = bodyLines.size();
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view line = trimmed(bodyLines[i]);
        std::optional<std::string_view> marker = fenceMarker(line);
        // The opening line must not reach the closing test in the else branch, or a bare fence
        // would open and close at once.
        if (marker && openMarker.empty()) {
            openMarker = *marker;
        } else if (!openMarker.empty() && startsWith(line, openMarker)) {
            std::size_t run = 0;
            while (run < line.size() && (line[run] == '`' || line[run] == '~'))
                ++run;
            if (run == line.size()) openMarker = {};
        }
        // A "---" right under or above text stays in the slide; it cuts only with a blank line or
        // the body's edge on both sides. While a code block is open nothing cuts, so an unclosed
        // fence keeps the rest of the body in one slide.
        bool separator = openMarker.empty() && line == "---" &&
                         (i == 0 || blank(bodyLines[i - 1])) &&
                         (i + 1 == count || blank(bodyLines[i + 1]));
        if (separator) {
            pieces.push_back(std::move(current));
            current = PresentationPiece{};
            current.line = offset + static_cast<std::int64_t>(i) + 2;
        } else {
            current.lines.push_back(bodyLines[i]);
        }
    }
    // The last piece has no separator after it to push it.
    pieces.push_back(std::move(current));
    return pieces;
}

// Asks only whether complete front matter has a "deck" key. Its value is not checked, so a format
// that parse reports as unsupported still counts as a deck.
bool PresentationDeck::isDeck(std::string_view text) {
    std::optional<PresentationFrontMatter> front = frontMatterLines(deck_text::lines(text));
    return front && front->pairs.contains("deck");
}

PresentationDeck PresentationDeck::parse(std::string_view text) {
    // Kept in a local because the views in lines, and those copied into body and the pieces, are
    // used until the end of this function.
    const std::string normalized = deck_text::withLineFeeds(text);
    const std::vector<std::string_view> lines = deck_text::lines(normalized);
    PresentationDeck deck;
    using Severity = PresentationIssue::Severity;

    std::optional<PresentationFrontMatter> front = frontMatterLines(lines);
    // Stays 0 without front matter, so the text is still read as slides after the error.
    std::size_t bodyStart = 0;
    if (!front) {
        deck.issues.push_back(deckIssue(Severity::error, "not-a-deck",
                                        deckMessage(sentences::deckStartsWithFrontMatter),
                                        std::nullopt, 1));
    } else {
        deck.frontMatter = front->pairs;
        bodyStart = front->end;
        for (const auto& [key, value] : deck.frontMatter) {
            if (!frontMatterKeys().contains(key)) {
                deck.issues.push_back(deckIssue(
                    Severity::warning, "unknown-front-matter",
                    deckMessage(sentences::frontMatterKeyUnknown, {key}), std::nullopt, 1));
            }
        }
        if (auto found = deck.frontMatter.find("deck"); found != deck.frontMatter.end()) {
            // Text that is not a decimal integer fails this test just like another number. The
            // slides are read in either case.
            if (deck_text::decimalInteger(found->second) != std::optional<long long>(1)) {
                deck.issues.push_back(deckIssue(
                    Severity::error, "unsupported-format",
                    deckMessage(sentences::deckFormatUnsupported, {found->second, format}),
                    std::nullopt, 1));
            }
        }
        if (auto found = deck.frontMatter.find("aspect"); found != deck.frontMatter.end()) {
            if (!json::fromRawText<PresentationAspect>(found->second)) {
                deck.issues.push_back(deckIssue(
                    Severity::warning, "unknown-aspect",
                    deckMessage(sentences::aspectUnsupported, {found->second}), std::nullopt, 1));
            }
        }
    }

    std::vector<std::string_view> body(lines.begin() + static_cast<std::ptrdiff_t>(bodyStart),
                                       lines.end());
    // The line of the first slide that took each id, and the next suffix to try per id.
    std::unordered_map<std::string, std::int64_t> firstLines;
    std::unordered_map<std::string, std::int64_t> nextSuffix;
    for (const PresentationPiece& piece : split(body, static_cast<std::int64_t>(bodyStart))) {
        // A blank piece makes no slide and does not count towards the index used for "slide-N"
        // ids.
        if (std::all_of(piece.lines.begin(), piece.lines.end(),
                        [](std::string_view line) { return blank(line); }))
            continue;
        PresentationSlide slide = PresentationSlide::parse(
            piece.lines, piece.line, static_cast<std::int64_t>(deck.slides.size()), deck.issues);
        if (!slide.explicitID) {
            // Three slides titled "Plan" without ids become "plan", "plan-2" and "plan-3". A
            // candidate that is already taken is skipped by the loop. Only ids from earlier slides
            // are known here, so a later slide that gives one of these ids itself is reported as a
            // duplicate.
            if (firstLines.contains(slide.id)) {
                std::int64_t& suffix = nextSuffix.try_emplace(slide.id, 2).first->second;
                std::string candidate;
                do {
                    candidate = slide.id + "-" + std::to_string(suffix++);
                } while (firstLines.contains(candidate));
                deck.issues.push_back(
                    deckIssue(Severity::warning, "derived-id",
                              deckMessage(sentences::slideIdsDerivedTwice, {slide.id}), candidate,
                              slide.line));
                // The issue above takes its copy of the new id first, since this move empties
                // candidate.
                slide.id = std::move(candidate);
            }
        } else if (auto first = firstLines.find(slide.id); first != firstLines.end()) {
            // An id written in the deck is never altered; the slide is kept under the repeated id
            // with an error.
            deck.issues.push_back(
                deckIssue(Severity::error, "duplicate-id",
                          deckMessage(sentences::slideIdTaken, {slide.id, first->second}), slide.id,
                          slide.line));
        }
        // Runs after any renaming, so the final id is the one reserved. try_emplace leaves an
        // existing entry alone, so the message for a duplicate names the first slide's line.
        firstLines.try_emplace(slide.id, slide.line);
        deck.slides.push_back(std::move(slide));
    }
    if (deck.slides.empty()) {
        deck.issues.push_back(deckIssue(Severity::error, "no-slides",
                                        deckMessage(sentences::deckHasNoSlides), std::nullopt,
                                        static_cast<std::int64_t>(bodyStart) + 1));
    }
    return deck;
}

// line is the deck line number of lines[0] and index the zero-based position among the slides
// kept. Issues are appended to the caller's list.
PresentationSlide PresentationSlide::parse(const std::vector<std::string_view>& lines,
                                           std::int64_t line, std::int64_t index,
                                           std::vector<PresentationIssue>& issues) {
    PresentationSlide slide;
    std::size_t first = 0;
    while (first < lines.size() && blank(lines[first]))
        ++first;
    slide.line = line + static_cast<std::int64_t>(first);
    // The source keeps the piece as written, with leading blank lines and the directive comment.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) slide.source += '\n';
        slide.source += lines[i];
    }

    std::map<std::string, std::string> directives;
    std::size_t contentStart = first;
    if (first < lines.size()) {
        std::string_view directiveLine = trimmed(lines[first]);
        if (startsWith(directiveLine, "<!--") && deck_text::endsWith(directiveLine, "-->")) {
            std::string_view inner;
            // Seven is the length of "<!--" plus "-->". In a shorter line such as "<!-->" the two
            // overlap, and the subtraction would wrap around.
            if (directiveLine.size() >= 7)
                inner = directiveLine.substr(4, directiveLine.size() - 7);
            std::size_t start = 0;
            // The last part ends at inner.size(), which sets start one beyond it and ends the
            // loop. The cut at ";" ignores quotes, so a directive's value cannot contain one.
            while (start <= inner.size()) {
                std::size_t end = std::min(inner.find(';', start), inner.size());
                std::string_view part = inner.substr(start, end - start);
                if (!part.empty()) {
                    if (auto keyValue = PresentationDeck::pair(part))
                        directives[keyValue->first] = std::move(keyValue->second);
                }
                start = end + 1;
            }
            // A one-line comment in this place is taken out of the content even if it holds no
            // directive.
            contentStart = first + 1;
        }
    }
    // Settled before the checks below so that their issues can name the slide. An empty id counts
    // as none given.
    std::optional<std::string> explicitID;
    if (auto found = directives.find("id"); found != directives.end() && !found->second.empty())
        explicitID = found->second;
    for (const auto& [key, value] : directives) {
        if (!PresentationDeck::directiveKeys().contains(key)) {
            issues.push_back(deckIssue(PresentationIssue::Severity::warning, "unknown-directive",
                                       deckMessage(sentences::slideDirectiveUnknown, {key}),
                                       explicitID, slide.line));
        }
    }
    // Returns a pointer into directives, or null when the key is absent; directives must stay
    // unchanged while it is used.
    auto directive = [&](std::string_view key) -> const std::string* {
        auto found = directives.find(std::string(key));
        return found == directives.end() ? nullptr : &found->second;
    };
    const std::string* reveal = directive("reveal");
    // Content starts one line below slide.line when a directive comment was taken off, and the
    // reader's line numbers depend on that shift.
    BlockReader reader(reveal && *reveal == "incremental",
                       slide.line + (contentStart > first ? 1 : 0));
    reader.read(lines, contentStart);
    for (BlockReader::Problem& problem : reader.problems) {
        issues.push_back(deckIssue(PresentationIssue::Severity::error, std::move(problem.code),
                                   std::move(problem.message), explicitID, problem.line));
    }

    // The id in the directive wins, then the title's slug, then the position: a third slide whose
    // title has no ASCII letter or digit becomes "slide-3".
    if (explicitID) {
        slide.id = *explicitID;
        slide.explicitID = true;
    } else if (std::string derived = reader.title ? slug(*reader.title) : std::string();
               !derived.empty()) {
        slide.id = std::move(derived);
    } else {
        slide.id = "slide-" + std::to_string(index + 1);
    }
    if (const std::string* layout = directive("layout")) slide.layout = *layout;
    if (const std::string* image = directive("image"); image && !image->empty())
        slide.image = *image;
    if (const std::string* background = directive("background"); background && !background->empty())
        slide.background = *background;
    if (const std::string* optional = directive("optional")) {
        // "true" and "yes" count in any letter case; other values make the slide not optional.
        std::string value = unicode::lowerCased(*optional);
        slide.optional = value == "true" || value == "yes";
    }
    // Moved out only now, because the id above was still derived from the title.
    slide.title = std::move(reader.title);
    slide.blocks = std::move(reader.blocks);
    slide.notes = std::string(unicode::trimmedWhiteSpace(reader.notes));
    return slide;
}

// Keeps ASCII letters and digits and turns each run of anything else into one "-", with none at
// the start: "Q3: Plan & Risks" gives "q3-plan-risks". A title without such characters gives an
// empty slug, and the caller then falls back to the position.
std::string PresentationSlide::slug(std::string_view title) {
    std::string lower = unicode::lowerCased(title);
    std::string out;
    for (std::size_t index = 0; index < lower.size();) {
        unsigned char c = static_cast<unsigned char>(lower[index]);
        bool asciiWord = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (asciiWord) {
            out.push_back(static_cast<char>(c));
            ++index;
            continue;
        }
        // decodeNext steps over a whole character, so one of several bytes is handled once. Where
        // the bytes do not decode, moving on by one keeps the loop from standing still.
        if (!utf8::decodeNext(lower, index)) ++index;
        if (!out.empty() && out.back() != '-') out.push_back('-');
    }
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    std::size_t lead = out.find_first_not_of('-');
    out = lead == std::string::npos ? std::string() : out.substr(lead);
    // What is left is ASCII, so cutting by bytes cannot split a character.
    if (out.size() > 64) out.resize(64);
    return out;
}

// Accepts relative paths: not empty, no "://" anywhere and no leading slash.
bool PresentationSlide::isDeckPath(std::string_view path) {
    return !path.empty() && path.find("://") == std::string_view::npos && path.front() != '/';
}

// Also refuses a path with ".." as a whole segment. This looks at the text alone, so "a/../b" is
// refused although it leads back inside, while "a..b" passes.
bool PresentationSlide::isInsideDeck(std::string_view path) {
    if (!isDeckPath(path)) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Steps count from 0, so the number is the largest one plus 1, and a slide without blocks has one
// step. A pause with nothing after it adds none, as no block carries its step.
std::int64_t PresentationSlide::steps() const {
    std::int64_t largest = 0;
    for (const PresentationBlock& block : blocks)
        largest = std::max(largest, block.step);
    return largest + 1;
}

std::string PresentationSlide::layoutName() const {
    return layout ? *layout : std::string(defaultLayout);
}

}  // namespace corvane::core
