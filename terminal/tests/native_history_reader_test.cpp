#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "corvane/platform/file_events.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/terminal/native_history.hpp"
#include "temp_folder.hpp"
#include "tmux_server.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Kind = TerminalSemanticItem::Kind;
using Source = TerminalTranscriptSource;

constexpr std::string_view readerConversation = "0c5e5d0e-aa11-4a3b-9c1d-2f3e4a5b6c7d";

// A Claude Code record line: a user prompt, or an assistant text, with its line feed.
std::string readerPrompt(const std::string& uuid, const std::string& parent,
                         const std::string& text,
                         const std::string& stamp = "2026-01-02T10:00:00Z") {
    return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" +
           (parent.empty() ? "null" : "\"" + parent + "\"") + R"(,"sessionId":")" +
           std::string(readerConversation) + R"(","timestamp":")" + stamp +
           R"(","message":{"role":"user","content":")" + text + "\"}}\n";
}

std::string readerAnswer(const std::string& uuid, const std::string& parent,
                         const std::string& text) {
    return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent +
           R"(","sessionId":")" + std::string(readerConversation) +
           R"(","timestamp":"2026-01-02T10:00:05Z","message":{"role":"assistant","content":[{"type":"text","text":")" +
           text + R"("}],"stop_reason":"end_turn"}})" + "\n";
}

// A Codex record line: the session's first record, or a user message without an id of its own.
std::string readerCodexMeta() {
    return R"({"type":"session_meta","payload":{"id":")" + std::string(readerConversation) +
           "\"}}\n";
}
std::string readerCodexPrompt(const std::string& text) {
    return R"({"type":"event_msg","payload":{"type":"user_message","message":")" + text +
           "\"}}";  // no line feed: the caller adds it
}

// A Claude log of exactly `size` bytes of prompts, each line about `lineBytes` long.
std::string readerLongLog(std::size_t size, std::size_t lineBytes) {
    std::string log;
    std::string parent;
    for (int line = 0;; ++line) {
        const std::string uuid = "L" + std::to_string(line);
        const std::size_t frame = readerPrompt(uuid, parent, "").size();
        const std::size_t left = size - log.size();
        const bool last = left < 2 * lineBytes;
        log += readerPrompt(uuid, parent, std::string((last ? left : lineBytes) - frame, 'p'));
        parent = uuid;
        if (last) return log;
    }
}

// A Claude log of `count` prompts "<prefix>0" … each the child of the one before, with `bytes`
// of text that compresses badly, so that the index is about as large as the log.
std::string readerNoisyLog(const std::string& prefix, int count, std::size_t bytes) {
    std::string log;
    std::uint64_t state = 88172645463325252u;
    for (int line = 0; line < count; ++line) {
        std::string text(bytes, ' ');
        for (char& c : text) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>('a' + state % 26);
        }
        log += readerPrompt(prefix + std::to_string(line),
                            line ? prefix + std::to_string(line - 1) : "", text);
    }
    return log;
}

std::vector<std::string> readerIds(const std::string& prefix, int count) {
    std::vector<std::string> ids;
    for (int line = 0; line < count; ++line)
        ids.push_back(prefix + std::to_string(line));
    return ids;
}

void readerWrite(const fs::path& file, const std::string& text,
                 std::ios::openmode mode = std::ios::trunc) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::out | mode);
    out << text;
}

// Overwrites bytes of a file in place, without truncating it.
void readerOverwrite(const fs::path& file, std::size_t at, const std::string& text) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at));
    out << text;
}

std::vector<std::string> readerRows(const fs::path& file, const std::string& sql) {
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_exec(
        connection, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
            std::string row;
            for (int column = 0; column < columns; ++column)
                row += (column ? "|" : "") + std::string(values[column] ? values[column] : "");
            static_cast<std::vector<std::string>*>(out)->push_back(row);
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(connection);
    return rows;
}

std::optional<TerminalFailure::Kind> readerFailureKind(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const TerminalFailure& terminal) {
        return terminal.kind();
    } catch (...) {
    }
    return std::nullopt;
}

