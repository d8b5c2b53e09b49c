// The reader of one agent conversation's own session log: it follows the log, indexes it into the
// session's "history" folder, answers stored-history queries and publishes the conversation's
// transcript source and the agent's working state.
//
// Every reader works on a strand of its own. Its queries and `stop()` switch to that strand and
// resume the caller on the caller's executor; `cancel`, `suspend` and `resume` only schedule work
// there and return at once. The callbacks run on the reader's strand and must return at once.
//
// The session service makes readers through a `TerminalNativeHistoryFactory`; until the log
// reader exists, `placeholderNativeHistoryFactory()` makes readers that have no index.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/terminal/history_database.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/segment_manifest.hpp"
#include "corvane/terminal/semantic_item.hpp"
#include "corvane/terminal/semantic_parser.hpp"
#include "corvane/terminal/stored_history.hpp"
#include "corvane/terminal/transcript_source.hpp"

namespace corvane::terminal {

// The per-conversation SQLite index of an agent's log: its items in conversation order, their
// text in compressed pieces, the conversation tree with its active chain (the leaf and its
// ancestors), rolled-back items and a change counter. It is derived data, rebuilt from the log
// whenever its layout changes, its state cannot be read or SQLite finds it damaged. Used from its
// owner's strand only; a process holds one index object per file at a time.
class TerminalNativeHistoryIndex {
  public:
    static constexpr std::int64_t schemaVersion = 10;
    static constexpr std::size_t pieceBytes = 65'536;
    static constexpr std::int64_t maximumPageItems = 256;
    static constexpr std::size_t maximumReadItems = 16;

    // The persistent state, stored as JSON in the metadata row.
    struct State {
        std::optional<std::int64_t> schemaVersion;
        std::string generation;
        std::uint64_t revision = 0;
        std::uint64_t offset = 0;  // the log bytes indexed so far
        Bytes header;              // the log's first line
        Bytes boundary;            // the log bytes just before `offset`
        TerminalSemanticParser::Context context;
        std::optional<bool> settled;  // absent counts as true

        static State fresh();
        bool isSettled() const { return settled.value_or(true); }
        bool operator==(const State&) const = default;
        static constexpr auto jsonFields() {
            using S = State;
            return std::tuple{json::field("schemaVersion", &S::schemaVersion),
                              json::field("generation", &S::generation),
                              json::field("revision", &S::revision),
                              json::field("offset", &S::offset),
                              json::field("header", &S::header),
                              json::field("boundary", &S::boundary),
                              json::field("context", &S::context),
                              json::field("settled", &S::settled)};
        }
    };

    // The items changed after a revision.
    struct ChangePage {
        std::vector<TerminalSegmentDescriptor> items;  // ascending sequence
        std::vector<std::uint64_t> revisions;          // the change revision of each item
        std::uint64_t revision = 0;                    // where the next change query continues

        // The page cut at its median change revision (the (count / 2)-th smallest, counting from
        // 1): the items changed at most then, in page order, with that revision as the page's.
        // None for fewer than two items.
        std::optional<ChangePage> halved() const;

        bool operator==(const ChangePage&) const = default;
    };

    // Where a read stopped: the first piece it left out.
    struct PiecePosition {
        std::int64_t sequence = 0;
        std::int64_t part = 0;
        bool operator==(const PiecePosition&) const = default;
    };

    // The pieces of some items, in order, within a byte budget.
    struct PiecePage {
        std::vector<TerminalStoredHistoryPiece> pieces;
        std::optional<PiecePosition> next;  // none when nothing was left out
        bool operator==(const PiecePage&) const = default;
    };

