// corvane, the host app: with one of its maintenance options it runs that job on an event loop
// of its own, prints at most one line and exits; otherwise it starts the app (one instance per
// user: a second launch shows the first one's main window and exits).
#include <unistd.h>

#include <QApplication>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_models.hpp"
#include "app/corvane_app_window.hpp"
#include "app/entry_jobs.hpp"
#include "app/uninstall_sheet_view.hpp"
#include "app/update_settings_view.hpp"
#include "audience/audience_window.hpp"
#include "corvane/host/adoption.hpp"
#include "corvane/host/application_location.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "remote_access/remote_access_control.hpp"
#include "settings/settings_window.hpp"

namespace {

using namespace corvane;
using namespace corvane::host;
using namespace corvane::host::ui;

// The service of this product folder, for this user.
asio::awaitable<std::unique_ptr<user_service::UserService>> chooseService(
    std::filesystem::path prefix) {
    // `prefix` is taken by value, so it lives in the coroutine's frame and stays valid after the
    // caller's expression is over.
    const std::filesystem::path home = files::homeFolder();
    // Named values: temporaries inside a co_await expression are not safe with this compiler.
    user_service::Definition definition = serviceDefinition(prefix, home, files::dataFolder());
    user_service::Places places = user_service::Places::ofThisProcess();
    user_service::Tool tool;
    std::unique_ptr<user_service::UserService> service =
        co_await user_service::chooseUserService(std::move(definition), std::move(places), tool);
    co_return service;
}

// Standard error lines go out at once, as the bytes they are.
void writeError(const std::string& line) {
    std::size_t written = 0;
    // write() may take only part of the bytes, so each round goes on at the first byte not yet
    // written: if 4 of 10 bytes went out, the next call asks for 6 from offset 4. An empty line
    // writes nothing.
    while (written < line.size()) {
        const ssize_t count = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (count <= 0) return;
        written += static_cast<std::size_t>(count);
    }
}

// The parameters are copies because the coroutine only runs once the loop does. What the callbacks
// below refer to must stay in this frame until the job has ended.
asio::awaitable<EntryOutcome> runJob(EntryJob job, std::vector<std::string> arguments) {
    const auto executor = co_await asio::this_coro::executor;
    const std::filesystem::path prefix = programs::installPrefix();
    const std::filesystem::path home = files::homeFolder();
    const std::unique_ptr<user_service::UserService> service = co_await chooseService(prefix);
    EntryServices services;
    services.login = LoginItemControls::agent(*service, executor);
    // The arguments are copied into the callback, since the originals are moved into runEntryJob()
    // at the end. The outcome can be dropped here because adopt() logs it itself.
    services.adopt = [arguments] {
        (void)HelperAdoptionRecordWriter(HelperAdoptionRecordWriter::processInputs(arguments))
            .adopt();
    };
    // `service` is captured by reference: this frame owns it, and a manager made here works on it,
    // so neither the callback nor its manager may be used after runJob() ends.
    services.makeManager = [&service, executor, prefix, home, arguments] {
        return BackgroundServiceManager::create(
            executor,
            BackgroundServiceManager::appOperations(*service, executor, prefix, home, arguments));
    };
    services.client = std::make_shared<CorvaneServiceClient>(
        executor, CorvaneServiceClient::Options{local_ipc::controlSocketPath(),
                                                local_ipc::acceptExecutables({programs::programPath(
                                                    programs::Program::service, prefix)})});
    services.build = std::string(hostBuild);
    // Awaiting here, rather than handing the awaitable on, keeps `service` alive until the job is
    // done.
    co_return co_await runEntryJob(job, std::move(arguments), std::move(services));
}

// The order of the locals matters: whatever is declared later may refer to what is declared
// earlier, and is destroyed first. The service, the worker and the pool therefore stand outside
// the inner block that holds the GUI objects.
int runApp(int argc, char** argv, const std::vector<std::string>& arguments) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    // The lock is taken before any thread, service or window exists, so a second launch leaves
    // without having started anything. It lives until runApp() returns.
    HostInstanceLock lock;
    if (!lock.take()) {
        // Another copy runs for this user: it shows its main window instead.
        CorvaneApp::askRunningInstance(CorvaneApp::launchSocketPath());
        return 0;
    }

