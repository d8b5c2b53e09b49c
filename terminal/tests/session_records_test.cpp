/*
 * Checks the records a session folder keeps: which receipts survive pruning, how they are written
 * as text, how a journal of changes is applied on top of the receipts file, and which folders and
 * names are accepted. The journal tests follow one chain: the bytes of the receipts file give the
 * header, receiptsJournalLine gives the changes after it, and replayReceiptsJournal applies them
 * to a map keyed by request id. readStoredReceipts then takes the same pieces from disk. The
 * folder tests work in a TempFolder, the name test on plain strings.
 */
#include "corvane/terminal/session_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvane/terminal/terminal_files.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

// Epoch, lease and digest are the same for every receipt made here, so the cases differ by time
// and state. Without seconds recordedAt stays empty.
StoredReceipt receiptAt(std::optional<double> seconds, TerminalReceipt::State state) {
    StoredReceipt stored;
    stored.epoch = "E";
    stored.lease = "L";
    stored.digest = Bytes(32, 7);
    stored.receipt.state = state;
    stored.recordedAt =
        seconds ? std::optional<ReferenceDate>(ReferenceDate{*seconds}) : std::nullopt;
    return stored;
}

// Adding 1000 keeps the ids at four digits for the numbers used here, 0 to 200, so text order is
// also number order; without it "R10" would sort before "R2".
std::string requestID(int number) {
    return "R" + std::to_string(1000 + number);
}

TEST(StoredReceiptsTest, KeepOnlyTheNewestResolvedReceipts) {
    using State = TerminalReceipt::State;
    StoredReceipts receipts;
    // Ids sort opposite to times, so the map order is not the age order.
    for (int n = 0; n < 201; ++n)
        receipts[requestID(200 - n)] =
            receiptAt(1000.0 + n, n % 2 ? State::rejected : State::delivered);
    // Neither pending nor unknown counts as resolved, so these two stay and take no room in the
    // limit, however old or undated. The others, delivered and rejected alike, are 201, one more
    // than is kept.
    receipts["pending-old"] = receiptAt(1.0, State::pending);
    receipts["unknown-old"] = receiptAt(std::nullopt, State::unknown);

    StoredReceipts pruned = prunedReceipts(receipts);
    EXPECT_EQ(pruned.size(), receipts.size() - 1);
    EXPECT_FALSE(pruned.contains(requestID(200)));  // the one recorded at 1000
    EXPECT_TRUE(pruned.contains("pending-old"));
    EXPECT_TRUE(pruned.contains("unknown-old"));

    receipts.erase(requestID(200));
    EXPECT_EQ(prunedReceipts(receipts), receipts);  // 200 resolved: nothing goes

    // Makes 201 resolved receipts again. The one without a time goes before all dated ones, even
    // the oldest left, recorded at 1001.
    receipts["no-time"] = receiptAt(std::nullopt, State::delivered);
    pruned = prunedReceipts(receipts);
    EXPECT_FALSE(pruned.contains("no-time"));
    EXPECT_EQ(pruned.size(), receipts.size() - 1);
}

TEST(StoredReceiptsTest, EquallyOldReceiptsGoLastInIdOrderFirst) {
    // One over the limit and several over take the same receipts when the oldest share a time.
    using State = TerminalReceipt::State;
    for (int over : {1, 2, 3}) {
        SCOPED_TRACE(over);
        StoredReceipts receipts;
        // Leaves room for three: 197 newer receipts and 3 + over tied ones make 200 + over. With
        // over at 2, tie-0 to tie-4 share the time 10, and tie-3 and tie-4 go.
        for (int n = 0; n < static_cast<int>(keptResolvedReceipts) - 3; ++n)
            receipts[requestID(n)] = receiptAt(5000.0 + n, State::delivered);
        for (int n = 0; n < 3 + over; ++n)
            receipts["tie-" + std::to_string(n)] = receiptAt(10, State::delivered);
        const StoredReceipts pruned = prunedReceipts(receipts);
        EXPECT_EQ(pruned.size(), keptResolvedReceipts);
        for (int n = 0; n < 3 + over; ++n)
            EXPECT_EQ(pruned.contains("tie-" + std::to_string(n)), n < 3) << n;
    }
}

