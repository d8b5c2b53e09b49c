/*
 * Translates connection phases to and from text, and keeps the stops of successive connection
 * attempts in order. beginAttempt numbers a new attempt and hands back the stop still in flight,
 * if there is one. Each call of stop chains its operation behind the stop before it, so two
 * operations do not overlap.
 */
#include "corvane/core/connection_phase.hpp"

#include <array>
#include <utility>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::core {
namespace {

struct PhaseNames {
    ConnectionPhase phase;
    std::string_view raw;
    std::string_view display;
};

// rawValue and displayName use the phase's numeric value as an index, so the rows must stay in
// enumerator order.
constexpr std::array<PhaseNames, 6> phaseNames{{
    {ConnectionPhase::notConfigured, "notConfigured", sentences::phaseNotConfigured},
    {ConnectionPhase::locked, "locked", sentences::phaseLocked},
    {ConnectionPhase::ready, "ready", sentences::phaseReady},
    {ConnectionPhase::connecting, "connecting", sentences::phaseConnecting},
    {ConnectionPhase::connected, "connected", sentences::phaseConnected},
    {ConnectionPhase::unavailable, "unavailable", sentences::phaseUnavailable},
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
    return localized(sentences::table, phaseNames[static_cast<std::size_t>(phase)].display);
}

std::optional<Task<void>> ConnectionReplacement::beginAttempt() {
    ++attempt_;
    return stopInFlight_;
}

namespace {

asio::awaitable<void> stopAfter(std::optional<Task<void>> previous,
                                std::function<asio::awaitable<void>(std::uint64_t)> operation,
                                std::uint64_t attempt) {
    if (previous) {
        try {
            co_await previous->result();
        } catch (...) {
            // the earlier stop's own caller hears of its failure
        }
    }
    co_await operation(attempt);
}

}  // namespace

asio::awaitable<void> ConnectionReplacement::stop(
    std::function<asio::awaitable<void>(std::uint64_t)> operation) {
    // attempt_ is read before the wait for the earlier stop, so the operation gets the number
    // current now even if beginAttempt raises it meanwhile.
    const Task<void> task =
        Task<void>::spawn(executor_, stopAfter(stopInFlight_, std::move(operation), attempt_));
    stopInFlight_ = task;
    const std::uint64_t mine = ++stopsRequested_;
    // The failure is held back so that the slot is tidied on both outcomes before the caller sees
    // it.
    std::exception_ptr failure;
    try {
        co_await task.result();
    } catch (...) {
        failure = std::current_exception();
    }
    // If stop A took number 1 and stop B number 2, A finishes to find the counter at 2 and leaves
    // B's task alone.
    if (stopsRequested_ == mine) stopInFlight_.reset();  // a later stop is left in place
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::core
