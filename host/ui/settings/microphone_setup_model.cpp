#include "settings/microphone_setup_model.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/user_service.hpp"

namespace corvane::host::ui {

namespace fs = std::filesystem;

namespace {

// Registers the audio host through the backend this user has. Every argument of the awaited call
// is a named local: g++ 12 destroys a temporary inside a co_await expression twice.
asio::awaitable<void> registerAudioHost(user_service::Definition definition,
                                        user_service::Places places) {
    user_service::Tool tool;
    std::unique_ptr<user_service::UserService> service = co_await user_service::chooseUserService(
        std::move(definition), std::move(places), std::move(tool));
    co_await service->registerService();
}

}  // namespace

MicrophoneSetupModel::Options MicrophoneSetupModel::Options::live(const fs::path& productFolder,
                                                                  asio::any_io_executor worker) {
    const user_service::Places places = user_service::Places::ofThisProcess();
    Options options;
    options.unitFile = files::dataFolder().parent_path() / "systemd/user" / unitName;
    options.autostartEntry =
        places.configHome / "autostart" / (fs::path(unitName).stem().string() + ".desktop");
    if (productFolder.empty()) return options;
    user_service::Definition definition;
    definition.unitName = std::string(unitName);
    definition.unitTemplate = productFolder / programs::resourcesFolder / "systemd" / unitName;
    definition.command = {
        programs::programPath(programs::Program::audioHost, productFolder).string()};
    options.installer = definition.unitTemplate;
    options.install = [definition, places, worker] {
        return asio::co_spawn(worker, registerAudioHost(definition, places), asio::use_awaitable);
    };
    return options;
}

std::shared_ptr<MicrophoneSetupModel> MicrophoneSetupModel::create(asio::any_io_executor main,
                                                                   Options options) {
    return std::shared_ptr<MicrophoneSetupModel>(
        new MicrophoneSetupModel(std::move(main), std::move(options)));
}

MicrophoneSetupModel::MicrophoneSetupModel(asio::any_io_executor main, Options options)
    : main_(std::move(main)), options_(std::move(options)) {}

void MicrophoneSetupModel::refresh() {
    std::error_code error;
    const bool present = fs::exists(fs::symlink_status(options_.unitFile, error)) ||
                         fs::exists(fs::symlink_status(options_.autostartEntry, error));
    if (present != installed.value()) installed.set(present);
}

bool MicrophoneSetupModel::installerAvailable() const {
    std::error_code error;
    return options_.installer && fs::exists(*options_.installer, error);
}

void MicrophoneSetupModel::openInstaller() {
    if (!options_.installer || !options_.install) {
        failed.set(true);
        return;
    }
    asio::co_spawn(main_, runInstall(weak_from_this(), options_.install), asio::detached);
}

asio::awaitable<void> MicrophoneSetupModel::runInstall(
    std::weak_ptr<MicrophoneSetupModel> weak, std::function<asio::awaitable<void>()> install) {
    bool succeeded = true;
    try {
        co_await install();
    } catch (const std::exception&) {
        succeeded = false;
    }
    auto self = weak.lock();
    if (!self) co_return;
    // The registration is made here rather than by a separate installer, so no activation of the
    // app follows it: the row is read again at once.
    if (succeeded)
        self->refresh();
    else
        self->failed.set(true);
}

}  // namespace corvane::host::ui
