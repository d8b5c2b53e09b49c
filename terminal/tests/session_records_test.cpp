#include "corvane/terminal/session_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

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
    receipts["pending-old"] = receiptAt(1.0, State::pending);
    receipts["unknown-old"] = receiptAt(std::nullopt, State::unknown);

    StoredReceipts pruned = prunedReceipts(receipts);
    EXPECT_EQ(pruned.size(), receipts.size() - 1);
    EXPECT_FALSE(pruned.contains(requestID(200)));  // the one recorded at 1000
    EXPECT_TRUE(pruned.contains("pending-old"));
    EXPECT_TRUE(pruned.contains("unknown-old"));

    receipts.erase(requestID(200));
    EXPECT_EQ(prunedReceipts(receipts), receipts);  // 200 resolved: nothing goes

    receipts["no-time"] = receiptAt(std::nullopt, State::delivered);
    pruned = prunedReceipts(receipts);
    EXPECT_FALSE(pruned.contains("no-time"));
    EXPECT_EQ(pruned.size(), receipts.size() - 1);
}

TEST(StoredReceiptsTest, KeptTextFollowsEveryChangeOfTheMap) {
    // Each step changes the map; the kept text must stay what a whole encoding writes.
    StoredReceipts receipts;
    EncodedReceipts encoded;
    EXPECT_EQ(encoded.encode(receipts), json::encode(receipts));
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

TEST(SessionFolderTest, PrunesOnlyOtherCanonicalEpochs) {
    testing::TempFolder temp;
    const std::string current = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const std::string other = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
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
    EXPECT_EQ(validDirectory((temp / "link").string()), temp / "work");
    EXPECT_EQ(validDirectory((temp / "work" / ".." / "work" / ".").string()), temp / "work");
    const std::vector<std::string> refused = {"relative/path",
                                              "",
                                              (temp / "file").string(),
                                              (temp / "missing").string(),
                                              "/" + std::string(4096, 'a'),
                                              std::string("/tmp\0x", 6)};
    for (const std::string& path : refused) {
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
    EXPECT_EQ(checkedName("  build  "), "  build  ");
    EXPECT_EQ(checkedName("Café ☕"), "Café ☕");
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
