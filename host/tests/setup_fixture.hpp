// Inputs for the planner's tests: a helper that is up, with the readiness items a Linux service
// reports, changed per case by the tests.
#pragma once

#include <string>
#include <vector>

#include "corvane/host/setup_plan.hpp"

namespace corvane::host {

// Readable failures of whole rows.
inline void PrintTo(const SetupStep& row, std::ostream* out) {
    *out << "{" << row.id << ", " << row.status << ", \"" << row.summary << "\", detail "
         << row.detail.value_or("-") << ", actions [";
    for (const SetupAction& action : row.actions)
        *out << action << " ";
    *out << "], help [";
    for (const SetupAction& action : row.help)
        *out << action << " ";
    *out << "], " << row.subitems.size() << " sub-items, prompt " << row.prompt.value_or("-")
         << "}";
}

}  // namespace corvane::host

namespace corvane::host::setup_test {

using ReadinessState = service_protocol::HostAccessReadinessState;

inline SetupInputs::ReadinessItem item(std::string id, ReadinessState state, std::string title = {},
                                       std::string detail = {}) {
    return {std::move(id), std::move(title), state, std::move(detail)};
}

inline service_protocol::AuthorizedClientSnapshot client(std::string id, bool connected,
                                                         std::int64_t lastSeenUnix = 0) {
    service_protocol::AuthorizedClientSnapshot client;
    client.id = id;
    client.name = "iPhone " + id;
    client.connected = connected;
    client.lastSeenUnix = lastSeenUnix;
    return client;
}

// Installed, the service enabled and ready, nothing requested, no readiness items.
inline SetupInputs upInputs() {
    SetupInputs in;
    in.installedInApplications = true;
    in.service = ServiceRegistration::enabled;
    in.connection = core::ConnectionPhase::ready;
    in.connectedClientsKnown = true;
    in.homeFolderName = "ada";
    in.osMajorVersion = 6;
    return in;
}

inline void setItem(SetupInputs& in, const std::string& id, ReadinessState state,
                    std::string detail = {}, std::string title = {}) {
    for (auto& existing : in.readiness)
        if (existing.id == id) {
            existing.state = state;
            existing.detail = std::move(detail);
            if (!title.empty()) existing.title = std::move(title);
            return;
        }
    in.readiness.push_back(item(id, state, std::move(title), std::move(detail)));
}

// A fixed date text, so rows do not depend on the machine's locale.
inline std::string fixedDate(std::int64_t unixSeconds) {
    return "@" + std::to_string(unixSeconds);
}

inline SetupStep rowOf(const SetupInputs& in, SetupStepID id) {
    for (SetupStep& row : SetupPlan::steps(in, fixedDate))
        if (row.id == id) return row;
    return {};
}

}  // namespace corvane::host::setup_test
