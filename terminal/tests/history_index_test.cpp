/*
 * Checks how scroll-back rows are indexed, served and repaired, by comparing decoded replies with
 * emulators whose rows are known. The helpers feed output events in position order until the
 * wanted rows have scrolled off the screen. A HistoryIndex then holds a hash for each row and
 * groups the rows into blocks, each with its own hash and row range. Requests name rows or blocks
 * by packed hashes: historyAbove places an anchor and returns rows above it, historyReply returns
 * whole blocks, and repairRecords sends what follows the newest block already held. Expected
 * hashes and ranges come from the index, so the tests do not fix where blocks are cut in numbered
 * rows.
 */
#include "corvane/terminal/history_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_reply.hpp"
#include "corvane/terminal/journal.hpp"
#include "journal_events.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

using Blocks = TerminalHistoryBlocks;

// Gives the kind of the failure thrown by the call. If nothing is thrown it records a test failure
// and returns a kind that none of the callers expects, so their comparison fails too.
TerminalFailure::Kind indexFailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const TerminalFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no TerminalFailure";
    return TerminalFailure::Kind::command;
}

// An emulator whose scroll-back rows have the given texts, oldest first.
std::unique_ptr<TerminalEmulator> emulatorWithRows(const std::vector<std::string>& texts,
                                                   TerminalSize size = {80, 24}) {
    auto emulator = std::make_unique<TerminalEmulator>(size);
    std::vector<std::string> lines = texts;
    // Each line ends in a newline, which leaves the cursor on an empty last row. With 24 screen
    // rows, 23 filler lines and that empty row fill the screen: 1200 texts make 1223 lines, and
    // exactly the 1200 scroll off.
    for (std::int64_t i = 1; i < size.rows; ++i)
        lines.push_back("screen");
    // Output events stay well below the journal's event limit.
    std::string output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        output += lines[i] + "\r\n";
        // The second condition flushes the last, partly filled batch; without it the final lines
        // would never reach the emulator.
        if (output.size() > 60'000 || i + 1 == lines.size()) {
            // Events are numbered without gaps, so each takes the position after the one the
            // emulator has reached.
            emulator->apply(testing::outputEvent(emulator->position() + 1, output));
            output.clear();
        }
    }
    EXPECT_EQ(emulator->historyRowCount(), static_cast<std::int64_t>(texts.size()));
    return emulator;
}

// The number in a text equals the row's index in the scroll-back, so expectations can name rows
// directly.
std::vector<std::string> numberedRows(int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.push_back("row " + std::to_string(i));
    return texts;
}

// An emulator whose scroll-back rows are 80 random characters, each in a random true colour:
// about 9.5 KB a row once encoded, for an estimate of under 1 KB. The row texts are picked so
// that the rows are cut into blocks of the given numbers of rows.
std::unique_ptr<TerminalEmulator> emulatorWithColourfulBlocks(const std::vector<int>& blockRows) {
    // The fixed seed gives the same row texts on every run, so the block cuts and the encoded
    // sizes do not vary by chance.
    std::mt19937 random(19);
    auto randomByte = [&] { return std::to_string(random() % 256); };
    auto emulator = std::make_unique<TerminalEmulator>(TerminalSize{80, 24});
    std::vector<std::string> texts;
    std::string output;
    for (int rows : blockRows) {
        for (int row = 1; row <= rows; ++row) {
            std::string text;
            // A row ends a block when the low five bits of its text hash are all ones. Texts are
            // redrawn until that holds for the last row of a block and for no earlier one. For a
            // block of 20, rows 1 to 19 must miss the pattern and row 20 must hit it, which takes
            // about 32 draws.
            do {
                text.clear();
                // The characters run from code 33 to 126 and leave out the space, so a row has no
                // trailing blanks and its text is a full 80 characters.
                for (int column = 0; column < 80; ++column)
                    text.push_back(static_cast<char>('!' + random() % 94));
            } while (((Blocks::fnv(text) & 0x1F) == 0x1F) != (row == rows));
            texts.push_back(text);
            // Giving every character its own colour prevents neighbouring cells from sharing a
            // style, which is what makes the encoded rows so large.
            for (char c : text)
                output +=
                    "\x1b[38;2;" + randomByte() + ";" + randomByte() + ";" + randomByte() + "m" + c;
            output += "\x1b[m\r\n";
            if (output.size() > 60'000) {
                emulator->apply(testing::outputEvent(emulator->position() + 1, output));
                output.clear();
            }
        }
    }
    // The cursor already stands one line below the last row, so 23 more line feeds push all rows
    // off a screen of 24.
    output += std::string(23, '\n');
    emulator->apply(testing::outputEvent(emulator->position() + 1, output));
    EXPECT_EQ(emulator->historyTexts(), texts);
    return emulator;
}

