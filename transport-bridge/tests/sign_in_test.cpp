/*
 * Checks how the records exchanged at sign-in are read from JSON and written back. Most cases
 * start from a small valid text, change or remove one member through the JSON edit helpers, and
 * then look at the decoded record, the text written from it, or the refusal. Together they
 * separate required members, which must be present with the right type, from optional ones, which
 * may be missing or null. The probe and resumption records follow the same reading rules for their
 * required members.
 */
#include "corvane/transport-bridge/sign_in.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json_edit.hpp"

namespace corvane::transport_bridge {
namespace {

using json_edit::memberAt;
using json_edit::removed;
using json_edit::replaced;

// A sign-in result with its eight required members only.
constexpr std::string_view requiredOnly =
    R"({"authenticated":true,"registered":false,"clientID":"client-1","roundTripMS":42,)"
    R"("serverUnix":1700000000,"safeDatagramPayload":1200,"inputAvailable":true,)"
    R"("clipboardAvailable":false})";

// Optional members not named in the expected record keep their defaults, so they are expected to
// be absent as well.
TEST(HostAuthenticationResult, RequiredMembersAloneReadWithEveryOptionalAbsent) {
    HostAuthenticationResult result = json::decode<HostAuthenticationResult>(requiredOnly);
    EXPECT_EQ(result, (HostAuthenticationResult{.authenticated = true,
                                                .registered = false,
                                                .clientID = "client-1",
                                                .roundTripMS = 42,
                                                .serverUnix = 1700000000,
                                                .safeDatagramPayload = 1200,
                                                .inputAvailable = true,
                                                .clipboardAvailable = false,
                                                .recordingsVersion = std::nullopt,
                                                .terminalsVersion = std::nullopt,
                                                .urlOpenVersion = std::nullopt,
                                                .contentVersion = std::nullopt}));
    // Holds only while the sample text lists its members in the order they are written and without
    // spaces.
    EXPECT_EQ(json::encode(result), requiredOnly);
}

// A null is dropped on writing, whereas 0 comes back as 0, so a reader can tell a host that sent
// no version from one that sent zero. Negative numbers and empty strings are also kept as sent.
TEST(HostAuthenticationResult, OptionalVersionsKeepAbsentAndZeroApart) {
    struct Case {
        // The value and the expected output are raw JSON, which is why the strings among them
        // carry their own quotes.
        std::string_view pointer, value, written;
    };
    const Case cases[] = {
        {"/filesVersion", "null", "<absent>"},
        {"/filesVersion", "0", "0"},
        {"/resumptionVersion", "1", "1"},
        {"/dialMS", "0", "0"},
        {"/sessionIdleSeconds", "9223372036854775807", "9223372036854775807"},
        {"/signatureWaitMS", "-5", "-5"},
        {"/hostVersion", R"("")", R"("")"},
        {"/hostVersion", R"("2.4 build 311")", R"("2.4 build 311")"},
    };
    for (const Case& c : cases) {
        // Goes through the record and back to text, so a member lost in either direction shows up
        // in the comparison.
        std::string written = json::encode(
            json::decode<HostAuthenticationResult>(replaced(requiredOnly, c.pointer, c.value)));
        EXPECT_EQ(memberAt(written, c.pointer), c.written) << c.pointer << " = " << c.value;
    }

    HostAuthenticationResult unversioned = json::decode<HostAuthenticationResult>(requiredOnly);
    HostAuthenticationResult emptyVersion = unversioned;
    emptyVersion.hostVersion = "";
    // An empty version string is a value of its own and must not compare equal to a missing one.
    EXPECT_NE(unversioned, emptyVersion);
}

TEST(HostAuthenticationResult, RefusesWhatBreaksAReadingRule) {
    struct Case {
        std::string_view pointer;
        std::optional<std::string_view> value;  // no value: the key is removed
    };
    // Null is refused here for a required member, though the table above accepts it for an
    // optional one. 9223372036854775808 is one above the largest signed 64-bit value, which that
    // same table accepts. No conversion is made between types: 1 is not a boolean and "1" is not a
    // number.
    const Case refused[] = {
        {"/safeDatagramPayload", std::nullopt},
        {"/clientID", "null"},
        {"/clientID", "7"},
        {"/registered", "1"},
        {"/authenticated", R"("true")"},
        {"/roundTripMS", "42.5"},
        {"/sessionIdleSeconds", "9223372036854775808"},
        {"/sessionIdleSeconds", "600.5"},
        {"/filesVersion", R"("1")"},
        {"/hostVersion", "[]"},
    };
    for (const Case& c : refused) {
        // The two edits differ: a removed key tests absence, a replaced one tests a wrong value
        // under a key that is present.
        std::string text = c.value ? replaced(requiredOnly, c.pointer, *c.value)
                                   : removed(requiredOnly, c.pointer);
        EXPECT_THROW(json::decode<HostAuthenticationResult>(text), json::DecodeError) << text;
    }
}

TEST(HostProbeResult, ReadsItsThreeMembersAndDropsUnknownOnes) {
    constexpr std::string_view text = R"({"authenticated":true,"roundTripMS":-3,"serverUnix":0})";
    // The sample has no such key, so the edit adds one; the written text must then equal the
    // sample without it.
    HostProbeResult probe = json::decode<HostProbeResult>(replaced(text, "/nonce", R"("abc")"));
    EXPECT_EQ(probe, (HostProbeResult{true, -3, 0}));
    EXPECT_EQ(json::encode(probe), text);
    EXPECT_THROW(json::decode<HostProbeResult>(removed(text, "/serverUnix")), json::DecodeError);
    EXPECT_THROW(json::decode<HostProbeResult>(replaced(text, "/authenticated", "null")),
                 json::DecodeError);
}

// The expiry lies 5000 ms before the server's time, 1700000000000 against 1700000005000, and still
// decodes. Code that uses a grant therefore cannot take a successful read as proof that it is
// still valid.
TEST(ConnectionResumptionGrant, BuiltGrantRoundTripsWithoutCheckingItsFields) {
    // The record holds whatever the host sent: a short id and a lifetime that is not positive.
    const ConnectionResumptionGrant grant{"short-id", "public-key", 1700000000000, 1700000005000};
    std::string text = json::encode(grant);
    EXPECT_EQ(text, R"({"id":"short-id","publicKey":"public-key","expiresUnixMilliseconds":)"
                    R"(1700000000000,"serverUnixMilliseconds":1700000005000})");
    EXPECT_EQ(json::decode<ConnectionResumptionGrant>(text), grant);
    // The lowest signed 64-bit value passes unchanged, so the times have no lower bound of their
    // own.
    EXPECT_EQ(json::decode<ConnectionResumptionGrant>(
                  replaced(text, "/serverUnixMilliseconds", "-9223372036854775808"))
                  .serverUnixMilliseconds,
              std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(json::decode<ConnectionResumptionGrant>(removed(text, "/publicKey")),
                 json::DecodeError);
    // The value equals the whole number 1700000000000, yet it is refused because it is written
    // with a fraction and an exponent.
    EXPECT_THROW(json::decode<ConnectionResumptionGrant>(
                     replaced(text, "/expiresUnixMilliseconds", "1.7e12")),
                 json::DecodeError);
}

}  // namespace
}  // namespace corvane::transport_bridge
