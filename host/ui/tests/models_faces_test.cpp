// The welcome and ready faces and the pairing sheet, from plain inputs.
#include <gtest/gtest.h>

#include "models_test_support.hpp"
#include "setup/pairing_invitation_model.hpp"
#include "setup/ready_model.hpp"
#include "setup/welcome_model.hpp"

namespace corvane::host::ui {
namespace {

using namespace models_test;
using Tone = SetupSummary::Tone;
using Area = WelcomeSpec::Area;

// Each row gives welcomeSpec one mix of primary action, tone and service step. Read together, the
// rows fix an order: a pending move comes first, then the working tone or a working service step,
// then a problem in the service step, and what is left gets the Get Started area. The first row
// shows the order at work: its tone is working, which by itself gives Area::starting in the second
// row, yet the move action turns it into Area::move.
TEST(SetupWelcomeFaceModel, TheActionAreaFitsTheFirstRunsSituation) {
    const SetupAction move(Kind::moveToApplications);
    const SetupAction restart(Kind::restartService);
    // The fields primary, tone and service are inputs, and area, features, status and button are
    // what the face must answer. A nullopt in status or button is itself an expectation, that the
    // face has no such part, and not a value left unchecked.
    struct Case {
        const char* name;
        std::optional<SetupAction> primary;
        Tone tone;
        std::optional<SetupStep> service;
        Area area;
        bool features;
        std::optional<std::string> status;
        std::optional<SetupAction> button;
    };
    // The step has both a summary and a detail, and its row expects "It stopped" as the status, so
    // the summary must win over "Exit code 3". The restart action in the step is also what the row
    // expects on the button.
    SetupStep problem = step(SetupStepID::service, SetupStatus::problem, "It stopped", {restart});
    problem.detail = "Exit code 3";
    const std::vector<Case> cases{
        {"move before everything", move, Tone::working, std::nullopt, Area::move, false,
         std::nullopt, move},
        {"working tone", std::nullopt, Tone::working, std::nullopt, Area::starting, false,
         "Starting Corvane…", std::nullopt},
        {"working service with a summary", std::nullopt, Tone::setup,
         step(SetupStepID::service, SetupStatus::working, "Registering"), Area::starting, false,
         "Registering", std::nullopt},
        {"working service without a summary", std::nullopt, Tone::setup,
         step(SetupStepID::service, SetupStatus::working), Area::starting, false,
         "Starting Corvane…", std::nullopt},
        {"service problem", std::nullopt, Tone::setup, problem, Area::problem, false, "It stopped",
         restart},
        {"default", std::nullopt, Tone::setup,
         step(SetupStepID::service, SetupStatus::actionRequired), Area::getStarted, true,
         std::nullopt, SetupAction(Kind::setUpEverything)},
        {"no service step", std::nullopt, Tone::setup, std::nullopt, Area::getStarted, true,
         std::nullopt, SetupAction(Kind::setUpEverything)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WelcomeInputs in;
        in.summary.primary = c.primary;
        in.summary.tone = c.tone;
        // The detail and the error message are set in every row, including those that must not
        // show them. Their absence from the other faces is then a choice made by welcomeSpec and
        // not a lack of input.
        in.summary.detail = "Move it first";
        in.service = c.service;
        in.errorMessage = "Copy failed";
        const WelcomeSpec spec = welcomeSpec(in);
        EXPECT_EQ(spec.area, c.area);
        EXPECT_EQ(spec.showsTurnedOn, c.features);
        // One row of the features this system's first run turns on.
        EXPECT_EQ(spec.features.size(), c.features ? 1u : 0u);
        // The gap above the area depends on the feature row: 28 with it and 26 without it.
        EXPECT_EQ(spec.spaceAboveArea, c.features ? 28 : 26);
        EXPECT_EQ(spec.statusText, c.status);
        // The button is optional, so its action is read only when there is one. A face without a
        // button then compares as nullopt against the nullopt of its row.
        EXPECT_EQ(spec.button ? std::optional(spec.button->action) : std::nullopt, c.button);
        // The access error shows only under the move button.
        EXPECT_EQ(spec.caption == "Copy failed", c.area == Area::move);
        // The summary's detail is used as the subtitle for the move face alone; the other areas
        // have a fixed sentence, although the detail is set for them too.
        EXPECT_EQ(spec.subtitle, c.area == Area::move
                                     ? "Move it first"
                                     : "Set up this computer once. Then use it from your iPhone.");
    }
    // Inputs left at their defaults, with no service step and no primary action, must already give
    // the complete first-run face.
    WelcomeInputs plain;
    const WelcomeSpec spec = welcomeSpec(plain);
    EXPECT_EQ(spec.title, "Welcome to Corvane");
    EXPECT_TRUE(spec.button->ownsReturn);
    EXPECT_EQ(spec.button->label, "Get Started");
    // What this system's first run turns on: terminals and the agents.
    ASSERT_EQ(spec.features.size(), 1u);
    // The outer list holds rows and the inner one the items of a row. Both sizes are asserted
    // first, because indexing past the end of a vector is undefined and would hide the real
    // failure.
    ASSERT_EQ(spec.features[0].size(), 2u);
    EXPECT_EQ(spec.features[0][0].title, title(SetupStepID::terminals));
    EXPECT_EQ(spec.features[0][1].title, title(SetupStepID::agents));
}

// After remote access was turned off, the face that an unregistered service gives speaks to the
// one who set up: no first-run features, and its button (the card's setUpEverything) turns remote
// access on again. A copy that must move still greets as the first run does.
TEST(SetupWelcomeFaceModel, AfterSetupWasDoneTheFaceSaysRemoteAccessIsOff) {
    WelcomeInputs off;
    // The service step is the same as in the "default" row of the test above, so the different
    // title, subtitle and button label come from this flag.
    off.setupCompletedBefore = true;
    off.service = SetupStep{.id = SetupStepID::service, .status = SetupStatus::actionRequired};
    off.summary.primary = SetupAction(Kind::setUpEverything);
    const WelcomeSpec spec = welcomeSpec(off);
    EXPECT_EQ(spec.title, "Remote access is off");
    EXPECT_EQ(spec.subtitle,
              "Setup is done. Turn remote access on to use this computer from your iPhone again.");
    // The area is still getStarted, which showed the features in the first-run table. The feature
    // row therefore can't be decided from the area alone.
    EXPECT_FALSE(spec.showsTurnedOn);
    EXPECT_TRUE(spec.features.empty());
    EXPECT_EQ(spec.area, Area::getStarted);
    ASSERT_TRUE(spec.button);
    EXPECT_EQ(spec.button->action, SetupAction(Kind::setUpEverything));
    EXPECT_EQ(spec.button->label, "Turn On Remote Access");

    // The copy keeps setupCompletedBefore set, so the first-run title below shows that a pending
    // move outranks a setup that was done earlier.
    WelcomeInputs move = off;
    move.summary.primary = SetupAction(Kind::moveToApplications);
    move.summary.detail = "Move it first";
    EXPECT_EQ(welcomeSpec(move).title, "Welcome to Corvane");
    EXPECT_EQ(welcomeSpec(move).area, Area::move);
}

// A healthy starting point that each test bends in one direction: reachable, allowed to revoke,
// and with no clients or banner set here.
ReadyInputs readyInputs() {
    ReadyInputs in;
    in.summary.headline = "Ready";
    in.summary.detail = "Waiting for an iPhone";
    in.isReachable = true;
    in.canRevoke = true;
    return in;
}

// A problem or an unreachable service gives the failing mood even when the tone says ready. After
// that the tone decides, and a banner counts only where the tone leaves the mood open: the "ready"
// row has a banner and stays allSet, while the neutral row with a banner turns to caution.
TEST(SetupReadyFaceModel, TheMoodFollowsProblemsThenTheToneThenTheBanner) {
    struct Case {
        const char* name;
        bool hasProblem;
        bool reachable;
        Tone tone;
        bool banner;
        Mood mood;
        SetupColor color;
    };
    // The temporary vector is bound to the loop's own range variable, so it lives until the loop
    // ends and the reference c stays valid.
    for (const Case& c : std::vector<Case>{
             {"problem while ready", true, true, Tone::ready, false, Mood::failing,
              SetupColor::red},
             {"unreachable", false, false, Tone::ready, false, Mood::failing, SetupColor::red},
             {"problem tone", false, true, Tone::problem, false, Mood::failing, SetupColor::red},
             {"attention", false, true, Tone::attention, false, Mood::caution, SetupColor::orange},
             {"ready", false, true, Tone::ready, true, Mood::allSet, SetupColor::green},
             {"banner while neutral", false, true, Tone::neutral, true, Mood::caution,
              SetupColor::orange},
             {"plain", false, true, Tone::readyForIPhone, false, Mood::plain, SetupColor::accent},
         }) {
        SCOPED_TRACE(c.name);
        // Fresh inputs for each row keep the banner of one row from leaking into the next.
        ReadyInputs in = readyInputs();
        in.hasProblem = c.hasProblem;
        in.isReachable = c.reachable;
        in.summary.tone = c.tone;
        if (c.banner) in.summary.banner = "Terminals remain";
        const ReadySpec spec = readySpec(in);
        EXPECT_EQ(spec.mood, c.mood);
        EXPECT_EQ(spec.moodColor, c.color);
    }
}

TEST(SetupReadyFaceModel, WithABannerTheSecondLineCountsTheIPhones) {
    ReadyInputs in = readyInputs();
    EXPECT_EQ(detailLine(in), "Waiting for an iPhone");
    in.summary.banner = "Reload terminals";
    // With a banner but no clients the line is left out, rather than counting zero iPhones.
    EXPECT_EQ(detailLine(in), std::nullopt);
    in.clients = {{"a", "Ada's iPhone", SetupStatus::complete, std::nullopt, std::nullopt}};
    EXPECT_EQ(detailLine(in), "1 iPhone authorized · 1 connected");
    // Waiting clients add to the authorized count but not to the connected one. One complete and
    // two waiting clients give "3 iPhones authorized · 1 connected", with the plural that the
    // single client above did not get.
    in.clients.push_back({"b", "B", SetupStatus::waiting, std::nullopt, std::nullopt});
    in.clients.push_back({"c", "C", SetupStatus::waiting, std::nullopt, std::nullopt});
    EXPECT_EQ(detailLine(in), "3 iPhones authorized · 1 connected");

    // The primary action sits in the banner, none in a row of its own.
    in.summary.primary = SetupAction(Kind::reloadTerminals);
    in.hasProblem = true;
    ReadySpec spec = readySpec(in);
    // Both the banner and its button are optional, so both are asserted before the tint is read
    // through the banner.
    ASSERT_TRUE(spec.banner && spec.banner->button);
    EXPECT_EQ(spec.banner->tint, SetupColor::red);
    EXPECT_FALSE(spec.primaryRow);
    // Without the banner the same primary action needs another place, and it moves to the row of
    // its own.
    in.summary.banner.reset();
    spec = readySpec(in);
    EXPECT_TRUE(spec.primaryRow);
}

TEST(SetupReadyFaceModel, ClientsTheirTooltipsAndTheEmptyStates) {
    ReadyInputs in = readyInputs();
    EXPECT_EQ(readySpec(in).clientsArea, ReadySpec::ClientsArea::noIPhones);
    EXPECT_EQ(readySpec(in).emptyText, "No iPhones");
    // The client list is as empty as before; reachability alone changes the text, so that a lost
    // connection isn't taken for having no iPhones.
    in.isReachable = false;
    EXPECT_EQ(readySpec(in).emptyText, "Your iPhones will appear when Corvane reconnects.");

    in = readyInputs();
    in.canRevoke = false;
    in.clients = {{"a", "<b>R&D</b>", SetupStatus::complete, "Last used", std::nullopt},
                  {"b", "B", SetupStatus::waiting, std::nullopt, std::nullopt}};
    // A client is selected on purpose: revokeEnabled must still be false below, because canRevoke
    // is off.
    in.selectedClientID = "b";
    // The fingerprint is looked up by client id. No answer, as for "b", must become an empty
    // tooltip.
    in.fingerprint = [](const std::string& id) -> std::optional<std::string> {
        if (id == "a") return "AB:CD";
        return std::nullopt;
    };
    const ReadySpec spec = readySpec(in);
    ASSERT_EQ(spec.clients.size(), 2u);
    EXPECT_EQ(spec.clients[0].row.title, "<b>R&D</b>");  // drawn as plain text by the widget
    EXPECT_EQ(spec.clients[0].tooltip, "AB:CD");
    EXPECT_EQ(spec.clients[0].row.connectedText, "Connected");
    EXPECT_EQ(spec.clients[1].tooltip, "");
    EXPECT_EQ(spec.clients[1].row.dotSymbol, "circle");
    EXPECT_FALSE(spec.clients[1].row.connectedText);
    EXPECT_TRUE(spec.clients[1].selected);
    EXPECT_FALSE(spec.revokeEnabled);
    EXPECT_EQ(spec.revokeTitle, "Revoke Access");
}

// The rows fix the order image, working, waiting for the network, expired, unavailable. For
// example, a reason together with expired gives waitingForNetwork, but a reason together with
// working gives working.
TEST(SetupPairingSheetModel, ExactlyOneCodeStateInTheirOrder) {
    using State = PairingCodeState;
    struct Case {
        bool image, reason, expired, working;
        State state;
    };
    for (const Case& c : std::vector<Case>{{true, true, true, true, State::image},
                                           {false, true, true, false, State::waitingForNetwork},
                                           {false, true, false, true, State::working},
                                           {false, false, true, false, State::expired},
                                           {false, false, true, true, State::working},
                                           {false, false, false, false, State::unavailable}}) {
        PairingSheetInputs in;
        in.hasImage = c.image;
        // The reason is left unset when the row has none, since its presence is what selects the
        // network state.
        if (c.reason) in.unavailableReason = "No private network";
        in.expired = c.expired;
        in.isWorking = c.working;
        // The four inputs are printed in the order of the fields, which tells the rows apart when
        // one fails, as they have no names.
        EXPECT_EQ(pairingCodeState(in), c.state) << c.image << c.reason << c.expired << c.working;
    }
}

TEST(SetupPairingSheetModel, TheFacesTheirTextsAndWhatTheyOffer) {
    PairingSheetInputs in;
    in.expired = true;
    PairingSheetSpec spec = pairingSheetSpec(in);
    EXPECT_EQ(spec.codeTitle, "The code expired.");
    EXPECT_EQ(spec.codeButton, "Renew");

    in = {};
    in.hasImage = true;
    // A fixed time from the manual clock keeps the test independent of the real one. Only the
    // label is checked here, not the time left.
    in.expiresAt = ManualClock::defaultWallStart;
    in.connectionAddress = "192.168.1.20 (Wi-Fi)";
    spec = pairingSheetSpec(in);
    EXPECT_EQ(spec.expiresLabel, "Code expires in");
    EXPECT_EQ(spec.addressText, "Your iPhone connects to 192.168.1.20 (Wi-Fi)");
    // Knowing the address isn't enough to offer a change; that takes canChangeAddress, set next.
    EXPECT_FALSE(spec.changeAddress);
    in.canChangeAddress = true;
    EXPECT_EQ(pairingSheetSpec(in).changeAddress, "Change…");

    // The image is still set, so work in progress is what blocks both ways of closing the sheet.
    in.isWorking = true;
    spec = pairingSheetSpec(in);
    EXPECT_FALSE(spec.dismissible);
    EXPECT_FALSE(spec.cancelEnabled);

    // isWorking stays true from the step above. The confirmation must win over it and make the
    // sheet dismissible again, and the name must reach the heading unchanged, markup and all.
    in.pairedName = "<b>R&D</b><img src=x>";
    spec = pairingSheetSpec(in);
    EXPECT_EQ(spec.face, PairingSheetSpec::Face::confirmation);
    EXPECT_EQ(spec.pairedHeading, "<b>R&D</b><img src=x> is paired");
    EXPECT_TRUE(spec.dismissible);
}

}  // namespace
}  // namespace corvane::host::ui
