// The threads a stream's bytes pass through, for tests that count the thread hand-offs of a
// request: the layer reports each step of a stream's bytes on the thread that takes the step, and
// each time an endpoint's loop thread begins to wait for work. Nothing is reported, and nothing
// is spent beyond one atomic load, until a test installs an observer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane::quic::detail {

enum class StreamStep {
    written,   // the application's bytes or end went into the stream
    sent,      // a packet took some of them, or the end, towards the peer
    received,  // bytes or the end of the peer's came in
    accepted,  // the peer's stream was handed over: to acceptStream, or to an answer on the loop
    taken,     // the application took bytes or the end of the peer's
    released,  // both sides of the stream are done and ngtcp2 let it go
};

class PathObserver {
  public:
    virtual ~PathObserver() = default;
    // On the thread that took the step. `endpoint` tells the endpoints of a process apart.
    virtual void step(const void* endpoint, bool server, std::int64_t stream, StreamStep step) = 0;
    // On an endpoint's loop thread as it lends the loop and waits for work, until `until` at the
    // latest (time_point::max(): no timer), watching for it by spinning first or not, and as it
    // takes the loop back to work.
    virtual void loopWaits(const void* endpoint, std::chrono::steady_clock::time_point until,
                           bool spinning) = 0;
    virtual void loopWorks(const void* endpoint) = 0;
};

inline std::atomic<PathObserver*> pathObserver{nullptr};

// Installs `observer` for every endpoint of the process (nullptr removes it); the caller keeps
// it alive until it is removed and every endpoint it watched has stopped.
inline void observePaths(PathObserver* observer) {
    pathObserver.store(observer, std::memory_order_release);
}

inline PathObserver* pathObserverNow() {
    return pathObserver.load(std::memory_order_acquire);
}

}  // namespace corvane::quic::detail
