// The step rows and the steps list: badges, status lines, buttons, the current step, the progress
// and the footer, each from plain inputs.
#include <gtest/gtest.h>

#include "models_test_support.hpp"
#include "setup/setup_steps_model.hpp"

namespace corvane::host::ui {
namespace {

using namespace models_test;
using Case = MarkerKind::Case;

// Each table row builds inputs holding a single step and checks the marker, the spoken text, the
// status line closed and open, and the title's colour. A checkmark outweighs the step's present
// status: a checked step keeps its complete marker while it waits or asks again, and just the
// spoken text and the status line tell that it is being checked.
TEST(SetupRowRulesModel, BadgeSpokenTextAndStatusLineFollowTheStepAndItsCheckmark) {
    struct Row {
        const char* name;
        SetupStep step;
        // Puts the step's id in `checkmarks`; the step's own status stays as given, so the two can
        // disagree.
        bool checked;
        bool current;  // the step is the inspected one
        MarkerKind marker;
        std::string spoken;
        // The expected status line while the row is closed, and below it the one while it is open.
        // `nullopt` means that the row has no line at all, not an empty one. They differ for a
        // recommended step without a summary: "Optional" when closed, nothing when open.
        std::optional<std::string> closedLine;
        std::optional<std::string> openLine;
        bool titleSecondary;
    };
    // With this flag the summary "Turn On" repeats what the button says, so no status line is
    // expected, open or closed. The service step is also required, so no "optional" takes the
    // summary's place.
    SetupStep namesAction = step(SetupStepID::service, SetupStatus::actionRequired, "Turn On");
    namesAction.summaryNamesOnlyTheAction = true;
    // The dot suffix depends on both step and status. The files step with "Allow" gives "Allow ·
    // optional" because it can be done without, while a waiting, problem, off or waiting-for-owner
    // step shows its summary unchanged. "Checking…" replaces the summary "Looking" when the
    // waiting step was already checked.
    const std::vector<Row> rows{
        {"checked but asked again", step(SetupStepID::files, SetupStatus::actionRequired, "Allow"),
         true, false, MarkerKind::of(Case::complete), "Previously complete; checking again",
         "Allow · optional", "Allow · optional", false},
        {"checked and waiting", step(SetupStepID::files, SetupStatus::waiting, "Looking"), true,
         false, MarkerKind::of(Case::complete), "Previously complete; checking again", "Checking…",
         "Checking…", false},
        {"waiting and current", step(SetupStepID::files, SetupStatus::waiting, "Looking"), false,
         true, MarkerKind::pending(6), label(SetupStatus::waiting), "Looking", "Looking", true},
        {"optional without summary", step(SetupStepID::clipboard, SetupStatus::recommended), false,
         false, MarkerKind::pending(6), label(SetupStatus::recommended), "Optional", std::nullopt,
         false},
        {"optional with summary", step(SetupStepID::clipboard, SetupStatus::recommended, "Ready"),
         false, true, MarkerKind::needsYou(6), label(SetupStatus::recommended), "Ready · optional",
         "Ready · optional", false},
        {"required summary naming the action", namesAction, false, false, MarkerKind::pending(6),
         label(SetupStatus::actionRequired), std::nullopt, std::nullopt, false},
        {"problem", step(SetupStepID::tools, SetupStatus::problem, "Missing"), false, true,
         MarkerKind::of(Case::problem), label(SetupStatus::problem), "Missing", "Missing", false},
        {"switched off", step(SetupStepID::agents, SetupStatus::off, "Off"), false, false,
         MarkerKind::of(Case::off), label(SetupStatus::off), "Off", "Off", false},
        {"waits for the owner", step(SetupStepID::agents, SetupStatus::waitingForUser, "Look"),
         false, false, MarkerKind::of(Case::waitingForOwner), label(SetupStatus::waitingForUser),
         "Look", "Look", false},
    };
    for (const Row& row : rows) {
        // Adds the row's name to a failure message, since the expectations below are the same
        // lines for all rows.
        SCOPED_TRACE(row.name);
        SetupStepsInputs in;
        in.steps = {row.step};
        if (row.checked) in.checkmarks = {row.step.id};
        // Another step is open unless this one is the current one.
        in.inspectedStep = row.current ? row.step.id : SetupStepID::iPhone;
        // The 6 is the row's number in the list, which the pending and needs-you markers carry
        // back. Being current turns the recommended step's pending(6) into needsYou(6), but leaves
        // a waiting step at pending(6).
        EXPECT_EQ(markerKind(in, row.step, 6), row.marker);
        EXPECT_EQ(markerAccessibilityText(in, row.step), row.spoken);
        EXPECT_EQ(statusLine(in, row.step, false), row.closedLine);
        EXPECT_EQ(statusLine(in, row.step, true), row.openLine);
        EXPECT_EQ(stepRow(in, row.step, 6).titleSecondary, row.titleSecondary);
    }
}

// No step is inspected or active here, so the files row is open because it is the first that needs
// the owner. `busyStep` names the same step, which has to replace its needs-you marker with the
// spinner and block further presses.
TEST(SetupRowRulesModel, ABusyStepShowsTheSpinnerAndDisablesItsButtonsAndSubitems) {
    SetupStep files = step(SetupStepID::files, SetupStatus::actionRequired, "Allow",
                           {SetupAction::allow(SetupStepID::files), Kind::skipStep});
    // The subitem's action differs from the step's own two, so its button is kept and can be
    // checked for being disabled.
    files.subitems = {{"desktop", "Desktop", SetupStatus::complete, std::nullopt,
                       SetupAction(Kind::recheckFolders)}};
    SetupStepsInputs in;
    in.steps = {files};
    in.busyStep = SetupStepID::files;
    const StepRowSpec row = stepRow(in, files, 6);
    EXPECT_EQ(row.marker, MarkerKind::of(Case::working));
    // Stops the test here if the body or the bar is absent, as the lines below dereference both
    // optionals.
    ASSERT_TRUE(row.body && row.body->buttons);
    // The first button shows the work itself; it and the second, which skips the step, are both
    // disabled meanwhile.
    EXPECT_TRUE(row.body->buttons->first->busy);
    EXPECT_FALSE(row.body->buttons->first->enabled);
    EXPECT_FALSE(row.body->buttons->second->enabled);
    ASSERT_EQ(row.body->subitems.size(), 1u);
    EXPECT_FALSE(row.body->subitems[0].button->enabled);
}

// Goes through `allSetupSteps` rather than a fixed list, so a step added there is expected to be
// optional until this test says otherwise.
TEST(SetupRowRulesModel, OnlyTheServiceAndIPhoneStepsAreRequired) {
    SetupStepsInputs in;
    for (SetupStepID id : allSetupSteps) {
        const StepRowSpec row = stepRow(in, step(id, SetupStatus::waiting), 1);
        const bool required = id == SetupStepID::service || id == SetupStepID::iPhone;
        // Compares presence alone, whatever the label says; the tooltips below are compared word
        // for word.
        EXPECT_EQ(row.required.has_value(), required) << id;
        if (id == SetupStepID::service) {
            EXPECT_EQ(row.requiredTooltip, "Needed so your iPhone can reach this computer.");
        } else if (id == SetupStepID::iPhone) {
            EXPECT_EQ(row.requiredTooltip, "Corvane needs at least one paired iPhone.");
        }
    }
}

// With four actions and one help action, the first two become buttons and the rest go to the menu
// in order, help last: a3, a4, h1. The second part checks that a skip offered by the footer is not
// repeated in the row, and the third that a bar with nothing in it is left out.
TEST(SetupRowRulesModel, TwoButtonsThenAMenuOfTheRestAndTheHelp) {
    const SetupAction a1 = SetupAction::allow(SetupStepID::terminals);
    const SetupAction a2 = SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux");
    const SetupAction a3 = SetupAction::openURL("https://example.com/help");
    const SetupAction a4(Kind::resetSignInHistory);
    const SetupAction h1(Kind::revealService);
    SetupStep terminals =
        step(SetupStepID::terminals, SetupStatus::actionRequired, "Install", {a1, a2, a3, a4});
    terminals.help = {h1};
    SetupStepsInputs in;
    in.steps = {terminals};
    // Refuses a3 alone. The lambda holds a3 by reference, so a3 must live as long as the inputs
    // that keep the lambda.
    in.isEnabled = [&](const SetupAction& action) { return !(action == a3); };
    const StepRowSpec row = stepRow(in, terminals, 4);
    ASSERT_TRUE(row.body && row.body->buttons);
    const ButtonBarSpec& bar = *row.body->buttons;
    EXPECT_EQ(bar.first->action, a1);
    EXPECT_EQ(bar.first->style, ButtonStyle::borderedProminent);
    EXPECT_TRUE(bar.first->ownsReturn);
    EXPECT_EQ(bar.second->action, a2);
    EXPECT_EQ(bar.second->tooltip, "Paste into a terminal and press Enter.");
    // Four actions less the two buttons, plus one help action, makes three entries. The refused a3
    // stays in the menu, disabled, instead of vanishing and shifting the others.
    ASSERT_EQ(bar.menu.size(), 3u);
    EXPECT_EQ(bar.menu[0].id, a3.id());
    EXPECT_FALSE(bar.menu[0].enabled);
    EXPECT_EQ(bar.menu[1].id, a4.id());
    // Resetting the sign-in history is marked destructive by its kind; the step sets nothing for
    // it.
    EXPECT_TRUE(bar.menu[1].destructive);
    EXPECT_EQ(bar.menu[2].id, h1.id());
    EXPECT_EQ(bar.menuTooltip, "More");

    // The footer's "Not Now" takes the row's own away.
    SetupStep skippable = step(SetupStepID::files, SetupStatus::actionRequired, "Allow",
                               {SetupAction::allow(SetupStepID::files), Kind::skipStep});
    in.steps = {skippable};
    // The row lists allow and skip, and the footer's secondary action is the same skip, so allow
    // alone remains.
    in.summary.secondary = SetupAction(Kind::skipStep);
    EXPECT_EQ(ids(rowActions(in, skippable)), ids({SetupAction::allow(SetupStepID::files)}));

    // No actions and no help: no button bar at all.
    const SetupStep bare = step(SetupStepID::tools, SetupStatus::complete, "Found");
    in.steps = {bare};
    // A complete step does not become current by itself, so it is inspected here. Otherwise the
    // row might have no body, and the next line dereferences it without a check.
    in.inspectedStep = SetupStepID::tools;
    EXPECT_FALSE(stepRow(in, bare, 8).body->buttons.has_value());
}

// The run is active at screen recording while the owner has opened the files row. The body then
// gives way to a notice with a way back and, where the step may be chosen, a button that moves the
// run to it.
TEST(SetupRowRulesModel, ARowOpenedWhileTheRunWaitsElsewhereOffersToGoThereOrBack) {
    SetupStep files = step(SetupStepID::files, SetupStatus::actionRequired, "Allow",
                           {SetupAction::allow(SetupStepID::files)});
    // Set so that the check below means something: without a detail, its absence from the body
    // would prove nothing.
    files.detail = "Needed for uploads";
    SetupStepsInputs in;
    in.steps = {step(SetupStepID::screenRecording, SetupStatus::waitingForUser), files};
    in.isActive = true;
    in.activeStep = SetupStepID::screenRecording;
    in.inspectedStep = SetupStepID::files;
    const StepRowSpec row = stepRow(in, files, 6);
    ASSERT_TRUE(row.body && row.body->waitingElsewhere);
    const WaitingElsewhereSpec& waiting = *row.body->waitingElsewhere;
    EXPECT_EQ(waiting.text, "Setup is waiting at " + title(SetupStepID::screenRecording) +
                                ". You can set up other steps while it remains incomplete.");
    EXPECT_EQ(waiting.backTitle, "Back to " + title(SetupStepID::screenRecording));
    ASSERT_TRUE(waiting.choose);
    EXPECT_EQ(waiting.choose->action, SetupAction::chooseStep(SetupStepID::files));
    EXPECT_TRUE(waiting.choose->enabled);
    // The notice stands in place of the usual content. Both the detail and the allow button exist
    // on the step, yet neither may appear beside it.
    EXPECT_FALSE(row.body->detail || row.body->buttons);

    // While reconnecting, the choice stays visible but cannot be pressed. The service step further
    // down differs: it gets the notice with no choice at all.
    in.reconnecting = true;
    EXPECT_FALSE(stepRow(in, files, 6).body->waitingElsewhere->choose->enabled);
    // The service step, and a complete one, cannot be chosen.
    in.inspectedStep = SetupStepID::service;
    const SetupStep service = step(SetupStepID::service, SetupStatus::actionRequired);
    EXPECT_FALSE(stepRow(in, service, 1).body->waitingElsewhere->choose);
}

// The same text or action can reach a row from the step, a subitem and the last error. This test
// follows one repeated message, "Access was denied", and checks that it is left in a single place
// each time.
TEST(SetupRowRulesModel, RepeatedDetailsActionsAndErrorsAreShownOnce) {
    const SetupAction allow = SetupAction::allow(SetupStepID::files);
    SetupStep files = step(SetupStepID::files, SetupStatus::problem, "Denied", {allow});
    files.detail = "Access was denied";
    files.prompt = "Open the settings";
    files.subitems = {
        {"a", "Desktop", SetupStatus::problem, "Access was denied", allow},
        {"b", "Downloads", SetupStatus::recommended, "Other", SetupAction(Kind::recheckFolders)},
    };
    const std::vector<SetupSubitem> distinct = distinctSubitems(files);
    // The first subitem repeats both the step's detail and its allow action and loses both, though
    // the subitem itself stays in the list. The second repeats neither and keeps its own.
    EXPECT_FALSE(distinct[0].detail || distinct[0].action);
    EXPECT_EQ(distinct[1].detail, "Other");
    EXPECT_EQ(distinct[1].action, SetupAction(Kind::recheckFolders));

    SetupStepsInputs in;
    in.steps = {files};
    // Copies the body out, because the row returned by `stepRow` is gone at the end of the
    // statement.
    RowBodySpec body = *stepRow(in, files, 6).body;
    EXPECT_EQ(body.detail, "Access was denied");
    EXPECT_EQ(body.prompt, "Open the settings");
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(body.subitems[1].icon, (StatusIcon{"lightbulb", SetupColor::secondary}));

    // The step's own error hides a detail that repeats it and the prompt.
    in.lastError = SetupStepError{SetupStepID::files, "Access was denied"};
    body = *stepRow(in, files, 6).body;
    EXPECT_FALSE(body.detail || body.prompt);
    EXPECT_EQ(body.error, "Access was denied");
}

// Starts with nothing chosen and adds one stronger claim at a time: first a step that needs the
// owner, then one that is waiting, then the active step, then the inspected one. Each addition
// must win over those before it.
TEST(SetupStepsRulesModel, TheCurrentStepIsTheInspectedTheActiveOrTheFirstThatNeedsTheOwner) {
    SetupStepsInputs in;
    in.steps = {step(SetupStepID::service, SetupStatus::complete),
                step(SetupStepID::screenRecording, SetupStatus::waiting),
                step(SetupStepID::files, SetupStatus::actionRequired)};
    // The files step comes last in the list, yet wins over the waiting one ahead of it, because it
    // requires an action.
    EXPECT_EQ(currentStep(in), SetupStepID::files);
    in.steps[2].status = SetupStatus::complete;
    EXPECT_EQ(currentStep(in), SetupStepID::screenRecording);
    // The active step counts even though its status is complete.
    in.activeStep = SetupStepID::service;
    EXPECT_EQ(currentStep(in), SetupStepID::service);
    in.inspectedStep = SetupStepID::iPhone;  // not listed: current, but no open step
    EXPECT_EQ(currentStep(in), SetupStepID::iPhone);
    // The pointer refers to an entry of `in.steps`, so a current step that is not in that list
    // gives null. No row may then be highlighted or expanded.
    EXPECT_EQ(openStep(in), nullptr);
    const SetupStepsSpec spec = setupStepsSpec(in);
    for (const StepRowSpec& row : spec.rows)
        EXPECT_FALSE(row.highlighted || row.expanded) << row.id;

    in = {};
    // With every listed step complete and nothing inspected or active, there is no current step to
    // fall back on.
    in.steps = {step(SetupStepID::service, SetupStatus::complete)};
    EXPECT_EQ(currentStep(in), std::nullopt);
}

// The bar's value is held within its maximum, and the maximum never drops below 1, but the text
// keeps the plain counts. With 3 checked, 1 off and a total of 2, the bar shows 2 of 2 and the
// text says "4 of 2". With a total of 0 the maximum is 1 and the text says "0 of 0".
TEST(SetupStepsRulesModel, ProgressCountsCheckmarksAndOffStepsAndStaysInsideTheBar) {
    // Hides the file's `Case` alias for marker kinds inside this test.
    struct Case {
        int checked;
        int off;
        std::int64_t total;
        int value;
        int maximum;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {2, 1, 10, 3, 10, "3 of 10"}, {0, 0, 0, 0, 1, "0 of 0"}, {3, 1, 2, 2, 2, "4 of 2"}}) {
        SetupStepsInputs in;
        in.summary.total = c.total;
        // Takes the first steps of `allSetupSteps`, the checked ones ahead of the off ones, so
        // their sum must not exceed that list's length. The largest sum here is 4.
        for (int i = 0; i < c.checked + c.off; ++i) {
            const SetupStepID id = allSetupSteps[static_cast<std::size_t>(i)];
            // Checked steps are given the working status, so they can be counted through their
            // checkmark and not through being complete.
            in.steps.push_back(step(id, i < c.checked ? SetupStatus::working : SetupStatus::off));
            if (i < c.checked) in.checkmarks.insert(id);
        }
        const ProgressSpec spec = progress(in);
        EXPECT_EQ(spec.value, c.value) << c.text;
        EXPECT_EQ(spec.maximum, c.maximum) << c.text;
        EXPECT_EQ(spec.text, c.text);
        EXPECT_EQ(spec.accessibilityName, "Setup progress");
    }
}

// The open row shows `first` and `second` as buttons and puts `third` in its menu. An action
// hidden in the menu does not count as offered, so the footer still shows `third` but leaves out
// `second`.
TEST(SetupStepsRulesModel, TheFooterOffersThePrimaryOnlyWhenTheOpenRowDoesNot) {
    const SetupAction first = SetupAction::allow(SetupStepID::files);
    const SetupAction second(Kind::checkAgain);
    const SetupAction third(Kind::revealService);
    SetupStepsInputs in;
    in.steps = {
        step(SetupStepID::files, SetupStatus::actionRequired, "Allow", {first, second, third})};
    struct Case {
        std::optional<SetupAction> primary;
        bool shown;
    };
    // Reviewing the setup and reloading terminals are not among the row's actions, yet the footer
    // leaves them out too; their kind decides that.
    for (const Case& c : std::vector<Case>{{second, false},
                                           {third, true},
                                           {SetupAction(Kind::reviewSetup), false},
                                           {SetupAction(Kind::reloadTerminals), false},
                                           {std::nullopt, false}}) {
        in.summary.primary = c.primary;
        EXPECT_EQ(footerPrimary(in).has_value(), c.shown) << (c.primary ? c.primary->id() : "none");
    }
    in.summary.primary = second;
    // The primary is held back and there is no secondary, so the whole footer goes.
    EXPECT_FALSE(setupStepsSpec(in).footer.has_value());  // nor a divider
    in.summary.secondary = SetupAction(Kind::skipStep);
    // Without a hint, the tooltip falls back to the action's own title.
    in.summary.secondaryHint.reset();
    const SetupStepsSpec spec = setupStepsSpec(in);
    ASSERT_TRUE(spec.footer && spec.footer->secondary);
    EXPECT_FALSE(spec.footer->primary);
    EXPECT_EQ(spec.footer->secondary->tooltip, SetupAction(Kind::skipStep).title());
}

// Return may belong to one button at a time. The row's first button keeps it as long as it is
// prominent, whatever the footer's primary action is; when the row has no such button, the
// footer's primary becomes prominent and takes it.
TEST(SetupStepsRulesModel, ReturnGoesToTheOpenRowsProminentButtonOrElseTheFooter) {
    const SetupAction allow = SetupAction::allow(SetupStepID::files);
    SetupStepsInputs in;
    in.steps = {step(SetupStepID::files, SetupStatus::actionRequired, "Allow", {allow})};

    in.summary.primary = SetupAction(Kind::stopSetup);
    SetupStepsSpec spec = setupStepsSpec(in);
    EXPECT_EQ(spec.footer->primary->style, ButtonStyle::bordered);
    EXPECT_FALSE(spec.footer->primary->ownsReturn);
    EXPECT_TRUE(rowOwnsReturn(in));
    EXPECT_TRUE(spec.rows[0].body->buttons->first->ownsReturn);

    // Continuing is still drawn as a plain bordered button here, because the row owns Return.
    in.summary.primary = SetupAction(Kind::continueSetup);
    spec = setupStepsSpec(in);
    EXPECT_EQ(spec.footer->primary->style, ButtonStyle::bordered);
    EXPECT_TRUE(spec.rows[0].body->buttons->first->ownsReturn);

    // A row whose first action only checks again is not prominent: the footer takes Return.
    in.steps[0].actions = {SetupAction(Kind::checkAgain)};
    EXPECT_FALSE(rowHasProminentAction(in));
    EXPECT_FALSE(rowOwnsReturn(in));
    // The spec is a snapshot, so it is built again after each change of the inputs.
    spec = setupStepsSpec(in);
    EXPECT_EQ(spec.footer->primary->style, ButtonStyle::borderedProminent);
    EXPECT_TRUE(spec.footer->primary->ownsReturn);
    EXPECT_FALSE(spec.rows[0].body->buttons->first->ownsReturn);
}

// A pending marker shows the number it was given, so pending(3) reads "3". The other looks are
// sampled, one property each.
TEST(SetupRowComponentsModel, MarkerAndStatusIconLooks) {
    EXPECT_EQ(markerLook(MarkerKind::pending(3)).numeral, "3");
    EXPECT_EQ(markerLook(MarkerKind::pending(3)).color, SetupColor::tertiary);
    EXPECT_EQ(markerLook(MarkerKind::needsYou(12)).ring, SetupColor::accentRing);
    EXPECT_TRUE(markerLook(MarkerKind::of(Case::working)).spinner);
    EXPECT_EQ(markerLook(MarkerKind::of(Case::problem)).symbol, "exclamationmark.circle.fill");
    EXPECT_EQ(statusIcon(SetupStatus::waitingForUser).symbol, "person.wave.2");
    EXPECT_EQ(statusIcon(SetupStatus::problem).color, SetupColor::red);
}

// The two privacy steps hand over different things: screen recording the running app,
// accessibility the background service. The name shown has to match what is dragged.
TEST(SetupRowComponentsModel, TheDragTileCarriesTheAppOnlyForScreenRecording) {
    EXPECT_EQ(dragSource(SetupStepID::screenRecording).carries,
              DragSourceSpec::Carries::runningApp);
    EXPECT_EQ(dragSource(SetupStepID::screenRecording).name, "Corvane");
    EXPECT_EQ(dragSource(SetupStepID::accessibility).carries,
              DragSourceSpec::Carries::backgroundService);
    EXPECT_EQ(dragSource(SetupStepID::accessibility).name, "CorvaneService");
}

// Presses at 0 and 1000 ms share the first timer, which ends the feedback at 1500 ms; the second
// press does not extend it to 2500 ms. The manual clock makes both sides of the limit exact.
TEST(SetupCopyFeedbackModel, TheFirstTimerEndsTheFeedbackWhateverPressesCameAfter) {
    ManualClock clock;
    const MonotonicTime start = clock.monotonicNow();
    const SetupAction copy = SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux");
    CopyFeedback feedback;
    EXPECT_FALSE(feedback.copied(start));
    feedback.press(clock.monotonicNow());
    EXPECT_EQ(actionButtonLabel(copy, feedback.copied(clock.monotonicNow())), "Copied");
    clock.advance(std::chrono::milliseconds(1000));
    feedback.press(clock.monotonicNow());
    // Still 1500 ms after the first press, although the second press has just been made.
    EXPECT_EQ(feedback.nextChange(clock.monotonicNow()), start + std::chrono::milliseconds(1500));
    clock.advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(feedback.copied(clock.monotonicNow()));
    // Reaches 1500 ms exactly, where the feedback is already over: the end itself is not part of
    // it.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(feedback.copied(clock.monotonicNow()));
    EXPECT_EQ(actionButtonLabel(copy, feedback.copied(clock.monotonicNow())), copy.title());
    // Moves to 3000 ms, past the 2500 ms where a timer of the second press would end, to show that
    // it brings nothing back.
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_FALSE(feedback.copied(clock.monotonicNow()));
    // A press after the timers ended shows it again for its own 1.5 s.
    feedback.press(clock.monotonicNow());
    // The third press was at 3000 ms, so 4499 ms is the last whole millisecond of its feedback.
    clock.advance(std::chrono::milliseconds(1499));
    EXPECT_TRUE(feedback.copied(clock.monotonicNow()));
    EXPECT_EQ(actionButtonTooltip(copy, "Given"), "Given");
}

}  // namespace
}  // namespace corvane::host::ui