    // The login item's work runs here, off the GUI thread.
    asio::io_context worker;
    // Without this guard run() would return as soon as it found nothing to do, possibly before
    // chooseService() is queued below, and get() would then wait for ever.
    auto keep = asio::make_work_guard(worker);
    std::thread workerThread([&worker] { worker.run(); });
    const std::filesystem::path prefix = programs::installPrefix();
    const std::filesystem::path home = files::homeFolder();
    // The choice runs on the worker while this thread waits for it. That is acceptable only
    // because no window is open yet.
    std::unique_ptr<user_service::UserService> service =
        asio::co_spawn(worker, chooseService(prefix), asio::use_future).get();

    int status = 0;
    ElasticThreadPool pool;
    {
        // The inner block ends the GUI context, and all that uses it, while the worker thread
        // still runs.
        qt::GuiContext gui;
        const auto quit = [] { QCoreApplication::quit(); };
        // The factory gets a plain pointer to the service, which stays owned by the variable
        // above.
        LiveAppModelFactory factory({gui.get_executor(), worker.get_executor(), service.get(),
                                     prefix, home, arguments, quit});
        CorvaneApp::Options options;
        options.factory = &factory;
        options.productFolder = prefix;
        options.home = home;
        options.mover = liveApplicationMover(gui.get_executor(), worker.get_executor(), prefix,
                                             home, *service, lock, quit);
        // The callback captures this block's locals by reference, so it may run only while the
        // block is active. The window's parts refer to the shell's models, which have to outlive
        // the window.
        options.makeSettings = [&](CorvaneApp& shell) -> QWidget* {
            AppModels& models = shell.models();
            SettingsWindowParts parts{
                gui.get_executor(),
                *models.model,
                *models.serviceManager,
                *models.uninstaller,
                *models.integrations,
                [&factory] { return factory.isInstalled(); },
                NotificationSettingsModel::Requests::of(factory.client()),
                MicrophoneSetupModel::Options::live(prefix, worker.get_executor()),
                [&models](QWidget* parent) -> QWidget* {
                    return new UpdateSettingsSection(*models.updates, parent);
                },
                [&models](QWidget& window) {
                    attachUninstallFlow(*models.uninstaller, AppUninstaller::Host::settings,
                                        window);
                }};
            return new SettingsWindow(std::move(parts));
        };
        // The audience window makes its own model, which reads decks on the pool.
        std::shared_ptr<AudienceModel> audience;
        // The window receives the model by dereferencing the pointer, so the owning pointer is
        // kept outside the callback, where it remains after the callback returns.
        options.makeAudience = [&](CorvaneApp&) -> QWidget* {
            audience = AudienceModel::create(
                gui.get_executor(), AudienceModel::serviceCommand(*factory.client()), pool);
            return new AudienceWindow(*audience);
        };
        auto app = std::make_unique<CorvaneApp>(gui, std::move(options));
        // This is the path at which a launch that could not take the lock asks for the main
        // window.
        app->listenForLaunches(CorvaneApp::launchSocketPath());
        app->launch();
        status = QApplication::exec();
        // The app goes before the audience model, because a window it made may still refer to that
        // model.
        app.reset();
        audience.reset();
        // The models' tasks still queued run to their end while the GUI context exists.
        QCoreApplication::sendPostedEvents();
        // exec() has returned, so these two calls stand in for the event loop one last time.
        QCoreApplication::processEvents();
    }
    // With the guard gone, stop() makes run() return after the handler it is in; handlers still
    // queued do not run. The join must come before the end of the function, as destroying a
    // std::thread that can still be joined ends the process.
    keep.reset();
    worker.stop();
    workerThread.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are copied before QApplication exists, because it removes the options it
    // recognises from argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    const EntryJob job = entryJob(arguments);
    if (job != EntryJob::app) {
        asio::io_context loop;
        // co_spawn only queues the job; it runs inside loop.run(), on this thread. Calling get()
        // before run() would block for ever. After run() the result is there, and get() throws
        // again whatever the job threw.
        auto outcome = asio::co_spawn(loop, runJob(job, arguments), asio::use_future);
        loop.run();
        const EntryOutcome done = outcome.get();
        std::cout << done.output << std::flush;
        writeError(done.error);
        // A job can also ask for the app to start. Then its exit status is not used, its loop is
        // destroyed with this block, and runApp() gets the same arguments.
        if (!done.startsApp) return done.exitStatus;
    }
    return runApp(argc, argv, arguments);
}
