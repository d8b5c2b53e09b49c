/*
 * Covers how scroll-back rows are cut into hashed blocks and how a reply carrying rows is encoded
 * and limited. The texts of the rows decide where a block ends, and their identity bytes give its
 * hash, so both lists must run in step. Hash lists travel packed, eight bytes each, and the tails
 * and anchors taken from an emulator are checked against the same functions applied to plain
 * lists. Replies are compressed property lists, tested at their exact size limits, with shared
 * objects and with required keys left out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/platform/lzfse.hpp"
#include "corvane/platform/plist_records.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_reply.hpp"
#include "journal_events.hpp"
#include "shared_plist.hpp"

namespace corvane::terminal {
namespace {

using Blocks = TerminalHistoryBlocks;

// Gives back the kind so that a test can tell storage from invalid. Another exception type is not
// caught and fails the test by itself. With no exception the failure is recorded first, and the
// kind returned is one that no caller here expects.
TerminalFailure::Kind replyFailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const TerminalFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no TerminalFailure";
    return TerminalFailure::Kind::command;
}

// An emulator whose scroll-back holds `rows` rows "row N" (80 columns, 24 on screen).
std::unique_ptr<TerminalEmulator> emulatorWithHistory(int rows) {
    auto emulator = std::make_unique<TerminalEmulator>(TerminalSize{80, 24});
    std::string text;
    // Each line ends with a line break, so the cursor rests on an empty last row and 23 lines stay
    // on screen. For 5 rows, 28 lines are written and "row 0" to "row 4" scroll off.
    for (int i = 0; i < rows + 23; ++i)
        text += "row " + std::to_string(i) + "\r\n";
    emulator->apply(testing::outputEvent(1, text));
    EXPECT_EQ(emulator->historyRowCount(), rows);
    return emulator;
}

TEST(HistoryBlocks, HashVectors) {
    constexpr std::uint64_t ofNothing = 0xe3b0c44298fc1c14ull;
    EXPECT_EQ(Blocks::rowHash({}), ofNothing);
    EXPECT_EQ(Blocks::textHash(""), ofNothing);
    EXPECT_EQ(Blocks::hash(std::vector<Bytes>{}), ofNothing);
    EXPECT_EQ(Blocks::hash(std::vector<Bytes>{{0x61, 0x62, 0x63}}), 0xd04b72a650ce0f8cull);
    // Adding an empty item changes the hash, so the number of items counts and not just their
    // joined bytes.
    EXPECT_EQ(Blocks::hash(std::vector<Bytes>{{0x61, 0x62, 0x63}, {}}), 0x2ddb14a1438cb06full);

    struct Case {
        std::string text;
        std::uint64_t fnv;
        bool closes;
    };
    // `closes` says whether the text ends a block when it stands in the first row. The second row
    // "AA" is there to make that visible: without a row after it, one range would come out either
    // way.
    for (const Case& c : std::vector<Case>{{"", 0xcbf29ce484222325ull, false},
                                           {"AA", 0x09086307b5a0ebf7ull, false},
                                           {"AI", 0x09085b07b5a0de5full, true}}) {
        EXPECT_EQ(Blocks::fnv(c.text), c.fnv) << c.text;
        EXPECT_EQ(Blocks::ranges({c.text, "AA"}).size(), c.closes ? 2u : 1u) << c.text;
    }

    // Rows and their identity bytes give the same block hash.
    auto emulator = emulatorWithHistory(5);
    std::vector<termloom::TerminalHistoryRow> rows = emulator->historyRows();
    EXPECT_EQ(Blocks::hash(rows), Blocks::hash(emulator->historyIdentities()));
    // Without this, the equality above would also hold if both sides had hashed nothing.
    EXPECT_NE(Blocks::hash(rows), Blocks::hash(std::vector<Bytes>{}));
}

TEST(HistoryBlocks, RangesCutAtBoundariesAndEvery256Rows) {
    // Returns the lengths of the ranges and checks on the way that they start at 0 and follow each
    // other without gap or overlap; `upper` is the first row not included.
    auto sizes = [](const std::vector<std::string>& texts) {
        std::vector<std::int64_t> out;
        std::int64_t expectedLower = 0;
        for (const auto& range : Blocks::ranges(texts)) {
            EXPECT_EQ(range.lower, expectedLower);
            expectedLower = range.upper;
            out.push_back(range.upper - range.lower);
        }
        return out;
    };
    EXPECT_TRUE(sizes({}).empty());
    // No text here closes a block, so only the cap of 256 rows cuts: 300 rows give 256 + 44, and
    // 512 give two full blocks with no empty one behind them.
    EXPECT_EQ(sizes(std::vector<std::string>(300, "")), (std::vector<std::int64_t>{256, 44}));
    EXPECT_EQ(sizes(std::vector<std::string>(512, "")), (std::vector<std::int64_t>{256, 256}));
    // The closing text belongs to the block it ends. With "AI" in rows 0 and 6, the ranges are [0,
    // 1), [1, 7) and [7, 10), so the sizes are 1, 6 and 3.
    std::vector<std::string> texts(10, "AA");
    texts[0] = "AI";
    texts[6] = "AI";
    EXPECT_EQ(sizes(texts), (std::vector<std::int64_t>{1, 6, 3}));
    // A cut made by content falls on the same row however far back the history starts.
    std::vector<std::string> shorter(texts.begin() + 3, texts.end());
    // With three rows gone, the old row 6 is row 3 and still ends its block: [0, 4) and [4, 7).
    // The last block holds the same rows as before.
    EXPECT_EQ(sizes(shorter), (std::vector<std::int64_t>{4, 3}));

    // A different byte for each row, so a hash taken over the wrong slice would not match. The
    // second block covers rows 1 to 6, which is the slice from 1 up to 7 below.
    std::vector<Bytes> identities;
    for (int i = 0; i < 10; ++i)
        identities.push_back({static_cast<std::uint8_t>(i)});
    std::vector<TerminalHistoryBlock> blocks = Blocks::blocks(texts, identities);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].rows, 6);
    EXPECT_EQ(blocks[1].hash,
              Blocks::hash(std::vector<Bytes>(identities.begin() + 1, identities.begin() + 7)));
}

TEST(HistoryBlocks, PackedLists) {
    // The most significant byte comes first, whatever the byte order of the machine.
    EXPECT_EQ(Blocks::pack({1}), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(Blocks::pack({}).empty());
    // 12 bytes are not a whole number of eight-byte hashes, so the entire list is dropped,
    // including the first eight bytes. An absent list reads the same way, as empty.
    EXPECT_TRUE(Blocks::hashes(Bytes(12, 1)).empty());
    EXPECT_TRUE(Blocks::hashes(std::nullopt).empty());
    EXPECT_EQ(Blocks::hashes(Bytes(16, 0xFF)).size(), 2u);
    std::vector<std::uint64_t> values = {0, 1, 0x0102030405060708ull, ~0ull};
    EXPECT_EQ(Blocks::hashes(Blocks::pack(values)), values);
    EXPECT_EQ(Blocks::pack({0x0102030405060708ull}), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    std::vector<TerminalHistoryBlock> blocks = {{1, 1}, {2, 1}, {3, 1}};
    // The tail keeps the original order, oldest first, and asking for more blocks than there are
    // gives them all.
    EXPECT_EQ(Blocks::hashes(Blocks::tail(blocks, 2)), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(Blocks::hashes(Blocks::tail(blocks, 5)), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(Blocks::tail(blocks, 0).empty());
}

TEST(HistoryBlocks, AnchorLength) {
    auto distinct = [](int count, std::uint64_t from) {
        std::vector<std::uint64_t> out;
        for (int i = 0; i < count; ++i)
            out.push_back(from + static_cast<std::uint64_t>(i));
        return out;
    };
    // Fifteen equal hashes, then 100, 101, 102 and 500. The first 16, 17 and 18 entries hold two,
    // three and four different values, and the expected length is 18: sixteen entries are not
    // enough while so few of them differ.
    std::vector<std::uint64_t> fifteenThenThree(15, 7);
    for (std::uint64_t v : distinct(3, 100))
        fifteenThenThree.push_back(v);
    fifteenThenThree.push_back(500);
    struct Case {
        std::vector<std::uint64_t> hashes;
        std::int64_t length;
    };
    // Twenty different hashes stop at 16, while a list of one repeated value runs on to its end or
    // to 64, whichever comes first. Shorter lists are used whole.
    for (const Case& c : std::vector<Case>{{{}, 0},
                                           {distinct(10, 0), 10},
                                           {std::vector<std::uint64_t>(64, 1), 64},
                                           {std::vector<std::uint64_t>(70, 1), 64},
                                           {distinct(20, 0), 16},
                                           {fifteenThenThree, 18}})
        EXPECT_EQ(Blocks::anchorLength(c.hashes), c.length) << c.hashes.size();
}

TEST(HistoryBlocks, EmulatorTailsAndAnchors) {
    auto empty = std::make_unique<TerminalEmulator>(TerminalSize{80, 24});
    Blocks::Anchor none = Blocks::anchor(*empty);
    EXPECT_TRUE(none.identities.empty());
    EXPECT_TRUE(none.texts.empty());

    auto thousand = emulatorWithHistory(1000);
    Bytes tail = Blocks::tail(*thousand, 2);
    EXPECT_EQ(tail.size(), 16u);
    Blocks::BlockList all = Blocks::blocks(*thousand);
    // The tail read from the emulator must end in the same blocks as a full pass over all 1000
    // rows, or two sides hashing the same history would disagree.
    EXPECT_EQ(Blocks::hashes(tail), Blocks::hashes(Blocks::tail(all.blocks, 2)));
    EXPECT_TRUE(Blocks::tail(*thousand, 0).empty());

    auto five = emulatorWithHistory(5);
    Blocks::Anchor anchor = Blocks::anchor(*five);
    // One eight-byte hash for each of the five rows, in both lists: 5 × 8 = 40.
    EXPECT_EQ(anchor.identities.size(), 40u);
    EXPECT_EQ(anchor.texts.size(), 40u);
    // The text hash covers "row 0" alone, without the blank cells that fill the 80 columns.
    EXPECT_EQ(Blocks::hashes(anchor.texts)[0], Blocks::textHash("row 0"));
    EXPECT_EQ(anchor.identities, Blocks::anchor(five->historyRows()));

    auto fiveHundred = emulatorWithHistory(500);
    // The upper end is cut back to the 500 rows that exist, and the resulting ranges count from
    // the start of the request, not of the history: rows 100 to 500 come out as 0 to 400.
    Blocks::BlockList ranged = Blocks::blocks(*fiveHundred, termloom::RowRange{100, 5000});
    ASSERT_FALSE(ranged.ranges.empty());
    EXPECT_EQ(ranged.ranges.front().lower, 0);
    EXPECT_EQ(ranged.ranges.back().upper, 400);
    EXPECT_LE(Blocks::tail(*fiveHundred, 2).size(), 16u);
}

// A reply whose property list is exactly `bytes` long: one row carrying a long text.
TerminalHistoryReply replyWithPropertyList(std::size_t bytes) {
    auto make = [](std::size_t textBytes) {
        TerminalHistoryReply reply;
        termloom::TerminalHistoryRow row;
        row.text = std::string(textBytes, 'a');
        reply.rows = {row};
        return reply;
    };
    // The overhead is measured with a text 1000 bytes below the target, so that the length fields
    // have the same width as in the final list. `bytes` must be well over 1000 for the subtraction
    // to hold.
    std::size_t probe = bytes - 1000;
    std::size_t overhead = plist::encodeRecord(make(probe)).size() - probe;
    TerminalHistoryReply reply = make(bytes - overhead);
    EXPECT_EQ(plist::encodeRecord(reply).size(), bytes);
    return reply;
}

TEST(HistoryReply, EncodedAndDecodedLimits) {
    // The limit of 16 MiB applies to the property list before compression; the repeated letter
    // then shrinks to under 100,000 bytes. One byte more is refused while encoding, with kind
    // storage, where bad input to decode gives kind invalid.
    TerminalHistoryReply largest = replyWithPropertyList(16'777'216);
    Bytes encoded = largest.encoded();
    EXPECT_LT(encoded.size(), 100'000u);
    EXPECT_EQ(replyFailureOf([] { (void)replyWithPropertyList(16'777'217).encoded(); }),
              TerminalFailure::Kind::storage);

    // 716,800 bytes pass; one more is refused before any decompression.
    TerminalHistoryReply sized = replyWithPropertyList(716'800 - 12);
    // A raw block stores the list uncompressed, since the repeated letter would otherwise shrink
    // far below the limit under test. The stored form adds 12 bytes, so a list of 716,788 gives
    // exactly 716,800.
    lzfse::EncodeOptions stored;
    stored.kind = lzfse::BlockKind::raw;
    Bytes exact = lzfse::encode(plist::encodeRecord(sized), stored);
    ASSERT_EQ(exact.size(), 716'800u);
    EXPECT_EQ(TerminalHistoryReply::decode(exact).rows, sized.rows);
    exact.push_back(0);
    EXPECT_EQ(replyFailureOf([&] { (void)TerminalHistoryReply::decode(exact); }),
              TerminalFailure::Kind::invalid);
}

TEST(HistoryReply, OneRowSharedByManyReferencesIsRefused) {
    // A real row from an emulator with just its text enlarged, so the other fields are ones that
    // decode accepts.
    termloom::TerminalHistoryRow row = emulatorWithHistory(1)->historyRows().front();
    row.text = std::string(1 << 20, 'r');
    auto replyReferringTo = [&](std::size_t times) {
        plist::Array rows(times,
                          plist::Value::string(std::string(testing_support::sharedObjectMark)));
        // The empty blocks list has to be there because decode requires the key; without it the
        // reply would be refused for the wrong reason.
        plist::Dictionary reply = {{"blocks", plist::Value::array({})},
                                   {"rows", plist::Value::array(std::move(rows))}};
        return TerminalCompression::compress(testing_support::propertyListSharing(
            plist::Value::dictionary(std::move(reply)), plist::toValue(row)));
    };
    EXPECT_EQ(TerminalHistoryReply::decode(replyReferringTo(2)).rows,
              (std::vector<termloom::TerminalHistoryRow>{row, row}));

    // 20 GiB if every reference were built.
    Bytes bomb = replyReferringTo(20'000);
    // Well under the 716,800 bytes accepted as input, so the length of the reply is not what gets
    // it refused.
    ASSERT_LT(bomb.size(), 64u << 10);
    EXPECT_THROW((void)TerminalHistoryReply::decode(bomb), plist::DecodeError);
}

TEST(HistoryReply, RoundTripIsAlwaysCompressedAndKeepsAbsentFields) {
    TerminalHistoryReply reply;
    reply.blocks = {{~0ull, 256}, {2, 1}};
    auto emulator = emulatorWithHistory(3);
    reply.rows = emulator->historyRows();
    Bytes encoded = reply.encoded();
    EXPECT_NE(asText(ByteView(encoded).first(4)), "bplist00");
    TerminalHistoryReply decoded = TerminalHistoryReply::decode(encoded);
    EXPECT_EQ(decoded.blocks, reply.blocks);
    EXPECT_EQ(decoded.rows, reply.rows);
    EXPECT_FALSE(decoded.more.has_value());
    EXPECT_FALSE(decoded.manifest.has_value());
    // False must come back as false, not as absent, which the check before this one has already
    // seen.
    reply.more = false;
    EXPECT_EQ(TerminalHistoryReply::decode(reply.encoded()).more, std::optional<bool>(false));

    // A stored conversation's manifest, with every optional member both present and absent.
    using Item = TerminalSemanticItem;
    const TerminalStoredHistoryCursor source{"S", ~0ull, "conv-1", "generation", 9, 2};
    // Only the basic members are set here, so the others travel at their defaults; the second
    // descriptor fills them in. Together they cover both sides of each optional member.
    TerminalSegmentDescriptor answer;
    answer.id = "item-1";
    answer.sequence = 5;
    answer.parts = 1;
    answer.version = Bytes(32, 1);
    const TerminalSegmentDescriptor activity{.id = "item-2",
                                             .sequence = 7,
                                             .parts = 3,
                                             .kind = Item::Kind::activity,
                                             .previousVersion = true,
                                             .completed = false,
                                             .version = Bytes(32, 0xA5),
                                             .hasHiddenText = true,
                                             .activityRole = Item::ActivityRole::result,
                                             .actionID = "action-1",
                                             .summary = "Ran the tests"};
    reply.manifest = TerminalSegmentManifest::make(source, 3, {answer, activity}, source,
                                                   std::nullopt, true, false, true);
    EXPECT_EQ(TerminalHistoryReply::decode(reply.encoded()).manifest, reply.manifest);

    // blocks and rows are required.
    plist::Dictionary withoutRows = {{"blocks", plist::Value::array({})}};
    // Properly compressed, so decode gets as far as the property list and fails on the missing
    // key. The three bytes below are not a compressed stream and fail earlier, as invalid.
    Bytes body = lzfse::encode(plist::encode(plist::Value::dictionary(withoutRows)));
    EXPECT_THROW((void)TerminalHistoryReply::decode(body), plist::DecodeError);
    EXPECT_EQ(replyFailureOf([] {
                  (void)TerminalHistoryReply::decode(Bytes{1, 2, 3});
              }),
              TerminalFailure::Kind::invalid);
}

}  // namespace
}  // namespace corvane::terminal
