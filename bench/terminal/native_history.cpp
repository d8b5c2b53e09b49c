// The agents' history index, read by the log reader.
//
// Catch-up: a reader indexes a 100 MiB log from nothing (the time until a query that waits for the
// scan is answered): a Claude Code log of even turns, one written as Claude Code writes a working
// session, and a Codex log. The reference inserts the same lines into a bare SQLite table, one
// transaction each, in WAL mode with synchronous=NORMAL and SQLite's own checkpoint interval (the
// index checkpoints less often). Counters: MiB per second, bytes written per line (the process's
// write calls, from /proc/self/io), the CPU time of all the process's threads, and the ratios of
// our time and CPU time over the reference's.
//
// History pages: the first, a middle and the last page of 256 descriptors of each caught-up
// index, beside "ORDER BY sequence LIMIT 256" on the same file.
//
// Manifest of a deep chain: 256 descriptors from the middle of 100,000 items of one Claude chain
// (every item's node the child of the one before, so the active chain is 100,000 nodes long).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/native_history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::terminal;

// The one session id that ties everything together: it is in the log's file name and in its
// records, and the reader and the index are opened with it. A different value in one of these
// places would no longer name the same conversation.
constexpr const char* conversation = "5d0c1e2f-3a4b-4c5d-8e9f-0a1b2c3d4e5f";

