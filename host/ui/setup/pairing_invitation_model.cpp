/*
 * Reduces the pairing sheet's inputs to one complete spec, so the code that draws it has nothing
 * left to decide. A paired name settles the face at once; otherwise a single code state is chosen
 * by precedence, and that state decides which optional fields are filled. Fields that do not
 * belong to the chosen face or state keep their defaults, which is how a reader of the spec knows
 * to hide them.
 */
#include "setup/pairing_invitation_model.hpp"

namespace corvane::host::ui {

// The order of the tests is the precedence when several inputs are set. An image wins even during
// work, and work hides both a network reason and an expiry: with expired and isWorking true and no
// image the result is working, and once isWorking drops it is expired.
PairingCodeState pairingCodeState(const PairingSheetInputs& in) {
    if (in.hasImage) return PairingCodeState::image;
    if (in.unavailableReason && !in.isWorking) return PairingCodeState::waitingForNetwork;
    if (in.expired && !in.isWorking) return PairingCodeState::expired;
    if (in.isWorking) return PairingCodeState::working;
    return PairingCodeState::unavailable;
}

PairingSheetSpec pairingSheetSpec(const PairingSheetInputs& in) {
    PairingSheetSpec spec;
    // Tested before everything else, so a paired name wins over an image or an expiry. The early
    // return leaves dismissible and cancelEnabled at true, even if isWorking is still set.
    if (in.pairedName) {
        spec.face = PairingSheetSpec::Face::confirmation;
        spec.pairedHeading = hostText("%@ is paired", *in.pairedName);
        spec.pairedMessage = hostText("Open Corvane on the iPhone and choose this Mac to connect.");
        spec.doneTitle = hostText("Done");
        return spec;
    }
    spec.face = PairingSheetSpec::Face::invitation;
    spec.dismissible = !in.isWorking;
    spec.heading = hostText("Add iPhone");
    spec.instructions = hostText(
        "On a new iPhone, install Corvane and choose Scan QR Code. On an iPhone that already has "
        "Corvane, open Settings > Add Computer and scan.");
    spec.code = pairingCodeState(in);
    switch (spec.code) {
        case PairingCodeState::image:
            spec.codeAccessibility = hostText("Corvane pairing QR code");
            spec.waitingLabel = hostText("Waiting for iPhone");
            spec.afterScanning = hostText(
                "After scanning, finish adding this Mac on your iPhone and allow Face ID or your "
                "passcode. If it is already saved, open it and choose Retry. This window confirms "
                "when the iPhone connects.");
            // Label and deadline are set as a pair; the view decides from the label whether the
            // countdown row shows.
            if (in.expiresAt) {
                spec.expiresLabel = hostText("Code expires in");
                spec.expiresAt = in.expiresAt;
            }
            if (in.connectionAddress) {
                spec.addressText = hostText("Your iPhone connects to %@", *in.connectionAddress);
                // Nested under the address: without an address the image state offers no change
                // link, whatever canChangeAddress says.
                if (in.canChangeAddress) spec.changeAddress = hostText("Change…");
            }
            break;
        case PairingCodeState::waitingForNetwork:
            spec.codeTitle = hostText("Waiting for Network");
            spec.codeDescription = in.unavailableReason;  // shown verbatim
            // codeButton serves two states, here and for Renew below, so a reader must look at the
            // code state to know which action it stands for.
            if (in.canChangeAddress) spec.codeButton = hostText("Change Address…");
            break;
        case PairingCodeState::expired:
            spec.codeTitle = hostText("The code expired.");
            spec.codeButton = hostText("Renew");
            break;
        case PairingCodeState::working:
            spec.codeAccessibility = hostText("Creating pairing invitation");
            break;
        case PairingCodeState::unavailable:
            spec.codeTitle = hostText("Invitation Unavailable");
            spec.codeDescription = hostText("Close this sheet and try again.");
            break;
    }
    spec.cancelTitle = hostText("Cancel Invitation");
    spec.cancelEnabled = !in.isWorking;
    return spec;
}

}  // namespace corvane::host::ui