bool readerAborted(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

template <typename T>
std::exception_ptr readerFutureFailure(std::future<T>& result) {
    try {
        if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("the query is still waiting");
        result.get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// One reader of a conversation under a temporary home, on a test executor. File events reach it
// from the event thread, so `settleUntil` runs the executor until a condition holds.
class ReaderFixture {
  public:
    explicit ReaderFixture(TerminalProvider provider = TerminalProvider::claude,
                           std::string identity = std::string(readerConversation))
        : provider_(provider), identity_(std::move(identity)) {}
    ~ReaderFixture() {
        if (reader) testing::driveUntilReady(test, reader->stop());
    }

    fs::path root() const {
        return home.path() /
               (provider_ == TerminalProvider::codex ? ".codex/sessions" : ".claude/projects");
    }
    fs::path log() const { return root() / "-work-trip" / (identity_ + ".jsonl"); }
    fs::path indexFolder() const { return home.path() / "terminals" / "S" / "history"; }
    fs::path indexFile() const {
        return indexFolder() /
               (TerminalNativeHistoryIndex::fileName(provider_, identity_) + ".sqlite");
    }

    void start(std::optional<TerminalNativeHistory::Finished> after = std::nullopt) {
        TerminalNativeHistory::Start start;
        start.executor = test.executor();
        start.provider = provider_;
        start.identity = identity_;
        start.binding = 7;
        start.home = home.path();
        start.indexFolder = indexFolder();
        start.after = std::move(after);
        start.sourceChanged = [this](std::optional<Source> source) {
            sources.push_back(source);
            if (onSource) onSource(source);
        };
        start.activityChanged = [this](std::optional<TerminalNativeActivity> activity) {
            activities.push_back(activity);
        };
        reader = nativeHistoryFactory(test.executor())(std::move(start));
    }

    // Runs the executor until `done` holds; the bound only keeps a broken test from hanging.
    void settleUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (test.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the reader never settled";
        }
    }
    // Until the last report is a finished scan matching `match`.
    void settleOn(const std::function<bool(const std::optional<Source>&)>& match) {
        settleUntil([&] {
            return !sources.empty() && (!sources.back() || !sources.back()->indexing) &&
                   match(sources.back());
        });
    }
    const Source& source() const { return *sources.back(); }

    template <typename T>
    T run(asio::awaitable<T> operation) {
        return testing::driveUntilReady(test, std::move(operation));
    }
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> operation) {
        return asio::co_spawn(test.executor(), std::move(operation), asio::use_future);
    }
    // The result of a query spawned earlier, driving the executor until it is there.
    template <typename T>
    T resultOf(std::future<T>& result) {
        return testing::driveUntilReady(test, result);
    }
    template <typename T>
    std::exception_ptr failureOf(asio::awaitable<T> operation) {
        try {
            run(std::move(operation));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    std::vector<std::string> items() {
        std::vector<std::string> ids;
        for (const TerminalSegmentDescriptor& item : run(reader->manifest(0, true, 256, {})).items)
            ids.push_back(item.id);
        return ids;
    }
    // Every item's id, page after page.
    std::vector<std::string> allItems() {
        std::vector<std::string> ids;
        for (std::int64_t after = 0;;) {
            const TerminalNativeHistory::Manifest page =
                run(reader->manifest(after, true, 256, {}));
            if (page.items.empty()) return ids;
            for (const TerminalSegmentDescriptor& item : page.items)
                ids.push_back(item.id);
            after = page.items.back().sequence;
        }
    }

    TempFolder home;
    std::vector<std::optional<Source>> sources;
    std::vector<std::optional<TerminalNativeActivity>> activities;
    std::function<void(const std::optional<Source>&)> onSource;
    TestExecutor test;
    std::shared_ptr<TerminalNativeHistory> reader;

  private:
    TerminalProvider provider_;
    std::string identity_;
};

TEST(NativeHistoryReader, AClaudeLogIsIndexedReportedAndReportedAgainOnResume) {
    ReaderFixture fixture;
    const std::string first = readerPrompt("U1", "", "Plan the trip", "2026-01-02T10:00:00Z");
    const std::string second =
        R"({"type":"assistant","uuid":"U2","parentUuid":"U1","sessionId":")" +
        std::string(readerConversation) +
        R"(","timestamp":"2026-01-02T10:00:05.250Z","message":{"role":"assistant","content":[{"type":"text","text":"Which city?"},{"type":"tool_use","id":"T1","name":"AskUserQuestion","input":{"questions":[{"question":"Which city?"}]}}],"stop_reason":"end_turn"}})"
        "\n";
    readerWrite(fixture.log(), first + second);
    fixture.start();
    fixture.settleOn([](const auto& source) { return source.has_value(); });

    const Source& source = fixture.source();
    EXPECT_NO_THROW(source.validate());  // a UUID generation
    EXPECT_EQ(source.conversation, readerConversation);
    EXPECT_EQ(source.binding, 7u);
    EXPECT_EQ(source.revision, 3u);
    EXPECT_FALSE(source.indexing);
    EXPECT_TRUE(source.sourceAvailable);
    ASSERT_FALSE(fixture.activities.empty());
    ASSERT_TRUE(fixture.activities.back());
    EXPECT_FALSE(fixture.activities.back()->working);
    ASSERT_TRUE(fixture.activities.back()->promptStartedAt);
    EXPECT_EQ(fixture.activities.back()->promptStartedAt->unixSeconds(), 1767348000.0);

    EXPECT_EQ(readerRows(fixture.indexFile(), "select id,kind from items order by sequence"),
              (std::vector<std::string>{"U1|prompt", "U2:0|answer", "U2:1|interaction"}));
    EXPECT_EQ(readerRows(fixture.indexFile(), "pragma journal_mode"),
              std::vector<std::string>{"wal"});
    for (const std::string suffix : {"", "-wal"}) {
        struct stat status {};
        ASSERT_EQ(stat((fixture.indexFile().string() + suffix).c_str(), &status), 0) << suffix;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
    }

    // Resuming a reader that was never suspended repeats each report once.
    const std::size_t sources = fixture.sources.size();
    const std::size_t activities = fixture.activities.size();
    fixture.reader->resume();
    fixture.test.runReady();
    ASSERT_EQ(fixture.sources.size(), sources + 1);
    ASSERT_EQ(fixture.activities.size(), activities + 1);
    EXPECT_EQ(fixture.sources.back(), fixture.sources[sources - 1]);
    EXPECT_EQ(fixture.activities.back(), fixture.activities[activities - 1]);
}

