// The client side of one terminal session's conversation transcript: a sparse transcript of the
// session's agent conversations, the reading position of the view that shows it, the planning of
// stored-history requests and the application of their replies, jumps between prompts, the
// load-all mode, and frames of terminal rows for the view to draw.
//
// An actor: every operation runs whole on the controller's strand, never suspends in the middle
// and never starts work of its own. The controller talks to nobody: its client sends each planned
// request's query as the stored-history query of a history command and hands the reply back.
// Failures are never reported to the caller, except for a reply that does not fit its request;
// a failing operation shrinks what is shown and keeps its text for the diagnostic line.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/history_reply.hpp"
#include "corvane/terminal/transcript.hpp"
#include "corvane/terminal/transcript_layout.hpp"

namespace corvane::terminal {

class TerminalTranscriptController final : public Actor {
  public:
    using Row = TerminalTranscriptLayout::Row;
    using Anchor = TerminalTranscriptAnchor;
    using Content = TerminalStoredHistoryQuery::Content;
    using SequenceRange = TerminalTranscript::SequenceRange;

    // Rows the layout's cache holds.
    static constexpr std::int64_t cacheRows = 24000;
    // Above this many bytes of loaded text, text far from the window is dropped (with `evicts`).
    static constexpr std::size_t evictionBytes = 16'777'216;
    // Entries on either side of the window whose text is kept when text is dropped.
    static constexpr std::int64_t keptEntries = 64;
    // The most items of one payload request, and its largest estimated size.
    static constexpr std::size_t payloadItems = 16;
    static constexpr std::int64_t payloadBytes = 2800;
    // A report within this many rows of the window's edge (or three screens) moves the window.
    static constexpr std::int64_t reportMargin = 1000;
    // Pages are asked for within this many rows of the loaded edge (or two screens).
    static constexpr std::int64_t pagingMargin = 128;

    // A half-open range of frame rows.
    struct RowRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        bool operator==(const RowRange&) const = default;
    };

    // What the view draws: the rows around the reading position and where to put them.
    struct Frame {
        enum class Status { ready, indexing, unavailable };
        // Where the view is to be positioned: on an anchor, or at the newest end.
        struct Target {
            std::optional<Anchor> anchor;  // none: the latest
            static Target latest() { return {}; }
            static Target at(Anchor anchor) { return {std::move(anchor)}; }
            bool isLatest() const { return !anchor; }
            bool operator==(const Target&) const = default;
        };

        TerminalDocumentIdentity owner;
        Uuid controller;
        std::uint64_t version = 0;
        std::uint64_t navigation = 0;
        TerminalDetail detail = TerminalDetail::conversation;
        std::int64_t columns = 0;
        std::vector<Row> rows;
        // Each prompt with known text in the window: from its first text row to its last row.
        std::vector<RowRange> promptRanges;
        Target target;
        bool reachesEnd = false;
        bool reachesStart = false;
        std::int64_t visibleItems = 0;  // entries of the whole region, not only the window
        Status status = Status::ready;

        std::vector<termloom::TerminalHistoryRow> cells() const;
        // The rows that begin a prompt, ascending.
        std::vector<std::int64_t> promptRows() const;
        // The reading position of a view whose row `row` (clamped to the frame) sits `pixels`
        // from the top: the nearest text or placeholder row, below first, with the pixels moved
        // by its distance in rows. None for a frame without rows.
        std::optional<Anchor> anchor(std::int64_t row, double pixels, double cellHeight) const;
        // The row at which an anchor lies: the item's last text or placeholder row starting at
        // or before its offset, else its first such row.
        std::optional<std::int64_t> row(const Anchor& anchor) const;
    };

    // The view's report of what it shows.
    struct Viewport {
        Uuid controller;
        std::uint64_t version = 0;
        std::uint64_t navigation = 0;
        Uuid view;
        std::uint64_t sequence = 0;  // grows with each report of the view
        std::optional<Anchor> anchor;
        bool atLatest = false;
        bool interacting = false;
        std::int64_t top = 0;  // first and last visible rows of the frame
        std::int64_t bottom = 0;
        std::int64_t viewRows = 0;
        bool operator==(const Viewport&) const = default;
    };

