// The Macs the phone reports to the watch's todo list, with the terminal sessions a todo can be
// tied to. As JSON: a Mac is {"pin","name","ready","savedOnly","sessions"} ("sessions" left out
// when absent; missing or null reads as absent), a session {"id","name"}.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::todos {

struct WatchTodoSession {
    std::string id;
    std::string name;

    bool operator==(const WatchTodoSession&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &WatchTodoSession::id),
                          json::field("name", &WatchTodoSession::name)};
    }
};

struct WatchTodoHost {
    std::string pin;  // the host pin the courier's frames carry
    std::string name;
    bool ready = false;  // can be synchronised now
    bool savedOnly = false;
    std::optional<std::vector<WatchTodoSession>> sessions;

    bool operator==(const WatchTodoHost&) const = default;
    static constexpr auto jsonFields() {
        using S = WatchTodoHost;
        return std::tuple{json::field("pin", &S::pin), json::field("name", &S::name),
                          json::field("ready", &S::ready), json::field("savedOnly", &S::savedOnly),
                          json::field("sessions", &S::sessions)};
    }
};

}  // namespace corvane::todos
