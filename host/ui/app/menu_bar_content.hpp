// What the tray's menu shows, as plain values: two lines on where this computer stands (from the
// same planner as the main window), the windows to open, the remote access item and Quit. The
// tray draws it and draws it again only when it changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/setup_inputs.hpp"

namespace corvane::host::ui {

struct MenuBarContent {
    // The remote access item between the second and third dividers.
    struct RemoteAccessItem {
        enum class Kind { turnOff, turnOn };
        Kind kind = Kind::turnOn;
        bool enabled = false;
        bool operator==(const RemoteAccessItem&) const = default;
    };

    std::string status;
    std::optional<std::string> detail;
    std::optional<RemoteAccessItem> remoteAccess;
    std::string quitToolTip;
    bool operator==(const MenuBarContent&) const = default;

    static const std::string remoteAccessOffStatus;
    static const std::string openTitle;
    static const std::string settingsTitle;
    static const std::string audienceTitle;
    static const std::string addTodoTitle;
    static const std::string turnOffTitle;
    static const std::string turnOnTitle;
    static const std::string quitTitle;
    static const std::string remoteAccessStaysOn;

    static std::string title(RemoteAccessItem::Kind kind);
};

// What the menu needs beyond the planner's inputs.
struct MenuBarInputs {
    SetupInputs setup;  // taken with the manager's state, restart, failure and the integrations
    BackgroundServiceManager::State state = BackgroundServiceManager::State::notRegistered;
    bool isChangingRemoteAccess = false;
    bool isInstalled = false;
    // Whether remote access may be turned off now.
    bool canTurnOff = false;
};

// The menu for `inputs`: the planner's steps and summary in the idle phase.
MenuBarContent menuBarContent(const MenuBarInputs& inputs);

// The planner's registration for the manager's state.
ServiceRegistration serviceRegistration(BackgroundServiceManager::State state);

}  // namespace corvane::host::ui
