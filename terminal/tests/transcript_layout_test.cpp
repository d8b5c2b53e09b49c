/*
 * Checks how single transcript items become terminal rows: wrapping, labels, placeholders, colours
 * and the cache behind them. Items are built by hand and laid out at a given detail and width; the
 * helpers then read text and attributes back out of the saved cells. A layout object keeps its
 * cached rows between calls, so the order of calls matters wherever `cachedRows()` is checked, and
 * each test starts with a layout of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/terminal/transcript_layout.hpp"

namespace corvane::terminal {
namespace transcript_layout_tests {

using Layout = TerminalTranscriptLayout;
using Kind = TerminalSemanticItem::Kind;
using termloom::AttributeColor;
using termloom::CharacterStyle;

// An item without text gets no text version either and counts as not yet loaded, unless it has
// zero parts. With text, both versions are equal, which marks the text as current. A test that
// replaces the text later has to set the version itself.
TerminalTranscript::Item makeItem(std::string id, Kind kind, std::optional<std::string> text,
                                  std::int64_t parts = 1) {
    TerminalTranscript::Item item;
    item.id = {"c", id};
    item.descriptor.id = id;
    item.descriptor.kind = kind;
    item.descriptor.parts = parts;
    item.descriptor.version = Bytes(32, 1);
    item.text = std::move(text);
    if (item.text) item.textVersion = item.descriptor.version;
    return item;
}

// For a string of blanks `find_last_not_of` returns `npos`, and `npos + 1` wraps to 0, so the
// whole string is erased.
std::string trimmed(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::vector<std::string> texts(const std::vector<Layout::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(trimmed(row.cells.text));
    return out;
}

// A saved row holds 8 bytes per cell, the attribute index in bytes 4 and 5.
std::int64_t cellCount(const Layout::Row& row) {
    return static_cast<std::int64_t>(row.cells.line.cells.size() / 8);
}

// Reads the attribute index with its low byte first and looks it up in the row's own table. Column
// 2, for example, uses bytes 20 and 21. `at` throws when a row is narrower than expected.
termloom::Attribute attributeAt(const Layout::Row& row, std::size_t column) {
    const auto& line = row.cells.line;
    const std::size_t index = line.cells.at(column * 8 + 4) | line.cells.at(column * 8 + 5) << 8;
    return line.attributes.at(index);
}

TEST(TranscriptLayoutTest, WidthsAreClampedAndShareCacheEntries) {
    // The argument is the number of rows the cache may hold, far above what is needed here.
    Layout layout(24000);
    const auto item = makeItem("a", Kind::answer, "hello");
    // Widths are held between 10 and 500 columns. Four of the five requests end up at 10 and find
    // the same cached entry.
    for (auto [width, cells] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 10}, {5, 10}, {800, 500}, {3, 10}, {9, 10}}) {
        const auto rows = layout.rows(item, TerminalDetail::conversation, width);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(cellCount(rows[0]), cells) << width;
    }
    EXPECT_EQ(layout.cachedRows(), 2);  // one entry at 10 columns, one at 500
}

TEST(TranscriptLayoutTest, RowsOfItems) {
    Layout layout(24000);
    // Zero parts mean that there is no text to wait for: the prompt gets an empty text row, not a
    // placeholder. Being incomplete adds the label row below it.
    auto empty = makeItem("p", Kind::prompt, std::nullopt, 0);
    empty.descriptor.completed = false;
    const auto emptyRows = layout.rows(empty, TerminalDetail::conversation, 40);
    ASSERT_EQ(emptyRows.size(), 2u);
    // The cells are copied from the row itself, so this checks only its id, offset, kind and
    // prompt flag.
    EXPECT_EQ(emptyRows[0],
              (Layout::Row{emptyRows[0].cells, empty.id, 0, Layout::Kind::text, true}));
    EXPECT_EQ(texts(emptyRows), (std::vector<std::string>{"", "Still being written\u2026"}));
    EXPECT_EQ(emptyRows[1].kind, Layout::Kind::label);

    // The emoji is two UTF-16 units and the rest 28, which gives the offset 30 of the closing
    // label.
    auto writing = makeItem("w", Kind::prompt, "\U0001F600 one two three four five six");
    writing.descriptor.completed = false;
    const auto writingRows = layout.rows(writing, TerminalDetail::conversation, 10);
    ASSERT_GE(writingRows.size(), 3u);
    EXPECT_TRUE(writingRows[0].promptStart);
    EXPECT_FALSE(writingRows[1].promptStart);
    EXPECT_EQ(writingRows.back().offset, 30);  // the UTF-16 length of the text
    EXPECT_EQ(writingRows.back().kind, Layout::Kind::label);

    // Two parts are expected and no text is there yet, hence the placeholder. The same item with
    // text and a matching version gives text rows afterwards.
    auto waiting = makeItem("x", Kind::answer, std::nullopt, 2);
    const auto placeholder = layout.rows(waiting, TerminalDetail::conversation, 40);
    ASSERT_EQ(placeholder.size(), 1u);
    EXPECT_EQ(placeholder[0].kind, Layout::Kind::placeholder);
    waiting.text = "loaded";
    waiting.textVersion = waiting.descriptor.version;
    const auto loaded = layout.rows(waiting, TerminalDetail::conversation, 40);
    EXPECT_EQ(texts(loaded), (std::vector<std::string>{"loaded"}));
    EXPECT_EQ(loaded[0].kind, Layout::Kind::text);

    // At `activity` a tool item shows one line, its summary or a fixed label, and tabs and line
    // breaks become spaces. At `conversation` the same item is laid out from its text.
    auto tool = makeItem("t", Kind::activity, "ran a tool");
    EXPECT_EQ(texts(layout.rows(tool, TerminalDetail::activity, 40)),
              (std::vector<std::string>{"Tool activity"}));
    tool.descriptor.summary = "Read\tfile\nnow";
    EXPECT_EQ(texts(layout.rows(tool, TerminalDetail::activity, 40)),
              (std::vector<std::string>{"Read file now"}));
    EXPECT_EQ(texts(layout.rows(tool, TerminalDetail::conversation, 40)),
              (std::vector<std::string>{"ran a tool"}));
}

TEST(TranscriptLayoutTest, CacheFollowsTextAndHiddenRanges) {
    Layout layout(24000);
    auto item = makeItem("a", Kind::answer, "abc def");
    // Fills the cache first, so that the calls below could return stale rows if the cache missed a
    // change.
    EXPECT_EQ(texts(layout.rows(item, TerminalDetail::conversation, 40)),
              (std::vector<std::string>{"abc def"}));
    // A hidden range changed without a new text version is laid out anew.
    item.hidden = {{3, 7}};
    EXPECT_EQ(texts(layout.rows(item, TerminalDetail::conversation, 40)),
              (std::vector<std::string>{"abc"}));
    item.text = "xyz";
    item.hidden.clear();
    item.textVersion = Bytes(32, 2);
    EXPECT_EQ(texts(layout.rows(item, TerminalDetail::conversation, 40)),
              (std::vector<std::string>{"xyz"}));
}

TEST(TranscriptLayoutTest, EvictsOldestStoredFirst) {
    // Lines are joined without a trailing break, and each fits into 40 columns, so `lines` is
    // exactly the number of rows.
    auto linesItem = [](std::string id, int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i)
            text += (i == 0 ? "" : "\n") + std::string("line");
        return makeItem(std::move(id), Kind::prompt, text);
    };
    // The limit is 10 rows: 8 + 5 = 13 is too many, so the older entry goes as a whole and 5
    // remain.
    Layout layout(10);
    layout.rows(linesItem("eight", 8), TerminalDetail::conversation, 40);
    EXPECT_EQ(layout.cachedRows(), 8);
    layout.rows(linesItem("five", 5), TerminalDetail::conversation, 40);
    EXPECT_EQ(layout.cachedRows(), 5);
    // A single entry above the limit is kept, since dropping it would leave nothing of the layout
    // just made.
    Layout lone(10);
    lone.rows(linesItem("twelve", 12), TerminalDetail::conversation, 40);
    EXPECT_EQ(lone.cachedRows(), 12);
}

TEST(TranscriptLayoutTest, StylesMarkdown) {
    Layout layout(24000);
    // Both fence lines disappear. The background covers all 10 columns, not just the two under the
    // text, so that the block shows as a solid area.
    const auto fence = makeItem("f", Kind::answer, "```\nab\n```");
    const auto fenceRows = layout.rows(fence, TerminalDetail::conversation, 10);
    ASSERT_EQ(texts(fenceRows), (std::vector<std::string>{"ab"}));
    for (std::size_t column = 0; column < 10; ++column)
        EXPECT_EQ(attributeAt(fenceRows[0], column).bg, AttributeColor::trueColor(30, 32, 32))
            << column;

    // Code inside a heading takes the colour of code but stays bold. The markers are gone from the
    // row, so columns 3 and 4 are the "cd" that stands behind a backtick in the source.
    const auto heading = makeItem("h", Kind::answer, "# ab `cd`");
    const auto headingRows = layout.rows(heading, TerminalDetail::conversation, 20);
    ASSERT_EQ(texts(headingRows), (std::vector<std::string>{"ab cd"}));
    const std::vector<std::pair<std::size_t, AttributeColor>> expected{
        {0, AttributeColor::trueColor(250, 250, 250)},
        {1, AttributeColor::trueColor(250, 250, 250)},
        {2, AttributeColor::trueColor(250, 250, 250)},
        {3, AttributeColor::trueColor(255, 214, 140)},
        {4, AttributeColor::trueColor(255, 214, 140)}};
    for (const auto& [column, color] : expected) {
        const auto attribute = attributeAt(headingRows[0], column);
        EXPECT_EQ(attribute.fg, color) << column;
        EXPECT_TRUE(attribute.style.rawValue & CharacterStyle::bold) << column;
    }
    // Offsets count in the source text: the row starts after the two characters of the heading
    // marker.
    EXPECT_EQ(headingRows[0].offset, 2);

    // Blank lines fold; a prompt keeps its markup.
    const auto blanks = makeItem("b", Kind::answer, "a\n\n\n\nb\n\n");
    // Three blank lines become one, and those at the end leave no row.
    EXPECT_EQ(texts(layout.rows(blanks, TerminalDetail::conversation, 20)),
              (std::vector<std::string>{"a", "", "b"}));
    const auto prompt = makeItem("q", Kind::prompt, "**x**");
    EXPECT_EQ(texts(layout.rows(prompt, TerminalDetail::conversation, 20)),
              (std::vector<std::string>{"**x**"}));
}

TEST(TranscriptLayoutTest, LabelsCutAtWholeCharacters) {
    Layout layout(24000);
    EXPECT_EQ(trimmed(layout.separator({"c", "a"}, 40).cells.text), "New conversation");
    EXPECT_EQ(trimmed(layout.status(Layout::Status::indexing, {"c", "a"}, 40).cells.text),
              "Indexing earlier history\u2026");
    // Nine letters and an ideograph two cells wide need 11 cells. The ideograph is left out whole,
    // not split at column 10.
    auto tool = makeItem("t", Kind::activity, std::nullopt);
    tool.descriptor.summary = "abcdefghi\u4E2D";  // the ideograph would end one cell past 10
    EXPECT_EQ(texts(layout.rows(tool, TerminalDetail::activity, 10)),
              (std::vector<std::string>{"abcdefghi"}));
    const auto label = layout.status(Layout::Status::start, {"c", "a"}, 40);
    EXPECT_TRUE(attributeAt(label, 0).style.rawValue & CharacterStyle::dim);
    const auto gap = layout.gap({"c", "g"}, 40);
    EXPECT_EQ(gap.kind, Layout::Kind::padding);
    // A gap row is completely blank with the default background, whatever item it is tied to.
    EXPECT_EQ(gap.cells, termloom::TerminalHistoryRow::blank(40, AttributeColor::defaultColor()));
}

TEST(TranscriptLayoutTest, ItemTests) {
    const auto answer = makeItem("a", Kind::answer, "x");
    const auto tool = makeItem("t", Kind::activity, "x");
    const auto unloaded = makeItem("p", Kind::prompt, std::nullopt);
    // An answer and a tool item are set apart, while two tool items in a row stay together. A
    // prompt without text is not tinted, as there is nothing to put the tint behind yet.
    EXPECT_TRUE(Layout::separates(answer, tool));
    EXPECT_FALSE(Layout::separates(tool, tool));
    EXPECT_FALSE(Layout::separates(unloaded, unloaded));
    EXPECT_TRUE(Layout::tintedPrompt(makeItem("p", Kind::prompt, "x")));
    EXPECT_FALSE(Layout::tintedPrompt(unloaded));

    auto action = tool.descriptor;
    action.activityRole = TerminalSemanticItem::ActivityRole::action;
    action.actionID = "t";
    // The set holds item ids. An action is left out when the id it names is in the set and is not
    // its own: "t" naming itself stays, "other" hides it, and with an empty set it is shown.
    EXPECT_TRUE(Layout::visible(action, TerminalDetail::activity, {"t"}));
    action.actionID = "other";
    EXPECT_FALSE(Layout::visible(action, TerminalDetail::activity, {"other"}));
    EXPECT_TRUE(Layout::visible(action, TerminalDetail::activity, {}));
    // `all` shows no answer here, whereas `replies` does.
    EXPECT_FALSE(Layout::visible(answer.descriptor, TerminalDetail::all, {}));
    EXPECT_TRUE(Layout::visible(answer.descriptor, TerminalDetail::replies, {}));
}

}  // namespace transcript_layout_tests
}  // namespace corvane::terminal
