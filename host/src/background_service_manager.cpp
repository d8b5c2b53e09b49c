/*
 * Turns the per-user background service on and off, registers it anew and restarts it, and
 * publishes the outcome as observable values for the interface. isChangingRemoteAccess_ and
 * isRestarting_ act as a lock between these operations: turning on and restarting give up when one
 * is set, while turning off and refreshing the registration wait for both to clear. An operation
 * raises its flag before its first suspension and, when it finishes, lowers the flag and then
 * calls refresh(). refresh() derives state_ from what the login item reports, so state_ follows
 * the system's answer and not what an operation hoped for.
 */
#include "corvane/host/background_service_manager.hpp"

#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "corvane/host/host_words.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::host {

using namespace std::chrono_literals;

namespace {

using Status = user_service::Status;

// The pause while another change or a restart runs, and before a second registration.
constexpr std::chrono::nanoseconds busyPause = 100ms;
constexpr std::chrono::nanoseconds secondRegistrationPause = 1s;

const std::string couldNotTurnOffSentence =
    "macOS could not turn off Corvane's background access. Turn it off in Login Items & "
    "Extensions.";
const std::string registrationFailureSentence = "macOS did not start Corvane in the background: %@";
// Begins with a space because registrationFailureText() joins it directly behind a finished
// sentence.
const std::string missingHelperSentence =
    " This copy is missing its background helper. Copy Corvane to the Applications folder again "
    "from the disk image you installed it from.";
const std::string restartFailureSentence =
    "The background service could not restart. Check Background Connection and try again.";

// Gives the early returns of turnOnRemoteAccess() a task that completes at once, so a caller can
// await the result without asking whether anything was started.
asio::awaitable<void> managerHasNothingToDo() {
    co_return;
}

}  // namespace

RemoteAccessError::RemoteAccessError() : std::runtime_error(hostText(couldNotTurnOffSentence)) {}

// The paths and arguments are copied into the closures, but service is captured by reference: it
// must outlive the returned Operations and whatever manager holds them.
BackgroundServiceManager::Operations BackgroundServiceManager::appOperations(
    user_service::UserService& service, asio::any_io_executor worker, std::filesystem::path prefix,
    std::filesystem::path home, std::vector<std::string> arguments) {
    Operations operations;
    operations.login = LoginItemControls::agent(service, worker);
    operations.isInstalled = [prefix, home] { return host::isInstalled(prefix, home); };
    operations.adoption = [prefix, home, arguments] {
        HelperAdoptionRecordWriter::Inputs inputs =
            HelperAdoptionRecordWriter::processInputs(arguments);
        // These two replace whatever processInputs() put there, so that adoption judges the same
        // folder and home as isInstalled above.
        inputs.appFolder = prefix;
        inputs.home = home;
        return HelperAdoptionRecordWriter(std::move(inputs)).adopt();
    };
    operations.jobIsLoaded = [&service, worker] { return LaunchdJob::isLoaded(service, worker); };
    operations.kickstart = [&service, worker] { return LaunchdJob::kickstart(service, worker); };
    operations.bundleIsComplete = [prefix] { return bundleIsComplete(prefix); };
    return operations;
}

// The manager has to be owned by a shared_ptr: its coroutines call shared_from_this(), which
// throws std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<BackgroundServiceManager> BackgroundServiceManager::create(
    asio::any_io_executor main, Operations operations, bool isFixture) {
    return std::shared_ptr<BackgroundServiceManager>(
        new BackgroundServiceManager(std::move(main), std::move(operations), isFixture));
}

BackgroundServiceManager::BackgroundServiceManager(asio::any_io_executor main,
                                                   Operations operations, bool isFixture)
    : main_(std::move(main)), operations_(std::move(operations)), isFixture_(isFixture) {}

// Any status other than enabled or requiresApproval reads as notRegistered. A fixture keeps the
// state it was given.
void BackgroundServiceManager::refresh() {
    if (isFixture_) return;
    const Status status = operations_.login.status();
    const State mapped = status == Status::enabled            ? State::enabled
                         : status == Status::requiresApproval ? State::requiresApproval
                                                              : State::notRegistered;
    state_.setWhenChanged(mapped);
    // The failure text goes once the system shows a registration. If registerItem() throws but the
    // status is then requiresApproval, the text set a moment earlier is removed again by the
    // refresh() that ends registerInBackground().
    if ((status == Status::enabled || status == Status::requiresApproval) &&
        registrationFailure_.value())
        registrationFailure_.set(std::nullopt);
}

