// The application menu channel: a phone watching a source asks for a snapshot of the menu bar of
// the application that the source shows ("application-menu") and invokes one of its commands
// ("application-menu-invoke"). The host app builds the snapshot and runs the command; the host
// binds each accepted snapshot, as a short-lived menu session, to the connection and its source.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::transport {

// ---- Limits ---------------------------------------------------------------------------------

inline constexpr std::size_t maximumApplicationNameBytes = 256;
inline constexpr std::size_t maximumMenuTitleBytes = 512;
inline constexpr std::size_t maximumMenuShortcutBytes = 64;
inline constexpr std::size_t maximumMenuItemIDBytes = 64;
inline constexpr std::size_t maximumMenuErrorCodeBytes = 64;
inline constexpr std::size_t maximumMenuItems = 2048;
inline constexpr std::size_t maximumMenuDepth = 12;
inline constexpr std::size_t maximumMenuTextBytes = 262144;  // name, titles and shortcuts
inline constexpr std::chrono::seconds menuTakeLimit{1};      // for the host app to take it
inline constexpr std::chrono::seconds menuSnapshotLimit{10};
inline constexpr std::chrono::seconds menuInvocationLimit{5};
inline constexpr std::chrono::seconds menuSessionLifetime{30};

// ---- Records --------------------------------------------------------------------------------

struct ApplicationMenuItem {
    std::string id;    // only on enabled commands
    std::string kind;  // "menu", "command" or "separator"
    std::string title;
    bool enabled = false;
    std::string state;  // "on", "off" or "mixed"
    std::string shortcut;
    std::vector<ApplicationMenuItem> children;

    bool operator==(const ApplicationMenuItem&) const = default;
    static constexpr auto jsonFields() {
        using S = ApplicationMenuItem;
        return std::tuple{json::field("id", &S::id, json::omitEmpty),
                          json::field("kind", &S::kind),
                          json::field("title", &S::title),
                          json::field("enabled", &S::enabled),
                          json::field("state", &S::state),
                          json::field("shortcut", &S::shortcut, json::omitEmpty),
                          json::field("children", &S::children, json::omitEmpty)};
    }
};

struct ApplicationMenuSnapshot {
    std::string sessionID;  // the menu session id the request named
    std::string applicationName;
    std::vector<ApplicationMenuItem> items;
    bool canReturnToPreviousApplication = false;

    bool operator==(const ApplicationMenuSnapshot&) const = default;
    static constexpr auto jsonFields() {
        using S = ApplicationMenuSnapshot;
        return std::tuple{
            json::field("sessionID", &S::sessionID),
            json::field("applicationName", &S::applicationName), json::field("items", &S::items),
            json::field("canReturnToPreviousApplication", &S::canReturnToPreviousApplication)};
    }
};

// What the host app receives: "snapshot" asks for the menus, carrying the new session id the
// snapshot must name; "invoke" runs `itemID` of the phone's menu session.
struct ApplicationMenuRequest {
    std::string requestID;
    std::string controllerID;
    std::string sourceID;
    std::string action;
    std::string menuSessionID;
    std::string itemID;

    bool operator==(const ApplicationMenuRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = ApplicationMenuRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("controllerID", &S::controllerID),
                          json::field("sourceID", &S::sourceID),
                          json::field("action", &S::action),
                          json::field("menuSessionID", &S::menuSessionID),
                          json::field("itemID", &S::itemID, json::omitEmpty)};
    }
};

// ---- Rules ----------------------------------------------------------------------------------

// At most `maximum` bytes of UTF-8, empty only when allowed, without leading or trailing white
// space and without control characters.
bool validApplicationMenuText(std::string_view text, std::size_t maximum, bool emptyAllowed);
// 1 to 64 bytes of UTF-8 without NUL, CR or LF.
bool validApplicationMenuItemID(std::string_view id);
// At most 64 bytes of UTF-8 without NUL, CR or LF; may be empty.
bool validApplicationMenuErrorCode(std::string_view code);
// Throws Error "application menu snapshot is invalid" unless the snapshot keeps every rule.
void validateApplicationMenuSnapshot(const ApplicationMenuSnapshot& snapshot);
// Every non-empty item id of the snapshot.
std::set<std::string, std::less<>> applicationMenuActionIDs(
    const ApplicationMenuSnapshot& snapshot);

}  // namespace corvane::transport
