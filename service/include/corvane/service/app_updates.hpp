// App updates as the service runs them. While the product folder is an installed one and the
// service runs as the registered background service, this process is the one responsible for
// updates: it runs the update engine, which checks once a day and installs only while nobody
// uses the computer (no running terminal, no connected phone). After an installation it starts
// the new app's "--finish-background-update". The host app runs its own engine otherwise.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "corvane/platform/task.hpp"
#include "corvane/updates/update_engine.hpp"
#include "corvane/updates/update_status.hpp"

namespace corvane::service {

// What the app is started with after a background installation.
inline constexpr std::string_view finishBackgroundUpdateArgument = "--finish-background-update";
// How often the engine's view of the activity is read again.
inline constexpr std::chrono::seconds updateActivityInterval{1};

// Whether the service of the product folder `productFolder` runs the engine: the folder is an
// installed one (below `home` for the per-user one) and the service was started as the
// registered background service.
bool runsAppUpdates(const std::filesystem::path& productFolder, const std::filesystem::path& home,
                    bool registered);

class ServiceAppUpdates {
  public:
    struct Options {
        std::filesystem::path productFolder;
        // The counts as they are now; absent counts hold back an installation. Called on the
        // engine's thread when it decides, and every updateActivityInterval to wake it on a
        // change.
        std::function<updates::UpdateActivity()> readActivity;
    };

    // Starts the engine on a thread of its own; it is started before this returns.
    explicit ServiceAppUpdates(Options options);
    // Stops the engine (an installation already prepared goes on in the updater) and its thread.
    ~ServiceAppUpdates();
    ServiceAppUpdates(const ServiceAppUpdates&) = delete;
    ServiceAppUpdates& operator=(const ServiceAppUpdates&) = delete;

    // The owner's "Check for Updates…" (install false) or "Update Now" (install true).
    void request(bool install);

  private:
    asio::awaitable<void> followActivity();

    Options options_;
    asio::io_context io_{1};
    std::shared_ptr<updates::AppUpdates> engine_;
    updates::UpdateActivity activity_;  // on the engine's thread
    std::optional<Task<void>> follower_;
    std::thread thread_;
};

}  // namespace corvane::service
