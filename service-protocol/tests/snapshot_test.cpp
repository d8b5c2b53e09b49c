/*
 * Tests how snapshots are read and written as JSON, how switches and clock texts are derived from
 * them, and how local addresses are ordered and chosen. Most snapshot tests start from one minimal
 * JSON text and change it, either in the text before decoding or in the decoded record. One test
 * also has python3 read the encoder's output, so the result doesn't rest on this project's JSON
 * code alone.
 */
#include "corvane/service-protocol/snapshot.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/platform/process.hpp"

namespace corvane::service_protocol {
namespace {

using local_address::Candidate;
using local_address::Kind;

// Holds the twelve required members, without spaces and in the order the encoder writes them. Both
// matter, because a test compares the encoded text with this one byte for byte.
constexpr const char* requiredOnlySnapshot =
    R"({"phase":"ready","summary":"Ready","clients":[],"screenSharingState":"disabled",)"
    R"("screenSharingSourceCount":0,"screenSharingDetail":"d","motionEncodingState":"checking",)"
    R"("motionEncodingDetail":"m","remoteInputState":"unavailable","remoteInputDetail":"r",)"
    R"("clipboardSharingState":"permissionRequired","clipboardSharingDetail":"c"})";

// Keys of the JSON object `text` as python3's json module reads them, one a line.
std::string snapshotKeysByPython(const std::string& text) {
    process::SpawnOptions options;
    // python3 is looked up on the search path, so the machine running the test must have it there.
    options.searchPath = true;
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    options.environment = process::currentEnvironment();
    auto child = process::Child::spawn(
        {"python3", "-c", "import json,sys\nfor k in json.load(sys.stdin): print(k)"}, options);
    // A single write has to take the whole text, which suits the short snapshots used here; a
    // partial write is reported as a failure, not continued.
    EXPECT_EQ(::write(child.input().get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    // json.load reads until end of input, so the pipe must be closed first. Otherwise the child
    // would keep waiting for more and the read loop below would not end.
    child.input().reset();
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(child.output().get(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    // The wait comes after the output is drained, since a child blocked on a full pipe could not
    // exit.
    EXPECT_TRUE(child.wait().succeeded());
    return out;
}

TEST(ServiceSnapshotRecord, TheTwelveRequiredMembersAloneDecodeAndWriteBackAsThemselves) {
    const auto snapshot = json::decode<ServiceSnapshot>(requiredOnlySnapshot);
    EXPECT_EQ(snapshot.phase, ServicePhase::ready);
    EXPECT_EQ(snapshot.clipboardSharingState, ClipboardSharingState::permissionRequired);
    // These operands test whether the optionals hold a value, not what the value is: a
    // terminalAccessRequested holding false would fail here too.
    EXPECT_FALSE(snapshot.detail || snapshot.accessReadiness || snapshot.addressCandidates ||
                 snapshot.terminalAccessRequested || snapshot.helperInertReason);
    const std::string written = json::encode(snapshot);
    // Equal texts show that absent optional members are left out, not written as null.
    EXPECT_EQ(written, requiredOnlySnapshot);
    // Python keeps an object's keys in the order read, so this checks their order as well as their
    // names.
    EXPECT_EQ(snapshotKeysByPython(written),
              "phase\nsummary\nclients\nscreenSharingState\nscreenSharingSourceCount\n"
              "screenSharingDetail\nmotionEncodingState\nmotionEncodingDetail\nremoteInputState\n"
              "remoteInputDetail\nclipboardSharingState\nclipboardSharingDetail\n");
}

TEST(ServiceSnapshotRecord, WrongRequiredMembersFailTheWholeRecord) {
    const std::string base = requiredOnlySnapshot;
    // Changes the first occurrence in a fresh copy of the text. The searched part must be present:
    // otherwise find returns npos and replace throws std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each text breaks one thing: an unknown phase, null for a list, a missing list, a fraction as
    // a count, a client without lastSeenUnix, and a bad entry in accessReadiness. The last shows
    // that an optional member, once present, can fail the record too.
    const std::string cases[] = {
        replaced(R"("phase":"ready")", R"("phase":"sleeping")"),
        replaced(R"("clients":[])", R"("clients":null)"),
        replaced(R"("clients":[],)", ""),
        replaced(R"("screenSharingSourceCount":0)", R"("screenSharingSourceCount":1.5)"),
        replaced(R"("clients":[])", R"("clients":[{"id":"a","name":"n","fingerprint":"f",)"
                                    R"("addedUnix":1,"connected":true}])"),
        replaced(R"("clients":[])", R"("accessReadiness":[{"id":"a","title":"t",)"
                                    R"("state":"pending","detail":"d"}],"clients":[])"),
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(json::tryDecode<ServiceSnapshot>(text)) << text;

    // These deviations are accepted: a null optional, an unknown member, a negative time and an
    // unknown address kind.
    const auto withOptionals = json::decode<ServiceSnapshot>(replaced(
        R"("clients":[])",
        R"("clients":[{"id":"a","name":"n","fingerprint":"f","addedUnix":1,"lastSeenUnix":9223372036854775807,)"
        R"("connected":true}],"detail":null,"futureMember":{"x":1},"invitationExpiresUnix":-5,)"
        R"("addressCandidates":[{"address":"10.0.0.2","interface":"wwan0","kind":"cellular"}])"));
    ASSERT_EQ(withOptionals.clients.size(), 1u);
    // The largest 64-bit value must survive exactly; a detour through a double would round it up
    // to 2^63.
    EXPECT_EQ(withOptionals.clients[0].lastSeenUnix, INT64_MAX);
    EXPECT_FALSE(withOptionals.detail);
    EXPECT_EQ(withOptionals.invitationExpiresUnix, -5);
    ASSERT_TRUE(withOptionals.addressCandidates);
    EXPECT_EQ(withOptionals.addressCandidates->at(0).kind, Kind::other);
    // Compares records, not texts, since the null detail, futureMember and the word "cellular" are
    // not written back.
    EXPECT_EQ(json::decode<ServiceSnapshot>(json::encode(withOptionals)), withOptionals);
}

TEST(ServiceSnapshotRecord, AbsentSwitchesReadFromTheirStates) {
    auto snapshot = json::decode<ServiceSnapshot>(requiredOnlySnapshot);
    EXPECT_FALSE(snapshot.screenSharingSwitchedOn());
    EXPECT_FALSE(snapshot.remoteInputSwitchedOn());
    EXPECT_FALSE(snapshot.terminalAccessSwitchedOn());
    EXPECT_TRUE(snapshot.clipboardSharingSwitchedOn());
    snapshot.screenSharingState = ScreenSharingState::ready;
    snapshot.remoteInputState = RemoteInputState::permissionRequired;
    EXPECT_TRUE(snapshot.screenSharingSwitchedOn());
    // No terminal request is set, so the answer comes from remote input, whose permissionRequired
    // state counts as on.
    EXPECT_TRUE(snapshot.terminalAccessSwitchedOn());
    // The state still says permissionRequired, but the explicit false outweighs it, and terminal
    // access follows.
    snapshot.remoteInputRequested = false;
    EXPECT_FALSE(snapshot.terminalAccessSwitchedOn());
    // Its own request now decides, although remote input is still switched off.
    snapshot.terminalAccessRequested = true;
    EXPECT_TRUE(snapshot.terminalAccessSwitchedOn());
}

TEST(LocalAddressRules, ArrangeChooseAndLabel) {
    const std::vector<Candidate> candidates = {
        {"100.64.0.2", "utun3", Kind::vpn},  {"192.168.1.20", "en0", Kind::wifi},
        {"10.0.0.5", "en7", Kind::ethernet}, {"172.16.0.1", "bridge100", Kind::other},
        {"192.168.1.20", "en1", Kind::wifi},
    };
    // The ranks are 0 for en0, 1 for en7, 2 for the bridge and 3 for the VPN. The en1 entry
    // disappears because en0 already holds its address.
    EXPECT_EQ(local_address::arranged(candidates),
              (std::vector<Candidate>{{"192.168.1.20", "en0", Kind::wifi},
                                      {"10.0.0.5", "en7", Kind::ethernet},
                                      {"172.16.0.1", "bridge100", Kind::other},
                                      {"100.64.0.2", "utun3", Kind::vpn}}));
    // Addresses order as text within a rank.
    EXPECT_EQ(local_address::arranged(
                  {{"10.0.0.9", "eth0", Kind::ethernet}, {"10.0.0.10", "eth1", Kind::ethernet}})
                  .front()
                  .address,
              "10.0.0.10");

    EXPECT_EQ(local_address::automatic(candidates), (Candidate{"100.64.0.2", "utun3", Kind::vpn}));
    // Skips the first element, which has to remain the list's one VPN entry for the next check to
    // mean anything.
    std::vector<Candidate> withoutVpn(candidates.begin() + 1, candidates.end());
    EXPECT_EQ(local_address::automatic(withoutVpn), (Candidate{"192.168.1.20", "en0", Kind::wifi}));
    EXPECT_EQ(local_address::automatic({}), std::nullopt);

    EXPECT_EQ(local_address::summary("10.0.0.5", candidates), "10.0.0.5 (Ethernet)");
    // An address missing from the candidates is returned unchanged.
    EXPECT_EQ(local_address::summary("10.9.9.9", candidates), "10.9.9.9");
    EXPECT_EQ(candidates[1].menuTitle(), "192.168.1.20 \u2014 Wi-Fi (en0)");
}

TEST(ServiceSnapshotRecord, ClockIssueTexts) {
    EXPECT_EQ(ServiceSnapshot::authenticationClockDetail(std::nullopt), std::nullopt);
    EXPECT_EQ(ServiceSnapshot::authenticationClockDetail(""), std::nullopt);
    // The expected sentences are spelled out instead of using the constants, so a change of
    // wording fails here.
    EXPECT_EQ(
        ServiceSnapshot::authenticationClockDetail("clock-behind"),
        "This computer's clock is behind its saved sign-in history, so iPhones cannot connect. "
        "Correct the date and time, or choose Reset Sign-in History.");
    // This code stands for any issue other than "clock-behind" and gets the general sentence.
    EXPECT_EQ(ServiceSnapshot::authenticationClockDetail("replay-ahead"),
              "This computer's saved sign-in history does not match its clock, so iPhones cannot "
              "connect. Correct the date and time, or choose Reset Sign-in History.");
}

}  // namespace
}  // namespace corvane::service_protocol
