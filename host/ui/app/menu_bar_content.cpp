/*
 * Turns the setup planner's result and the service manager's state into the plain values the tray
 * menu draws. menuBarContent runs the planner for the two status lines, then chooses the remote
 * access item and the Quit tool tip from the manager's state. It keeps no state of its own, so the
 * caller can compare two results to see whether the menu changed.
 */
#include "app/menu_bar_content.hpp"

#include "corvane/host/setup_plan.hpp"

namespace corvane::host::ui {

const std::string MenuBarContent::remoteAccessOffStatus = "Remote Access is off";
const std::string MenuBarContent::openTitle = "Open Corvane";
const std::string MenuBarContent::settingsTitle = "Settings…";
const std::string MenuBarContent::audienceTitle = "Audience Window";
const std::string MenuBarContent::addTodoTitle = "Add Todo…";
const std::string MenuBarContent::turnOffTitle = "Turn Off Remote Access…";
const std::string MenuBarContent::turnOnTitle = "Turn On Remote Access";
const std::string MenuBarContent::quitTitle = "Quit Corvane";
const std::string MenuBarContent::remoteAccessStaysOn = "Remote access stays on.";

std::string MenuBarContent::title(RemoteAccessItem::Kind kind) {
    return kind == RemoteAccessItem::Kind::turnOff ? turnOffTitle : turnOnTitle;
}

ServiceRegistration serviceRegistration(BackgroundServiceManager::State state) {
    using State = BackgroundServiceManager::State;
    switch (state) {
        case State::notRegistered:
            return ServiceRegistration::notRegistered;
        case State::enabled:
            return ServiceRegistration::enabled;
        case State::requiresApproval:
            return ServiceRegistration::requiresApproval;
        case State::unavailable:
            return ServiceRegistration::unavailable;
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets the
    // compiler warn when a new state is not mapped.
    return ServiceRegistration::notRegistered;
}

MenuBarContent menuBarContent(const MenuBarInputs& inputs) {
    using State = BackgroundServiceManager::State;
    using Item = MenuBarContent::RemoteAccessItem;
    const std::vector<SetupStep> steps = SetupPlan::steps(inputs.setup);
    const SetupSummary summary = SetupPlan::summary(steps, inputs.setup, SetupPhase::idle());

    MenuBarContent content;
    // Someone who finished setup before and has no registration now has turned remote access off,
    // so the menu says that; on a first run the same registration shows the planner's title.
    content.status = inputs.setup.service == ServiceRegistration::notRegistered &&
                             inputs.setup.setupCompletedBefore
                         ? MenuBarContent::remoteAccessOffStatus
                         : summary.title;
    // For the other tones the detail stays empty and the tray hides its row.
    if (summary.tone == SetupSummary::Tone::neutral || summary.tone == SetupSummary::Tone::ready)
        content.detail = summary.detail;
    switch (inputs.state) {
        case State::enabled:
        case State::requiresApproval:
            // A service waiting for approval is offered for turning off too, since it is already
            // registered.
            content.remoteAccess = Item{Item::Kind::turnOff, inputs.canTurnOff};
            content.quitToolTip = MenuBarContent::remoteAccessStaysOn;
            break;
        case State::notRegistered:
            content.remoteAccess =
                Item{Item::Kind::turnOn, !inputs.isChangingRemoteAccess && inputs.isInstalled};
            break;
        // Leaves the item unset, so the menu offers neither turning on nor off, and the Quit tool
        // tip stays empty.
        case State::unavailable:
            break;
    }
    return content;
}

}  // namespace corvane::host::ui
