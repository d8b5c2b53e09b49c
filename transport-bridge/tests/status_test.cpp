/*
 * Checks the JSON form of the host status, with its nested clients and stream requests, and of the
 * tunnel status. The host tests derive their input from one valid text by replacing or removing
 * single members, then either expect json::DecodeError or encode the result again and look at the
 * member that was changed. Two rules run through them: integers keep all their digits over the
 * full 64-bit range, and an unset optional stays distinct from one that holds zero, an empty text
 * or an empty list.
 */
#include "corvane/transport-bridge/status.hpp"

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

// A status as the library writes it, with one entry in each of the first three lists.
constexpr std::string_view hostStatusText = R"({
  "running": true, "port": 7000, "publicKeyPin": "pin-a", "invitationToken": "tok",
  "invitationExpiresUnix": 1800000000, "invitationAvailable": true,
  "identityRevision": 18446744073709551615,
  "clients": [{"id": "client-one-abcdef", "name": "Phone", "fingerprint": "client-one-a",
               "addedUnix": 1700000000, "lastSeenUnix": 1700000100, "connected": true,
               "selectedSourceTitle": "Display 1"}],
  "previewRequests": [{"requestID": "AAAAAAAAAAAAAAAAAAAAAA", "sourceID": "display-1",
                       "maximumDimension": 1024}],
  "motionRequests": [{"requestID": "BBBBBBBBBBBBBBBBBBBBBB", "sourceID": "display-1",
                      "maximumDatagramBytes": 1200, "maximumFramesPerSecond": 30,
                      "viewport": {"normalizedX": 0, "normalizedY": 0, "normalizedWidth": 1,
                                   "normalizedHeight": 1, "drawableWidth": 1170,
                                   "drawableHeight": 2532, "generation": 1},
                      "active": true, "directiveRevision": 7, "sourceEpoch": 9,
                      "feedback": {"requestID": "BBBBBBBBBBBBBBBBBBBBBB",
                                   "viewportGeneration": 1, "appliedDirectiveRevision": 7,
                                   "newestDecodedFrame": 400,
                                   "newestPresentedContentGeneration": 3,
                                   "observedLossPartsPerMillion": 120, "roundTripTimeUS": 18000,
                                   "decodeQueueDepth": 2, "incompleteFrameCount": 1}}],
  "clipboardAvailable": false
})";

HostTransportStatus decodeHost(std::string_view text) {
    return json::decode<HostTransportStatus>(text);
}

// Takes the largest value and the deepest nesting of the fixture through a decode, an encode and a
// second decode.
TEST(HostTransportStatus, RoundTripsEveryDigitAndNestedRecord) {
    HostTransportStatus status = decodeHost(hostStatusText);
    // This is 2^64 - 1. A reader that went through a double would round it to 2^64, so the check
    // shows that integers are parsed as integers.
    EXPECT_EQ(status.identityRevision, std::numeric_limits<std::uint64_t>::max());
    // These two assertions guard the index and the dereference that follow. The clients list needs
    // none, because at(0) throws when the list is empty.
    ASSERT_EQ(status.motionRequests.size(), 1u);
    ASSERT_TRUE(status.motionRequests[0].feedback.has_value());
    EXPECT_EQ(status.motionRequests[0].feedback->newestDecodedFrame, 400u);
    EXPECT_EQ(status.clients.at(0).selectedSourceTitle, "Display 1");

    std::string written = json::encode(status);
    // Looks at the written digits themselves, so a rounded number or one with an exponent would
    // show here even if it could be read back.
    EXPECT_EQ(memberAt(written, "/identityRevision"), "18446744073709551615");
    EXPECT_EQ(decodeHost(written), status);
}

