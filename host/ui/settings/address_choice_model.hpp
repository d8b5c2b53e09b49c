// The "Address for iPhones" row of the Settings window's Advanced tab without widgets: a plain
// value when there is nothing to choose, else the picker's items, its selection and captions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::host::ui {

// The port the caption names when the model knows none.
inline constexpr std::int64_t defaultHostPort = 51821;

struct AddressChoiceInputs {
    std::vector<service_protocol::local_address::Candidate> candidates;
    std::optional<std::string> advertisedAddress;
    bool advertisedAddressMissing = false;
    std::optional<std::string> localAddress;
    std::optional<std::int64_t> port;
    std::optional<std::string> pairingUnavailableReason;
};

struct AddressChoice {
    struct Item {
        std::string text;
        std::optional<std::string> address;  // none: the automatic choice
        bool operator==(const Item&) const = default;
    };
    bool picker = false;
    std::string value;        // without a picker: the address shown, or "Unavailable"
    std::vector<Item> items;  // with a picker
    std::optional<std::string> selected;
    std::string portCaption;
    // Shown under the port caption: why a chosen address is gone, or why invitations name
    // another address than the candidates suggest.
    std::optional<std::string> reason;
};

AddressChoice addressChoice(const AddressChoiceInputs& inputs);

}  // namespace corvane::host::ui
