/*
 * Checks that a buffer can be saved as a checkpoint, carried as JSON and restored without loss,
 * and that a checkpoint outside the limits is refused with the target unchanged. Most tests start
 * from busyBuffer, whose settings differ from a fresh buffer's, so a field dropped on the way
 * shows up as a difference. They save with checkpointState, change or encode the result, restore
 * it into a second buffer and compare. Two tests stay with the text itself: one holds the
 * row-by-row writer to the encoder's output, the other holds the streaming reader to the document
 * decoder.
 */
#include <gtest/gtest.h>

#include "buffer_fixture.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"

namespace corvane::termloom {
namespace {

using testing::makeBuffer;
using testing::print;
using testing::rowText;

// A buffer with history, colours, wide characters, a scrolled-back view and unusual settings.
std::unique_ptr<Buffer> busyBuffer() {
    auto buffer = makeBuffer(20, 5, 200);
    for (int i = 0; i < 120; ++i)
        print(*buffer,
              "line " + std::to_string(i) + (i % 7 == 0 ? std::string(30, '=') : "") + "\n");
    Attribute red;
    red.fg = Attribute::Color::trueColor(200, 10, 10);
    red.bg = Attribute::Color::ansi256(4);
    red.style.rawValue = CharacterStyle::bold | CharacterStyle::italic;
    red.underlineStyle = UnderlineStyle::dotted;
    red.underlineColor = Attribute::Color::ansi256(9);
    std::string text = "colour";
    buffer->insertAsciiRun({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, red,
                           nullptr);
    CharData wide;
    wide.code = 0x4E2D;
    wide.width = 2;
    // An attribute id has meaning only in the table that issued it, so the attribute is interned
    // in this buffer's own table.
    wide.attributeId = buffer->attributes().intern(red);
    buffer->insertCharacter(wide, nullptr);
    // Both changed rows lie within the five screen rows, so they are also part of a checkpoint
    // that starts at yBase.
    buffer->lines()[buffer->yBase() + 1].renderMode = BufferLine::RenderLineMode::doubleWidth;
    buffer->lines()[buffer->yBase() + 2].setBidiState(
        {BidiSupportMode::explicit_, false, BidiDirection::rightToLeft, true});
    buffer->setYDisp(buffer->yBase() - 7);
    // The region and margins are set after the printing above, which therefore ran without them.
    // The refusal test relies on these numbers: a top of 4 is above this bottom of 3, and a left
    // margin of 18 is above this right margin of 17.
    buffer->setScrollTop(1);
    buffer->setScrollBottom(3);
    buffer->setMarginLeft(2);
    buffer->setMarginRight(17);
    buffer->savedX = 4;
    // A negative savedY has to survive a restore, while a negative savedX is refused.
    buffer->savedY = -3;
    buffer->savedOriginMode = true;
    buffer->savedReverseWraparound = true;
    buffer->savedAttr = red;
    buffer->savedCharset =
        std::map<std::uint8_t, std::string>{{0x71, "\xE2\x94\x80"}, {0x23, "\xC2\xA3"}};
    buffer->setCurAttr(red);
    buffer->insertMode = true;
    buffer->marginMode = true;
    buffer->xDisp = 3;
    buffer->xBase = 2;
    buffer->tabStops[5] = true;
    buffer->defaultBidiState = {BidiSupportMode::implicit, false, BidiDirection::rightToLeft,
                                false};
    return buffer;
}

TEST(BufferCheckpointTest, RestoreGivesBackTheFieldsAndRows) {
    auto original = busyBuffer();
    // The image is attached before saving to show that checkpoints do not carry images: the
    // restored buffer must count no lines with images.
    original->attachImage(std::make_shared<TerminalImage>(), 3);
    Buffer::Checkpoint saved = original->checkpointState(0);
    ASSERT_EQ(saved.state.value<std::int64_t>("_yBase"), original->yBase());
    // The exact count makes this test fail when a state key is added or removed, so a change to
    // the saved fields has to be made here too.
    ASSERT_EQ(saved.state.values.size(), 30u);
    ASSERT_EQ(static_cast<std::int64_t>(saved.lines.size()), original->lines().count());

    // Through its JSON form, as it travels inside a terminal checkpoint.
    Buffer::Checkpoint decoded = json::decode<Buffer::Checkpoint>(json::encode(saved));

    // The size and scrollback differ from the original's on purpose of the check: 20 columns and a
    // ring of 205 rows (5 on screen plus 200 of scrollback) can then come only from the
    // checkpoint.
    Buffer restored(80, 24, 8, 1000);
    restored.restoreCheckpoint(decoded);
    // Saving the restored buffer again compares every saved key and row at once, including those
    // without a check of their own below.
    Buffer::Checkpoint again = restored.checkpointState(0);
    EXPECT_EQ(again.state, saved.state);
    EXPECT_EQ(again.lines, saved.lines);

    EXPECT_EQ(restored.cols(), 20);
    EXPECT_EQ(restored.lines().maxLength(), 205);
    EXPECT_EQ(restored.linesWithImagesCount(), 0);
    EXPECT_EQ(restored.savedCharset, original->savedCharset);
    EXPECT_EQ(restored.x(), original->x());
    EXPECT_EQ(restored.y(), original->y());
    for (std::int64_t row = 0; row < original->lines().count(); ++row) {
        ASSERT_EQ(rowText(restored, row), rowText(*original, row));
        const BufferLine& a = original->lines()[row];
        const BufferLine& b = restored.lines()[row];
        EXPECT_EQ(a.isWrapped(), b.isWrapped());
        EXPECT_EQ(a.bidiState(), b.bidiState());
        EXPECT_EQ(a.renderMode, b.renderMode);
        for (std::int64_t col = 0; col < a.count(); ++col) {
            EXPECT_EQ(a[col].width, b[col].width);
            // Attributes are compared by value through each buffer's own table, since the two
            // tables may number them differently.
            EXPECT_EQ(original->attributeOf(a[col]), restored.attributeOf(b[col]));
        }
    }
}

// The text a captured buffer writes row by row is the JSON of its checkpoint, byte for byte, also
// where later rows splice the texts of attributes that earlier rows wrote.
TEST(BufferCheckpointTest, WrittenTextIsTheEncodedCheckpoint) {
    auto buffer = busyBuffer();
    // The shade depends on i modulo 3, 2 and 4, so it repeats every 12 rows: row 12 uses the shade
    // of row 0 again. The 30 rows thus reuse attributes that earlier rows have already written.
    for (int i = 0; i < 30; ++i) {
        Attribute shade;
        shade.fg = Attribute::Color::trueColor(static_cast<std::uint8_t>(i % 3), 40, 90);
        shade.bg = i % 2 ? Attribute::Color::defaultInvertedColor() : Attribute::Color::ansi256(2);
        shade.style.rawValue = static_cast<std::uint8_t>(i % 4);
        const std::string text = "row/" + std::to_string(i);
        buffer->insertAsciiRun({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                               shade, nullptr);
        print(*buffer, "\n");
    }
    const Buffer::Checkpoint saved = buffer->checkpointState(0);
    // Both are taken with no change to the buffer in between, so they describe the same state. The
    // one capture is then written several times and must give the full text each time.
    const BufferCheckpointCapture captured = buffer->captureCheckpoint(0);
    for (const json::EncodeOptions& options :
         {json::EncodeOptions{}, json::EncodeOptions{.escapeSlash = true},
          json::EncodeOptions{.sortKeys = true}}) {
        std::string written;
        {
            // The writer's lifetime ends with this scope, before the text is compared.
            json::Writer writer(written, options);
            captured.write(writer);
        }
        EXPECT_EQ(written, json::encode(saved, options))
            << "sorted " << options.sortKeys << ", slash escaped " << options.escapeSlash;
    }
    // The rows' text is reserved at its length: a text that outgrew its block would have been
    // copied into one of about twice its size, and one reserved by a guess would be far from it.
    std::string written;
    {
        json::Writer writer(written);
        captured.write(writer);
    }
    EXPECT_LE(written.capacity() - written.size(), 8u);
}

// The reader alone reads a buffer checkpoint into what the whole document gives, and a text it
// refuses decodes (or fails) as the document decoding has it.
TEST(BufferCheckpointTest, ReaderDecodesRowsAsTheDocumentDoes) {
    const std::string good = json::encode(busyBuffer()->checkpointState(0));
    const auto fromReader = json::decodeFromReader<Buffer::Checkpoint>(good);
    const auto fromDocument = json::decodeFromDocument<Buffer::Checkpoint>(good);
    EXPECT_EQ(fromReader.state, fromDocument.state);
    EXPECT_EQ(fromReader.lines, fromDocument.lines);

    // Each pair replaces the first occurrence of a piece of the good text.
    const std::pair<std::string_view, std::string_view> edits[] = {
        {R"("wrapped":false)", R"("wrapped":null)"},
        {R"("wrapped":false)", R"("wrapped":false,"wrapped":true)"},
        {R"("wrapped":false)", R"("wrapped":false,"later":[{"x":1}])"},
        {R"(,"mode":{"single":{}})", ""},
        {R"("mode":{"single":{}})", R"("mode":{"single":{},"doubleWidth":{}})"},
        {R"("mode":{"single":{}})", R"("mode":{"single":{},"other":2})"},
        {R"("style":0)", R"("style":256)"},
        {R"("style":0)", R"("style":-1)"},
        {R"("style":0)", R"("style":1.0)"},
        {R"("underlineStyle":0)", R"("underlineStyle":9)"},
        {R"("underlineStyle":0)", R"("underlineStyle":0,"underlineColor":null)"},
        {R"("underlineStyle":0)", R"("underlineStyle":0,"underlineColor":{"ansi256":{"code":3}})"},
        {R"({"ansi256":{"code":4}})", R"({"ansi256":{"code":4,"code":5}})"},
        {R"({"ansi256":{"code":4}})", R"({"ansi256":{}})"},
        {R"({"ansi256":{"code":4}})", R"({"ansi256":{"code":4},"trueColor":{}})"},
        {R"({"ansi256":{"code":4}})", R"({"ansi256":[]})"},
        {R"("boxMirroring":false)", R"("boxMirroring":0)"},
        {R"("cells":")", R"("cells":"!)"},
        {R"("lines":[)", R"("lines":[null,)"},
        {R"("state":{)", R"("state":{"version":1,"version":2,)"},
    };
    // The edits cover nulls, repeated, unknown and missing keys, wrong types and values out of
    // range, such as 256 and -1 for the 8-bit style. The test does not say which are accepted; it
    // only asks that both ways of decoding agree.
    for (const auto& [from, to] : edits) {
        std::string text = good;
        const std::size_t at = text.find(from);
        // A piece that is not found would leave the text unedited and the case without meaning.
        // The pieces depend on busyBuffer: the colour with code 4, for example, is its red
        // attribute's background.
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::optional<Buffer::Checkpoint> byDocument;
        std::string documentFault;
        // The document decoder goes first and sets the expected outcome, either a value or the
        // message of its error.
        try {
            byDocument = json::decodeFromDocument<Buffer::Checkpoint>(text);
        } catch (const json::DecodeError& error) {
            documentFault = error.what();
        }
        try {
            const auto decoded = json::decode<Buffer::Checkpoint>(text);
            // Accepting a text that the document decoder refused fails here; refusing one must end
            // in the same message as the document decoder's.
            ASSERT_TRUE(byDocument.has_value()) << to;
            EXPECT_EQ(decoded.state, byDocument->state) << to;
            EXPECT_EQ(decoded.lines, byDocument->lines) << to;
        } catch (const json::DecodeError& error) {
            EXPECT_EQ(error.what(), documentFault) << to;
        }
    }
}

TEST(BufferCheckpointTest, ScreenOnlyCheckpoints) {
    auto buffer = busyBuffer();
    // Starting at yBase drops the history, so row positions are counted from the first screen row.
    // The view was 7 rows above that, in rows no longer saved, and its position becomes 0 rather
    // than -7.
    auto screen = buffer->checkpointState(buffer->yBase());
    EXPECT_EQ(screen.state.value<std::int64_t>("_yBase"), 0);
    EXPECT_EQ(screen.state.value<std::int64_t>("_yDisp"), 0);
    EXPECT_EQ(screen.state.value<std::int64_t>("linesTop"), 0);
    EXPECT_EQ(screen.lines.size(), 5u);
    // A start row outside the buffer is clamped: -4 saves all rows, and 100000 still saves the
    // five rows of the screen.
    EXPECT_EQ(buffer->checkpointState(-4).lines.size(),
              static_cast<std::size_t>(buffer->lines().count()));
    EXPECT_EQ(buffer->checkpointState(100000).lines.size(), 5u);

    Buffer restored(20, 5, 8, 200);
    restored.restoreCheckpoint(screen);
    EXPECT_EQ(restored.yBase(), 0);
    // The cursor's row is yBase + y in the full buffer but y alone in the restored one, whose
    // yBase is 0.
    EXPECT_EQ(rowText(restored, restored.y()), rowText(*buffer, buffer->yBase() + buffer->y()));
}

TEST(BufferCheckpointTest, OutOfLimitCheckpointsAreRefusedBeforeAnythingChanges) {
    auto source = busyBuffer();
    // The base checkpoint holds just the screen, so its yBase is 0 and a yDisp of 1 is already too
    // large.
    const Buffer::Checkpoint good = source->checkpointState(source->yBase());
    const std::int64_t rows = 5, cols = 20;

    struct Mutation {
        const char* what;
        std::function<void(Buffer::Checkpoint&)> apply;
    };
    // Builds a mutation that overwrites one state key. The key and value are captured by copy,
    // because the returned function runs after this call has ended.
    auto set = [](const char* key, auto value) {
        return [=](Buffer::Checkpoint& c) { c.state.store(key, value); };
    };
    const Mutation mutations[] = {
        {"cols 1", set("_cols", 1)},
        {"cols 501", set("_cols", 501)},
        {"rows 0", set("_rows", 0)},
        {"rows 301", set("_rows", 301)},
        {"scrollback 50001", set("scrollback", 50001)},
        {"savedX -1", set("savedX", -1)},
        {"savedX 501", set("savedX", 501)},
        {"savedY 50301", set("savedY", 50301)},
        {"x beyond cols", set("_x", cols + 1)},
        {"y equal to rows", set("_y", rows)},
        {"scrollBottom equal to rows", set("_scrollBottom", rows)},
        {"scrollTop above scrollBottom", set("_scrollTop", 4)},
        {"marginRight equal to cols", set("_marginRight", cols)},
        {"marginLeft above marginRight", set("_marginLeft", 18)},
        {"yDisp above yBase", set("_yDisp", 1)},
        {"fewer rows than the screen", [](auto& c) { c.lines.pop_back(); }},
        {"more rows than the ring holds",
         [](auto& c) {
             // Without scrollback, four screen rows leave no room for the five saved ones. The
             // cursor and scroll region are moved inside the smaller screen, so that they are not
             // out of range themselves.
             c.state.store("scrollback", std::optional<std::int64_t>());
             c.state.store("_rows", 4);
             c.state.store("_y", 0);
             c.state.store("_scrollTop", 0);
             c.state.store("_scrollBottom", 3);
         }},
        {"tab stops of another width", set("tabStops", std::vector<bool>(19, false))},
        {"missing key", [](auto& c) { c.state.values.erase("wraparound"); }},
        {"malformed value", [](auto& c) { c.state.values["curAttr"] = toBytes("{\"fg\":1}"); }},
        {"malformed row", [](auto& c) { c.lines[2].cells.push_back(0); }},
        {"row with a bad width byte", [](auto& c) { c.lines[4].cells[6] = 9; }},
    };
    for (const auto& mutation : mutations) {
        Buffer::Checkpoint bad = good;
        mutation.apply(bad);
        // Each mutation gets a fresh target with its own size and text, so a partial restore would
        // show in the comparison below.
        auto target = makeBuffer(30, 7, 50);
        print(*target, "keep me\nand me");
        const Buffer::Checkpoint before = target->checkpointState(0);
        EXPECT_ANY_THROW(target->restoreCheckpoint(bad)) << mutation.what;
        // The whole checkpoint must be checked before the buffer is touched. The bad width byte
        // sits in row 4, the last of five, so a restore that replaced rows while decoding them
        // would already have changed the first four.
        const Buffer::Checkpoint after = target->checkpointState(0);
        EXPECT_EQ(after.state, before.state) << mutation.what;
        EXPECT_EQ(after.lines, before.lines) << mutation.what;
    }

    Buffer::Checkpoint atEdge = good;
    // A cursor column equal to the column count is valid: 20 is accepted here, while 21 is refused
    // above.
    atEdge.state.store("_x", cols);
    auto target = makeBuffer(30, 7, 50);
    EXPECT_NO_THROW(target->restoreCheckpoint(atEdge));
}

TEST(BufferCheckpointTest, ACheckpointWithoutRowsGetsBlankScreenRows) {
    auto source = makeBuffer(10, 3, 5);
    Buffer::Checkpoint empty = source->checkpointState(0);
    // No rows at all is a valid checkpoint, unlike one with some rows but fewer than the screen
    // needs, which the test above expects to be refused.
    empty.lines.clear();
    Buffer restored(10, 3, 8, 5);
    restored.restoreCheckpoint(empty);
    EXPECT_EQ(restored.lines().count(), 3);
    // This buffer was constructed directly and not by makeBuffer, so its scrolling is wired here
    // before anything is printed.
    testing::wireScroll(restored);
    print(restored, "works");
    EXPECT_EQ(rowText(restored, 0), "works");
}

TEST(BufferCheckpointTest, RowsNarrowerThanTheScreenAreWidened) {
    auto source = makeBuffer(10, 3, 5);
    Buffer::Checkpoint checkpoint = source->checkpointState(0);
    AttributeTable table;
    // Each ten-column row is replaced by the saved form of a two-cell row, while the state still
    // says ten columns.
    for (auto& line : checkpoint.lines)
        line = BufferLine(2).checkpointState(table);
    // Insert mode makes the later insertCharacter shift cells instead of just overwriting one,
    // which reaches the columns the saved rows lacked.
    checkpoint.state.store("insertMode", true);
    Buffer restored(10, 3, 8, 5);
    restored.restoreCheckpoint(checkpoint);
    testing::wireScroll(restored);
    for (std::int64_t i = 0; i < restored.lines().count(); ++i)
        EXPECT_EQ(restored.lines()[i].count(), 10);
    CharData cell;
    cell.code = 'a';
    // Column 5 lies beyond the two saved cells, so the insertion works only on a row that the
    // restore has widened.
    restored.setX(5);
    restored.insertCharacter(cell, nullptr);  // opens cells up to the right edge of the screen
    EXPECT_EQ(restored.lines()[0][5].code, 'a');
}

}  // namespace
}  // namespace corvane::termloom