// Packs the hashes of count rows starting at from, the form in which an anchor is passed. The
// range must lie within the vector, as the iterators are not checked.
Bytes packedRange(const std::vector<std::uint64_t>& hashes, std::size_t from, std::size_t count) {
    return Blocks::pack(
        std::vector<std::uint64_t>(hashes.begin() + static_cast<std::ptrdiff_t>(from),
                                   hashes.begin() + static_cast<std::ptrdiff_t>(from + count)));
}

TEST(HistoryIndex, IndexMatchesTheBlocksAndIsRebuiltOnlyAfterAnEvent) {
    testing::TempFolder folder;
    ManualClock clock;
    TerminalJournal journal(folder.path(), "e1", {80, 24}, clock);
    journal.append(testing::outputEvent(1, testing::colouredLines(400)));
    std::optional<HistoryIndex> cache;
    const HistoryIndex& built = historyIndex(journal, cache);
    EXPECT_EQ(built.epoch, "e1");
    EXPECT_EQ(built.position, 1u);
    auto rows = static_cast<std::size_t>(journal.emulator().historyRowCount());
    EXPECT_EQ(built.rowHashes.size(), rows);
    EXPECT_EQ(built.textHashes.size(), rows);
    EXPECT_EQ(built.blocks, Blocks::blocks(journal.emulator()).blocks);
    ASSERT_FALSE(built.ranges.empty());
    EXPECT_EQ(built.ranges.back().upper, static_cast<std::int64_t>(rows));

    cache->textHashes.push_back(42);  // a mark that only a rebuild removes
    // Epoch and position still match the cache, so it must be left as it is. The mark survives
    // only if nothing was rebuilt.
    historyIndex(journal, cache);
    EXPECT_EQ(cache->textHashes.back(), 42u);
    // A second event moves the journal to position 2, which makes the cached index outdated.
    journal.append(testing::outputEvent(2, "more\r\n"));
    historyIndex(journal, cache);
    EXPECT_EQ(cache->position, 2u);
    EXPECT_EQ(cache->textHashes.size(),
              static_cast<std::size_t>(journal.emulator().historyRowCount()));

    // A journal of a new epoch at the same position and with the same rows gets its own index.
    testing::TempFolder otherFolder;
    TerminalJournal restarted(otherFolder.path(), "e2", {80, 24}, clock);
    restarted.append(testing::outputEvent(1, testing::colouredLines(400)));
    restarted.append(testing::outputEvent(2, "more\r\n"));
    // Position and row count now equal those of the cached index and only the epoch differs. If
    // the old index were kept, the mark would leave one hash too many.
    cache->textHashes.push_back(42);
    historyIndex(restarted, cache);
    EXPECT_EQ(cache->epoch, "e2");
    EXPECT_EQ(cache->position, 2u);
    EXPECT_EQ(cache->textHashes.size(),
              static_cast<std::size_t>(restarted.emulator().historyRowCount()));
}

