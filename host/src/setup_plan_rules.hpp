// What the planner's files share: row tables as ordered (condition, row) lists where the first
// match wins, readiness look-ups, and the row builders of each step.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host/setup_plan.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/tool_preparation.hpp"
#include "setup_texts.hpp"

namespace corvane::host::setup_rules {

using ReadinessState = service_protocol::HostAccessReadinessState;
using Item = SetupInputs::ReadinessItem;

// One line of a table: when `when` holds, `make` builds the result.
template <class Result>
struct Rule {
    bool (*when)(const SetupInputs&);
    Result (*make)(const SetupInputs&);
};

inline bool otherwise(const SetupInputs&) {
    return true;
}

// The result of the first line whose condition holds; every table ends in `otherwise`.
template <class Result, std::size_t N>
Result firstMatch(const std::array<Rule<Result>, N>& table, const SetupInputs& inputs) {
    for (const Rule<Result>& rule : table)
        if (rule.when(inputs)) return rule.make(inputs);
    return table.back().make(inputs);
}

// Item `id` is present with state `state`.
inline bool itemIs(const SetupInputs& inputs, std::string_view id, ReadinessState state) {
    const Item* item = inputs.item(id);
    return item && item->state == state;
}
inline bool itemReady(const SetupInputs& inputs, std::string_view id) {
    return itemIs(inputs, id, ReadinessState::ready);
}
inline bool applied(const SetupInputs& inputs, SetupCapability capability) {
    return inputs.initialDefaultsApplied.contains(capability);
}
// The service is enabled and its endpoint ready: the feature rows are evaluated.
inline bool helperUp(const SetupInputs& inputs) {
    return inputs.service == ServiceRegistration::enabled &&
           inputs.connection == core::ConnectionPhase::ready;
}
inline bool anyClientConnected(const SetupInputs& inputs) {
    for (const auto& client : inputs.clients)
        if (client.connected) return true;
    return false;
}
// The steps that are optional: asking for them only recommends.
inline bool isOptionalStep(SetupStepID step) {
    return step == SetupStepID::localNetwork || step == SetupStepID::files ||
           step == SetupStepID::clipboard || step == SetupStepID::tools ||
           step == SetupStepID::agents;
}
// The readiness item of a terminal tool ("terminal-tool-tmux").
inline const Item* toolItem(const SetupInputs& inputs, terminal::TerminalToolRole role) {
    return inputs.item("terminal-tool-" + std::string(json::rawText(role)));
}
// The first integration of an agent's tool role.
inline const SetupIntegrationStatus* integrationOf(const SetupInputs& inputs,
                                                   terminal::TerminalToolRole role) {
    for (const SetupIntegrationStatus& integration : inputs.integrations)
        if (integration.provider == json::rawText(role)) return &integration;
    return nullptr;
}
// Some readiness id starts with "terminal-tool-".
bool hasToolItems(const SetupInputs& inputs);
// The readiness items of folders, in order, and the name a folder item shows.
std::vector<const Item*> folderItems(const SetupInputs& inputs);
std::string folderDisplayName(const Item& item, const SetupInputs& inputs);
bool isStandardFolderName(std::string_view name);

SetupStep emptyRow(SetupStepID id, SetupStatus status, std::string summary);

SetupStep serviceStep(const SetupInputs& inputs);
SetupStep iPhoneStep(const SetupInputs& inputs, const SetupPlan::DateFormatter& formatDate);
SetupStep terminalsStep(const SetupInputs& inputs);
SetupStep localNetworkStep(const SetupInputs& inputs);
SetupStep toolsStep(const SetupInputs& inputs);
SetupStep agentsStep(const SetupInputs& inputs);

}  // namespace corvane::host::setup_rules
