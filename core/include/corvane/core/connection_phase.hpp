// The headline state of a connection to a host, shared by the host app's home model and the
// phone side: a phase with its display text and an optional detail line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

enum class ConnectionPhase { notConfigured, locked, ready, connecting, connected, unavailable };

// The case name, as stored and sent.
std::string_view rawValue(ConnectionPhase phase);
std::optional<ConnectionPhase> connectionPhaseFromRawValue(std::string_view raw);
// The localized name shown beside the phase ("Not configured", "Connecting", …).
std::string displayName(ConnectionPhase phase);

struct EndpointStatus {
    ConnectionPhase phase = ConnectionPhase::notConfigured;
    std::string summary;
    std::optional<std::string> detail;

    friend bool operator==(const EndpointStatus&, const EndpointStatus&) = default;
};

}  // namespace corvane::core
