// The pairing sheet as plain values: the confirmation face once an iPhone paired, else the
// invitation face with exactly one of five code states, the instructions, the countdown's end and
// the address row. The QR image itself stays with the window controller.
#pragma once

#include <optional>
#include <string>

#include "corvane/platform/clock.hpp"
#include "setup/setup_row_model.hpp"

namespace corvane::host::ui {

struct PairingSheetInputs {
    bool hasImage = false;
    std::optional<WallTime> expiresAt;
    bool isWorking = false;  // an invitation is being created or withdrawn
    bool expired = false;
    std::optional<std::string> pairedName;
    std::optional<std::string> connectionAddress;
    bool canChangeAddress = false;
    std::optional<std::string> unavailableReason;
};

enum class PairingCodeState { image, waitingForNetwork, expired, working, unavailable };
PairingCodeState pairingCodeState(const PairingSheetInputs& in);

struct PairingSheetSpec {
    enum class Face { invitation, confirmation };

    Face face = Face::invitation;
    bool dismissible = true;  // false while the invitation face works
    // Confirmation face.
    std::string pairedHeading;  // "… is paired"
    std::string pairedMessage;
    std::string doneTitle;
    // Invitation face.
    std::string heading;  // "Add iPhone"
    std::string instructions;
    PairingCodeState code = PairingCodeState::unavailable;
    std::string codeAccessibility;  // the image's or the spinner's label
    std::string codeTitle;          // the panels' titles, "The code expired."
    std::optional<std::string> codeDescription;
    std::optional<std::string> codeButton;     // "Renew" or "Change Address…"
    std::optional<std::string> waitingLabel;   // below a shown code
    std::optional<std::string> afterScanning;  // below a shown code
    std::optional<std::string> expiresLabel;   // "Code expires in", with `expiresAt`
    std::optional<WallTime> expiresAt;
    std::optional<std::string> addressText;    // "Your iPhone connects to …"
    std::optional<std::string> changeAddress;  // "Change…"
    std::string cancelTitle;                   // "Cancel Invitation"
    bool cancelEnabled = true;
    bool operator==(const PairingSheetSpec&) const = default;
};
PairingSheetSpec pairingSheetSpec(const PairingSheetInputs& in);

}  // namespace corvane::host::ui
