/*
 * Turns a pairing invitation into a URL and reads such a URL, or the stored JSON form, back into a
 * checked configuration. Reading goes from the outer shape inwards: size, URL parts, the set of
 * query items, version, host, port and credentials, and the first failure throws an error whose
 * kind selects a localized sentence. Both reading paths share the same address and credential
 * checks, so a configuration read from storage meets the same conditions as one read from a code.
 * The constructor that takes separate fields checks nothing and relies on its caller for that.
 */
#include "corvane/core/pairing_invitation_url.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "corvane/core/client_authentication.hpp"
#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/url.hpp"

namespace corvane::core {

namespace {

using PairingKind = HostPairingConfigurationError::Kind;

constexpr std::size_t pairingCredentialBytes = 32;
constexpr std::array<std::string_view, 5> invitationItemNames{"version", "host", "port", "pin",
                                                              "token"};

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a kind is added; until then a new kind would give an empty sentence.
std::string pairingSentence(PairingKind kind) {
    switch (kind) {
        case PairingKind::invalidPayload:
            return localized(sentences::table, sentences::pairingCodeInvalid);
        case PairingKind::unsupportedVersion:
            return localized(sentences::table, sentences::pairingVersionUnsupported);
        case PairingKind::invalidHost:
            return localized(sentences::table, sentences::pairingHostNotPrivate);
        case PairingKind::invalidPort:
            return localized(sentences::table, sentences::pairingPortInvalid);
        case PairingKind::invalidCredential:
            return localized(sentences::table, sentences::pairingCredentialInvalid);
    }
    return {};
}

[[noreturn]] void refusePairing(PairingKind kind) {
    throw HostPairingConfigurationError(kind);
}

// The port of an invitation: decimal digits of 1 to 65535.
std::optional<std::uint16_t> invitationPort(std::string_view text) {
    // The 16-bit type sets the upper limit: from_chars reports 65536 as out of range. It takes no
    // sign or leading space, and it stops at the first character that is no digit, so "80a" is
    // refused because end falls short of the text's end. Leading zeros pass: "080" is 80.
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0)
        return std::nullopt;
    return port;
}

// Whether a pin or token decodes to the 32 bytes a credential has; the decoded bytes are zeroed.
bool isPairingCredential(std::string_view text) {
    std::optional<Bytes> decoded = ClientAuthentication::decodeBase64URL(text);
    // The length is checked after decoding, so a well-formed text for 31 or 33 bytes is refused
    // just like one that does not decode.
    const bool valid = decoded && decoded->size() == pairingCredentialBytes;
    if (decoded) secureZero(decoded->data(), decoded->size());
    return valid;
}

// The parsed query of an invitation, zeroed on every way out: it holds the token.
struct ParsedInvitationQuery {
    url::Components components;
    std::optional<std::vector<url::QueryItem>> items;
    // Runs when the reading constructor throws as well as when it finishes, because the object is
    // a local there. Views into the items are dead after this.
    ~ParsedInvitationQuery() {
        if (components.query) secureZero(components.query->data(), components.query->size());
        if (items)
            for (url::QueryItem& item : *items)
                if (item.value) secureZero(item.value->data(), item.value->size());
    }
};

// The form written by storedJson and read by fromStoredJson. The field names are part of the saved
// data, so renaming one makes configurations saved earlier unreadable.
struct StoredPairing {
    std::string host;
    std::uint16_t port = 0;
    std::string publicKeyPin;
    SecretText pairingToken;
    static constexpr auto jsonFields() {
        using S = StoredPairing;
        return std::tuple{json::field("host", &S::host), json::field("port", &S::port),
                          json::field("publicKeyPin", &S::publicKeyPin),
                          json::field("pairingToken", &S::pairingToken)};
    }
};

}  // namespace

std::string pairingInvitationUrl(const PairingInvitationFields& invitation) {
    // The item names and the version must stay in agreement with invitationItemNames and the
    // version test of the reading constructor, which refuses unknown names. The texts are
    // percent-encoded so that a character such as & inside one cannot start a new item.
    return fmt::format("corvane://pair?version=1&host={}&port={}&pin={}&token={}",
                       url::percentEncodeQueryValue(invitation.host), invitation.port,
                       url::percentEncodeQueryValue(invitation.publicKeyPin),
                       url::percentEncodeQueryValue(invitation.token));
}

HostPairingConfigurationError::HostPairingConfigurationError(Kind kind)
    : std::runtime_error(pairingSentence(kind)), kind_(kind) {}

// The summary is built from the members and not from the parameters, which have been moved from by
// then. Members are initialised in the order of their declaration, so host_, port_ and
// publicKeyPin_ must be declared before summary_.
HostPairingConfiguration::HostPairingConfiguration(std::string host, std::uint16_t port,
                                                   std::string publicKeyPin,
                                                   SecretText pairingToken)
    : host_(std::move(host)),
      port_(port),
      publicKeyPin_(std::move(publicKeyPin)),
      pairingToken_(std::move(pairingToken)),
      summary_{std::nullopt, host_, port_, publicKeyPin_.substr(0, fingerprintCharacters)} {}

