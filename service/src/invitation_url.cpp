#include "corvane/service/invitation_url.hpp"

#include <fmt/core.h>

#include "corvane/platform/url.hpp"

namespace corvane::service {

// Host, pin and token are percent-encoded so that an "&" inside one cannot begin another
// parameter; the port is written as it stands.
std::string invitationUrl(const PairingInvitation& invitation) {
    return fmt::format("corvane://pair?version=1&host={}&port={}&pin={}&token={}",
                       url::percentEncodeQueryValue(invitation.host), invitation.port,
                       url::percentEncodeQueryValue(invitation.publicKeyPin),
                       url::percentEncodeQueryValue(invitation.token));
}

}  // namespace corvane::service