TEST(HostTransportStatus, RefusesWhatBreaksAReadingRule) {
    struct Case {
        std::string_view pointer;
        std::optional<std::string_view> value;  // no value: the key is removed
    };
    // Each row breaks one member. 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63,
    // each one past its 64-bit range, unsigned and signed. "1.0" is refused although its value is
    // whole. The rows for audioRequests, authenticationClockIssue and microphoneRequests add a key
    // that the fixture does not have, so an optional member that is present must still have the
    // right type. The microphone request lacks its configuration.
    const Case refused[] = {
        {"/identityRevision", "-1"},
        {"/identityRevision", "18446744073709551616"},
        {"/identityRevision", "1.0"},
        {"/port", "1.5"},
        {"/port", R"("7000")"},
        {"/port", "9223372036854775808"},
        {"/running", std::nullopt},
        {"/running", "1"},
        {"/publicKeyPin", "null"},
        {"/clipboardAvailable", std::nullopt},
        {"/clients", std::nullopt},
        {"/clients", "null"},
        {"/previewRequests", std::nullopt},
        {"/previewRequests", "null"},
        {"/motionRequests", std::nullopt},
        {"/motionRequests", "null"},
        {"/audioRequests", "{}"},
        {"/invitationExpiresUnix", R"("soon")"},
        {"/authenticationClockIssue", "false"},
        {"/clients/0/fingerprint", std::nullopt},
        {"/clients/0/connected", "1"},
        {"/clients/0/selectedSourceTitle", "7"},
        {"/previewRequests/0/maximumDimension", "4294967296"},
        {"/motionRequests/0/viewport/generation", "-1"},
        {"/motionRequests/0/feedback/decodeQueueDepth", std::nullopt},
        {"/microphoneRequests", R"([{"requestID": "x", "sourceID": "y", "active": false}])"},
    };
    for (const Case& c : refused) {
        std::string text = c.value ? replaced(hostStatusText, c.pointer, *c.value)
                                   : removed(hostStatusText, c.pointer);
        // Prints the pointer along with the whole text, since many rows share a value and the
        // changed member is hard to find in the text.
        EXPECT_THROW(decodeHost(text), json::DecodeError) << c.pointer << " = " << text;
    }
}

// Reading treats a missing key and null alike, and writing turns both into a missing key. Values
// that are merely empty must survive the round trip.
TEST(HostTransportStatus, KeepsAbsentAndEmptyOptionalsApart) {
    struct Case {
        std::string_view pointer;
        std::optional<std::string_view> value;  // no value: the key is removed
        std::string_view written;               // the member after a round trip
    };
    // For example, audioRequests comes back as "<absent>" from both a removed key and null, but as
    // [] from an empty list. In the same way an expiry of 0 is a time that was set, not a missing
    // one.
    const Case cases[] = {
        {"/invitationToken", std::nullopt, "<absent>"},
        {"/invitationToken", "null", "<absent>"},
        {"/invitationToken", R"("")", R"("")"},
        {"/invitationExpiresUnix", "0", "0"},
        {"/audioRequests", std::nullopt, "<absent>"},
        {"/audioRequests", "null", "<absent>"},
        {"/audioRequests", "[]", "[]"},
        {"/microphoneRequests", "[]", "[]"},
        {"/authenticationClockIssue", R"("")", R"("")"},
        {"/authenticationClockIssue", R"("clock-ahead")", R"("clock-ahead")"},
        {"/clients/0/selectedSourceTitle", "null", "<absent>"},
        {"/clients/0/selectedSourceTitle", R"("")", R"("")"},
        {"/motionRequests/0/feedback", std::nullopt, "<absent>"},
        {"/clients", "[]", "[]"},
    };
    for (const Case& c : cases) {
        std::string text = c.value ? replaced(hostStatusText, c.pointer, *c.value)
                                   : removed(hostStatusText, c.pointer);
        std::string written = json::encode(decodeHost(text));
        EXPECT_EQ(memberAt(written, c.pointer), c.written) << c.pointer << " in " << written;
        // The fixture contains no null of its own, so finding one means that the encoder wrote out
        // an unset optional instead of leaving out its key.
        EXPECT_EQ(written.find("null"), std::string::npos) << written;
    }

    HostTransportStatus withoutAudio = decodeHost(hostStatusText);
    HostTransportStatus emptyAudio = withoutAudio;
    // emplace() sets the optional to an empty list without adding an entry. The two records then
    // differ only in whether the list is there, and equality has to notice that.
    emptyAudio.audioRequests.emplace();
    EXPECT_FALSE(withoutAudio.audioRequests.has_value());
    EXPECT_NE(withoutAudio, emptyAudio);
}

