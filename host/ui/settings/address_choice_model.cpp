/*
 * Computes the whole row from its inputs and keeps no state, so equal inputs give an equal row. It
 * first decides between plain value and picker, then works out which address "Automatic" stands
 * for, lists the items, and last picks the caption that explains a surprise.
 */
#include "settings/address_choice_model.hpp"

#include "corvane/host/host_words.hpp"

namespace corvane::host::ui {

AddressChoice addressChoice(const AddressChoiceInputs& inputs) {
    namespace local_address = service_protocol::local_address;
    AddressChoice choice;
    // A missing chosen address keeps the picker even without candidates, so that the owner can
    // still switch back to Automatic.
    if (inputs.candidates.empty() && !inputs.advertisedAddressMissing) {
        choice.value = inputs.localAddress.value_or("Unavailable");
        return choice;
    }
    choice.picker = true;
    // Without a chosen address the automatic item names the address the invitation names, which
    // the service picks itself; the candidates' own pick is only a guess until it tells.
    const std::optional<local_address::Candidate> guessed =
        local_address::automatic(inputs.candidates);
    // With no address chosen, localAddress wins over the guess: if it is A and the guess is B, the
    // item reads "Automatic (A)". Once an address is chosen, only the guess is used.
    const std::optional<std::string> automatic =
        !inputs.advertisedAddress && inputs.localAddress
            ? inputs.localAddress
            : (guessed ? std::optional<std::string>(guessed->address) : std::nullopt);
    choice.items.push_back(
        {automatic ? "Automatic (" + *automatic + ")" : "Automatic", std::nullopt});
    for (const local_address::Candidate& candidate : inputs.candidates)
        choice.items.push_back({candidate.menuTitle(), candidate.address});
    // Gives the lost address an item of its own, so that the selection still has one to match.
    if (inputs.advertisedAddressMissing && inputs.advertisedAddress)
        choice.items.push_back(
            {*inputs.advertisedAddress + " — not available now", inputs.advertisedAddress});
    // None here equals the address of the first item, so Automatic is selected.
    choice.selected = inputs.advertisedAddress;
    choice.portCaption = host::hostText(
        "Automatic prefers an active VPN address, then Wi-Fi or Ethernet. Choose an address to "
        "keep it fixed. The network must let your iPhone reach this Mac on UDP port %lld.",
        {inputs.port.value_or(defaultHostPort)});
    // A missing address takes precedence. Otherwise a reason appears only when "Automatic" and the
    // guess differ, which needs no address chosen and a known localAddress.
    if (inputs.advertisedAddressMissing) {
        choice.reason = inputs.pairingUnavailableReason;
    } else if (automatic && guessed && *automatic != guessed->address) {
        // Invitations name the first address on a private network, else the loopback one.
        choice.reason = automatic->starts_with("127.")
                            ? host::hostText(
                                  "Invitations name %@, so only this computer can use them: none "
                                  "of its addresses is on a private network.",
                                  {*automatic})
                            : host::hostText(
                                  "Invitations name %@, this computer's first address on a "
                                  "private network.",
                                  {*automatic});
    }
    return choice;
}

}  // namespace corvane::host::ui
