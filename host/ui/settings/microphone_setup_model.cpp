/*
 * Keeps track of whether the audio host is registered and why it cannot run, and registers it on
 * request. refresh() answers the first question from the file system at once and starts a
 * coroutine for the second; openInstaller() starts another, which ends in refresh() when it
 * succeeds. The slow work sits in the Options functions, which live() runs on the worker, while
 * the published values are set from coroutines on the main executor. Those coroutines hold the
 * model weakly, so it may go away while they wait and their result is then dropped.
 */
#include "settings/microphone_setup_model.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "corvane/host/host_words.hpp"
#include "corvane/host/login_item.hpp"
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
    // `service` stays in the coroutine's frame, so it lives until the registration has finished.
    co_await service->registerService();
}

// Whether PipeWire takes a connection where its clients look for it: the socket named by
// PIPEWIRE_REMOTE (default "pipewire-0") in PIPEWIRE_RUNTIME_DIR, else in XDG_RUNTIME_DIR.
bool pipeWireAnswers() {
    // An empty variable is treated like an unset one, here and for the two below.
    const char* folder = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!folder || !*folder) folder = std::getenv("XDG_RUNTIME_DIR");
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const fs::path name = remote && *remote ? remote : "pipewire-0";
    // Only a relative name needs a folder. With just XDG_RUNTIME_DIR=/run/user/1000 set, the path
    // becomes /run/user/1000/pipewire-0; with PIPEWIRE_REMOTE=/tmp/pw it is /tmp/pw whatever the
    // folders say.
    if (!name.is_absolute() && (!folder || !*folder)) return false;
    const std::string path =
        name.is_absolute() ? name.string() : (fs::path(folder) / name).string();
    sockaddr_un address{};
    // The comparison is >= to leave room for the terminating zero, which the copy below includes
    // through size() + 1. On Linux sun_path has 108 bytes, so 107 characters is the longest path
    // accepted.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so that a busy server cannot hold up the thread that asks.
    const files::FileDescriptor socket(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return false;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // Both errors mean that something is listening but the connection could not be completed at
    // once, for example because its queue is full. A missing socket file or one left behind
    // without a listener gives another error and counts as no answer.
    return errno == EINPROGRESS || errno == EAGAIN;
}

// Why the registered audio host does not run: PipeWire, without which it ends at once, then
// whether a process of this user runs it.
asio::awaitable<std::optional<std::string>> audioHostProblem(user_service::Definition definition,
                                                             user_service::Places places) {
    if (!pipeWireAnswers()) co_return MicrophoneSetupModel::noPipeWireSentence;
    user_service::Tool tool;
    std::unique_ptr<user_service::UserService> service = co_await user_service::chooseUserService(
        std::move(definition), std::move(places), std::move(tool));
    // Reached only when PipeWire answers, so the general sentence never hides the more useful one
    // about PipeWire.
    if (co_await service->isRunning()) co_return std::nullopt;
    co_return MicrophoneSetupModel::notRunningSentence;
}

}  // namespace

const std::string MicrophoneSetupModel::noPipeWireSentence = hostText(
    "Corvane Microphone cannot run because PipeWire is not running on this computer. Start "
    "PipeWire, then choose Open Microphone Installer again.");
const std::string MicrophoneSetupModel::notRunningSentence = hostText(
    "Corvane Microphone is not running. Choose Open Microphone Installer to start it again.");

// Fills the options for real use. With an empty product folder the installer and both functions
// stay empty: installerAvailable() is then false, openInstaller() fails at once and refresh()
// looks only at the files.
MicrophoneSetupModel::Options MicrophoneSetupModel::Options::live(const fs::path& productFolder,
                                                                  asio::any_io_executor worker) {
    const user_service::Places places = user_service::Places::ofThisProcess();
    Options options;
    // Both registration paths are set before the early return, so an existing registration is
    // still noticed without a product folder.
    options.unitFile = user_service::unitCopyPath(places, std::string(unitName));
    options.autostartEntry = user_service::autostartEntryPath(places, std::string(unitName));
    if (productFolder.empty()) return options;
    const user_service::Definition definition = microphoneDefinition(productFolder, places.home);
    options.installer = definition.unitTemplate;
    // The lambda owns copies and passes fresh ones to each coroutine, so it can be called again
    // after a failure. An exception thrown on the worker is rethrown where the result is awaited,
    // which is how runInstall() learns of it.
    options.install = [definition, places, worker] {
        return asio::co_spawn(worker, registerAudioHost(definition, places), asio::use_awaitable);
    };
    options.whyNotRunning = [definition, places, worker] {
        return asio::co_spawn(worker, audioHostProblem(definition, places), asio::use_awaitable);
    };
    return options;
}

// The constructor is private, which rules out make_shared. Shared ownership is required: without
// it weak_from_this() would be empty and every result would be discarded.
std::shared_ptr<MicrophoneSetupModel> MicrophoneSetupModel::create(asio::any_io_executor main,
                                                                   Options options) {
    return std::shared_ptr<MicrophoneSetupModel>(
        new MicrophoneSetupModel(std::move(main), std::move(options)));
}

MicrophoneSetupModel::MicrophoneSetupModel(asio::any_io_executor main, Options options)
    : main_(std::move(main)), options_(std::move(options)) {}

void MicrophoneSetupModel::refresh() {
    std::error_code error;
    // Either file is enough. symlink_status() looks at the entry itself, so a link whose target is
    // gone still counts as registered, and the error_code overload keeps a failed lookup from
    // throwing.
    const bool present = fs::exists(fs::symlink_status(options_.unitFile, error)) ||
                         fs::exists(fs::symlink_status(options_.autostartEntry, error));
    if (present != installed.value()) installed.set(present);
    if (!present) {
        // Drops the old reason, so that it cannot reappear with a later registration before that
        // one has been checked.
        if (cannotRun.value()) cannotRun.set(std::nullopt);
        return;
    }
    if (options_.whyNotRunning)
        asio::co_spawn(main_, runCheck(weak_from_this(), options_.whyNotRunning), asio::detached);
}

// Static and given its own copies, so the frame depends on nothing in the model while the check
// runs.
asio::awaitable<void> MicrophoneSetupModel::runCheck(
    std::weak_ptr<MicrophoneSetupModel> weak,
    std::function<asio::awaitable<std::optional<std::string>>()> check) {
    std::optional<std::string> problem;
    try {
        problem = co_await check();
    } catch (const std::exception&) {
        // A check that fails itself is reported as not running, rather than leaving an earlier
        // answer in place.
        problem = notRunningSentence;
    }
    // Locked only after the wait, so a running check does not keep the model alive.
    auto self = weak.lock();
    // A registration removed while it was looked at has nothing to say.
    if (!self || !self->installed.value()) co_return;
    if (problem != self->cannotRun.value()) self->cannotRun.set(std::move(problem));
}

// Asks the disk on each call, so a template that appears or vanishes is noticed at the next
// redraw.
bool MicrophoneSetupModel::installerAvailable() const {
    std::error_code error;
    return options_.installer && fs::exists(*options_.installer, error);
}

void MicrophoneSetupModel::openInstaller() {
    // Without a template or a function to call, this is reported in the same way as a failed
    // registration.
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
        // The exception has to become a flag here: the coroutine is spawned detached, which
        // ignores exceptions, and the owner would never hear of the failure.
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