HostPairingConfiguration::HostPairingConfiguration(std::string_view qrPayload) {
    // Checked before parsing, so the work spent on a payload is bounded by its size limit.
    if (qrPayload.size() > maximumPayloadBytes) refusePairing(PairingKind::invalidPayload);
    std::optional<url::Components> components = url::parse(qrPayload);
    if (!components) refusePairing(PairingKind::invalidPayload);
    ParsedInvitationQuery parsed{std::move(*components), std::nullopt};
    const url::Components& invitation = parsed.components;
    if (invitation.scheme != "corvane" || !invitation.authority ||
        invitation.authority->host != "pair")
        refusePairing(PairingKind::invalidPayload);
    if (invitation.authority->userInfo || invitation.fragment || !invitation.path.empty())
        refusePairing(PairingKind::invalidPayload);

    parsed.items = url::queryItems(invitation.query.value_or(""));
    if (!parsed.items) refusePairing(PairingKind::invalidPayload);
    // The keys and values are views into parsed.items, which must stay unchanged until the
    // configuration has been built from copies of them.
    std::map<std::string_view, std::string_view> values;
    for (const url::QueryItem& item : *parsed.items) {
        const bool known = std::find(invitationItemNames.begin(), invitationItemNames.end(),
                                     item.name) != invitationItemNames.end();
        // Refusing duplicates means that no reader can take the first of two hosts while another
        // takes the second.
        if (!known || values.contains(item.name) || !item.value || item.value->empty())
            refusePairing(PairingKind::invalidPayload);
        values.emplace(item.name, *item.value);
    }
    // Unknown and repeated names were refused above, so five entries mean that each expected name
    // is there and the calls of at() below cannot throw. The size must be tested first for the
    // same reason. A missing item is reported as an unsupported version, not as an invalid
    // payload.
    if (values.size() < invitationItemNames.size() || values.at("version") != "1")
        refusePairing(PairingKind::unsupportedVersion);
    if (!isPrivateAddress(values.at("host"))) refusePairing(PairingKind::invalidHost);
    const std::optional<std::uint16_t> port = invitationPort(values.at("port"));
    if (!port) refusePairing(PairingKind::invalidPort);
    if (!isPairingCredential(values.at("pin")) || !isPairingCredential(values.at("token")))
        refusePairing(PairingKind::invalidCredential);

    *this = HostPairingConfiguration(std::string(values.at("host")), *port,
                                     std::string(values.at("pin")), SecretText(values.at("token")));
}

HostPairingConfiguration HostPairingConfiguration::fromStoredJson(std::string_view text) {
    StoredPairing stored = json::decode<StoredPairing>(text);
    // Whichever field fails, the kind is invalidCredential; the finer kinds belong to the URL
    // form. Port needs a test for zero alone, as its type excludes larger values.
    if (!isPrivateAddress(stored.host) || stored.port == 0 ||
        !isPairingCredential(stored.publicKeyPin) ||
        !isPairingCredential(stored.pairingToken.view()))
        refusePairing(PairingKind::invalidCredential);
    return HostPairingConfiguration(std::move(stored.host), stored.port,
                                    std::move(stored.publicKeyPin), std::move(stored.pairingToken));
}

SecretText HostPairingConfiguration::storedJson() const {
    const StoredPairing stored{host_, port_, publicKeyPin_, pairingToken_};
    return SecretText::encoded(
        stored, 128 + host_.size() * 6 + publicKeyPin_.size() * 6 + pairingToken_.size() * 6);
}

std::string HostPairingConfiguration::debugDescription() const {
    // Prints the shortened pin from the summary and leaves the token out, so the text can go into
    // a log without it.
    return fmt::format("HostPairingConfiguration(host: {}:{}, pin: {})", host_, port_,
                       summary_.publicKeyFingerprint);
}

bool HostPairingConfiguration::isPrivateAddress(std::string_view text) {
    // The system's parsers read up to a zero byte, which a decoded query value may hold.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string address(text);
    std::array<std::uint8_t, 16> bytes{};
    // The address arrives in network order, so bytes[0] is the first number as written. The mask
    // keeps the upper four bits of the second: 172.31 gives 0x1F & 0xF0 = 0x10 and passes, 172.32
    // gives 0x20 and does not. Loopback addresses and host names are refused too.
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1)
        return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 0x10) ||
               (bytes[0] == 192 && bytes[1] == 168);
    // Compares the first seven bits, so both fc and fd prefixes pass: 0xFD & 0xFE is 0xFC. A
    // link-local fe80 address does not.
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return (bytes[0] & 0xFE) == 0xFC;
    return false;
}

}  // namespace corvane::core
