/*
 * Checks how a pairing invitation is written as a URL, parsed back or refused, and stored as JSON,
 * and how connection phases are named. The parse tests build a URL with pairingInvitation or
 * pairingInvitationWith, and pairingParseRefusal turns the outcome into an optional error kind, so
 * accepted and refused texts can share one table. Those two builders insert values unencoded,
 * which lets a case plant a bad character, while pairingInvitationUrl is the writer that encodes.
 * testPin and testToken are valid and differ from each other, so mixing up the two items would
 * show.
 */
#include "corvane/core/pairing_invitation_url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/core/connection_phase.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/transport/identity.hpp"

namespace corvane::core {
namespace {

TEST(PairingInvitationUrlTest, HoldsTheFiveItemsInOrderWithSeparatorsEncoded) {
    // The & inside the token has to become %26: left bare, it would end the token item after "a"
    // and start a new item named "b".
    EXPECT_EQ(pairingInvitationUrl({"192.168.1.20", 47815, "pin_-A", "a&b"}),
              "corvane://pair?version=1&host=192.168.1.20&port=47815&pin=pin_-A&token=a%26b");
    // In a value, = and + become %3D and %2B, and a space becomes %20 rather than +. The colons of
    // the IPv6 address stay as they are, and it gets no brackets because it is a query value here.
    EXPECT_EQ(pairingInvitationUrl({"fd00::1", 1, "p=+", "t k"}),
              "corvane://pair?version=1&host=fd00::1&port=1&pin=p%3D%2B&token=t%20k");
}

using PairingKind = HostPairingConfigurationError::Kind;

// The kind a parse threw, or nothing when it accepted the text.
template <class Work>
std::optional<PairingKind> pairingRefusalOf(Work work) {
    // Other exception types pass through, so an unexpected error fails the test instead of
    // counting as a refusal.
    try {
        work();
    } catch (const HostPairingConfigurationError& error) {
        return error.kind();
    }
    return std::nullopt;
}

std::optional<PairingKind> pairingParseRefusal(const std::string& payload) {
    // The braces matter: with parentheses this statement would declare a variable named payload
    // instead of parsing the text. The temporary is dropped at once, as only the exception is of
    // interest.
    return pairingRefusalOf([&] { HostPairingConfiguration{payload}; });
}

// 32 bytes take 43 base64url characters without padding. This byte gives a - at every fourth
// character, which the standardPin and %20 cases below depend on.
const std::string testPin = base64UrlEncode(Bytes(32, 0xF8));    // "-Pj4…", 43 characters
const std::string testToken = base64UrlEncode(Bytes(32, 0x3F));  // "Pz8_…"

// Keeps the order and the duplicates it is given. The last character decides the separator: right
// after the opening ? there is none, otherwise an & goes first. An item that itself ends in ?
// would therefore swallow the & of the next one.
std::string pairingInvitationWith(const std::vector<std::string>& items) {
    std::string url = "corvane://pair?";
    for (const std::string& item : items)
        url += (url.back() == '?' ? "" : "&") + item;
    return url;
}

// The defaults pass every check, so a test that changes one argument sees the refusal of that
// argument. An encoded character has to be passed in its encoded form, such as %5B.
std::string pairingInvitation(const std::string& host = "192.168.1.20",
                              const std::string& port = "4433",
                              const std::string& pinText = testPin,
                              const std::string& tokenText = testToken) {
    return pairingInvitationWith(
        {"version=1", "host=" + host, "port=" + port, "pin=" + pinText, "token=" + tokenText});
}

TEST(HostPairingConfigurationTest, InvitationsAreCheckedInOrder) {
    // The same 32 bytes in the standard base64 alphabet. The + goes into the query unescaped, so
    // this case also shows that a + is not read as a space; with spaces the pin would be refused,
    // as in the %20 case.
    std::string standardPin = testPin;
    std::ranges::replace(standardPin, '-', '+');
    // An empty refusal means that the payload must be accepted.
    struct Case {
        std::string payload;
        std::optional<PairingKind> refusal;
    };
    const std::vector<Case> cases{
        {pairingInvitation(), std::nullopt},
        {pairingInvitationWith(
             {"token=" + testToken, "pin=" + testPin, "port=4433", "host=10.0.0.1", "version=1"}),
         std::nullopt},
        // The form of the URL.
        {"CORVANE://pair?version=1", PairingKind::invalidPayload},
        {"corvane://PAIR?version=1", PairingKind::invalidPayload},
        {"corvane:pair?version=1", PairingKind::invalidPayload},
        {"https://pair?version=1", PairingKind::invalidPayload},
        {"corvane://pair/x?version=1", PairingKind::invalidPayload},
        {pairingInvitation() + "#f", PairingKind::invalidPayload},
        {"corvane://me@pair?" + pairingInvitation().substr(15), PairingKind::invalidPayload},
        {"corvane://pair?version=1 ", PairingKind::invalidPayload},
        // The items: each known one once, with a value.
        {pairingInvitation() + "&version=1", PairingKind::invalidPayload},
        {pairingInvitation() + "&extra=1", PairingKind::invalidPayload},
        {pairingInvitation() + "&flag", PairingKind::invalidPayload},
        {pairingInvitation("192.168.1.20", "4433", testPin, ""), PairingKind::invalidPayload},
        {"corvane://pair?version=1&host=%zz", PairingKind::invalidPayload},
        {"corvane://pair", PairingKind::unsupportedVersion},
        {pairingInvitationWith({"version=1", "host=10.0.0.1", "port=4433", "pin=" + testPin}),
         PairingKind::unsupportedVersion},
        {pairingInvitationWith({"version=2", "host=mac.local", "port=0", "pin=x", "token=y"}),
         PairingKind::unsupportedVersion},
        // Private addresses only.
        {pairingInvitation("172.31.255.255"), std::nullopt},
        {pairingInvitation("172.16.0.1"), std::nullopt},
        {pairingInvitation("fd00::1"), std::nullopt},
        {pairingInvitation("fc00::"), std::nullopt},
        {pairingInvitation("172.32.0.1"), PairingKind::invalidHost},
        {pairingInvitation("172.15.255.255"), PairingKind::invalidHost},
        {pairingInvitation("192.169.0.1"), PairingKind::invalidHost},
        {pairingInvitation("127.0.0.1"), PairingKind::invalidHost},
        {pairingInvitation("169.254.1.1"), PairingKind::invalidHost},
        {pairingInvitation("100.64.0.1"), PairingKind::invalidHost},
        {pairingInvitation("8.8.8.8"), PairingKind::invalidHost},
        {pairingInvitation("fe80::1"), PairingKind::invalidHost},
        {pairingInvitation("::1"), PairingKind::invalidHost},
        {pairingInvitation("%5Bfd00::1%5D"), PairingKind::invalidHost},
        {pairingInvitation("[fd00::1]"), PairingKind::invalidPayload},  // no brackets in a query
        {pairingInvitation("mac.local"), PairingKind::invalidHost},
        {pairingInvitation("10.0.0.1%00.example"), PairingKind::invalidHost},
        // Ports.
        {pairingInvitation("10.0.0.1", "65535"), std::nullopt},
        {pairingInvitation("10.0.0.1", "0"), PairingKind::invalidPort},
        {pairingInvitation("10.0.0.1", "65536"), PairingKind::invalidPort},
        {pairingInvitation("10.0.0.1", "-1"), PairingKind::invalidPort},
        {pairingInvitation("10.0.0.1", "44a"), PairingKind::invalidPort},
        // Credentials of 32 bytes in base64url; "+" and "/" read like "-" and "_".
        {pairingInvitation("10.0.0.1", "1", standardPin), std::nullopt},
        {pairingInvitation("10.0.0.1", "1", testPin + "="), std::nullopt},
        {pairingInvitation("10.0.0.1", "1", base64UrlEncode(Bytes(31, 1))),
         PairingKind::invalidCredential},
        {pairingInvitation("10.0.0.1", "1", base64UrlEncode(Bytes(33, 1))),
         PairingKind::invalidCredential},
        {pairingInvitation("10.0.0.1", "1", testPin.substr(0, 40) + "%20" + testPin.substr(41)),
         PairingKind::invalidCredential},
        {pairingInvitation("10.0.0.1", "1", testPin, base64UrlEncode(Bytes(31, 1))),
         PairingKind::invalidCredential},
    };
    // Both sides are optionals, so a payload accepted by mistake fails just like one refused with
    // the wrong kind.
    for (const Case& c : cases)
        EXPECT_EQ(pairingParseRefusal(c.payload), c.refusal) << c.payload;
}

TEST(HostPairingConfigurationTest, PayloadOverTwoKilobytesIsRefusedBeforeParsing) {
    // A host item that makes the invitation exactly 2048 bytes is refused as a host; one byte
    // more and nothing of it is read.
    const std::string shortest = pairingInvitation("");
    // With an empty host the invitation has 138 bytes, so the host gets 2048 - 138 = 1910 letters.
    // An h needs no escape, so each one adds exactly one byte.
    const std::string host(HostPairingConfiguration::maximumPayloadBytes - shortest.size(), 'h');
    // Stops the test here if the length is off, because the two checks below mean something only
    // at this exact boundary.
    ASSERT_EQ(pairingInvitation(host).size(), 2048u);
    EXPECT_EQ(pairingParseRefusal(pairingInvitation(host)), PairingKind::invalidHost);
    EXPECT_EQ(pairingParseRefusal(pairingInvitation(host + "h")), PairingKind::invalidPayload);
}

TEST(HostPairingConfigurationTest, KeepsTheItemsAndShowsNoCredential) {
    const HostPairingConfiguration configuration(pairingInvitation());
    EXPECT_EQ(configuration.host(), "192.168.1.20");
    EXPECT_EQ(configuration.port(), 4433);
    EXPECT_EQ(configuration.publicKeyPin(), testPin);
    EXPECT_EQ(configuration.pairingToken().view(), testToken);
    // The summary carries the first 12 characters of the pin, -Pj4-Pj4-Pj4, and has no field for
    // the token. Its first member is empty for a configuration that came from an invitation.
    EXPECT_EQ(
        configuration.redactedSummary(),
        (HostPairingRedactedSummary{std::nullopt, "192.168.1.20", 4433, testPin.substr(0, 12)}));
    // The empty member is left out of the JSON instead of being written as null.
    EXPECT_EQ(json::encode(configuration.redactedSummary()),
              R"({"host":"192.168.1.20","port":4433,"publicKeyFingerprint":")" +
                  testPin.substr(0, 12) + R"("})");