TEST(StoredReceiptsTest, KeptTextFollowsEveryChangeOfTheMap) {
    // Each step changes the map; the kept text must stay what a whole encoding writes.
    StoredReceipts receipts;
    // One object serves all the steps, because text carried over from an earlier call can only go
    // stale if the same object encodes again.
    EncodedReceipts encoded;
    EXPECT_EQ(encoded.encode(receipts), json::encode(receipts));
    // The steps build on each other, so their order matters: the third edits the receipt of the
    // first, the fifth inserts R1000 before the ids already there, the sixth erases from the
    // middle, and the next adds a key that JSON must escape.
    const std::vector<std::function<void()>> steps{
        [&] { receipts[requestID(1)] = receiptAt(10, TerminalReceipt::State::pending); },
        [&] { receipts[requestID(2)] = receiptAt(11, TerminalReceipt::State::pending); },
        [&] { receipts[requestID(1)].receipt.state = TerminalReceipt::State::delivered; },
        [&] { receipts[requestID(2)].receipt.detail = "Terminal control changed."; },
        [&] { receipts[requestID(0)] = receiptAt(std::nullopt, TerminalReceipt::State::unknown); },
        [&] { receipts.erase(requestID(1)); },
        [&] { receipts["quote\"id"] = receiptAt(12, TerminalReceipt::State::rejected); },
        [&] { receipts.clear(); },
    };
    for (std::size_t step = 0; step < steps.size(); ++step) {
        steps[step]();
        EXPECT_EQ(encoded.encode(receipts), json::encode(receipts)) << "after step " << step;
        EXPECT_EQ(json::decode<StoredReceipts>(encoded.encode(receipts)), receipts);
    }
}

TEST(StoredReceiptsTest, ReadBackWithoutTheOptionalKeys) {
    // Has neither "action" nor "recordedAt"; a missing key must read as an empty optional and not
    // fail the decoding.
    const std::string text =
        R"({"R":{"epoch":"E","lease":"L","digest":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
        R"("receipt":{"id":"R","state":"delivered"}}})";
    StoredReceipts read = json::decode<StoredReceipts>(text);
    ASSERT_TRUE(read.contains("R"));
    EXPECT_FALSE(read.at("R").action.has_value());
    EXPECT_FALSE(read.at("R").recordedAt.has_value());
    EXPECT_EQ(read.at("R").digest, Bytes(32, 0));
    StoredReceipt withBoth = read.at("R");
    withBoth.action = TerminalCommand::Action::input;
    withBoth.recordedAt = ReferenceDate{12.5};
    EXPECT_EQ(json::decode<StoredReceipt>(json::encode(withBoth)), withBoth);
    EXPECT_NE(json::encode(withBoth).find(R"("action":"input")"), std::string::npos);
}

