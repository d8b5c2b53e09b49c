// The headline state of a connection to a host, shared by the host app's home model and the
// phone side: a phase with its display text and an optional detail line; and the replacement rule
// that keeps a client to one current connection attempt.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/task.hpp"

namespace corvane::core {

enum class ConnectionPhase { notConfigured, locked, ready, connecting, connected, unavailable };

// The case name, as stored and sent.
std::string_view rawValue(ConnectionPhase phase);
std::optional<ConnectionPhase> connectionPhaseFromRawValue(std::string_view raw);
// The localized name shown beside the phase ("Not configured", "Connecting", …).
std::string displayName(ConnectionPhase phase);

struct EndpointStatus {
    ConnectionPhase phase = ConnectionPhase::notConfigured;
    std::string summary{};
    std::optional<std::string> detail{};

    friend bool operator==(const EndpointStatus&, const EndpointStatus&) = default;
};

// One current connection attempt at a time: a new attempt supersedes every earlier one, and stops
// of the current connection run one after another, so a new attempt can first wait for the stop
// of the connection it replaces. Used on its executor only.
class ConnectionReplacement {
  public:
    explicit ConnectionReplacement(asio::any_io_executor executor)
        : executor_(std::move(executor)) {}

    std::uint64_t attempt() const noexcept { return attempt_; }
    bool isStopping() const noexcept { return stopInFlight_.has_value(); }
    // Starts a new attempt; returns the stop in flight, if any, to wait for before connecting.
    std::optional<Task<void>> beginAttempt();
    bool isSuperseded(std::uint64_t attempt) const noexcept { return attempt != attempt_; }
    // Runs `operation` with the attempt number current now, once every stop requested before it
    // has finished; returns when it has run.
    asio::awaitable<void> stop(std::function<asio::awaitable<void>(std::uint64_t)> operation);

  private:
    asio::any_io_executor executor_;
    std::uint64_t attempt_ = 0;
    std::optional<Task<void>> stopInFlight_;
    std::uint64_t stopsRequested_ = 0;  // tells whether `stopInFlight_` is still a given stop
};

}  // namespace corvane::core
