/*
 * Decodes stored-history queries and checks the payload pages that answer them. Decoding parses
 * the JSON, then checks which fields may go together for the requested content, and last the
 * cursor's shape. Page validation compares the page with the query and session that asked for it,
 * then walks the pieces in order, having each one check its own visibility first. Broken rules
 * throw: a page for another conversation or generation than the cursor's is stale, other
 * violations are invalid. The hash at the end lets cursors serve as keys in unordered containers.
 */
#include "corvane/terminal/stored_history.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/segment_manifest.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {
namespace {

using Content = TerminalStoredHistoryQuery::Content;
using Kind = TerminalSemanticItem::Kind;

// The number of UTF-16 code units of the text; each ill-formed byte counts as one unit, as it
// becomes one replacement character.
std::int64_t storedHistoryUtf16Length(std::string_view text) {
    // For example, "a", "€" and an emoji above U+FFFF give 1 + 1 + 2 = 4 units. On a decoding
    // failure the index is moved by one byte here, so the loop always advances.
    std::int64_t units = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        auto scalar = utf8::decodeNext(text, index);
        if (!scalar) ++index;
        units += scalar && *scalar >= 0x10000 ? 2 : 1;
    }
    return units;
}

// Comparing with the re-printed form refuses other spellings of the same UUID, so that session
// identifiers can be compared as plain strings.
bool canonicalSessionID(std::string_view text) {
    auto parsed = Uuid::parse(text);
    return parsed && parsed->text() == text;
}

// Steps 6 and 7 of decoding: the cursor's own shape.
void checkQueryCursor(const TerminalStoredHistoryCursor& cursor, Content content) {
    // The generation may be empty, as in cursors that lead into a neighbouring conversation;
    // otherwise it only has to parse as a UUID.
    if (!canonicalSessionID(cursor.session) ||
        !TerminalSession::validConversationID(cursor.conversation) ||
        (!cursor.generation.empty() && !Uuid::parse(cursor.generation)))
        throw TerminalFailure::invalid();
    // Only these two contents use the position. For the others, decoding has already required both
    // numbers to be 0.
    if ((content == Content::segments || content == Content::prompts) &&
        (cursor.sequence < 0 || cursor.part < 0))
        throw TerminalFailure::invalid();
}

void checkQueryItems(const std::vector<std::string>& items) {
    if (items.empty() || items.size() > TerminalStoredHistoryQuery::maximumItems)
        throw TerminalFailure::invalid();
    // Holds views into the caller's strings, which outlive the set. A repeated identifier fails to
    // insert and makes the query invalid.
    std::set<std::string_view> seen;
    for (const std::string& item : items) {
        if (item.empty() || item.size() > TerminalStoredHistoryQuery::maximumItemIDBytes ||
            !seen.insert(item).second)
            throw TerminalFailure::invalid();
    }
}

}  // namespace

Bytes TerminalStoredHistoryQuery::encoded() const {
    json::EncodeOptions options;
    // Sorted keys give equal queries the same bytes.
    options.sortKeys = true;
    std::string text = json::encode(*this, options);
    return Bytes(text.begin(), text.end());
}

TerminalStoredHistoryQuery TerminalStoredHistoryQuery::decode(ByteView text) {
    // The size is tested before parsing, so oversized input costs no parsing work.
    if (text.size() > maximumEncodedBytes) throw TerminalFailure::invalid();
    // Parse and shape failures pass on as they are: the dispatcher answers them differently.
    auto query = json::decode<TerminalStoredHistoryQuery>(asText(text));

    // Each content has its own required field: changes need a revision to start from, payload
    // needs item identifiers, and segments and prompts accept neither.
    switch (query.content) {
        case Content::segments:
        case Content::prompts:
            if (query.since || query.items) throw TerminalFailure::invalid();
            break;
        case Content::changes:
            if (!query.since || query.items) throw TerminalFailure::invalid();
            break;
        case Content::payload:
            if (query.since || !query.items) throw TerminalFailure::invalid();
            checkQueryItems(*query.items);
            break;
    }
    if (query.fromPart && (!query.items || *query.fromPart < 0)) throw TerminalFailure::invalid();

    // Here the cursor only names the conversation, so it is required and must stand at 0, 0, the
    // same position the replies to these queries use as their source.
    if (query.content == Content::changes || query.content == Content::payload) {
        if (!query.cursor || query.newer || query.cursor->sequence != 0 || query.cursor->part != 0)
            throw TerminalFailure::invalid();
    } else if (!query.cursor) {
        // A manifest query without a cursor is complete: it starts at the newest conversation.
        return query;
    }
    checkQueryCursor(*query.cursor, query.content);
    return query;
}

