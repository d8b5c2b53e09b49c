// One interaction at one revision, as the Mac's session server hands it out, with the picture
// and reply target it may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "corvane/core/interaction_document.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

// An encrypted picture kept by the push relay.
struct InteractionImage {
    std::string attachmentID;
    std::string keyID;  // the phone's preview key that encrypted it

    bool operator==(const InteractionImage&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionImage;
        return std::tuple{json::field("attachmentID", &S::attachmentID),
                          json::field("keyID", &S::keyID)};
    }
};

// Where the agent wants the answer to go.
struct InteractionReplyTarget {
    std::string mode;  // "result" or "terminal"
    std::optional<std::string> conversationID;

    bool operator==(const InteractionReplyTarget&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionReplyTarget;
        return std::tuple{json::field("mode", &S::mode),
                          json::field("conversationID", &S::conversationID)};
    }
};

struct InteractionSnapshot {
    std::optional<InteractionImage> image;
    std::optional<InteractionReplyTarget> replyTo;
    std::optional<std::string> taskState;  // "watching", "completed", "failed", ...
    std::string id;
    std::string hostID;
    std::string deviceID;
    std::uint64_t revision = 0;
    std::string state;             // "open", "answered", "closed" or "expired"
    std::int64_t expiresUnix = 0;  // 0: never
    std::optional<std::string> threadID;
    InteractionDocument document;
    std::optional<std::int64_t> createdUnixMilliseconds;
    std::optional<std::string> source;
    std::optional<std::string> sessionID;
    std::optional<std::string> projectID;

    // Whether an answer can still be sent: the state is exactly "open" and the interaction
    // never expires or the clock's current second lies before `expiresUnix`.
    bool canSubmit(const Clock& clock) const;

    bool operator==(const InteractionSnapshot&) const = default;

    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        using S = InteractionSnapshot;
        return std::tuple{json::field("image", &S::image),
                          json::field("replyTo", &S::replyTo),
                          json::field("taskState", &S::taskState),
                          json::field("id", &S::id),
                          json::field("hostID", &S::hostID),
                          json::field("deviceID", &S::deviceID),
                          json::field("revision", &S::revision),
                          json::field("state", &S::state),
                          json::field("expiresUnix", &S::expiresUnix),
                          json::field("threadID", &S::threadID),
                          json::field("document", &S::document),
                          json::field("createdUnixMilliseconds", &S::createdUnixMilliseconds),
                          json::field("source", &S::source),
                          json::field("sessionID", &S::sessionID),
                          json::field("projectID", &S::projectID)};
    }
};

}  // namespace corvane::core
