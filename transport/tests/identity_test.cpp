/*
 * Checks the host's identity record from generation through encoding and parsing to its use as TLS
 * credentials. The openssl command-line tool, which must be on the search path, serves as an
 * independent witness for the certificate, the pin and a signature. The tests for refusals start
 * from a valid record or value and spoil one thing at a time. They rely on encodeIdentity writing
 * a broken record without complaint, so that parseIdentity is the one to refuse it.
 */
#include "corvane/transport/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/error.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

std::string text(const SecureBuffer& buffer) {
    return std::string(asText(buffer.view()));
}

// Feeds input to openssl on its standard input and returns what it prints. A failing exit status
// is recorded as a test failure with the tool's error output, but the output is still returned and
// the test goes on, so callers that need just success may ignore the result.
std::string runOpenssl(const std::vector<std::string>& arguments, const std::string& input) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    options.input = input;
    process::RunResult result = process::run(argv, options);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    return result.output;
}

// A phone's permanent key as the identity stores it: the uncompressed point and its id.
struct PhoneKey {
    std::string publicKey;
    std::string id;
};

// The uncompressed point is 65 bytes: a leading 0x04, then 32 bytes each for X and Y. The id is
// the SHA-256 of exactly these bytes, so the pair satisfies the rule that parseIdentity checks for
// clients.
PhoneKey newPhoneKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Bytes point(65);
    std::size_t length = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                              point.size(), &length),
              1);
    EVP_PKEY_free(key);
    EXPECT_EQ(length, 65u);
    return {base64UrlEncode(point), base64UrlEncode(sha256(point))};
}

// The last two values are when the client was added and last seen. The second must not be earlier
// than the first, so it lies 100 seconds later.
AuthorizedClient phone(const std::string& name) {
    PhoneKey key = newPhoneKey();
    return {key.id, name, key.publicKey, 1'700'000'000, 1'700'000'100};
}