TEST(HistoryAbove, ServesTheRowsAboveTheAnchorNewestStepFirst) {
    auto emulator = emulatorWithRows(numberedRows(1200));
    HistoryIndex index(*emulator, "");
    // The anchor is the hashes of rows 1000 to 1015. Rows above it end at 999, so a limit of 300
    // gives rows 700 to 999, in reading order within the reply.
    Bytes anchor = packedRange(index.rowHashes, 1000, 16);

    TerminalHistoryReply reply = TerminalHistoryReply::decode(
        historyAbove(*emulator, anchor, std::nullopt, std::nullopt, std::nullopt, 300, &index));
    ASSERT_EQ(reply.rows.size(), 300u);
    EXPECT_EQ(reply.rows.front().text, "row 700");
    EXPECT_EQ(reply.rows.back().text, "row 999");
    EXPECT_EQ(reply.more, std::optional<bool>(true));
    EXPECT_TRUE(reply.blocks.empty());

    // No index is passed here, and the anchor must still be found. The limit of 2000 exceeds the
    // 1000 rows above it, so the reply reaches row 0 and reports that nothing older remains.
    reply = TerminalHistoryReply::decode(
        historyAbove(*emulator, anchor, std::nullopt, std::nullopt, std::nullopt, 2000));
    ASSERT_EQ(reply.rows.size(), 1000u);
    EXPECT_EQ(reply.rows.front().text, "row 0");
    EXPECT_EQ(reply.more, std::optional<bool>(false));

    // Text hashes place the anchor when the row hashes do not match.
    Bytes wrongRows = Blocks::pack(std::vector<std::uint64_t>(16, 7));
    reply = TerminalHistoryReply::decode(historyAbove(*emulator, wrongRows,
                                                      packedRange(index.textHashes, 1000, 16),
                                                      std::nullopt, std::nullopt, 1, &index));
    ASSERT_EQ(reply.rows.size(), 1u);
    EXPECT_EQ(reply.rows[0].text, "row 999");

    // These requests get an empty reply and not an error. The more flag tells them apart: false if
    // the anchor is at the top or matches nothing, true if the request gave no usable anchor or
    // current position.
    struct Empty {
        std::optional<Bytes> anchor;
        std::optional<std::uint64_t> position;
        bool more;
    };
    // Hashes take eight bytes each, so the 12 bytes in the last case are one and a half hashes and
    // count as no anchor at all.
    for (const Empty& c : std::vector<Empty>{
             {packedRange(index.rowHashes, 0, 16), std::nullopt, false},  // anchor at row 0
             {wrongRows, std::nullopt, false},                            // matches nothing
             {std::nullopt, std::nullopt, true},                          // no anchor, no position
             {std::nullopt, emulator->position() + 1, true},              // outdated position
             {Bytes(12, 1), std::nullopt, true},  // not whole hashes: no anchor
         }) {
        reply = TerminalHistoryReply::decode(
            historyAbove(*emulator, c.anchor, std::nullopt, std::nullopt, c.position, 10, &index));
        EXPECT_TRUE(reply.rows.empty());
        EXPECT_EQ(reply.more, std::optional<bool>(c.more));
    }
    // Without an anchor at the current position: the rows above the screen.
    reply = TerminalHistoryReply::decode(historyAbove(
        *emulator, std::nullopt, std::nullopt, std::nullopt, emulator->position(), 2, &index));
    ASSERT_EQ(reply.rows.size(), 2u);
    EXPECT_EQ(reply.rows[1].text, "row 1199");

    // A limit of zero, a negative depth, and 65 hashes in either kind of anchor are refused with
    // an exception, unlike the requests above that merely find nothing.
    for (auto call : std::vector<std::function<void()>>{
             [&] { historyAbove(*emulator, anchor, std::nullopt, std::nullopt, std::nullopt, 0); },
             [&] { historyAbove(*emulator, anchor, std::nullopt, -1, std::nullopt, 10); },
             [&] {
                 historyAbove(*emulator, Blocks::pack(std::vector<std::uint64_t>(65, 1)),
                              std::nullopt, std::nullopt, std::nullopt, 10);
             },
             [&] {
                 historyAbove(*emulator, std::nullopt,
                              Blocks::pack(std::vector<std::uint64_t>(65, 1)), std::nullopt,
                              std::nullopt, 10);
             }})
        EXPECT_EQ(indexFailureOf(call), TerminalFailure::Kind::invalid);
}