// A temporary folder for the program's files, removed at exit.
fs::path benchFolder() {
    // A local static, so the folder is made at the first call and later calls return the same
    // path. A log's constructor calls this function, so the folder is complete before the log's
    // own static and is removed after that is destroyed.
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
    // The file holds pairs of a name and a number. wchar counts the bytes handed to write calls by
    // the whole process, whether or not they reached the disk, so callers take the difference of
    // two readings. Without the file the result is 0.
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The CPU time of all the process's threads so far, user and system.
double processorSeconds() {
    // RUSAGE_SELF sums the process's threads, so work done on a background thread counts too. With
    // several busy threads the difference of two readings can exceed the elapsed time.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The logs the catch-up reads.
enum class LogShape {
    // Claude Code turns of one shape: a prompt, a tool call, its output of a few KiB, and an
    // answer; every 64th turn rewinds.
    claude,
    // Claude Code as it writes a working session (below).
    realisticClaude,
    // Codex turns of the same shape as the first.
    codex,
};

// The name separates the shapes on disk: both a log's home and its index folder are built from it,
// so two shapes with the same name would overwrite each other.
std::string_view folderName(LogShape shape) {
    switch (shape) {
        case LogShape::claude:
            return "claude";
        case LogShape::realisticClaude:
            return "realistic-claude";
        case LogShape::codex:
            break;
    }
    return "codex";
}

// The two Claude Code shapes share one provider and so one file layout and parser; only their
// records differ.
TerminalProvider providerOf(LogShape shape) {
    return shape == LogShape::codex ? TerminalProvider::codex : TerminalProvider::claude;
}

// Pseudo-random choices, the same in every run.
class Choices {
  public:
    // The added 1 keeps the state from being zero for seed 0. Equal seeds give equal sequences,
    // which identifier() relies on to repeat its names.
    explicit Choices(std::uint64_t seed) : state_(seed * 2654435761u + 1) {}
    std::uint64_t next() {
        // The product wraps modulo 2^64, as unsigned arithmetic defines. The low bits of such a
        // generator repeat after short periods, so the 24 lowest are dropped and a 40-bit value is
        // returned.
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        return state_ >> 24;
    }
    // From `low` to `high`, both included.
    std::size_t between(std::size_t low, std::size_t high) {
        // `high` must not be below `low`. between(6, 18) adds a remainder from 0 to 12 to 6, so
        // both ends can occur.
        return low + static_cast<std::size_t>(next() % (high - low + 1));
    }
    // `count` must not be zero. Each call advances the state even when the answer is false, so
    // adding or removing a call changes everything generated after it.
    bool oneIn(std::size_t count) { return next() % count == 0; }
    template <typename T, std::size_t N>
    const T& of(const T (&values)[N]) {
        return values[next() % N];
    }

  private:
    std::uint64_t state_;
};

// The text of a JSON string (without its quotes) that holds `text`.
std::string escaped(std::string_view text) {
    // Encodes the text as a whole JSON string and strips the two quotes, so it can stand inside
    // the hand-written records below. Without this a quote or line break in generated code would
    // end the string or break the line format.
    const std::string quoted = json::encode(std::string(text));
    return quoted.substr(1, quoted.size() - 2);
}

// Words of the languages people prompt in and agents answer in, and of code.
constexpr const char* englishWords[] = {
    "the",    "index", "query", "returns", "function", "memory",  "buffer", "thread",
    "commit", "test",  "error", "value",   "because",  "should",  "before", "after",
    "change", "file",  "line",  "build",   "when",     "reader",  "scan",   "items",
    "is",     "a",     "of",    "to",      "and",      "we",      "it",     "this",
    "that",   "in",    "not",   "with",    "which",    "session", "log",    "page"};
// Takes in characters of two, three and four UTF-8 bytes, so the byte size of a text differs from
// its count of characters.
constexpr const char* otherWords[] = {
    "Änderung", "für",      "größer", "Prüfung",    "übernimmt", "Schlüssel", "индекс",
    "запрос",   "память",   "поток",  "ошибка",     "значение",  "строка",    "索引",
    "メモリ",   "スレッド", "エラー", "確認します", "ファイル",  "変更",      "内存",
    "线程",     "错误",     "文件",   "修改",       "测试",      "δοκιμή",    "αλλαγή",
    "✅",        "🚀",        "👍",      "⚠️",     "→",         "—",         "café"};
constexpr const char* syllables[] = {"ka", "lo", "mi",  "ne", "ru", "ta", "zo", "bi",
                                     "qu", "fe", "str", "ar", "en", "in", "on", "ex",
                                     "pl", "or", "un",  "ed", "al", "it", "ch", "sh"};
constexpr const char* codeWords[] = {"const", "auto", "return", "std::size_t", "if (",
                                     "for (", "->",   "::",     "= ",          "{",
                                     "}",     "();",  "&&",     "nullptr",     "0;"};

// A name like the ones code is written with, from a pool of a few thousand.
std::string identifier(Choices& choices) {
    // One draw picks the seed of a second generator that spells the name. There are 3001 seeds, so
    // names recur throughout a log as they do in real code, and a name uses up one draw of the
    // caller's sequence however long it is.
    Choices name(choices.between(0, 3000));
    std::string text;
    const std::size_t parts = name.between(2, 4);
    for (std::size_t part = 0; part < parts; ++part)
        text += name.of(syllables);
    if (name.oneIn(3)) text += "_" + std::string(name.of(syllables));
    if (name.oneIn(4)) text += std::to_string(name.between(0, 99));
    return text;
}

// Prose of about `size` bytes, mostly English, with sentences in other scripts.
std::string prose(Choices& choices, std::size_t size) {
    std::string text;
    // The size is checked between sentences, so the text ends with a whole sentence and passes the
    // requested size by less than one of them.
    while (text.size() < size) {
        const bool other = choices.oneIn(4);
        const std::size_t words = choices.between(6, 18);
        for (std::size_t word = 0; word < words; ++word) {
            // About one word in seven is an identifier in backquotes. In a sentence marked as
            // foreign, the remaining words are foreign about half the time, so such sentences mix
            // scripts.
            if (choices.oneIn(7))
                text += "`" + identifier(choices) + "`";
            else
                text +=
                    other && choices.oneIn(2) ? choices.of(otherWords) : choices.of(englishWords);
            text += ' ';
        }
        // The last word left a space behind, which the full stop replaces. A sentence has at least
        // six words, so the text is not empty here.
        text.back() = '.';
        text += choices.oneIn(5) ? "\n\n" : " ";
    }
    return text;
}

// Lines of code or tool output of about `size` bytes.
std::string codeLines(Choices& choices, std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += std::string(4 * choices.between(0, 3), ' ');
        const std::size_t tokens = choices.between(2, 9);
        for (std::size_t token = 0; token < tokens; ++token) {
            text += choices.oneIn(2) ? identifier(choices) : std::string(choices.of(codeWords));
            // One token in nine is followed by a quoted argument. These quotes and the line breaks
            // give the JSON strings something to escape, as real tool output does.
            text += choices.oneIn(9) ? "(\"" + identifier(choices) + "\") " : " ";
        }
        // The comment is a whole sentence or more and may contain a paragraph break, so one pass
        // of this loop can add more than one line.
        if (choices.oneIn(12)) text += "// " + prose(choices, 30);
        text += '\n';
    }
    return text;
}

// The lines with their numbers before them, as a file reader shows them.
std::string numbered(std::string_view lines) {
    std::string text;
    std::size_t number = 1;
    for (std::size_t start = 0; start < lines.size(); ++number) {
        // For a last line without a newline find returns npos, which the minimum turns into the
        // end of the text. A final newline adds no empty numbered line, because the loop stops
        // once `start` reaches the size.
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string digits = std::to_string(number);
        // Numbers are right-aligned to six columns: 12 becomes four spaces, the two digits and the
        // arrow. A number of six or more digits gets no padding.
        text += std::string(digits.size() < 6 ? 6 - digits.size() : 0, ' ') + digits + "→";
        text += lines.substr(start, end - start);
        text += '\n';
        start = end + 1;
    }
    return text;
}

std::string uuidText(Choices& choices) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (int digit = 0; digit < 32; ++digit) {
        // Hyphens before digits 8, 12, 16 and 20 give the usual groups of 8, 4, 4, 4 and 12. The
        // digit at index 12 is the version and is fixed at 4, without a draw.
        if (digit == 8 || digit == 12 || digit == 16 || digit == 20) text += '-';
        text += digit == 12 ? '4' : hex[choices.next() % 16];
    }
    return text;
}

