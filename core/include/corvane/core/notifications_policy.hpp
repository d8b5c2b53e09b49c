// The vocabulary of agent notifications (categories, levels, preview levels) and the
// notification policy of one paired phone, with the level it resolves a notification to.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

enum class NotificationsLevel { off, quiet, alert };

constexpr auto jsonEnumValues(NotificationsLevel) {
    using L = NotificationsLevel;
    return std::array{std::pair{L::off, std::string_view("off")},
                      std::pair{L::quiet, std::string_view("quiet")},
                      std::pair{L::alert, std::string_view("alert")}};
}

enum class NotificationsPreviewLevel { connection, encrypted, status };

constexpr auto jsonEnumValues(NotificationsPreviewLevel) {
    using P = NotificationsPreviewLevel;
    return std::array{std::pair{P::connection, std::string_view("connection")},
                      std::pair{P::encrypted, std::string_view("encrypted")},
                      std::pair{P::status, std::string_view("status")}};
}

enum class NotificationsCategory {
    attention,
    finished,
    failed,
    message,
    contentReady,
    transferFailed,
    connectionIssue,
    connectionRestored,
};

constexpr auto jsonEnumValues(NotificationsCategory) {
    using C = NotificationsCategory;
    return std::array{std::pair{C::attention, std::string_view("agent_attention")},
                      std::pair{C::finished, std::string_view("agent_finished")},
                      std::pair{C::failed, std::string_view("agent_failed")},
                      std::pair{C::message, std::string_view("custom_message")},
                      std::pair{C::contentReady, std::string_view("content_ready")},
                      std::pair{C::transferFailed, std::string_view("transfer_failed")},
                      std::pair{C::connectionIssue, std::string_view("connection_issue")},
                      std::pair{C::connectionRestored, std::string_view("connection_restored")}};
}

// Every case of an enumeration, in order; its raw text is json::rawText(value), and
// json::fromRawText<E>(text) builds one from its exact raw text.
using json::allCases;

// The category's name as a person reads it, in the user's language.
std::string title(NotificationsCategory category);
// The level that applies when the policy says nothing else.
NotificationsLevel defaultLevel(NotificationsCategory category);

// One exception to the category levels within one scope ("mac", "project" or "session").
struct NotificationsOverride {
    std::string scope;
    std::string id;        // the Mac's host id, a project or a terminal session
    std::string category;  // a category's raw text; any other text never matches
    NotificationsLevel level = NotificationsLevel::off;

    bool operator==(const NotificationsOverride&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationsOverride;
        return std::tuple{json::field("scope", &S::scope), json::field("id", &S::id),
                          json::field("category", &S::category), json::field("level", &S::level)};
    }
};

struct NotificationsPolicy {
    std::int64_t version = 1;
    bool enabled = false;
    std::int64_t snoozeUntilUnix = 0;  // no notification before this second; 0: no snooze
    bool detailedPreviews = false;     // stands for the preview level while none is chosen
    std::optional<NotificationsPreviewLevel> previewLevel;
    bool suppressActiveSession = true;
    std::map<std::string, NotificationsLevel> categories = defaultCategories();
    std::vector<NotificationsOverride> overrides;

    // The level of a notification of `category` for this Mac, project and session at `now`:
    // off while disabled or snoozed; else the last matching override of the session, then the
    // project, then the Mac; else the category's entry; else its default level.
    NotificationsLevel level(NotificationsCategory category, std::string_view mac,
                             std::optional<std::string_view> project,
                             std::optional<std::string_view> session, WallTime now) const;

    // The preview choice in force: `previewLevel`, else what `detailedPreviews` stands for.
    NotificationsPreviewLevel effectivePreviewLevel() const;
    // Chooses a preview level; any but "connection" also sets `detailedPreviews`.
    void setEffectivePreviewLevel(NotificationsPreviewLevel level);

    // Every category at its default level.
    static std::map<std::string, NotificationsLevel> defaultCategories();

    bool operator==(const NotificationsPolicy&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationsPolicy;
        return std::tuple{json::field("version", &S::version),
                          json::field("enabled", &S::enabled),
                          json::field("snoozeUntilUnix", &S::snoozeUntilUnix),
                          json::field("detailedPreviews", &S::detailedPreviews),
                          json::field("previewLevel", &S::previewLevel),
                          json::field("suppressActiveSession", &S::suppressActiveSession),
                          json::field("categories", &S::categories),
                          json::field("overrides", &S::overrides)};
    }
};

}  // namespace corvane::core
