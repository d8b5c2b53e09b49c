/*
 * Drives a presentation show as a state machine: it starts from a route, takes controls through
 * apply, and the tests read back position, history, branch, audience surface and counters.
 * ShowFixture gives each of its tests a new show on a route with an optional branch, and send
 * gives each control an id of its own, since a remembered id counts as a duplicate instead of
 * acting. State builds up from one control to the next, so the order of the sends within a test
 * matters. The plain tests cover starting, counters at their limits, and the JSON form, which
 * keeps the memory of past controls.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/core/presentation_show.hpp"

namespace corvane::core {
namespace {

using Outcome = PresentationControlOutcome;
using Refusal = PresentationRefusal;

// Next walks A/0, A/1, A/2, B/0 and passes over X, which is marked optional and is reached by a
// jump.
PresentationRoute branchRoute(std::string revision = "r1") {
    return {std::move(revision), {{"A", 3, false}, {"X", 2, true}, {"B", 1, false}}};
}

// A show of the route A (3 steps), X (optional, 2 steps), B, with controls numbered on their own.
struct ShowFixture : ::testing::Test {
    PresentationShow show = *PresentationShow::start("show", branchRoute(), std::nullopt);
    int issued = 0;

    Outcome send(PresentationCommand command, std::optional<std::uint64_t> expected = std::nullopt,
                 bool held = false, std::string showID = "show") {
        return show.apply(
            {"c" + std::to_string(issued++), std::move(showID), expected, std::move(command)},
            held);
    }
    PresentationPosition at(std::string slide, std::int64_t step) {
        return {std::move(slide), step};
    }
};

TEST_F(ShowFixture, BranchIsPlayedThroughAndReturnsToWhereItLeft) {
    ASSERT_EQ(send(PresentationCommand::next()), Outcome::applied());
    ASSERT_EQ(show.position(), at("A", 1));
    ASSERT_EQ(send(PresentationCommand::jump("X")), Outcome::applied());
    EXPECT_EQ(show.branchOrigin(), at("A", 1));
    EXPECT_EQ(show.position(), at("X", 0));
    send(PresentationCommand::next());
    EXPECT_EQ(show.position(), at("X", 1));
    // X/1 is the last step of X, so next leads back to the origin A/1 itself, not on to A/2, and
    // arriving there clears the origin.
    EXPECT_EQ(show.nextPosition(), at("A", 1));
    send(PresentationCommand::next());
    EXPECT_EQ(show.position(), at("A", 1));
    EXPECT_FALSE(show.branchOrigin());
    send(PresentationCommand::next());
    EXPECT_EQ(show.position(), at("A", 2));
    send(PresentationCommand::next());
    EXPECT_EQ(show.position(), at("B", 0));
    // At the end of the main line a next still applies and moves nothing.
    const auto visited = show.visited();
    EXPECT_EQ(send(PresentationCommand::next()), Outcome::applied());
    EXPECT_EQ(show.position(), at("B", 0));
    EXPECT_EQ(show.visited(), visited);
    // Six moves and the next that moved nothing: an applied control raises the sequence even when
    // the position stays.
    EXPECT_EQ(show.sequence(), 7u);
    // Back follows the history: B/0 came from A/2.
    send(PresentationCommand::back());
    EXPECT_EQ(show.position(), at("A", 2));
}

TEST_F(ShowFixture, BackAfterJumpReturnsToTheStepAndKeepsTheBranch) {
    send(PresentationCommand::next());
    send(PresentationCommand::jump("X"));
    // Back leaves X by the history, not as an end of the branch: the origin stays set until the
    // jump to B, a slide of the main line, clears it.
    send(PresentationCommand::back());
    EXPECT_EQ(show.position(), at("A", 1));
    EXPECT_EQ(show.branchOrigin(), at("A", 1));
    EXPECT_EQ(send(PresentationCommand::jump("B")), Outcome::applied());
    EXPECT_FALSE(show.branchOrigin());
    // With no origin left there is no branch to return from, which is refused with the same reason
    // as a slide that does not exist.
    EXPECT_EQ(send(PresentationCommand::returnFromBranch()),
              Outcome::refused(Refusal::unknownSlide));
    EXPECT_EQ(send(PresentationCommand::jump("nowhere")), Outcome::refused(Refusal::unknownSlide));
}

TEST_F(ShowFixture, RepeatsHeldStaleAndEndedControls) {
    const PresentationControl first{"same", "show", std::nullopt, PresentationCommand::next()};
    ASSERT_EQ(show.apply(first, false), Outcome::applied());
    EXPECT_EQ(show.apply(first, false), Outcome::duplicate());
    // The memory holds 128 ids. After these 127 the first id is the oldest still kept; the next
    // send pushes it out, although it was asked for in between, so a duplicate does not renew its
    // place.
    for (int i = 0; i < 127; ++i)
        send(PresentationCommand::blank(false));
    EXPECT_EQ(show.apply(first, false), Outcome::duplicate());
    send(PresentationCommand::blank(false));
    const auto sequence = show.sequence();
    EXPECT_EQ(show.apply(first, false), Outcome::applied());  // forgotten after 128 new ones
    EXPECT_EQ(show.sequence(), sequence + 1);

    EXPECT_EQ(send(PresentationCommand::next(), std::nullopt, true),
              Outcome::refused(Refusal::held));
    EXPECT_EQ(show.outcome("c" + std::to_string(issued - 1)), Outcome::refused(Refusal::held));
    // The show id is checked before the hold: a control for another show is stale either way.
    EXPECT_EQ(send(PresentationCommand::next(), std::nullopt, true, "other"), Outcome::stale());
    EXPECT_EQ(send(PresentationCommand::next(), std::nullopt, false, "other"), Outcome::stale());

    // The first next moves the sequence past seen, which makes the second stale. Setting a value
    // applies with the same old sequence, because it is not pinned to one.
    const std::uint64_t seen = show.sequence();
    EXPECT_EQ(send(PresentationCommand::next(), seen), Outcome::applied());
    EXPECT_EQ(send(PresentationCommand::next(), seen), Outcome::stale());
    EXPECT_EQ(send(PresentationCommand::set("k", "v"), seen), Outcome::applied());

    // Settles an id that was never applied, so that a control arriving late under it counts as a
    // duplicate and cannot act.
    EXPECT_EQ(show.resolve("late"), Outcome::stale());
    EXPECT_EQ(show.apply({"late", "show", std::nullopt, PresentationCommand::next()}, false),
              Outcome::duplicate());

    EXPECT_EQ(send(PresentationCommand::end()), Outcome::applied());
    EXPECT_EQ(send(PresentationCommand::next()), Outcome::refused(Refusal::ended));
    EXPECT_EQ(send(PresentationCommand::next(), std::nullopt, true),
              Outcome::refused(Refusal::ended));
    EXPECT_TRUE(show.audienceSurface().isNeutral());
    const auto generation = show.outputGeneration();
    const auto ended = show.sequence();
    show.outputAttached();
    EXPECT_EQ(show.outputGeneration(), generation + 1);
    EXPECT_EQ(show.sequence(), ended + 1);
}

TEST_F(ShowFixture, ValuesFreezingAndBlanking) {
    // 256 characters is the longest value taken here; one more is refused, for a key as for a
    // value, and the stored value stays.
    const std::string longest(256, 'v');
    EXPECT_EQ(send(PresentationCommand::set("k", longest)), Outcome::applied());
    EXPECT_EQ(send(PresentationCommand::set("k", longest + "v")),
              Outcome::refused(Refusal::unknownSlide));
    EXPECT_EQ(send(PresentationCommand::set(std::string(257, 'k'), "v")),
              Outcome::refused(Refusal::unknownSlide));
    EXPECT_EQ(*show.values().find("k"), longest);

    ASSERT_EQ(send(PresentationCommand::freeze(true)), Outcome::applied());
    EXPECT_EQ(send(PresentationCommand::next()), Outcome::refused(Refusal::frozen));
    EXPECT_EQ(send(PresentationCommand::set("k", "w")), Outcome::refused(Refusal::frozen));
    EXPECT_EQ(show.audienceSurface(), AudienceSurface::slide("r1", at("A", 0)));
    EXPECT_EQ(send(PresentationCommand::blank(true)), Outcome::applied());
    EXPECT_TRUE(show.audienceSurface().isBlank());
    EXPECT_TRUE(show.holds(PresentationCommand::next(), true));
    // Ending gets through although the show is both frozen and blanked.
    EXPECT_FALSE(show.holds(PresentationCommand::end(), false));
    send(PresentationCommand::blank(false));
    send(PresentationCommand::freeze(false));
    EXPECT_TRUE(show.frozenValues().empty());
    EXPECT_EQ(send(PresentationCommand::set("k", std::nullopt)), Outcome::applied());
    EXPECT_TRUE(show.values().empty());

    // A restored show keeps its place at A/0 but gives a neutral surface until a control resumes
    // the output.
    show.restored();
    EXPECT_TRUE(show.audienceSurface().isNeutral());
    send(PresentationCommand::resumeOutput());
    EXPECT_EQ(show.audienceSurface(), AudienceSurface::slide("r1", at("A", 0)));
}

TEST_F(ShowFixture, Publishing) {
    send(PresentationCommand::next());
    send(PresentationCommand::next());  // A/2
    send(PresentationCommand::freeze(true));
    const auto sequence = show.sequence();
    // Three refusals: the current slide A is missing and no successor is named, the successor Q is
    // not in the new route, the new route is empty. None of them changes the route or the
    // sequence.
    EXPECT_EQ(send(PresentationCommand::publish({"r2", {{"B", 1, false}}})),
              Outcome::refused(Refusal::successorRequired));
    EXPECT_EQ(send(PresentationCommand::publish({"r2", {{"B", 1, false}}}, "Q")),
              Outcome::refused(Refusal::unknownSlide));
    EXPECT_EQ(send(PresentationCommand::publish({"r2", {}})),
              Outcome::refused(Refusal::emptyRevision));
    EXPECT_EQ(show.route(), branchRoute());
    EXPECT_EQ(show.sequence(), sequence);

    // The slide keeps its id with fewer steps: the step falls to the last one, nothing is pushed.
    const auto visited = show.visited().size();
    ASSERT_EQ(send(PresentationCommand::publish({"r2", {{"A", 2, false}, {"B", 1, false}}})),
              Outcome::applied());
    // A now has steps 0 and 1, so step 2 falls to 1; the frozen surface moves along to r2.
    EXPECT_EQ(show.position(), at("A", 1));
    EXPECT_EQ(show.visited().size(), visited);
    EXPECT_EQ(show.frozen(), AudienceSurface::slide("r2", at("A", 1)));

    // Another slide: the old place is pushed and history of slides gone is dropped.
    ASSERT_EQ(send(PresentationCommand::publish({"r3", {{"C", 1, false}, {"A", 2, false}}}, "C")),
              Outcome::applied());
    EXPECT_EQ(show.position(), at("C", 0));
    // A/0 and the first A/1 come from the two nexts, the second A/1 from leaving A for C after the
    // step had fallen. A is still in r3, so all three stay.
    EXPECT_EQ(show.visited(),
              (std::vector<PresentationPosition>{at("A", 0), at("A", 1), at("A", 1)}));

    // A slide with no steps, as only a route from outside has, never gives a negative step.
    ASSERT_EQ(send(PresentationCommand::publish({"r4", {{"C", 0, false}}})), Outcome::applied());
    // The last step would be 0 - 1 = -1; the position stays at 0.
    EXPECT_EQ(show.position(), at("C", 0));
}

TEST(PresentationShowStart, StartsOnTheNamedSlideOrTheFirst) {
    EXPECT_FALSE(PresentationShow::start("s", {"r", {}}, std::nullopt));
    EXPECT_EQ(PresentationShow::start("s", branchRoute(), "B")->position().slideID, "B");
    EXPECT_EQ(PresentationShow::start("s", branchRoute(), "Q")->position().slideID, "A");
}

TEST(PresentationShowCounters, SaturateInsteadOfWrapping) {
    // The counters are read from JSON at the top of their ranges, 2^64 - 1 unsigned and 2^63 - 1
    // signed, which no test could reach by sending controls. One more would wrap the first and
    // overflow the second.
    const std::string text =
        R"({"showID":"s","sequence":18446744073709551615,"route":{"revision":"r","slides":[{"id":"A","steps":9223372036854775807}]},)"
        R"("position":{"slideID":"A","step":9223372036854775807},"visited":[],"blanked":false,"values":{},"frozenValues":{},)"
        R"("running":true,"outputGeneration":9223372036854775807,"outputResumed":true,"recent":{},"recentOrder":[]})";
    PresentationShow show = json::decode<PresentationShow>(text);
    EXPECT_EQ(show.apply({"c", "s", std::nullopt, PresentationCommand::next()}, false),
              Outcome::applied());
    EXPECT_EQ(show.position().step, 9223372036854775807);
    EXPECT_EQ(show.sequence(), 18446744073709551615u);
    show.outputAttached();
    EXPECT_EQ(show.outputGeneration(), 9223372036854775807);
    // Written as the exact integer; passing through a double would round it to
    // 18446744073709551616.
    EXPECT_EQ(json::encode(show).find("18446744073709551615") != std::string::npos, true);
}

TEST(PresentationShowJson, RoundTripsEqualWithItsMemory) {
    PresentationShow show = *PresentationShow::start("show", branchRoute(), std::nullopt);
    show.apply({"a", "show", std::nullopt, PresentationCommand::jump("X")}, false);
    show.apply({"b", "show", std::nullopt, PresentationCommand::set("Zu\u0308rich", "1")}, false);
    show.apply({"c", "show", std::nullopt, PresentationCommand::freeze(true)}, false);
    show.apply({"d", "show", std::nullopt, PresentationCommand::next()}, false);
    const std::string text = json::encode(show);
    const PresentationShow back = json::decode<PresentationShow>(text);
    EXPECT_EQ(back, show);
    // The reason d was refused survives the trip, so the outcome of an old control is still known
    // after a reload.
    EXPECT_EQ(back.outcome("d"), Outcome::refused(Refusal::frozen));
    EXPECT_EQ(*back.values().find("Z\u00fcrich"), "1");  // canonically the same key
    EXPECT_EQ(json::encode(back), text);
}

TEST(PresentationShowJson, OneCaseObjects) {
    // A command is an object with its name as the one key. Unnamed values go under _0, named ones
    // under their own name, and a missing value is left out.
    EXPECT_EQ(json::encode(PresentationCommand::next()), R"({"next":{}})");
    EXPECT_EQ(json::encode(PresentationCommand::blank(true)), R"({"blank":{"_0":true}})");
    EXPECT_EQ(json::encode(PresentationCommand::set("k", std::nullopt)), R"({"set":{"key":"k"}})");
    EXPECT_EQ(json::encode(Outcome::refused(Refusal::held)), R"({"refused":{"_0":"held"}})");
    // Keys that name no command are ignored, beside the command and inside it.
    EXPECT_EQ(json::decode<PresentationCommand>(R"({"next":{"x":1},"other":2})"),
              PresentationCommand::next());
    EXPECT_EQ(json::decode<PresentationCommand>(R"({"set":{"key":"k","value":null}})"),
              PresentationCommand::set("k", std::nullopt));
    EXPECT_EQ(json::decode<AudienceSurface>(R"({"blank":{},"x":{}})"), AudienceSurface::blank());

    struct Refused {
        const char* text;
        bool command;  // else a surface
    };
    // Just the known names are counted, and they are case-sensitive: Next counts as none, next
    // with back as two, and the same sentence reports both.
    for (const Refused& refused : std::vector<Refused>{{R"({"next":{},"back":{}})", true},
                                                       {"{}", true},
                                                       {R"({"Next":{}})", true},
                                                       {R"({"Slide":{}})", false},
                                                       {R"({"blank":{},"neutral":{}})", false}}) {
        try {
            if (refused.command) {
                json::decode<PresentationCommand>(refused.text);
            } else {
                json::decode<AudienceSurface>(refused.text);
            }
            ADD_FAILURE() << refused.text << " was read";
        } catch (const json::DecodeError& error) {
            EXPECT_EQ(error.reason(), "Invalid number of keys found, expected one.")
                << refused.text;
        }
    }
    // The name is known here, but its value has the wrong type or lacks a required part.
    for (const char* text : {R"({"blank":{"_0":1}})", R"({"blank":{}})", R"({"jump":{}})",
                             R"({"publish":{"slideID":"A"}})", R"({"next":[]})"})
        EXPECT_THROW(json::decode<PresentationCommand>(text), json::DecodeError) << text;
    EXPECT_THROW(json::decode<PresentationRefusal>(R"("Held")"), json::DecodeError);
    EXPECT_THROW(json::decode<AudienceSurface>(R"({"slide":{"revision":"r"}})"), json::DecodeError);
}

TEST(PresentationShowJson, ControlsRoutesAndReports) {
    // The sequence is unsigned, so a negative number or a fraction is refused, while the largest
    // 64-bit value below is read without loss.
    for (const char* text :
         {R"({"commandID":"c","showID":"s","expectedSequence":-1,"command":{"end":{}}})",
          R"({"commandID":"c","showID":"s","expectedSequence":1.5,"command":{"end":{}}})"})
        EXPECT_THROW(json::decode<PresentationControl>(text), json::DecodeError) << text;
    const auto control = json::decode<PresentationControl>(
        R"({"commandID":"c","showID":"s","expectedSequence":18446744073709551615,"command":{"end":{}}})");
    EXPECT_EQ(control.expectedSequence, 18446744073709551615u);

    // The optional member may be missing or null; both read as false, and it is written out either
    // way.
    const auto route = json::decode<PresentationRoute>(
        R"({"revision":"r","slides":[{"id":"A","steps":2},{"id":"B","steps":1,"optional":null}]})");
    EXPECT_FALSE(route.slides[0].optional);
    EXPECT_EQ(
        json::encode(route),
        R"({"revision":"r","slides":[{"id":"A","steps":2,"optional":false},{"id":"B","steps":1,"optional":false}]})");
    PresentationRoute other = route;
    other.slides[1].optional = true;
    EXPECT_NE(PresentationCommand::publish(route), PresentationCommand::publish(other));
    EXPECT_EQ(PresentationCommand::jump("Zu\u0308rich"), PresentationCommand::jump("Z\u00fcrich"));

    PresentationShow show = *PresentationShow::start("s", branchRoute(), "B");
    const auto report = PresentationShowReport::of("deck", std::nullopt, show, true, std::nullopt);
    // B is third in the route: the index counts from 0 and includes the optional X.
    EXPECT_EQ(report.slideIndex, 2);
    EXPECT_EQ(report.slideCount, 3);
    const std::string text = json::encode(report);
    EXPECT_EQ(json::decode<PresentationShowReport>(text), report);
    std::string withoutOutput = text;
    // Cuts out the 23 characters of this member with its comma, leaving valid JSON that lacks a
    // required member.
    withoutOutput.erase(withoutOutput.find(R"("outputConnected":true,)"), 23);
    EXPECT_THROW(json::decode<PresentationShowReport>(withoutOutput), json::DecodeError);
    auto differing = report;
    differing.submittedSequence = 1;
    EXPECT_NE(differing, report);

    EXPECT_THROW(
        json::decode<PresentationControlReceipt>(R"({"commandID":"c","outcome":{"stale":{}}})"),
        json::DecodeError);
}

}  // namespace
}  // namespace corvane::core
