// For tests: the threads a request and its reply pass, from the steps the layer reports
// (stream_path.hpp), a wait until a client's loop has nothing left to do, and which of its loop's
// waits began by spinning.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/quic/stream_path.hpp"

namespace corvane::quic::test {

// Records the thread of every step of every stream and whether each endpoint's loop thread
// waits, for one client connection at a time. Endpoints report to it until they stop, so a test
// stops its endpoints (and joins the threads that use their streams) before the recorder goes.
class PathRecorder final : public detail::PathObserver {
  public:
    PathRecorder() { detail::observePaths(this); }
    ~PathRecorder() override { detail::observePaths(nullptr); }
    PathRecorder(const PathRecorder&) = delete;
    PathRecorder& operator=(const PathRecorder&) = delete;

    void step(const void* endpoint, bool server, std::int64_t stream,
              detail::StreamStep kind) override {
        std::lock_guard lock(mutex_);
        if (!server && client_ == nullptr) client_ = endpoint;
        steps_.push_back({server, stream, kind, std::this_thread::get_id()});
        changed_.notify_all();
    }
    void loopWaits(const void* endpoint, std::chrono::steady_clock::time_point until,
                   bool spinning) override {
        std::lock_guard lock(mutex_);
        loops_[endpoint] = until;
        spins_[endpoint].push_back(spinning);
        changed_.notify_all();
    }
    void loopWorks(const void* endpoint) override {
        std::lock_guard lock(mutex_);
        loops_[endpoint] = std::nullopt;
    }

    // Waits (up to 10 s) until the client's loop thread lent its loop with no timer due within
    // half a second, so that nothing but the test's next request can wake it. The client is the
    // first that took a step, so a test makes one exchange before it waits.
    bool waitUntilClientQuiet() {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            auto loop = loops_.find(client_);
            return client_ != nullptr && loop != loops_.end() && loop->second &&
                   *loop->second > std::chrono::steady_clock::now() + 500ms;
        });
    }

    // Waits (up to 10 s) until the host's (`server`) or the client's side of `stream` took `kind`.
    bool waitForStep(bool server, std::int64_t stream, detail::StreamStep kind) {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::any_of(steps_.begin(), steps_.end(), [&](const Step& step) {
                return step.server == server && step.stream == stream && step.kind == kind;
            });
        });
    }

    // Whether each wait of the client's loop thread so far began by spinning, in order.
    std::vector<bool> clientLoopSpins() {
        std::lock_guard lock(mutex_);
        auto found = spins_.find(client_);
        return found == spins_.end() ? std::vector<bool>{} : found->second;
    }

    // The threads that took the steps of a request and its reply on `stream`: the first of each
    // step in the order a request passes them, from the client's write to its read of the
    // reply; empty when a step is still missing after 10 s. A step is reported just after it
    // took effect, so another thread may act on it first: the reply may be read before its
    // arrival is reported, and the path is taken once every step is in.
    std::vector<std::thread::id> requestPath(std::int64_t stream) {
        using namespace std::chrono_literals;
        using detail::StreamStep;
        const std::pair<bool, StreamStep> order[] = {
            {false, StreamStep::written}, {false, StreamStep::sent},
            {true, StreamStep::received}, {true, StreamStep::accepted},
            {true, StreamStep::taken},    {true, StreamStep::written},
            {true, StreamStep::sent},     {false, StreamStep::received},
            {false, StreamStep::taken}};
        std::vector<std::thread::id> path;
        const auto tracePath = [&] {
            path.clear();
            for (const auto& [server, kind] : order) {
                const bool onServer = server;
                const StreamStep wanted = kind;
                auto found = std::find_if(steps_.begin(), steps_.end(), [&](const Step& step) {
                    return step.server == onServer && step.stream == stream && step.kind == wanted;
                });
                if (found == steps_.end()) return false;
                path.push_back(found->thread);
            }
            return true;
        };
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, tracePath)) return {};
        return path;
    }

  private:
    struct Step {
        bool server;
        std::int64_t stream;
        detail::StreamStep kind;
        std::thread::id thread;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    const void* client_ = nullptr;
    std::vector<Step> steps_;
    // Each endpoint's loop: waiting until the time, or working.
    std::map<const void*, std::optional<std::chrono::steady_clock::time_point>> loops_;
    std::map<const void*, std::vector<bool>> spins_;  // each endpoint's waits: spinning first
};

// The changes of thread along a path: the two crossings of the network and every hand-off
// between threads of one side.
inline int handOffs(const std::vector<std::thread::id>& path) {
    int changes = 0;
    for (std::size_t at = 1; at < path.size(); ++at)
        changes += path[at] != path[at - 1] ? 1 : 0;
    return changes;
}

}  // namespace corvane::quic::test
