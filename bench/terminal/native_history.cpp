// The agents' history index, read by the log reader.
//
// Catch-up: a reader indexes a 100 MiB Claude Code log and a 100 MiB Codex log from nothing (the
// time until a query that waits for the scan is answered). The reference inserts the same lines
// into a bare SQLite table, one transaction each, in WAL mode with synchronous=NORMAL and
// SQLite's own checkpoint interval (the index checkpoints less often). Counters: MiB per
// second, bytes written per line (the process's write calls, from /proc/self/io), and the ratio
// of our time over the reference's.
//
// History pages: the first, a middle and the last page of 256 descriptors of each caught-up
// index, beside "ORDER BY sequence LIMIT 256" on the same file.
//
// Manifest of a deep chain: 256 descriptors from the middle of 100,000 items of one Claude chain
// (every item's node the child of the one before, so the active chain is 100,000 nodes long).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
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

// A 100 MiB session log of the agent, written once under the program's home. Its turns are what
// a working agent writes: a prompt, a tool call, its output of a few KiB, and an answer. Every
// 64th Claude Code turn rewinds: its prompt continues from the node of eight turns before, so the
// conversation is a tree whose active branch leaves earlier items behind. Codex turns are filed
// under their turn id.
struct AgentLog {
    TerminalProvider provider;
    fs::path home;
    fs::path file;
    std::vector<std::string> lines;
    std::size_t bytes = 0;

    explicit AgentLog(TerminalProvider provider)
        : provider(provider),
          home(benchFolder() / (provider == TerminalProvider::claude ? "claude" : "codex")) {
        file = provider == TerminalProvider::claude
                   ? home / ".claude/projects/-work" / (std::string(conversation) + ".jsonl")
                   : home / ".codex/sessions/2026/01/02" /
                         ("rollout-2026-01-02T10-00-00-" + std::string(conversation) + ".jsonl");
        if (provider == TerminalProvider::claude)
            writeClaude();
        else
            writeCodex();
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (const std::string& line : lines)
            out << line << '\n';
    }

    static constexpr std::size_t targetBytes = 100 * 1'048'576;

    void add(std::string line) {
        bytes += line.size() + 1;
        lines.push_back(std::move(line));
    }

    // Text of `size` bytes that LZFSE compresses about as well as source code and prose.
    static std::string filler(std::size_t turn, std::size_t size) {
        static const std::string words[] = {"the ",   "index ", "return ", "value ", "const ",
                                            "std::",  "file ",  "line ",   "= ",     "; ",
                                            "if (",   ") {\\n", "} ",      "for ",   "size ",
                                            "query ", "item ",  "page ",   "text ",  "node "};
        std::string text;
        std::size_t state = turn * 2654435761u + 1;
        while (text.size() < size) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            text += words[(state >> 33) % std::size(words)];
            if ((state >> 20) % 7 == 0) text += std::to_string(state % 100'000) + " ";
        }
        text.resize(size);
        if (text.back() == '\\') text.back() = ' ';
        return text;
    }

    void writeClaude() {
        std::vector<std::string> turnStarts;  // the node each turn continued from
        std::string leaf;
        auto common = [&](const std::string& uuid, const std::string& parent) {
            return R"("uuid":")" + uuid + R"(","parentUuid":)" +
                   (parent.empty() ? "null" : "\"" + parent + "\"") + R"(,"sessionId":")" +
                   conversation + R"(","timestamp":"2026-01-02T10:00:00.125Z")";
        };
        for (std::size_t turn = 0; bytes < targetBytes; ++turn) {
            std::string parent = leaf;
            if (turn % 64 == 63) parent = turnStarts[turnStarts.size() - 8];
            turnStarts.push_back(parent);
            const std::string t = std::to_string(turn);
            add(R"({"type":"user",)" + common("p" + t, parent) +
                R"(,"message":{"role":"user","content":"Prompt )" + t + " " + filler(turn, 300) +
                "\"}}");
            add(R"({"type":"assistant",)" + common("c" + t, "p" + t) +
                R"(,"message":{"role":"assistant","content":[{"type":"text","text":"Looking )" +
                filler(turn + 1, 400) + R"("},{"type":"tool_use","id":"tool)" + t +
                R"(","name":"Bash","input":{"command":"grep -rn query src/)" + t +
                R"("}}],"stop_reason":"tool_use"}})");
            add(R"({"type":"user",)" + common("r" + t, "c" + t) +
                R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tool)" +
                t + R"(","content":")" + filler(turn + 2, 4000) + "\"}]}}");
            add(R"({"type":"assistant",)" + common("a" + t, "r" + t) +
                R"(,"message":{"role":"assistant","content":[{"type":"text","text":"Answer )" + t +
                " " + filler(turn + 3, 1500) + R"("}],"stop_reason":"end_turn"}})");
            leaf = "a" + t;
        }
    }

    void writeCodex() {
        add(R"({"type":"session_meta","payload":{"id":")" + std::string(conversation) +
            R"(","cwd":"/work"}})");
        for (std::size_t turn = 0; bytes < targetBytes; ++turn) {
            const std::string t = std::to_string(turn);
            add(R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"turn)" + t +
                "\"}}");
            add(R"({"type":"event_msg","payload":{"type":"user_message","message":"Prompt )" + t +
                " " + filler(turn, 300) + "\"}}");
            add(R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"Looking )" +
                filler(turn + 1, 400) + "\"}]}}");
            add(R"({"type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"call)" +
                t + R"(","arguments":"{\"cmd\":[\"bash\",\"-lc\",\"grep -rn query src\"]}"}})");
            add(R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"call)" +
                t + R"(","output":")" + filler(turn + 2, 4000) + "\"}}");
            add(R"({"type":"event_msg","payload":{"type":"agent_message","message":"Answer )" + t +
                " " + filler(turn + 3, 1500) + "\"}}");
            add(R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"Answer )" +
                t + " " + filler(turn + 3, 1500) + "\"}]}}");
        }
    }
};

