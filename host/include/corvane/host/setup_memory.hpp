// What the guided setup remembers across launches, in the app's user defaults: the steps put
// off, the checkmarks last shown, whether a run was under way and at which step, which features
// the first run already switched on, and whether the setup was ever completed. Sets of steps are
// stored as arrays of raw values sorted ascending; an empty set removes its key.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "corvane/core/agent_integration_installer.hpp"
#include "corvane/host/setup_vocabulary.hpp"
#include "corvane/platform/user_defaults.hpp"

namespace corvane::host {

namespace setup_keys {
inline constexpr std::string_view sequenceInProgress = "setupSequenceInProgress";
inline constexpr std::string_view interruptedStep = "setupInterruptedStep";
inline constexpr std::string_view deferredSteps = "setupDeferredSteps";
inline constexpr std::string_view confirmedCheckmarks = "setupConfirmedCheckmarks";
inline constexpr std::string_view initialSetupApplied = "initialSetupApplied";
inline constexpr std::string_view completedOnce = "setupCompletedOnce";
// The owner agreed, at the agents step, that Codex runs Corvane's hooks without asking.
inline constexpr std::string_view codexHooksAllowed =
    core::agent_integration_defaults::codexHooksAllowed;
}  // namespace setup_keys

// The setup's reads and writes of one user-defaults domain; it keeps nothing itself, so every
// read sees the domain as it is now. Each write stores only a changed value.
class SetupMemoryStore {
  public:
    explicit SetupMemoryStore(std::shared_ptr<UserDefaults> defaults = UserDefaults::standard())
        : defaults_(std::move(defaults)) {}

    // "initialDefault." followed by the capability's raw value.
    static std::string defaultKey(SetupCapability capability);

    std::set<SetupStepID> confirmedCheckmarks() const;
    void setConfirmedCheckmarks(const std::set<SetupStepID>& steps);
    std::set<SetupStepID> deferredSteps() const;
    void setDeferredSteps(const std::set<SetupStepID>& steps);
    // Whether a setup run is under way, and the step it was at.
    bool sequenceInProgress() const { return flag(setup_keys::sequenceInProgress); }
    void setSequenceInProgress(bool inProgress);
    std::optional<SetupStepID> interruptedStep() const;
    // Stores the step's raw value, or removes the key for none.
    void setInterruptedStep(std::optional<SetupStepID> step);
    std::set<SetupCapability> initialDefaultsApplied() const;
    // Whether the agent integrations may only be read: no initial default has reached them yet,
    // or the owner put the agents step off.
    bool agentIntegrationsReadOnly() const;
    // Whether the owner agreed, at the agents step, that Codex runs Corvane's hooks without
    // asking; disconnecting the agents takes the agreement back.
    bool codexHooksAllowed() const { return flag(setup_keys::codexHooksAllowed); }
    void setCodexHooksAllowed(bool allowed);

    UserDefaults& defaults() const { return *defaults_; }

  private:
    std::set<SetupStepID> steps(std::string_view key) const;
    void setSteps(std::string_view key, const std::set<SetupStepID>& steps);
    bool flag(std::string_view key) const { return defaults_->boolean(key).value_or(false); }

    std::shared_ptr<UserDefaults> defaults_;
};

// A flag read once, at its first use, and kept; safe against concurrent first use.
class LaunchFlag {
  public:
    explicit LaunchFlag(std::function<bool()> read) : read_(std::move(read)) {}
    bool value() const;

  private:
    std::function<bool()> read_;
    mutable std::once_flag once_;
    mutable bool value_ = false;
};

struct SetupMemory {
    SetupMemory() = delete;
    // Whether a setup run was under way when the app last ended: "setupSequenceInProgress" of
    // the standard defaults as this process first read it.
    static bool interruptedAtLaunch();
    // Whether the first run's defaults were applied ("initialSetupApplied" or
    // "initialDefault.agents").
    static bool initialSetupApplied(const UserDefaults& defaults = *UserDefaults::standard());
};

}  // namespace corvane::host
