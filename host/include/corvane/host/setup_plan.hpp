// The setup planner: pure functions of one inputs snapshot. `steps` gives the rows of the setup
// list, one per planned step in their order, `checkmarks` which of them carry a checkmark, and
// `summary` the setup window's headline and status card with its banner. The predicates below
// are the one place where a step counts as done; the rows, the summary and the coordinator all
// ask them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/host/setup_inputs.hpp"
#include "corvane/host/setup_vocabulary.hpp"

namespace corvane::host {

// The steps this system's setup plans, in their order; setup_plan.cpp says why the others are
// left out.
inline constexpr std::array plannedSetupSteps{SetupStepID::service,      SetupStepID::terminals,
                                              SetupStepID::localNetwork, SetupStepID::tools,
                                              SetupStepID::agents,       SetupStepID::iPhone};

struct SetupPlan {
    SetupPlan() = delete;

    static bool isPlanned(SetupStepID step);
    // The first planned step at or after `step` in the order of all steps, none after the last.
    static std::optional<SetupStepID> plannedFrom(SetupStepID step);
    // Whether a button for this action can do anything on this system.
    static bool isOffered(const SetupAction& action);

    // Formats a moment (Unix seconds) for "Last used " texts.
    using DateFormatter = std::function<std::string(std::int64_t unixSeconds)>;
    // The moment as a medium date and a short time, in the current locale and time zone.
    static std::string lastUsedDate(std::int64_t unixSeconds);
    // The same in the given ICU locale and time zone ("en_US", "UTC").
    static std::string formatDate(std::int64_t unixSeconds, const char* locale,
                                  const std::string& timeZone);

    // The rows of the planned steps, in their order.
    static std::vector<SetupStep> steps(const SetupInputs& inputs,
                                        const DateFormatter& formatDate = lastUsedDate);

    // Whether the step needs nothing more from the owner.
    static bool isSatisfied(SetupStepID step, const SetupInputs& inputs);
    static bool screenRecordingGranted(const SetupInputs& inputs);
    static bool localNetworkReady(const SetupInputs& inputs);
    static bool standardFoldersReady(const SetupInputs& inputs);
    static bool providerReady(const SetupInputs& inputs);
    static bool agentsSetUp(const SetupInputs& inputs);
    // Whether the Codex tool is ready.
    static bool codexReady(const SetupInputs& inputs);
    // Where Codex's trust of Corvane's hooks stands, once Codex is registered.
    enum class CodexHookTrust {
        notAsked,           // Codex is not ready or not registered, or nothing is known yet
        trusted,            // Codex runs the hooks without asking
        awaitingAgreement,  // the owner has not agreed that Codex runs them without asking
        needsReview,        // agreed, but the trust could not be recorded: the owner gives it
                            // in Codex's own review
    };
    static CodexHookTrust codexHookTrust(const SetupInputs& inputs);
    static bool hasIntegrationConflict(const SetupInputs& inputs);
    // The service may restart without disturbing anybody.
    static bool automaticRestartAllowed(const SetupInputs& inputs);
    // The step's feature is off after the setup had its chance to switch it on.
    static bool isOffByChoice(SetupStepID step, const SetupInputs& inputs);
    struct ControlProgress {
        bool posting = false;
        bool menus = false;
    };
    static ControlProgress controlProgress(const SetupInputs& inputs);

    // Which steps carry a checkmark now, given the ones that did before.
    static std::set<SetupStepID> checkmarks(const std::vector<SetupStep>& steps,
                                            const std::set<SetupStepID>& previous,
                                            const SetupInputs& inputs);

    // The setup window's headline and card for the coordinator's phase.
    static SetupSummary summary(const std::vector<SetupStep>& steps, const SetupInputs& inputs,
                                const SetupPhase& phase);

    // Texts shared by rows, the summary and the window.
    static std::string startingSummary();
    static std::string updatingSummary();
    static std::string updatingDetail();
    static std::string helperFailureSummary();
    static std::string reinstallHint();
    static std::string permissionNotConfirmedHint();
    static std::string reloadingTerminalsBanner();
    static std::string reloadConfirmationMessage();
    static std::string reloadConfirmationTitle(std::int64_t terminals);
    static std::string terminalsRemainBanner(std::int64_t terminals);
    static std::string terminalsLostAccessBanner(std::int64_t terminals);
    static std::string notNowHint(SetupStepID step);
    // "A, B and C".
    static std::string naturalList(const std::vector<std::string>& items);
    static std::string restartConsequence(const SetupInputs& inputs, bool restarting);
    static std::string displayCount(std::int64_t displays);
    static std::string windowCount(std::int64_t windows);
    static std::string controlPaneName(int osMajorVersion);
    static std::string clientsSummary(const SetupInputs& inputs, bool namingIPhones);
};

}  // namespace corvane::host
