// The words the guided setup and the home model share.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace corvane::host {

// The features the first setup run switches on by default and the owner can decline.
enum class SetupCapability { screenSharing, remoteControl, terminals, clipboard, agents };

inline constexpr std::array allSetupCapabilities{
    SetupCapability::screenSharing, SetupCapability::remoteControl, SetupCapability::terminals,
    SetupCapability::clipboard, SetupCapability::agents};

// The case name, as stored.
constexpr std::string_view rawValue(SetupCapability capability) {
    constexpr std::array<std::string_view, 5> names{"screenSharing", "remoteControl", "terminals",
                                                    "clipboard", "agents"};
    return names[static_cast<std::size_t>(capability)];
}

constexpr std::optional<SetupCapability> setupCapabilityFromRawValue(std::string_view raw) {
    for (SetupCapability capability : allSetupCapabilities)
        if (rawValue(capability) == raw) return capability;
    return std::nullopt;
}

}  // namespace corvane::host
