/*
 * Keeps the progress of the setup in the user defaults, so that it outlasts the process. The
 * setters read the stored value first and write only on a difference, and steps are stored by raw
 * value so that the enum's numbering can change. SetupMemory holds the one value that must not
 * follow later writes: whether the last run left a sequence unfinished.
 */
#include "corvane/host/setup_memory.hpp"

#include <vector>

namespace corvane::host {

std::string SetupMemoryStore::defaultKey(SetupCapability capability) {
    return "initialDefault." + std::string(rawValue(capability));
}

std::set<SetupStepID> SetupMemoryStore::steps(std::string_view key) const {
    std::set<SetupStepID> steps;
    // A missing key reads as no steps, and a stored name that matches no known step is skipped
    // rather than failing the whole list.
    for (const std::string& raw : defaults_->strings(key).value_or(std::vector<std::string>{}))
        if (const auto step = setupStepFromRawValue(raw)) steps.insert(*step);
    return steps;
}

void SetupMemoryStore::setSteps(std::string_view key, const std::set<SetupStepID>& steps) {
    // this-> is needed because the parameter hides the method of the same name.
    if (steps == this->steps(key)) return;
    if (steps.empty()) {
        defaults_->remove(key);
        return;
    }
    // Sorts by stored name, so the same set gives the same list whatever order the enum has.
    std::set<std::string> sorted;
    for (SetupStepID step : steps)
        sorted.emplace(rawValue(step));
    defaults_->set(key, std::vector<std::string>(sorted.begin(), sorted.end()));
}

std::set<SetupStepID> SetupMemoryStore::confirmedCheckmarks() const {
    return steps(setup_keys::confirmedCheckmarks);
}
void SetupMemoryStore::setConfirmedCheckmarks(const std::set<SetupStepID>& steps) {
    setSteps(setup_keys::confirmedCheckmarks, steps);
}
std::set<SetupStepID> SetupMemoryStore::deferredSteps() const {
    return steps(setup_keys::deferredSteps);
}
void SetupMemoryStore::setDeferredSteps(const std::set<SetupStepID>& steps) {
    setSteps(setup_keys::deferredSteps, steps);
}

void SetupMemoryStore::setSequenceInProgress(bool inProgress) {
    // The stored value is an optional, so a missing key differs from false too, and the first call
    // with false writes it.
    if (defaults_->boolean(setup_keys::sequenceInProgress) != inProgress)
        defaults_->set(setup_keys::sequenceInProgress, inProgress);
}

std::optional<SetupStepID> SetupMemoryStore::interruptedStep() const {
    const std::optional<std::string> stored = defaults_->string(setup_keys::interruptedStep);
    if (!stored) return std::nullopt;
    return setupStepFromRawValue(*stored);
}

void SetupMemoryStore::setInterruptedStep(std::optional<SetupStepID> step) {
    const auto stored = defaults_->string(setup_keys::interruptedStep);
    if (!step) {
        if (stored) defaults_->remove(setup_keys::interruptedStep);
        return;
    }
    if (stored == rawValue(*step)) return;
    defaults_->set(setup_keys::interruptedStep, json::MutableValue(rawValue(*step)));
}

std::set<SetupCapability> SetupMemoryStore::initialDefaultsApplied() const {
    // The overall flag stands for every capability; without it, each one needs its own
    // "initialDefault." key.
    const bool all = flag(setup_keys::initialSetupApplied);
    std::set<SetupCapability> applied;
    for (SetupCapability capability : allSetupCapabilities)
        if (all || flag(defaultKey(capability))) applied.insert(capability);
    return applied;
}

// Stays true until the overall setup or the agents default has been applied, and is true again
// whenever the agents step is deferred.
bool SetupMemoryStore::agentIntegrationsReadOnly() const {
    if (!flag(setup_keys::initialSetupApplied) && !flag(defaultKey(SetupCapability::agents)))
        return true;
    return deferredSteps().contains(SetupStepID::agents);
}

void SetupMemoryStore::setCodexHooksAllowed(bool allowed) {
    // A refusal is stored by removing the key, so "never asked" and "not allowed" read the same.
    if (flag(setup_keys::codexHooksAllowed) == allowed) return;
    if (allowed)
        defaults_->set(setup_keys::codexHooksAllowed, true);
    else
        defaults_->remove(setup_keys::codexHooksAllowed);
}

bool LaunchFlag::value() const {
    // Concurrent first callers wait for a single read. If read_ throws, the flag stays unset and
    // the next call tries again.
    std::call_once(once_, [this] { value_ = read_(); });
    return value_;
}

// The first call fixes the answer for the rest of the process, so it has to come before this run
// writes sequenceInProgress; otherwise it reports this run's own flag.
bool SetupMemory::interruptedAtLaunch() {
    static const LaunchFlag flag([] {
        return UserDefaults::standard()->boolean(setup_keys::sequenceInProgress).value_or(false);
    });
    return flag.value();
}

bool SetupMemory::initialSetupApplied(const UserDefaults& defaults) {
    return defaults.boolean(setup_keys::initialSetupApplied).value_or(false) ||
           defaults.boolean(SetupMemoryStore::defaultKey(SetupCapability::agents)).value_or(false);
}

}  // namespace corvane::host