std::optional<TerminalSegmentDescriptor> TerminalStoredHistoryPiece::segmentDescriptor() const {
    // A descriptor must carry a version, so a piece without one yields none.
    if (!version) return std::nullopt;
    TerminalSegmentDescriptor descriptor;
    descriptor.id = item.id;
    descriptor.sequence = sequence;
    descriptor.parts = parts;
    descriptor.kind = item.kind;
    descriptor.previousVersion = previousVersion;
    descriptor.completed = item.completed;
    descriptor.version = *version;
    if (visibility) descriptor.hasHiddenText = true;
    descriptor.activityRole = item.activityRole;
    descriptor.actionID = item.actionID;
    descriptor.summary = item.summary;
    return descriptor;
}

// An activity without a role counts as an action. A piece that has a previous version does not.
bool TerminalStoredHistoryPiece::isActivityAction() const {
    return item.kind == Kind::activity &&
           (!item.activityRole ||
            item.activityRole == TerminalSemanticItem::ActivityRole::action) &&
           !previousVersion;
}

bool TerminalStoredHistoryPiece::visible(
    TerminalDetail level, const std::set<std::string, std::less<>>& knownActions) const {
    if (!includes(level, item.kind, previousVersion, item.activityRole)) return false;
    // At the activity level, a piece that belongs to another action is left out when that action
    // is known, and shown when it is not, so it does not vanish along with a missing action.
    return level != TerminalDetail::activity || !item.actionID || *item.actionID == item.id ||
           !knownActions.contains(*item.actionID);
}

void TerminalStoredHistoryPiece::validateVisibility() const {
    if (item.activityRole && item.kind != Kind::activity) throw TerminalFailure::invalid();
    if (item.actionID && (item.kind != Kind::activity || item.actionID->empty() ||
                          item.actionID->size() > TerminalSegmentDescriptor::maximumIDBytes))
        throw TerminalFailure::invalid();
    if (!TerminalSegmentDescriptor::validSummary(item.summary, item.kind))
        throw TerminalFailure::invalid();
    if (!visibility) return;

    const std::int64_t windowStart = textOffset.value_or(0);
    // Throws for an invalid visibility or a window beyond its length; page checks have made
    // sure the window's end does not overflow.
    visibility->text(item.text, windowStart);
    const std::int64_t windowEnd = windowStart + storedHistoryUtf16Length(item.text);
    // Without an offset the window would be taken to start at 0, which is only right for the first
    // part.
    if (part != 0 && !textOffset) throw TerminalFailure::invalid();
    // Ranges are half-open and must overlap the window. For a window from 10 to 20, the range 18
    // to 25 is accepted, while 5 to 10 and 20 to 22 are refused.
    for (const TerminalTextRange& range : visibility->hidden) {
        if (range.lower >= windowEnd || range.upper <= windowStart || range.lower >= range.upper)
            throw TerminalFailure::invalid();
    }
    // The loop alone would accept a range such as 5 to 15 around an empty window at 10, so that
    // case is refused separately.
    if (!visibility->hidden.empty() && windowStart == windowEnd) throw TerminalFailure::invalid();
    // The last part must end exactly at the declared length, so missing or surplus text is
    // noticed.
    if (part == parts - 1 && windowEnd != visibility->length) throw TerminalFailure::invalid();
}

