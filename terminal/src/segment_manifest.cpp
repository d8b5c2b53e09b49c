/*
 * Builds manifests of stored terminal segments, checks them against a session and a query, and
 * hashes two key types. make only fills in the fields, so a manifest is unproven until its
 * validate has run; that call runs each descriptor's validate, which in turn asks validSummary.
 * Failures leave as exceptions: invalid for data that breaks a rule, stale for a query cursor that
 * belongs to another binding, conversation or generation.
 */
#include "corvane/terminal/segment_manifest.hpp"

#include <set>

#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {
namespace {

// U+000A to U+000D, U+0085, U+2028 and U+2029 in UTF-8.
bool holdsLineBreak(std::string_view text) {
    if (text.find_first_of("\n\v\f\r") != std::string_view::npos) return true;
    // Searched as whole sequences, since their single bytes also occur inside other characters.
    return text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

std::size_t combineHash(std::size_t seed, std::size_t value) {
    // The shifts make the result depend on order; a plain xor would give 0 for two equal hashes.
    return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

bool TerminalSegmentDescriptor::validSummary(const std::optional<std::string>& summary,
                                             TerminalSemanticItem::Kind kind) {
    if (!summary) return true;
    if (kind != TerminalSemanticItem::Kind::activity) return false;
    // The limit counts UTF-8 bytes, not characters.
    if (summary->empty() || summary->size() > maximumSummaryBytes) return false;
    return !holdsLineBreak(*summary);
}

void TerminalSegmentDescriptor::validate() const {
    using Kind = TerminalSemanticItem::Kind;
    // An absent hasHiddenText passes and a stored false fails; sequences start at 1, while parts
    // may be 0.
    bool valid = !id.empty() && id.size() <= maximumIDBytes && sequence > 0 && parts >= 0 &&
                 version.size() == versionBytes && hasHiddenText.value_or(true) &&
                 (!activityRole || kind == Kind::activity) &&
                 (!actionID || (kind == Kind::activity && !actionID->empty() &&
                                actionID->size() <= maximumIDBytes)) &&
                 validSummary(summary, kind);
    if (!valid) throw TerminalFailure::invalid();
}

TerminalSegmentManifest TerminalSegmentManifest::make(
    TerminalStoredHistoryCursor source, std::uint64_t revision,
    std::vector<TerminalSegmentDescriptor> items, std::optional<TerminalStoredHistoryCursor> older,
    std::optional<TerminalStoredHistoryCursor> newer, bool indexing, bool sourceAvailable,
    bool coversInterval, std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
    TerminalSegmentManifest manifest;
    // The bounds read source and items, so they must be taken before the moves below. Items at 4,
    // 7 and 9 give 4 to 9; with no items both bounds fall back to source.sequence.
    manifest.lower = lower.value_or(items.empty() ? source.sequence : items.front().sequence);
    manifest.upper = upper.value_or(items.empty() ? source.sequence : items.back().sequence);
    manifest.source = std::move(source);
    manifest.revision = revision;
    manifest.items = std::move(items);
    manifest.older = std::move(older);
    manifest.newer = std::move(newer);
    manifest.indexing = indexing;
    manifest.sourceAvailable = sourceAvailable;
    manifest.coversInterval = coversInterval;
    return manifest;
}

void TerminalSegmentManifest::validate(
    std::string_view session, const std::optional<TerminalStoredHistoryQuery>& query) const {
    using Content = TerminalStoredHistoryQuery::Content;
    if (source.session != session || !TerminalSession::validConversationID(source.conversation) ||
        !Uuid::parse(source.generation) || lower < 0 || lower > upper ||
        items.size() > maximumItems || (older && older->session != session) ||
        (newer && newer->session != session))
        throw TerminalFailure::invalid();
    if (query) {
        if (const auto& cursor = query->cursor) {
            // An empty generation in the cursor matches whichever one the source has.
            if (cursor->binding != source.binding || cursor->conversation != source.conversation ||
                (!cursor->generation.empty() && cursor->generation != source.generation))
                throw TerminalFailure::stale();
        }
        // A segments query needs a manifest that covers its interval, a payload query accepts
        // none, and other content needs one that does not.
        bool fitsContent = query->content == Content::segments  ? coversInterval
                           : query->content == Content::payload ? false
                                                                : !coversInterval;
        if (!fitsContent) throw TerminalFailure::invalid();
    }
    // The views point into the items' ids, so items must not change during the loop.
    std::set<std::string_view> seen;
    std::int64_t previous = 0;
    for (const TerminalSegmentDescriptor& item : items) {
        item.validate();
        // Sequences must rise strictly within the inclusive bounds: 3, 5, 5 fails at the third
        // item.
        if (!seen.insert(item.id).second || item.sequence <= previous || item.sequence < lower ||
            item.sequence > upper)
            throw TerminalFailure::invalid();
        previous = item.sequence;
    }
}

}  // namespace corvane::terminal

// Use only fields that equality compares, or equal keys could hash differently.
std::size_t std::hash<corvane::terminal::TerminalDocumentIdentity>::operator()(
    const corvane::terminal::TerminalDocumentIdentity& value) const noexcept {
    std::hash<std::string> hash;
    return corvane::terminal::combineHash(hash(value.host), hash(value.session));
}

std::size_t std::hash<corvane::terminal::TerminalSegmentID>::operator()(
    const corvane::terminal::TerminalSegmentID& value) const noexcept {
    std::hash<std::string> hash;
    return corvane::terminal::combineHash(hash(value.conversation), hash(value.item));
}
