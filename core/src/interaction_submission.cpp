/*
 * Compares submissions and responses by content, member by member. The action id is compared by
 * canonical equivalence, so its composed and decomposed spellings match, while the interaction and
 * response ids use plain ==. A member left out of these lists would not affect equality.
 */
#include "corvane/core/interaction_submission.hpp"

#include "corvane/platform/unicode.hpp"
#include "names.hpp"

namespace corvane::core {

bool InteractionSubmission::operator==(const InteractionSubmission& other) const {
    return interactionID == other.interactionID && responseID == other.responseID &&
           revision == other.revision && unicode::canonicallyEqual(actionID, other.actionID) &&
           values == other.values && origin == other.origin;
}

bool InteractionResponse::operator==(const InteractionResponse& other) const {
    return interactionID == other.interactionID && responseID == other.responseID &&
           revision == other.revision && unicode::canonicallyEqual(actionID, other.actionID) &&
           values == other.values && deviceID == other.deviceID && origin == other.origin &&
           status == other.status && acceptedUnixMilliseconds == other.acceptedUnixMilliseconds &&
           sameText(outcomeText, other.outcomeText);
}

}  // namespace corvane::core
