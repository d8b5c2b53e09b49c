#include "app/app_models.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "corvane/host/adoption.hpp"
#include "corvane/host/desktop_entry.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::host::ui {
namespace {

// The reply's snapshot is not used: the outcome arrives through the status file.
asio::awaitable<void> requestAppUpdateOf(std::shared_ptr<CorvaneServiceClient> client,
                                         bool install) {
    (void)co_await client->requestAppUpdate(install);
}

// The service of the installed copy at `installed`, through the backend this user has.
std::unique_ptr<user_service::UserService> installedService(const std::filesystem::path& installed,
                                                            const std::filesystem::path& home) {
    // Named values: temporaries inside a co_await expression are not safe with this compiler.
    user_service::Definition definition = serviceDefinition(installed, home, files::dataFolder());
    user_service::Places places = user_service::Places::ofThisProcess();
    user_service::Tool tool;
    // A private loop turns the coroutine into a blocking call: run() returns once the coroutine
    // has finished, so get() finds the result ready. An exception thrown inside the coroutine is
    // kept in the future and comes out of get(). The caller's thread is held meanwhile, which is
    // why this belongs on the worker.
    asio::io_context loop;
    auto chosen = asio::co_spawn(
        loop,
        user_service::chooseUserService(std::move(definition), std::move(places), std::move(tool)),
        asio::use_future);
    loop.run();
    return chosen.get();
}

class LiveApplicationMover final : public ApplicationMover {
  public:
    LiveApplicationMover(asio::any_io_executor main, asio::any_io_executor worker,
                         std::filesystem::path folder, std::filesystem::path home,
                         user_service::UserService& service, HostInstanceLock& lock,
                         std::function<void()> quit)
        : main_(std::move(main)),
          worker_(std::move(worker)),
          folder_(std::move(folder)),
          home_(std::move(home)),
          service_(service),
          lock_(lock),
          quit_(std::move(quit)) {}

    bool isInstalled() const override { return host::isInstalled(folder_, home_); }

    void moveToApplications(std::function<void(Outcome)> done) override {
        // The task captures copies of the executor and paths instead of `this`, so a queued move
        // does not need the mover itself. The service is captured as a pointer and must still
        // exist when the task runs. The lambda is mutable because `done` is moved out of it
        // afterwards.
        asio::post(worker_, [main = main_, folder = folder_, home = home_, service = &service_,
                             done = std::move(done)]() mutable {
            Outcome outcome;
            try {
                // The last argument is called with the installed path and builds the service
                // object for that copy, since `service` stands for the copy running now. An
                // ApplicationLocationError turns into its message, so the caller receives a text
                // where the move would have given its result.
                outcome = ApplicationLocation::moveToApplications(
                    folder, ApplicationLocation::applicationsFolders(home),
                    std::string(hostAppIdentifier), ApplicationLocation::standardChecks(),
                    ApplicationLocation::serviceHandover(*service, [home](const auto& installed) {
                        return installedService(installed, home);
                    }));
            } catch (const ApplicationLocationError& error) {
                outcome = std::string(error.what());
            }
            // Second hop: `done` runs on the main executor, so callers may touch their main-thread
            // state in it.
            asio::post(main, [done = std::move(done), outcome = std::move(outcome)]() mutable {
                done(std::move(outcome));
            });
        });
    }

    void relaunch(const std::filesystem::path& installed,
                  std::function<void(std::string)> onFailure) override {
        // The caller wants a plain text, so the error is reduced to its message before onFailure
        // sees it.
        ApplicationLocation::relaunch(
            main_, installed, lock_, quit_,
            [onFailure = std::move(onFailure)](const ApplicationLocationError& error) {
                onFailure(error.what());
            });
    }

  private:
    asio::any_io_executor main_;
    asio::any_io_executor worker_;
    std::filesystem::path folder_;
    std::filesystem::path home_;
    // The service and the lock are borrowed, not owned.
    user_service::UserService& service_;
    HostInstanceLock& lock_;
    std::function<void()> quit_;
};

}  // namespace

std::shared_ptr<ApplicationMover> liveApplicationMover(
    asio::any_io_executor main, asio::any_io_executor worker, std::filesystem::path productFolder,
    std::filesystem::path home, user_service::UserService& service, HostInstanceLock& lock,
    std::function<void()> quit) {
    return std::make_shared<LiveApplicationMover>(std::move(main), std::move(worker),
                                                  std::move(productFolder), std::move(home),
                                                  service, lock, std::move(quit));
}

AppModels makeAppModels(AppModelFactory& factory) {
    AppModels models;
    // The order follows the dependencies: the home model, the uninstaller and the updates take the
    // service manager, and the uninstaller also takes the home model. Moving a line up past the
    // model it uses would hand over a null pointer.
    models.todoCapture = factory.makeTodoCapture();
    models.serviceManager = factory.makeServiceManager();
    models.serviceManager->adoptThisApp();
    models.serviceManager->refresh();
    models.model = factory.makeHomeModel(models.serviceManager);
    models.uninstaller = factory.makeUninstaller(models.model, models.serviceManager);
    models.updates = factory.makeUpdates(models.serviceManager);
    models.integrations = factory.integrations();
    return models;
}

