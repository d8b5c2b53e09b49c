// The phone's model of the agent conversations of one terminal session, filled in sparsely as
// the host's replies arrive: per conversation binding, the covered intervals of sequence numbers
// ("runs") with what lies beyond their edges, the items inside them with their descriptors, and
// the texts fetched so far. It also keeps the last transcript source announced for the session
// (the marker) and a bounded store of texts from replaced conversation generations.
//
// A plain value: no threads, locks or input and output. One owner makes every call, one at a
// time. An operation that throws leaves the transcript exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/native_visibility.hpp"
#include "corvane/terminal/segment_manifest.hpp"
#include "corvane/terminal/stored_history.hpp"
#include "corvane/terminal/transcript_source.hpp"

namespace corvane::terminal {

// A position in a laid-out transcript, kept by the transcript's controller.
struct TerminalTranscriptAnchor {
    TerminalSegmentID id;
    std::int64_t offset = 0;
    double pixels = 0;

    bool operator==(const TerminalTranscriptAnchor&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalTranscriptAnchor;
        return std::tuple{json::field("id", &S::id), json::field("offset", &S::offset),
                          json::field("pixels", &S::pixels)};
    }
};

struct TerminalTranscript {
    // A cursor part past every part of an item, and the largest sequence number.
    static constexpr std::int64_t largestSequence = std::numeric_limits<std::int64_t>::max();
    static constexpr std::uint64_t largestRevision = std::numeric_limits<std::uint64_t>::max();
    // The most texts of replaced generations kept.
    static constexpr std::size_t maximumRetired = 4096;

    // A closed range of sequence numbers.
    struct SequenceRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        bool operator==(const SequenceRange&) const = default;
    };

    // What lies beyond one end of a run.
    struct Edge {
        enum class Case {
            more,      // more of this binding's history; `cursor` is where reading continues
            crossing,  // another binding's conversation; `cursor` is the host's for it
            closed,    // the conversation begins (before) or ends as of the run's revision (after)
        };
        Case kind = Case::closed;
        TerminalStoredHistoryCursor cursor;  // default for `closed`

        static Edge more(TerminalStoredHistoryCursor cursor) {
            return {Case::more, std::move(cursor)};
        }
        static Edge crossing(TerminalStoredHistoryCursor cursor) {
            return {Case::crossing, std::move(cursor)};
        }
        static Edge closed() { return {}; }
        bool isClosed() const { return kind == Case::closed; }

        bool operator==(const Edge&) const = default;
        // {"more": {"_0": cursor}}, {"crossing": {"_0": cursor}} or {"closed": {}}.
        static Edge fromJson(json::Value value);
        void toJson(json::Writer& writer) const;
    };

    struct Run {
        std::int64_t lower = 0;
        std::int64_t upper = 0;  // inclusive, never below lower
        Edge before;
        Edge after;
        std::uint64_t revision = 0;

        bool contains(std::int64_t sequence) const {
            return lower <= sequence && sequence <= upper;
        }
        bool operator==(const Run&) const = default;
    };

    struct Item {
        TerminalSegmentID id;
        TerminalSegmentDescriptor descriptor;
        std::uint64_t binding = 0;  // the binding the item was first created under
        // Pieces received for the current descriptor and not yet assembled, by part index.
        std::map<std::int64_t, TerminalStoredHistoryPiece> parts;
        std::optional<std::string> text;
        std::vector<TerminalTextRange> hidden;  // of `text`, ascending, not overlapping
        std::optional<Bytes> textVersion;       // the descriptor version `text` was built for
        // Pieces contradicted the descriptor or each other: no fetch until another version.
        bool awaitingDescriptor = false;

        bool hasCurrentText() const;
        bool needsPayload() const;
        std::optional<std::string> displayText() const;
        std::vector<TerminalTextRange> displayHidden() const;
        // UTF-8 bytes of the text and of the held pieces' texts.
        std::size_t retainedBytes() const;

        bool operator==(const Item&) const = default;
    };

    struct OrderEntry {
        std::int64_t sequence = 0;
        std::string id;
        bool operator==(const OrderEntry&) const = default;
    };

    struct Conversation {
        TerminalStoredHistoryCursor source;
        std::vector<Run> runs;  // ascending lower
        std::unordered_map<std::string, Item> items;
        std::vector<OrderEntry> order;  // ascending sequence, at most one entry per sequence
        bool indexing = false;
        bool sourceAvailable = true;

        // The first run holding the sequence.
        const Run* run(std::int64_t containing) const;
        // The last run whose after edge is closed: the live run.
        std::optional<std::size_t> closedIndex() const;
        std::optional<std::uint64_t> coverageRevision() const;
        // The item ids of `order` inside the run's bounds, ascending.
        std::vector<std::string> ids(const Run& in) const;
        // Keeps `order` sorted; an entry at the same sequence takes the new id.
        void insertOrder(std::int64_t sequence, const std::string& id);
        void removeItem(const std::string& id);
        // Current actions: activity items, not previous versions, with no role or `action`.
        std::set<std::string> currentActions() const;

        bool operator==(const Conversation&) const = default;
    };

    enum class MarkerChange {
        none,          // nothing shown is affected
        status,        // only the indexing or source-available flag changed
        revision,      // the index has a new revision
        generation,    // the conversation was rewritten and its coverage dropped
        conversation,  // another conversation
    };

    // What one applied reply changed.
    struct Applied {
        bool changed = false;
        std::set<TerminalSegmentID> descriptors;
        std::set<TerminalSegmentID> texts;
        // The pieces of every text assembled for a completed item, by item, then by part.
        std::vector<TerminalStoredHistoryPiece> completedParts;
        std::optional<TerminalStoredHistoryCursor> partsSource;
        // The ranges whose coverage or items changed, per binding, in the order touched.
        std::map<std::uint64_t, std::vector<SequenceRange>> touched;
        bool indexing = false;
        bool sourceUnavailable = false;

