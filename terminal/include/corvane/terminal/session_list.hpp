// The client rules around a Mac's session records: the list a phone shows (narrowed by provider,
// state and search text, ordered by recent use, name or creation) and the catalog of records it
// keeps, merging records that reach it one at a time, possibly out of order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/terminal/date.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {

// The order of a session list; raw values store the user's choice, json::allCases gives the
// choices in the order a menu offers them.
enum class TerminalSessionSort { activity, name, created };

constexpr auto jsonEnumValues(TerminalSessionSort) {
    using K = TerminalSessionSort;
    return std::array{std::pair{K::activity, std::string_view("activity")},
                      std::pair{K::name, std::string_view("name")},
                      std::pair{K::created, std::string_view("created")}};
}

// Which states a session list keeps.
enum class TerminalSessionFilter { all, running, ended };

constexpr auto jsonEnumValues(TerminalSessionFilter) {
    using K = TerminalSessionFilter;
    return std::array{std::pair{K::all, std::string_view("all")},
                      std::pair{K::running, std::string_view("running")},
                      std::pair{K::ended, std::string_view("ended")}};
}

// The menu titles in the user's language.
std::string title(TerminalSessionSort sort);
std::string title(TerminalSessionFilter filter);

struct TerminalSessionList {
    TerminalSessionList() = delete;

    // The sessions to show, in display order: those of `provider` (a raw value; empty for every
    // provider) in a state `state` keeps whose name, folder or provider title contains the
    // trimmed `query` (case-insensitive; empty for no search). The ids of `preserving` come
    // first in that order, then the rest by `sort`, ties by id. Sessions never used on this
    // client (no `lastUsedAt` entry) count as used when they were created.
    static std::vector<TerminalSession> sessions(
        const std::vector<TerminalSession>& sessions, std::string_view query,
        std::string_view provider, TerminalSessionFilter state, TerminalSessionSort sort,
        const std::map<std::string, ReferenceDate>& lastUsedAt,
        const std::vector<std::string>& preserving);
};

// A client's list of one Mac's session records, newest creation first.
struct TerminalSessionCatalog {
    TerminalSessionCatalog() = delete;

    // Merges one incoming record: a newer record of a known session takes its place, a record of
    // a new session is added in creation order. A record with an invalid id, a stale one (same
    // epoch, lower position) or one equal to the stored record is ignored. True when the catalog
    // changed.
    static bool update(const TerminalSession& incoming, std::vector<TerminalSession>& catalog);
    // The catalog with the record merged, or nothing when `update` would ignore it.
    static std::optional<std::vector<TerminalSession>> replacement(
        const TerminalSession& adding, const std::vector<TerminalSession>& catalog);
    // Whether `record` may replace `stored`, a record of the same session: another epoch, or the
    // same epoch at the same or a later position.
    static bool isNotOlder(const TerminalSession& record, const TerminalSession& stored);
};

struct TerminalReadPublication {
    TerminalReadPublication() = delete;

    // Whether one read of a terminal's output brought anything for observers.
    static bool shouldPublish(bool checkpoint, std::int64_t eventCount, bool recovered,
                              bool ownershipChanged);
};

}  // namespace corvane::terminal