// client_ is built from inputs_, not from the parameter, which has already been moved from. This
// relies on inputs_ being declared before client_ in the class, because members are initialised in
// declaration order. The client is told to accept one executable, the service program under the
// product folder.
LiveAppModelFactory::LiveAppModelFactory(Inputs inputs)
    : inputs_(std::move(inputs)),
      client_(std::make_shared<CorvaneServiceClient>(
          inputs_.main, CorvaneServiceClient::Options{
                            local_ipc::controlSocketPath(),
                            local_ipc::acceptExecutables({programs::programPath(
                                programs::Program::service, inputs_.productFolder)})})) {}

std::shared_ptr<TodoCapture> LiveAppModelFactory::makeTodoCapture() {
    return TodoCapture::create(inputs_.main, serviceTodoCommand(client_));
}

std::shared_ptr<BackgroundServiceManager> LiveAppModelFactory::makeServiceManager() {
    // Inputs::service is dereferenced here although it defaults to null, so the caller has to set
    // it before the models are made.
    return BackgroundServiceManager::create(
        inputs_.main, BackgroundServiceManager::appOperations(*inputs_.service, inputs_.worker,
                                                              inputs_.productFolder, inputs_.home,
                                                              inputs_.arguments));
}

std::shared_ptr<HostHomeModel> LiveAppModelFactory::makeHomeModel(
    std::shared_ptr<BackgroundServiceManager> serviceManager) {
    HostHomeModel::Options options;
    options.startMonitoring = true;
    options.serviceClient = client_;
    options.serviceManager = std::move(serviceManager);
    options.connectingLimit = std::chrono::seconds(30);
    options.refreshIntervals = RefreshIntervals{std::chrono::seconds(1), std::chrono::seconds(10),
                                                std::chrono::seconds(30)};
    // Read once as a plain value, so the home model keeps the answer from the time it was made.
    // The uninstaller and the update model get a function instead and can ask again later.
    options.isInstalledCopy = isInstalled();
    options.arguments = inputs_.arguments;
    options.productFolder = inputs_.productFolder;
    return HostHomeModel::create(inputs_.main, std::move(options));
}

std::shared_ptr<AppUninstaller> LiveAppModelFactory::makeUninstaller(
    std::shared_ptr<HostHomeModel> model,
    std::shared_ptr<BackgroundServiceManager> serviceManager) {
    AppUninstaller::Steps::LiveInputs live;
    live.model = std::move(model);
    live.serviceManager = std::move(serviceManager);
    live.serviceClient = client_;
    live.integrationModel = integrations();
    live.folder = inputs_.productFolder;
    live.home = inputs_.home;
    live.recordPath = files::dataFolder() / std::string(adoptionRecordFileName);
    live.desktopEntry = desktopEntryPath();
    live.quit = inputs_.quit;
    // The check captures `this`, so the factory must live as long as the uninstaller may call it.
    // makeUpdates does the same.
    return AppUninstaller::create(inputs_.main, AppUninstaller::Steps::live(std::move(live)),
                                  [this] { return isInstalled(); });
}

std::shared_ptr<HostAppUpdateModel> LiveAppModelFactory::makeUpdates(
    std::shared_ptr<BackgroundServiceManager> serviceManager) {
    HostAppUpdateModel::Options options;
    options.isInstalled = [this] { return isInstalled(); };
    // Copies of the pointer and the executor are enough here, so this callback does not depend on
    // the factory, only on the service.
    options.serviceJobLoaded = [service = inputs_.service, worker = inputs_.worker] {
        return LaunchdJob::isLoaded(*service, worker);
    };
    // A plain lambda that calls a coroutine function, not a coroutine itself. The coroutine's
    // frame then holds its own shared_ptr to the client, and the request can continue after the
    // lambda and its captures are gone.
    options.requestAppUpdate = [client = client_](bool install) {
        return requestAppUpdateOf(client, install);
    };
    return HostAppUpdateModel::create(inputs_.main, std::move(serviceManager), false,
                                      std::move(options));
}

std::shared_ptr<HostAgentIntegrationModel> LiveAppModelFactory::integrations() {
    // Asked for twice while the models are made, by makeUninstaller and by makeAppModels, so it
    // hands out a shared model instead of creating one per call.
    return AgentIntegrationModel::shared(inputs_.main);
}

bool LiveAppModelFactory::isInstalled() const {
    // Worked out anew on each call, nothing is cached.
    return host::isInstalled(inputs_.productFolder, inputs_.home);
}

}  // namespace corvane::host::ui
