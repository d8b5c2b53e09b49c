/*
 * Shows the state of app updates, stores the owner's choice and decides who does the work: the
 * engine in this process while the background service is not registered, the service itself once
 * it is. serviceChanged() switches the local engine on or off by that rule, and check() sends a
 * request to whichever is in charge. The engine asks back through hooks whether updates are
 * enabled and whether the computer is idle. start() adds the observers that make refresh() read
 * the stored choice and status again.
 */
#include "corvane/host/host_app_update_model.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <unistd.h>

#include "corvane/host/adoption.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/notify.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/owned_terminal_servers.hpp"
#include "corvane/updates/sentences.hpp"
#include "corvane/updates/update_engine.hpp"
#include "corvane/updates/update_feed.hpp"

namespace corvane::host {
namespace {

using updates::UpdateActivity;
namespace preferences = updates::UpdatePreferences;

// Whether the owner has never answered: the stored choice is absent or 0. Any other value, one
// this build does not know included, asks nothing.
bool neverChosen(const UserDefaults& defaults) {
    const std::optional<json::MutableValue> stored = defaults.value(preferences::choiceKey);
    return !stored || stored->number() == 0.0;
}

// The engine may not install: nobody can tell who is using the computer.
const UpdateActivity undeterminedActivity{std::nullopt, std::nullopt, false};

}  // namespace

// The engine is built in a second step because weak_from_this() is still empty inside the
// constructor, and the hooks need it.
std::shared_ptr<HostAppUpdateModel> HostAppUpdateModel::create(
    asio::any_io_executor main, std::shared_ptr<BackgroundServiceManager> serviceManager,
    bool fixture, Options options) {
    std::shared_ptr<HostAppUpdateModel> model(new HostAppUpdateModel(
        std::move(main), std::move(serviceManager), fixture, std::move(options)));
    model->buildEngine();
    return model;
}

// Fills in the options the caller left unset, so a supplied one wins. The order matters at the
// end: shownStatus() calls readStatus, which has to be set by then.
HostAppUpdateModel::HostAppUpdateModel(asio::any_io_executor main,
                                       std::shared_ptr<BackgroundServiceManager> serviceManager,
                                       bool fixture, Options options)
    : main_(std::move(main)),
      serviceManager_(std::move(serviceManager)),
      fixture_(fixture),
      options_(std::move(options)) {
    if (!options_.defaults) options_.defaults = preferences::defaults();
    if (!options_.readStatus) options_.readStatus = [] { return updates::readStatus(); };
    if (!options_.isInstalled)
        options_.isInstalled = [] {
            const std::filesystem::path prefix = programs::installPrefix();
            return !prefix.empty() && isInstalled(prefix, files::homeFolder());
        };
    if (!options_.channelSetting)
        options_.channelSetting =
            updates::bundleInfoValue(programs::installPrefix(), "CorvaneUpdateChannel");
    if (!options_.hasUpdateFeed)
        options_.hasUpdateFeed = updates::feedURLOfFolder(programs::installPrefix()).has_value();
    // Counts the sockets at each call, so the answer follows terminals that open and close.
    if (!options_.ownedTerminalSockets)
        options_.ownedTerminalSockets = [] {
            const updates::OwnedTerminalServers servers{
                updates::terminalSocketRoots(terminal::TerminalFiles::shortSocketDirectories(
                                                 terminal::TerminalFiles::hostRoot()),
                                             terminal::TerminalFiles::hostRoot()),
                ::getuid()};
            return servers.sockets().size();
        };
    if (!options_.makeEngine)
        options_.makeEngine = [main = main_](LocalUpdateEngineHooks hooks) {
            updates::AppUpdates::Operations operations;
            operations.activity = std::move(hooks.activity);
            operations.prepare = std::move(hooks.prepare);
            // Preparing changes nothing here, so there is nothing to undo or finish.
            operations.resume = []() -> asio::awaitable<void> { co_return; };
            operations.installed = [](bool) {};
            operations.isEnabled = std::move(hooks.isEnabled);
            // The closures handed back each hold a copy of this handle, which keeps the engine
            // usable for as long as they exist.
            const auto engine =
                updates::AppUpdates::create(main, programs::installPrefix(), std::move(operations));
            return LocalUpdateEngine{[engine] { engine->start(); }, [engine] { engine->stop(); },
                                     [engine] { engine->activityChanged(); },
                                     [engine](bool checkOnly, bool interactive) {
                                         engine->request(checkOnly, interactive);
                                     }};
        };
    if (!options_.observe)
        options_.observe = [main = main_](std::string_view name, std::function<void()> handler) {
            return notify::observe(name, main, std::move(handler));
        };
    automatic_.set(preferences::automaticUpdatesChoice(*options_.defaults) == 1);
    status_.set(shownStatus());
}

updates::UpdateStatus HostAppUpdateModel::shownStatus() const {
    updates::UpdateStatus status = options_.readStatus();
    // Either engine records the product's sentence; whatever an earlier build recorded, this one
    // cannot check without a feed.
    status.message = hostText(canCheck() ? status.message : updates::noUpdateFeedSentence);
    return status;
}

// The hooks hold the model weakly. The model owns localUpdater_, and a strong pointer in its hooks
// could form a cycle that keeps both alive for good.
void HostAppUpdateModel::buildEngine() {
    const std::weak_ptr<HostAppUpdateModel> weak = weak_from_this();
    LocalUpdateEngineHooks hooks;
    hooks.activity = [weak] {
        const auto self = weak.lock();
        return self ? self->localActivity() : undeterminedActivity;
    };
    hooks.prepare = [weak] { return prepareFor(weak); };
    // True needs all three: the stored choice is 1, the model still exists, and the service is not
    // registered. The last keeps this engine from working beside the service.
    hooks.isEnabled = [weak, defaults = options_.defaults] {
        // The choice first; a model that is gone answers false.
        if (preferences::automaticUpdatesChoice(*defaults) != 1) return false;
        const auto self = weak.lock();
        return self && !self->registered();
    };
    localUpdater_ = options_.makeEngine(std::move(hooks));
}

// Any setting other than "beta" is shown as Stable.
std::string HostAppUpdateModel::channel() const {
    return options_.channelSetting == "beta" ? "Beta" : "Stable";
}

// The channel name is translated by itself and then inserted, so in English the text begins with
// "Beta updates." or "Stable updates."
std::string HostAppUpdateModel::explanation() const {
    return localized("Corvane",
                     "%@ updates. Checks daily; installation waits until Corvane is idle.",
                     {localized("Corvane", channel())});
}

// requiresApproval counts as registered too, so the local engine also stays stopped while the
// owner has yet to approve the service.
bool HostAppUpdateModel::registered() const {
    return serviceManager_->state().value() != BackgroundServiceManager::State::notRegistered;
}

void HostAppUpdateModel::start() {
    if (fixture_ || !options_.isInstalled()) return;
    // Guards against double observers when start() is called again. A name for which observe
    // returns nothing is simply not watched.
    if (observers_.empty()) {
        const std::weak_ptr<HostAppUpdateModel> weak = weak_from_this();
        for (std::string_view name : {preferences::changed, preferences::statusChanged})
            if (auto watch = options_.observe(name, [weak] {
                    if (const auto self = weak.lock()) self->refresh();
                }))
                observers_.push_back(std::move(*watch));
    }
    serviceChanged();
    // Without a feed nothing could install, so there is nothing to ask.
    if (canCheck() && neverChosen(*options_.defaults) && !asksForConsent_.value())
        asksForConsent_.set(true);
}

// Acts on the registration as it is at the moment of the call, so it has to be called again after
// the registration changes.
void HostAppUpdateModel::serviceChanged() {
    if (fixture_) return;
    if (!registered()) {
        localUpdater_.start();
        localUpdater_.activityChanged();
    } else {
        localUpdater_.stop();
    }
}

// The number of sockets is reduced to 0 or 1: five open terminals report 1. If they cannot be
// counted, the first value stays empty rather than 0, so that a failure is not mistaken for an
// absence of terminals.
UpdateActivity HostAppUpdateModel::localActivity() const {
    if (registered() || !options_.isInstalled()) return undeterminedActivity;
    try {
        const std::size_t sockets = options_.ownedTerminalSockets();
        return {sockets > 0 ? 1 : 0, 0, false};
    } catch (const std::exception&) {
        return {std::nullopt, 0, false};
    }
}

// Allows the installation only when this process is idle and the service's job is not loaded.
asio::awaitable<bool> HostAppUpdateModel::prepareFor(std::weak_ptr<HostAppUpdateModel> weak) {
    std::shared_ptr<HostAppUpdateModel> self = weak.lock();
    if (!self || !self->localActivity().isIdle()) co_return false;
    // The installation waits while the service still runs.
    const bool serviceRuns = co_await self->options_.serviceJobLoaded();
    // Idleness is asked a second time because a terminal may have opened, or the service been
    // registered, while the first answer was awaited.
    co_return !serviceRuns && self->localActivity().isIdle();
}

void HostAppUpdateModel::refresh() {
    automatic_.setWhenChanged(preferences::automaticUpdatesChoice(*options_.defaults) == 1);
    status_.setWhenChanged(shownStatus());
}

// A fixture closes the question but stores nothing and reads nothing back.
void HostAppUpdateModel::choose(bool automatic) {
    if (!fixture_) preferences::choose(automatic, *options_.defaults);
    asksForConsent_.setWhenChanged(false);
    if (!fixture_) refresh();
}

void HostAppUpdateModel::check(bool install) {
    // An unset working value does not block the check; only a reported true does.
    if (fixture_ || !canCheck() || status_.value().working == true) return;
    if (registered()) {
        asio::co_spawn(main_, requestFromService(install), asio::detached);
        return;
    }
    // The engine takes checkOnly and interactive: check(true) becomes request(false, true) and
    // check(false) becomes request(true, false).
    localUpdater_.request(!install, install);
}

asio::awaitable<void> HostAppUpdateModel::requestFromService(bool install) {
    // Keeps the model alive until the service has answered, since the coroutine is detached and
    // nobody else holds it.
    const std::shared_ptr<HostAppUpdateModel> self = shared_from_this();
    try {
        co_await options_.requestAppUpdate(install);
        refresh();
    } catch (const std::exception&) {
        // Shown until the next refresh; the status file is not written.
        updates::UpdateStatus shown = status_.value();
        shown.message = localized("Corvane", serviceUnreachableMessage);
        status_.setWhenChanged(std::move(shown));
    }
}

}  // namespace corvane::host