TEST(NativeHistoryReader, TheLogIsFollowedThroughAppendsRewritesAndMoves) {
    ReaderFixture fixture;
    const std::string first = readerPrompt("U1", "", "Plan the trip");
    const std::string second = readerAnswer("U2", "U1", "Rome, then Naples.");
    readerWrite(fixture.log(), first + second);
    fixture.start();
    fixture.settleOn([](const auto& source) { return source && source->revision == 2; });
    std::string generation = fixture.source().generation;

    // An appended line: a new revision of the same generation.
    readerWrite(fixture.log(), readerPrompt("U3", "U2", "And back?"), std::ios::app);
    fixture.settleOn([](const auto& source) { return source && source->revision == 3; });
    EXPECT_EQ(fixture.source().generation, generation);

    // Rewrites of what was indexed start a new generation, rebuilt from the log.
    const struct {
        const char* what;
        std::function<void()> rewrite;
        std::vector<std::string> items;
    } rewrites[] = {
        {"truncated below the offset",
         [&] { fs::resize_file(fixture.log(), first.size()); },
         {"U1"}},
        {"another first line, the log grown",
         [&] {
             std::string other = first;
             other.replace(other.find("Plan"), 4, "Book");
             readerOverwrite(fixture.log(), 0, other + second);
         },
         {"U1", "U2:0"}},
        {"changed bytes just before the offset",
         [&] { readerOverwrite(fixture.log(), first.size() + second.find("Naples"), "Milano"); },
         {"U1", "U2:0"}},
    };
    for (const auto& each : rewrites) {
        each.rewrite();
        fixture.settleOn([&](const auto& source) {
            return source && source->generation != generation &&
                   source->revision == each.items.size();
        });
        EXPECT_TRUE(fixture.source().sourceAvailable) << each.what;
        EXPECT_EQ(fixture.items(), each.items) << each.what;
        generation = fixture.source().generation;
    }

    // A rename within the folder: found again under the new name and followed there.
    const fs::path renamed = fixture.log().parent_path() /
                             ("rollout-2026-01-02-" + std::string(readerConversation) + ".jsonl");
    fs::rename(fixture.log(), renamed);
    readerWrite(renamed, readerPrompt("U3", "U2", "And back?"), std::ios::app);
    fixture.settleOn([](const auto& source) { return source && source->revision == 3; });
    EXPECT_TRUE(fixture.source().sourceAvailable);
    EXPECT_EQ(fixture.source().generation, generation);

    // Deleted: missing. Written anew: found through the folder's watch.
    fs::remove(renamed);
    fixture.settleOn([](const auto& source) { return source && !source->sourceAvailable; });
    readerWrite(fixture.log(), readerPrompt("N1", "", "A new start"));
    fixture.settleOn([](const auto& source) { return source && source->sourceAvailable; });
    fixture.settleOn([](const auto& source) { return source && source->revision == 1; });
    EXPECT_EQ(fixture.items(), std::vector<std::string>{"N1"});
}

TEST(NativeHistoryReader, TheLogIsFoundOnlyUnderItsOwnNameInsideTheRoot) {
    const std::string id(readerConversation);
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string log = readerPrompt("U1", "", "Plan the trip");
    const struct {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& outside)> files;
        bool found;
    } cases[] = {
        {"the id in upper case",
         [&](auto& root, auto&) { readerWrite(root / "p" / (upper + ".jsonl"), log); }, true},
        {"the id after a prefix",
         [&](auto& root, auto&) {
             readerWrite(root / "2026/01/02" / ("rollout-" + id + ".jsonl"), log);
         },
         true},
        {"two files claim it",
         [&](auto& root, auto&) {
             readerWrite(root / "a" / (id + ".jsonl"), log);
             readerWrite(root / "b" / ("x-" + id + ".jsonl"), log);
         },
         false},
        {"a link named after it",
         [&](auto& root, auto& outside) {
             readerWrite(outside / "real.jsonl", log);
             fs::create_directories(root / "p");
             fs::create_symlink(outside / "real.jsonl", root / "p" / (id + ".jsonl"));
         },
         false},
        {"under a linked folder outside the root",
         [&](auto& root, auto& outside) {
             readerWrite(outside / (id + ".jsonl"), log);
             fs::create_directories(root);
             fs::create_directory_symlink(outside, root / "linked");
         },
         false},
        {"the extension in upper case",
         [&](auto& root, auto&) { readerWrite(root / "p" / (id + ".JSONL"), log); }, false},
        {"in a hidden folder",
         [&](auto& root, auto&) { readerWrite(root / ".old" / (id + ".jsonl"), log); }, false},
        {"no root at all", [](auto&, auto&) {}, false},
    };
    for (const auto& each : cases) {
        ReaderFixture fixture;
        each.files(fixture.root(), fixture.home.path() / "outside");
        fixture.start();
        fixture.settleOn([](const auto& source) { return source.has_value(); });
        EXPECT_EQ(fixture.source().sourceAvailable, each.found) << each.what;
        EXPECT_EQ(fixture.source().revision, each.found ? 1u : 0u) << each.what;
    }

    // An id that is no conversation id names no file and opens no index.
    ReaderFixture slash(TerminalProvider::claude, "a/b");
    readerWrite(slash.root() / "a" / "b.jsonl", log);
    slash.start();
    slash.settleUntil([&] { return !slash.sources.empty(); });
    EXPECT_FALSE(slash.sources.back());
    EXPECT_EQ(readerFailureKind(slash.failureOf(slash.reader->changes(0, 0.0))),
              TerminalFailure::Kind::invalid);
    EXPECT_FALSE(fs::exists(slash.indexFolder()));
}

