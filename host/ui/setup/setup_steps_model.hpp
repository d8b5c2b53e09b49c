// The steps face as plain values: which step is current and open, the progress header, every
// row (badge, title, status line, body and buttons), and the footer's buttons with the one that
// answers Return. Everything is a pure function of the list's inputs.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/host/setup_vocabulary.hpp"
#include "setup/setup_row_model.hpp"

namespace corvane::host::ui {

struct SetupStepsInputs {
    std::vector<SetupStep> steps;
    std::set<SetupStepID> checkmarks;
    SetupSummary summary;
    std::optional<SetupStepID> activeStep;  // the run's step while a run is active
    bool isActive = false;
    bool reconnecting = false;
    std::optional<SetupStepID> busyStep;
    std::optional<SetupStepError> lastError;
    std::optional<SetupStepID> inspectedStep;  // the row the owner opened
    // Whether a button for the action may be pressed; none: every one.
    std::function<bool(const SetupAction&)> isEnabled;

    bool enabled(const SetupAction& action) const { return !isEnabled || isEnabled(action); }
};

// The step the face is about: the inspected one, else the run's, else the first that needs the
// owner, else the first that is not complete.
std::optional<SetupStepID> currentStep(const SetupStepsInputs& in);
// The listed step whose id is the current one.
const SetupStep* openStep(const SetupStepsInputs& in);
// Steps with a checkmark or switched off, each once.
int completedCount(const SetupStepsInputs& in);

// The header's bar and text. The count of done steps can pass the summary's total, so the value is
// clamped to the bar's range; the text shows both numbers as they are.
struct ProgressSpec {
    int value = 0;
    int maximum = 1;
    std::string text;  // "3 of 10"
    std::string accessibilityName;
    bool operator==(const ProgressSpec&) const = default;
};
ProgressSpec progress(const SetupStepsInputs& in);

// The footer's primary action: the summary's, unless it is one the rows already offer.
std::optional<SetupAction> footerPrimary(const SetupStepsInputs& in);

// Row rules.
std::optional<std::string> statusLine(const SetupStepsInputs& in, const SetupStep& step,
                                      bool expanded);
MarkerKind markerKind(const SetupStepsInputs& in, const SetupStep& step, int number);
// "Previously complete; checking again" for a checkmarked step that is not complete, else the
// status's label.
std::string markerAccessibilityText(const SetupStepsInputs& in, const SetupStep& step);
// The subitems without a detail that repeats the step's, or an action that repeats its first.
std::vector<SetupSubitem> distinctSubitems(const SetupStep& step);
// The step's actions, without "Not Now" when the footer offers it.
std::vector<SetupAction> rowActions(const SetupStepsInputs& in, const SetupStep& step);
// Whether the open row's first button is the prominent one.
bool rowHasProminentAction(const SetupStepsInputs& in);
// Whether Return belongs to the open row rather than the footer.
bool rowOwnsReturn(const SetupStepsInputs& in);

struct MenuItemSpec {
    SetupAction action;
    std::string id;  // the action's id
    std::string title;
    bool destructive = false;
    bool enabled = true;
    bool operator==(const MenuItemSpec&) const = default;
};

// The open row's buttons: up to two, then "More" with the rest and the help actions.
struct ButtonBarSpec {
    std::optional<ActionButtonSpec> first;
    std::optional<ActionButtonSpec> second;
    std::vector<MenuItemSpec> menu;
    std::string menuTooltip;  // "More"
    bool operator==(const ButtonBarSpec&) const = default;
};

// The body of a row opened while the run waits at another step.
struct WaitingElsewhereSpec {
    std::string text;  // "Setup is waiting at …"
    std::optional<ActionButtonSpec> choose;
    std::string backTitle;  // "Back to …"
    bool operator==(const WaitingElsewhereSpec&) const = default;
};

struct RowBodySpec {
    std::string explanation;
    std::optional<WaitingElsewhereSpec> waitingElsewhere;  // replaces everything below
    std::optional<std::string> detail;
    std::optional<std::string> prompt;
    std::vector<SubitemRowSpec> subitems;
    std::optional<std::string> error;  // drawn orange
    std::optional<DragSourceSpec> dragSource;
    std::optional<ButtonBarSpec> buttons;
    bool operator==(const RowBodySpec&) const = default;
};

struct StepRowSpec {
    SetupStepID id = SetupStepID::service;
    int number = 1;
    MarkerKind marker;
    std::string markerAccessibility;
    std::string title;
    bool titleSecondary = false;          // a waiting step without a checkmark
    std::optional<std::string> required;  // "Required"
    std::string requiredTooltip;
    std::optional<std::string> statusLine;
    bool expanded = false;
    bool highlighted = false;         // the accent at 0.08 behind the row
    std::optional<RowBodySpec> body;  // the open row only
    bool operator==(const StepRowSpec&) const = default;
};
StepRowSpec stepRow(const SetupStepsInputs& in, const SetupStep& step, int number);

struct FooterSpec {
    std::optional<ActionButtonSpec> secondary;
    std::optional<ActionButtonSpec> primary;
    bool operator==(const FooterSpec&) const = default;
};

struct SetupStepsSpec {
    std::string title;  // "Set up this Mac"
    bool reconnecting = false;
    std::string reconnectingText;
    ProgressSpec progress;
    std::vector<StepRowSpec> rows;
    std::optional<SetupStepID> current;  // the reveal's target
    std::optional<FooterSpec> footer;    // none: no divider and no buttons
    bool operator==(const SetupStepsSpec&) const = default;
};
SetupStepsSpec setupStepsSpec(const SetupStepsInputs& in);

}  // namespace corvane::host::ui
