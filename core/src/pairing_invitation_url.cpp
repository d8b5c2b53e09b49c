#include "corvane/core/pairing_invitation_url.hpp"

#include <fmt/core.h>

#include "corvane/platform/url.hpp"

namespace corvane::core {

std::string pairingInvitationUrl(const PairingInvitationFields& invitation) {
    return fmt::format("corvane://pair?version=1&host={}&port={}&pin={}&token={}",
                       url::percentEncodeQueryValue(invitation.host), invitation.port,
                       url::percentEncodeQueryValue(invitation.publicKeyPin),
                       url::percentEncodeQueryValue(invitation.token));
}

}  // namespace corvane::core
