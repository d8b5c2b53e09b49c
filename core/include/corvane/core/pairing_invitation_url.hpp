// The pairing invitation as the URL a phone scans:
// corvane://pair?version=1&host=…&port=…&pin=…&token=…
// The one writer of it: the background service prints it and the host app turns it into a QR code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::core {

struct PairingInvitationFields {
    std::string_view host;  // the address the phone dials
    std::uint16_t port = 0;
    std::string_view publicKeyPin;
    std::string_view token;  // the open invitation's secret token
};

// The five query items "version", "host", "port", "pin", "token", in that order. Every value is
// percent-encoded beyond what the query syntax allows: "&", "=" and "+" are allowed there but would
// split or change the items, so they are encoded too.
std::string pairingInvitationUrl(const PairingInvitationFields& invitation);

}  // namespace corvane::core
