/*
 * Runs the update engine on a thread of its own inside the service. The constructor queues the
 * engine's start, starts the thread and returns once that start has run; the destructor stops the
 * engine on the same thread before joining it. Requests are posted to that thread too, so callers
 * never enter the engine themselves. A follower task polls the activity and tells the engine when
 * it differs from the last reading, kept in activity_.
 */
#include "corvane/service/app_updates.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <future>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::service {

namespace {

const log::Logger updatesLogger("net.halberk.corvane.service", "updates");

// Starts the installed app to finish the update; it runs on after this service ends.
void startFinishingApp(const std::filesystem::path& productFolder) {
    const std::filesystem::path app = programs::programPath(programs::Program::app, productFolder);
    // A failed start is logged and goes no further, so it cannot throw into the engine that calls
    // this.
    try {
        process::startDetached({app.string(), std::string(finishBackgroundUpdateArgument)},
                               process::currentEnvironment());
    } catch (const std::exception& error) {
        updatesLogger.error("the updated app could not be started: {}", error.what());
    }
}

}  // namespace

bool runsAppUpdates(const std::filesystem::path& productFolder, const std::filesystem::path& home,
                    bool registered) {
    // An empty folder ends the test before isInstalled is asked about it.
    return registered && !productFolder.empty() && programs::isInstalled(productFolder, home);
}

ServiceAppUpdates::ServiceAppUpdates(Options options) : options_(std::move(options)) {
    updates::AppUpdates::Operations operations;
    // Read when the engine decides, so a phone that has just connected holds it back.
    operations.activity = [this] {
        activity_ = options_.readActivity();
        return activity_;
    };
    // The updater exchanges the folder whole and running programs keep their files, so nothing
    // needs stopping first.
    operations.prepare = []() -> asio::awaitable<bool> { co_return true; };
    operations.resume = []() -> asio::awaitable<void> { co_return; };
    operations.installed = [folder = options_.productFolder](bool) { startFinishingApp(folder); };
    engine_ = updates::AppUpdates::create(io_.get_executor(), options_.productFolder,
                                          std::move(operations));
    std::promise<void> started;
    // Queued before the thread exists, so it runs once io_.run() begins. It holds `started` by
    // reference, which the wait below keeps alive.
    asio::post(io_, [this, &started] {
        activity_ = options_.readActivity();
        engine_->start();
        engine_->activityChanged();
        follower_ = Task<void>::spawn(io_.get_executor(), followActivity());
        started.set_value();
    });
    thread_ = std::thread([this] {
        // Without the guard, run() would return as soon as nothing was pending.
        auto work = asio::make_work_guard(io_);
        io_.run();
    });
    started.get_future().wait();
    updatesLogger.info("app updates run in this service");
}

ServiceAppUpdates::~ServiceAppUpdates() {
    std::promise<void> stopped;
    // The follower and the engine end on their own thread, while io_ still runs; stopping io_
    // first would leave this unrun and the wait below endless.
    asio::post(io_, [this, &stopped] {
        if (follower_) follower_->cancel();
        engine_->stop();
        stopped.set_value();
    });
    stopped.get_future().wait();
    io_.stop();
    thread_.join();
}

void ServiceAppUpdates::request(bool install) {
    asio::post(io_, [this, install] { engine_->request(!install, install); });
}

asio::awaitable<void> ServiceAppUpdates::followActivity() {
    while (true) {
        co_await sleepFor(updateActivityInterval);
        updates::UpdateActivity now = options_.readActivity();
        // The engine's own reading also updates activity_, so a change it has already seen is not
        // reported again.
        if (now == activity_) continue;
        activity_ = now;
        engine_->activityChanged();
    }
}

}  // namespace corvane::service