Task<void> BackgroundServiceManager::turnOnRemoteAccess() {
    if (isChangingRemoteAccess_.value() || isRestarting_.value() || isFixture_ ||
        !operations_.isInstalled())
        return Task<void>::spawn(main_, managerHasNothingToDo());
    // The stored state may be old, for instance after a change in System Settings, so it is read
    // again before deciding that there is nothing to do.
    refresh();
    if (state_.value() == State::enabled) return Task<void>::spawn(main_, managerHasNothingToDo());
    adoptThisApp();
    // Raised here and not inside the coroutine, which may start later: a second call made in
    // between already finds the flag and does nothing.
    isChangingRemoteAccess_.set(true);
    return Task<void>::spawn(main_, registerInBackground());
}

// Does not throw when the registration is refused. The error ends up in errorMessage_ as it came
// and in registrationFailure_ as a full sentence, and an awaiting caller learns of it from those
// values.
asio::awaitable<void> BackgroundServiceManager::registerInBackground() {
    // Keeps the manager alive across the await, even if its last outside owner lets go meanwhile.
    const auto self = shared_from_this();
    std::optional<std::string> failure;
    try {
        co_await operations_.login.registerItem();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        errorMessage_.set(*failure);
        std::optional<std::string> text =
            registrationFailureText(*failure, operations_.bundleIsComplete());
        registrationFailure_.setWhenChanged(std::move(text));
    } else if (registrationFailure_.value()) {
        registrationFailure_.set(std::nullopt);
    }
    isChangingRemoteAccess_.set(false);
    refresh();
}

// Looks again every 100 ms. Nothing suspends between the last look and the return, so a caller
// that raises its own flag before its next co_await cannot be overtaken by another operation on
// the same executor.
asio::awaitable<void> BackgroundServiceManager::waitUntilIdle() {
    while (isRestarting_.value() || isChangingRemoteAccess_.value())
        co_await sleepFor(busyPause);
}