TEST(NativeHistoryReader, ALongLogIsCaughtUpOneChunkPerStep) {
    // Ten chunks of 1 MiB: while it is behind, the scan keeps a transaction open over its steps
    // until the transaction holds 4 MiB of the log, and commits the rest once it has caught up.
    constexpr std::size_t chunk = 1'048'576;
    constexpr std::size_t transaction = 4 * chunk;
    ReaderFixture fixture;
    const std::string log = readerLongLog(10 * chunk, 16'384);
    ASSERT_EQ(log.size(), 10 * chunk);
    readerWrite(fixture.log(), log);
    auto linesBefore = [&](std::size_t offset) {
        return static_cast<std::uint64_t>(
            std::count(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    };
    // At every report another program finds whole lines: as many items as lines end at or
    // before the offset the stored state names. The report counts the lines of the chunks read.
    struct Seen {
        std::size_t committed;  // the stored offset
        std::uint64_t revision;
    };
    std::vector<Seen> seen;
    std::vector<std::string> mismatches;
    fixture.onSource = [&](const std::optional<Source>& source) {
        if (!source) return;
        const std::vector<std::string> stored = readerRows(
            fixture.indexFile(),
            "SELECT (SELECT count(*) FROM items), json_extract(CAST(body AS TEXT),'$.offset') "
            "FROM metadata WHERE metadata.id=1");
        ASSERT_EQ(stored.size(), 1u);
        const std::size_t bar = stored[0].find('|');
        const auto offset = static_cast<std::size_t>(std::stoull(stored[0].substr(bar + 1)));
        if (std::to_string(linesBefore(offset)) != stored[0].substr(0, bar))
            mismatches.push_back(stored[0] + " at revision " + std::to_string(source->revision));
        seen.push_back({offset, source->revision});
    };
    fixture.start();
    fixture.test.runReady();  // every step runs here: the continuations are ready at once

    std::vector<bool> indexing;
    for (const auto& source : fixture.sources)
        indexing.push_back(source->indexing);
    std::vector<bool> tenSteps(10, true);
    tenSteps.back() = false;
    EXPECT_EQ(indexing, tenSteps);
    EXPECT_EQ(mismatches, std::vector<std::string>{});
    ASSERT_EQ(seen.size(), 10u);
    std::size_t committedBefore = 0;
    for (std::size_t step = 1; step <= seen.size(); ++step) {
        SCOPED_TRACE(step);
        const Seen& report = seen[step - 1];
        EXPECT_EQ(report.revision, linesBefore(step * chunk));
        // What is committed grows by whole transactions of at least 4 MiB, but for the last,
        // and lags the lines read by less than a transaction and the line a chunk cuts.
        EXPECT_GE(report.committed, committedBefore);
        if (report.committed != committedBefore && step < seen.size()) {
            EXPECT_GE(report.committed - committedBefore, transaction);
        }
        EXPECT_LT(step * chunk - report.committed, transaction + 16'384);
        committedBefore = report.committed;
    }
    EXPECT_EQ(seen[2].committed, 0u);  // three steps in the first transaction
    EXPECT_GT(seen[6].committed, 0u);
    EXPECT_LT(seen[8].committed, 9 * chunk);
    EXPECT_EQ(seen.back().committed, log.size());
    EXPECT_EQ(fixture.source().revision, linesBefore(log.size()));

    fixture.run(fixture.reader->stop());
    TerminalNativeHistoryIndex index(fixture.indexFolder(), TerminalProvider::claude,
                                     std::string(readerConversation));
    EXPECT_EQ(index.state().settled, std::optional<bool>(true));
    EXPECT_EQ(index.state().offset, log.size());
}

// Past 16 MiB a catch-up transaction holds at least a quarter of the log committed before it, so
// that the pages a commit writes again all over the index's indexes are written fewer times.
TEST(NativeHistoryReader, ALongerLogsCatchUpTransactionsGrowWithTheLogIndexed) {
    constexpr std::size_t chunk = 1'048'576;
    ReaderFixture fixture;
    const std::string log = readerLongLog(27 * chunk, 16'384);
    readerWrite(fixture.log(), log);
    // The stored offset at each report, in MiB: its lines end at whole MiB but for the last.
    std::vector<std::size_t> committed;
    fixture.onSource = [&](const std::optional<Source>& source) {
        if (!source) return;
        const std::vector<std::string> stored = readerRows(
            fixture.indexFile(),
            "SELECT json_extract(CAST(body AS TEXT),'$.offset') FROM metadata WHERE id=1");
        ASSERT_EQ(stored.size(), 1u);
        committed.push_back(static_cast<std::size_t>(std::stoull(stored[0])) / chunk);
    };
    fixture.start();
    fixture.test.runReady();
    committed.erase(std::unique(committed.begin(), committed.end()), committed.end());
    // 4 MiB transactions up to 20 MiB, then one of 5 MiB (a quarter of 20), and the rest once
    // the scan has caught up.
    EXPECT_EQ(committed, (std::vector<std::size_t>{0, 4, 8, 12, 16, 20, 25, 27}));
    EXPECT_EQ(fixture.source().revision, log.size() / 16'384);
}

// A reader that stops, or gives up its log, while it catches up commits what it took: the next
// reader goes on from there.
TEST(NativeHistoryReader, AReaderStoppedWhileCatchingUpKeepsWhatItTook) {
    constexpr std::size_t chunk = 1'048'576;
    const std::string log = readerLongLog(6 * chunk, 16'384);
    const auto lines = static_cast<std::uint64_t>(std::count(log.begin(), log.end(), '\n'));
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "stopped");
        ReaderFixture fixture;
        readerWrite(fixture.log(), log);
        std::optional<std::uint64_t> taken;
        fixture.onSource = [&](const std::optional<Source>& source) {
            // Two steps in, the transaction is still open: the reader stops there.
            if (!source || !source->indexing || taken || fixture.sources.size() < 2) return;
            taken = source->revision;
            if (suspended)
                fixture.reader->suspend();
            else
                fixture.reader->cancel();
        };
        fixture.start();
        fixture.test.runReady();
        ASSERT_TRUE(taken.has_value());
        const std::vector<std::string> stored =
            readerRows(fixture.indexFile(), "SELECT count(*) FROM items");
        EXPECT_EQ(stored, std::vector<std::string>{std::to_string(*taken)});

        fixture.run(fixture.reader->stop());
        fixture.reader.reset();
        fixture.onSource = nullptr;
        fixture.start();
        fixture.settleOn([&](const auto& source) { return source && source->revision == lines; });
        EXPECT_EQ(readerRows(fixture.indexFile(), "SELECT count(*) FROM items"),
                  std::vector<std::string>{std::to_string(lines)});
    }
}

// Queries registered before the reader opens its log (it waits for `after`), so that the scan is
// behind while they wait. A report of a scan still behind fires the timers due by then, the way
// a timer runs between two chunks.
struct WaitingQueries {
    ReaderFixture fixture;
    TerminalNativeHistory::Finished opened;

    WaitingQueries() {
        readerWrite(fixture.log(), readerLongLog(3 * 1'048'576, 16'384));
        fixture.onSource = [this](const std::optional<Source>& source) {
            if (source && source->indexing) fixture.test.clock().advance({});
        };
        fixture.start(opened);
    }
    void open() {
        opened.complete({});
        fixture.test.runReady();
    }
};

TEST(NativeHistoryReader, AQueryWaitsAtMostItsMaximumAndReadsChangesWhileIndexing) {
    WaitingQueries queries;
    auto& reader = *queries.fixture.reader;
    auto manifest = queries.fixture.spawn(reader.manifest(0, true, 256, 0.0));
    auto changes = queries.fixture.spawn(reader.changes(0, 0.0));
    auto waited = queries.fixture.spawn(reader.manifest(0, true, 256, std::nullopt));
    queries.fixture.test.runReady();
    queries.open();

    const TerminalNativeHistory::Manifest early = queries.fixture.resultOf(manifest);
    EXPECT_TRUE(early.indexing);
    EXPECT_TRUE(early.items.empty());
    const TerminalNativeHistory::Changes read = queries.fixture.resultOf(changes);
    EXPECT_TRUE(read.indexing);
    EXPECT_FALSE(read.page.items.empty());  // what the first chunk gave
    EXPECT_EQ(read.page.revision, read.page.items.size());

    const TerminalNativeHistory::Manifest late =
        queries.fixture.resultOf(waited);  // released by the scan's end
    EXPECT_FALSE(late.indexing);
    EXPECT_TRUE(late.sourceAvailable);
    EXPECT_EQ(late.items.size(), 192u);
    EXPECT_EQ(late.revision, queries.fixture.source().revision);
    EXPECT_EQ(queries.fixture.test.clock().pendingTimers(), 0u);  // no timer outlives its wait
}

TEST(NativeHistoryReader, WaitersAreReleasedOnceInOrderOrByTheirCallersCancellation) {
    WaitingQueries queries;
    auto& reader = *queries.fixture.reader;
    std::vector<std::string> released;
    auto waiting = [&](std::string name) -> asio::awaitable<bool> {
        const TerminalNativeHistory::Changes changes = co_await reader.changes(0, 20.0);
        released.push_back(name);
        co_return changes.indexing;
    };
    auto first = queries.fixture.spawn(waiting("first"));
    auto second = queries.fixture.spawn(waiting("second"));
    asio::cancellation_signal cancelled;
    auto third = asio::co_spawn(queries.fixture.test.executor(), waiting("third"),
                                asio::bind_cancellation_slot(cancelled.slot(), asio::use_future));
    queries.fixture.test.runReady();
    cancelled.emit(asio::cancellation_type::terminal);
    queries.fixture.test.runReady();
    EXPECT_TRUE(readerAborted(readerFutureFailure(third)));

    queries.open();
    EXPECT_FALSE(queries.fixture.resultOf(first));
    EXPECT_FALSE(queries.fixture.resultOf(second));
    EXPECT_EQ(released, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(queries.fixture.test.clock().pendingTimers(), 0u);
}

TEST(NativeHistoryReader, ASuspensionWaitsForTheLastQuery) {
    WaitingQueries queries;
    ReaderFixture& fixture = queries.fixture;
    auto early = fixture.spawn(fixture.reader->manifest(0, true, 1, 0.0));
    auto late = fixture.spawn(fixture.reader->manifest(0, true, 1, std::nullopt));
    fixture.test.runReady();
    fixture.reader->suspend();
    queries.open();
    EXPECT_TRUE(fixture.resultOf(early).indexing);
    // The first query's end left the reader watching: the scan went on and released the second.
    EXPECT_FALSE(fixture.resultOf(late).indexing);

    // Suspended now: an appended line goes unseen until the reader is resumed. A watch of its
    // own shows when the event has been handed out.
    TestExecutor witnessing;
    bool seen = false;
    std::optional<FileWatch> witness = watchFile(fixture.log(), IN_MODIFY, witnessing.executor(),
                                                 [&](std::uint32_t) { seen = true; });
    ASSERT_TRUE(witness);
    const std::uint64_t revision = fixture.source().revision;
    const std::size_t reports = fixture.sources.size();
    readerWrite(fixture.log(), readerPrompt("More", "L191", "more"), std::ios::app);
    fixture.settleUntil([&] {
        witnessing.runReady();
        return seen;
    });
    fixture.test.runReady();
    EXPECT_EQ(fixture.sources.size(), reports);

    fixture.reader->resume();
    fixture.settleOn(
        [&](const auto& source) { return source && source->revision == revision + 1; });
}

TEST(NativeHistoryReader, AStoppedReaderFailsEveryQueryWithTheCancellationError) {
    WaitingQueries queries;
    ReaderFixture& fixture = queries.fixture;
    auto first = fixture.spawn(fixture.reader->changes(0, std::nullopt));
    auto second = fixture.spawn(fixture.reader->payload({"L0"}, 0, 5.0));
    fixture.test.runReady();
    fixture.reader->cancel();
    fixture.test.runReady();
    EXPECT_TRUE(readerAborted(readerFutureFailure(first)));
    EXPECT_TRUE(readerAborted(readerFutureFailure(second)));

    // Later work changes nothing: no reports, queries fail the same way.
    const std::size_t reports = fixture.sources.size();
    fixture.reader->resume();
    queries.opened.complete({});
    fixture.test.runReady();
    EXPECT_EQ(fixture.sources.size(), reports);
    EXPECT_TRUE(readerAborted(fixture.failureOf(fixture.reader->manifest(0, true, 1, 0.0))));
    EXPECT_EQ(fixture.test.clock().pendingTimers(), 0u);
}

TEST(NativeHistoryReader, AFirstLineThatNamesNoConversationOfOursMakesTheLogUnavailable) {
    std::string noSession = readerPrompt("U1", "", "hi");
    noSession.replace(noSession.find("\"sessionId\""), 11, "\"otherKey\"");
    std::string otherSession = readerPrompt("U1", "", "hi");
    otherSession.replace(otherSession.find(readerConversation), 4, "ffff");
    const std::string huge = R"({"type":"user","sessionId":")" + std::string(readerConversation) +
                             R"(","pad":")" + std::string(1'048'576, 'x') + "\"}\n";
    const struct {
        const char* what;
        std::string log;
        std::optional<TerminalFailure::Kind> failure;
    } cases[] = {
        {"no session id", noSession, TerminalFailure::Kind::stale},
        {"another conversation", otherSession, TerminalFailure::Kind::stale},
        {"a first line over 1 MiB", huge, std::nullopt},
        {"an empty first line", "\n" + readerPrompt("U1", "", "hi"), std::nullopt},
        {"not JSON", "{oops\n", std::nullopt},
        {"a JSON array", "[1]\n", std::nullopt},
        {"an empty log", "", std::nullopt},
    };
    for (const auto& each : cases) {
        ReaderFixture fixture;
        readerWrite(fixture.log(), each.log);
        fixture.start();
        fixture.settleOn([](const auto& source) { return source.has_value(); });
        EXPECT_FALSE(fixture.source().sourceAvailable) << each.what;
        EXPECT_EQ(fixture.source().revision, 0u) << each.what;
        EXPECT_EQ(readerFailureKind(fixture.failureOf(fixture.reader->changes(0, 0.0))),
                  each.failure)
            << each.what;
    }
}

TEST(NativeHistoryReader, OnlyCompleteLinesAreTakenEachUnderItsStartingOffset) {
    ReaderFixture fixture(TerminalProvider::codex);
    const std::string meta = readerCodexMeta();
    const std::string prompt = readerCodexPrompt("first") + "\n";
    readerWrite(fixture.log(), meta + "\n\n" + prompt + readerCodexPrompt("second"));
    fixture.start();
    fixture.settleOn([](const auto& source) { return source.has_value(); });
    const std::string firstID = "record-" + std::to_string(meta.size() + 2);  // empty lines count
    EXPECT_EQ(fixture.items(), std::vector<std::string>{firstID});

    // The unterminated line is taken once its line feed comes, under its own start.
    readerWrite(fixture.log(), "\n", std::ios::app);
    fixture.settleOn([](const auto& source) { return source && source->revision == 2; });
    const std::string secondID = "record-" + std::to_string(meta.size() + 2 + prompt.size());
    EXPECT_EQ(fixture.items(), (std::vector<std::string>{firstID, secondID}));
}

// Thousands of records over several steps, each filed under the turn a record before opened: the
// workers parse them in any order, but every record is mapped from the one before's context and
// stored in the log's order.
TEST(NativeHistoryReader, EveryRecordOfAStepIsMappedFromTheContextTheOneBeforeLeft) {
    ReaderFixture fixture(TerminalProvider::codex);
    std::string log = readerCodexMeta();
    constexpr int turns = 3'000;
    const std::string padding(300, 'w');
    std::vector<std::string> expected;
    for (int turn = 0; turn < turns; ++turn) {
        const std::string id = "turn" + std::to_string(turn);
        log +=
            R"({"type":"event_msg","payload":{"type":"task_started","turn_id":")" + id + "\"}}\n";
        expected.push_back("record-" + std::to_string(log.size()) + "|" + id + "|prompt");
        log += readerCodexPrompt("Prompt " + id + " " + padding) + "\n";
        expected.push_back("record-" + std::to_string(log.size()) + "|" + id + "|update");
        log += R"({"type":"event_msg","payload":{"type":"agent_message","message":"Answer )" + id +
               " " + padding + "\"}}\n";
    }
    ASSERT_GT(log.size(), 2u * 1'048'576);  // several scan steps
    readerWrite(fixture.log(), log);
    fixture.start();
    fixture.settleOn([](const auto& source) { return source && !source->indexing; });
    EXPECT_EQ(readerRows(fixture.indexFile(), "SELECT id,turn,kind FROM items ORDER BY sequence"),
              expected);
}

TEST(NativeHistoryReader, ALineThatIsNoRecordIsPassedOverAndTheLogReadOn) {
    ReaderFixture fixture;
    const std::string log = readerPrompt("U1", "", "one") + "{\"torn\":\n" +
                            std::string(70'000, '[') + "\n" + readerPrompt("U3", "U1", "three");
    readerWrite(fixture.log(), log);
    fixture.start();
    fixture.settleOn([](const auto& source) { return source.has_value(); });
    EXPECT_EQ(fixture.items(), (std::vector<std::string>{"U1", "U3"}));
    EXPECT_EQ(fixture.failureOf(fixture.reader->changes(0, 0.0)), nullptr);

    fixture.run(fixture.reader->stop());
    TerminalNativeHistoryIndex index(fixture.indexFolder(), TerminalProvider::claude,
                                     std::string(readerConversation));
    EXPECT_EQ(index.state().offset, log.size());
}

TEST(NativeHistoryReader, AnOverlongLineIsDroppedAsItStreamsAndPassedOverAtItsEnd) {
    ReaderFixture fixture;
    const std::string first = readerPrompt("U1", "", "one");
    readerWrite(fixture.log(), first + std::string(65 * 1'048'576, 'x'));
    fixture.start();
    fixture.settleOn([](const auto& source) { return source && source->revision == 1; });

    readerWrite(fixture.log(), "tail\n" + readerPrompt("U3", "U1", "three"), std::ios::app);
    fixture.settleOn([](const auto& source) { return source && source->revision == 2; });
    EXPECT_EQ(fixture.items(), (std::vector<std::string>{"U1", "U3"}));
    EXPECT_EQ(fixture.failureOf(fixture.reader->changes(0, 0.0)), nullptr);
}

TEST(NativeHistoryReader, AnIndexFoundDamagedAfterOpeningIsSetAsideAndBuiltAgain) {
    // About 2 MiB of index, more than SQLite keeps in its cache, so reading it goes to the file.
    constexpr int prompts = 700;
    const std::string more = readerPrompt("More", "D699", "more");
    std::vector<std::string> all = readerIds("D", prompts);
    all.push_back("More");
    const struct {
        const char* what;
        std::size_t from;  // the garbage, in quarters of the file; the header stays
        std::size_t to;
        bool byQuery;  // a query meets the damage, else the scan's append of the next line
    } cases[] = {
        {"met by a query", 1, 3, true},
        {"met by an append", 1, 4, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        ReaderFixture fixture;
        readerWrite(fixture.log(), readerNoisyLog("D", prompts, 3'000));
        fixture.start();
        fixture.settleOn([](const auto& source) { return source && source->revision == prompts; });
        // A later start opens the whole, closed index again, and takes it as it is.
        fixture.run(fixture.reader->stop());
        fixture.reader.reset();
        fixture.start();
        fixture.settleOn([](const auto& source) { return source && source->revision == prompts; });
        const std::string generation = fixture.source().generation;

        // Garbage over its pages while it is open.
        const auto size = static_cast<std::size_t>(fs::file_size(fixture.indexFile()));
        ASSERT_GT(size, 2'000'000u);
        const std::size_t end = each.to == 4 ? size - 4'096 : size * each.to / 4;
        readerOverwrite(fixture.indexFile(), size * each.from / 4,
                        std::string(end - size * each.from / 4, '\xA5'));
        ASSERT_NE(readerRows(fixture.indexFile(), "PRAGMA integrity_check"),
                  std::vector<std::string>{"ok"});

        if (each.byQuery) {
            // The query is answered from the index built again from the log.
            EXPECT_EQ(fixture.allItems(), readerIds("D", prompts));
            fixture.settleOn([&](const auto& source) {
                return source && source->generation != generation && source->revision == prompts;
            });
        }
        // New lines are indexed, into the new index.
        readerWrite(fixture.log(), more, std::ios::app);
        fixture.settleOn(
            [](const auto& source) { return source && source->revision == prompts + 1; });
        EXPECT_EQ(fixture.allItems(), all);
        EXPECT_NE(fixture.source().generation, generation);
        std::vector<fs::path> damaged;
        for (const fs::directory_entry& entry : fs::directory_iterator(fixture.indexFolder()))
            if (entry.path().filename().string().starts_with("damaged-")) damaged.push_back(entry);
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_TRUE(fs::exists(damaged[0] / fixture.indexFile().filename()));
        EXPECT_EQ(readerRows(fixture.indexFile(), "PRAGMA integrity_check"),
                  std::vector<std::string>{"ok"});
    }
}

// Kills the process at its next write call (the filter is installed on all its threads).
bool killAtNextWrite() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwrite64, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) ==
               0;
}

// Where the reader of the crash test is to be killed.
struct ReaderKill {
    const char* what;
    int reports;    // indexing reports of the child before it is killed
    bool atAWrite;  // killed by its next write call, else by the parent's SIGKILL
};

// The killed reader runs in this test program started again for the crash test alone, told by
// these variables which kill it plays and where, and writing one byte to this descriptor for each
// indexing report. A fresh program has no thread but its own: a child forked from this process
// would inherit whatever its other tests started, such as the scan's worker pool, whose idle
// threads the child does not have and whose condition variable it would wait on for ever.
constexpr std::string_view killedReaderCase = "CORVANE_KILLED_READER_CASE";
constexpr std::string_view killedReaderHome = "CORVANE_KILLED_READER_HOME";
constexpr std::string_view killedReaderIndex = "CORVANE_KILLED_READER_INDEX";
constexpr int killedReaderReports = 3;

// The child's side: reads the log until it is killed; ends the program.
[[noreturn]] void readUntilKilled(const ReaderKill& kill) {
    asio::io_context context{1};
    TerminalNativeHistory::Start start;
    start.provider = TerminalProvider::claude;
    start.identity = std::string(readerConversation);
    start.home = std::getenv(std::string(killedReaderHome).c_str());
    start.indexFolder = std::getenv(std::string(killedReaderIndex).c_str());
    int seen = 0;
    start.sourceChanged = [&](std::optional<Source> source) {
        // The parent reads as many reports as it waits for, and no more.
        if (!source || !source->indexing || seen == kill.reports) return;
        if (++seen == kill.reports && kill.atAWrite && !killAtNextWrite()) ::_exit(77);
        const char report = 1;
        if (::write(killedReaderReports, &report, 1) != 1) ::_exit(78);
    };
    auto reader = nativeHistoryFactory(context.get_executor())(std::move(start));
    auto done =
        asio::co_spawn(context, reader->manifest(0, true, 1, std::nullopt), asio::use_future);
    context.run();
    ::_exit(0);
}

// Starts this test program again for the running test alone, as the reader of the kill at
// `index`, its reports going to `reports`; gives its pid, or -1.
pid_t startKilledReader(std::size_t index, const ReaderFixture& fixture, int reports) {
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    const std::vector<std::string> arguments{
        "/proc/self/exe",
        "--gtest_filter=" + std::string(test.test_suite_name()) + "." + test.name()};
    const std::vector<std::string> environment = process::withVariables(
        process::currentEnvironment(),
        {std::string(killedReaderCase) + "=" + std::to_string(index),
         std::string(killedReaderHome) + "=" + fixture.home.path().string(),
         std::string(killedReaderIndex) + "=" + fixture.indexFolder().string()});
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, reports, killedReaderReports);
    pid_t child = -1;
    const int started = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? child : -1;
}

TEST(NativeHistoryReaderCrashTest, AReaderKilledMidScanLeavesAnIndexThatGoesOnWithEveryItemOnce) {
    // About 10 MiB: eleven steps, committed while the scan catches up in transactions of at
    // least 4 MiB, the first at the fifth step. The child writes nothing but its commits.
    constexpr int prompts = 3'400;
    constexpr ReaderKill kills[] = {
        {"in the second commit", 5, true},
        {"in the commit after the ninth step", 9, true},
        {"wherever the seventh step is", 6, false},
    };
    if (const char* index = std::getenv(std::string(killedReaderCase).c_str()))
        readUntilKilled(kills[std::stoul(index)]);

    for (std::size_t at = 0; at < std::size(kills); ++at) {
        const ReaderKill& kill = kills[at];
        SCOPED_TRACE(kill.what);
        ReaderFixture fixture;
        readerWrite(fixture.log(), readerNoisyLog("K", prompts, 3'000));
        // Both ends above the child's report descriptor, so that placing one there closes neither.
        int pipeEnds[2];
        ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        int reports[2];
        for (int end = 0; end < 2; ++end) {
            reports[end] = ::fcntl(pipeEnds[end], F_DUPFD_CLOEXEC, killedReaderReports + 1);
            ::close(pipeEnds[end]);
        }
        const pid_t child = startKilledReader(at, fixture, reports[1]);
        ::close(reports[1]);
        ASSERT_GT(child, 0);
        int got = 0;
        for (char report = 0; got < kill.reports; ++got) {
            pollfd ready{reports[0], POLLIN, 0};
            if (::poll(&ready, 1, 120'000) != 1 || ::read(reports[0], &report, 1) != 1) break;
        }
        ::close(reports[0]);
        // A child that did not report as often as it should is killed too, so as not to wait
        // for it.
        if (!kill.atAWrite || got < kill.reports) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(got, kill.reports);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed: " << status;
        EXPECT_EQ(WTERMSIG(status), kill.atAWrite ? SIGSYS : SIGKILL);

        // What the killed reader committed is a whole prefix of the log, and usable.
        EXPECT_EQ(readerRows(fixture.indexFile(), "PRAGMA integrity_check"),
                  std::vector<std::string>{"ok"});
        const std::vector<std::string> kept =
            readerRows(fixture.indexFile(), "SELECT id FROM items ORDER BY sequence");
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), static_cast<std::size_t>(prompts));
        const std::vector<std::string> ids = readerIds("K", prompts);
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), ids.begin()));

        // A new reader goes on from there: every item once, in order.
        fixture.start();
        fixture.settleOn([](const auto& source) { return source && source->revision >= prompts; });
        EXPECT_EQ(fixture.allItems(), ids);
        EXPECT_EQ(fixture.source().revision, static_cast<std::uint64_t>(prompts));
    }
}

TEST(TerminalLogLines, LinesComeOutWholeWhateverTheChunks) {
    const std::string log = "one\n\ntwo\nthree";
    for (std::size_t cut = 1; cut <= log.size(); ++cut) {
        TerminalLogLines lines;
        lines.restart(100);
        std::vector<std::string> taken;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (std::size_t at = 0; at < log.size(); at += cut) {
            lines.feed(asBytes(std::string_view(log).substr(at, cut)), [&](const auto& line) {
                taken.emplace_back(asText(line.bytes));
                spans.emplace_back(line.start, line.end);
                EXPECT_EQ(asText(line.boundary), std::string(asText(line.bytes)) + "\n");
            });
        }
        EXPECT_EQ(taken, (std::vector<std::string>{"one", "", "two"})) << cut;
        EXPECT_EQ(spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                             {100, 104}, {104, 105}, {105, 109}}))
            << cut;
        EXPECT_EQ(lines.held(), 5u) << cut;  // "three" waits for its line feed
        EXPECT_EQ(lines.offset(), 100 + log.size()) << cut;
    }

    // The lines a call takes can be read until the next call: a scan takes them together.
    {
        TerminalLogLines held;
        std::vector<TerminalLogLines::Line> viewed;
        held.feed(asBytes("ab\ncd"), [&](const auto& line) { viewed.push_back(line); });
        held.feed(asBytes("e\nfg\nh"), [&](const auto& line) { viewed.push_back(line); });
        ASSERT_EQ(viewed.size(), 3u);
        EXPECT_EQ(asText(viewed[1].bytes), "cde");
        EXPECT_EQ(asText(viewed[2].bytes), "fg");
        EXPECT_EQ(asText(viewed[2].boundary), "fg\n");
    }

    // A line whose taking fails stays first, and comes again with the next bytes.
    TerminalLogLines lines;
    std::vector<std::string> taken;
    bool refuse = true;
    auto take = [&](const TerminalLogLines::Line& line) {
        if (refuse && asText(line.bytes) == "two") throw std::runtime_error("refused");
        taken.emplace_back(asText(line.bytes));
    };
    EXPECT_THROW(lines.feed(asBytes("one\ntwo\nthree\n"), take), std::runtime_error);
    refuse = false;
    lines.feed(asBytes("four\n"), take);
    EXPECT_EQ(taken, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(TerminalLogLines, AnOverlongLineIsHeldOnlyUpToTheLimit) {
    TerminalLogLines lines;
    const std::string chunk(1'048'576, 'x');
    std::vector<TerminalLogLines::Line> taken;
    auto take = [&](const TerminalLogLines::Line& line) { taken.push_back(line); };
    for (int count = 0; count < 65; ++count) {
        lines.feed(asBytes(chunk), take);
        EXPECT_LE(lines.held(), TerminalLogLines::maximumHeld);
    }
    EXPECT_TRUE(taken.empty());
    std::string tail;
    lines.feed(asBytes("end\nnext\n"), [&](const TerminalLogLines::Line& line) {
        take(line);
        tail += std::string(asText(line.boundary)) + "|";
    });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(taken[0].dropped);
    EXPECT_TRUE(taken[0].bytes.empty());
    EXPECT_EQ(taken[0].start, 0u);
    EXPECT_EQ(taken[0].end, 65u * 1'048'576 + 4);
    EXPECT_FALSE(taken[1].dropped);
    EXPECT_EQ(tail, std::string(252, 'x') + "end\n|next\n|");
    EXPECT_EQ(lines.held(), 0u);
}

}  // namespace
}  // namespace corvane::terminal
