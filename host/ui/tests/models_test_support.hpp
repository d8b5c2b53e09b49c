// Small records for the view models' tests.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "corvane/host/setup_vocabulary.hpp"
#include "setup/setup_row_model.hpp"

namespace corvane::host::ui::models_test {

using Kind = SetupAction::Kind;

// Builds steps in one call and reduces action lists to their ids, so that tests compare plain
// strings. Fields not named here keep SetupStep's defaults.
inline SetupStep step(SetupStepID id, SetupStatus status, std::string summary = {},
                      std::vector<SetupAction> actions = {}) {
    SetupStep s;
    s.id = id;
    s.status = status;
    s.summary = std::move(summary);
    s.actions = std::move(actions);
    return s;
}

inline std::vector<std::string> ids(const std::vector<SetupAction>& actions) {
    std::vector<std::string> result;
    for (const SetupAction& action : actions)
        result.push_back(action.id());
    return result;
}

}  // namespace corvane::host::ui::models_test

namespace corvane::host::ui {
// GoogleTest finds PrintTo through the argument's namespace, so it has to stay beside MarkerKind
// and not in models_test.
inline void PrintTo(const MarkerKind& kind, std::ostream* out) {
    *out << "marker(" << static_cast<int>(kind.kind) << ", " << kind.number << ")";
}
}  // namespace corvane::host::ui
