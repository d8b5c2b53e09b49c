/*
 * Turns one SetupStepsInputs value into the SetupStepsSpec that the view draws, keeping no state
 * between calls. setupStepsSpec drives it: it computes the header, calls stepRow for the listed
 * steps and then builds the footer. The row of the current step alone gets a body from rowBody,
 * whose buttons come from buttonBar. currentStep is worked out anew wherever it is needed, so
 * badge, open row and footer agree as long as they are given the same inputs. Return is shared out
 * by rowOwnsReturn, which both buttonBar and the footer code ask.
 */
#include "setup/setup_steps_model.hpp"

#include <algorithm>

namespace corvane::host::ui {

namespace {

using Kind = SetupAction::Kind;

// A recommended step is not among these: with a recommended step first and a problem second,
// currentStep picks the second.
bool needsOwner(SetupStatus status) {
    return status == SetupStatus::actionRequired || status == SetupStatus::problem ||
           status == SetupStatus::waitingForUser;
}

// For these two statuses statusLine drops a summary that merely names the action and marks a
// deferrable step as optional.
bool asksForAction(SetupStatus status) {
    return status == SetupStatus::actionRequired || status == SetupStatus::recommended;
}

// A run is active at another step than this one (none counts as another).
bool blockedAt(const SetupStepsInputs& in, SetupStepID step) {
    // With isActive set and no activeStep the comparison holds for every step, so all rows count
    // as blocked.
    return in.isActive && in.activeStep != step;
}

// A checkmark is independent of the status: a step can be checked while its status is waiting,
// which statusLine shows as "Checking…".
bool isChecked(const SetupStepsInputs& in, const SetupStep& step) {
    return in.checkmarks.contains(step.id);
}

bool errorBelongsTo(const SetupStepsInputs& in, const SetupStep& step) {
    return in.lastError && in.lastError->step == step.id;
}

// Treats an empty text like a missing one, so rowBody leaves the line out instead of passing on a
// blank one.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

// Spreads the actions by position: the first two become buttons, the rest go into the menu ahead
// of the help actions. Four actions and one help action give two buttons and three menu items.
// Help alone leaves both buttons empty and fills just the menu.
ButtonBarSpec buttonBar(const SetupStepsInputs& in, const SetupStep& step,
                        const std::vector<SetupAction>& actions) {
    const bool blocked = blockedAt(in, step.id);
    const bool busy = in.busyStep == step.id;
    // An empty tooltip lets actionButton fall back to its own help text, so a blocked row is the
    // one case that replaces it.
    const std::optional<std::string> tooltip =
        blocked ? std::optional<std::string>(hostText("Setup is running")) : std::nullopt;
    ButtonBarSpec bar;
    if (!actions.empty()) {
        const SetupAction& action = actions[0];
        ActionButtonSpec first = actionButton(action, tooltip);
        first.busy = busy;
        first.labelInset = 6;
        first.large = true;
        first.enabled = !blocked && !busy && in.enabled(action);
        // These kinds and statuses must stay the opposite of the ones rowHasProminentAction
        // accepts. If the two disagree, the button that looks prominent and the one that answers
        // Return drift apart.
        const bool quiet = action.kind == Kind::checkAgain ||
                           step.status == SetupStatus::complete ||
                           step.status == SetupStatus::working ||
                           step.status == SetupStatus::waiting || step.status == SetupStatus::off;
        first.style = quiet ? ButtonStyle::bordered : ButtonStyle::borderedProminent;
        // A quiet button does not take Return even when rowOwnsReturn holds. With a quiet row and
        // no footer primary, no button is the default one.
        first.ownsReturn = !quiet && rowOwnsReturn(in);
        bar.first = std::move(first);
    }
    if (actions.size() > 1) {
        const SetupAction& action = actions[1];
        ActionButtonSpec second = actionButton(action, tooltip);
        second.labelInset = 4;
        second.large = true;
        second.enabled = !busy && !blocked && in.enabled(action);
        second.style = ButtonStyle::bordered;
        bar.second = std::move(second);
    }
    std::vector<SetupAction> menu;
    // The size test guards begin() + 2, which would lie past the end of a shorter list.
    if (actions.size() > 2) menu.assign(actions.begin() + 2, actions.end());
    menu.insert(menu.end(), step.help.begin(), step.help.end());
    // The menu does not look at busy: its items stay enabled while the step's action runs, unless
    // the row is blocked or in.enabled refuses them.
    for (const SetupAction& action : menu)
        bar.menu.push_back({.action = action,
                            .id = action.id(),
                            .title = action.title(),
                            .destructive = action.kind == Kind::resetSignInHistory,
                            .enabled = !blocked && in.enabled(action)});
    if (!bar.menu.empty()) bar.menuTooltip = hostText("More");
    return bar;
}

RowBodySpec rowBody(const SetupStepsInputs& in, const SetupStep& step) {
    RowBodySpec body;
    body.explanation = explanation(step.id);
    // The second test guards the dereference below. When a run is active but names no step, the
    // row keeps its normal body and buttonBar disables the buttons.
    if (blockedAt(in, step.id) && in.activeStep) {
        WaitingElsewhereSpec waiting;
        const std::string activeTitle = title(*in.activeStep);
        waiting.text = hostText(
            "Setup is waiting at %@. You can set up other steps while it remains incomplete.",
            activeTitle);
        // The service step and a completed step cannot be chosen from here, so their rows offer
        // just the way back.
        if (step.id != SetupStepID::service && step.status != SetupStatus::complete) {
            const SetupAction choose = SetupAction::chooseStep(step.id);
            ActionButtonSpec button = actionButton(choose);
            button.style = ButtonStyle::borderedProminent;
            // A busy step anywhere in the list disables the choice, not just this row's own.
            button.enabled = !in.busyStep && !in.reconnecting && in.enabled(choose);
            waiting.choose = std::move(button);
        }
        waiting.backTitle = hostText("Back to %@", activeTitle);
        body.waitingElsewhere = std::move(waiting);
        return body;
    }
    const bool ownError = errorBelongsTo(in, step);
    // When the row's own error has the same words as the detail, the detail gives way, so the text
    // shows once, as the error.
    if (nonEmpty(step.detail) && !(ownError && in.lastError->message == *step.detail))
        body.detail = step.detail;
    // The prompt gives way to the row's own error whatever the two say.
    if (nonEmpty(step.prompt) && !ownError) body.prompt = step.prompt;
    const bool busy = in.busyStep == step.id;
    for (const SetupSubitem& subitem : distinctSubitems(step))
        body.subitems.push_back(subitemRow(subitem, busy));
    if (ownError) body.error = in.lastError->message;
    if (step.showsPermissionDragSource) body.dragSource = dragSource(step.id);
    const std::vector<SetupAction> actions = rowActions(in, step);
    if (!actions.empty() || !step.help.empty()) body.buttons = buttonBar(in, step, actions);
    return body;
}

// Clears the help text that actionButton filled in. setupStepsSpec sets one again for the
// secondary button, so the primary has none; it also decides style and Return.
ActionButtonSpec footerButton(const SetupStepsInputs& in, const SetupAction& action) {
    ActionButtonSpec button = actionButton(action);
    button.tooltip.clear();
    button.labelInset = 6;
    button.large = true;
    button.enabled = in.enabled(action);
    return button;
}

}  // namespace

// The order of the tests is the rule: a row the owner opened wins over the run's step. An id taken
// from inspectedStep or activeStep is returned without a look at in.steps, so callers must allow
// for one that is not listed.
std::optional<SetupStepID> currentStep(const SetupStepsInputs& in) {
    if (in.inspectedStep) return in.inspectedStep;
    if (in.activeStep) return in.activeStep;
    for (const SetupStep& step : in.steps)
        if (needsOwner(step.status)) return step.id;
    for (const SetupStep& step : in.steps)
        if (step.status != SetupStatus::complete) return step.id;
    return std::nullopt;
}

// Null when no step is current or its id is not listed. The pointer leads into in.steps and must
// not outlive that vector or a change to it.
const SetupStep* openStep(const SetupStepsInputs& in) {
    const std::optional<SetupStepID> current = currentStep(in);
    if (!current) return nullptr;
    for (const SetupStep& step : in.steps)
        if (step.id == *current) return &step;
    return nullptr;
}

int completedCount(const SetupStepsInputs& in) {
    return static_cast<int>(std::count_if(
        in.steps.begin(), in.steps.end(),
        [&](const SetupStep& s) { return isChecked(in, s) || s.status == SetupStatus::off; }));
}

// With 11 steps done of a total of 10, the value is 10 and the text says "11 of 10". A negative
// total counts as 0 for the bar.
ProgressSpec progress(const SetupStepsInputs& in) {
    ProgressSpec spec;
    const int completed = completedCount(in);
    const int total = static_cast<int>(std::max<std::int64_t>(in.summary.total, 0));
    // At least 1, because a Qt progress bar whose range is 0 to 0 shows its busy state instead of
    // an empty bar.
    spec.maximum = std::max(total, 1);
    spec.value = std::clamp(completed, 0, spec.maximum);
    spec.text = hostText("%lld of %lld", completed, in.summary.total);
    spec.accessibilityName = hostText("Setup progress");
    return spec;
}

std::optional<SetupAction> footerPrimary(const SetupStepsInputs& in) {
    const std::optional<SetupAction>& primary = in.summary.primary;
    if (!primary) return std::nullopt;
    if (primary->kind == Kind::reloadTerminals || primary->kind == Kind::reviewSetup)
        return std::nullopt;
    if (const SetupStep* open = openStep(in)) {
        // The first two actions are the open row's visible buttons. A primary that stands third
        // there is tucked away in the menu, so the footer still offers it. The minimum keeps
        // begin() + shown in range for a step with fewer than two actions.
        const std::size_t shown = std::min<std::size_t>(open->actions.size(), 2);
        if (std::find(open->actions.begin(), open->actions.begin() + shown, *primary) !=
            open->actions.begin() + shown)
            return std::nullopt;
    }
    return primary;
}

std::optional<std::string> statusLine(const SetupStepsInputs& in, const SetupStep& step,
                                      bool expanded) {
    // Tested before the summary, so a checked step that is waiting shows this text whatever its
    // summary says.
    if (isChecked(in, step) && step.status == SetupStatus::waiting) return hostText("Checking…");
    std::string base = step.summary;
    if (asksForAction(step.status) && (base.empty() || step.summaryNamesOnlyTheAction))
        base.clear();
    // A summary "S" becomes "S · optional". Without a usable summary a closed row says "Optional"
    // and an open one has no line.
    if (asksForAction(step.status) && canDefer(step.id)) {
        if (base.empty() && !expanded) return hostText("Optional");
        if (!base.empty()) return hostText("%@ · optional", base);
    }
    if (base.empty()) return std::nullopt;
    return base;
}

// The first match wins. A checkmark outranks a busy or failing status, so a step that is checked
// again keeps its complete badge, and a busy step shows as working even if its status is problem.
MarkerKind markerKind(const SetupStepsInputs& in, const SetupStep& step, int number) {
    using Case = MarkerKind::Case;
    if (isChecked(in, step)) return MarkerKind::of(Case::complete);
    if (step.status == SetupStatus::working || in.busyStep == step.id)
        return MarkerKind::of(Case::working);
    if (step.status == SetupStatus::problem) return MarkerKind::of(Case::problem);
    if (step.status == SetupStatus::waitingForUser) return MarkerKind::of(Case::waitingForOwner);
    if (step.status == SetupStatus::off) return MarkerKind::of(Case::off);
    // A current step that is waiting asks nothing of the owner yet, so it falls through to the
    // pending badge.
    if (currentStep(in) == step.id && step.status != SetupStatus::waiting)
        return MarkerKind::needsYou(number);
    return MarkerKind::pending(number);
}

std::string markerAccessibilityText(const SetupStepsInputs& in, const SetupStep& step) {
    if (isChecked(in, step) && step.status != SetupStatus::complete)
        return hostText("Previously complete; checking again");
    return label(step.status);
}

// Edits a copy and leaves the step as it is. The search covers all of step.actions, so an action
// that sits in the row's menu is dropped from the subitem too.
std::vector<SetupSubitem> distinctSubitems(const SetupStep& step) {
    std::vector<SetupSubitem> result = step.subitems;
    for (SetupSubitem& subitem : result) {
        if (subitem.detail && subitem.detail == step.detail) subitem.detail.reset();
        // An action the row offers already is not offered twice.
        if (subitem.action && std::find(step.actions.begin(), step.actions.end(),
                                        *subitem.action) != step.actions.end())
            subitem.action.reset();
    }
    return result;
}

std::vector<SetupAction> rowActions(const SetupStepsInputs& in, const SetupStep& step) {
    if (!in.summary.secondary || in.summary.secondary->kind != Kind::skipStep) return step.actions;
    std::vector<SetupAction> actions;
    for (const SetupAction& action : step.actions)
        if (action.kind != Kind::skipStep) actions.push_back(action);
    return actions;
}

// Accepts the same cases as the prominent style in buttonBar and also rules out a blocked row,
// whose first button is disabled.
bool rowHasProminentAction(const SetupStepsInputs& in) {
    const SetupStep* open = openStep(in);
    if (!open) return false;
    const std::vector<SetupAction> actions = rowActions(in, *open);
    if (actions.empty()) return false;
    if (blockedAt(in, open->id)) return false;
    if (actions.front().kind == Kind::checkAgain) return false;
    switch (open->status) {
        case SetupStatus::actionRequired:
        case SetupStatus::problem:
        case SetupStatus::waitingForUser:
        case SetupStatus::recommended:
        case SetupStatus::unknown:
            return true;
        // A status not named above counts as quiet here, while buttonBar treats an unnamed one as
        // prominent, so a new status has to be placed in both.
        default:
            return false;
    }
}

// A footer that offers nothing, or just stopping, leaves Return with the row, so that Return does
// not stop a run.
bool rowOwnsReturn(const SetupStepsInputs& in) {
    if (rowHasProminentAction(in)) return true;
    const std::optional<SetupAction> primary = footerPrimary(in);
    return !primary || primary->kind == Kind::stopSetup;
}

StepRowSpec stepRow(const SetupStepsInputs& in, const SetupStep& step, int number) {
    StepRowSpec row;
    row.id = step.id;
    row.number = number;
    row.marker = markerKind(in, step, number);
    row.markerAccessibility = markerAccessibilityText(in, step);
    row.title = title(step.id);
    row.titleSecondary = step.status == SetupStatus::waiting && !isChecked(in, step);
    if (!canDefer(step.id)) {
        row.required = hostText("Required");
        row.requiredTooltip = step.id == SetupStepID::service
                                  ? hostText("Needed so your iPhone can reach this Mac.")
                                  : hostText("Corvane needs at least one paired iPhone.");
    }
    const std::optional<SetupStepID> current = currentStep(in);
    row.expanded = current == step.id;
    row.highlighted = row.expanded;
    row.statusLine = statusLine(in, step, row.expanded);
    // Built for the open row alone: buttonBar relies on rowOwnsReturn, whose answer concerns the
    // open step, so a second body could claim Return as well.
    if (row.expanded) row.body = rowBody(in, step);
    return row;
}

SetupStepsSpec setupStepsSpec(const SetupStepsInputs& in) {
    SetupStepsSpec spec;
    spec.title = hostText("Set up this Mac");
    spec.reconnecting = in.reconnecting;
    spec.reconnectingText = hostText("Reconnecting…");
    spec.progress = progress(in);
    spec.current = currentStep(in);
    for (std::size_t i = 0; i < in.steps.size(); ++i)
        spec.rows.push_back(stepRow(in, in.steps[i], static_cast<int>(i) + 1));
    const std::optional<SetupAction> primary = footerPrimary(in);
    if (in.summary.secondary || primary) {
        FooterSpec footer;
        if (in.summary.secondary) {
            ActionButtonSpec secondary = footerButton(in, *in.summary.secondary);
            secondary.style = ButtonStyle::bordered;
            secondary.tooltip = in.summary.secondaryHint.value_or(in.summary.secondary->title());
            footer.secondary = std::move(secondary);
        }
        if (primary) {
            ActionButtonSpec button = footerButton(in, *primary);
            // Continuing steps back when the open row has a prominent button. Other primary kinds
            // except stopping keep the prominent style beside such a row, but rowOwnsReturn still
            // denies them Return.
            const bool quiet = primary->kind == Kind::stopSetup ||
                               (primary->kind == Kind::continueSetup && rowHasProminentAction(in));
            button.style = quiet ? ButtonStyle::bordered : ButtonStyle::borderedProminent;
            // One button of the window answers Return: the open row's prominent one first.
            button.ownsReturn = !quiet && !rowOwnsReturn(in);
            footer.primary = std::move(button);
        }
        spec.footer = std::move(footer);
    }
    return spec;
}

}  // namespace corvane::host::ui
