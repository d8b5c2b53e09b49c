// The records of an agent interaction: what a delivery record keeps of it (its document,
// revision, state, the phone's answers and the agent's updates), what agent and phone are shown
// of it, and the digest that recognises re-sent requests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/transport/delivery_documents.hpp"

namespace corvane::transport {

// Interaction states.
inline constexpr std::string_view interactionOpen = "open";
// These texts are stored as they stand in the state strings of records and snapshots and go into
// their JSON. Changing one would leave records written earlier with a state that matches no
// constant. A default-constructed record has an empty state, which equals none of the four.
inline constexpr std::string_view interactionClosed = "closed";
inline constexpr std::string_view interactionAnswered = "answered";
inline constexpr std::string_view interactionExpired = "expired";
// The task state of a task that is still running.
inline constexpr std::string_view taskWatching = "watching";

// An image shown with the interaction: a relay attachment and the key that seals it.
struct InteractionImage {
    std::string attachmentID;
    // An identifier, not the key bytes, so this struct alone is not enough to open the image.
    std::string keyID;

    // Compares member by member, and a member added later joins in without a change here. The
    // added type needs its own operator==, otherwise this one becomes deleted and comparing no
    // longer compiles.
    bool operator==(const InteractionImage&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionImage;
        // Unlike the comparison above, this list is kept by hand. A member missing here still
        // counts for equality but does not reach the JSON, so it would be lost on a round trip and
        // ignored by interactionDigest.
        return std::tuple{json::field("attachmentID", &S::attachmentID, json::defaulted),
                          json::field("keyID", &S::keyID, json::defaulted)};
    }
};

// Where the agent wants the answer: in its result, or typed into a terminal conversation.
struct InteractionReplyTo {
    std::string mode;
    // Left out of the JSON when empty, so a reply that goes into the agent's result need not name
    // a conversation.
    std::string conversationID;

    bool operator==(const InteractionReplyTo&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionReplyTo;
        return std::tuple{json::field("mode", &S::mode, json::defaulted),
                          json::field("conversationID", &S::conversationID, json::omitEmpty)};
    }
};

// One answer of the phone.
struct InteractionResponse {
    std::string interactionID;
    std::string responseID;
    // Held apart from InteractionRecord::revision, so an answer keeps the number it was stored
    // with when the record moves on to another revision.
    std::uint64_t revision = 0;
    std::string actionID;
    InteractionValues values;
    // InteractionSubmission has no such member, nor a status or acceptance time, so these cannot
    // be filled from the phone's submission alone.
    std::string deviceID;
    std::string origin;
    std::string status;
    std::int64_t acceptedUnixMilliseconds = 0;
    std::string outcomeText;
    std::string requestDigest;  // kept on disk, emptied in every reply

    // Includes requestDigest, so a stored response that has a digest does not equal the copy sent
    // in a reply, where the digest is emptied.
    bool operator==(const InteractionResponse&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionResponse;
        // An emptied requestDigest disappears from the JSON altogether because of omitEmpty, so
        // replies do not even show an empty field for it.
        return std::tuple{
            json::field("interactionID", &S::interactionID, json::defaulted),
            json::field("responseID", &S::responseID, json::defaulted),
            json::field("revision", &S::revision, json::defaulted),
            json::field("actionID", &S::actionID, json::defaulted),
            json::field("values", &S::values, json::defaulted),
            json::field("deviceID", &S::deviceID, json::defaulted),
            json::field("origin", &S::origin, json::defaulted),
            json::field("status", &S::status, json::defaulted),
            json::field("acceptedUnixMilliseconds", &S::acceptedUnixMilliseconds, json::defaulted),
            json::field("outcomeText", &S::outcomeText, json::omitEmpty),
            json::field("requestDigest", &S::requestDigest, json::omitEmpty)};
    }
};

// The update an agent's operation id made.
struct InteractionUpdate {
    // Kept beside the revision so that a repeated operation id can be told apart: the same digest
    // means the same request again, a different one means the id was reused for other content.
    std::string digest;
    std::uint64_t revision = 0;