// Letters and digits, as in the ids of messages and tool calls.
std::string base62(Choices& choices, std::size_t count) {
    static constexpr char digits[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string text;
    for (std::size_t at = 0; at < count; ++at)
        text += digits[choices.next() % 62];
    return text;
}

// Random bytes in base64, as in a thinking record's signature.
std::string base64(Choices& choices, std::size_t count) {
    // `count` is the number of raw bytes, and the text is a third longer: 225 bytes become 300
    // characters. The cast keeps the low byte of each drawn value.
    Bytes bytes(count);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(choices.next());
    return base64Encode(bytes);
}

// A 100 MiB session log of the agent, written once under the program's home. Every 64th turn
// of the even Claude Code log rewinds: its prompt continues from the node of eight turns before,
// so the conversation is a tree whose active branch leaves earlier items behind. Codex turns are
// filed under their turn id.
struct AgentLog {
    LogShape shape;
    TerminalProvider provider;
    fs::path home;
    fs::path file;
    // Kept in memory after the file is written, because the reference inserts these very lines
    // into its table.
    std::vector<std::string> lines;
    // Counts each line with its newline, so it equals the size of the file. The writers also use
    // it to decide when to stop.
    std::size_t bytes = 0;

    explicit AgentLog(LogShape shape)
        : shape(shape), provider(providerOf(shape)), home(benchFolder() / folderName(shape)) {
        file = provider == TerminalProvider::claude
                   ? home / ".claude/projects/-work" / (std::string(conversation) + ".jsonl")
                   : home / ".codex/sessions/2026/01/02" /
                         ("rollout-2026-01-02T10-00-00-" + std::string(conversation) + ".jsonl");
        // The writers only fill `lines`. The folders are made and the file written afterwards in
        // one go, and the stream closes when the constructor ends, so a reader opened later finds
        // a complete log.
        switch (shape) {
            case LogShape::claude:
                writeClaude();
                break;
            case LogShape::realisticClaude:
                writeRealisticClaude();
                break;
            case LogShape::codex:
                writeCodex();
                break;
        }
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (const std::string& line : lines)
            out << line << '\n';
    }

    // 104,857,600 bytes. The writers test this before a turn and not within it, so a log ends with
    // a whole turn and passes the target by less than one.
    static constexpr std::size_t targetBytes = 100 * 1'048'576;

    void add(std::string line) {
        // The size is taken before the line is moved from.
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
        // Seeded by the argument alone, so the same turn and size give the same text wherever it
        // is asked for. The Codex writer relies on this to record one answer twice with equal
        // text.
        std::size_t state = turn * 2654435761u + 1;
        while (text.size() < size) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            // The words go into the records unescaped, which is why the one with a line break
            // holds a backslash and an n, the JSON escape, and no real newline. A word with a
            // quote would break the records.
            text += words[(state >> 33) % std::size(words)];
            if ((state >> 20) % 7 == 0) text += std::to_string(state % 100'000) + " ";
        }
        // Cutting to the exact size can split that escape and leave a lone backslash at the end,
        // which would escape the closing quote of the JSON string. It is replaced by a space.
        // `size` must not be zero, since the last character is read.
        text.resize(size);
        if (text.back() == '\\') text.back() = ' ';
        return text;
    }

    void writeClaude() {
        std::vector<std::string> turnStarts;  // the node each turn continued from
        std::string leaf;
        // The fields that place a record in the tree. An empty parent becomes null, which makes
        // the record a root; this happens for the first prompt only.
        auto common = [&](const std::string& uuid, const std::string& parent) {
            return R"("uuid":")" + uuid + R"(","parentUuid":)" +
                   (parent.empty() ? "null" : "\"" + parent + "\"") + R"(,"sessionId":")" +
                   conversation + R"(","timestamp":"2026-01-02T10:00:00.125Z")";
        };
        for (std::size_t turn = 0; bytes < targetBytes; ++turn) {
            std::string parent = leaf;
            // At turn 63 the list holds the parents of turns 0 to 62, and the eighth from the end
            // is that of turn 55, which is a54. The new prompt becomes a sibling of p55, and turns
            // 55 to 62 drop off the active branch.
            if (turn % 64 == 63) parent = turnStarts[turnStarts.size() - 8];
            turnStarts.push_back(parent);
            const std::string t = std::to_string(turn);
            // A turn is a chain of four nodes whose names share the turn's number: p (prompt), c
            // (tool call), r (its result) and a (answer), each the child of the one before.
            add(R"({"type":"user",)" + common("p" + t, parent) +
                R"(,"message":{"role":"user","content":"Prompt )" + t + " " + filler(turn, 300) +
                "\"}}");
            add(R"({"type":"assistant",)" + common("c" + t, "p" + t) +
                R"(,"message":{"role":"assistant","content":[{"type":"text","text":"Looking )" +
                filler(turn + 1, 400) + R"("},{"type":"tool_use","id":"tool)" + t +
                R"(","name":"Bash","input":{"command":"grep -rn query src/)" + t +
                R"("}}],"stop_reason":"tool_use"}})");
            // The result names the call's tool id as well as its node, so the two can be paired by
            // either link.
            add(R"({"type":"user",)" + common("r" + t, "c" + t) +
                R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tool)" +
                t + R"(","content":")" + filler(turn + 2, 4000) + "\"}]}}");
            add(R"({"type":"assistant",)" + common("a" + t, "r" + t) +
                R"(,"message":{"role":"assistant","content":[{"type":"text","text":"Answer )" + t +
                " " + filler(turn + 3, 1500) + R"("}],"stop_reason":"end_turn"}})");
            // The next turn continues from this answer unless it rewinds.
            leaf = "a" + t;
        }
    }

    // Claude Code's records of a working session. Before each prompt but the first, a
    // file-history snapshot; the prompt; a thinking record; one to three tool rounds, each a tool
    // call (at times after a few words) and its result of 0.5 to 8 KB, which the record carries
    // twice: for the model and as the tool's own result; then the answer. Prompts and answers
    // are mostly English with sentences in other scripts. Every twelfth turn hands a search to a
    // sub-agent, whose records are a side chain; every 25th turn the user clears the conversation,
    // which starts a new root with Claude Code's meta caveat and the command's own records.
    void writeRealisticClaude() {
        // One generator with a fixed seed makes all choices of this log, so a run can be compared
        // with the next. Any added or removed draw changes the rest of the log.
        Choices choices(7);
        std::uint64_t tick = 0;
        auto timestamp = [&] {
            tick += choices.between(200, 9000);
            // `tick` counts milliseconds and grows by 0.2 to 9 seconds with each stamp: 3,725,042
            // prints as 01:02:05.042. Past 24 hours the time of day starts again from zero while
            // the date stays the same.
            const std::uint64_t seconds = tick / 1000;
            char text[32];
            std::snprintf(text, sizeof text, "2026-01-02T%02u:%02u:%02u.%03uZ",
                          static_cast<unsigned>(seconds / 3600 % 24),
                          static_cast<unsigned>(seconds / 60 % 60),
                          static_cast<unsigned>(seconds % 60), static_cast<unsigned>(tick % 1000));
            return std::string(text);
        };
        // One id serves all sub-agent runs of the log. The first eight characters are the uuid's
        // first group, before its hyphen.
        const std::string agent = uuidText(choices).substr(0, 8);
        // Adds a record after `parent` (none: a root) and returns its uuid.
        auto record = [&](std::string_view type, const std::string& parent, bool sidechain,
                          const std::string& message, const std::string& before,
                          const std::string& after) {
            // `before` and `after` are finished JSON fragments that start with a comma, or are
            // empty. The first goes between the message and the uuid, the second at the record's
            // very end. The uuid is returned so that the caller can hang the next record on it.
            std::string uuid = uuidText(choices);
            add(R"({"parentUuid":)" + (parent.empty() ? std::string("null") : '"' + parent + '"') +
                R"(,"isSidechain":)" + (sidechain ? "true" : "false") +
                R"(,"userType":"external","cwd":"/home/dev/corvane","sessionId":")" + conversation +
                R"(","version":"2.0.37","gitBranch":"main")" +
                (sidechain ? R"(,"agentId":")" + agent + '"' : std::string()) + R"(,"type":")" +
                std::string(type) + R"(","message":)" + message + before + R"(,"uuid":")" + uuid +
                R"(","timestamp":")" + timestamp() + '"' + after + "}");
            return uuid;
        };
        // `content` must already be JSON, either a quoted string or an array of blocks, because it
        // is inserted as it stands. `after` carries fields of the record itself, such as the
        // tool's own result.
        auto user = [&](const std::string& parent, bool sidechain, const std::string& content,
                        const std::string& after = {}) {
            return record("user", parent, sidechain, R"({"role":"user","content":)" + content + "}",
                          "", after);
        };
        auto assistant = [&](const std::string& parent, bool sidechain, const std::string& block,
                             std::string_view stop) {
            // Puts a single content block into a message with an id of its own, so thinking, text
            // and tool calls become separate records. An empty `stop` is written as null, for a
            // message with more to follow.
            const std::string message =
                R"({"model":"claude-sonnet-4-5-20250929","id":"msg_01)" + base62(choices, 22) +
                R"(","type":"message","role":"assistant","content":[)" + block +
                R"(],"stop_reason":)" +
                (stop.empty() ? std::string("null") : '"' + std::string(stop) + '"') +
                R"(,"stop_sequence":null,"usage":{"input_tokens":)" +
                std::to_string(choices.between(3, 12)) + R"(,"cache_creation_input_tokens":)" +
                std::to_string(choices.between(0, 9000)) + R"(,"cache_read_input_tokens":)" +
                std::to_string(choices.between(10'000, 150'000)) +
                R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" +
                std::to_string(choices.between(0, 9000)) +
                R"(,"ephemeral_1h_input_tokens":0},"output_tokens":)" +
                std::to_string(choices.between(1, 900)) + R"(,"service_tier":"standard"}})";
            return record("assistant", parent, sidechain, message,
                          R"(,"requestId":"req_011C)" + base62(choices, 20) + '"', "");
        };
        // Escapes its text, so callers pass it plain. The two helpers below insert their input and
        // content unchanged and expect finished JSON.
        auto textBlock = [](const std::string& text) {
            return R"({"type":"text","text":")" + escaped(text) + R"("})";
        };
        auto toolUse = [](const std::string& id, std::string_view name, const std::string& input) {
            return R"({"type":"tool_use","id":")" + id + R"(","name":")" + std::string(name) +
                   R"(","input":)" + input + "}";
        };
        auto toolResult = [](const std::string& id, const std::string& content) {
            return R"([{"tool_use_id":")" + id + R"(","type":"tool_result","content":)" + content +
                   "}]";
        };
        auto path = [&] { return "/home/dev/corvane/src/" + identifier(choices) + ".cpp"; };

        // A tool call and its result, after `parent`; returns the result's uuid.
        auto toolRound = [&](std::string parent, bool sidechain) {
            // About half of the rounds open with a few words from the agent. `parent` is a copy
            // that moves on to each new record, so the call follows the words when there are any.
            if (choices.oneIn(2))
                parent = assistant(parent, sidechain,
                                   textBlock(prose(choices, choices.between(40, 200))), "");
            // The same id goes into the call and its result, which is how the two are matched.
            const std::string id = "toolu_01" + base62(choices, 22);
            const std::size_t size = choices.between(500, 8000);
            std::string name, input, content, result;
            // The four tools are equally likely. Each case fills in the call's input, the content
            // shown to the model, and the separate result that the record carries beside it.
            switch (choices.between(0, 3)) {
                case 0: {
                    name = "Bash";
                    const std::string command = "grep -rn " + identifier(choices) + " src/";
                    input = R"({"command":")" + escaped(command) + R"(","description":")" +
                            escaped(prose(choices, 30)) + R"("})";
                    const std::string output = codeLines(choices, size);
                    content = '"' + escaped(output) + '"';
                    result = R"({"stdout":")" + escaped(output) +
                             R"(","stderr":"","interrupted":false,"isImage":false})";
                    break;
                }
                case 1: {
                    name = "Read";
                    const std::string file = path();
                    input = R"({"file_path":")" + file + R"("})";
                    const std::string text = codeLines(choices, size);
                    // The model's copy has line numbers and the tool's own copy does not, so the
                    // two texts of a read differ although they come from the same lines.
                    content = '"' + escaped(numbered(text)) + '"';
                    const auto lines = std::count(text.begin(), text.end(), '\n');
                    result = R"({"type":"text","file":{"filePath":")" + file + R"(","content":")" +
                             escaped(text) + R"(","numLines":)" + std::to_string(lines) +
                             R"(,"startLine":1,"totalLines":)" + std::to_string(lines) + "}}";
                    break;
                }
                case 2: {
                    name = "Grep";
                    const std::string pattern = identifier(choices);
                    input = R"({"pattern":")" + pattern +
                            R"(","path":"src","output_mode":"content","-n":true})";
                    const std::string output = codeLines(choices, size);
                    content = '"' + escaped(output) + '"';
                    result = R"({"mode":"content","numFiles":0,"filenames":[],"content":")" +
                             escaped(output) + R"(","numLines":)" +
                             std::to_string(std::count(output.begin(), output.end(), '\n')) + "}";
                    break;
                }
                default: {
                    name = "Edit";
                    const std::string file = path();
                    // The size drawn for the round goes to the original file in the tool's result,
                    // while the model sees a numbered snippet of about 600 bytes. The structured
                    // patch is a constant and has no relation to the generated strings.
                    const std::string before = codeLines(choices, 120);
                    const std::string after = codeLines(choices, 160);
                    input = R"({"file_path":")" + file + R"(","old_string":")" + escaped(before) +
                            R"(","new_string":")" + escaped(after) + R"("})";
                    content =
                        R"("The file )" + file +
                        R"( has been updated. Here's the result of running `cat -n` on a snippet of the edited file:\n)" +
                        escaped(numbered(codeLines(choices, 600))) + '"';
                    result =
                        R"({"filePath":")" + file + R"(","oldString":")" + escaped(before) +
                        R"(","newString":")" + escaped(after) + R"(","originalFile":")" +
                        escaped(codeLines(choices, size)) +
                        R"(","structuredPatch":[{"oldStart":12,"oldLines":3,"newStart":12,"newLines":4,"lines":["   int a;","-  int b;","+  long b;"]}],"userModified":false,"replaceAll":false})";
                    break;
                }
            }
            // The call becomes the result's parent, and the result's uuid is what the next record
            // continues from.
            parent = assistant(parent, sidechain, toolUse(id, name, input), "tool_use");
            return user(parent, sidechain, toolResult(id, content),
                        R"(,"toolUseResult":)" + result);
        };

        std::string leaf;
        for (std::size_t turn = 0; bytes < targetBytes; ++turn) {
            // Holds for turns 24, 49, 74 and so on. The empty parent starts a new root, so the
            // earlier conversation is no longer an ancestor of what follows, and the turn's prompt
            // hangs on the last of these three records.
            if (turn % 25 == 24) {
                std::string parent = user(
                    "", false,
                    R"("Caveat: The messages below were generated by the user while running local commands. DO NOT respond to these messages or otherwise consider them in your response unless the user explicitly asks you to.")",
                    R"(,"isMeta":true)");
                // The \n in this raw string stays a backslash and an n, which JSON reads as a line
                // break; the record itself remains on one line.
                parent = user(
                    parent, false,
                    R"("<command-name>/clear</command-name>\n            <command-message>clear</command-message>\n            <command-args></command-args>")");
                leaf = user(parent, false, R"("<local-command-stdout></local-command-stdout>")");
            }
            // The log's first line is a record of the session (the reader checks its id).
            const std::string snapshot = uuidText(choices);
            // A snapshot has neither a uuid nor a parent of its own and leaves `leaf` alone, so it
            // lies between the records of the chain without being part of it.
            if (turn > 0)
                add(R"({"type":"file-history-snapshot","messageId":")" + snapshot +
                    R"(","snapshot":{"messageId":")" + snapshot +
                    R"(","trackedFileBackups":{"src/)" + identifier(choices) +
                    R"(.cpp":{"backupFileName":")" + base62(choices, 16) +
                    R"(@v2","version":2,"backupTime":")" + timestamp() + R"("}},"timestamp":")" +
                    timestamp() + R"("},"isSnapshotUpdate":false})");
            std::string parent =
                user(leaf, false, '"' + escaped(prose(choices, choices.between(80, 600))) + '"',
                     R"(,"thinkingMetadata":{"level":"high","disabled":false,"triggers":[]})");
            // The signature is 225 to 900 random bytes, 300 to 1200 characters in base64: long
            // stretches that hardly compress, unlike the prose around them.
            parent = assistant(parent, false,
                               R"({"type":"thinking","thinking":")" +
                                   escaped(prose(choices, choices.between(200, 1500))) +
                                   R"(","signature":")" +
                                   base64(choices, choices.between(225, 900)) + R"("})",
                               "");
            // The number of rounds is drawn once, before the first. Each round returns its
            // result's uuid, so the rounds form one chain.
            for (std::size_t round = choices.between(1, 3); round > 0; --round)
                parent = toolRound(parent, false);
            // Holds for turns 11, 23, 35 and so on, in addition to the turn's ordinary tool
            // rounds.
            if (turn % 12 == 11) {
                const std::string id = "toolu_01" + base62(choices, 22);
                const std::string task = prose(choices, 200);
                parent = assistant(
                    parent, false,
                    toolUse(id, "Task",
                            R"({"description":"Search the code","prompt":")" + escaped(task) +
                                R"(","subagent_type":"general-purpose"})"),
                    "tool_use");
                // The side chain starts at a root of its own with the task as its prompt. It
                // touches the main chain through no parent link; the main chain goes straight from
                // the Task call to its result.
                std::string agentLeaf = user("", true, '"' + escaped(task) + '"');
                for (int round = 0; round < 2; ++round)
                    agentLeaf = toolRound(agentLeaf, true);
                const std::string report = prose(choices, choices.between(800, 2000));
                // Nothing continues from the sub-agent's last record, so its uuid is not kept. The
                // report's text appears three times in the log: here, in the result for the model,
                // and in the tool's own result.
                assistant(agentLeaf, true, textBlock(report), "end_turn");
                const std::string reportBlocks = "[" + textBlock(report) + "]";
                parent = user(
                    parent, false, toolResult(id, reportBlocks),
                    R"(,"toolUseResult":{"status":"completed","prompt":")" + escaped(task) +
                        R"(","agentId":")" + agent + R"(","content":)" + reportBlocks +
                        R"(,"totalDurationMs":48211,"totalTokens":31877,"totalToolUseCount":2})");
            }
            leaf = assistant(parent, false, textBlock(prose(choices, choices.between(300, 2500))),
                             "end_turn");
        }
    }

    void writeCodex() {
        // The session record comes first and carries the conversation's id. It is written before
        // the loop, so the log holds it once.
        add(R"({"type":"session_meta","payload":{"id":")" + std::string(conversation) +
            R"(","cwd":"/work"}})");
        for (std::size_t turn = 0; bytes < targetBytes; ++turn) {
            const std::string t = std::to_string(turn);
            // The turn's id is given here alone. The records after it do not repeat it and belong
            // to the turn by their order, up to the next task_started.
            add(R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"turn)" + t +
                "\"}}");
            add(R"({"type":"event_msg","payload":{"type":"user_message","message":"Prompt )" + t +
                " " + filler(turn, 300) + "\"}}");
            add(R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"Looking )" +
                filler(turn + 1, 400) + "\"}]}}");
            // The arguments are a JSON string that itself holds JSON, hence the escaped quotes.
            // The call and its output are joined by call_id.
            add(R"({"type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"call)" +
                t + R"(","arguments":"{\"cmd\":[\"bash\",\"-lc\",\"grep -rn query src\"]}"}})");
            add(R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"call)" +
                t + R"(","output":")" + filler(turn + 2, 4000) + "\"}}");
            // The answer is written twice, as an event and as a response item, with the same text
            // because both use the same filler arguments. The index sees one answer from two
            // records.
            add(R"({"type":"event_msg","payload":{"type":"agent_message","message":"Answer )" + t +
                " " + filler(turn + 3, 1500) + "\"}}");
            add(R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"Answer )" +
                t + " " + filler(turn + 3, 1500) + "\"}]}}");
        }
    }
};