void TerminalStoredHistoryPage::validate(const TerminalStoredHistoryQuery& query,
                                         std::string_view session) const {
    if (source.session != session || !TerminalSession::validConversationID(source.conversation) ||
        !Uuid::parse(source.generation) || source.sequence < 0 || source.part < 0 ||
        query.content != Content::payload || !query.items || pieces.size() > maximumPieces)
        throw TerminalFailure::invalid();
    // A mismatch with the cursor is reported as stale, not invalid. A cursor without a generation
    // accepts whichever one the page has.
    if (const auto& cursor = query.cursor) {
        if (cursor->session != session || cursor->conversation != source.conversation ||
            cursor->binding != source.binding ||
            (!cursor->generation.empty() && cursor->generation != source.generation))
            throw TerminalFailure::stale();
    }
    if (next && (next->session != session || next->binding != source.binding ||
                 next->conversation != source.conversation ||
                 next->generation != source.generation || next->sequence < 1 || next->part < 0))
        throw TerminalFailure::invalid();

    const std::vector<std::string>& items = *query.items;
    // Keys and values point into the pieces, which stay unchanged during the walk.
    std::map<std::string_view, const Bytes*> versions;
    const TerminalStoredHistoryPiece* previous = nullptr;
    for (const TerminalStoredHistoryPiece& piece : pieces) {
        if (piece.sequence < 1 || piece.parts < 1 || piece.part < 0 || piece.part >= piece.parts ||
            piece.item.id.empty() ||
            piece.item.id.size() > TerminalSegmentDescriptor::maximumIDBytes ||
            piece.item.text.size() > maximumTextBytes)
            throw TerminalFailure::invalid();
        // Subtracting from the maximum tests for overflow without causing it. This must come
        // before the visibility check, which adds the same two numbers.
        if (piece.textOffset && (*piece.textOffset < 0 ||
                                 *piece.textOffset > std::numeric_limits<std::int64_t>::max() -
                                                         storedHistoryUtf16Length(piece.item.text)))
            throw TerminalFailure::invalid();
        piece.validateVisibility();
        if (std::find(items.begin(), items.end(), piece.item.id) == items.end() || !piece.version ||
            piece.version->size() != TerminalSemanticItem::contentVersionBytes)
            throw TerminalFailure::invalid();
        // All parts of one item must carry the same version, or text from two states of the item
        // could be joined.
        auto [known, added] = versions.try_emplace(piece.item.id, &*piece.version);
        if (!added && *known->second != *piece.version) throw TerminalFailure::invalid();
        // The starting part applies only to the first requested item; the others may begin at part
        // 0.
        if (piece.item.id == items.front() && query.fromPart && piece.part < *query.fromPart)
            throw TerminalFailure::invalid();
        // Sequence and part must strictly ascend: after (3, 0), both (3, 1) and (4, 0) pass, while
        // a second (3, 0) is refused.
        if (previous && (piece.sequence < previous->sequence ||
                         (piece.sequence == previous->sequence && piece.part <= previous->part)))
            throw TerminalFailure::invalid();
        previous = &piece;
    }
}

}  // namespace corvane::terminal

std::size_t std::hash<corvane::terminal::TerminalStoredHistoryCursor>::operator()(
    const corvane::terminal::TerminalStoredHistoryCursor& value) const noexcept {
    std::size_t seed = std::hash<std::string>{}(value.session);
    const auto mix = [&seed](std::size_t next) {
        // Shifting the running seed makes the result depend on the order of the fields, so
        // sequence 1 with part 2 is mixed differently from sequence 2 with part 1.
        seed ^= next + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<std::uint64_t>{}(value.binding));
    mix(std::hash<std::string>{}(value.conversation));
    mix(std::hash<std::string>{}(value.generation));
    mix(std::hash<std::int64_t>{}(value.sequence));
    mix(std::hash<std::int64_t>{}(value.part));
    return seed;
}
