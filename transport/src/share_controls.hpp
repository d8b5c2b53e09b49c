// The JSON bodies of the clipboard and application menu requests and replies, shared by the
// host's handlers and the phone's calls, members in wire order.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "corvane/platform/json.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/clipboard.hpp"

namespace corvane::transport {

// The request carries nothing but its type. The default value is the wire value, so a
// default-constructed control is ready to encode.
struct ClipboardFetchControl {
    std::string type = "clipboard-fetch";
    static constexpr auto jsonFields() {
        using S = ClipboardFetchControl;
        return std::tuple{json::field("type", &S::type)};
    }
};

// An empty errorCode is left out of the JSON, while accepted is written either way. An accepted
// reply can still come without an update. Here errorCode goes before type, unlike in the menu
// reply, and moving a field in the tuple changes the wire order.
struct ClipboardFetchResponse {
    std::string errorCode;
    std::string type = "clipboard-fetch-result";
    bool accepted = false;
    std::optional<ClipboardUpdate> update;
    static constexpr auto jsonFields() {
        using S = ClipboardFetchResponse;
        return std::tuple{json::field("errorCode", &S::errorCode, json::omitEmpty),
                          json::field("type", &S::type), json::field("accepted", &S::accepted),
                          json::field("update", &S::update)};
    }
};

// Carries the contents themselves, so whoever holds one also holds clipboard data to clear after
// use.
struct ClipboardUpdateControl {
    std::string type = "clipboard-update";
    ClipboardUpdate update;
    static constexpr auto jsonFields() {
        using S = ClipboardUpdateControl;
        return std::tuple{json::field("type", &S::type), json::field("update", &S::update)};
    }
};

// There is no accepted flag here: the type alone says that the update was taken.
struct ClipboardUpdateResponse {
    std::string type = "clipboard-update-accepted";
    static constexpr auto jsonFields() {
        using S = ClipboardUpdateResponse;
        return std::tuple{json::field("type", &S::type)};
    }
};

// Like the clipboard fetch, this names no application or session; the type is the whole request.
struct ApplicationMenuFetchControl {
    std::string type = "application-menu";
    static constexpr auto jsonFields() {
        using S = ApplicationMenuFetchControl;
        return std::tuple{json::field("type", &S::type)};
    }
};

// An item is named together with the session ID it belongs to, and both are written even when
// empty.
struct ApplicationMenuInvokeControl {
    std::string type = "application-menu-invoke";
    std::string sessionID;
    std::string itemID;
    static constexpr auto jsonFields() {
        using S = ApplicationMenuInvokeControl;
        return std::tuple{json::field("type", &S::type), json::field("sessionID", &S::sessionID),
                          json::field("itemID", &S::itemID)};
    }
};

// Only errorCode is dropped when empty; the other members do not have that option. It comes last
// here, so the two result types cannot share one field list.
struct ApplicationMenuResponse {
    std::string type = "application-menu-result";
    bool accepted = false;
    std::optional<ApplicationMenuSnapshot> snapshot;
    std::string errorCode;
    static constexpr auto jsonFields() {
        using S = ApplicationMenuResponse;
        return std::tuple{json::field("type", &S::type), json::field("accepted", &S::accepted),
                          json::field("snapshot", &S::snapshot),
                          json::field("errorCode", &S::errorCode, json::omitEmpty)};
    }
};

}  // namespace corvane::transport
