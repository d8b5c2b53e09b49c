/*
 * Checks that the messages a client signs are the very bytes the host's transport code builds, by
 * giving both sides the same parts: raw bytes to ClientAuthentication, base64url text to
 * transport. Test keys then sign the client's transcripts and the host's verifiers judge them.
 * Tables of bad input fix the error kind and, where several parts are wrong, which check comes
 * first. The last two tests turn to AppCompatibility, which reads a level from defaults and a
 * version from app information.
 */
#include "corvane/core/client_authentication.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../transport/tests/test_client.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/authentication_labels.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/resumption.hpp"

namespace corvane::core {
namespace {

using AuthenticationKind = ClientAuthenticationError::Kind;

// The kind a call threw, or nothing when it returned.
template <class Work>
std::optional<AuthenticationKind> authenticationRefusalOf(Work work) {
    // An exception of another type is not caught and fails the test. A returned std::nullopt
    // equals no kind, so a call that wrongly succeeds fails its comparison.
    try {
        work();
    } catch (const ClientAuthenticationError& error) {
        return error.kind();
    }
    return std::nullopt;
}

Bytes base64UrlBytes(std::string_view base64url) {
    return *base64UrlDecode(base64url);
}

Bytes repeatedBytes(std::size_t size, std::uint8_t value) {
    return Bytes(size, value);
}

// A phone key with everything a transcript needs about it.
struct TranscriptSigner {
    // Must stay first: members are initialised in the order they are declared, and the two below
    // decode this key's text.
    transport::test::TestKey key;
    Bytes publicKey = base64UrlBytes(key.publicKey);
    Bytes clientID = base64UrlBytes(key.keyID);
};

TEST(ClientAuthenticationTest, LabelsAreTheHostsBytes) {
    EXPECT_TRUE(std::ranges::equal(ClientAuthentication::transcriptLabel,
                                   transport::authenticationTranscriptLabel));
    EXPECT_TRUE(std::ranges::equal(ClientAuthentication::resumptionTranscriptLabel,
                                   transport::resumptionTranscriptLabel));
    for (ByteView label : {ByteView(ClientAuthentication::transcriptLabel),
                           ByteView(ClientAuthentication::resumptionTranscriptLabel)}) {
        EXPECT_EQ(label.back(), 0);
        for (std::uint8_t byte : label.first(label.size() - 1))
            EXPECT_TRUE(byte > 0x20 && byte < 0x7F) << int(byte);
    }
    // The shorter label must not open the longer one, or the start of a resumption transcript
    // could pass for that of a sign-in. Taking the prefix needs the resumption label to be at
    // least as long: 31 bytes against 25.
    EXPECT_FALSE(std::ranges::equal(ByteView(ClientAuthentication::transcriptLabel),
                                    ByteView(ClientAuthentication::resumptionTranscriptLabel)
                                        .first(ClientAuthentication::transcriptLabel.size())));
}

// A nonce is 8 bytes of time followed by the 24 random bytes unchanged, 32 in all. The time
// 1,700,000,000,000 is 0x18bcfe56800, which fills six of the 8 bytes and leaves two leading zero
// bytes.
TEST(ClientAuthenticationTest, NonceStartsWithTheBigEndianIssueTime) {
    const Bytes random = repeatedBytes(24, 0xAB);
    const Bytes nonce = ClientAuthentication::nonce(1'700'000'000'000, random);
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(hexEncode(ByteView(nonce).first(8)), "0000018bcfe56800");
    EXPECT_EQ(Bytes(nonce.begin() + 8, nonce.end()), random);
    EXPECT_EQ(hexEncode(ByteView(ClientAuthentication::nonce(~0ull, random)).first(8)),
              "ffffffffffffffff");
    for (std::size_t size : {0, 23, 25})
        EXPECT_EQ(authenticationRefusalOf(
                      [&] { ClientAuthentication::nonce(1, repeatedBytes(size, 1)); }),
                  AuthenticationKind::invalidNonce)
            << size;
}

// Two bad keys break one rule each: the first keeps its length but has the leading byte of a
// compressed key, the second keeps the leading byte but is one byte short.
TEST(ClientAuthenticationTest, IdentifierIsTheDigestOfAnUncompressedKey) {
    const TranscriptSigner phone;
    EXPECT_EQ(ClientAuthentication::identifier(phone.publicKey), phone.clientID);
    Bytes compressedPrefix = phone.publicKey;
    compressedPrefix[0] = 0x02;
    const Bytes shorter(phone.publicKey.begin(), phone.publicKey.end() - 1);
    for (const Bytes& key : {compressedPrefix, shorter}) {
        EXPECT_EQ(authenticationRefusalOf([&] { ClientAuthentication::identifier(key); }),
                  AuthenticationKind::invalidPublicKey);
        // transcript reports the key here and not the id, since a bad key has no identifier to
        // compare phone.clientID with.
        EXPECT_EQ(authenticationRefusalOf([&] {
                      ClientAuthentication::transcript(repeatedBytes(32, 1), phone.clientID,
                                                       repeatedBytes(32, 2), key, "Anna");
                  }),
                  AuthenticationKind::invalidPublicKey);
    }
    // The point itself is not checked here.
    Bytes offCurve = phone.publicKey;
    offCurve.back() ^= 1;
    EXPECT_EQ(ClientAuthentication::identifier(offCurve).size(), 32u);
}

TEST(ClientAuthenticationTest, TranscriptIsTheHostsAndASignatureOverItSignsIn) {
    const TranscriptSigner phone;
    transport::test::TestKey host;  // stands in for the host certificate's key pin
    const std::string pin = host.keyID;
    const Bytes nonce = ClientAuthentication::nonce(1'700'000'000'000, repeatedBytes(24, 7));
    const std::string name = "Anna \xF0\x9F\x93\xB1";  // 9 bytes of UTF-8

    const SecureBuffer transcript = ClientAuthentication::transcript(
        base64UrlBytes(pin), phone.clientID, nonce, phone.publicKey, name);
    // Label 25, pin 32, client id 32, nonce 32, public key 65 and name 9 make 195. The name comes
    // last and is the only part whose length varies, so the parts can be told apart without length
    // fields.
    ASSERT_EQ(transcript.size(), 195u);
    EXPECT_EQ(asText(transcript.view().last(9)), name);
    EXPECT_EQ(Bytes(transcript.view().begin() + 25, transcript.view().begin() + 57),
              base64UrlBytes(pin));
    const auto hosts = transport::authenticationTranscript(
        pin, phone.key.keyID, base64UrlEncode(nonce), phone.key.publicKey, name);
    ASSERT_TRUE(hosts);
    EXPECT_TRUE(std::ranges::equal(transcript.view(), hosts->view()));

    // The request carries the parts as text but not the pin, which is passed to the verifier
    // separately. That ties the signature to one host.
    transport::AuthenticateRequest request;
    request.type = "authenticate";
    request.clientID = phone.key.keyID;
    request.clientName = name;
    request.publicKey = phone.key.publicKey;
    request.nonce = transport::SecretText(base64UrlEncode(nonce));
    request.signature = transport::SecretText(phone.key.sign(transcript.view()));
    EXPECT_TRUE(transport::verifyAuthenticationRequest(pin, request));
    // Signed for another host, it does not.
    EXPECT_FALSE(transport::verifyAuthenticationRequest(phone.key.keyID, request));
}

TEST(ClientAuthenticationTest, TranscriptChecksRunInTheirOrder) {
    const TranscriptSigner phone;
    const TranscriptSigner other;
    const Bytes good = repeatedBytes(32, 5);
    struct Case {
        const char* what;
        Bytes pin, clientID, nonce, publicKey;
        std::string name;
        AuthenticationKind refusal;
    };
    // A case with several wrong parts names the first check that fails. Lengths are checked in the
    // order pin, client id, nonce, then the key, and the name comes after the key. For example,
    // the short id comes with a short nonce and is still reported as the id. A client id of the
    // wrong length and one that belongs to another key give the same kind.
    const std::vector<Case> cases{
        {"every part wrong", repeatedBytes(31, 1), repeatedBytes(31, 1), repeatedBytes(31, 1),
         Bytes(64), "", AuthenticationKind::invalidHostPin},
        {"33-byte pin", repeatedBytes(33, 1), phone.clientID, good, phone.publicKey, "A",
         AuthenticationKind::invalidHostPin},
        {"short id", good, repeatedBytes(31, 1), repeatedBytes(31, 1), phone.publicKey, "A",
         AuthenticationKind::invalidClientIdentifier},
        {"short nonce", good, phone.clientID, repeatedBytes(31, 1), Bytes(64), "A",
         AuthenticationKind::invalidNonce},
        {"short key", good, phone.clientID, good, Bytes(64), "",
         AuthenticationKind::invalidPublicKey},
        {"id of another key", good, other.clientID, good, phone.publicKey, "A",
         AuthenticationKind::invalidClientIdentifier},
        {"empty name", good, phone.clientID, good, phone.publicKey, "",
         AuthenticationKind::invalidClientName},
    };
    for (const Case& c : cases)
        EXPECT_EQ(authenticationRefusalOf([&] {
                      ClientAuthentication::transcript(c.pin, c.clientID, c.nonce, c.publicKey,
                                                       c.name);
                  }),
                  c.refusal)
            << c.what;
}

// Unlike transcript, resumptionTranscript takes a key that need not match the client id, and adds
// a grant id as a fourth 32-byte part.
TEST(ClientAuthenticationTest, ResumptionTranscriptIsTheHostsAndVerifiesWithTheResumptionKey) {
    const TranscriptSigner phone;
    const TranscriptSigner resumption;
    const Bytes pin = repeatedBytes(32, 9);
    const Bytes grantID = repeatedBytes(32, 3);
    const Bytes nonce = ClientAuthentication::nonce(1'700'000'000'000, repeatedBytes(24, 4));

    // The resumption key is not the one the client id names.
    SecureBuffer transcript = ClientAuthentication::resumptionTranscript(
        pin, phone.clientID, nonce, resumption.publicKey, grantID, "Anna");
    EXPECT_EQ(transcript.size(), 31u + 4 * 32 + 65 + 4);
    const auto hosts = transport::resumptionTranscript(
        base64UrlEncode(pin), phone.key.keyID, base64UrlEncode(nonce), resumption.key.publicKey,
        base64UrlEncode(grantID), "Anna");
    ASSERT_TRUE(hosts);
    EXPECT_TRUE(std::ranges::equal(transcript.view(), hosts->view()));
    // Signing has to come before the next statement, which moves the transcript away.
    const std::string signature = resumption.key.sign(transcript.view());
    EXPECT_TRUE(transport::verifyTranscriptSignature(
        transport::resumptionPublicKey(resumption.key.publicKey), std::move(transcript),
        signature));

    Bytes offCurve = resumption.publicKey;
    offCurve.back() ^= 1;
    struct Case {
        const char* what;
        Bytes grantID, nonce, publicKey;
        std::string name;
        AuthenticationKind refusal;
    };
    // The grant id is checked before the nonce, the nonce before the key and the key before the
    // name. A short grant id shares the client id's error kind. The point must lie on the curve
    // here, which identifier does not ask.
    const std::vector<Case> cases{
        {"short grant", repeatedBytes(31, 1), repeatedBytes(31, 1), resumption.publicKey, "A",
         AuthenticationKind::invalidClientIdentifier},
        {"short nonce", grantID, repeatedBytes(31, 1), offCurve, "A",
         AuthenticationKind::invalidNonce},
        {"point off the curve", grantID, nonce, offCurve, "", AuthenticationKind::invalidPublicKey},
        {"name with a line feed", grantID, nonce, resumption.publicKey, "A\nB",
         AuthenticationKind::invalidClientName},
    };
    for (const Case& c : cases)
        EXPECT_EQ(authenticationRefusalOf([&] {
                      // The call takes nonce, key and then grant id, while Case lists the grant id
                      // first. All three are Bytes, so a mix-up would still compile.
                      ClientAuthentication::resumptionTranscript(pin, phone.clientID, c.nonce,
                                                                 c.publicKey, c.grantID, c.name);
                  }),
                  c.refusal)
            << c.what;
    EXPECT_EQ(authenticationRefusalOf([&] {
                  ClientAuthentication::resumptionTranscript(repeatedBytes(31, 1), phone.clientID,
                                                             nonce, resumption.publicKey, grantID,
                                                             "A");
              }),
              AuthenticationKind::invalidHostPin);
}

TEST(ClientAuthenticationTest, NameCheckIsLooserThanTheHosts) {
    struct Case {
        std::string name;
        bool valid;      // here
        bool hostValid;  // the host's own check
    };
    // The isolate and the embedding pass here but are refused by the host, so a true result does
    // not promise that the host will take the name. The literals are split before "b" because the
    // hex escape would otherwise take it as another digit.
    const std::vector<Case> cases{
        {"Anna's iPhone", true, true},
        {"", false, false},
        {" iPhone", false, false},
        {"iPhone ", false, false},
        {"iPhone\xC2\xA0", false, false},  // no-break space at the end
        {"a\nb", false, false},
        {"a\x7F", false, false},
        {"a\xE2\x80\xAE"
         "b",
         false, false},  // right-to-left override
        {"a\xE2\x80\xAD"
         "b",
         false, false},  // left-to-right override
        {"a\xE2\x81\xA7"
         "b",
         true, false},  // an isolate
        {"a\xE2\x80\xAA"
         "b",
         true, false},            // an embedding
        {"a\xFF", false, false},  // not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientAuthentication::isValidName(c.name), c.valid) << c.name;
        EXPECT_EQ(transport::validClientName(c.name), c.hostValid) << c.name;
    }
}

TEST(ClientAuthenticationTest, Base64UrlDecodesWithOrWithoutPadding) {
    // 0xFB repeated encodes as "-_v7" over and over, so both characters that differ from standard
    // base64 occur in the text. 32 bytes need 43 characters without padding.
    const Bytes bytes = repeatedBytes(32, 0xFB);
    const std::string text = ClientAuthentication::encodeBase64URL(bytes);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    std::string standard = text;
    std::ranges::replace(standard, '-', '+');
    std::ranges::replace(standard, '_', '/');
    // Padding may be absent or complete, but not excessive or in the middle. The 43 characters
    // take one "=" to reach a multiple of four. A lone "A" carries 6 bits, too few for a byte,
    // while empty text is valid and gives no bytes.
    const std::vector<Case> cases{
        {text, bytes},          {text + "=", bytes},
        {standard, bytes},  // "+" and "/" read as their base64url counterparts
        {"", Bytes{}},          {"AA", Bytes{0}},
        {"AA==", Bytes{0}},     {text.substr(0, 42) + " ", std::nullopt},
        {"A", std::nullopt},    {"AA===", std::nullopt},
        {"A=A=", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClientAuthentication::decodeBase64URL(c.text), c.bytes) << c.text;
}

// A missing value, a negative one and one that is not an integer all read as 0: the text "2" is
// not converted and 2.5 is not rounded.
TEST(AppCompatibilityTest, MinimumLevelComesFromTheDefaultsAndIsNeverNegative) {
    struct Case {
        std::optional<json::MutableValue> stored;
        std::int64_t level;
    };
    const std::vector<Case> cases{
        {std::nullopt, 0},
        {json::MutableValue::integer(2), 2},
        {json::MutableValue::integer(-3), 0},
        {json::MutableValue("2"), 0},
        {json::MutableValue::floating(2.5), 0},
    };
    for (const Case& c : cases) {
        const auto defaults = UserDefaults::inMemory();
        if (c.stored) defaults->set(AppCompatibility::minimumIPhoneLevelKey, *c.stored);
        EXPECT_EQ(AppCompatibility::minimumIPhoneLevel(*defaults), c.level)
            << (c.stored ? c.stored->encode() : "none");
    }
    // Stored values are found by this exact text, so renaming the key would make them read as
    // missing, hence as level 0.
    EXPECT_EQ(AppCompatibility::minimumIPhoneLevelKey, "MinimumIPhoneLevel");
    EXPECT_GE(AppCompatibility::iPhoneLevel, 1);
}

// Each half falls back to a question mark by itself. The 1.4 without quotes is a number, not a
// string, and so counts as missing.
TEST(AppCompatibilityTest, VersionShowsBothNumbersOrAQuestionMark) {
    struct Case {
        const char* info;
        const char* version;
    };
    const Case cases[] = {
        {R"({"CFBundleShortVersionString":"1.4","CFBundleVersion":"212"})", "1.4 (212)"},
        {R"({"CFBundleShortVersionString":"1.4"})", "1.4 (?)"},
        {R"({"CFBundleShortVersionString":1.4,"CFBundleVersion":"212"})", "? (212)"},
        {R"({})", "? (?)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppCompatibility::version(json::MutableValue::parse(c.info)), c.version);
}

}  // namespace
}  // namespace corvane::core