    const std::string description = configuration.debugDescription();
    EXPECT_EQ(description, "HostPairingConfiguration(host: 192.168.1.20:4433, pin: " +
                               testPin.substr(0, 12) + ")");
    // Searching for the first 8 characters also catches a token that was merely shortened.
    EXPECT_EQ(description.find(testToken.substr(0, 8)), std::string::npos);
    std::ostringstream printed;
    // Streaming has to give the redacted text as well, since a log line or a failed EXPECT_EQ may
    // print the object this way.
    printed << configuration;
    EXPECT_EQ(printed.str(), description);
}

TEST(HostPairingConfigurationTest, StoredFormHoldsFourKeysAndIsCheckedAgainWhenRead) {
    const HostPairingConfiguration configuration(pairingInvitation("fd12::7", "47815"));
    const SecretText stored = configuration.storedJson();
    // The comparison is on the exact text, so the key order and the port as a bare number are part
    // of the stored form.
    EXPECT_EQ(stored.view(), R"({"host":"fd12::7","port":47815,"publicKeyPin":")" + testPin +
                                 R"(","pairingToken":")" + testToken + R"("})");
    const json::MutableValue object = json::MutableValue::parse(stored.view());
    EXPECT_EQ(HostPairingConfiguration::fromStoredJson(stored.view()), configuration);

    // A stored value that fails a check is an invalid credential, whatever the check.
    auto storedWith = [&](std::string_view key, json::MutableValue value) {
        // Changes a copy, so each text differs from the valid object in one key and the refusal
        // can only come from that key.
        json::MutableValue changed = object;
        changed.set(key, std::move(value));
        return changed.encode();
    };
    // The same faults in an invitation have their own kinds, such as invalidHost for 8.8.8.8. From
    // storage they are all reported as invalidCredential.
    for (const std::string& text : {storedWith("host", "8.8.8.8"), storedWith("host", "mac.local"),
                                    storedWith("port", json::MutableValue::integer(0)),
                                    storedWith("publicKeyPin", base64UrlEncode(Bytes(31, 1))),
                                    storedWith("pairingToken", "not a testToken")})
        EXPECT_EQ(pairingRefusalOf([&] { HostPairingConfiguration::fromStoredJson(text); }),
                  PairingKind::invalidCredential)
            << text;
    // A missing or mistyped key is the decoder's own error.
    json::MutableValue missing = object;
    missing.remove("pairingToken");
    EXPECT_THROW(HostPairingConfiguration::fromStoredJson(missing.encode()), json::DecodeError);
    // Here the port is the string "4433" and not a number, so decoding fails before the range of
    // the port matters.
    EXPECT_THROW(HostPairingConfiguration::fromStoredJson(storedWith("port", "4433")),
                 json::DecodeError);
}

