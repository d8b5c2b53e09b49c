/*
 * Pins the words and identifiers of the setup vocabulary: raw values that must survive a round
 * trip, the order of capabilities and steps, which steps may be deferred, and the titles and ids
 * of actions. Raw values are turned into text and parsed back, and the collected lists are
 * compared whole, so a renamed, added or reordered case fails. Actions are checked for their
 * button titles and for ids that tell different actions apart.
 */
#include "corvane/host/setup_vocabulary.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::host {
namespace {

using A = SetupAction::Kind;
using S = SetupStepID;

// The list is compared in order, so moving a case fails just as renaming one does.
TEST(SetupCapabilityTest, RawValuesAreTheCaseNamesInOrder) {
    std::vector<std::string> raws;
    for (SetupCapability capability : allSetupCapabilities) {
        raws.emplace_back(rawValue(capability));
        EXPECT_EQ(setupCapabilityFromRawValue(rawValue(capability)), capability);
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"screenSharing", "remoteControl", "terminals",
                                              "clipboard", "agents"}));
    // Parsing is exact: a different case or an empty text gives no capability, not a nearest
    // match.
    EXPECT_EQ(setupCapabilityFromRawValue("Clipboard"), std::nullopt);
    EXPECT_EQ(setupCapabilityFromRawValue(""), std::nullopt);
    EXPECT_EQ(noun(SetupCapability::screenSharing), "View Screens");
    EXPECT_EQ(noun(SetupCapability::agents), "Codex and Claude");
}

TEST(SetupStepIDTest, RawValuesRoundTripExactlyInTheSetupOrder) {
    std::vector<std::string> raws;
    for (SetupStepID step : allSetupSteps) {
        raws.emplace_back(rawValue(step));
        EXPECT_EQ(setupStepFromRawValue(rawValue(step)), step);
        // Title and explanation are only required to exist for each step; their wording may change
        // without touching this test.
        EXPECT_FALSE(title(step).empty());
        EXPECT_FALSE(explanation(step).empty());
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"service", "screenRecording", "accessibility",
                                              "terminals", "localNetwork", "files", "clipboard",
                                              "tools", "agents", "iPhone"}));
    // A wrong capital, no text, a lower-case p and a trailing space: the parser neither trims nor
    // folds case.
    for (std::string_view other : {"Service", "", "iphone", "files "})
        EXPECT_EQ(setupStepFromRawValue(other), std::nullopt) << other;
    std::vector<SetupStepID> undeferrable;
    for (SetupStepID step : allSetupSteps)
        if (!canDefer(step)) undeferrable.push_back(step);
    // The service and the phone cannot be put off; the other steps can. A new step that cannot be
    // deferred has to be added here.
    EXPECT_EQ(undeferrable, (std::vector<SetupStepID>{S::service, S::iPhone}));
    EXPECT_EQ(title(S::tools), "Terminal Apps");
    EXPECT_EQ(label(SetupStatus::actionRequired), "Needs You");
    EXPECT_EQ(label(SetupStatus::recommended), "Optional");
}

TEST(SetupActionTest, TitlesFollowTheActionAndItsStep) {
    // A plain kind converts to an action, so the table can mix kinds with actions that carry a
    // step, a link or a command. The title of allow depends on its step: tools gives "Allow
    // Terminal Apps…", while terminals gives just "Turn On".
    const struct {
        SetupAction action;
        std::string title;
    } cases[] = {
        {SetupAction::allow(S::tools), "Allow Terminal Apps\u2026"},
        {SetupAction::allow(S::service), "Allow Background\u2026"},
        {SetupAction::allow(S::iPhone), "Allow Your iPhone\u2026"},
        {SetupAction::allow(S::terminals), "Turn On"},
        {SetupAction::allow(S::agents), "Set Up"},
        {SetupAction::allow(S::files), "Allow Folder Access\u2026"},
        {SetupAction::allow(S::screenRecording), "Open Settings\u2026"},
        {SetupAction::openPermissionSettings(S::files), "Open Settings\u2026"},
        {SetupAction::openPermissionSettings(S::agents), "Open Settings\u2026"},
        {SetupAction::openURL("https://example.com/help"), "Open"},
        {SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux"),
         "Copy tmux Install Command"},
        {SetupAction::copyInstallCommand("sudo npm install --global @openai/codex", "Codex"),
         "Copy Codex Install Command"},
        {A::tryStartAgain, "Try Again"},
        {A::retryConnection, "Try Again"},
        {A::turnOnService, "Turn On"},
        {A::turnOnClipboard, "Turn On"},
        {A::turnOnUnattended, "Turn On Unattended"},
        {A::skipStep, "Not Now"},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(testCase.action.title(), testCase.title);
}

TEST(SetupActionTest, EqualActionsShareAnIdAndDifferentOnesDoNot) {
    // Neighbours differ in one respect only: the same step under two kinds, the same kind with two
    // steps, and one link that is the beginning of another.
    const std::vector<SetupAction> distinct{
        SetupAction::chooseStep(S::files),
        SetupAction::chooseStep(S::tools),
        SetupAction::fixStep(S::files),
        SetupAction::openURL("https://example.com/help"),
        SetupAction::openURL("https://example.com"),
        SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux"),
        SetupAction::copyInstallCommand("sudo apt-get install git", "git"),
        A::checkAgain,
        A::turnOnService,
    };
    std::set<std::string> ids;
    for (const SetupAction& action : distinct)
        ids.insert(action.id());
    // A set drops duplicates, so two actions sharing an id would make it smaller than the list.
    EXPECT_EQ(ids.size(), distinct.size());
    EXPECT_EQ(SetupAction::chooseStep(S::files).id(), "chooseStep(files)");
    EXPECT_EQ(SetupAction::openURL("https://example.com").id(), "openURL:https://example.com");
    // The id is built from the command alone; the tool's name, "git", is not in it.
    EXPECT_EQ(SetupAction::copyInstallCommand("sudo apt-get install git", "git").id(),
              "copyInstallCommand:sudo apt-get install git");
    EXPECT_EQ(SetupAction(A::checkAgain).id(), "checkAgain");
    EXPECT_EQ(SetupAction::allow(S::files), SetupAction::allow(S::files));
    EXPECT_NE(SetupAction::allow(S::files), SetupAction::allow(S::tools));
    // Both carry the text "a", so the kind must take part in the comparison.
    EXPECT_NE(SetupAction::openURL("a"), SetupAction::copyInstallCommand("a", "git"));
}

}  // namespace
}  // namespace corvane::host
