// A phone's request about one interaction, the result envelope of every interaction operation,
// and one entry of an agent's pending list.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/interaction_capabilities.hpp"
#include "corvane/core/interaction_document.hpp"
#include "corvane/core/interaction_snapshot.hpp"
#include "corvane/core/interaction_submission.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

struct InteractionRequest {
    std::string id;  // the interaction
    std::optional<InteractionSubmission> submission;
    std::optional<std::string> responseID;  // an earlier answer whose response is wanted

    bool operator==(const InteractionRequest&) const = default;
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionRequest;
        return std::tuple{json::field("id", &S::id), json::field("submission", &S::submission),
                          json::field("responseID", &S::responseID)};
    }
};

// An interaction that still needs the agent, with its unfinished answers.
struct InteractionPending {
    InteractionSnapshot snapshot;
    std::optional<std::vector<InteractionResponse>> responses;

    bool operator==(const InteractionPending&) const = default;
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionPending;
        return std::tuple{json::field("snapshot", &S::snapshot),
                          json::field("responses", &S::responses)};
    }
};

// Each operation fills only some members; a refusal carries `error`.
struct InteractionResult {
    std::optional<std::vector<InteractionPending>> pending;
    std::optional<InteractionSnapshot> snapshot;
    std::optional<InteractionResponse> response;
    std::optional<std::vector<InteractionResponse>> responses;
    std::optional<std::string> nextCursor;
    std::optional<InteractionCapabilities> capabilities;
    std::optional<InteractionFailure> error;

    bool operator==(const InteractionResult&) const = default;
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionResult;
        return std::tuple{json::field("pending", &S::pending),
                          json::field("snapshot", &S::snapshot),
                          json::field("response", &S::response),
                          json::field("responses", &S::responses),
                          json::field("nextCursor", &S::nextCursor),
                          json::field("capabilities", &S::capabilities),
                          json::field("error", &S::error)};
    }
};

}  // namespace corvane::core