TEST(HostPairingConfigurationTest, WhatTheWriterWritesParsesBack) {
    // A generated identity and token replace the fixed texts, so the round trip also covers pins
    // and tokens that are not one repeated pattern.
    const SecureBuffer identity = transport::generateIdentity();
    const std::string hostPin = transport::parseIdentity(asText(identity.view())).publicKeyPin;
    const transport::SecretText invitationToken = transport::generateInvitationToken();
    for (const std::string host : {"192.168.1.20", "10.1.2.3", "fd00::1"}) {
        const std::string url =
            pairingInvitationUrl({host, 47815, hostPin, invitationToken.view()});
        const HostPairingConfiguration parsed(url);
        EXPECT_EQ(parsed.host(), host);
        EXPECT_EQ(parsed.port(), 47815);
        EXPECT_EQ(parsed.publicKeyPin(), hostPin);
        EXPECT_EQ(parsed.pairingToken().view(), invitationToken.view());
    }
    // Loopback, where the writer names no private address, is refused as a host.
    EXPECT_EQ(pairingParseRefusal(
                  pairingInvitationUrl({"127.0.0.1", 1, hostPin, invitationToken.view()})),
              PairingKind::invalidHost);
}

TEST(HostPairingConfigurationTest, RefusalsReadAsTheirSentences) {
    // One payload for each refusal kind. Each fails at a single stage; the pin "x", for instance,
    // follows a good host and port.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x", "This is not a valid Corvane pairing QR code."},
        {"corvane://pair", "This Corvane pairing version is not supported."},
        {pairingInvitation("8.8.8.8"), "The pairing QR does not contain a private home address."},
        {pairingInvitation("10.0.0.1", "0"), "The pairing QR contains an invalid host port."},
        {pairingInvitation("10.0.0.1", "1", "x"), "The pairing QR contains an invalid credential."},
    };
    for (const auto& [payload, sentence] : cases) {
        try {
            HostPairingConfiguration{payload};
            // Reached only when the payload was accepted. It records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << payload;
        } catch (const HostPairingConfigurationError& error) {
            // sentence is a std::string, so the text is compared and not a pointer.
            EXPECT_EQ(error.what(), sentence);
        }
    }
}

