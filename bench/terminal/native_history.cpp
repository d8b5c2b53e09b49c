// The agents' history index, read by the log reader.
//
// Catch-up: a reader indexes a 64 MiB Claude Code log from nothing (the time until a query that
// waits for the scan is answered). Each taken line is one transaction that also rewrites the
// index's state, its first-line header included. The reference inserts the same lines into a
// bare SQLite table, one transaction each, with the same pragmas. Counters: lines per second,
// bytes written per line (the process's write calls, from /proc/self/io), and the ratio of our
// time over the reference's.
//
// Manifest: 256 descriptors from the middle of 100,000 items of one deep Claude chain (every
// item's node the child of the one before, so the active chain is 100,000 nodes long), beside
// "ORDER BY sequence LIMIT 256" on the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/terminal/native_history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::terminal;

constexpr const char* conversation = "5d0c1e2f-3a4b-4c5d-8e9f-0a1b2c3d4e5f";

// A temporary folder for the program's files, removed at exit.
fs::path benchFolder() {
    static const struct Folder {
        fs::path path;
        Folder() {
            std::string pattern =
                (fs::temp_directory_path() / "corvane-bench-history-XXXXXX").string();
            path = mkdtemp(pattern.data());
        }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

std::uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 64 MiB of alternating prompts and answers, each the child of the line before.
struct ClaudeLog {
    fs::path home = benchFolder() / "home";
    fs::path file = home / ".claude/projects/-work" / (std::string(conversation) + ".jsonl");
    std::vector<std::string> lines;

    ClaudeLog() {
        std::size_t size = 0;
        std::string parent;
        for (int index = 0; size < 64 * 1'048'576; ++index) {
            const std::string uuid = "u" + std::to_string(index);
            const std::string common = R"("uuid":")" + uuid + R"(","parentUuid":)" +
                                       (parent.empty() ? "null" : "\"" + parent + "\"") +
                                       R"(,"sessionId":")" + conversation +
                                       R"(","timestamp":"2026-01-02T10:00:00.125Z")";
            std::string line;
            if (index % 2 == 0) {
                line = R"({"type":"user",)" + common +
                       R"(,"message":{"role":"user","content":"Prompt )" + uuid + " " +
                       std::string(500, 'p') + "\"}}";
            } else {
                line =
                    R"({"type":"assistant",)" + common +
                    R"(,"message":{"role":"assistant","content":[{"type":"text","text":"Answer )" +
                    uuid + " " + std::string(3000, 'a') + R"("}],"stop_reason":"end_turn"}})";
            }
            size += line.size() + 1;
            lines.push_back(std::move(line));
            parent = uuid;
        }
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (const std::string& line : lines)
            out << line << '\n';
    }
};