    // Opens or creates the index of one conversation in `folder`. Throws TerminalFailure::invalid
    // for the shell provider or an invalid conversation id, TerminalFailure::storage while the same
    // index is open in this process or when SQLite fails.
    TerminalNativeHistoryIndex(const std::filesystem::path& folder, TerminalProvider provider,
                               std::string identity);
    ~TerminalNativeHistoryIndex();
    TerminalNativeHistoryIndex(const TerminalNativeHistoryIndex&) = delete;
    TerminalNativeHistoryIndex& operator=(const TerminalNativeHistoryIndex&) = delete;

    // "native-" and the lower-case hexadecimal SHA-256 of "<provider>:<identity>".
    static std::string fileName(TerminalProvider provider, std::string_view identity);

    const State& state() const { return state_; }
    State& state() { return state_; }

    // Empties the index and starts a new generation whose header is `header`.
    void reset(ByteView header);
    // What storing an item takes that SQLite does not: its checks, its content version and its
    // text cut into compressed pieces.
    struct PreparedItem {
        struct Piece {
            Bytes body;    // compressed
            Bytes digest;  // of the body
            std::int64_t utf16Offset = 0;
        };
        Bytes version;
        std::vector<Piece> pieces;
        std::optional<std::string> role;
        std::optional<std::string> visibility;  // its JSON
    };
    using PreparedRecord = std::vector<PreparedItem>;
    // The parser's items made ready to store, in order. It touches no index, so it may run on
    // any thread. Throws TerminalFailure::invalid for an item the index refuses.
    static PreparedRecord prepare(const TerminalSemanticParser& parser);

    // Stores what the parser made of one record and moves the offset and boundary past it.
    // Outside a transaction it is one transaction of its own, the state saved with it; all or
    // nothing either way. Inside one, a refused item (TerminalFailure::invalid) leaves the
    // transaction as it was, and any other failure rolls all of it back.
    void append(const TerminalSemanticParser& parser, std::uint64_t offset, ByteView boundary);
    // The same with the items prepared before, `prepared` made of this parser.
    void append(const TerminalSemanticParser& parser, const PreparedRecord& prepared,
                std::uint64_t offset, ByteView boundary);
    void saveState();

    // A transaction that the appends until `commit()` join, so that many records cost one
    // commit and one state save; readers of the file see all of them or none.
    void begin();
    bool inTransaction() const { return transactionStart_.has_value(); }
    // The log bytes the appends since `begin()` took; none outside a transaction.
    std::uint64_t bytesSinceBegin() const {
        return transactionStart_ ? state_.offset - transactionStart_->offset : 0;
    }
    // Saves the state and commits; on failure everything since `begin()` is dropped, the state
    // included, and the failure thrown.
    void commit();
    // Drops everything since `begin()`, the state included.
    void rollback();
    // While the reader catches up with a long log, and its transactions span many records, the
    // index keeps more of its pages in memory, so that their commits write each page they touched
    // once and the next transaction finds the pages there, and lets its write-ahead log grow
    // longer before it is copied into the database file. Ending it gives the memory back and
    // starts the copy.
    void setCatchingUp(bool catchingUp) { db_->setCatchingUp(catchingUp); }

    // Whether SQLite found the file damaged since it was opened: it is then to be set aside
    // and built anew from the log.
    bool damaged() const;
    // Moves the damaged files into a "damaged-…" folder beside them and closes the index; the
    // object is of no further use.
    void setAsideDamagedFiles();

    // Up to `limit` (1 to 256) descriptors strictly before `before`, or with `newer` after it, in
    // ascending sequence.
    std::vector<TerminalSegmentDescriptor> manifest(std::int64_t before, bool newer,
                                                    bool promptsOnly, std::int64_t limit) const;
    // The items changed after `since`, at most `limit` (1 to 256) of them.
    ChangePage changes(std::uint64_t since, std::int64_t limit) const;
    // The pieces of 1 to 16 items in conversation order, the first id's from `fromPart` on,
    // within `limitBytes` of text (the first piece always).
    PiecePage read(const std::vector<std::string>& items, std::int64_t fromPart,
                   std::int64_t limitBytes) const;

