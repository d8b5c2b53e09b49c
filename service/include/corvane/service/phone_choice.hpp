// Which paired phone an agent's request is for: the one its "device" names by id or by name, or
// the only one paired. A request that names no phone of those paired, or cannot tell which of
// several it means, is refused before it reaches anything of the phone's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/service/presentation_service.hpp"

namespace corvane::service {

// Each refusal says whether the phone was unknown or not chosen, and contains "Specify a paired
// iPhone", by which the agents' tools tell a choice of phone from every other failure.
inline constexpr std::string_view phoneNotChosenSentence =
    "Several iPhones are paired and none was chosen. Specify a paired iPhone by the ID that the "
    "devices list shows.";
inline constexpr std::string_view phoneNameSharedSentence =
    "Several paired iPhones have that name, so none was chosen. Specify a paired iPhone by the ID "
    "that the devices list shows.";
inline constexpr std::string_view phoneUnknownSentence =
    "No paired iPhone has that ID or name. Specify a paired iPhone by the ID that the devices "
    "list shows.";

// The controller id of the phone `device` names among `phones`: a paired phone's id, else the
// name of exactly one paired phone (compared as canonically equivalent text); an empty `device`
// names the only paired phone, and with none paired gives the empty text. Throws ControlRefusal
// with one of the sentences above otherwise.
std::string chosenPhone(const std::vector<PresentationPhone>& phones, std::string_view device);

}  // namespace corvane::service
