// Runs a controller operation from a test thread and waits for its result.
#pragma once

#include <asio/awaitable.hpp>

#include "corvane/platform/actor.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge::testing {

template <class T>
T runOnController(asio::awaitable<T> operation) {
    return runBlocking(TransportController::shared().executor(), std::move(operation));
}

// The sentence of what `operation` threw, or "no error".
template <class T>
std::string failureOf(asio::awaitable<T> operation) {
    try {
        runOnController(std::move(operation));
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace corvane::transport_bridge::testing