    // Whether `name` is one of the index's own files: "native-", 64 lower-case hexadecimal
    // digits, ".sqlite", and optionally "-wal" or "-shm".
    static bool isDerivedFileName(std::string_view name);
    // Deletes the index files in `folder`; a missing folder is no error. Throws
    // std::filesystem::filesystem_error when the listing or a deletion fails (files deleted before
    // stay deleted).
    static void discardDerivedFiles(const std::filesystem::path& folder);

  private:
    class Claim;
    void load();
    static PreparedItem prepare(const TerminalSemanticItem& item);
    void store(const TerminalSemanticParser& parser, const PreparedRecord& prepared,
               std::uint64_t offset, ByteView boundary);
    void put(const TerminalSemanticItem& item, const PreparedItem& prepared,
             const std::string& node, const std::string& turn);
    // Keeps the active chain in step with the leaf after a record was stored.
    // `newNode`: the record's node was not in the tree before it.
    void followLeaf(const std::string& before, const TerminalSemanticParser& parser, bool nodeMoved,
                    bool newNode);
    // Makes `leaf` the chain's end: walks up from it to where it meets the chain and drops what
    // hung below that node. `oldLeaf` is the chain's end before, and `leafParent` the leaf's
    // parent, when they are known; `leafIsNew` when the tree did not hold the leaf before.
    void joinChain(const std::string& leaf, const std::optional<std::string>& oldLeaf,
                   std::optional<std::string> leafParent, bool leafIsNew = false);
    // The node's depth on the chain, or none when it is not on it. `heldBefore` is false for a
    // node the tree did not hold before the record: only the chain's top can be such a node.
    std::optional<std::int64_t> chainDepth(const std::string& node, bool heldBefore = true) const;
    void forgetChainEnds();
    void newGeneration();

    std::unique_ptr<Claim> claim_;
    std::unique_ptr<TerminalHistoryDatabase> db_;
    State state_;
    std::optional<State> transactionStart_;
    // The chain's end and its depth as the last walk left them, so that a record on the old leaf
    // does not look it up again; none when not known (after a rollback).
    std::optional<std::pair<std::string, std::int64_t>> chainEnd_;
    // The chain's top (depth 0) as the last walk left it; none when not known. Every other node
    // of the chain is in the tree.
    std::optional<std::string> chainTop_;
    TerminalProvider provider_;
    std::string identity_;
};

class TerminalNativeHistory {
  public:
    using SourceChanged = std::function<void(std::optional<TerminalTranscriptSource>)>;
    using ActivityChanged = std::function<void(std::optional<TerminalNativeActivity>)>;
    // Opened once a retirement task has finished.
    using Finished = Gate<std::monostate>;

    // What a reader is made with.
    struct Start {
        asio::any_io_executor executor;  // the reader's strand is made on it
        TerminalProvider provider = TerminalProvider::codex;
        std::string identity;  // the conversation
        std::uint64_t binding = 0;
        std::filesystem::path home;         // under which the agent keeps its logs
        std::filesystem::path indexFolder;  // the session's "history" folder
        std::optional<Finished> after;      // the reader starts only once this is open
        SourceChanged sourceChanged;
        ActivityChanged activityChanged;
    };

    struct Manifest {
        std::string generation;
        std::uint64_t revision = 0;
        std::vector<TerminalSegmentDescriptor> items;  // ascending sequence
        bool sourceAvailable = false;
        bool indexing = false;
    };
    struct Changes {
        std::string generation;
        TerminalNativeHistoryIndex::ChangePage page;
        bool sourceAvailable = false;
        bool indexing = false;
    };
    struct Payload {
        std::string generation;
        std::uint64_t revision = 0;
        TerminalNativeHistoryIndex::PiecePage page;
        bool sourceAvailable = false;
        bool indexing = false;
    };

    // Most items a change page holds, and the text budget of one payload read, in bytes.
    static constexpr std::int64_t changePageLimit = 128;
    static constexpr std::int64_t payloadBudgetBytes = 2'097'152;

