// The transcript's data model, lookups and helpers, and the transcript source it follows.
#include "corvane/terminal/transcript.hpp"

#include <algorithm>
#include <array>

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {

using Edge = TerminalTranscript::Edge;
using Item = TerminalTranscript::Item;
using Conversation = TerminalTranscript::Conversation;
using Run = TerminalTranscript::Run;
using OrderEntry = TerminalTranscript::OrderEntry;

namespace {

// The first entry of `order` whose sequence is not below `sequence`.
std::vector<OrderEntry>::iterator firstAtOrAbove(std::vector<OrderEntry>& order,
                                                 std::int64_t sequence) {
    // The search is binary, so it relies on the order being ascending by sequence. It yields end()
    // when every entry is lower, and callers check for that before reading the entry.
    return std::partition_point(order.begin(), order.end(),
                                [&](const OrderEntry& entry) { return entry.sequence < sequence; });
}

}  // namespace

// ---- Item ------------------------------------------------------------------------------------

bool Item::hasCurrentText() const {
    // A segment with no parts has the empty text by definition, so it counts as current without
    // anything having been fetched.
    if (descriptor.parts == 0) return true;
    // Text may outlive the version it was assembled for. Only a match with the descriptor's
    // version makes it current.
    return text && textVersion && *textVersion == descriptor.version;
}

// An item whose pieces contradicted its descriptor is not asked for again until updateDescriptor
// sees a new version and clears the flag. Without that condition the same contradictory pieces
// would be requested over and over.
bool Item::needsPayload() const {
    return descriptor.parts >= 1 && !hasCurrentText() && !awaitingDescriptor;
}

std::optional<std::string> Item::displayText() const {
    if (descriptor.parts == 0) return std::string();
    // This may be text of an earlier version, which stays on show until its replacement is
    // assembled. Null means that no text has been assembled yet, unlike the empty string above.
    return text;
}

std::vector<TerminalTextRange> Item::displayHidden() const {
    if (descriptor.parts == 0) return {};
    return hidden;
}

std::size_t Item::retainedBytes() const {
    std::size_t bytes = text ? text->size() : 0;
    // Pieces waiting for the rest of their segment count too, so a half-fetched item is not
    // reported as free. Hidden ranges are left out.
    for (const auto& [index, piece] : parts)
        bytes += piece.item.text.size();
    return bytes;
}

// ---- Conversation ----------------------------------------------------------------------------

const Run* Conversation::run(std::int64_t containing) const {
    for (const Run& candidate : runs)
        if (candidate.contains(containing)) return &candidate;
    return nullptr;
}

std::optional<std::size_t> Conversation::closedIndex() const {
    // Scanning from the back finds the closed run with the highest bounds, because merge keeps
    // runs ascending by lower bound. Testing before the decrement lets the unsigned index stop at
    // zero and handles an empty list.
    for (std::size_t index = runs.size(); index-- > 0;)
        if (runs[index].after.isClosed()) return index;
    return std::nullopt;
}

// The closed run is the live end of the conversation, so its revision tells how far the newest
// coverage is up to date. Without a closed run there is no such revision.
std::optional<std::uint64_t> Conversation::coverageRevision() const {
    if (auto index = closedIndex()) return runs[*index].revision;
    return std::nullopt;
}

std::vector<std::string> Conversation::ids(const Run& in) const {
    std::vector<std::string> found;
    auto entry = std::partition_point(order.begin(), order.end(),
                                      [&](const OrderEntry& e) { return e.sequence < in.lower; });
    // Both bounds are inclusive. With entries at 3, 5 and 9, a run from 4 to 9 yields the ids at 5
    // and 9.
    for (; entry != order.end() && entry->sequence <= in.upper; ++entry)
        found.push_back(entry->id);
    return found;
}

void Conversation::insertOrder(std::int64_t sequence, const std::string& id) {
    auto entry = firstAtOrAbove(order, sequence);
    // A sequence has one entry at most: a second id at the same sequence takes the place over
    // instead of being added beside the first.
    if (entry != order.end() && entry->sequence == sequence)
        entry->id = id;
    else
        order.insert(entry, OrderEntry{sequence, id});
}

// The id is read again after the item is erased, so it must not refer to the string stored in that
// item.
void Conversation::removeItem(const std::string& id) {
    auto found = items.find(id);
    if (found == items.end()) return;
    // The sequence has to be copied out before the erase, since it is the only way to find the
    // entry in the order.
    const std::int64_t sequence = found->second.descriptor.sequence;
    items.erase(found);
    auto entry = firstAtOrAbove(order, sequence);
    // Another item may have taken over this sequence through insertOrder. Its entry must stay,
    // hence the comparison of ids.
    if (entry != order.end() && entry->id == id) order.erase(entry);
}

std::set<std::string> Conversation::currentActions() const {
    using Kind = TerminalSemanticItem::Kind;
    using Role = TerminalSemanticItem::ActivityRole;
    std::set<std::string> actions;
    for (const auto& [id, item] : items) {
        const TerminalSegmentDescriptor& d = item.descriptor;
        // Replaced versions are left out, and an activity without a role counts as an action.
        if (d.kind == Kind::activity && !d.previousVersion &&
            (!d.activityRole || *d.activityRole == Role::action))
            actions.insert(item.id.item);
    }
    return actions;
}

// Ranges are only appended, so those of one binding may overlap or repeat.
void TerminalTranscript::Applied::touch(std::uint64_t binding, SequenceRange range) {
    touched[binding].push_back(range);
}

// ---- Edge ------------------------------------------------------------------------------------

namespace {

// toJson uses the numeric value of a case as an index here, so the entries must stand in the order
// of the enum's values. The strings are the keys of the encoded form.
constexpr std::array edgeCases{std::pair{Edge::Case::more, std::string_view("more")},
                               std::pair{Edge::Case::crossing, std::string_view("crossing")},
                               std::pair{Edge::Case::closed, std::string_view("closed")}};

}  // namespace

Edge Edge::fromJson(json::Value value) {
    const std::size_t index = json::findSingleCase(value, edgeCases);
    const Case kind = edgeCases[index].first;
    // A closed edge carries no cursor, so whatever its payload holds is not looked at.
    if (kind == Case::closed) return closed();
    const std::string_view key = edgeCases[index].second;
    const json::Value payload = *value.find(key);
    const std::optional<json::Value> cursor = payload.find("_0");
    if (!cursor || cursor->isNull())
        throw json::DecodeError("required member is missing", std::string(key) + "._0");
    try {
        return {kind, json::decodeValue<TerminalStoredHistoryCursor>(*cursor)};
    } catch (const json::DecodeError& error) {
        // The inner path is relative to the cursor, so the outer key is put in front. A fault at
        // "sequence" in a "more" edge is reported at "more._0.sequence", and one with an empty
        // path at "more._0".
        throw json::DecodeError(
            error.reason(),
            std::string(key) + "._0" + (error.path().empty() ? "" : ".") + error.path());
    }
}

void Edge::toJson(json::Writer& writer) const {
    writer.beginObject();
    writer.key(edgeCases[static_cast<std::size_t>(kind)].second);
    writer.beginObject();
    // A closed edge still writes an empty object under its key, giving {"closed":{}}, so all three
    // cases have the same outer shape.
    if (kind != Case::closed) {
        writer.key("_0");
        json::encodeInto(writer, cursor);
    }
    writer.endObject();
    writer.endObject();
}

// ---- Lookups ---------------------------------------------------------------------------------

std::vector<std::uint64_t> TerminalTranscript::bindings() const {
    std::vector<std::uint64_t> keys;
    keys.reserve(conversations.size());
    for (const auto& [binding, conversation] : conversations)
        keys.push_back(binding);
    return keys;
}

std::optional<std::uint64_t> TerminalTranscript::currentBinding() const {
    // The marker names the conversation being followed and wins over what is held, even when
    // nothing is held under its binding yet. Without a marker the highest binding is taken as
    // current.
    if (marker) return marker->binding;
    if (conversations.empty()) return std::nullopt;
    return conversations.rbegin()->first;
}

const Conversation* TerminalTranscript::conversation(std::uint64_t binding) const {
    auto found = conversations.find(binding);
    return found == conversations.end() ? nullptr : &found->second;
}

std::optional<std::uint64_t> TerminalTranscript::binding(std::string_view ofConversation) const {
    // Conversations are kept by ascending binding, so the first match is the lowest.
    for (const auto& [binding, conversation] : conversations)
        if (conversation.source.conversation == ofConversation) return binding;
    return std::nullopt;
}

// Only the lowest binding that carries the conversation is searched. An item held solely under a
// higher binding of the same conversation is not found.
const Item* TerminalTranscript::item(const TerminalSegmentID& id) const {
    auto binding = this->binding(id.conversation);
    if (!binding) return nullptr;
    const Conversation& conversation = conversations.at(*binding);
    auto found = conversation.items.find(id.item);
    return found == conversation.items.end() ? nullptr : &found->second;
}

const Item* TerminalTranscript::retiredItem(const TerminalSegmentID& id) const {
    auto found = retired.find(id);
    return found == retired.end() ? nullptr : &found->second;
}

// Retired items are not part of this sum.
std::size_t TerminalTranscript::retainedTextBytes() const {
    std::size_t bytes = 0;
    for (const auto& [binding, conversation] : conversations)
        for (const auto& [id, item] : conversation.items)
            bytes += item.retainedBytes();
    return bytes;
}

std::optional<std::uint64_t> TerminalTranscript::unacknowledgedRevision() const {
    if (!marker) return std::nullopt;
    const Conversation* current = conversation(marker->binding);
    if (!current || current->source.generation != marker->generation) return std::nullopt;
    auto live = current->closedIndex();
    // The marker's revision is returned while the live run lags behind it. With the live run at 7
    // and the marker at 9 the answer is 9; once the run reaches 9 it is null. It is also null
    // without a live run, as there is nothing to compare.
    if (!live || current->runs[*live].revision >= marker->revision) return std::nullopt;
    return marker->revision;
}

// ---- Transcript sources ----------------------------------------------------------------------

Conversation TerminalTranscript::freshConversation(
    const TerminalStoredHistoryCursor& source) const {
    Conversation fresh;
    fresh.source = source;
    fresh.indexing = false;
    fresh.sourceAvailable = true;
    return fresh;
}

TerminalTranscript::MarkerChange TerminalTranscript::receive(
    const TerminalTranscriptSource& source) {
    source.validate();
    // An identical marker leaves everything alone, the mutation count included, so repeated
    // announcements cost observers nothing.
    if (marker && *marker == source) return MarkerChange::none;

    const std::optional<TerminalTranscriptSource> previous = std::move(marker);
    marker = source;
    ++mutation;
    const std::uint64_t b = source.binding;

    auto existing = conversations.find(b);
    if (existing != conversations.end()) {
        Conversation& current = existing->second;
        if (current.source.conversation != source.conversation) {
            // A different conversation under the same binding replaces all that was held there,
            // and none of its items go to the retired store.
            current = freshConversation(source.cursor(owner.session));
            current.indexing = source.indexing;
            current.sourceAvailable = source.sourceAvailable;
            reopenEnds(b);
            return MarkerChange::conversation;
        }
        if (current.source.generation != source.generation) {
            retire(current);
            current.source.generation = source.generation;
            current.indexing = source.indexing;
            current.sourceAvailable = source.sourceAvailable;
            reopenEnds(b);
            return MarkerChange::generation;
        }
        // The comparison has to come before the two assignments below, which overwrite the old
        // status.
        const bool statusChanged = current.indexing != source.indexing ||
                                   current.sourceAvailable != source.sourceAvailable;
        current.indexing = source.indexing;
        current.sourceAvailable = source.sourceAvailable;
        reopenEnds(b);
        // The conversation was already held, but the marker pointed elsewhere or did not exist, so
        // to the caller this is a switch of conversation even if its contents are unchanged.
        if (!previous || previous->binding != b) return MarkerChange::conversation;
        if (previous->revision != source.revision) return MarkerChange::revision;
        return statusChanged ? MarkerChange::status : MarkerChange::none;
    }

    const bool olderBindingHeld = !conversations.empty() && conversations.begin()->first < b;
    Conversation& fresh = conversations[b] = freshConversation(source.cursor(owner.session));
    fresh.indexing = source.indexing;
    fresh.sourceAvailable = source.sourceAvailable;
    reopenEnds(b);
    // Without an earlier marker, the first source counts as a switch only if an older binding is
    // already held. Otherwise it is reported as a mere new revision.
    if (previous) return MarkerChange::conversation;
    return olderBindingHeld ? MarkerChange::conversation : MarkerChange::revision;
}

void TerminalTranscript::retire(Conversation& conversation) {
    // Only items with assembled text are worth keeping, since updateDescriptor takes back nothing
    // but the text, its hidden ranges and its version.
    for (const auto& [id, item] : conversation.items)
        if (item.text) retired.insert_or_assign(item.id, item);
    if (retired.size() > maximumRetired) {
        std::vector<const Item*> byAge;
        byAge.reserve(retired.size());
        for (const auto& [id, item] : retired)
            byAge.push_back(&item);
        // Lowest sequences leave first; the id breaks ties so that hash order never decides.
        std::sort(byAge.begin(), byAge.end(), [](const Item* a, const Item* b) {
            return std::tie(a->descriptor.sequence, a->id) <
                   std::tie(b->descriptor.sequence, b->id);
        });
        std::vector<TerminalSegmentID> leaving;
        // The ids are gathered first and erased afterwards. Erasing here would shrink the size
        // that bounds this loop and stop it early. With a limit of 4 and 6 items held, the two
        // lowest sequences leave.
        for (std::size_t index = 0; index < retired.size() - maximumRetired; ++index)
            leaving.push_back(byAge[index]->id);
        for (const TerminalSegmentID& id : leaving)
            retired.erase(id);
    }
    conversation.runs.clear();
}

// Once a newer binding exists, an older conversation no longer ends the transcript, so its closed
// ends must lead onward again. The loop may stop at the first binding not below the given one
// because the map is ascending.
void TerminalTranscript::reopenEnds(std::uint64_t before) {
    for (auto& [binding, conversation] : conversations) {
        if (binding >= before) break;
        for (Run& run : conversation.runs) {
            if (!run.after.isClosed()) continue;
            TerminalStoredHistoryCursor cursor = conversation.source;
            cursor.sequence = run.upper;
            // The largest part places the cursor behind every part of the last covered segment, so
            // that paging newer resumes with the next sequence.
            cursor.part = largestSequence;
            run.after = Edge::more(std::move(cursor));
        }
    }
}

}  // namespace corvane::terminal

// The version and the text offset are plain arguments here, so a piece built this way always has
// both set. Only the visibility may be absent. Nothing is validated.
corvane::terminal::TerminalStoredHistoryPiece
corvane::terminal::TerminalStoredHistoryPiece::transcriptPart(
    std::int64_t sequence, std::int64_t part, std::int64_t parts, TerminalSemanticItem item,
    bool previousVersion, Bytes version, std::int64_t textOffset,
    std::optional<TerminalNativeVisibility> visibility) {
    TerminalStoredHistoryPiece piece;
    piece.sequence = sequence;
    piece.part = part;
    piece.parts = parts;
    piece.item = std::move(item);
    piece.previousVersion = previousVersion;
    piece.version = std::move(version);
    piece.textOffset = textOffset;
    piece.visibility = std::move(visibility);
    return piece;
}