const AgentLog& agentLog(TerminalProvider provider) {
    if (provider == TerminalProvider::claude) {
        static const AgentLog claude(provider);
        return claude;
    }
    static const AgentLog codex(provider);
    return codex;
}

fs::path indexFolderOf(TerminalProvider provider) {
    return benchFolder() / (provider == TerminalProvider::claude ? "claude" : "codex") / "history";
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// The reference: the lines into a bare table, one transaction each, WAL and synchronous=NORMAL.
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
    fs::remove(file);
    return result;
}

double secondsPerBareManifest(const fs::path& file, std::int64_t before, bool newer) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       newer ? "SELECT id,sequence,parts,kind,completed,revision FROM items WHERE "
                               "sequence>? ORDER BY sequence ASC LIMIT 256"
                             : "SELECT id,sequence,parts,kind,completed,revision FROM items WHERE "
                               "sequence<? ORDER BY sequence DESC LIMIT 256",
                       -1, &query, nullptr);
    constexpr int rounds = 200;
    std::int64_t rows = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        sqlite3_bind_int64(query, 1, before);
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

// A reader indexes the whole log from nothing: the time until a query that waits for the scan
// is answered. The index is left in place for the paging benchmarks.
void BM_CatchUp(benchmark::State& state, TerminalProvider provider) {
    const AgentLog& log = agentLog(provider);
    const BareInsert reference = bareInsert(log.lines);
    const fs::path indexFolder = indexFolderOf(provider);
    double seconds = 0;
    std::uint64_t written = 0;
    std::uint64_t revision = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(indexFolder);
        asio::io_context context{1};
        TerminalNativeHistory::Start start;
        start.provider = provider;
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
    const double mebibytes = static_cast<double>(log.bytes) / 1'048'576;
    state.counters["lines"] = lines;
    state.counters["revision"] = static_cast<double>(revision);
    state.counters["MiB_per_s"] = mebibytes * iterations / seconds;
    state.counters["bytes_written_per_line"] = static_cast<double>(written) / iterations / lines;
    state.counters["reference_MiB_per_s"] = mebibytes / reference.seconds;
    state.counters["reference_bytes_written_per_line"] =
        static_cast<double>(reference.written) / lines;
    state.counters["ratio_to_bare_sqlite"] = seconds / iterations / reference.seconds;
}
BENCHMARK_CAPTURE(BM_CatchUp, ClaudeLogOf100MiB, TerminalProvider::claude)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CatchUp, CodexLogOf100MiB, TerminalProvider::codex)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// One page of 256 descriptors of the caught-up index (warm): the first, the one in the middle
// and the last, as the phone asks for them when it opens and scrolls a conversation. The
// reference reads the same 256 rows with "ORDER BY sequence LIMIT 256" on the same file.
enum class Page { first, middle, last };

void BM_HistoryPage(benchmark::State& state, TerminalProvider provider, Page page) {
    const fs::path folder = indexFolderOf(provider);
    const fs::path file =
        folder / (TerminalNativeHistoryIndex::fileName(provider, conversation) + ".sqlite");
    if (!fs::exists(file)) {
        state.SkipWithError("the catch-up benchmark of this log did not run first");
        return;
    }
    TerminalNativeHistoryIndex index(folder, provider, conversation);
    const std::int64_t count =
        index.manifest(std::numeric_limits<std::int64_t>::max(), false, false, 1).front().sequence;
    const std::int64_t before = page == Page::first    ? 0
                                : page == Page::middle ? count / 2
                                                       : count + 1;
    const bool newer = page == Page::first;
    std::size_t items = 0;
    std::size_t previous = 0;
    for (auto _ : state) {
        const auto descriptors = index.manifest(before, newer, false, 256);
        items = descriptors.size();
        previous = static_cast<std::size_t>(std::count_if(
            descriptors.begin(), descriptors.end(),
            [](const TerminalSegmentDescriptor& item) { return item.previousVersion; }));
        benchmark::DoNotOptimize(descriptors);
    }
    state.counters["items_in_index"] = static_cast<double>(count);
    state.counters["page_items"] = static_cast<double>(items);
    state.counters["previous_versions"] = static_cast<double>(previous);
    state.counters["reference_ms"] = 1000 * secondsPerBareManifest(file, newer ? 0 : before, newer);
}
BENCHMARK_CAPTURE(BM_HistoryPage, ClaudeFirst, TerminalProvider::claude, Page::first)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, ClaudeMiddle, TerminalProvider::claude, Page::middle)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, ClaudeLast, TerminalProvider::claude, Page::last)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, CodexFirst, TerminalProvider::codex, Page::first)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, CodexMiddle, TerminalProvider::codex, Page::middle)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, CodexLast, TerminalProvider::codex, Page::last)
    ->Unit(benchmark::kMillisecond);

// 100,000 items, each on the node after the one before.
constexpr std::int64_t chainItems = 100'000;

const fs::path& deepChain() {
    static const fs::path file = [] {
        const fs::path folder = benchFolder() / "chain";
        TerminalNativeHistoryIndex index(folder, TerminalProvider::claude, conversation);
        std::string parent;
        index.begin();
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
        index.commit();
        return folder /
               (TerminalNativeHistoryIndex::fileName(TerminalProvider::claude, conversation) +
                ".sqlite");
    }();
    return file;
}

void BM_ManifestOfADeepClaudeChain(benchmark::State& state) {
    const fs::path& file = deepChain();
    const double reference = secondsPerBareManifest(file, chainItems / 2, false);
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
