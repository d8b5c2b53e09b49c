/*
 * Prepares the session list for display and keeps the stored catalog up to date. The list goes
 * through a filter and then a sort, both working on copies, so the caller's sessions stay
 * untouched. The catalog accepts a record when its id is valid and it is not older than the one
 * stored, and reports whether anything changed. A separate rule decides when a terminal read is
 * worth publishing. Nothing is kept between calls: the whole state comes in through the arguments.
 */
#include "corvane/terminal/session_list.hpp"

#include <algorithm>
#include <limits>

#include "corvane/platform/collation.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {
namespace {

constexpr std::string_view sessionListTable = localizationTable;

// Starting counts as running and failed counts as ended. The filter "all" leaves the switch and
// accepts the session.
bool keptByState(TerminalSessionFilter filter, TerminalSession::State state) {
    using State = TerminalSession::State;
    switch (filter) {
        case TerminalSessionFilter::running:
            return state == State::starting || state == State::running;
        case TerminalSessionFilter::ended:
            return state == State::exited || state == State::failed;
        case TerminalSessionFilter::all:
            break;
    }
    return true;
}

}  // namespace

// The created case leaves the switch for the last return, so the function has a value on every
// path while the switch still names each sort.
std::string title(TerminalSessionSort sort) {
    switch (sort) {
        case TerminalSessionSort::activity:
            return localized(sessionListTable, recentUseSort);
        case TerminalSessionSort::name:
            return localized(sessionListTable, nameSort);
        case TerminalSessionSort::created:
            break;
    }
    return localized(sessionListTable, newestFirstSort);
}

std::string title(TerminalSessionFilter filter) {
    switch (filter) {
        case TerminalSessionFilter::all:
            return localized(sessionListTable, allStatesFilter);
        case TerminalSessionFilter::running:
            return localized(sessionListTable, activeFilter);
        case TerminalSessionFilter::ended:
            break;
    }
    return localized(sessionListTable, endedLabel);
}

// Applies the provider, state and search filters together, then orders what is left. Sessions
// named in preserving come first in that order, whatever the sort, so a list on screen need not
// jump; the sort arranges the rest.
std::vector<TerminalSession> TerminalSessionList::sessions(
    const std::vector<TerminalSession>& sessions, std::string_view query, std::string_view provider,
    TerminalSessionFilter state, TerminalSessionSort sort,
    const std::map<std::string, ReferenceDate>& lastUsedAt,
    const std::vector<std::string>& preserving) {
    std::map<std::string_view, std::size_t> preservedPositions;
    // The keys are views into preserving, which outlives the map. For an id listed twice,
    // try_emplace keeps the first position.
    for (std::size_t index = 0; index < preserving.size(); ++index)
        preservedPositions.try_emplace(preserving[index], index);
    // A query of nothing but white space becomes empty here and then filters nothing out.
    const std::string_view search = unicode::trimmedWhiteSpace(query);
    const unicode::NameCollator collator;
    // The titles are worked out once per provider instead of once per session in the loop.
    std::map<TerminalProvider, std::string> providerTitles;
    for (TerminalProvider each : allTerminalProviders)
        providerTitles[each] = providerTitle(each);

    std::vector<TerminalSession> kept;
    for (const TerminalSession& session : sessions) {
        // An empty provider means no filter; otherwise the text must equal the provider's raw
        // value, not its title.
        if (!provider.empty() && json::rawText(session.provider) != provider) continue;
        if (!keptByState(state, session.state)) continue;
        // A match in the name, the folder or the provider's title is enough to keep the session.
        if (!search.empty() && !collator.contains(session.name, search) &&
            !collator.contains(session.directory, search) &&
            !collator.contains(providerTitles[session.provider], search))
            continue;
        kept.push_back(session);
    }

    // The largest index places sessions that are not preserved after those that are. With
    // preserving {b, a}, b has 0, a has 1 and c has this value, giving b, a, c.
    constexpr std::size_t unpreserved = std::numeric_limits<std::size_t>::max();
    const auto preservedPosition = [&](const TerminalSession& session) {
        auto found = preservedPositions.find(session.id);
        return found == preservedPositions.end() ? unpreserved : found->second;
    };
    const auto lastUse = [&](const TerminalSession& session) {
        auto found = lastUsedAt.find(session.id);
        return found == lastUsedAt.end() ? session.createdAt : found->second;
    };
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const TerminalSession& a, const TerminalSession& b) {
                         if (!preservedPositions.empty()) {
                             const std::size_t first = preservedPosition(a);
                             const std::size_t second = preservedPosition(b);
                             // Two sessions that are not preserved have equal positions and go on
                             // to the chosen sort.
                             if (first != second) return first < second;
                         }
                         switch (sort) {
                             case TerminalSessionSort::activity: {
                                 const ReferenceDate first = lastUse(a), second = lastUse(b);
                                 if (first != second) return first > second;
                                 break;
                             }
                             case TerminalSessionSort::name: {
                                 const auto order = collator.compare(a.name, b.name);
                                 if (order != 0) return order < 0;
                                 break;
                             }
                             case TerminalSessionSort::created:
                                 if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
                                 break;
                         }
                         // The id settles ties, so sessions with equal times or names come out in
                         // the same order however the input was arranged. Equal ids compare false
                         // both ways, as std::stable_sort requires.
                         return a.id < b.id;
                     });
    return kept;
}

// Returns true just when the catalog was changed, so a caller can tell whether there is something
// to save. An invalid id, an older record and an exact duplicate are all refused.
bool TerminalSessionCatalog::update(const TerminalSession& incoming,
                                    std::vector<TerminalSession>& catalog) {
    if (!TerminalSession::validID(incoming.id)) return false;
    auto stored = std::find_if(catalog.begin(), catalog.end(), [&](const TerminalSession& record) {
        return record.id == incoming.id;
    });
    if (stored != catalog.end()) {
        // A replaced record keeps its place in the catalog; the sort below runs for additions
        // alone.
        if (!isNotOlder(incoming, *stored) || incoming == *stored) return false;
        *stored = incoming;
        return true;
    }
    catalog.push_back(incoming);
    // Newest first. The new record was appended and the sort is stable, so it lands after existing
    // ones with the same creation time.
    std::stable_sort(catalog.begin(), catalog.end(),
                     [](const TerminalSession& a, const TerminalSession& b) {
                         return a.createdAt > b.createdAt;
                     });
    return true;
}

// Tries the update on a copy, so the given catalog stays as it was. An empty result means there is
// nothing new to store, not that the catalog is empty.
std::optional<std::vector<TerminalSession>> TerminalSessionCatalog::replacement(
    const TerminalSession& adding, const std::vector<TerminalSession>& catalog) {
    std::vector<TerminalSession> copy = catalog;
    if (!update(adding, copy)) return std::nullopt;
    return copy;
}

bool TerminalSessionCatalog::isNotOlder(const TerminalSession& record,
                                        const TerminalSession& stored) {
    // Positions are comparable within one epoch. Against a stored position 9, position 8 of the
    // same epoch is refused and 9 is let through, while position 1 of another epoch is accepted.
    return record.epoch != stored.epoch || record.position >= stored.position;
}

bool TerminalReadPublication::shouldPublish(bool checkpoint, std::int64_t eventCount,
                                            bool recovered, bool ownershipChanged) {
    // A read without events is still published if it is a checkpoint, a recovery or a change of
    // ownership; with none of these it is dropped.
    return checkpoint || eventCount > 0 || recovered || ownershipChanged;
}

}  // namespace corvane::terminal
