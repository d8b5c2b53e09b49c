// The app's long-lived models, each made once per run and in a fixed order: the Add Todo
// window's capture model (with its way to the service), the background service manager (which then
// writes the adoption record and reads the registration), the home model (whose monitoring sends
// the first snapshot request before any window exists), the uninstaller and the update model. Every
// window, the tray and the menus share these instances. A factory makes each one, so the running
// app and its tests differ only in the factory.
#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/todo_command.hpp"
#include "corvane/host/agent_integration_model.hpp"
#include "corvane/host/app_uninstaller.hpp"
#include "corvane/host/application_location.hpp"
#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/host_app_update_model.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/platform/user_service.hpp"
#include "setup/setup_window_controller.hpp"
#include "todo/todo_capture.hpp"

namespace corvane::host::ui {

class AppModelFactory {
  public:
    virtual ~AppModelFactory() = default;
    virtual std::shared_ptr<TodoCapture> makeTodoCapture() = 0;
    virtual std::shared_ptr<BackgroundServiceManager> makeServiceManager() = 0;
    virtual std::shared_ptr<HostHomeModel> makeHomeModel(
        std::shared_ptr<BackgroundServiceManager> serviceManager) = 0;
    virtual std::shared_ptr<AppUninstaller> makeUninstaller(
        std::shared_ptr<HostHomeModel> model,
        std::shared_ptr<BackgroundServiceManager> serviceManager) = 0;
    virtual std::shared_ptr<HostAppUpdateModel> makeUpdates(
        std::shared_ptr<BackgroundServiceManager> serviceManager) = 0;
    // The one integration model of the process.
    virtual std::shared_ptr<HostAgentIntegrationModel> integrations() = 0;
    // Whether the running copy is the installed one.
    virtual bool isInstalled() const = 0;
};

struct AppModels {
    std::shared_ptr<TodoCapture> todoCapture;
    std::shared_ptr<BackgroundServiceManager> serviceManager;
    std::shared_ptr<HostHomeModel> model;
    std::shared_ptr<AppUninstaller> uninstaller;
    std::shared_ptr<HostAppUpdateModel> updates;
    std::shared_ptr<HostAgentIntegrationModel> integrations;
};

// Makes the models in their order; the manager adopts this copy and reads its registration
// before the home model exists.
AppModels makeAppModels(AppModelFactory& factory);

// The running app's factory over the product folder it runs from.
class LiveAppModelFactory final : public AppModelFactory {
  public:
    struct Inputs {
        asio::any_io_executor main;
        // Where the login item's operations run; it must outlive the models.
        asio::any_io_executor worker;
        user_service::UserService* service = nullptr;
        std::filesystem::path productFolder;
        std::filesystem::path home;
        std::vector<std::string> arguments;
        // Ends the app (after an uninstall).
        std::function<void()> quit;
    };
    explicit LiveAppModelFactory(Inputs inputs);

    std::shared_ptr<TodoCapture> makeTodoCapture() override;
    std::shared_ptr<BackgroundServiceManager> makeServiceManager() override;
    std::shared_ptr<HostHomeModel> makeHomeModel(
        std::shared_ptr<BackgroundServiceManager> serviceManager) override;
    std::shared_ptr<AppUninstaller> makeUninstaller(
        std::shared_ptr<HostHomeModel> model,
        std::shared_ptr<BackgroundServiceManager> serviceManager) override;
    std::shared_ptr<HostAppUpdateModel> makeUpdates(
        std::shared_ptr<BackgroundServiceManager> serviceManager) override;
    std::shared_ptr<HostAgentIntegrationModel> integrations() override;
    bool isInstalled() const override;

    // The client of the service this copy ships.
    std::shared_ptr<CorvaneServiceClient> client() const { return client_; }

  private:
    Inputs inputs_;
    std::shared_ptr<CorvaneServiceClient> client_;
};

// The setup window's move into an Applications folder: the copy runs on `worker`, the answer
// and the relaunch (which hands `lock` to the installed copy and calls `quit` once it runs) on
// `main`. The move hands the background service over from the copy it replaces to the installed
// one through `service`, this copy's. `service` and `lock` must outlive the mover.
std::shared_ptr<ApplicationMover> liveApplicationMover(
    asio::any_io_executor main, asio::any_io_executor worker, std::filesystem::path productFolder,
    std::filesystem::path home, user_service::UserService& service, HostInstanceLock& lock,
    std::function<void()> quit);

}  // namespace corvane::host::ui
