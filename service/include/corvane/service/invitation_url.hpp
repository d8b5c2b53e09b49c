// The pairing invitation as the URL a phone scans:
// corvane://pair?version=1&host=…&port=…&pin=…&token=…
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::service {

struct PairingInvitation {
    std::string host;  // the address the phone dials
    std::uint16_t port = 0;
    std::string publicKeyPin;
    std::string_view token;  // the open invitation's secret token
};

// The five query items "version", "host", "port", "pin", "token", in that order.
std::string invitationUrl(const PairingInvitation& invitation);

}  // namespace corvane::service
