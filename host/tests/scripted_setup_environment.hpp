// A fake of the setup environment, for what needs the desktop and a running service: the
// snapshot is a scripted value, the setup memory a real store over the defaults it is given, and
// every operation is written down in `calls` ("switchOn(clipboard)", "refreshStatus") and
// answers from `script` when the test put an answer there (which may change the snapshot or
// throw), else with its default. The owner wait sleeps one second on the executor's clock;
// `refreshNow` answers at once unless `holdRefreshNow`, when each waits until the test ends it.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/host/setup_environment.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/sync.hpp"

namespace corvane::host {

// Readable test failures.
inline void PrintTo(const SetupPhase& phase, std::ostream* out) {
    constexpr const char* kinds[] = {"running", "needsUser", "waitingForUser",
                                     "stopped", "idle",      "finished"};
    *out << kinds[static_cast<int>(phase.kind)];
    if (phase.step) *out << "(" << *phase.step << ")";
}

class ScriptedSetupEnvironment final : public SetupEnvironment {
  public:
    explicit ScriptedSetupEnvironment(
        std::shared_ptr<UserDefaults> memoryDefaults = UserDefaults::inMemory())
        : defaults(std::move(memoryDefaults)), memory(defaults) {}

    std::shared_ptr<UserDefaults> defaults;
    SetupMemoryStore memory;
    // What `inputs()` reports, with the setup memory's fields read from `memory`.
    SetupInputs scriptedInputs;
    std::vector<std::string> calls;
    // Answers by call; without one, an operation succeeds, except `requestPermission` and
    // `waitForFocusLoss` (which then waits its whole timeout).
    std::map<std::string, std::function<bool()>> script;
    // Handed out once by `takeAccessError()`.
    std::optional<std::string> accessError;
    bool holdRefreshNow = false;
    std::vector<Gate<std::monostate>> refreshes;
    int ownerWaits = 0;
    int ownerWaitsEnded = 0;
    int interruptedWrites = 0;

    int count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    void makeReady() {
        scriptedInputs.service = ServiceRegistration::enabled;
        scriptedInputs.connection = core::ConnectionPhase::ready;
    }
    void endRefresh(std::size_t index) { refreshes.at(index).complete({}); }
    // The app becomes the active one again.
    void activate() { activity_.set(true); }

    SetupInputs inputs() override {
        SetupInputs in = scriptedInputs;
        in.deferredSteps = memory.deferredSteps();
        in.initialDefaultsApplied = memory.initialDefaultsApplied();
        in.setupCompletedBefore = defaults->boolean(setup_keys::completedOnce).value_or(false);
        return in;
    }
    std::set<SetupStepID> deferredSteps() override { return memory.deferredSteps(); }
    void setDeferredSteps(const std::set<SetupStepID>& steps) override {
        memory.setDeferredSteps(steps);
    }
    bool sequenceInProgress() override { return memory.sequenceInProgress(); }
    void setSequenceInProgress(bool value) override { memory.setSequenceInProgress(value); }
    std::optional<SetupStepID> interruptedStep() override { return memory.interruptedStep(); }
    void setInterruptedStep(std::optional<SetupStepID> step) override {
        memory.setInterruptedStep(step);
        ++interruptedWrites;
    }

    asio::awaitable<void> turnOnService() override {
        answer("turnOnService", true);
        co_return;
    }
    asio::awaitable<bool> switchOn(SetupCapability capability) override {
        co_return answer(call("switchOn", rawValue(capability)), true);
    }
    asio::awaitable<bool> requestPermission(SetupStepID step) override {
        co_return answer(call("requestPermission", rawValue(step)), false);
    }
    bool openSystemSettings(SetupPermissionPane pane) override {
        return answer(call("openSystemSettings", paneName(pane)), true);
    }
    asio::awaitable<bool> waitForFocusLoss(std::chrono::nanoseconds timeout) override {
        if (answer("waitForFocusLoss", false)) co_return true;
        co_await sleepFor(timeout);
        co_return false;
    }
    Published<bool>::Subscription activations(std::function<void()> onActivation) override {
        return activity_.subscribe([onActivation](bool) { onActivation(); });
    }
    asio::awaitable<void> waitForOwner() override {
        ++ownerWaits;
        co_await sleepFor(std::chrono::seconds(1));
        ++ownerWaitsEnded;
    }
    asio::awaitable<bool> restartService() override { co_return answer("restartService", true); }
    asio::awaitable<void> refreshIntegrations() override {
        answer("refreshIntegrations", true);
        co_return;
    }
    void presentPairing() override { answer("presentPairing", true); }

    asio::awaitable<bool> prepareIdentity() override { co_return answer("prepareIdentity", true); }
    asio::awaitable<bool> testScreenSharing() override {
        co_return answer("testScreenSharing", true);
    }
    asio::awaitable<bool> prepareStandardFolders() override {
        co_return answer("prepareStandardFolders", true);
    }
    asio::awaitable<bool> reloadTerminalsFromEarlierHelper() override {
        co_return answer("reloadTerminalsFromEarlierHelper", true);
    }
    asio::awaitable<bool> disableForSetup(SetupCapability capability) override {
        co_return answer(call("disableForSetup", rawValue(capability)), true);
    }
    asio::awaitable<void> probeLocalNetwork() override {
        answer("probeLocalNetwork", true);
        co_return;
    }
    asio::awaitable<void> recheckPreparedFolders() override {
        answer("recheckPreparedFolders", true);
        co_return;
    }
    asio::awaitable<void> refreshTerminalTools() override {
        answer("refreshTerminalTools", true);
        co_return;
    }
    void openLoginItems() override { answer("openLoginItems", true); }
    std::optional<std::string> takeAccessError() override { return std::exchange(accessError, {}); }
    asio::awaitable<void> refreshStatus() override {
        answer("refreshStatus", true);
        co_return;
    }
    asio::awaitable<void> refreshNow() override {
        answer("refreshNow", true);
        if (!holdRefreshNow) co_return;
        Gate<std::monostate> gate;
        refreshes.push_back(gate);
        co_await awaitGate(gate);
    }

  private:
    static std::string call(std::string_view name, std::string_view argument) {
        return std::string(name) + "(" + std::string(argument) + ")";
    }
    static std::string_view paneName(SetupPermissionPane pane) {
        switch (pane) {
            case SetupPermissionPane::screenRecording:
                return "screenRecording";
            case SetupPermissionPane::accessibility:
                return "accessibility";
            case SetupPermissionPane::fullDiskAccess:
                return "fullDiskAccess";
            case SetupPermissionPane::privacyAndSecurity:
                return "privacyAndSecurity";
            case SetupPermissionPane::pasteboard:
                return "pasteboard";
        }
        return "";
    }
    bool answer(const std::string& name, bool byDefault) {
        calls.push_back(name);
        const auto scripted = script.find(name);
        return scripted == script.end() ? byDefault : scripted->second();
    }

    Published<bool> activity_{false};
};

}  // namespace corvane::host