TEST(HostTransportStatus, IgnoresUnknownKeysAtEveryLevel) {
    // The key does not exist yet, so replaced adds it here. The next two calls do the same inside
    // a list entry and inside a record nested in one, which covers three depths.
    std::string text = replaced(hostStatusText, "/future", R"({"deep": [1]})");
    text = replaced(text, "/clients/0/future", "true");
    text = replaced(text, "/motionRequests/0/viewport/future", "1.5");
    HostTransportStatus status = decodeHost(text);
    EXPECT_EQ(status, decodeHost(hostStatusText));
    // Equality alone would miss unknown keys that were stored but left out of the comparison, so
    // the written text is searched as well.
    EXPECT_EQ(json::encode(status).find("future"), std::string::npos);
}

TEST(HostTransportStatus, EqualityFollowsListOrder) {
    HostTransportStatus status = decodeHost(hostStatusText);
    AuthorizedClientTransportStatus second = status.clients.at(0);
    second.id = "client-two";
    second.name = "Tablet";
    // forward becomes client one, client two and reversed becomes client two, client one. The
    // entries are the same, so only their order can make the records unequal.
    HostTransportStatus forward = status;
    forward.clients.push_back(second);
    HostTransportStatus reversed = status;
    reversed.clients.insert(reversed.clients.begin(), second);
    EXPECT_NE(forward, reversed);

    HostTransportStatus otherGeneration = status;
    // Changes a single number two levels down, from 1 to 2, to show that equality reaches into the
    // nested records.
    otherGeneration.motionRequests[0].viewport.generation = 2;
    EXPECT_NE(otherGeneration, status);
}

TEST(TunnelTransportStatus, ReadsCountersAndHandshakeTime) {
    constexpr std::string_view text =
        R"({"running":true,"handshakeCompleted":true,"lastHandshakeUnix":1700000000,)"
        R"("receivedBytes":18446744073709551615,"transmittedBytes":5})";
    TunnelTransportStatus status = json::decode<TunnelTransportStatus>(text);
    EXPECT_EQ(status.receivedBytes, std::numeric_limits<std::uint64_t>::max());
    // Texts can be compared directly here, because the input is already in the member order of the
    // encoder and has no white space.
    EXPECT_EQ(json::encode(status), text);

    // Zero is a valid time stamp and must not collapse into an unset optional.
    EXPECT_EQ(json::decode<TunnelTransportStatus>(replaced(text, "/lastHandshakeUnix", "0"))
                  .lastHandshakeUnix,
              std::optional<std::int64_t>(0));
    TunnelTransportStatus down =
        json::decode<TunnelTransportStatus>(R"({"running":false,"handshakeCompleted":false,)"
                                            R"("lastHandshakeUnix":null,"receivedBytes":0,)"
                                            R"("transmittedBytes":0})");
    // A tunnel that is down equals a default-constructed record. The tunnel tests rely on this
    // when they compare the status after a stop with TunnelTransportStatus{}.
    EXPECT_EQ(down, TunnelTransportStatus{});
    EXPECT_EQ(json::encode(down),
              R"({"running":false,"handshakeCompleted":false,"receivedBytes":0,)"
              R"("transmittedBytes":0})");

    // "1e3" equals 1000 but is refused, since counters accept plain digits only.
    // 9223372036854775808 is 2^63, one past the largest std::int64_t.
    for (auto [pointer, value] :
         {std::pair{"/receivedBytes", "-1"}, std::pair{"/transmittedBytes", "1e3"},
          std::pair{"/handshakeCompleted", "null"},
          std::pair{"/lastHandshakeUnix", "9223372036854775808"}}) {
        EXPECT_THROW(json::decode<TunnelTransportStatus>(replaced(text, pointer, value)),
                     json::DecodeError)
            << pointer << " = " << value;
    }
}

}  // namespace
}  // namespace corvane::transport_bridge