    enum class Purpose { discover, older, newer, changes, payload, prompt, around };

    // A stored-history query as the client sends it, with the controller's size estimate.
    struct Query : TerminalStoredHistoryQuery {
        bool matches(const TerminalStoredHistoryQuery& sent) const {
            return static_cast<const TerminalStoredHistoryQuery&>(*this) == sent;
        }
        std::int64_t estimatedBytes() const;
        bool operator==(const Query&) const = default;
    };

    struct Request {
        std::uint64_t ticket = 0;
        Query query;
        Purpose purpose = Purpose::discover;
        bool operator==(const Request&) const = default;
    };

    struct Gates {
        bool visible = false;    // the transcript is on screen
        bool connected = false;  // carried for the client; plans do not depend on it
        bool operator==(const Gates&) const = default;
    };

    // A jump between prompts waiting for history.
    struct PendingJump {
        bool forward = false;
        std::optional<TerminalSegmentID> target;            // the prompt found, once known
        std::optional<TerminalStoredHistoryCursor> cursor;  // none: the region's edge
        bool operator==(const PendingJump&) const = default;
    };

    enum class Jump { moved, loading, latest, none };

    struct LoadProgress {
        std::uint64_t pages = 0;  // requests handed out so far
        double fraction = 0;      // 0.25 ... 1
        bool operator==(const LoadProgress&) const = default;
    };

    // Sequence ranges received since the last hand-off, and the stored runs of the buckets they
    // touch, each with its bucket index.
    struct Unsaved {
        std::map<std::uint64_t, std::vector<SequenceRange>> touched;
        std::vector<std::pair<std::int64_t, TerminalTranscript::StoredRun>> runs;
    };

    // `all` is kept as `conversation`. Without an anchor the controller follows the latest.
    TerminalTranscriptController(const asio::any_io_executor& executor,
                                 TerminalDocumentIdentity owner, TerminalDetail detail,
                                 std::optional<Anchor> anchor, bool evicts,
                                 std::int64_t maximumRows);

    // Never change.
    const TerminalDocumentIdentity& owner() const { return owner_; }
    const Uuid& identity() const { return identity_; }

    // ---- State read by the client --------------------------------------------------------------

    asio::awaitable<TerminalTranscript> transcript() const;
    asio::awaitable<TerminalDetail> detail() const;
    asio::awaitable<bool> latest() const;
    asio::awaitable<std::optional<Frame>> frame() const;
    asio::awaitable<std::uint64_t> framesProduced() const;
    asio::awaitable<std::uint64_t> requests() const;
    asio::awaitable<std::string> diagnosticFailure() const;
    asio::awaitable<TerminalTranscript::Applied> lastApplied() const;
    // None while following the latest; given back to the constructor it restores the position.
    asio::awaitable<std::optional<Anchor>> savedAnchor() const;
    // The revision of the current conversation's newest run closed at its newer end.
    asio::awaitable<std::optional<std::uint64_t>> coverageRevision() const;
    asio::awaitable<std::optional<TerminalTranscriptSource>> marker() const;
    asio::awaitable<std::optional<Request>> pending() const;

    // ---- View and reading position -------------------------------------------------------------

    // Rows below 2 count as 1. A new width rebuilds.
    asio::awaitable<void> setGeometry(std::int64_t columns, std::int64_t rows);
    asio::awaitable<void> setDetail(TerminalDetail detail);
    asio::awaitable<void> showLatest();
    asio::awaitable<void> focus(Anchor anchor);
    // True when the report was accepted.
    asio::awaitable<bool> report(Viewport viewport);
    // A source that does not validate is dropped (`none`).
    asio::awaitable<TerminalTranscript::MarkerChange> receive(TerminalTranscriptSource source);
    // Saved runs, per binding those of the generation of the highest revision; a refused group
    // is skipped.
    asio::awaitable<void> restore(std::vector<TerminalTranscript::StoredRun> runs);
    // Saved parts of one item's text; true when the transcript took them.
    asio::awaitable<bool> restore(std::vector<TerminalStoredHistoryPiece> parts,
                                  TerminalSegmentID of);

