// The items of an agent conversation as the Mac reads them from the agent's own log, the
// transcript's detail levels that decide which items a level shows, and the agent's working state
// read from the same log.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/date.hpp"
#include "corvane/terminal/native_visibility.hpp"

namespace corvane::terminal {

// One item of an agent conversation. Encoded by field name, absent optionals left out.
struct TerminalSemanticItem {
    enum class Kind { prompt, answer, update, activity, interaction, unclassified };
    enum class ActivityRole { action, carrier, result };

    static constexpr std::size_t contentVersionBytes = 32;

    std::string id;
    Kind kind = Kind::unclassified;
    std::string text;
    // False while the agent is still writing the item.
    std::optional<bool> completed;
    std::optional<TerminalNativeVisibility> visibility;
    std::optional<ActivityRole> activityRole;
    std::optional<std::string> actionID;
    std::optional<std::string> summary;

    TerminalSemanticItem() = default;
    TerminalSemanticItem(std::string id, Kind kind, std::string text)
        : id(std::move(id)), kind(kind), text(std::move(text)) {}

    // The SHA-256 digest (32 bytes) of the item's content: compact JSON with sorted keys of the
    // item without its role, action id and summary. Throws json::EncodeError when the item has
    // no JSON form (a text that is not UTF-8).
    Bytes contentVersion() const;
    // Whether the two items are equal once role, action id and summary are set aside: exactly
    // the fields the content version covers.
    bool hasSameContent(const TerminalSemanticItem& other) const;

    bool operator==(const TerminalSemanticItem&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalSemanticItem;
        return std::tuple{json::field("id", &S::id),
                          json::field("kind", &S::kind),
                          json::field("text", &S::text),
                          json::field("completed", &S::completed),
                          json::field("visibility", &S::visibility),
                          json::field("activityRole", &S::activityRole),
                          json::field("actionID", &S::actionID),
                          json::field("summary", &S::summary)};
    }
};

constexpr auto jsonEnumValues(TerminalSemanticItem::Kind) {
    using K = TerminalSemanticItem::Kind;
    return std::array{std::pair{K::prompt, std::string_view("prompt")},
                      std::pair{K::answer, std::string_view("answer")},
                      std::pair{K::update, std::string_view("update")},
                      std::pair{K::activity, std::string_view("activity")},
                      std::pair{K::interaction, std::string_view("interaction")},
                      std::pair{K::unclassified, std::string_view("unclassified")}};
}

constexpr auto jsonEnumValues(TerminalSemanticItem::ActivityRole) {
    using K = TerminalSemanticItem::ActivityRole;
    return std::array{std::pair{K::action, std::string_view("action")},
                      std::pair{K::carrier, std::string_view("carrier")},
                      std::pair{K::result, std::string_view("result")}};
}

// How much of a conversation the transcript shows; every level in order is
// json::allCases<TerminalDetail>().
enum class TerminalDetail { replies, conversation, activity, all };

constexpr auto jsonEnumValues(TerminalDetail) {
    using K = TerminalDetail;
    return std::array{std::pair{K::replies, std::string_view("replies")},
                      std::pair{K::conversation, std::string_view("conversation")},
                      std::pair{K::activity, std::string_view("activity")},
                      std::pair{K::all, std::string_view("all")}};
}

// Whether `level` shows an item of `kind` with `activityRole`, that is or is not
// (`previousVersion`) an earlier version of another item.
bool includes(TerminalDetail level, TerminalSemanticItem::Kind kind, bool previousVersion,
              std::optional<TerminalSemanticItem::ActivityRole> activityRole);
// The level's display name in the user's language.
std::string title(TerminalDetail level);

// The agent's working state as its own log shows it. Points in time are written as the
// embedding record writes them; in JSON, seconds since 2001-01-01 00:00:00 UTC.
struct TerminalNativeActivity {
    bool working = false;
    ReferenceDate at;
    std::optional<ReferenceDate> promptStartedAt;
    // Stopped by the end of a turn that the log says ended in an error.
    bool failed = false;

    bool operator==(const TerminalNativeActivity&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalNativeActivity;
        return std::tuple{json::field("working", &S::working), json::field("at", &S::at),
                          json::field("promptStartedAt", &S::promptStartedAt),
                          json::field("failed", &S::failed, json::omitEmpty)};
    }
};

}  // namespace corvane::terminal