asio::awaitable<void> BackgroundServiceManager::turnOffRemoteAccess() {
    if (isFixture_ || !operations_.isInstalled()) co_return;
    co_await waitUntilIdle();
    // The operation just waited for may have changed the registration, so the decision below needs
    // a fresh reading.
    refresh();
    if (state_.value() != State::enabled && state_.value() != State::requiresApproval) co_return;
    isChangingRemoteAccess_.set(true);
    // From here on it runs to its end whatever happens to the caller, so the flag is cleared.
    co_await asio::co_spawn(
        main_, unregisterAndWait(),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Succeeds when the job is no longer loaded, not merely when the system accepts the request.
// Throws RemoteAccessError when the registration still stands after a refusal, or when the job
// outlives the wait.
asio::awaitable<void> BackgroundServiceManager::unregisterAndWait() {
    const auto self = shared_from_this();
    bool refused = false;
    try {
        co_await operations_.login.unregisterItem();
    } catch (const std::exception&) {
        refused = true;
    }
    if (refused) {
        refresh();
        // A refusal with nothing registered any more counts as done, and the code goes on to wait
        // for the job. With enabled or requiresApproval left, the refusal is real and ends the
        // operation here.
        if (state_.value() != State::notRegistered) {
            isChangingRemoteAccess_.set(false);
            refresh();
            throw RemoteAccessError();
        }
    }
    bool left = co_await waitForJobToLeave();
    // The wait may end a moment before the service does: one more look before anything is said.
    if (!left) left = !co_await operations_.jobIsLoaded();
    if (!left) {
        // The service still serves the phones, so remote access is on: its registration goes
        // back, and the state says what the refusal says.
        try {
            co_await operations_.login.registerItem();
        } catch (const std::exception&) {
            // The state then reads the registration as it is.
        }
    }
    isChangingRemoteAccess_.set(false);
    refresh();
    // Thrown last, so that the flag is down and state_ is current by the time the caller handles
    // it.
    if (!left) throw RemoteAccessError();
}

// Looks before it compares the time, so even a timeout of zero gets one look. The end can
// overshoot by about one interval: with a timeout of 10 s, an interval of 3 s and instant answers,
// it looks at 0, 3, 6, 9 and 12 s and gives up at 12.
asio::awaitable<bool> BackgroundServiceManager::waitForJobToLeave() {
    const Clock& clock = executorClock(main_);
    const MonotonicTime deadline = timeAfter(clock.monotonicNow(), operations_.jobTimeout);
    while (true) {
        if (!co_await operations_.jobIsLoaded()) co_return true;
        if (clock.monotonicNow() >= deadline) co_return false;
        co_await sleepFor(operations_.jobPollInterval);
    }
}

// Unregisters and registers again without waiting for the job to leave, and does nothing when no
// registration exists. A failed unregistration is rethrown at once; a failed registration gets one
// more try after a pause, and the error of that second try is the one the caller sees.
asio::awaitable<void> BackgroundServiceManager::refreshRegistration() {
    if (isFixture_) co_return;
    const auto self = shared_from_this();
    co_await waitUntilIdle();
    refresh();
    if (state_.value() != State::enabled && state_.value() != State::requiresApproval) co_return;
    isChangingRemoteAccess_.set(true);
    adoptThisApp();
    const auto finish = [this] {
        isChangingRemoteAccess_.set(false);
        refresh();
    };
    // Errors are kept in a variable because C++ forbids co_await inside a catch handler, and
    // because finish() has to run before anything is rethrown.
    std::exception_ptr failure;
    try {
        co_await operations_.login.unregisterItem();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        finish();
        std::rethrow_exception(failure);
    }
    try {
        co_await operations_.login.registerItem();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        finish();
        co_return;
    }
    try {
        co_await sleepFor(secondRegistrationPause);
        // Drops the error of the first try; without this a successful second registration would
        // still end in a throw. A pause that throws skips this line, but its own error then
        // replaces the first.
        failure = nullptr;
        co_await operations_.login.registerItem();
    } catch (...) {
        failure = std::current_exception();
    }
    finish();
    if (failure) std::rethrow_exception(failure);
}

void BackgroundServiceManager::adoptThisApp() {
    if (isFixture_) return;
    // The writer logs every outcome worth logging.
    const HelperAdoptionRecordWriter::Outcome outcome = operations_.adoption();
    // Any other outcome leaves adoptedBuild_ at the build adopted earlier, if there was one.
    if (outcome.kind == HelperAdoptionRecordWriter::Outcome::Kind::adopted)
        adoptedBuild_ = outcome.record.build;
}

// Returns silently when the service is not enabled or another operation runs. The flag is raised
// before this returns, so restartAndWait() can read from it whether a restart is under way.
void BackgroundServiceManager::startRestart(bool reportsFailure) {
    if (state_.value() != State::enabled || isChangingRemoteAccess_.value() ||
        isRestarting_.value() || isFixture_)
        return;
    isRestarting_.set(true);
    if (reportsFailure && errorMessage_.value()) errorMessage_.set(std::nullopt);
    asio::co_spawn(main_,
                   restartInBackground(weak_from_this(), operations_.kickstart, reportsFailure),
                   asio::detached);
}

// Holds the manager weakly while the job runs, so a restart does not prolong its life. The job is
// taken by value for the same reason: the callable then lives in the coroutine frame and survives
// the manager's operations_.
asio::awaitable<void> BackgroundServiceManager::restartInBackground(
    std::weak_ptr<BackgroundServiceManager> weak, std::function<asio::awaitable<bool>()> job,
    bool reportsFailure) {
    bool ok = false;
    try {
        ok = co_await job();
    } catch (const std::exception&) {
        ok = false;
    }
    const auto self = weak.lock();
    if (!self) co_return;
    // In this order, so that whoever sees isRestarting turn false reads the new result.
    self->lastRestartSucceeded_ = ok;
    self->isRestarting_.set(false);
    if (!ok && reportsFailure) self->errorMessage_.set(restartFailureSentence);
    self->refresh();
}

// When a restart is already running, startRestart() changes nothing but the flag is up, so this
// call joins that restart and returns its result. False therefore means either that the restart
// failed or that none could start.
asio::awaitable<bool> BackgroundServiceManager::restartAndWait() {
    startRestart(false);
    if (!isRestarting_.value()) co_return false;
    Gate<bool> ended;
    // The handler ignores the value true, so being called with the current value would not open
    // the gate early.
    auto subscription = isRestarting_.subscribe([ended](const bool& restarting) {
        if (!restarting) ended.complete(true);
    });
    co_await awaitGate(ended);
    co_return lastRestartSucceeded_;
}

bool BackgroundServiceManager::bundleIsComplete(const std::filesystem::path& prefix) {
    std::error_code error;
    const auto unit = prefix / programs::resourcesFolder / "systemd" / std::string(serviceUnitName);
    // With the error_code overload a path that cannot be examined counts as missing and nothing is
    // thrown.
    if (!std::filesystem::is_regular_file(unit, error)) return false;
    const auto program = programs::programPath(programs::Program::service, prefix);
    return ::access(program.c_str(), X_OK) == 0;
}

std::string BackgroundServiceManager::registrationFailureText(std::string_view description,
                                                              bool bundleComplete) {
    std::string text = hostText(registrationFailureSentence, {description});
    if (!bundleComplete) text += missingHelperSentence;
    return text;
}

}  // namespace corvane::host