    bool operator==(const InteractionUpdate&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionUpdate;
        return std::tuple{json::field("digest", &S::digest, json::defaulted),
                          json::field("revision", &S::revision, json::defaulted)};
    }
};

// The interaction a message delivery carries.
struct InteractionRecord {
    std::optional<InteractionImage> image;
    std::optional<InteractionReplyTo> replyTo;
    // Independent of state. By the rule of live(), a record whose state is "closed" still occupies
    // the queue while this says "watching".
    std::string taskState;
    InteractionDocument document;
    std::uint64_t revision = 0;
    std::string state;
    std::string threadID;
    std::string createDigest;
    // An answer in here that the agent has not settled keeps the record live even after state has
    // left "open", so state alone does not tell whether the record can go.
    std::vector<InteractionResponse> responses;
    // Keyed by the agent's operation id, so an id has at most one entry. The map iterates in key
    // order, not in the order the updates arrived.
    std::map<std::string, InteractionUpdate> updates;

    bool operator==(const InteractionRecord&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionRecord;
        return std::tuple{json::field("image", &S::image),
                          json::field("replyTo", &S::replyTo),
                          json::field("taskState", &S::taskState, json::omitEmpty),
                          json::field("document", &S::document, json::defaulted),
                          json::field("revision", &S::revision, json::defaulted),
                          json::field("state", &S::state, json::defaulted),
                          json::field("threadID", &S::threadID, json::omitEmpty),
                          json::field("createDigest", &S::createDigest, json::defaulted),
                          json::field("responses", &S::responses, json::omitEmpty),
                          json::field("updates", &S::updates, json::omitEmpty)};
    }

    // Whether the interaction still occupies the queue: open, a running task, or holding an
    // answer the agent has not settled.
    bool live() const;
};

// What agent and phone see of an interaction.
struct InteractionSnapshot {
    // From here to the end the snapshot holds its own copies, so a snapshot taken earlier does not
    // follow later changes to the record's document, revision or state.
    std::optional<InteractionImage> image;
    std::optional<InteractionReplyTo> replyTo;
    std::string taskState;
    // The record has no id, host, device, expiry or creation time, so a snapshot needs more than
    // an InteractionRecord to be filled. In return it leaves out the record's createDigest,
    // responses and updates.
    std::string id;
    std::string hostID;
    std::string deviceID;
    std::uint64_t revision = 0;
    std::string state;
    // The name states no milliseconds, unlike createdUnixMilliseconds below, so do not compare the
    // two directly.
    std::int64_t expiresUnix = 0;
    std::string threadID;
    InteractionDocument document;
    std::int64_t createdUnixMilliseconds = 0;
    std::string source;
    std::string sessionID;
    std::string projectID;

    bool operator==(const InteractionSnapshot&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionSnapshot;
        return std::tuple{
            json::field("image", &S::image),
            json::field("replyTo", &S::replyTo),
            json::field("taskState", &S::taskState, json::omitEmpty),
            json::field("id", &S::id, json::defaulted),
            json::field("hostID", &S::hostID, json::defaulted),
            json::field("deviceID", &S::deviceID, json::defaulted),
            json::field("revision", &S::revision, json::defaulted),
            json::field("state", &S::state, json::defaulted),
            json::field("expiresUnix", &S::expiresUnix, json::defaulted),
            json::field("threadID", &S::threadID, json::omitEmpty),
            json::field("document", &S::document, json::defaulted),
            json::field("createdUnixMilliseconds", &S::createdUnixMilliseconds, json::defaulted),
            json::field("source", &S::source, json::omitEmpty),
            json::field("sessionID", &S::sessionID, json::omitEmpty),
            json::field("projectID", &S::projectID, json::omitEmpty)};
    }
};

// What the phone's interaction renderer supports.
struct InteractionCapabilities {
    std::int64_t schemaVersion = 0;
    std::string appBuild;
    std::int64_t observedUnix = 0;
    // A default-constructed value has these three lists empty and so names no supported component,
    // field or action, although the limits below are already set.
    std::vector<std::string> components;
    std::vector<std::string> fields;
    std::vector<std::string> actions;
    std::string notification = "unknown";
    // 64 KiB, that is 64 * 1024 bytes.
    std::int64_t maxDocumentBytes = 65536;
    std::int64_t maxNesting = 32;
    std::int64_t maxWaitMilliseconds = 0;

