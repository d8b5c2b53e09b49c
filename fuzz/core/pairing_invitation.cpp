// Pairing invitations and stored pairings on arbitrary text: neither parser may crash or throw
// anything but its refusal, and what one accepts must survive the writer and the stored form
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/core/pairing_invitation_url.hpp"

using corvane::core::HostPairingConfiguration;
using corvane::core::HostPairingConfigurationError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const HostPairingConfiguration parsed(text);
        const HostPairingConfiguration written(corvane::core::pairingInvitationUrl(
            {parsed.host(), parsed.port(), parsed.publicKeyPin(), parsed.pairingToken().view()}));
        if (!(written == parsed)) std::abort();
        if (!(HostPairingConfiguration::fromStoredJson(parsed.storedJson().view()) == parsed))
            std::abort();
    } catch (const HostPairingConfigurationError&) {
    }
    try {
        (void)HostPairingConfiguration::fromStoredJson(text);
    } catch (const HostPairingConfigurationError&) {
    } catch (const corvane::json::DecodeError&) {
    }
    return 0;
}
