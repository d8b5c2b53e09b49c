// A phone user's answer to an interaction, and the response the Mac records for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "corvane/core/interaction_value.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

struct InteractionSubmission {
    std::string interactionID;
    std::string responseID;  // chosen by the phone, kept for its retries
    std::uint64_t revision = 0;
    std::string actionID;  // key of the chosen submit action
    InteractionValues values;
    std::string origin;  // "app", "notification" or "watch"

    // Member by member; the action key and the answers' keys compare canonically.
    bool operator==(const InteractionSubmission& other) const;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionSubmission;
        return std::tuple{json::field("interactionID", &S::interactionID),
                          json::field("responseID", &S::responseID),
                          json::field("revision", &S::revision),
                          json::field("actionID", &S::actionID),
                          json::field("values", &S::values),
                          json::field("origin", &S::origin)};
    }
};

struct InteractionResponse {
    std::string interactionID;
    std::string responseID;
    std::uint64_t revision = 0;
    std::string actionID;
    InteractionValues values;  // as accepted
    std::string deviceID;
    std::string origin;
    std::string status;  // "accepted", "received", "completed" or "rejected"
    std::int64_t acceptedUnixMilliseconds = 0;
    std::optional<std::string> outcomeText;

    // Member by member; the action key, the answers' keys and the outcome text compare
    // canonically.
    bool operator==(const InteractionResponse& other) const;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionResponse;
        return std::tuple{json::field("interactionID", &S::interactionID),
                          json::field("responseID", &S::responseID),
                          json::field("revision", &S::revision),
                          json::field("actionID", &S::actionID),
                          json::field("values", &S::values),
                          json::field("deviceID", &S::deviceID),
                          json::field("origin", &S::origin),
                          json::field("status", &S::status),
                          json::field("acceptedUnixMilliseconds", &S::acceptedUnixMilliseconds),
                          json::field("outcomeText", &S::outcomeText)};
    }
};

}  // namespace corvane::core