// Journals after a receipts file holding "A" pending: each case gives the journal's text and the
// states then read for "A" and "B" (none: absent).
TEST(StoredReceiptsTest, TheJournalAppliesItsCompleteLinesAfterItsOwnReceiptsFileOnly) {
    using State = TerminalReceipt::State;
    StoredReceipts base;
    base["A"] = receiptAt(10, State::pending);
    const std::string file = json::encode(base);
    // Made from the bytes of the receipts file, which ties the journal to that file: under the
    // header for "{}" the same lines are ignored and 0 are applied.
    const std::string header = receiptsJournalHeader(asBytes(file));
    const std::string aDelivered = receiptsJournalLine("A", receiptAt(10, State::delivered));
    const std::string bPending = receiptsJournalLine("B", receiptAt(11, State::pending));
    const std::string bRejected = receiptsJournalLine("B", receiptAt(11, State::rejected));
    const std::string otherHeader = receiptsJournalHeader(asBytes(std::string_view("{}")));
    struct Case {
        std::string name;
        std::string journal;
        std::size_t applied;
        std::optional<State> a, b;
    };
    // The header and each line count only when whole; cutting the last character is enough to lose
    // them. Replay stops at the first line it cannot use: after {"id":1} the complete line for B
    // is not applied, though A, changed before it, stays delivered. The count is of lines, so two
    // for B give 2 while only the newer state shows.
    const std::vector<Case> cases{
        {"empty", "", 0, State::pending, std::nullopt},
        {"header alone", header, 0, State::pending, std::nullopt},
        {"header cut short", header.substr(0, header.size() - 1), 0, State::pending, std::nullopt},
        {"changes in order", header + aDelivered + bPending, 2, State::delivered, State::pending},
        {"newest line wins", header + bPending + bRejected, 2, State::pending, State::rejected},
        {"torn last line", header + aDelivered + bPending.substr(0, bPending.size() - 1), 1,
         State::delivered, std::nullopt},
        {"torn inside its text", header + bPending.substr(0, 30), 0, State::pending, std::nullopt},
        {"stops at a damaged line", header + aDelivered + "{\"id\":1}\n" + bPending, 1,
         State::delivered, std::nullopt},
        {"another receipts file", otherHeader + aDelivered + bPending, 0, State::pending,
         std::nullopt},
        {"no header", aDelivered + bPending, 0, State::pending, std::nullopt},
    };
    for (const Case& c : cases) {
        StoredReceipts receipts = base;
        EXPECT_EQ(replayReceiptsJournal(receipts, asBytes(file), asBytes(c.journal)), c.applied)
            << c.name;
        const auto stateOf = [&](const std::string& id) -> std::optional<State> {
            auto found = receipts.find(id);
            if (found == receipts.end()) return std::nullopt;
            return found->second.receipt.state;
        };
        EXPECT_EQ(stateOf("A"), c.a) << c.name;
        EXPECT_EQ(stateOf("B"), c.b) << c.name;
    }
}

// A session folder as an earlier service left it, a receipts file alone, reads as that file; a
// journal too large to read, or a link in its place, leaves the file alone too.
TEST(StoredReceiptsTest, AFolderReadsItsReceiptsFileWhenTheJournalIsAbsentOrRefused) {
    using State = TerminalReceipt::State;
    testing::TempFolder temp;
    const fs::path folder = temp.path() / "session";
    fs::create_directories(folder);
    StoredReceipts base;
    base["A"] = receiptAt(10, State::pending);
    const std::string file = json::encode(base);
    std::ofstream(folder / "receipts.json", std::ios::binary) << file;
    EXPECT_EQ(readStoredReceipts(folder), base);

    const std::string changed = receiptsJournalHeader(asBytes(file)) +
                                receiptsJournalLine("A", receiptAt(10, State::delivered));
    std::ofstream(folder / "changes", std::ios::binary) << changed;
    // The target holds a journal that would turn A to delivered, so reading base again shows that
    // the link was not followed.
    fs::create_symlink(folder / "changes", folder / receiptsJournalFileName);
    EXPECT_EQ(readStoredReceipts(folder), base);
    // Removes the link, not its target. Left in place, it would send the next write through to
    // "changes".
    fs::remove(folder / receiptsJournalFileName);

    // Exceeds the limit by the length of changed. The changes stand whole at the front, so a
    // reader that merely stopped at the limit would apply them; base shows that the file is
    // refused altogether.
    std::ofstream(folder / receiptsJournalFileName, std::ios::binary)
        << changed << std::string(TerminalFiles::receiptsJournalLimit, ' ');
    EXPECT_EQ(readStoredReceipts(folder), base);

    // Opening truncates the oversized file. The same text now applies, so the refusals above came
    // from the link and the size, not from the content.
    std::ofstream(folder / receiptsJournalFileName, std::ios::binary) << changed;
    EXPECT_EQ(readStoredReceipts(folder).at("A").receipt.state, State::delivered);
    // The journal is still there, but without its receipts file nothing in it is applied.
    fs::remove(folder / "receipts.json");
    EXPECT_TRUE(readStoredReceipts(folder).empty());
}

