/*
 * Decides how strongly a notification may announce itself and how much its preview may reveal. A
 * query passes the master switch and the snooze time, then the overrides from the narrowest scope
 * to the widest, then the per-category table, and ends at a built-in default; the first step with
 * an answer wins. Categories are matched by their JSON raw text, so the table and the overrides
 * must spell them alike. The preview level lives in an optional value and a boolean flag, which
 * the setter writes together.
 */
#include "corvane/core/notifications_policy.hpp"

#include <chrono>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::core {

std::string title(NotificationsCategory category) {
    using C = NotificationsCategory;
    std::string_view english;
    switch (category) {
        case C::attention:
            english = sentences::notifyAttention;
            break;
        case C::finished:
            english = sentences::notifyFinished;
            break;
        case C::failed:
            english = sentences::notifyFailed;
            break;
        case C::message:
            english = sentences::notifyMessage;
            break;
        case C::contentReady:
            english = sentences::notifyContentReady;
            break;
        case C::transferFailed:
            english = sentences::notifyTransferFailed;
            break;
        case C::connectionIssue:
            english = sentences::notifyConnectionIssue;
            break;
        case C::connectionRestored:
            english = sentences::notifyConnectionRestored;
            break;
    }
    return localized(sentences::table, english);
}

NotificationsLevel defaultLevel(NotificationsCategory category) {
    using C = NotificationsCategory;
    switch (category) {
        case C::finished:
        case C::contentReady:
            return NotificationsLevel::quiet;
        case C::connectionRestored:
            return NotificationsLevel::off;
        case C::attention:
        case C::failed:
        case C::message:
        case C::transferFailed:
        case C::connectionIssue:
            return NotificationsLevel::alert;
    }
    // Reached when the value matches no enumerator; such a category counts as an alert.
    return NotificationsLevel::alert;
}

std::map<std::string, NotificationsLevel> NotificationsPolicy::defaultCategories() {
    std::map<std::string, NotificationsLevel> levels;
    for (NotificationsCategory category : allCases<NotificationsCategory>())
        levels.emplace(std::string(json::rawText(category)), defaultLevel(category));
    return levels;
}

NotificationsLevel NotificationsPolicy::level(NotificationsCategory category, std::string_view mac,
                                              std::optional<std::string_view> project,
                                              std::optional<std::string_view> session,
                                              WallTime now) const {
    if (!enabled) return NotificationsLevel::off;
    // duration_cast truncates towards zero.
    auto nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    // The end of the snooze is exclusive: with snoozeUntilUnix at 100, a time of 99.9 s truncates
    // to 99 and stays off, while 100.0 s goes on to the scopes.
    if (nowUnix.count() < snoozeUntilUnix) return NotificationsLevel::off;

    std::string_view raw = json::rawText(category);
    const std::pair<std::string_view, std::optional<std::string_view>> scopes[] = {
        {"session", session}, {"project", project}, {"mac", mac}};
    for (const auto& [scope, id] : scopes) {
        // A notification without a session or project skips that scope instead of comparing an
        // absent id.
        if (!id) continue;
        // Walked from the back, so of two overrides with the same scope, id and category the one
        // stored later counts.
        for (auto entry = overrides.rbegin(); entry != overrides.rend(); ++entry) {
            if (entry->scope == scope && entry->id == *id && entry->category == raw)
                return entry->level;
        }
    }
    auto found = categories.find(std::string(raw));
    if (found != categories.end()) return found->second;
    return defaultLevel(category);
}

NotificationsPreviewLevel NotificationsPolicy::effectivePreviewLevel() const {
    // An explicit level wins, even where the flag alone would give a different one.
    if (previewLevel) return *previewLevel;
    return detailedPreviews ? NotificationsPreviewLevel::encrypted
                            : NotificationsPreviewLevel::connection;
}

void NotificationsPolicy::setEffectivePreviewLevel(NotificationsPreviewLevel level) {
    previewLevel = level;
    // Keeps the flag in agreement for code that reads it alone: it is false for connection and
    // true for the other levels.
    detailedPreviews = level != NotificationsPreviewLevel::connection;
}

}  // namespace corvane::core
