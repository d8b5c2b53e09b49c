// Remote access is the background service being registered with the user's service manager.
// These operations stand between the owner's switches (the tray, Settings) and the background
// service manager: they ask before remote access is turned off, and tell in an alert when the
// registration could not be turned on or off. Every alert opens with `open()` and the operation
// goes on in the alert's callback, so nothing runs a nested event loop. No state of its own.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "corvane/host/background_service_manager.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui::RemoteAccessControl {

struct Ports {
    // The main executor, where the turn-on and turn-off run.
    asio::any_io_executor main;
    // The window the alerts open over, after it was brought to the front.
    std::function<QWidget&()> window;
    // Whether the running copy is the installed one.
    std::function<bool()> isInstalled;
};

inline const QString turnOffTitle = QStringLiteral("Turn Off Remote Access?");
inline const QString turnOffMessage =
    kit::hostQString("Your iPhones can't reach this Mac until you turn it on again.");
inline const QString turnOffButton = QStringLiteral("Turn Off");
inline const QString turnOnRefusedTitle = QStringLiteral("Remote Access Could Not Be Turned On");
inline const QString turnOffRefusedTitle = QStringLiteral("Remote Access Is Still On");

// Remote access is on (enabled or waiting for approval), no change runs, and this copy is the
// installed one.
bool canTurnOff(BackgroundServiceManager& manager, const Ports& ports);
// Asks; "Turn Off" starts the turn-off (a refusal is told in an alert), "Cancel" makes the
// manager publish its state again so that a switch flipped to off shows it on. Returns at once.
void confirmAndTurnOff(const std::shared_ptr<BackgroundServiceManager>& manager, Ports ports);
// Turns remote access on; once the registration ended, a message the manager holds is cleared
// and shown in an alert. Returns at once.
void turnOn(const std::shared_ptr<BackgroundServiceManager>& manager, Ports ports);

}  // namespace corvane::host::ui::RemoteAccessControl
