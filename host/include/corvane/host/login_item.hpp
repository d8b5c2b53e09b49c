// The background service as a login item: its definition in the product folder, the three
// login-item operations the manager calls, and the job probe and restart. Each operation runs on
// the user service's own executor, off the main executor, and resumes its caller on the caller's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/user_service.hpp"

namespace corvane::host {

// The service's label, and its unit file's name in the product folder's "share/corvane/systemd".
inline constexpr std::string_view serviceLabel = "net.halberk.corvane.service";
inline constexpr std::string_view serviceUnitName = "net.halberk.corvane.service.service";

// The service of the product folder `prefix`, for the user whose home is `home` and whose data
// folder is `dataFolder`: started as "corvane-service --background" (then `extraArguments`),
// running while it holds the data folder's "host-identity.lock".
user_service::Definition serviceDefinition(const std::filesystem::path& prefix,
                                           const std::filesystem::path& home,
                                           const std::filesystem::path& dataFolder,
                                           std::vector<std::string> extraArguments = {});

// The virtual microphone's audio host: its unit file's name in the product folder's
// "share/corvane/systemd", and its registration for the product folder `prefix` and the user
// whose home is `home`: started as "corvane-audio-host", running while a process of this user
// runs it.
inline constexpr std::string_view microphoneUnitName = "corvane-microphone.service";
user_service::Definition microphoneDefinition(const std::filesystem::path& prefix,
                                              const std::filesystem::path& home);

// The three login-item operations, each called on the main executor.
struct LoginItemControls {
    std::function<user_service::Status()> status;
    // Registers (and starts) the service; throws user_service::UserServiceError.
    std::function<asio::awaitable<void>()> registerItem;
    // Unregisters (and stops) it; throws user_service::UserServiceError.
    std::function<asio::awaitable<void>()> unregisterItem;

    // The operations of `service`, whose work runs on `worker`. Both must outlive the controls.
    static LoginItemControls agent(user_service::UserService& service,
                                   asio::any_io_executor worker);
    // Does nothing: this system has no pane that lists login items.
    static void openLoginItems() {}
};

// The service's job: whether it runs, and its restart, both on `worker`. The probe is not cut
// short by the caller's cancellation (its own limit ends it); a cancelled restart answers false.
struct LaunchdJob {
    static asio::awaitable<bool> isLoaded(user_service::UserService& service,
                                          asio::any_io_executor worker);
    static asio::awaitable<bool> kickstart(user_service::UserService& service,
                                           asio::any_io_executor worker);
};

}  // namespace corvane::host