TEST(HistoryAbove, AnAnchorMatchingTwiceTakesTheMatchNearestTheDepth) {
    std::vector<std::string> texts = numberedRows(1000);
    // The same 16 texts stand at rows 100 and 900, so an anchor of 16 hashes fits both places
    // equally well and only the depth can decide.
    for (int j = 0; j < 16; ++j) {
        texts[static_cast<std::size_t>(100 + j)] = "same " + std::to_string(j);
        texts[static_cast<std::size_t>(900 + j)] = "same " + std::to_string(j);
    }
    auto emulator = emulatorWithRows(texts);
    HistoryIndex index(*emulator, "");
    Bytes anchor = packedRange(index.rowHashes, 100, 16);
    struct Case {
        std::optional<std::int64_t> depth;
        std::string rowAbove;
    };
    // Depth counts back from the newest end. Of 1000 rows, 950 points near row 50, closer to the
    // match at 100, so row 99 is returned. A depth of 500 points near the middle and gives the
    // newer match, as does no depth. 5000 lies beyond the oldest row and gives the older one.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "row 899"}, {950, "row 99"}, {500, "row 899"}, {5000, "row 99"}}) {
        TerminalHistoryReply reply = TerminalHistoryReply::decode(
            historyAbove(*emulator, anchor, std::nullopt, c.depth, std::nullopt, 1, &index));
        ASSERT_EQ(reply.rows.size(), 1u);
        EXPECT_EQ(reply.rows[0].text, c.rowAbove) << c.depth.value_or(-1);
    }
}

TEST(HistoryReplyOfBlocks, ServesNamedBlocksInTheOrderAsked) {
    auto emulator = emulatorWithRows(numberedRows(1200));
    HistoryIndex index(*emulator, "");
    ASSERT_GE(index.blocks.size(), 4u);
    // The middle hash belongs to no block and must be skipped without disturbing the others. Block
    // 3 is asked for before block 1, so the reply starts with the newer rows.
    Bytes wanted = Blocks::pack({index.blocks[3].hash, 12345, index.blocks[1].hash});
    TerminalHistoryReply reply =
        TerminalHistoryReply::decode(historyReply(*emulator, wanted, &index));
    ASSERT_EQ(reply.blocks.size(), 2u);
    EXPECT_EQ(reply.blocks[0], index.blocks[3]);
    EXPECT_EQ(reply.blocks[1], index.blocks[1]);
    ASSERT_EQ(reply.rows.size(),
              static_cast<std::size_t>(index.blocks[3].rows + index.blocks[1].rows));
    EXPECT_EQ(reply.rows[0].text, "row " + std::to_string(index.ranges[3].lower));
    EXPECT_FALSE(reply.more.has_value());

    // Unknown hashes alone give an empty reply and no failure, in contrast to a missing or empty
    // list.
    reply = TerminalHistoryReply::decode(historyReply(*emulator, Blocks::pack({1, 2}), &index));
    EXPECT_TRUE(reply.blocks.empty());
    EXPECT_TRUE(reply.rows.empty());

    // Of two blocks with one hash the older is served.
    HistoryIndex twice = index;
    // Blocks are given as hash and row count, and ranges include the lower row but not the upper.
    // The older block covers rows 0 and 1 and the newer just row 2, so both the count and the
    // first text show which was served.
    twice.blocks = {{99, 2}, {99, 1}};
    twice.ranges = {{0, 2}, {2, 3}};
    reply = TerminalHistoryReply::decode(historyReply(*emulator, Blocks::pack({99}), &twice));
    ASSERT_EQ(reply.rows.size(), 2u);
    EXPECT_EQ(reply.rows[0].text, "row 0");

    // A list that is missing, empty or as long as 129 hashes is an invalid request.
    for (const std::optional<Bytes>& bad : std::vector<std::optional<Bytes>>{
             std::nullopt, Bytes{}, Blocks::pack(std::vector<std::uint64_t>(129, 1))})
        EXPECT_EQ(indexFailureOf([&] { historyReply(*emulator, bad, &index); }),
                  TerminalFailure::Kind::invalid);
}