// Each log is built at the first request for its shape, so a filtered run writes only the logs it
// uses. Once built, a log and its lines stay in memory until the program ends.
const AgentLog& agentLog(LogShape shape) {
    switch (shape) {
        case LogShape::claude: {
            static const AgentLog claude(shape);
            return claude;
        }
        case LogShape::realisticClaude: {
            static const AgentLog realisticClaude(shape);
            return realisticClaude;
        }
        case LogShape::codex:
            break;
    }
    static const AgentLog codex(LogShape::codex);
    return codex;
}

// The paging benchmarks find the index that the catch-up left behind through this path, so both
// must obtain it here.
fs::path indexFolderOf(LogShape shape) {
    return benchFolder() / folderName(shape) / "history";
}

// Turns a failure into an exception with SQLite's message, so a reference that could not do its
// work does not pass as a fast one.
void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// The reference: the lines into a bare table, one transaction each, WAL and synchronous=NORMAL.
struct BareInsert {
    double seconds = 0;
    double processorSeconds = 0;
    std::uint64_t written = 0;
};
BareInsert bareInsert(const std::vector<std::string>& lines) {
    const fs::path file = benchFolder() / "bare.sqlite";
    // The write-ahead log and shared-memory files go together with the database, so that each run
    // starts from an empty table and not from a leftover of the one before.
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // In WAL mode with NORMAL a commit appends to the log without a sync; syncs come with the
    // checkpoints. The per-line cost is therefore mostly that of the write calls.
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    exec(db, "PRAGMA busy_timeout=5000;");
    // An INTEGER PRIMARY KEY is the rowid itself. The insert leaves it out, so SQLite numbers the
    // rows and keeps no separate index.
    exec(db, "CREATE TABLE lines (offset INTEGER PRIMARY KEY, body BLOB NOT NULL);");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO lines (body) VALUES (?)", -1, &insert, nullptr);
    const std::uint64_t before = bytesWritten();
    const double processorBefore = processorSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& line : lines) {
        // IMMEDIATE takes the write lock at once rather than at the first insert.
        exec(db, "BEGIN IMMEDIATE");
        // SQLITE_TRANSIENT makes SQLite copy the line during the call. That copy counts towards
        // the reference's time.
        sqlite3_bind_blob(insert, 1, line.data(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        // A statement that has been stepped must be reset before values are bound to it again;
        // without this the next line's bind would fail.
        sqlite3_reset(insert);
        exec(db, "COMMIT");
    }
    // Members in braces are evaluated from left to right, so the time is read first and the
    // reading of /proc is not in it. Closing the database, which can checkpoint the log, also
    // falls outside.
    BareInsert result{secondsSince(start), processorSeconds() - processorBefore,
                      bytesWritten() - before};
    sqlite3_finalize(insert);
    sqlite3_close(db);
    fs::remove(file);
    return result;
}

double secondsPerBareManifest(const fs::path& file, std::int64_t before, bool newer) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    // `before` is an exclusive bound in both directions. Ascending gives the 256 rows just after
    // it, descending the 256 just before it, newest first.
    sqlite3_prepare_v2(db,
                       newer ? "SELECT id,sequence,parts,kind,completed,revision FROM items WHERE "
                               "sequence>? ORDER BY sequence ASC LIMIT 256"
                             : "SELECT id,sequence,parts,kind,completed,revision FROM items WHERE "
                               "sequence<? ORDER BY sequence DESC LIMIT 256",
                       -1, &query, nullptr);
    // One page is too short to time on its own, so the query runs 200 times and the mean is
    // returned. The summed sequences make sure that the column is really read.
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
void BM_CatchUp(benchmark::State& state, LogShape shape) {
    // Writing the log and running the reference happen before the loop, so neither counts towards
    // the benchmark's time.
    const AgentLog& log = agentLog(shape);
    const BareInsert reference = bareInsert(log.lines);
    const fs::path indexFolder = indexFolderOf(shape);
    double seconds = 0;
    double processor = 0;
    std::uint64_t written = 0;
    std::uint64_t revision = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Removing the index makes the reader start from nothing. An index left by an earlier
        // iteration would let it resume instead of scanning the log again.
        fs::remove_all(indexFolder);
        // Run by this thread alone, as the hint of 1 says. The reader is declared after the
        // context and is therefore destroyed before it.
        asio::io_context context{1};
        TerminalNativeHistory::Start start;
        start.provider = log.provider;
        start.identity = conversation;
        start.binding = 1;
        start.home = log.home;
        start.indexFolder = indexFolder;
        state.ResumeTiming();

        const std::uint64_t before = bytesWritten();
        const double processorBefore = processorSeconds();
        const auto began = std::chrono::steady_clock::now();
        std::shared_ptr<TerminalNativeHistory> reader =
            nativeHistoryFactory(context.get_executor())(std::move(start));
        // Only queues the query; it starts to run in context.run() below. The time from the
        // reader's creation to the answer is what the catch-up measures.
        auto caughtUp =
            asio::co_spawn(context, reader->manifest(0, true, 1, std::nullopt), asio::use_future);
        context.run();
        // Must come after run(): this thread is the one that drives the coroutine, so waiting for
        // the future first would block for good. An exception from the query is thrown again here.
        revision = caughtUp.get().revision;
        seconds += secondsSince(began);
        processor += processorSeconds() - processorBefore;
        written += bytesWritten() - before;

        state.PauseTiming();
        // Stopping the reader is kept out of the timing, as it is no part of the catch-up.
        auto stopped = asio::co_spawn(context, reader->stop(), asio::use_future);
        // run() returned because it had no work left, which marks the context as stopped. Without
        // the restart the next run() would return at once and the wait for `stopped` would not
        // end.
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
    // `written` sums over the iterations, so it is divided by their number before the number of
    // lines. The reference ran once and needs the second division only.
    state.counters["bytes_written_per_line"] = static_cast<double>(written) / iterations / lines;
    state.counters["reference_MiB_per_s"] = mebibytes / reference.seconds;
    state.counters["reference_bytes_written_per_line"] =
        static_cast<double>(reference.written) / lines;
    // Above 1 the reader is slower than the bare inserts: 3 s against 2 s gives 1.5. The CPU ratio
    // below can differ from it, since it counts the work of parallel threads in full.
    state.counters["ratio_to_bare_sqlite"] = seconds / iterations / reference.seconds;
    state.counters["cpu_seconds"] = processor / iterations;
    state.counters["reference_cpu_seconds"] = reference.processorSeconds;
    state.counters["cpu_ratio_to_bare_sqlite"] =
        processor / iterations / reference.processorSeconds;
}
// Runs once, because one pass already reads 100 MiB, and by wall time, because CPU time of the
// calling thread would miss work done elsewhere. Benchmarks run in the order they are registered,
// so the catch-ups come before the pages that need their indexes.
BENCHMARK_CAPTURE(BM_CatchUp, ClaudeLogOf100MiB, LogShape::claude)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CatchUp, RealisticClaudeLogOf100MiB, LogShape::realisticClaude)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CatchUp, CodexLogOf100MiB, LogShape::codex)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// One page of 256 descriptors of the caught-up index (warm): the first, the one in the middle
// and the last, as the phone asks for them when it opens and scrolls a conversation. The
// reference reads the same 256 rows with "ORDER BY sequence LIMIT 256" on the same file.
enum class Page { first, middle, last };

