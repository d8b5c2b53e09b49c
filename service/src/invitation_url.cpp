#include "corvane/service/invitation_url.hpp"

#include <fmt/core.h>

namespace corvane::service {

namespace {

bool literalInQueryValue(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // Unreserved marks, the sub-delimiters other than "&", "=" and "+", and ":", "@", "/", "?".
    return std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

}  // namespace

std::string percentEncodeQueryValue(std::string_view value) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (char character : value) {
        const auto c = static_cast<unsigned char>(character);
        if (literalInQueryValue(c)) {
            encoded.push_back(character);
        } else {
            encoded.push_back('%');
            encoded.push_back(hexDigits[c >> 4]);
            encoded.push_back(hexDigits[c & 0x0F]);
        }
    }
    return encoded;
}

std::string invitationUrl(const PairingInvitation& invitation) {
    return fmt::format("corvane://pair?version=1&host={}&port={}&pin={}&token={}",
                       percentEncodeQueryValue(invitation.host), invitation.port,
                       percentEncodeQueryValue(invitation.publicKeyPin),
                       percentEncodeQueryValue(invitation.token));
}

}  // namespace corvane::service
