// The host's replies taken into a transcript: manifests of segments and prompts, change feeds,
// and pages of text pieces. Every check of a reply runs before its first change.
#include <algorithm>
#include <unordered_set>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/transcript.hpp"

namespace corvane::terminal {

using Edge = TerminalTranscript::Edge;
using Item = TerminalTranscript::Item;
using Conversation = TerminalTranscript::Conversation;
using Run = TerminalTranscript::Run;
using OrderEntry = TerminalTranscript::OrderEntry;
using Applied = TerminalTranscript::Applied;
using Content = TerminalStoredHistoryQuery::Content;

namespace {

constexpr std::int64_t largestSequence = TerminalTranscript::largestSequence;

std::vector<OrderEntry>::iterator orderEntryAtOrAbove(std::vector<OrderEntry>& order,
                                                      std::int64_t sequence) {
    return std::partition_point(order.begin(), order.end(),
                                [&](const OrderEntry& entry) { return entry.sequence < sequence; });
}

// The edge toward a cursor the host gave: none ends the conversation there.
Edge edgeToward(const std::optional<TerminalStoredHistoryCursor>& cursor, std::uint64_t binding) {
    // A cursor within the same binding means more of this conversation, and one with another
    // binding crosses into a neighbouring conversation.
    if (!cursor) return Edge::closed();
    return cursor->binding == binding ? Edge::more(*cursor) : Edge::crossing(*cursor);
}

// The source is taken by value, so only the copy's position changes and its binding, conversation
// and generation carry over. Part 0 stands before a segment, and the largest part behind it.
TerminalStoredHistoryCursor cursorAt(TerminalStoredHistoryCursor source, std::int64_t sequence,
                                     std::int64_t part) {
    source.sequence = sequence;
    source.part = part;
    return source;
}

// Empties an item whose pieces contradict its descriptor or each other.
void awaitDescriptor(Item& item) {
    // Text assembled earlier stays, so the item can still be displayed. The flag makes
    // needsPayload false until a descriptor with another version arrives.
    item.parts.clear();
    item.awaitingDescriptor = true;
}

// Whether a new piece of an item can stand beside one already held.
bool compatible(const TerminalStoredHistoryPiece& piece, const TerminalStoredHistoryPiece& held) {
    if (!piece.visibility && !held.visibility) return true;
    // A piece with visibility and one without cannot belong to the same text, as one of them would
    // leave hidden ranges unreported.
    if (!piece.visibility || !held.visibility) return false;
    if (piece.visibility->length != held.visibility->length) return false;
    const std::int64_t pieceStart = piece.textOffset.value_or(0);
    const std::int64_t heldStart = held.textOffset.value_or(0);
    // Offsets and ranges count UTF-16 units, not bytes of the UTF-8 text, so the length has to be
    // converted. One character outside the basic plane is four bytes but two units.
    const std::int64_t pieceEnd = pieceStart + utf8::utf16Length(piece.item.text);
    const std::int64_t heldEnd = heldStart + utf8::utf16Length(held.item.text);
    const std::int64_t lo = std::max(pieceStart, heldStart);
    const std::int64_t hi = std::min(pieceEnd, heldEnd);
    // Where the spans overlap, both pieces must report the same hidden ranges for the shared
    // stretch. For spans 0 to 10 and 6 to 15, that is 6 to 10.
    if (lo < hi) return piece.visibility->scoped({lo, hi}) == held.visibility->scoped({lo, hi});
    // With a gap between the spans there is nothing to compare; the pieces in between will be
    // checked when they come.
    if (lo > hi) return true;
    // The spans touch: a hidden range running across the seam must be the same on both sides.
    auto across = [lo](const TerminalNativeVisibility& visibility) {
        std::vector<TerminalTextRange> ranges;
        // Both comparisons are strict, so a range that merely ends or starts at the seam is
        // ignored. With the seam at 10, a range from 8 to 12 counts and one from 8 to 10 does not.
        for (const TerminalTextRange& range : visibility.hidden)
            if (range.lower < lo && range.upper > lo) ranges.push_back(range);
        return ranges;
    };
    return across(*piece.visibility) == across(*held.visibility);
}

}  // namespace

// ---- Manifests -------------------------------------------------------------------------------

Applied TerminalTranscript::apply(const TerminalSegmentManifest& manifest,
                                  const TerminalStoredHistoryQuery& query) {
    manifest.validate(owner.session, query);
    // Text arrives as pages through the other overload, so a payload query has no place with a
    // manifest.
    if (query.content == Content::payload) throw TerminalFailure::invalid();
    const std::uint64_t b = manifest.source.binding;
    if (b == 0) throw TerminalFailure::invalid();
    // Under the marker's own binding the reply must describe the same conversation and generation.
    // Anything else was answered before the marker moved.
    if (marker && b == marker->binding &&
        (manifest.source.conversation != marker->conversation ||
         manifest.source.generation != marker->generation))
        throw TerminalFailure::stale();
    // A query without a cursor asks for the newest end, so an answer from below the marker's
    // binding is outdated. With a cursor an older binding is legitimate, since paging back crosses
    // into earlier conversations.
    if (marker && !query.cursor && b < marker->binding) throw TerminalFailure::stale();
    auto existing = conversations.find(b);
    if (existing != conversations.end() &&
        existing->second.source.conversation != manifest.source.conversation)
        throw TerminalFailure::stale();

    Applied applied;
    applied.indexing = manifest.indexing;
    applied.sourceUnavailable = !manifest.sourceAvailable;
    if (existing == conversations.end())
        existing = conversations.emplace(b, freshConversation(manifest.source)).first;
    Conversation& conversation = existing->second;
    if (conversation.source.generation != manifest.source.generation) {
        retire(conversation);
        conversation.source.generation = manifest.source.generation;
        applied.changed = true;
    }
    conversation.indexing = manifest.indexing;
    conversation.sourceAvailable = manifest.sourceAvailable;
    if (manifest.indexing) return applied;

    switch (query.content) {
        case Content::segments:
            applySegments(manifest, query, conversation, applied);
            break;
        // Prompts are a selection and say nothing about the segments between them. They update
        // items but create no run, since a run claims that its whole interval is known.
        case Content::prompts:
            for (const TerminalSegmentDescriptor& descriptor : manifest.items)
                updateDescriptor(descriptor, b, conversation, applied);
            break;
        case Content::changes:
            applyChanges(manifest, query, conversation, applied);
            break;
        case Content::payload:
            break;
    }
    if (applied.changed) ++mutation;
    return applied;
}

void TerminalTranscript::updateDescriptor(const TerminalSegmentDescriptor& descriptor,
                                          std::uint64_t binding, Conversation& conversation,
                                          Applied& applied) {
    TerminalSegmentID id{conversation.source.conversation, descriptor.id};
    auto [found, created] = conversation.items.try_emplace(descriptor.id);
    Item& item = found->second;
    if (created) {
        item.id = id;
        item.descriptor = descriptor;
        item.binding = binding;
        // A segment seen before the generation changed gets its text back together with the
        // version it belongs to. If that still equals the descriptor's version, nothing has to be
        // fetched; if not, the old text is shown until the new one is assembled.
        if (auto old = retired.find(id); old != retired.end()) {
            if (old->second.text) {
                item.text = std::move(old->second.text);
                item.hidden = std::move(old->second.hidden);
                item.textVersion = std::move(old->second.textVersion);
            }
            retired.erase(old);
        }
        conversation.insertOrder(descriptor.sequence, descriptor.id);
    } else {
        // An unchanged descriptor must not mark anything as changed, so that applying the same
        // manifest again causes no updates for its items.
        if (item.descriptor == descriptor) return;
        // This has to run before the descriptor is overwritten, because the old sequence is needed
        // to find the entry. The id is compared as another item may already occupy that place.
        if (item.descriptor.sequence != descriptor.sequence) {
            auto entry = orderEntryAtOrAbove(conversation.order, item.descriptor.sequence);
            if (entry != conversation.order.end() && entry->id == descriptor.id)
                conversation.order.erase(entry);
            conversation.insertOrder(descriptor.sequence, descriptor.id);
        }
        // Pieces of the old version cannot be combined with the new one, and a new version is what
        // an item awaiting its descriptor needs to be fetched again. The old text stays for
        // display.
        if (item.descriptor.version != descriptor.version) {
            item.parts.clear();
            item.awaitingDescriptor = false;
        }
        item.descriptor = descriptor;
    }
    applied.descriptors.insert(std::move(id));
    applied.changed = true;
    applied.touch(binding, {descriptor.sequence, descriptor.sequence});
}

void TerminalTranscript::applySegments(const TerminalSegmentManifest& manifest,
                                       const TerminalStoredHistoryQuery& query,
                                       Conversation& conversation, Applied& applied) {
    const std::uint64_t b = manifest.source.binding;
    std::int64_t lo = manifest.lower;
    std::int64_t hi = manifest.upper;
    const TerminalStoredHistoryCursor* paging = nullptr;
    // Only a cursor within this binding and with a generation can stretch the interval. A cursor
    // from a neighbouring conversation has a sequence that means nothing here.
    if (query.cursor && query.cursor->binding == b && !query.cursor->generation.empty()) {
        const std::int64_t c = query.cursor->sequence;
        const bool empty = manifest.items.empty();
        if (query.newer) {
            // The host found nothing between the cursor and its first item, so that gap counts as
            // covered too. With the cursor at 10 and a manifest from 14 to 20, the run becomes 11
            // to 20 and joins one that ends at 10. The check for the largest sequence keeps c + 1
            // from overflowing.
            if (c != largestSequence && c + 1 < lo) lo = c + 1;
            if (empty) hi = std::max(hi, lo);
        } else {
            // The mirror case for paging back: with the cursor at 10 and a manifest from 2 to 7,
            // the run becomes 2 to 9 and so joins one that starts at 10.
            if (c >= 1 && hi < c - 1) hi = c - 1;
            if (empty) lo = std::min(lo, hi);
        }
        paging = &*query.cursor;
    }
    const std::int64_t lower = lo;
    const std::int64_t upper = std::max(lo, hi);

    // Items of the interval that the manifest no longer lists are gone.
    std::unordered_set<std::string_view> listed;
    for (const TerminalSegmentDescriptor& descriptor : manifest.items)
        listed.insert(descriptor.id);
    // The ids are collected first because removeItem erases from the same order that this loop
    // walks.
    std::vector<std::string> vanished;
    for (auto entry = orderEntryAtOrAbove(conversation.order, lower);
         entry != conversation.order.end() && entry->sequence <= upper; ++entry)
        if (!listed.contains(entry->id)) vanished.push_back(entry->id);
    for (std::string& id : vanished) {
        conversation.removeItem(id);
        applied.descriptors.insert({conversation.source.conversation, std::move(id)});
        applied.changed = true;
    }

    for (const TerminalSegmentDescriptor& descriptor : manifest.items)
        updateDescriptor(descriptor, b, conversation, applied);

    Run run;
    run.lower = lower;
    run.upper = upper;
    run.revision = manifest.revision;
    if (paging && query.newer) {
        // The side facing the cursor gets a provisional edge just before the first segment. If the
        // page joins the run it was fetched from, merge replaces this edge with that run's own.
        run.before = Edge::more(cursorAt(manifest.source, lower, 0));
        run.after = edgeToward(manifest.newer, b);
    } else if (paging) {
        run.before = edgeToward(manifest.older, b);
        run.after = Edge::more(cursorAt(manifest.source, upper, largestSequence));
    } else {
        run.before = edgeToward(manifest.older, b);
        run.after = edgeToward(manifest.newer, b);
    }
    // From here on the run has its merged bounds, while lower and upper still describe the
    // interval of this reply.
    std::vector<std::int64_t> bounds = merge(run, conversation);

    // A new live end re-opens every other one.
    if (run.after.isClosed()) {
        for (Run& other : conversation.runs) {
            // Runs have distinct lower bounds after the merge, so an equal one identifies the
            // merged run itself, which must stay closed.
            if (!other.after.isClosed() || other.lower == run.lower) continue;
            other.after = Edge::more(cursorAt(conversation.source, other.upper, largestSequence));
            bounds.push_back(other.upper);
        }
    }
    applied.touch(b, {lower, upper});
    bounds.push_back(run.lower);
    bounds.push_back(run.upper);
    // Edges may have changed at each old and new bound, so these are touched as single points. If
    // 11 to 20 joins 1 to 10, the interval 11 to 20 is touched, then the points 1, 10, 1 and 20.
    for (std::int64_t bound : bounds)
        applied.touch(b, {bound, bound});
    applied.changed = true;
}

// The run is widened in place to take in each held run that overlaps or adjoins it, and is then
// stored. The bounds of the absorbed runs are returned so that the caller can touch them. One pass
// is enough as long as the held runs are already apart from each other.
std::vector<std::int64_t> TerminalTranscript::merge(Run& run, Conversation& conversation) {
    std::vector<std::int64_t> absorbed;
    std::vector<Run> kept;
    kept.reserve(conversation.runs.size() + 1);
    for (Run& other : conversation.runs) {
        // The largest bound never joins: its + 1 does not exist.
        const bool apart = other.upper == largestSequence || other.upper + 1 < run.lower ||
                           run.upper == largestSequence || run.upper + 1 < other.lower;
        // Adjoining runs join as well: 1 to 10 and 11 to 20 become 1 to 20, whereas 1 to 10 and 12
        // to 20 stay apart because 11 is unknown.
        if (apart) {
            kept.push_back(std::move(other));
            continue;
        }
        absorbed.push_back(other.lower);
        absorbed.push_back(other.upper);
        // An edge belongs to its bound, so both are taken over together. With equal bounds the
        // edge of the incoming run stands, being the more recent answer.
        if (other.lower < run.lower) {
            run.lower = other.lower;
            run.before = other.before;
        }
        if (run.upper < other.upper) {
            run.upper = other.upper;
            run.after = other.after;
        }
        // A merged run is only as up to date as its oldest portion. Joining revisions 5 and 8
        // gives 5, so changes after 5 are still asked for throughout.
        run.revision = std::min(run.revision, other.revision);
    }
    kept.push_back(run);
    // closedIndex depends on this order to find the highest closed run.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Run& a, const Run& b) { return a.lower < b.lower; });
    conversation.runs = std::move(kept);
    return absorbed;
}

// ---- Change feeds ----------------------------------------------------------------------------

void TerminalTranscript::applyChanges(const TerminalSegmentManifest& manifest,
                                      const TerminalStoredHistoryQuery& query,
                                      Conversation& conversation, Applied& applied) {
    if (!query.since) return;
    const std::uint64_t since = *query.since;
    const std::uint64_t b = manifest.source.binding;
    // A change outside everything held is passed over. Taking it in would leave a lone item in a
    // stretch that no run vouches for.
    auto covered = [&](const TerminalSegmentDescriptor& descriptor) {
        return conversation.items.contains(descriptor.id) ||
               conversation.run(descriptor.sequence) != nullptr;
    };
    const std::optional<std::size_t> live = conversation.closedIndex();
    // Without a live end there is no revision to advance, so the feed can only refresh what is
    // already known.
    if (!live) {
        for (const TerminalSegmentDescriptor& descriptor : manifest.items)
            if (covered(descriptor)) updateDescriptor(descriptor, b, conversation, applied);
        return;
    }
    const std::uint64_t knownRevision = conversation.runs[*live].revision;
    // The feed must connect to what is known. With the live run at 7, a feed since 9 may have
    // missed changes and is dropped, as is one that ends before 7. A feed since 5 that ends at 12
    // is taken.
    if (knownRevision < since || manifest.revision < knownRevision) return;

    bool extended = false;
    for (const TerminalSegmentDescriptor& descriptor : manifest.items) {
        // The bound is read anew for each item, because an earlier item of the same feed may have
        // moved it.
        const std::int64_t upper = conversation.runs[*live].upper;
        const bool beyond = descriptor.sequence > upper;
        if (beyond || covered(descriptor)) updateDescriptor(descriptor, b, conversation, applied);
        if (beyond) {
            // The live run is closed, so an item beyond it simply extends the conversation, and
            // the stretch from the old end to the new one becomes covered.
            applied.touch(b, {upper, descriptor.sequence});
            conversation.runs[*live].upper = descriptor.sequence;
            extended = true;
        }
    }
    // The feed brings a run up to date only if it starts no later than the run's own revision.
    // Older runs keep theirs, since changes before the feed's start are still unknown to them.
    for (Run& run : conversation.runs)
        if (run.revision >= since) run.revision = std::max(run.revision, manifest.revision);

    const Run& liveRun = conversation.runs[*live];
    const bool revisionMoved = liveRun.revision != knownRevision;
    if (!revisionMoved && !extended) return;
    applied.touch(b, {liveRun.upper, liveRun.upper});
    applied.changed = true;
    if (!extended) return;

    // The copy is needed because liveRun refers to the element erased next. The run is taken out
    // so that merge does not meet it as one of the held runs; merge stores it again, joined with
    // whatever its new end has reached.
    Run moved = liveRun;
    conversation.runs.erase(conversation.runs.begin() + static_cast<std::ptrdiff_t>(*live));
    for (std::int64_t bound : merge(moved, conversation))
        applied.touch(b, {bound, bound});
}

// ---- Pages of text ---------------------------------------------------------------------------

Applied TerminalTranscript::apply(const TerminalStoredHistoryPage& page,
                                  const TerminalStoredHistoryQuery& query) {
    if (query.content != Content::payload || !query.items) throw TerminalFailure::invalid();
    page.validate(query, owner.session);
    const std::uint64_t b = page.source.binding;
    if (marker && b == marker->binding &&
        (page.source.conversation != marker->conversation ||
         page.source.generation != marker->generation))
        throw TerminalFailure::stale();
    auto found = conversations.find(b);
    // A page never creates a conversation. Its pieces mean something only beside descriptors of
    // the same generation, so one that does not match what is held is rejected whole.
    if (found == conversations.end() ||
        found->second.source.conversation != page.source.conversation ||
        found->second.source.generation != page.source.generation)
        throw TerminalFailure::stale();
    Conversation& conversation = found->second;

    Applied applied;
    applied.indexing = page.indexing;
    applied.sourceUnavailable = !page.sourceAvailable;
    applied.partsSource = conversation.source;
    bool changed = false;
    for (const TerminalStoredHistoryPiece& piece : page.pieces) {
        auto known = conversation.items.find(piece.item.id);
        // The item may have been removed since the query was sent.
        if (known == conversation.items.end()) continue;
        Item& item = known->second;
        const TerminalSegmentDescriptor& descriptor = item.descriptor;
        if (!piece.version || *piece.version != descriptor.version ||
            piece.sequence != descriptor.sequence || piece.parts != descriptor.parts) {
            // An item already emptied is not counted as changed again, so repeated mismatches do
            // not raise the mutation count.
            if (item.parts.empty() && item.awaitingDescriptor) continue;
            awaitDescriptor(item);
            changed = true;
            continue;
        }
        if (descriptor.parts == 0) continue;
        // The text is already assembled for this version, so a late duplicate is dropped rather
        // than starting a new collection of parts.
        if (item.text && item.textVersion == descriptor.version) continue;
        // The same part may arrive twice. An equal copy is harmless, but a different one under the
        // same version means that neither can be relied on.
        if (auto held = item.parts.find(piece.part); held != item.parts.end()) {
            if (held->second == piece) continue;
            awaitDescriptor(item);
            changed = true;
            continue;
        }
        // The new piece is compared with every part held, not just its neighbours, because parts
        // may arrive in any order.
        const bool conflict =
            std::any_of(item.parts.begin(), item.parts.end(),
                        [&](const auto& held) { return !compatible(piece, held.second); });
        if (conflict) {
            awaitDescriptor(item);
            changed = true;
            continue;
        }
        item.parts.emplace(piece.part, piece);
        changed = true;
        // Assembly waits for the full count. The keys are distinct, so with three parts expected
        // the third one stored triggers it.
        if (static_cast<std::int64_t>(item.parts.size()) != descriptor.parts) continue;
        if (std::optional<Assembled> assembled = assemble(item)) {
            item.text = std::move(assembled->text);
            item.hidden = std::move(assembled->hidden);
            item.textVersion = descriptor.version;
            // Parts are handed on only for a segment that is finished; a descriptor that does not
            // say counts as finished. They are copied out before the clear below, after which the
            // text is held only in its assembled form.
            if (descriptor.completed.value_or(true))
                for (auto& [index, held] : item.parts)
                    applied.completedParts.push_back(held);
            item.parts.clear();
            applied.texts.insert(item.id);
        } else {
            awaitDescriptor(item);
        }
    }
    if (changed) {
        applied.changed = true;
        ++mutation;
    }
    return applied;
}

// Joins the parts in order and checks that they form one consistent text. Any contradiction yields
// null, upon which the caller empties the item and waits for a new descriptor.
std::optional<TerminalTranscript::Assembled> TerminalTranscript::assemble(const Item& item) {
    const TerminalSegmentDescriptor& descriptor = item.descriptor;
    Assembled assembled;
    std::int64_t offset = 0;
    std::optional<std::int64_t> visibleLength;
    for (std::int64_t index = 0; index < descriptor.parts; ++index) {
        auto held = item.parts.find(index);
        if (held == item.parts.end()) return std::nullopt;
        const TerminalStoredHistoryPiece& piece = held->second;
        // Each piece must begin exactly where the previous one ended. With lengths 5 and 3 the
        // offsets must be 0 and 5. A missing offset counts as 0, so it fits only while nothing but
        // empty text precedes it.
        if (piece.textOffset.value_or(0) != offset) return std::nullopt;
        assembled.text += piece.item.text;
        offset += utf8::utf16Length(piece.item.text);
        if (piece.visibility) {
            // The length states the size of the whole text, not of the piece, so all pieces that
            // give one must agree, and the sum is compared with it after the loop.
            if (visibleLength && *visibleLength != piece.visibility->length) return std::nullopt;
            visibleLength = piece.visibility->length;
            assembled.hidden.insert(assembled.hidden.end(), piece.visibility->hidden.begin(),
                                    piece.visibility->hidden.end());
        }
    }
    if (visibleLength && offset != *visibleLength) return std::nullopt;
    // The descriptor announces hidden text but no piece says where it is. Accepting the text would
    // display what is meant to be hidden.
    if (!visibleLength && descriptor.hasHiddenText.value_or(false)) return std::nullopt;
    auto byLower = [](const TerminalTextRange& a, const TerminalTextRange& b) {
        return std::tie(a.lower, a.upper) < std::tie(b.lower, b.upper);
    };
    // A hidden range across a seam is reported by both pieces. Sorting puts the equal copies side
    // by side, which unique needs in order to drop one of them.
    std::sort(assembled.hidden.begin(), assembled.hidden.end(), byLower);
    assembled.hidden.erase(std::unique(assembled.hidden.begin(), assembled.hidden.end()),
                           assembled.hidden.end());
    std::int64_t previousEnd = 0;
    for (const TerminalTextRange& range : assembled.hidden) {
        // Ranges must lie within the text and not overlap, though they may touch: 2 to 6 followed
        // by 6 to 8 passes, 2 to 6 followed by 4 to 8 does not. Starting from 0 also rejects a
        // negative lower bound.
        if (range.lower < previousEnd || range.upper > offset) return std::nullopt;
        previousEnd = range.upper;
    }
    return assembled;
}

}  // namespace corvane::terminal