    // ---- Requests ------------------------------------------------------------------------------

    // The next request to send, or none while one is outstanding or the plan is blocked.
    asio::awaitable<std::optional<Request>> nextRequest(Gates gates);
    // The outstanding request ended with nothing to apply.
    asio::awaitable<void> served(Request request);
    // The outstanding request failed; true when its query was put up for one retry.
    asio::awaitable<bool> failed(Request request, std::string reason, bool retry);
    asio::awaitable<void> unblock();
    // Releases the queries put up for a retry; true when there were any.
    asio::awaitable<bool> retryFailed();
    // The next request of the load-all mode, or none when nothing is left to load.
    asio::awaitable<std::optional<Request>> loadAllRequest();
    asio::awaitable<LoadProgress> loadProgress();

    // ---- Replies -------------------------------------------------------------------------------

    // Applies the reply to the outstanding request `request`, sent as `query`. True when a new
    // frame was made or a jump landed. Throws TerminalFailure::invalid for a reply that does not
    // answer the query, and the transcript's failure for one it refuses.
    asio::awaitable<bool> apply(TerminalHistoryReply reply, Request request,
                                TerminalStoredHistoryQuery query);
    // Hands out what changed since the last call, cut into buckets of `bucket` sequences (at
    // least 1; TerminalFailure::invalid otherwise).
    asio::awaitable<Unsaved> takeUnsaved(std::int64_t bucket);
    // Gives ranges back, so that the next hand-off covers them again.
    asio::awaitable<void> keepUnsaved(std::map<std::uint64_t, std::vector<SequenceRange>> touched);
    // Forgets the transcript, every request and the reading position, then rebuilds.
    asio::awaitable<void> reset();
    asio::awaitable<Jump> jump(bool forward);

    // The whole state on one line.
    asio::awaitable<std::string> diagnosticSummary() const;

  private:
    using Layout = TerminalTranscriptLayout;
    using Item = TerminalTranscript::Item;
    using Run = TerminalTranscript::Run;
    using Edge = TerminalTranscript::Edge;
    using Cursor = TerminalStoredHistoryCursor;

    struct Entry {
        std::uint64_t binding = 0;
        TerminalSegmentID id;
        std::int64_t sequence = 0;
        bool operator==(const Entry&) const = default;
    };
    struct RegionPart {
        std::uint64_t binding = 0;
        TerminalTranscript::Run run;
    };
    struct Report {
        Uuid view;
        std::uint64_t sequence = 0;
    };
    struct VisibleRows {
        std::uint64_t version = 0;
        std::int64_t top = 0;
        std::int64_t bottom = 0;
    };
    struct QueryHash {
        std::size_t operator()(const Query& query) const noexcept;
    };
    using QuerySet = std::unordered_set<Query, QueryHash>;

    template <typename T>
    asio::awaitable<T> read(const T& field) const {
        co_return field;
    }

