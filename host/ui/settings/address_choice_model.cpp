#include "settings/address_choice_model.hpp"

#include "corvane/host/host_words.hpp"

namespace corvane::host::ui {

AddressChoice addressChoice(const AddressChoiceInputs& inputs) {
    namespace local_address = service_protocol::local_address;
    AddressChoice choice;
    if (inputs.candidates.empty() && !inputs.advertisedAddressMissing) {
        choice.value = inputs.localAddress.value_or("Unavailable");
        return choice;
    }
    choice.picker = true;
    const std::optional<local_address::Candidate> automatic =
        local_address::automatic(inputs.candidates);
    choice.items.push_back(
        {automatic ? "Automatic (" + automatic->address + ")" : "Automatic", std::nullopt});
    for (const local_address::Candidate& candidate : inputs.candidates)
        choice.items.push_back({candidate.menuTitle(), candidate.address});
    if (inputs.advertisedAddressMissing && inputs.advertisedAddress)
        choice.items.push_back(
            {*inputs.advertisedAddress + " — not available now", inputs.advertisedAddress});
    choice.selected = inputs.advertisedAddress;
    choice.portCaption = host::hostText(
        "Automatic prefers an active VPN address, then Wi-Fi or Ethernet. Choose an address to "
        "keep it fixed. The network must let your iPhone reach this Mac on UDP port %lld.",
        {inputs.port.value_or(defaultHostPort)});
    if (inputs.advertisedAddressMissing) choice.reason = inputs.pairingUnavailableReason;
    return choice;
}

}  // namespace corvane::host::ui