        void touch(std::uint64_t binding, SequenceRange range);
        bool operator==(const Applied&) const = default;
    };

    // The stored form of a run's edge has the same three cases.
    using StoredEdge = Edge;

    struct StoredInterval {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        std::optional<StoredEdge> before;  // absent where a stored range cut the run
        std::optional<StoredEdge> after;

        bool operator==(const StoredInterval&) const = default;
        static constexpr auto jsonFields() {
            using S = StoredInterval;
            return std::tuple{json::field("lower", &S::lower), json::field("upper", &S::upper),
                              json::field("before", &S::before), json::field("after", &S::after)};
        }
    };

    // One binding's coverage inside one range of sequence numbers.
    struct StoredRun {
        TerminalStoredHistoryCursor source;
        std::vector<StoredInterval> intervals;
        std::vector<TerminalSegmentDescriptor> descriptors;  // ascending sequence
        std::uint64_t revision = 0;  // the least of the contributing runs' revisions

        bool operator==(const StoredRun&) const = default;
        static constexpr auto jsonFields() {
            using S = StoredRun;
            return std::tuple{
                json::field("source", &S::source), json::field("intervals", &S::intervals),
                json::field("descriptors", &S::descriptors), json::field("revision", &S::revision)};
        }
    };

    TerminalDocumentIdentity owner;
    std::map<std::uint64_t, Conversation> conversations;
    std::optional<TerminalTranscriptSource> marker;
    std::unordered_map<TerminalSegmentID, Item> retired;
    std::uint64_t mutation = 0;

    TerminalTranscript() = default;
    explicit TerminalTranscript(TerminalDocumentIdentity owner) : owner(std::move(owner)) {}

    // ---- Lookups -------------------------------------------------------------------------------

    std::vector<std::uint64_t> bindings() const;
    // The marker's binding, else the largest binding held.
    std::optional<std::uint64_t> currentBinding() const;
    const Conversation* conversation(std::uint64_t binding) const;
    // The lowest binding whose conversation has this id.
    std::optional<std::uint64_t> binding(std::string_view ofConversation) const;
    const Item* item(const TerminalSegmentID& id) const;
    const Item* retiredItem(const TerminalSegmentID& id) const;
    std::size_t retainedTextBytes() const;
    // The marker's revision while the live end of its conversation has not caught up with it.
    std::optional<std::uint64_t> unacknowledgedRevision() const;

    // ---- Replies from the host -----------------------------------------------------------------

    // Takes a transcript source as the marker. Throws TerminalFailure::invalid for an invalid
    // source.
    MarkerChange receive(const TerminalTranscriptSource& source);
    // Applies a manifest (segments, prompts or a change feed) answering `query`. Throws
    // TerminalFailure::invalid for a malformed answer, TerminalFailure::stale for one of a state
    // the transcript has moved past.
    Applied apply(const TerminalSegmentManifest& manifest, const TerminalStoredHistoryQuery& query);
    // Applies a page of text pieces answering a payload query; throws as above.
    Applied apply(const TerminalStoredHistoryPage& page, const TerminalStoredHistoryQuery& query);
    // The item's text and hidden ranges from its held pieces; none unless they make one
    // consistent text.
    struct Assembled {
        std::string text;
        std::vector<TerminalTextRange> hidden;
        bool operator==(const Assembled&) const = default;
    };
    static std::optional<Assembled> assemble(const Item& item);

    // ---- Stored form ---------------------------------------------------------------------------

    // The binding's coverage cut to the range; none when nothing of it lies there.
    std::optional<StoredRun> stored(std::uint64_t binding, SequenceRange range) const;
    // Merges stored runs of one binding back in. Throws TerminalFailure::invalid for runs that
    // do not belong to this owner and binding or hold an invalid descriptor.
    void restore(const std::vector<StoredRun>& runs, std::uint64_t binding);

    // ---- Texts ---------------------------------------------------------------------------------

    // Drops the text of every finished item with parts outside `keeping` (all of them when it
    // is empty).
    void evictText(const std::unordered_set<TerminalSegmentID>& keeping);
    // Rebuilds one item's text from the full set of its pieces; false, changing nothing, when
    // they do not make its current text.
    bool restore(const std::vector<TerminalStoredHistoryPiece>& parts, const TerminalSegmentID& of);
    // The text with the hidden ranges cut out.
    static std::string visibleText(std::string_view text, std::vector<TerminalTextRange> hidden);
    // Forgets every conversation, the marker and the retired texts.
    void reset();

    bool operator==(const TerminalTranscript&) const = default;

  private:
    Conversation freshConversation(const TerminalStoredHistoryCursor& source) const;
    void retire(Conversation& conversation);
    void reopenEnds(std::uint64_t before);
    void updateDescriptor(const TerminalSegmentDescriptor& descriptor, std::uint64_t binding,
                          Conversation& conversation, Applied& applied);
    void applySegments(const TerminalSegmentManifest& manifest,
                       const TerminalStoredHistoryQuery& query, Conversation& conversation,
                       Applied& applied);
    void applyChanges(const TerminalSegmentManifest& manifest,
                      const TerminalStoredHistoryQuery& query, Conversation& conversation,
                      Applied& applied);
    // Joins the run with the runs it overlaps or touches and puts it in order; `run` becomes the
    // joined run. Returns the bounds of the runs it absorbed.
    static std::vector<std::int64_t> merge(Run& run, Conversation& conversation);
};

}  // namespace corvane::terminal
