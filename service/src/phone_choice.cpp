/*
 * Turns a device text into one phone's controllerID, trying an exact id before names and throwing
 * ControlRefusal when the choice is unclear.
 */
#include "corvane/service/phone_choice.hpp"

#include "corvane/platform/unicode.hpp"
#include "corvane/service/service_runtime.hpp"

namespace corvane::service {

std::string chosenPhone(const std::vector<PresentationPhone>& phones, std::string_view device) {
    // Without a device, a single phone is taken, and no phones give an empty string.
    if (device.empty()) {
        if (phones.size() > 1) throw ControlRefusal(phoneNotChosenSentence);
        return phones.empty() ? std::string() : phones.front().controllerID;
    }
    for (const PresentationPhone& phone : phones)
        if (phone.controllerID == device) return phone.controllerID;
    const PresentationPhone* named = nullptr;
    for (const PresentationPhone& phone : phones) {
        if (!unicode::canonicallyEqual(phone.name, device)) continue;
        // The loop goes on after a match to find a second phone of that name.
        if (named) throw ControlRefusal(phoneNameSharedSentence);
        named = &phone;
    }
    if (!named) throw ControlRefusal(phoneUnknownSentence);
    return named->controllerID;
}

}  // namespace corvane::service
