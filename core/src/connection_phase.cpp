#include "corvane/core/connection_phase.hpp"

#include <array>
#include <utility>

#include "corvane/platform/localization.hpp"

namespace corvane::core {
namespace {

struct PhaseNames {
    ConnectionPhase phase;
    std::string_view raw;
    std::string_view display;
};

constexpr std::array<PhaseNames, 6> phaseNames{{
    {ConnectionPhase::notConfigured, "notConfigured", "Not configured"},
    {ConnectionPhase::locked, "locked", "Locked"},
    {ConnectionPhase::ready, "ready", "Ready"},
    {ConnectionPhase::connecting, "connecting", "Connecting"},
    {ConnectionPhase::connected, "connected", "Connected"},
    {ConnectionPhase::unavailable, "unavailable", "Unavailable"},
}};

}  // namespace

std::string_view rawValue(ConnectionPhase phase) {
    return phaseNames[static_cast<std::size_t>(phase)].raw;
}

std::optional<ConnectionPhase> connectionPhaseFromRawValue(std::string_view raw) {
    for (const PhaseNames& names : phaseNames)
        if (names.raw == raw) return names.phase;
    return std::nullopt;
}

std::string displayName(ConnectionPhase phase) {
    return localized("CorvaneCore", phaseNames[static_cast<std::size_t>(phase)].display);
}

}  // namespace corvane::core
