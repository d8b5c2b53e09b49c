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

#include "corvane/platform/sync.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/segment_manifest.hpp"
#include "corvane/terminal/semantic_item.hpp"
#include "corvane/terminal/stored_history.hpp"
#include "corvane/terminal/transcript_source.hpp"

namespace corvane::terminal {

// The per-conversation index of an agent's log, as far as its readers' answers carry it.
struct TerminalNativeHistoryIndex {
    TerminalNativeHistoryIndex() = delete;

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

    // Whether `name` is one of the index's own files: "native-", 64 lower-case hexadecimal
    // digits, ".sqlite", and optionally "-wal" or "-shm".
    static bool isDerivedFileName(std::string_view name);
    // Deletes the index files in `folder`; a missing folder is no error. Throws
    // std::filesystem::filesystem_error when the listing or a deletion fails (files deleted before
    // stay deleted).
    static void discardDerivedFiles(const std::filesystem::path& folder);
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

// Readers without an index: once started, and on every resume, they publish an absent source and
// an absent activity; their queries fail with TerminalFailure::stale.
TerminalNativeHistoryFactory placeholderNativeHistoryFactory();

}  // namespace corvane::terminal