TEST(ConnectionPhaseTest, RawValuesAreTheCaseNamesAndDisplayNamesAreNot) {
    const std::vector<std::tuple<ConnectionPhase, std::string, std::string>> phases = {
        {ConnectionPhase::notConfigured, "notConfigured", "Not configured"},
        {ConnectionPhase::locked, "locked", "Locked"},
        {ConnectionPhase::ready, "ready", "Ready"},
        {ConnectionPhase::connecting, "connecting", "Connecting"},
        {ConnectionPhase::connected, "connected", "Connected"},
        {ConnectionPhase::unavailable, "unavailable", "Unavailable"},
    };
    for (const auto& [phase, raw, display] : phases) {
        EXPECT_EQ(rawValue(phase), raw);
        // Each raw value has to lead back to its phase, so renaming one in a single direction
        // fails here.
        EXPECT_EQ(connectionPhaseFromRawValue(raw), phase);
        EXPECT_EQ(displayName(phase), display);
    }
    // The lookup is case-sensitive: "connected" is a raw value, while the display name "Connected"
    // is not.
    EXPECT_EQ(connectionPhaseFromRawValue("Connected"), std::nullopt);
    // Leaving out the third member is the same as passing an empty one.
    EXPECT_EQ((EndpointStatus{ConnectionPhase::ready, "Ready", std::nullopt}),
              (EndpointStatus{ConnectionPhase::ready, "Ready"}));
}

}  // namespace
}  // namespace corvane::core