    // observedUnix takes part, so two reports of identical support seen at different times are
    // unequal.
    bool operator==(const InteractionCapabilities&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionCapabilities;
        return std::tuple{
            json::field("schemaVersion", &S::schemaVersion, json::defaulted),
            json::field("appBuild", &S::appBuild, json::omitEmpty),
            json::field("observedUnix", &S::observedUnix, json::omitEmpty),
            json::field("components", &S::components, json::defaulted),
            json::field("fields", &S::fields, json::defaulted),
            json::field("actions", &S::actions, json::defaulted),
            json::field("notification", &S::notification, json::defaulted),
            json::field("maxDocumentBytes", &S::maxDocumentBytes, json::defaulted),
            json::field("maxNesting", &S::maxNesting, json::defaulted),
            json::field("maxWaitMilliseconds", &S::maxWaitMilliseconds, json::defaulted)};
    }
};

// The agent's report on one response.
struct InteractionReceipt {
    // The receipt carries no interactionID, so the interaction has to be known from elsewhere
    // before this id can be matched to one of its responses.
    std::string responseID;
    std::string outcome;
    std::string text;

    bool operator==(const InteractionReceipt&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionReceipt;
        return std::tuple{json::field("responseID", &S::responseID, json::defaulted),
                          json::field("outcome", &S::outcome, json::defaulted),
                          json::field("text", &S::text, json::omitEmpty)};
    }
};

// One entry of a pending list.
struct InteractionPending {
    InteractionSnapshot snapshot;
    // Carried beside the snapshot because the snapshot itself has no member for answers.
    std::vector<InteractionResponse> responses;

    bool operator==(const InteractionPending&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionPending;
        return std::tuple{json::field("snapshot", &S::snapshot, json::defaulted),
                          json::field("responses", &S::responses, json::omitEmpty)};
    }
};

// The interaction part of a content result, and the interaction reply of a notification sync.
struct InteractionResult {
    std::vector<InteractionPending> pending;
    // An empty optional differs from one that holds a default-constructed snapshot, in comparison
    // too, so test for presence rather than for empty fields.
    std::optional<InteractionSnapshot> snapshot;
    std::optional<InteractionResponse> response;
    std::vector<InteractionResponse> responses;
    // Left out of the JSON when empty, so a reader finds no cursor instead of an empty one.
    std::string nextCursor;
    std::optional<InteractionCapabilities> capabilities;
    // Nothing in the type excludes the other members when this is set, so a reader should check it
    // first.
    std::optional<InteractionErrorRecord> error;

    bool operator==(const InteractionResult&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionResult;
        return std::tuple{json::field("pending", &S::pending, json::omitEmpty),
                          json::field("snapshot", &S::snapshot),
                          json::field("response", &S::response),
                          json::field("responses", &S::responses, json::omitEmpty),
                          json::field("nextCursor", &S::nextCursor, json::omitEmpty),
                          json::field("capabilities", &S::capabilities),
                          json::field("error", &S::error)};
    }
};

// A phone's answer as it submits it.
struct InteractionSubmission {
    // The six members here have the same names and types in InteractionResponse.
    std::string interactionID;
    std::string responseID;
    std::uint64_t revision = 0;
    std::string actionID;
    InteractionValues values;
    std::string origin;

    bool operator==(const InteractionSubmission&) const = default;
    static constexpr auto jsonFields() {
        using S = InteractionSubmission;
        // If a submission is hashed with interactionDigest, each field listed here counts: two
        // submissions that differ in nothing but origin get different digests.
        return std::tuple{json::field("interactionID", &S::interactionID, json::defaulted),
                          json::field("responseID", &S::responseID, json::defaulted),
                          json::field("revision", &S::revision, json::defaulted),
                          json::field("actionID", &S::actionID, json::defaulted),
                          json::field("values", &S::values, json::defaulted),
                          json::field("origin", &S::origin, json::defaulted)};
    }
};

// The lower-case hexadecimal SHA-256 of the value's JSON (declaration order, empty optional
// members left out).
template <class T>
std::string interactionDigest(const T& value) {
    // The result is 64 characters long. Since it depends on the exact JSON text, renaming or
    // reordering entries in a type's jsonFields changes the digest of unchanged content, and
    // digests already stored no longer match a re-sent request. The encoded text is a temporary
    // that lives until this expression ends, so keep the hashing in the same expression.
    return sha256Hex(asBytes(json::encode(value)));
}

// The error record of a refusal.
InteractionErrorRecord errorRecord(const InteractionError& error);

}  // namespace corvane::transport
