/*
 * Checks how a page of history changes is halved, which file names count as discardable index
 * files, and how the placeholder reader behaves from start to stop. The first two tests need no
 * executor: one works on values in memory, the other on real files in a temporary folder. The
 * reader test drives a test executor by hand and reads its callback counts after the ready work
 * has run. Its steps build on each other: the earlier reader finishes, the new one publishes, is
 * suspended and resumed, is queried, then cancelled and stopped.
 */
#include "corvane/terminal/native_history.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <system_error>

#include "corvane/platform/test_executor.hpp"
#include "temp_folder.hpp"
#include "tmux_server.hpp"

namespace corvane::terminal {
namespace {

using ChangePage = TerminalNativeHistoryIndex::ChangePage;

// The two lists are parallel: revisions[i] belongs to the item with id item-i and sequence i + 1,
// so the ids show which entries survive a cut. The page's own revision is passed separately and is
// not derived from the list.
ChangePage pageOf(const std::vector<std::uint64_t>& revisions, std::uint64_t revision) {
    ChangePage page;
    for (std::size_t index = 0; index < revisions.size(); ++index) {
        TerminalSegmentDescriptor item;
        item.id = "item-" + std::to_string(index);
        item.sequence = static_cast<std::int64_t>(index + 1);
        page.items.push_back(item);
    }
    page.revisions = revisions;
    page.revision = revision;
    return page;
}

TEST(TerminalNativeHistoryIndexTest, HalvingCutsAtTheMedianChangeRevision) {
    // Sorted, the revisions are 1, 3, 5, 7, 9 and the cut falls at 3, so item-1 and item-3 stay
    // while those at 5, 7 and 9 drop out. The page revision falls from 12 to 3, the highest change
    // still held.
    const ChangePage page = pageOf({9, 3, 7, 1, 5}, 12);
    const std::optional<ChangePage> half = page.halved();
    ASSERT_TRUE(half);
    EXPECT_EQ(half->revisions, (std::vector<std::uint64_t>{3, 1}));  // in page order
    ASSERT_EQ(half->items.size(), 2u);
    EXPECT_EQ(half->items[0].id, "item-1");
    EXPECT_EQ(half->items[1].id, "item-3");
    EXPECT_EQ(half->revision, 3u);

    // Two items keep the older one; a page of one cannot shrink.
    const std::optional<ChangePage> pair = pageOf({8, 4}, 8).halved();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->revisions, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(pair->revision, 4u);
    EXPECT_FALSE(pageOf({4}, 4).halved());
    EXPECT_FALSE(pageOf({}, 4).halved());
}

TEST(TerminalNativeHistoryIndexTest, DiscardsOnlyTheIndexFiles) {
    const std::string digits(64, 'a');
    // The flag is both the expected classification and whether the file must be gone afterwards.
    // The matching names have 64 lowercase hex digits, then .sqlite, optionally followed by -wal
    // or -shm; 63 or 65 digits, capitals or another suffix keep the file.
    const std::vector<std::pair<std::string, bool>> cases{
        {"native-" + digits + ".sqlite", true},
        {"native-" + digits + ".sqlite-wal", true},
        {"native-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.sqlite-shm",
         true},
        {"native-" + std::string(63, 'a') + ".sqlite", false},
        {"native-" + std::string(65, 'a') + ".sqlite", false},
        {"native-" + std::string(64, 'A') + ".sqlite", false},
        {"native-" + digits + ".sqlite-journal", false},
        {"native-" + digits + ".sqlite.bak", false},
        {"original.sqlite", false},
        {"bindings.jsonl", false},
    };
    testing::TempFolder folder;
    for (const auto& [name, derived] : cases) {
        EXPECT_EQ(TerminalNativeHistoryIndex::isDerivedFileName(name), derived) << name;
        // The temporary stream closes at the end of the statement, so the file is on disk before
        // the folder is scanned.
        std::ofstream(folder / name) << "x";
    }
    TerminalNativeHistoryIndex::discardDerivedFiles(folder.path());
    for (const auto& [name, derived] : cases)
        EXPECT_EQ(std::filesystem::exists(folder / name), !derived) << name;

    EXPECT_NO_THROW(TerminalNativeHistoryIndex::discardDerivedFiles(folder / "missing"));
    std::ofstream(folder / "plain") << "x";  // a file where the folder belongs cannot be listed
    EXPECT_THROW(TerminalNativeHistoryIndex::discardDerivedFiles(folder / "plain"),
                 std::filesystem::filesystem_error);
}

// The placeholder reader publishes nothing known, at its start (once `after` is open) and on
// every resume until stopped; its queries find no index, and once stopped they are cancelled.
TEST(TerminalNativeHistoryTest, PlaceholderReportsNoSourceAndHasNoIndex) {
    TestExecutor test;
    int sources = 0;
    int activities = 0;
    TerminalNativeHistory::Start start;
    start.executor = test.executor();
    start.identity = "conversation-a";
    start.binding = 1;
    TerminalNativeHistory::Finished earlier;
    // The test completes this gate later through its own handle, so the copy stored here has to
    // share state with it.
    start.after = earlier;
    start.sourceChanged = [&](std::optional<TerminalTranscriptSource> source) {
        EXPECT_FALSE(source);
        ++sources;
    };
    start.activityChanged = [&](std::optional<TerminalNativeActivity> activity) {
        EXPECT_FALSE(activity);
        ++activities;
    };
    std::shared_ptr<TerminalNativeHistory> reader = placeholderNativeHistoryFactory()(start);
    test.runReady();
    EXPECT_EQ(sources, 0);  // still waiting for the earlier reader
    earlier.complete({});
    test.runReady();
    EXPECT_EQ(sources, 1);
    EXPECT_EQ(activities, 1);
    reader->suspend();
    reader->resume();
    test.runReady();
    EXPECT_EQ(sources, 2);
    EXPECT_EQ(activities, 2);

    // Runs a query to its end on the test executor and returns its exception, or a null pointer if
    // it succeeded. The exception_ptr keeps the exception alive after the catch block, so the
    // caller can rethrow it and check its type.
    const auto failureOf = [&](asio::awaitable<TerminalNativeHistory::Changes> query) {
        auto done = asio::co_spawn(test.executor(), std::move(query), asio::use_future);
        try {
            testing::driveUntilReady(test, done);
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    const std::exception_ptr stale = failureOf(reader->changes(0, 1.0));
    ASSERT_TRUE(stale);
    try {
        std::rethrow_exception(stale);
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::stale);
    } catch (...) {
        ADD_FAILURE() << "not the stale failure";
    }

    reader->cancel();
    test.runReady();
    reader->resume();
    test.runReady();
    EXPECT_EQ(sources, 2);  // a stopped reader publishes nothing
    const std::exception_ptr cancelled = failureOf(reader->changes(0, 1.0));
    ASSERT_TRUE(cancelled);
    try {
        std::rethrow_exception(cancelled);
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << "not the cancellation error";
    }
    auto stopped = asio::co_spawn(test.executor(), reader->stop(), asio::use_future);
    EXPECT_NO_THROW(testing::driveUntilReady(test, stopped));  // stopping again changes nothing
}

}  // namespace
}  // namespace corvane::terminal
