// How the host-side exports of the input, clipboard and menu channels reach the running host.
#pragma once

#include <memory>

#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

// Runs `call` with the running host, without holding the process lock; the host sentence when
// none runs, and a failure of the call as its sentence.
template <class Call>
char* withCurrentHost(Call&& call) {
    try {
        std::shared_ptr<Server> host = currentHost();
        return call(*host);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
}

}  // namespace corvane::transport