void BM_HistoryPage(benchmark::State& state, LogShape shape, Page page) {
    const TerminalProvider provider = providerOf(shape);
    const fs::path folder = indexFolderOf(shape);
    const fs::path file =
        folder / (TerminalNativeHistoryIndex::fileName(provider, conversation) + ".sqlite");
    // A filter that leaves out the catch-up leaves no index to page through. The benchmark then
    // reports an error instead of measuring an empty index that opening would create.
    if (!fs::exists(file)) {
        state.SkipWithError("the catch-up benchmark of this log did not run first");
        return;
    }
    TerminalNativeHistoryIndex index(folder, provider, conversation);
    // Asks for the one newest item and takes its sequence as the number of items, which assumes
    // numbering from 1 without gaps. The index must hold at least one item, since front() is read
    // directly.
    const std::int64_t count =
        index.manifest(std::numeric_limits<std::int64_t>::max(), false, false, 1).front().sequence;
    // The bounds are exclusive, hence 0 for the first page and count + 1 for the last. With 1000
    // items the pages hold sequences 1 to 256, 244 to 499 and 745 to 1000.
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
    // Measured after the loop on the same file with the same bound and direction, and turned from
    // seconds into milliseconds to match the benchmark's unit.
    state.counters["reference_ms"] = 1000 * secondsPerBareManifest(file, newer ? 0 : before, newer);
}
BENCHMARK_CAPTURE(BM_HistoryPage, ClaudeFirst, LogShape::claude, Page::first)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, ClaudeMiddle, LogShape::claude, Page::middle)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, ClaudeLast, LogShape::claude, Page::last)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, CodexFirst, LogShape::codex, Page::first)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, CodexMiddle, LogShape::codex, Page::middle)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryPage, CodexLast, LogShape::codex, Page::last)
    ->Unit(benchmark::kMillisecond);