    asio::awaitable<std::optional<Anchor>> savedAnchorOnStrand() const;
    asio::awaitable<std::optional<std::uint64_t>> coverageRevisionOnStrand() const;
    asio::awaitable<std::optional<TerminalTranscriptSource>> markerOnStrand() const;
    asio::awaitable<void> setGeometryOnStrand(std::int64_t columns, std::int64_t rows);
    asio::awaitable<void> setDetailOnStrand(TerminalDetail detail);
    asio::awaitable<void> showLatestOnStrand();
    asio::awaitable<void> focusOnStrand(Anchor anchor);
    asio::awaitable<bool> reportOnStrand(Viewport viewport);
    asio::awaitable<TerminalTranscript::MarkerChange> receiveOnStrand(
        TerminalTranscriptSource source);
    asio::awaitable<void> restoreOnStrand(std::vector<TerminalTranscript::StoredRun> runs);
    asio::awaitable<bool> restorePartsOnStrand(std::vector<TerminalStoredHistoryPiece> parts,
                                               TerminalSegmentID of);
    asio::awaitable<std::optional<Request>> nextRequestOnStrand(Gates gates);
    asio::awaitable<void> servedOnStrand(Request request);
    asio::awaitable<bool> failedOnStrand(Request request, std::string reason, bool retry);
    asio::awaitable<void> unblockOnStrand();
    asio::awaitable<bool> retryFailedOnStrand();
    asio::awaitable<std::optional<Request>> loadAllRequestOnStrand();
    asio::awaitable<LoadProgress> loadProgressOnStrand() const;
    asio::awaitable<bool> applyOnStrand(TerminalHistoryReply reply, Request request,
                                        TerminalStoredHistoryQuery query);
    asio::awaitable<Unsaved> takeUnsavedOnStrand(std::int64_t bucket);
    asio::awaitable<void> keepUnsavedOnStrand(
        std::map<std::uint64_t, std::vector<SequenceRange>> touched);
    asio::awaitable<void> resetOnStrand();
    asio::awaitable<Jump> jumpOnStrand(bool forward);
    asio::awaitable<std::string> diagnosticSummaryOnStrand() const;

    // ---- Frames (rebuild) ----------------------------------------------------------------------

    std::optional<std::vector<RegionPart>> currentRegion() const;
    // True when a new frame was stored.
    bool rebuild(bool navigating);
    // The anchored item, from the transcript or from the retired items.
    const TerminalTranscript::Item* anchoredItem(const TerminalSegmentID& id) const;

    // ---- Planning ------------------------------------------------------------------------------

    Request issue(Purpose purpose, Query query);
    std::optional<Request> plan(const Gates& gates);
    std::optional<Request> planPayload();
    std::optional<Request> planPaging();
    std::optional<Request> planJump(const PendingJump& pending);
    std::optional<TerminalStoredHistoryCursor> edgeCursor(bool forward) const;
    std::optional<TerminalStoredHistoryCursor> cursor(std::uint64_t binding, std::int64_t sequence,
                                                      std::int64_t part) const;
    void resolveJump(const std::optional<TerminalSegmentManifest>& manifest);
    // Whether load-all fetches and counts the item at the detail.
    bool loadCounts(const TerminalTranscript::Item& item,
                    const std::set<std::string>& skippedActions) const;

    const TerminalDocumentIdentity owner_;
    const Uuid identity_;
    TerminalTranscript transcript_;
    TerminalDetail detail_;
    TerminalTranscriptLayout layout_;
    std::int64_t columns_ = 0;
    std::int64_t viewRows_ = 24;
    std::optional<Anchor> viewAnchor_;
    bool latest_;
    std::uint64_t navigation_ = 1;
    std::uint64_t version_ = 0;
    std::optional<Report> lastReport_;
    bool interacting_ = false;
    std::optional<VisibleRows> viewport_;
    std::optional<Frame> frame_;
    std::vector<Entry> regionEntries_;
    std::int64_t windowLower_ = 0;  // the entries of the frame: windowLower_ ..< windowUpper_
    std::int64_t windowUpper_ = 0;
    std::optional<Request> inFlight_;
    std::uint64_t ticket_ = 0;
    QuerySet blocked_;
    QuerySet retryable_;
    QuerySet retried_;
    std::optional<PendingJump> pendingJump_;
    std::optional<std::uint64_t> renewing_;
    const bool evicts_;
    const std::int64_t maximumRows_;
    std::uint64_t framesProduced_ = 0;
    std::uint64_t requests_ = 0;
    std::string diagnosticFailure_ = "none";
    TerminalTranscript::Applied lastApplied_;
    std::map<std::uint64_t, std::vector<SequenceRange>> unsaved_;
};

}  // namespace corvane::terminal