TEST(HistoryRepair, RowsAfterTheNewestListedBlockFollowTheRepair) {
    auto emulator = emulatorWithRows(numberedRows(3500));
    HistoryIndex index(*emulator, "e1");
    ASSERT_GE(index.blocks.size(), 10u);
    // Blocks 1 and 3 are known and 777 is not. The newest known one decides, so rows are sent from
    // block 4 on, and the gap at block 2 does not move the start back.
    Bytes tail = Blocks::pack({index.blocks[1].hash, index.blocks[3].hash, 777});
    HistoryRepair repair = repairRecords(*emulator, "e1", tail, &index);
    EXPECT_EQ(repair.epoch, "e1");
    EXPECT_EQ(repair.position, emulator->position());

    // The first payload describes the repair: all blocks, the working state and how many row
    // records follow. The payloads after it carry the rows themselves.
    TerminalFollowRecord first = TerminalFollowCodec::decode(repair.payloads.at(0));
    ASSERT_TRUE(first.repair.has_value());
    EXPECT_EQ(first.repair->rowsFrom, 4);
    EXPECT_EQ(first.repair->blocks, index.blocks);
    EXPECT_EQ(first.repair->workingState, emulator->workingState());
    EXPECT_EQ(first.repair->rowRecords, static_cast<std::int64_t>(repair.payloads.size() - 1));
    std::int64_t from = index.ranges[4].lower;
    std::int64_t expectedOffset = 0;
    // Offsets count from the first row sent and not from row 0. Each record must start where the
    // previous one ended, so a gap, an overlap or a wrong order shows up here.
    for (std::size_t i = 1; i < repair.payloads.size(); ++i) {
        TerminalFollowRecord rows = TerminalFollowCodec::decode(repair.payloads[i]);
        ASSERT_TRUE(rows.repairRows.has_value());
        EXPECT_EQ(rows.repairRows->offset, expectedOffset);
        EXPECT_EQ(rows.repairRows->rows.front().text,
                  "row " + std::to_string(from + expectedOffset));
        expectedOffset += static_cast<std::int64_t>(rows.repairRows->rows.size());
    }
    EXPECT_EQ(expectedOffset, 3500 - from);
    // Row records hold up to 1024 rows, and the division rounds up. If block 4 began at row 100,
    // 3400 rows would remain, giving 4 records and 5 payloads in all.
    EXPECT_EQ(repair.payloads.size(), 1 + static_cast<std::size_t>((3500 - from + 1023) / 1024));

    // With no list, an empty one or no known hash there is no block to continue from; with the
    // newest block listed there is nothing after it. In each case the repair is a single payload,
    // and rowsFrom equals the number of blocks to say that no rows follow.
    for (const std::optional<Bytes>& nothing :
         std::vector<std::optional<Bytes>>{std::nullopt, Bytes{}, Blocks::pack({777}),
                                           Blocks::pack({index.blocks.back().hash})}) {
        HistoryRepair bare = repairRecords(*emulator, "e1", nothing);
        ASSERT_EQ(bare.payloads.size(), 1u);
        TerminalFollowRecord record = TerminalFollowCodec::decode(bare.payloads[0]);
        EXPECT_EQ(record.repair->rowsFrom, static_cast<std::int64_t>(index.blocks.size()));
        EXPECT_EQ(record.repair->rowRecords, 0);
    }
}