// 100,000 items, each on the node after the one before.
constexpr std::int64_t chainItems = 100'000;

const fs::path& deepChain() {
    // Built once, at the first call. The index is local to the lambda, so it is closed before the
    // path is returned and the file is opened by others.
    static const fs::path file = [] {
        const fs::path folder = benchFolder() / "chain";
        TerminalNativeHistoryIndex index(folder, TerminalProvider::claude, conversation);
        std::string parent;
        // One begin and one commit surround the 100,000 appends, so the setup does not pay for a
        // transaction per item.
        index.begin();
        for (std::int64_t item = 1; item <= chainItems; ++item) {
            const std::string uuid = "n" + std::to_string(item);
            TerminalSemanticParser parser(TerminalProvider::claude);
            // Each item gets a new parser, so the context must be taken over from the index's
            // state. The leaf is then moved to the new node, which makes the active chain end
            // there.
            parser.context = index.state().context;
            parser.context.leaf = uuid;
            // `parent` is empty for n1, the root; after that each node names the one before it.
            parser.node = TerminalSemanticParser::Node{uuid, parent};
            TerminalSemanticItem made(
                uuid,
                item % 2 ? TerminalSemanticItem::Kind::prompt : TerminalSemanticItem::Kind::answer,
                "Text of " + uuid);
            made.completed = true;
            parser.changes.push_back(made);
            // Feeds the index as if a line of 100 bytes had been parsed, so the offset rises with
            // each item although there is no log file behind it.
            index.append(parser, index.state().offset + 100, Bytes{'\n'});
            parent = uuid;
        }
        // Set before the commit, so that the state is complete when the transaction ends.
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
    // The chain is built and the reference measured before the clock starts. Both queries use the
    // bound 50,000 and go backwards, so the bare one reads sequences 49,999 down to 49,744.
    const double reference = secondsPerBareManifest(file, chainItems / 2, false);
    TerminalNativeHistoryIndex index(file.parent_path(), TerminalProvider::claude, conversation);
    std::size_t items = 0;
    // The ratio needs a time inside this function, so the loop is timed here as well as by the
    // library.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto page = index.manifest(chainItems / 2, false, false, 256);
        items = page.size();
        benchmark::DoNotOptimize(page);
    }
    const double ours = secondsSince(start) / static_cast<double>(state.iterations());
    state.counters["items"] = static_cast<double>(items);
    // Near 1, a page costs as much as reading 256 rows in order. A query that walked the chain
    // from its leaf would pass about 50,000 nodes before reaching this page and drive the ratio
    // far up.
    state.counters["ratio_to_order_by_sequence"] = ours / reference;
}
BENCHMARK(BM_ManifestOfADeepClaudeChain)->Unit(benchmark::kMillisecond);

}  // namespace
