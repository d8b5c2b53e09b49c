/*
 * Builds the definitions of two user services from an installation prefix and a home folder, and
 * adapts a UserService's coroutines so that their work runs on a worker executor. The definition
 * functions fill plain values and start nothing. The controls and the job functions below them
 * wrap calls on a service that the caller keeps alive, and differ in whether the caller's
 * cancellation follows the work.
 */
#include "corvane/host/login_item.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "corvane/platform/programs.hpp"

namespace corvane::host {

namespace {

// Runs `body` on `worker`; the caller's cancellation reaches it.
template <typename T>
asio::awaitable<T> onWorker(asio::any_io_executor worker, asio::awaitable<T> body) {
    // The body starts when it is spawned, on `worker`, while the caller is suspended; the caller
    // then continues on its own executor with the result or the exception.
    co_return co_await asio::co_spawn(worker, std::move(body), asio::use_awaitable);
}

// Runs `body` on `worker` out of the caller's cancellation.
template <typename T>
asio::awaitable<T> onWorkerToTheEnd(asio::any_io_executor worker, asio::awaitable<T> body) {
    // A default-constructed slot is connected to no signal, so a cancelled caller cannot interrupt
    // the body and still waits here until it ends.
    co_return co_await asio::co_spawn(
        worker, std::move(body),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

user_service::Definition serviceDefinition(const std::filesystem::path& prefix,
                                           const std::filesystem::path& home,
                                           const std::filesystem::path& dataFolder,
                                           std::vector<std::string> extraArguments) {
    using programs::Program;
    user_service::Definition definition;
    definition.unitName = std::string(serviceUnitName);
    // Needs unitName filled in already, since the template file carries the unit's name.
    definition.unitTemplate = prefix / programs::resourcesFolder / "systemd" / definition.unitName;
    definition.command = {programs::programPath(Program::service, prefix).string(), "--background"};
    // Extra arguments follow the fixed one: with one extra `x` the command is program,
    // `--background`, `x`.
    definition.command.insert(definition.command.end(), extraArguments.begin(),
                              extraArguments.end());
    definition.lockPath = dataFolder / "host-identity.lock";
    definition.acceptedPrograms = programs::acceptedPaths(Program::service, home);
    // The same lookup as for the command, but with an empty prefix.
    definition.programInFolder = programs::programPath(Program::service, {});
    definition.label = "Corvane background service";
    return definition;
}

// Differs from the service's definition in that the command has no arguments and lockPath keeps
// its default.
user_service::Definition microphoneDefinition(const std::filesystem::path& prefix,
                                              const std::filesystem::path& home) {
    using programs::Program;
    user_service::Definition definition;
    definition.unitName = std::string(microphoneUnitName);
    definition.unitTemplate = prefix / programs::resourcesFolder / "systemd" / definition.unitName;
    definition.command = {programs::programPath(Program::audioHost, prefix).string()};
    definition.acceptedPrograms = programs::acceptedPaths(Program::audioHost, home);
    definition.programInFolder = programs::programPath(Program::audioHost, {});
    definition.label = "Corvane Microphone";
    return definition;
}

// The callbacks hold `service` by reference, so it must outlive the returned controls; the
// executor is copied into them. Status is read directly in the calling thread, while the two
// changes go to the worker.
LoginItemControls LoginItemControls::agent(user_service::UserService& service,
                                           asio::any_io_executor worker) {
    return {
        [&service] { return service.status(); },
        [&service, worker] { return onWorker(worker, service.registerService()); },
        [&service, worker] { return onWorker(worker, service.unregisterService()); },
    };
}

// Cancelling the caller does not cut this query short, whereas kickstart passes the cancellation
// on to the restart.
asio::awaitable<bool> LaunchdJob::isLoaded(user_service::UserService& service,
                                           asio::any_io_executor worker) {
    return onWorkerToTheEnd(std::move(worker), service.isRunning());
}

asio::awaitable<bool> LaunchdJob::kickstart(user_service::UserService& service,
                                            asio::any_io_executor worker) {
    return onWorker(std::move(worker), service.restart());
}

}  // namespace corvane::host