    virtual ~TerminalNativeHistory() = default;

    // The queries wait at most `maximumWait` seconds (none: until the scan ends) for the log's
    // scan, reopening a suspended reader. A stopped reader fails them with the cancellation error
    // (asio::error::operation_aborted); a reader without an index with TerminalFailure::stale.
    virtual asio::awaitable<Manifest> manifest(std::int64_t before, bool newer, std::int64_t limit,
                                               std::optional<double> maximumWait) = 0;
    virtual asio::awaitable<Manifest> prompts(std::int64_t before, bool newer, std::int64_t limit,
                                              std::optional<double> maximumWait) = 0;
    virtual asio::awaitable<Changes> changes(std::uint64_t since,
                                             std::optional<double> maximumWait) = 0;
    virtual asio::awaitable<Payload> payload(std::vector<std::string> items, std::int64_t fromPart,
                                             std::optional<double> maximumWait) = 0;

    // Closes the log and the index and fails every waiting query; again, changes nothing.
    virtual asio::awaitable<void> stop() = 0;
    // Schedules `stop()`.
    virtual void cancel() = 0;
    // Stops following the log once no query runs.
    virtual void suspend() = 0;
    // Unless stopped: follows the log again and publishes its source and activity afresh.
    virtual void resume() = 0;
};

using TerminalNativeHistoryFactory =
    std::function<std::shared_ptr<TerminalNativeHistory>(TerminalNativeHistory::Start)>;

// Readers of the agents' own logs, each on a strand of its own made on `executor` (not on
// `Start::executor`): they read files and SQLite there, so `executor` belongs to threads that
// may block. While a scan step runs, a few threads of a pool the readers share parse its lines,
// map them and compress their items beside the strand, which stores them; a process that may run
// on one core only does all of it on the strand.
TerminalNativeHistoryFactory nativeHistoryFactory(asio::any_io_executor executor);

// Cuts the bytes of a log into lines as they are read. An unfinished line is held up to
// `maximumHeld` bytes; a longer one is dropped as it streams, keeping only its last `tailBytes`,
// and comes out marked `dropped` once its line feed arrives.
class TerminalLogLines {
  public:
    static constexpr std::size_t maximumHeld = 64 * 1'048'576;
    static constexpr std::size_t tailBytes = 256;

    struct Line {
        ByteView bytes;           // without the line feed; empty for a dropped line
        ByteView boundary;        // the line's last (up to) 256 bytes, its line feed included
        std::uint64_t start = 0;  // offset of its first byte in the log
        std::uint64_t end = 0;    // offset just after its line feed
        bool dropped = false;
    };

    // Starts over at `offset` of the log, holding nothing.
    void restart(std::uint64_t offset);
    // The offset up to which bytes were taken in.
    std::uint64_t offset() const { return offset_; }
    // Bytes held of the unfinished line.
    std::size_t held() const { return held_.size() - front_; }

    // Takes in the log's next bytes and calls `take` with every line they complete, in order. A
    // line is consumed once `take` returns: when it throws, that line and the ones after it stay
    // held for the next call. A line's views stay valid until the next `feed` or `restart`.
    void feed(ByteView chunk, const std::function<void(const Line&)>& take);

  private:
    Bytes held_;
    std::size_t front_ = 0;            // bytes of `held_` already consumed
    std::size_t searched_ = 0;         // bytes of `held_` known to hold no line feed
    std::uint64_t offset_ = 0;         // log offset just after `held_`
    std::uint64_t droppedBefore_ = 0;  // bytes of the first held line dropped before `held_`
};

// Readers without an index: once started, and on every resume, they publish an absent source and
// an absent activity; their queries fail with TerminalFailure::stale.
TerminalNativeHistoryFactory placeholderNativeHistoryFactory();

}  // namespace corvane::terminal
