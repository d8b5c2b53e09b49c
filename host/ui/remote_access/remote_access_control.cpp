#include "remote_access/remote_access_control.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <exception>
#include <system_error>

#include "kit/alerts.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui::RemoteAccessControl {
namespace {

using State = BackgroundServiceManager::State;

// Brings the app's window to the front, even while another app is active (as far as the
// window system lets it).
QWidget& frontWindow(const Ports& ports) {
    QWidget& window = ports.window();
    window.show();
    window.raise();
    window.activateWindow();
    return window;
}

void reportRefusal(const std::string& failure, const Ports& ports) {
    QWidget& window = frontWindow(ports);
    kit::openAlert(window,
                   {turnOffRefusedTitle,
                    kit::toQString(failure),
                    // This system has no list of login items to send the owner to.
                    {{QStringLiteral("OK"), kit::AlertRole::cancel, {}}}},
                   {});
}

asio::awaitable<void> turnOffAndReport(std::shared_ptr<BackgroundServiceManager> manager,
                                       Ports ports) {
    std::optional<std::string> failure;
    try {
        co_await manager->turnOffRemoteAccess();
    } catch (const std::system_error& error) {
        if (error.code() == asio::error::operation_aborted) co_return;
        failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) reportRefusal(*failure, ports);
}

asio::awaitable<void> turnOnAndReport(std::shared_ptr<BackgroundServiceManager> manager,
                                      Task<void> registration, Ports ports) {
    try {
        co_await registration.result();
    } catch (const std::exception&) {
        // A failure the manager reports lands in its error message.
    }
    // Whatever set it: a message still pending is shown once, then cleared.
    const std::optional<std::string> message = manager->errorMessage().value();
    if (!message) co_return;
    manager->errorMessage().set(std::nullopt);
    QWidget& window = frontWindow(ports);
    kit::openAlert(window,
                   {turnOnRefusedTitle,
                    kit::toQString(*message),
                    {{QStringLiteral("OK"), kit::AlertRole::none, {}}}},
                   {});
}

}  // namespace

bool canTurnOff(BackgroundServiceManager& manager, const Ports& ports) {
    const State state = manager.state().value();
    return (state == State::enabled || state == State::requiresApproval) &&
           !manager.isChangingRemoteAccess().value() && ports.isInstalled && ports.isInstalled();
}

void confirmAndTurnOff(const std::shared_ptr<BackgroundServiceManager>& manager, Ports ports) {
    if (!canTurnOff(*manager, ports)) return;
    QWidget& window = frontWindow(ports);
    auto turnedOff = std::make_shared<bool>(false);
    QMessageBox* box = kit::openAlert(
        window,
        {turnOffTitle,
         turnOffMessage,
         {{turnOffButton, kit::AlertRole::destructive,
           [manager, ports, turnedOff] {
               *turnedOff = true;
               asio::co_spawn(ports.main, turnOffAndReport(manager, ports), asio::detached);
           }},
          {QStringLiteral("Cancel"), kit::AlertRole::cancel, {}}}},
        [manager, turnedOff] {
            // Cancelled or dismissed: the manager publishes its state again, so that a switch
            // flipped to off shows the real state.
            if (!*turnedOff) manager->state().set(manager->state().value());
        });
    box->setIcon(QMessageBox::NoIcon);  // the question keeps the plain style
}

void turnOn(const std::shared_ptr<BackgroundServiceManager>& manager, Ports ports) {
    Task<void> registration = manager->turnOnRemoteAccess();
    const asio::any_io_executor main = ports.main;
    asio::co_spawn(main, turnOnAndReport(manager, std::move(registration), std::move(ports)),
                   asio::detached);
}

}  // namespace corvane::host::ui::RemoteAccessControl
