/*
 * Checks which server events are taken as news and how an event is read from and written to JSON.
 * The ordering tests feed a list of kinds and revisions to a fresh ordering object, compare each
 * answer, and then compare the largest stored revision. Order matters there, because an accepted
 * step changes what later steps are measured against. The record tests decode text, compare it
 * with a built record and encode it again, and then show which texts are refused.
 */
#include "corvane/transport-bridge/server_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::transport_bridge {
namespace {

using Kind = RemoteServerEventKind;

struct Step {
    Kind kind;
    std::uint64_t revision;
    bool accepted;
};

// One run of steps, with the value that the latest revision must have after the last of them.
struct Scenario {
    std::string name;
    std::vector<Step> steps;
    std::uint64_t latest;
};

// The source and capture kinds share one stored revision, while input and clipboard availability
// keep their own. So after source 9, capture 9 is refused as a repeat, but clipboard 3 is taken
// after input 9 because it is measured against clipboard events alone.
TEST(ServerEventOrdering, AcceptsOnlyNewerEventsOfTheSameKey) {
    // The first value that turns negative when read as signed 64-bit. A signed comparison would
    // refuse it after revision 5, and the scenario below expects it to be accepted.
    constexpr std::uint64_t high = 9223372036854775808u;  // 2^63
    const Scenario scenarios[] = {
        {"catalog kinds share one key, repeats are refused",
         {{Kind::sourceCatalogChanged, 1, true}, {Kind::sourceChanged, 1, false}},
         1},
        {"older catalog events are refused after a newer one",
         {{Kind::sourceChanged, 9, true},
          {Kind::sourceCatalogChanged, 8, false},
          {Kind::captureAvailabilityChanged, 9, false},
          {Kind::sourceVanished, 10, true}},
         10},
        {"each availability kind is weighed only against itself",
         {{Kind::inputAvailabilityChanged, 9, true},
          {Kind::clipboardAvailabilityChanged, 3, true},
          {Kind::inputAvailabilityChanged, 9, false},
          {Kind::sourceCatalogChanged, 2, true},
          {Kind::clipboardAvailabilityChanged, 2, false},
          {Kind::inputAvailabilityChanged, 10, true}},
         10},
        {"motion and session-ending always apply and store nothing",
         {{Kind::motionEnded, 0, true},
          {Kind::motionEnded, 0, true},
          {Kind::sessionEnding, 50, true},
          {Kind::sessionEnding, 1, true}},
         0},
        {"latest is the largest over all keys",
         {{Kind::sourceCatalogChanged, 4, true},
          {Kind::inputAvailabilityChanged, 9, true},
          {Kind::motionEnded, 100, true}},
         9},
        {"revisions compare unsigned",
         {{Kind::sourceCatalogChanged, 5, true},
          {Kind::sourceCatalogChanged, high, true},
          {Kind::sourceChanged, high - 1, false},
          {Kind::sourceChanged, 18446744073709551615u, true}},
         18446744073709551615u},
        {"a first event of revision 0 is taken, then refused as a repeat",
         {{Kind::sourceCatalogChanged, 0, true}, {Kind::sourceCatalogChanged, 0, false}},
         0},
    };
    for (const Scenario& scenario : scenarios) {
        // Built anew per scenario, since revisions kept from an earlier one would make low numbers
        // look old.
        RemoteServerEventOrdering ordering;
        // An empty ordering also reports 0, so 0 does not tell "nothing seen" from "revision 0
        // seen"; the last scenario needs accept to keep the two apart.
        EXPECT_EQ(ordering.latestRevision(), 0u);
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            // This call both answers and stores, so it must run once per step and in the listed
            // order.
            EXPECT_EQ(ordering.accept(step.kind, step.revision), step.accepted)
                << scenario.name << ", step " << i;
        }
        EXPECT_EQ(ordering.latestRevision(), scenario.latest) << scenario.name;
    }
}

// The text comparison also fixes the key order and the absence of keys for empty members.
TEST(ServerEventRecords, MinimalEventRoundTripsWithoutOptionalKeys) {
    const std::string minimal = R"({"revision":3,"catalogRevision":2,"kind":"motion-ended"})";
    RemoteServerEvent event = json::decode<RemoteServerEvent>(minimal);
    EXPECT_EQ(event, (RemoteServerEvent{3, 2, Kind::motionEnded, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(json::encode(event), minimal);

    // Mixes a null member, which reads as absent, with an unknown key, which is skipped. The
    // revision is 2^64 - 1, the largest value the field can hold.
    RemoteServerEvent full =
        json::decode<RemoteServerEvent>(R"({"revision":18446744073709551615,"catalogRevision":1,)"
                                        R"("kind":"input-availability-changed","sourceID":null,)"
                                        R"("requestID":"AAAAAAAAAAAAAAAAAAAAAA","sourceEpoch":4,)"
                                        R"("viewportGeneration":5,"inputAvailable":false,)"
                                        R"("clipboardAvailable":true,"unknown":{"a":[]}})");
    EXPECT_EQ(full, (RemoteServerEvent{18446744073709551615u, 1, Kind::inputAvailabilityChanged,
                                       std::nullopt, "AAAAAAAAAAAAAAAAAAAAAA", 4, 5, false, true}));
    // Compared as records and not as text, because the null and the unknown key do not come back
    // when the event is written.
    EXPECT_EQ(json::decode<RemoteServerEvent>(json::encode(full)), full);
}

TEST(ServerEventRecords, RefusesUnknownKindsAndBadNumbers) {
    // Kinds must match to the letter, so a capital or the camel-case spelling is refused. Numbers
    // must fit their field: 18446744073709551616 is 2^64, one too many, and must not wrap to 0.
    // Even an optional member spoils the event when its type is wrong, such as 0 for a boolean.
    for (std::string_view text : {
             R"({"revision":1,"catalogRevision":1,"kind":"Motion-ended"})",
             R"({"revision":1,"catalogRevision":1,"kind":"motionEnded"})",
             R"({"revision":1,"catalogRevision":1,"kind":"microphone-availability-changed"})",
             R"({"revision":1,"catalogRevision":1,"kind":null})",
             R"({"revision":1,"kind":"motion-ended"})",
             R"({"revision":-1,"catalogRevision":1,"kind":"motion-ended"})",
             R"({"revision":18446744073709551616,"catalogRevision":1,"kind":"motion-ended"})",
             R"({"revision":1,"catalogRevision":1,"kind":"motion-ended","sourceEpoch":-4})",
             R"({"revision":1,"catalogRevision":1,"kind":"motion-ended","inputAvailable":0})",
         })
        EXPECT_THROW(json::decode<RemoteServerEvent>(text), json::DecodeError) << text;
    EXPECT_EQ(json::fromRawText<Kind>("clipboard-availability-changed"),
              Kind::clipboardAvailabilityChanged);
    // The bare lookup reports an unknown spelling by an empty result, where decoding a whole event
    // throws.
    EXPECT_FALSE(json::fromRawText<Kind>("Clipboard-availability-changed").has_value());
}

}  // namespace
}  // namespace corvane::transport_bridge