TEST(HistoryAbove, AReplyOverTheCapIsHalvedToItsNewestRows) {
    // All 100 rows, read in one step, encode to about 950 KB: halved to the newest 50.
    auto emulator = emulatorWithColourfulBlocks({100});
    // Without an anchor, the current position selects the rows just above the screen. The newest
    // half is kept because it adjoins the screen, and the older rows can still be asked for.
    TerminalHistoryReply reply = TerminalHistoryReply::decode(historyAbove(
        *emulator, std::nullopt, std::nullopt, std::nullopt, emulator->position(), 100));
    ASSERT_EQ(reply.rows.size(), 50u);
    EXPECT_EQ(reply.rows.front().text, emulator->historyTexts()[50]);
    EXPECT_EQ(reply.rows.back().text, emulator->historyTexts().back());
    // Row 0 was read, yet older rows than those sent remain.
    EXPECT_EQ(reply.more, std::optional<bool>(true));
}

TEST(HistoryReplyOfBlocks, AReplyOverTheCapKeepsItsFirstBlocksAndExactlyTheirRows) {
    // The first five blocks hold 100 rows and the last five 88, both too large at about 9.5 KB a
    // row. Halving five blocks leaves two: 40 rows fit, but 10 and 75 make 85 rows, about 807 KB,
    // so a second halving leaves the block of 10.
    auto emulator = emulatorWithColourfulBlocks({20, 20, 20, 20, 20, 10, 75, 1, 1, 1});
    HistoryIndex index(*emulator, "");
    ASSERT_EQ(index.blocks.size(), 10u);
    struct Case {
        std::size_t firstBlock;  // five blocks asked for, from this one on
        std::size_t blocksKept;
    };
    for (const Case& c : {
             Case{0, 2},  // 100 rows are too many; the first two blocks' 40 rows fit
             Case{5, 1},  // 88 rows, then the first two blocks' 85, are too many: 10 rows fit
         }) {
        SCOPED_TRACE(c.firstBlock);
        std::vector<std::uint64_t> wanted;
        for (std::size_t k = c.firstBlock; k < c.firstBlock + 5; ++k)
            wanted.push_back(index.blocks[k].hash);
        Bytes encoded = historyReply(*emulator, Blocks::pack(wanted), &index);
        // The limit is checked on the encoded bytes, since the decoded rows no longer show their
        // size.
        EXPECT_LE(encoded.size(), 716'800u);
        TerminalHistoryReply reply = TerminalHistoryReply::decode(encoded);
        auto first = index.blocks.begin() + static_cast<std::ptrdiff_t>(c.firstBlock);
        EXPECT_EQ(reply.blocks, std::vector<TerminalHistoryBlock>(
                                    first, first + static_cast<std::ptrdiff_t>(c.blocksKept)));
        // The blocks asked for are neighbours, so those kept form one range: rows 0 to 39 in the
        // first case and 100 to 109 in the second. Rows of a dropped block must not be left in the
        // reply.
        const termloom::RowRange kept{index.ranges[c.firstBlock].lower,
                                      index.ranges[c.firstBlock + c.blocksKept - 1].upper};
        ASSERT_EQ(reply.rows.size(), static_cast<std::size_t>(kept.upper - kept.lower));
        EXPECT_EQ(reply.rows.front().text, emulator->historyTexts()[kept.lower]);
        EXPECT_EQ(reply.rows.back().text, emulator->historyTexts()[kept.upper - 1]);
        // A reply of blocks leaves more unset even when it was cut short; its block list shows
        // what was served.
        EXPECT_FALSE(reply.more.has_value());
    }
}

}  // namespace
}  // namespace corvane::terminal