TEST(SessionFolderTest, PrunesOnlyOtherCanonicalEpochs) {
    testing::TempFolder temp;
    const std::string current = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const std::string other = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
    // Differs from other in a digit as well as in case, so it is a separate folder even on a file
    // system that ignores case.
    const std::string lower = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
    for (const std::string& name : {current, other, lower})
        fs::create_directories(temp / name / "x");
    std::ofstream(temp / "session.json") << "{}";
    pruneEpochs(temp.path(), current);
    EXPECT_TRUE(fs::exists(temp / current / "x"));
    EXPECT_FALSE(fs::exists(temp / other));
    EXPECT_TRUE(fs::exists(temp / lower));
    EXPECT_TRUE(fs::exists(temp / "session.json"));
    pruneEpochs(temp / "missing", current);  // nothing to list, nothing reported
}

TEST(SessionFolderTest, AcceptsOnlyExistingAbsoluteFolders) {
    testing::TempFolder temp;
    fs::create_directory(temp / "work");
    std::ofstream(temp / "file") << "x";
    fs::create_directory_symlink(temp / "work", temp / "link");
    // A link comes back as its target and dot parts are resolved, so these comparisons need a temp
    // path that has no links in it.
    EXPECT_EQ(validDirectory((temp / "link").string()), temp / "work");
    EXPECT_EQ(validDirectory((temp / "work" / ".." / "work" / ".").string()), temp / "work");
    // The last entry gives its length because the text contains a null; without the 6 it would end
    // at "/tmp" and no longer test an embedded null. The entry before it is 4097 characters long.
    const std::vector<std::string> refused = {"relative/path",
                                              "",
                                              (temp / "file").string(),
                                              (temp / "missing").string(),
                                              "/" + std::string(4096, 'a'),
                                              std::string("/tmp\0x", 6)};
    for (const std::string& path : refused) {
        // The catch gives access to the kind and the text of the failure. ADD_FAILURE does not end
        // the loop, so the remaining paths are still tried.
        try {
            validDirectory(path);
            ADD_FAILURE() << path.substr(0, 40) << " was accepted";
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
            EXPECT_EQ(failure.errorDescription(), "The terminal request is invalid.");
        }
    }
}

TEST(SessionFolderTest, ChecksTerminalNames) {
    // An accepted name comes back unchanged: outer blanks are not trimmed, and characters outside
    // ASCII are allowed.
    EXPECT_EQ(checkedName("  build  "), "  build  ");
    EXPECT_EQ(checkedName("Café ☕"), "Café ☕");
    // Refused are control characters from ASCII and from the C1 range (C2 85 is UTF-8 for U+0085),
    // and the overrides U+202E and U+202D, which force the direction in which the text after them
    // is shown. An empty name gets a sentence of its own.
    const std::vector<std::pair<std::string, std::string_view>> refused = {
        {"", emptyNameSentence},
        {"bell\x07", unsafeNameSentence},
        {"tab\there", unsafeNameSentence},
        {"c1\xC2\x85", unsafeNameSentence},
        {"flip\xE2\x80\xAE", unsafeNameSentence},
        {"flip\xE2\x80\xAD", unsafeNameSentence}};
    for (const auto& [name, sentence] : refused) {
        try {
            checkedName(name);
            ADD_FAILURE() << name << " was accepted";
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::command);
            EXPECT_EQ(failure.errorDescription(), sentence) << name;
        }
    }
}

}  // namespace
}  // namespace corvane::terminal