const ClaudeLog& claudeLog() {
    static const ClaudeLog log;
    return log;
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// The reference: the lines into a bare table, one transaction each, the index's pragmas.
struct BareInsert {
    double seconds = 0;
    std::uint64_t written = 0;
};
BareInsert bareInsert(const std::vector<std::string>& lines) {
    const fs::path file = benchFolder() / "bare.sqlite";
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    exec(db, "PRAGMA busy_timeout=5000;");
    exec(db, "CREATE TABLE lines (offset INTEGER PRIMARY KEY, body BLOB NOT NULL);");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO lines (body) VALUES (?)", -1, &insert, nullptr);
    const std::uint64_t before = bytesWritten();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& line : lines) {
        exec(db, "BEGIN IMMEDIATE");
        sqlite3_bind_blob(insert, 1, line.data(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(insert);
        exec(db, "COMMIT");
    }
    BareInsert result{secondsSince(start), bytesWritten() - before};
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return result;
}

void BM_CatchUpOf64MiBClaudeLog(benchmark::State& state) {
    const ClaudeLog& log = claudeLog();
    const BareInsert reference = bareInsert(log.lines);
    const fs::path indexFolder = benchFolder() / "history";
    double seconds = 0;
    std::uint64_t written = 0;
    std::uint64_t revision = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(indexFolder);
        asio::io_context context{1};
        TerminalNativeHistory::Start start;
        start.provider = TerminalProvider::claude;
        start.identity = conversation;
        start.binding = 1;
        start.home = log.home;
        start.indexFolder = indexFolder;
        state.ResumeTiming();

        const std::uint64_t before = bytesWritten();
        const auto began = std::chrono::steady_clock::now();
        std::shared_ptr<TerminalNativeHistory> reader =
            nativeHistoryFactory(context.get_executor())(std::move(start));
        auto caughtUp =
            asio::co_spawn(context, reader->manifest(0, true, 1, std::nullopt), asio::use_future);
        context.run();
        revision = caughtUp.get().revision;
        seconds += secondsSince(began);
        written += bytesWritten() - before;

        state.PauseTiming();
        auto stopped = asio::co_spawn(context, reader->stop(), asio::use_future);
        context.restart();
        context.run();
        stopped.get();
        state.ResumeTiming();
    }
    const double lines = static_cast<double>(log.lines.size());
    const double iterations = static_cast<double>(state.iterations());
    state.counters["lines"] = lines;
    state.counters["items"] = static_cast<double>(revision);
    state.counters["lines_per_s"] = lines * iterations / seconds;
    state.counters["bytes_written_per_line"] = static_cast<double>(written) / iterations / lines;
    state.counters["reference_lines_per_s"] = lines / reference.seconds;
    state.counters["reference_bytes_written_per_line"] =
        static_cast<double>(reference.written) / lines;
    state.counters["ratio_to_bare_sqlite"] = seconds / iterations / reference.seconds;
}
BENCHMARK(BM_CatchUpOf64MiBClaudeLog)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// 100,000 items, each on the node after the one before.
constexpr std::int64_t chainItems = 100'000;

const fs::path& deepChain() {
    static const fs::path file = [] {
        const fs::path folder = benchFolder() / "chain";
        TerminalNativeHistoryIndex index(folder, TerminalProvider::claude, conversation);
        std::string parent;
        for (std::int64_t item = 1; item <= chainItems; ++item) {
            const std::string uuid = "n" + std::to_string(item);
            TerminalSemanticParser parser(TerminalProvider::claude);
            parser.context = index.state().context;
            parser.context.leaf = uuid;
            parser.node = TerminalSemanticParser::Node{uuid, parent};
            TerminalSemanticItem made(
                uuid,
                item % 2 ? TerminalSemanticItem::Kind::prompt : TerminalSemanticItem::Kind::answer,
                "Text of " + uuid);
            made.completed = true;
            parser.changes.push_back(made);
            index.append(parser, index.state().offset + 100, Bytes{'\n'});
            parent = uuid;
        }
        index.state().settled = true;
        index.saveState();
        return folder /
               (TerminalNativeHistoryIndex::fileName(TerminalProvider::claude, conversation) +
                ".sqlite");
    }();
    return file;
}

double secondsPerBareManifest(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id,sequence,parts,kind,completed,revision FROM items WHERE "
                       "sequence<? ORDER BY sequence DESC LIMIT 256",
                       -1, &query, nullptr);
    constexpr int rounds = 200;
    std::int64_t rows = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        sqlite3_bind_int64(query, 1, chainItems / 2);
        while (sqlite3_step(query) == SQLITE_ROW)
            rows += sqlite3_column_int64(query, 1);
        sqlite3_reset(query);
    }
    const double seconds = secondsSince(start) / rounds;
    benchmark::DoNotOptimize(rows);
    sqlite3_finalize(query);
    sqlite3_close(db);
    return seconds;
}

void BM_ManifestOfADeepClaudeChain(benchmark::State& state) {
    const fs::path& file = deepChain();
    const double reference = secondsPerBareManifest(file);
    TerminalNativeHistoryIndex index(file.parent_path(), TerminalProvider::claude, conversation);
    std::size_t items = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto page = index.manifest(chainItems / 2, false, false, 256);
        items = page.size();
        benchmark::DoNotOptimize(page);
    }
    const double ours = secondsSince(start) / static_cast<double>(state.iterations());
    state.counters["items"] = static_cast<double>(items);
    state.counters["ratio_to_order_by_sequence"] = ours / reference;
}
BENCHMARK(BM_ManifestOfADeepClaudeChain)->Unit(benchmark::kMillisecond);

}  // namespace
