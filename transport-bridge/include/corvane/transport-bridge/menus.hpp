// Application menus: the menu bar of one Mac application at one moment, its nested entries,
// and a phone's request for a snapshot or for invoking a command, as the host receives it.
//
// These records check the JSON shape only, and recurse through "children" without a depth
// limit of their own (the JSON reader bounds the nesting of what it parses). The rules a
// snapshot must meet (entry kinds, ids, nesting and size limits) are the transport library's,
// applied when the host hands it a snapshot.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

// One menu, command or separator.
struct RemoteApplicationMenuItem {
    enum class Kind { menu, command, separator };
    enum class State { off, on, mixed };

    std::optional<std::string> id;  // by which a command is invoked
    Kind kind = Kind::menu;
    std::string title;
    bool enabled = false;
    State state = State::off;
    std::optional<std::string> shortcut;
    // The entries of a menu, in display order. An empty list is kept apart from no list.
    std::optional<std::vector<RemoteApplicationMenuItem>> children;

    bool operator==(const RemoteApplicationMenuItem&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteApplicationMenuItem;
        return std::tuple{json::field("id", &S::id),
                          json::field("kind", &S::kind),
                          json::field("title", &S::title),
                          json::field("enabled", &S::enabled),
                          json::field("state", &S::state),
                          json::field("shortcut", &S::shortcut),
                          json::field("children", &S::children)};
    }
};

constexpr auto jsonEnumValues(RemoteApplicationMenuItem::Kind) {
    using K = RemoteApplicationMenuItem::Kind;
    return std::array{std::pair{K::menu, std::string_view("menu")},
                      std::pair{K::command, std::string_view("command")},
                      std::pair{K::separator, std::string_view("separator")}};
}

constexpr auto jsonEnumValues(RemoteApplicationMenuItem::State) {
    using S = RemoteApplicationMenuItem::State;
    return std::array{std::pair{S::off, std::string_view("off")},
                      std::pair{S::on, std::string_view("on")},
                      std::pair{S::mixed, std::string_view("mixed")}};
}

// One application's menu bar. A snapshot that answers a request carries the request's
// menuSessionID as its sessionID.
struct RemoteApplicationMenuSnapshot {
    std::string sessionID;
    std::string applicationName;
    std::vector<RemoteApplicationMenuItem> items;  // the top-level menus, in order
    bool canReturnToPreviousApplication = false;   // carried unchanged from the host

    bool operator==(const RemoteApplicationMenuSnapshot&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteApplicationMenuSnapshot;
        return std::tuple{
            json::field("sessionID", &S::sessionID),
            json::field("applicationName", &S::applicationName), json::field("items", &S::items),
            json::field("canReturnToPreviousApplication", &S::canReturnToPreviousApplication)};
    }
};

// A phone's menu request, made by the library on the host. For "snapshot", menuSessionID is
// the fresh id the answering snapshot must carry; for "invoke", the snapshot the command was
// chosen from, and itemID the command's id.
struct RemoteApplicationMenuRequest {
    enum class Action { snapshot, invoke };

    std::string requestID;
    std::string controllerID;
    std::string sourceID;  // the source the phone views; its application is the one meant
    Action action = Action::snapshot;
    std::string menuSessionID;
    std::optional<std::string> itemID;

    bool operator==(const RemoteApplicationMenuRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteApplicationMenuRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("controllerID", &S::controllerID),
                          json::field("sourceID", &S::sourceID),
                          json::field("action", &S::action),
                          json::field("menuSessionID", &S::menuSessionID),
                          json::field("itemID", &S::itemID)};
    }
};

constexpr auto jsonEnumValues(RemoteApplicationMenuRequest::Action) {
    using A = RemoteApplicationMenuRequest::Action;
    return std::array{std::pair{A::snapshot, std::string_view("snapshot")},
                      std::pair{A::invoke, std::string_view("invoke")}};
}

}  // namespace corvane::transport_bridge
