// The host app's side of automatic updates. While the background service is not registered the
// app runs its own update engine and sends the owner's "Check for Updates…" and "Update Now" to
// it; in every other state the service's engine runs, the app's own is stopped, and the commands
// go to the service as one `requestAppUpdate:` request. Either engine writes the shared status
// file; the model only reads it, with the owner's choice, into published values for the views,
// and asks the owner once whether updates may install automatically. Everything runs on the main
// executor; the engine's callbacks and the notifications hold the model weakly.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host/background_service_manager.hpp"
#include "corvane/platform/file_events.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "corvane/updates/update_status.hpp"

namespace corvane::host {

class CorvaneServiceClient;

// The app's own update engine, as the model drives it.
struct LocalUpdateEngine {
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void()> activityChanged;
    std::function<void(bool checkOnly, bool interactive)> request;
};
// What the model gives the engine it is built with.
struct LocalUpdateEngineHooks {
    std::function<updates::UpdateActivity()> activity;
    // Whether an installation may begin now.
    std::function<asio::awaitable<bool>()> prepare;
    std::function<bool()> isEnabled;
};

class HostAppUpdateModel : public std::enable_shared_from_this<HostAppUpdateModel> {
  public:
    static constexpr std::string_view serviceUnreachableMessage =
        "Couldn’t reach the background service. Open Corvane to finish setup or try again.";

    struct Options {
        std::shared_ptr<UserDefaults> defaults;             // UpdatePreferences::defaults()
        std::function<updates::UpdateStatus()> readStatus;  // updates::readStatus()
        std::function<bool()> isInstalled;                  // isInstalled() of the running folder
        // The running folder's "CorvaneUpdateChannel" (by default read from its info.json).
        std::optional<std::string> channelSetting;
        // Whether this build has a feed for its channel (by default updates::feedURLOfFolder
        // of the running folder). Without one the status reads updates::noUpdateFeedSentence
        // and nothing is checked.
        std::optional<bool> hasUpdateFeed;
        // The number of this user's tmux server sockets in the terminals' folders; throws when
        // they cannot be listed safely.
        std::function<std::size_t()> ownedTerminalSockets;
        // Required: whether the service's job runs (LaunchdJob::isLoaded).
        std::function<asio::awaitable<bool>()> serviceJobLoaded;
        // Required: `requestAppUpdate:` to the service within its limit; throws on failure.
        std::function<asio::awaitable<void>(bool install)> requestAppUpdate;
        // By default the updates engine on the main executor for the running folder.
        std::function<LocalUpdateEngine(LocalUpdateEngineHooks)> makeEngine;
        // Calls the handler on the main executor after each post of a notification name
        // (notify::observe).
        std::function<std::optional<FileWatch>(std::string_view name, std::function<void()>)>
            observe;
    };

    static std::shared_ptr<HostAppUpdateModel> create(
        asio::any_io_executor main, std::shared_ptr<BackgroundServiceManager> serviceManager,
        bool fixture, Options options);

    Published<bool>& automatic() noexcept { return automatic_; }
    Published<updates::UpdateStatus>& status() noexcept { return status_; }
    Published<bool>& asksForConsent() noexcept { return asksForConsent_; }
    // Whether "Check for Updates…" can do anything: the build has an update feed.
    bool canCheck() const { return *options_.hasUpdateFeed; }
    // "Beta" for the channel setting "beta" exactly, else "Stable".
    std::string channel() const;
    // The Updates section's explanation.
    std::string explanation() const;

    void start();
    void serviceChanged();
    void choose(bool automatic);
    void check(bool install);

  private:
    HostAppUpdateModel(asio::any_io_executor main,
                       std::shared_ptr<BackgroundServiceManager> serviceManager, bool fixture,
                       Options options);
    void buildEngine();
    bool registered() const;
    updates::UpdateActivity localActivity() const;
    static asio::awaitable<bool> prepareFor(std::weak_ptr<HostAppUpdateModel> weak);
    asio::awaitable<void> requestFromService(bool install);
    void refresh();
    // The status file's record as the views show it.
    updates::UpdateStatus shownStatus() const;

    asio::any_io_executor main_;
    std::shared_ptr<BackgroundServiceManager> serviceManager_;
    bool fixture_;
    Options options_;
    Published<bool> automatic_{false};
    Published<updates::UpdateStatus> status_;
    Published<bool> asksForConsent_{false};
    std::vector<FileWatch> observers_;
    LocalUpdateEngine localUpdater_;
};

}  // namespace corvane::host
