// A page of a conversation's stored history: the descriptors of the items in one interval of
// sequence numbers, with the cursors around it. Receivers validate a manifest against their own
// session and the query they sent before applying it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/stored_history.hpp"

namespace corvane::terminal {

// The owner of a transcript.
struct TerminalDocumentIdentity {
    std::string host;
    std::string session;

    auto operator<=>(const TerminalDocumentIdentity&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalDocumentIdentity;
        return std::tuple{json::field("host", &S::host), json::field("session", &S::session)};
    }
};

// One transcript item.
struct TerminalSegmentID {
    std::string conversation;
    std::string item;

    auto operator<=>(const TerminalSegmentID&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalSegmentID;
        return std::tuple{json::field("conversation", &S::conversation),
                          json::field("item", &S::item)};
    }
};

struct TerminalSegmentDescriptor {
    static constexpr std::size_t maximumIDBytes = 4096;
    static constexpr std::size_t maximumSummaryBytes = 256;
    static constexpr std::size_t versionBytes = 32;

    std::string id;
    std::int64_t sequence = 0;
    std::int64_t parts = 0;
    TerminalSemanticItem::Kind kind = TerminalSemanticItem::Kind::unclassified;
    bool previousVersion = false;
    std::optional<bool> completed;
    Bytes version;
    std::optional<bool> hasHiddenText;
    std::optional<TerminalSemanticItem::ActivityRole> activityRole;
    std::optional<std::string> actionID;
    std::optional<std::string> summary;

    // Throws TerminalFailure::invalid when the descriptor breaks a rule.
    void validate() const;
    // A summary belongs only to an activity item: 1 to 256 bytes on one line.
    static bool validSummary(const std::optional<std::string>& summary,
                             TerminalSemanticItem::Kind kind);

    bool operator==(const TerminalSegmentDescriptor&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalSegmentDescriptor;
        return std::tuple{json::field("id", &S::id),
                          json::field("sequence", &S::sequence),
                          json::field("parts", &S::parts),
                          json::field("kind", &S::kind),
                          json::field("previousVersion", &S::previousVersion),
                          json::field("completed", &S::completed),
                          json::field("version", &S::version),
                          json::field("hasHiddenText", &S::hasHiddenText),
                          json::field("activityRole", &S::activityRole),
                          json::field("actionID", &S::actionID),
                          json::field("summary", &S::summary)};
    }
};

struct TerminalSegmentManifest {
    static constexpr std::size_t maximumItems = 256;

    TerminalStoredHistoryCursor source;
    std::uint64_t revision = 0;
    std::vector<TerminalSegmentDescriptor> items;
    std::optional<TerminalStoredHistoryCursor> older;
    std::optional<TerminalStoredHistoryCursor> newer;
    bool indexing = false;
    bool sourceAvailable = false;
    bool coversInterval = false;
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    // Stores the values; an absent bound becomes the sequence of the first (lower) or last
    // (upper) item, or the source's sequence when there are no items.
    static TerminalSegmentManifest make(TerminalStoredHistoryCursor source, std::uint64_t revision,
                                        std::vector<TerminalSegmentDescriptor> items,
                                        std::optional<TerminalStoredHistoryCursor> older,
                                        std::optional<TerminalStoredHistoryCursor> newer,
                                        bool indexing, bool sourceAvailable, bool coversInterval,
                                        std::optional<std::int64_t> lower = std::nullopt,
                                        std::optional<std::int64_t> upper = std::nullopt);

    // Checks a received manifest against the session it was asked for and the query that asked
    // for it. Throws TerminalFailure::invalid, or TerminalFailure::stale when the query's cursor
    // names another binding, conversation or generation; the first failing check decides.
    void validate(std::string_view session,
                  const std::optional<TerminalStoredHistoryQuery>& query) const;

    bool operator==(const TerminalSegmentManifest&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalSegmentManifest;
        return std::tuple{json::field("source", &S::source),
                          json::field("revision", &S::revision),
                          json::field("items", &S::items),
                          json::field("older", &S::older),
                          json::field("newer", &S::newer),
                          json::field("indexing", &S::indexing),
                          json::field("sourceAvailable", &S::sourceAvailable),
                          json::field("coversInterval", &S::coversInterval),
                          json::field("lower", &S::lower),
                          json::field("upper", &S::upper)};
    }
};

}  // namespace corvane::terminal

template <>
struct std::hash<corvane::terminal::TerminalDocumentIdentity> {
    std::size_t operator()(const corvane::terminal::TerminalDocumentIdentity& value) const noexcept;
};

template <>
struct std::hash<corvane::terminal::TerminalSegmentID> {
    std::size_t operator()(const corvane::terminal::TerminalSegmentID& value) const noexcept;
};
