// A transcript's coverage cut into stored runs and merged back after a restart; the eviction
// and refill of item texts; the reset.
#include <algorithm>

#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/transcript.hpp"
#include "corvane/terminal/transcript_layout.hpp"

namespace corvane::terminal {

using Edge = TerminalTranscript::Edge;
using Item = TerminalTranscript::Item;
using Conversation = TerminalTranscript::Conversation;
using Run = TerminalTranscript::Run;
using OrderEntry = TerminalTranscript::OrderEntry;
using StoredRun = TerminalTranscript::StoredRun;
using StoredInterval = TerminalTranscript::StoredInterval;

// ---- Stored runs -----------------------------------------------------------------------------

std::optional<StoredRun> TerminalTranscript::stored(std::uint64_t binding,
                                                    SequenceRange range) const {
    const Conversation* held = conversation(binding);
    if (!held) return std::nullopt;
    StoredRun run;
    // The result takes the smallest revision of the runs it was cut from, so it never looks newer
    // than its oldest piece.
    std::uint64_t revision = largestRevision;
    for (const Run& candidate : held->runs) {
        // Both bounds are inclusive: a run 10 to 20 and a range 20 to 30 share sequence 20.
        if (candidate.upper < range.lower || candidate.lower > range.upper) continue;
        StoredInterval interval;
        interval.lower = std::max(candidate.lower, range.lower);
        interval.upper = std::min(candidate.upper, range.upper);
        // An edge describes the run's own end, so it is copied only when that end lies inside the
        // range. A run 10 to 50 cut by the range 20 to 60 gives 20 to 50 with an after edge and no
        // before edge, and restore() puts an edge with more to load in the gap.
        if (candidate.lower >= range.lower) interval.before = candidate.before;
        if (candidate.upper <= range.upper) interval.after = candidate.after;
        run.intervals.push_back(std::move(interval));
        revision = std::min(revision, candidate.revision);
    }
    if (run.intervals.empty()) return std::nullopt;

    // The binary search relies on order being sorted by sequence.
    auto entry =
        std::partition_point(held->order.begin(), held->order.end(),
                             [&](const OrderEntry& e) { return e.sequence < range.lower; });
    for (; entry != held->order.end() && entry->sequence <= range.upper; ++entry) {
        const bool inside =
            std::any_of(run.intervals.begin(), run.intervals.end(), [&](const StoredInterval& i) {
                return i.lower <= entry->sequence && entry->sequence <= i.upper;
            });
        // A sequence can lie inside the range and still fall between two runs. Its descriptor is
        // left out, because the stored intervals do not cover it.
        if (!inside) continue;
        auto item = held->items.find(entry->id);
        if (item != held->items.end()) run.descriptors.push_back(item->second.descriptor);
    }
    run.source = held->source;
    // A minimum still at the starting value is stored as 0, which restore() sorts before higher
    // revisions.
    run.revision = revision == largestRevision ? 0 : revision;
    return run;
}

// The first run decides which conversation is restored, and runs of another binding, conversation
// or generation are skipped. A malformed first source throws, while one that disagrees with the
// marker or the held conversation is dropped silently.
void TerminalTranscript::restore(const std::vector<StoredRun>& runs, std::uint64_t binding) {
    if (runs.empty()) return;
    const TerminalStoredHistoryCursor& first = runs.front().source;
    if (first.session != owner.session || binding == 0 || first.binding != binding ||
        !TerminalSession::validConversationID(first.conversation) || !Uuid::parse(first.generation))
        throw TerminalFailure::invalid();
    auto sameConversation = [&](const TerminalStoredHistoryCursor& source) {
        return source.conversation == first.conversation && source.generation == first.generation;
    };
    if (marker && marker->binding == binding &&
        (marker->conversation != first.conversation || marker->generation != first.generation))
        return;

    auto existing = conversations.find(binding);
    if (existing != conversations.end() && !sameConversation(existing->second.source)) return;
    // Merging works on a copy, and the held entry is replaced only by insert_or_assign near the
    // end.
    Conversation conversation;
    if (existing != conversations.end()) {
        conversation = existing->second;
    } else {
        conversation = freshConversation(first);
        // The first stored run's position must not stay in the conversation's source. Edges built
        // below copy that source and set their own sequence and part.
        conversation.source.sequence = 0;
        conversation.source.part = 0;
    }
    // This has to be read before merging, which adds runs.
    const bool hadRuns = !conversation.runs.empty();

    std::vector<const StoredRun*> selected;
    for (const StoredRun& run : runs)
        if (run.source.binding == binding && sameConversation(run.source)) selected.push_back(&run);
    // Every descriptor is checked before the first change, so that a refused restore leaves the
    // retired texts where they were.
    for (const StoredRun* run : selected)
        for (const TerminalSegmentDescriptor& descriptor : run->descriptors)
            descriptor.validate();

    // Of the closed ends restored, only the latest stays closed, and none when the conversation
    // already has one.
    struct ClosedEnd {
        std::uint64_t revision;
        std::int64_t upper;
    };
    std::optional<ClosedEnd> latest;
    const bool hadClosedEnd = std::any_of(conversation.runs.begin(), conversation.runs.end(),
                                          [](const Run& run) { return run.after.isClosed(); });
    if (!hadClosedEnd) {
        for (const StoredRun* run : selected)
            for (const StoredInterval& interval : run->intervals) {
                // Inverted intervals are skipped here as in the merge loop, so the chosen end
                // belongs to an interval that really gets merged.
                if (!interval.after || !interval.after->isClosed() ||
                    interval.upper < interval.lower)
                    continue;
                // The revision counts first and the upper bound breaks ties: revision 6 ending at
                // 40 beats revision 5 ending at 100.
                if (!latest || std::tie(run->revision, interval.upper) >
                                   std::tie(latest->revision, latest->upper))
                    latest = ClosedEnd{run->revision, interval.upper};
            }
    }

    // Older revisions are merged first, and the stable sort keeps runs of equal revision in the
    // order given.
    std::stable_sort(selected.begin(), selected.end(), [](const StoredRun* a, const StoredRun* b) {
        return a->revision < b->revision;
    });
    Applied unused;
    for (const StoredRun* stored : selected) {
        for (const TerminalSegmentDescriptor& descriptor : stored->descriptors)
            updateDescriptor(descriptor, binding, conversation, unused);
        for (const StoredInterval& interval : stored->intervals) {
            if (interval.upper < interval.lower) continue;
            Run run;
            run.lower = interval.lower;
            run.upper = interval.upper;
            run.revision = stored->revision;
            // The end is recognised by its values, so two stored runs with the same revision and
            // upper bound both keep their closed end.
            const bool latestEnd =
                latest && stored->revision == latest->revision && interval.upper == latest->upper;
            if (interval.after && (!interval.after->isClosed() || latestEnd)) {
                run.after = *interval.after;
            } else {
                // A missing end, or a closed one that is not the latest, becomes an edge with more
                // to load. For an interval 20 to 50 its cursor stands at sequence 50 with the
                // largest part, and a missing before edge stands at sequence 20, part 0.
                TerminalStoredHistoryCursor cursor = conversation.source;
                cursor.sequence = interval.upper;
                cursor.part = largestSequence;
                run.after = Edge::more(std::move(cursor));
            }
            if (interval.before)
                run.before = *interval.before;
            else
                run.before = Edge::more({owner.session, binding, first.conversation,
                                         first.generation, interval.lower, 0});
            merge(run, conversation);
        }
    }
    // If the conversation began without runs, its last closed run is given the revision of the
    // latest closed end, whatever revision merging left there.
    if (!hadRuns && latest) {
        for (std::size_t index = conversation.runs.size(); index-- > 0;)
            if (conversation.runs[index].after.isClosed()) {
                conversation.runs[index].revision = latest->revision;
                break;
            }
    }
    conversations.insert_or_assign(binding, std::move(conversation));
    if (marker && binding < marker->binding) reopenEnds(marker->binding);
    // The early returns skip this, so the counter moves only when a conversation was put in place.
    ++mutation;
}

// ---- Texts -----------------------------------------------------------------------------------

void TerminalTranscript::evictText(const std::unordered_set<TerminalSegmentID>& keeping) {
    bool evicted = false;
    for (auto& [binding, conversation] : conversations)
        for (auto& [id, item] : conversation.items) {
            if (!item.text) continue;
            if (!keeping.empty() && keeping.contains(item.id)) continue;
            // An item marked as not completed keeps its text, and an absent mark counts as
            // completed. Without a positive part count there would be no pieces to refill the text
            // from.
            if (!item.descriptor.completed.value_or(true) || item.descriptor.parts <= 0) continue;
            item.text.reset();
            // Hidden ranges and the version describe the text, so they go with it.
            item.hidden.clear();
            item.textVersion.reset();
            item.parts.clear();
            evicted = true;
        }
    if (evicted) ++mutation;
}

// Refills one evicted text from its stored pieces. It returns false and changes nothing if the
// item is unknown, its text is already current, or the pieces do not fit the descriptor or cannot
// be assembled.
bool TerminalTranscript::restore(const std::vector<TerminalStoredHistoryPiece>& parts,
                                 const TerminalSegmentID& of) {
    const std::optional<std::uint64_t> binding = this->binding(of.conversation);
    if (!binding) return false;
    Conversation& conversation = conversations.at(*binding);
    auto found = conversation.items.find(of.item);
    if (found == conversation.items.end()) return false;
    Item& item = found->second;
    if (item.hasCurrentText()) return false;
    if (static_cast<std::int64_t>(parts.size()) != item.descriptor.parts) return false;
    for (const TerminalStoredHistoryPiece& piece : parts)
        if (!piece.version || *piece.version != item.descriptor.version || piece.item.id != of.item)
            return false;
    // Assembly runs on a copy, so a failure leaves the item's own parts untouched.
    Item candidate = item;
    candidate.parts.clear();
    for (const TerminalStoredHistoryPiece& piece : parts)
        candidate.parts.try_emplace(piece.part, piece);
    // The first piece of each part number wins, so duplicates show up as a smaller map: pieces 1,
    // 2, 2 pass the first count of three but leave two entries.
    if (static_cast<std::int64_t>(candidate.parts.size()) != item.descriptor.parts) return false;
    std::optional<Assembled> assembled = assemble(candidate);
    if (!assembled) return false;
    item.text = std::move(assembled->text);
    item.hidden = std::move(assembled->hidden);
    item.textVersion = item.descriptor.version;
    item.parts.clear();
    ++mutation;
    return true;
}

std::string TerminalTranscript::visibleText(std::string_view text,
                                            std::vector<TerminalTextRange> hidden) {
    // visible() walks the ranges once from left to right. Given 5 to 8 before 0 to 3, it would
    // already have kept units 0 to 5 and the second range would hide nothing.
    std::sort(hidden.begin(), hidden.end(),
              [](const TerminalTextRange& a, const TerminalTextRange& b) {
                  return std::tie(a.lower, a.upper) < std::tie(b.lower, b.upper);
              });
    hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
    return TerminalTranscriptLayout::visible(text, hidden).text;
}

void TerminalTranscript::reset() {
    conversations.clear();
    retired.clear();
    marker.reset();
    // The counter goes on rising instead of restarting, so a reader comparing it with an earlier
    // value notices the reset.
    ++mutation;
}

}  // namespace corvane::terminal
