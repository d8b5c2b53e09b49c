// Activity and widget pushes through the push relay. A phone declares interest in a terminal
// session over its terminal channel; the host app's state changes of that session are then
// forwarded to the relay ("/v1/activities/update") for the phone's live activity. On each push
// tick the host sends one sandbox phone at a time the whole list of its open agent questions
// ("/v1/widgets/questions") when that list changed.
//
// Both go through the provider in force (delivery_relay.hpp), the one HTTPS client of every relay
// request. Functions ending in "Locked" run with Server::deliveryMutex() held; the others take
// it. No lock is held while a request is with the relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/delivery_relay.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class Server;

inline constexpr std::int64_t activityInterestSeconds = 28800;
inline constexpr std::size_t maximumActivityInterests = 64;
inline constexpr std::chrono::seconds widgetRetryDelay{60};

inline constexpr std::string_view activityRoute = "/v1/activities/update";
inline constexpr std::string_view widgetRoute = "/v1/widgets/questions";

// "working", "attention", "finished", "failed" or "exited".
bool validActivityState(std::string_view state);

// ---- Activity interests --------------------------------------------------------------------

// Which phone follows which session's activity: an interest lasts 8 hours from its last
// declaration, a phone keeps at most 64 live ones. Guarded by the delivery lock.
class ActivityInterests {
  public:
    // Records (or renews) the interest; the session id is already lower case and valid.
    void noteLocked(const std::string& clientID, const std::string& sessionID,
                    std::int64_t nowUnix);
    // Whether a live interest exists; an expired one found is dropped.
    bool interestedLocked(std::string_view clientID, std::string_view sessionID,
                          std::int64_t nowUnix);
    void forgetLocked(std::string_view clientID, std::string_view sessionID);
    void forgetClientLocked(std::string_view clientID);

  private:
    struct Interest {
        std::string client;
        std::int64_t expiresUnix = 0;
    };
    std::map<std::string, Interest, std::less<>> entries_;  // client, NUL, session
};

// The phone asked for activity updates of the session (in any case); an invalid id is ignored.
void noteActivityInterest(Server& server, const std::string& clientID, std::string_view sessionID);
bool activityInterestedLocked(Server& server, std::string_view clientID,
                              std::string_view sessionID);
void forgetActivityInterest(Server& server, std::string_view clientID, std::string_view sessionID);

// The host app's "activity-update" for the phone: the result's `activity` holds the status.
// Throws Error "An activity update needs a session ID and a state".
ContentResult pushActivityUpdate(Server& server, const Context& ctx, const std::string& clientID,
                                 const ContentCommand& command);

// One widget step of a push tick: at most one phone's list of open questions is sent through
// the sandbox relay of `provider`, which must still be the one in force.
void processWidgetPush(Server& server, const Context& ctx,
                       const std::shared_ptr<const NotificationProvider>& provider);

}  // namespace corvane::transport