TEST(Identity, GeneratedCertificateIsWhatOpensslShows) {
    struct Case {
        WallTime generated;
        std::string notBefore;
        std::string notAfter;
    };
    // Validity starts one hour before generation: midnight on January 2 gives 23:00 on January 1,
    // and noon on February 29 gives 11:00. It ends ten calendar years after generation, not after
    // that earlier start.
    const std::vector<Case> cases = {
        {ManualClock::defaultWallStart, "Jan  1 23:00:00 2024 GMT", "Jan  2 00:00:00 2034 GMT"},
        // Ten calendar years from a leap day end on the 1st of March.
        {WallTime{std::chrono::seconds{1709208000}}, "Feb 29 11:00:00 2024 GMT",
         "Mar  1 12:00:00 2034 GMT"},
    };
    for (const Case& c : cases) {
        ManualClock clock(c.generated);
        Identity identity = parseIdentity(text(generateIdentity(clock)));
        // DER is binary and may contain zero bytes; std::string carries its length, so the whole
        // certificate reaches openssl.
        std::string der(asText(identity.certificateDER));

        std::string shown = runOpenssl({"x509", "-inform", "DER", "-noout", "-text"}, der);
        EXPECT_NE(shown.find("Public Key Algorithm: ED25519"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Signature Algorithm: ED25519"), std::string::npos);
        // The patterns allow nothing but spaces after the colon, so subject and issuer must be
        // empty. Together with the missing alternative name below, the certificate names nobody.
        EXPECT_TRUE(std::regex_search(shown, std::regex("Subject: *\n"))) << shown;
        EXPECT_TRUE(std::regex_search(shown, std::regex("Issuer: *\n"))) << shown;
        EXPECT_TRUE(std::regex_search(
            shown, std::regex("X509v3 Key Usage: critical\n *Digital Signature *\n")));
        EXPECT_TRUE(std::regex_search(
            shown,
            std::regex("X509v3 Extended Key Usage: *\n *TLS Web Server Authentication *\n")));
        EXPECT_TRUE(std::regex_search(
            shown, std::regex("X509v3 Basic Constraints: critical\n *CA:FALSE *\n")));
        EXPECT_EQ(shown.find("Subject Alternative Name"), std::string::npos);

        std::string dates = runOpenssl({"x509", "-inform", "DER", "-noout", "-dates"}, der);
        EXPECT_EQ(dates, "notBefore=" + c.notBefore + "\nnotAfter=" + c.notAfter + "\n");

        // Computes the pin without the library's certificate code: x509 prints the public key as
        // PEM, pkey turns it into DER, and the SHA-256 of that goes through base64url. The 32 hash
        // bytes give 43 characters without padding. The pin therefore covers the public key and
        // not the whole certificate.
        std::string spki =
            runOpenssl({"pkey", "-pubin", "-outform", "DER"},
                       runOpenssl({"x509", "-inform", "DER", "-noout", "-pubkey"}, der));
        std::string pin = base64UrlEncode(sha256(asBytes(spki)));
        EXPECT_EQ(pin.size(), 43u);
        EXPECT_EQ(identity.publicKeyPin, pin);
        EXPECT_EQ(publicKeyPin(identity.certificateDER), pin);
    }
}

TEST(Identity, NewRecordHoldsOnlyKeyCertificateAndPinAndItsKeySignsForTheCertificate) {
    SecureBuffer json = generateIdentity();
    // regex_match must cover the whole text, so an extra member or another order fails. Members
    // without a value are left out of a new record. The certificate and key use standard base64,
    // the pin the URL alphabet.
    EXPECT_TRUE(std::regex_match(
        text(json),
        std::regex(R"(\{"version":2,"certificateDER":"[A-Za-z0-9+/=]+",)"
                   R"("privateKeyPKCS8":"[A-Za-z0-9+/=]+","publicKeyPin":"[A-Za-z0-9_-]{43}"\})")));
    Identity identity = parseIdentity(text(json));
    TlsCredentials credentials = tlsCredentials(identity);
    EXPECT_EQ(credentials.alpn, "corvane-diagnostic/1");

    // The private key and the certificate's key are one pair.
    const unsigned char* cursor = credentials.privateKeyPKCS8.data();
    // d2i_AutoPrivateKey moves the pointer it is given past the bytes it reads, so it gets cursor,
    // a separate copy of the buffer's address.
    EVP_PKEY* key =
        d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(credentials.privateKeyPKCS8.size()));
    ASSERT_NE(key, nullptr);
    const std::string message = "transcript";
    // An Ed25519 signature is always 64 bytes long.
    unsigned char signature[64];
    std::size_t signatureLength = sizeof signature;
    EVP_MD_CTX* signing = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message is signed in one EVP_DigestSign call, without update steps.
    ASSERT_EQ(EVP_DigestSignInit(signing, nullptr, nullptr, nullptr, key), 1);
    ASSERT_EQ(
        EVP_DigestSign(signing, signature, &signatureLength,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    EVP_MD_CTX_free(signing);
    EVP_PKEY_free(key);

    std::string der(asText(credentials.certificateDER));
    std::string publicPem = runOpenssl({"x509", "-inform", "DER", "-noout", "-pubkey"}, der);
    // The key, the message and the signature go to pkeyutl as files, so they need a folder for the
    // length of the check.
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "corvane-identity-test";
    std::filesystem::create_directories(folder);
    files::writeFileAtomically(folder / "key.pem", publicPem);
    files::writeFileAtomically(folder / "signature", ByteView(signature, signatureLength));
    files::writeFileAtomically(folder / "message", message);
    // With -rawin the tool takes the message itself and not a hash of it, as Ed25519 needs. A
    // signature that does not verify makes openssl exit with an error, which runOpenssl reports;
    // that is the check that the two keys belong together.
    runOpenssl({"pkeyutl", "-verify", "-pubin", "-inkey", (folder / "key.pem").string(), "-rawin",
                "-in", (folder / "message").string(), "-sigfile", (folder / "signature").string()},
               "");
    std::filesystem::remove_all(folder);
}

// A valid record with every member filled, to break one rule at a time.
Identity fullRecord() {
    Identity identity = parseIdentity(text(generateIdentity()));
    identity.authenticationClockUnixMilliseconds = 1'700'000'000'000;
    identity.authenticationFloorUnixMilliseconds = 1'600'000'000'000;
    // "client" is not the id of either phone added below: floors and claims may name a client that
    // is not on the record.
    identity.clientAuthenticationFloors["client"] = 5;
    identity.invitationToken = generateInvitationToken();
    identity.invitationExpiresUnix = 1'700'000'600;
    // The digest is 64 hexadecimal digits, which stand for 32 bytes.
    identity.authenticationClaims.push_back({std::string(64, 'a'), "client", 1'700'000'030'000});
    identity.clients.push_back(phone("Ada's iPhone"));
    identity.clients.push_back(phone("Work phone"));
    return identity;
}

TEST(Identity, GenerateExportReturnsTheRecordItself) {
    char* result = CorvaneGenerateHostIdentity();
    ASSERT_NE(result, nullptr);
    // The length comes from the library and not from a search for the end of the text. The bytes
    // are copied before CorvaneFreeResult gives up the memory.
    std::string json(result, static_cast<std::size_t>(CorvaneResultLength(result)));
    CorvaneFreeResult(result);
    EXPECT_EQ(parseIdentity(json).version, 2);
    // The export hands back the bare record, not an object that wraps it with an "ok" member.
    EXPECT_EQ(json.find("\"ok\""), std::string::npos);
}

TEST(Identity, FullRecordRoundTrips) {
    std::string first = text(encodeIdentity(fullRecord()));
    // Comparing the encoded texts covers the order and spelling of members as well as their
    // values.
    EXPECT_EQ(text(encodeIdentity(parseIdentity(first))), first);
}

TEST(Identity, RecordBreakingARuleIsInvalid) {
    // Several cases miss a limit by one: a token of 42 characters instead of 43, or 62 hexadecimal
    // digits, which are 31 bytes instead of 32. The duplicate client is copied whole, so its id
    // still fits its key and the repetition is what is wrong.
    const std::vector<std::pair<std::string, std::function<void(Identity&)>>> cases = {
        {"pin of another certificate",
         [](Identity& i) {
             // The pin of another fresh certificate is well formed, so it can be refused only by
             // comparing it with this record's own certificate.
             i.publicKeyPin = parseIdentity(text(generateIdentity())).publicKeyPin;
         }},
        {"private key not PKCS#8",
         [](Identity& i) { i.privateKeyPKCS8 = SecretBytes(SecureBuffer(asBytes("not a key"))); }},
        {"pairing token in version 2",
         [](Identity& i) { i.pairingToken = generateInvitationToken(); }},
        {"short invitation token",
         [](Identity& i) { i.invitationToken = SecretText(std::string(42, 'A')); }},
        {"version 3", [](Identity& i) { i.version = 3; }},
        {"claim digest of 31 bytes",
         [](Identity& i) { i.authenticationClaims[0].digest = std::string(62, 'a'); }},
        {"claim that never expires",
         [](Identity& i) { i.authenticationClaims[0].expiresUnixMilliseconds = 0; }},
        {"claim client id of 65 bytes",
         [](Identity& i) { i.authenticationClaims[0].clientID = std::string(65, 'c'); }},
        {"floor key of 65 bytes",
         [](Identity& i) { i.clientAuthenticationFloors[std::string(65, 'k')] = 1; }},
        {"negative client floor", [](Identity& i) { i.clientAuthenticationFloors["client"] = -1; }},
        {"negative global floor", [](Identity& i) { i.authenticationFloorUnixMilliseconds = -1; }},
        {"negative clock", [](Identity& i) { i.authenticationClockUnixMilliseconds = -1; }},
        {"4097 claims",
         [](Identity& i) { i.authenticationClaims.resize(4097, i.authenticationClaims[0]); }},
        {"4097 floors",
         [](Identity& i) {
             // The keys have to differ, f0 to f4096, because writing to a repeated key would not
             // make the map grow.
             for (int n = 0; n < 4097; ++n)
                 i.clientAuthenticationFloors["f" + std::to_string(n)] = 1;
         }},
        {"client id not the hash of its key",
         [](Identity& i) { i.clients[0].id = i.clients[1].id; }},
        {"client seen before it was added",
         [](Identity& i) { i.clients[0].lastSeenUnix = i.clients[0].addedUnix - 1; }},
        {"client added at 0", [](Identity& i) { i.clients[0].addedUnix = 0; }},
        {"client with a bidi override in its name",
         [](Identity& i) { i.clients[0].name = "Eve\u202Es"; }},
        {"two clients with one id", [](Identity& i) { i.clients[1] = i.clients[0]; }},
    };
    for (const auto& [name, breakRule] : cases) {
        // A new full record for each case keeps one broken rule from leaking into the next.
        Identity identity = fullRecord();
        breakRule(identity);
        // Encoding stays outside the try block, so an error thrown by the encoder fails the test
        // and is not taken for a refusal by the parser.
        std::string json = text(encodeIdentity(identity));
        try {
            parseIdentity(json);
            ADD_FAILURE() << name << " was accepted";
        } catch (const Error& error) {
            // The message is the same for every broken rule, so it does not reveal which one
            // failed; the case name tells them apart in the test output.
            EXPECT_STREQ(error.what(), "host identity is invalid") << name;
        }
    }
}

// These faults cannot be expressed in an Identity, such as a repeated key or a number written as
// text, so they are made by editing the encoded JSON.
TEST(Identity, JsonThatIsNoValidRecordIsInvalid) {
    std::string valid = text(encodeIdentity(fullRecord()));
    // Replaces the first occurrence. If the fragment is not in the text, find returns npos and
    // replace throws std::out_of_range, so a case cannot silently end up testing the unchanged
    // record.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string copy = valid;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    // The client object already holds "addedUnix", so writing it again before "name" makes the
    // duplicate. Renaming the pin's key leaves the record without the member it requires.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"duplicate top-level key", replaced("\"version\":2", "\"version\":2,\"version\":2")},
        {"duplicate key in a client", replaced("\"name\":", "\"addedUnix\":1,\"name\":")},
        {"version as text", replaced("\"version\":2", "\"version\":\"2\"")},
        {"fractional expiry",
         replaced("\"invitationExpiresUnix\":1700000600", "\"invitationExpiresUnix\":1.5")},
        {"certificate not base64", replaced("\"certificateDER\":\"", "\"certificateDER\":\"*")},
        {"missing pin", replaced("\"publicKeyPin\"", "\"publicKeyPinX\"")},
        {"not an object", "[]"},
        {"truncated", valid.substr(0, valid.size() / 2)},
    };
    for (const auto& [name, json] : cases) {
        EXPECT_THROW(parseIdentity(json), Error) << name;
    }
}

TEST(Identity, VersionOneRecordMovesItsPairingTokenToTheInvitation) {
    Identity identity = parseIdentity(text(generateIdentity()));
    identity.version = 1;
    SecretText token = generateInvitationToken();
    // The text is kept for the comparison because the token is moved into the record next.
    std::string tokenText(token.view());
    identity.pairingToken = std::move(token);
    // The encoder writes the version 1 form as it stands; the move to version 2 happens in
    // parseIdentity.
    Identity migrated = parseIdentity(text(encodeIdentity(identity)));
    EXPECT_EQ(migrated.version, 2);
    EXPECT_TRUE(migrated.pairingToken.empty());
    EXPECT_EQ(migrated.invitationToken.view(), tokenText);

    // identity is still at version 1, since the migration produced a separate record. Without a
    // pairing token a version 1 record is refused, although a version 2 record needs no
    // invitation.
    identity.pairingToken.clear();
    EXPECT_THROW(parseIdentity(text(encodeIdentity(identity))), Error);
}

// The replacement is a properly encoded PKCS#8 key of another type, so it is the P-256 key itself
// that must be turned down, not a malformed encoding.
TEST(Identity, TlsCredentialsNeedAnEd25519Key) {
    Identity identity = parseIdentity(text(generateIdentity()));
    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(p256);
    unsigned char* pkcs8 = nullptr;
    // Given a null pointer, i2d_PKCS8_PRIV_KEY_INFO allocates the output itself, which is why
    // OPENSSL_free has to release it below.
    int pkcs8Length = i2d_PKCS8_PRIV_KEY_INFO(info, &pkcs8);
    identity.privateKeyPKCS8 =
        SecretBytes(SecureBuffer(ByteView(pkcs8, static_cast<std::size_t>(pkcs8Length))));
    OPENSSL_free(pkcs8);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(p256);
    EXPECT_THROW(tlsCredentials(identity), Error);
}

TEST(Identity, ClientPublicKeyMustBeTheCurvePointItsIdHashes) {
    PhoneKey key = newPhoneKey();
    // The decoder's result is dereferenced unchecked because newPhoneKey has just encoded this
    // text.
    Bytes point = *base64UrlDecode(key.publicKey);
    Bytes id = *base64UrlDecode(key.id);
    EXPECT_TRUE(parseClientPublicKey(point, id));

    Bytes offCurve = point;
    // Byte 64 is the last byte of Y, so flipping its lowest bit changes Y by one and takes the
    // point off the curve.
    offCurve[64] ^= 1;
    Bytes compressedMark = point;
    // 0x02 announces a compressed point, which would be 33 bytes long; the rest of this one still
    // has the uncompressed length of 65.
    compressedMark[0] = 0x02;
    Bytes otherId = id;
    otherId[31] ^= 1;
    // The id is hashed anew from the altered bytes here and in the next check, so the point itself
    // must cause the refusal and not a mismatch with the id.
    EXPECT_FALSE(parseClientPublicKey(offCurve, sha256(offCurve)));
    EXPECT_FALSE(parseClientPublicKey(compressedMark, sha256(compressedMark)));
    EXPECT_FALSE(parseClientPublicKey(point, otherId));
    // One byte short on either side, 64 for the point or 31 for the id, must be refused as well.
    EXPECT_FALSE(parseClientPublicKey(ByteView(point).first(64), id));
    EXPECT_FALSE(parseClientPublicKey(point, ByteView(id).first(31)));
}

TEST(Identity, ClientNames) {
    // Letters outside ASCII are welcome. Refused are an empty name, white space at either end,
    // including the no-break space, control characters and marks that change text direction. In
    // the last case 0xC3 opens a two-byte sequence, but 0x28 cannot continue it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Ada's iPhone 15", true},
        {"Téléphone de Zoë", true},
        {"", false},
        {" leading space", false},
        {"trailing line feed\n", false},
        {"ends in no-break space\u00A0", false},
        {"next line \u0085 inside", false},
        {"right-to-left \u202E override", false},
        {"isolate \u2066 inside", false},
        {"tab\tinside", false},
        {"invalid \xC3\x28 UTF-8", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(validClientName(name), valid) << name;
    }
}

TEST(Identity, InvitationTokensAreThirtyTwoRandomBytes) {
    SecretText first = generateInvitationToken();
    SecretText second = generateInvitationToken();
    // 32 bytes are 256 bits, and at 6 bits a character they take 43 characters without padding.
    EXPECT_EQ(first.view().size(), 43u);
    EXPECT_TRUE(validInvitationToken(first.view()));
    EXPECT_NE(first.view(), second.view());
    // One character more gives 44. The 31-byte token on the next line encodes to 42 characters, so
    // the length is tested on both sides of 43.
    EXPECT_FALSE(validInvitationToken(std::string(first.view()) + "A"));
    EXPECT_FALSE(validInvitationToken(base64UrlEncode(Bytes(31, 7))));
    EXPECT_FALSE(validInvitationToken(base64Encode(Bytes(32, 0xFF))));  // padded, '+' and '/'
}

}  // namespace
}  // namespace corvane::transport
