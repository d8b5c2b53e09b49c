// One connection attempt to a host, as the transport library numbers it.
#pragma once

#include <cstdint>

#include "corvane/transport-bridge/client_policy.hpp"

namespace corvane::transport_bridge {

// Made only by the controller's begin calls. Only `token` crosses the library's interface after
// the begin; `route` stays with the caller.
struct HostAttempt {
    std::uint64_t token = 0;  // the library's number, from 1 up; 0 names no attempt
    ConnectionAttemptRoute route = ConnectionAttemptRoute::direct;

    bool operator==(const HostAttempt&) const = default;
};

}  // namespace corvane::transport_bridge
