// The answers that agents wait for in their terminal sessions: typed into the session's agent
// once it has ended its turn, at most once each, and their handoff records removed once the
// agent has settled them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "corvane/platform/thread_pool.hpp"

namespace corvane::service {

class HostService;

class TerminalReplies {
  public:
    // Reaches the sessions and the delivery queue through `host`, which must outlive `stop`.
    explicit TerminalReplies(HostService& host);
    // Stops (see stop).
    ~TerminalReplies();
    TerminalReplies(const TerminalReplies&) = delete;
    TerminalReplies& operator=(const TerminalReplies&) = delete;

    // Offers the answers of session `sessionID` that no receipt has settled to its agent, oldest
    // first: one that was typed before is only looked up again, and one its agent cannot take
    // now waits for the next offer. Called when a phone's answer is stored and when the agent
    // ends a turn; queued, never waited for.
    void offer(const std::string& sessionID);
    // Removes the handoff record of the answer `responseID` in session `sessionID`, which the
    // agent's receipt has settled; queued after every offer made before.
    void settle(const std::string& sessionID, const std::string& responseID);

    // Lets the work running end, drops the work queued and takes no more. Call it while the
    // host's sessions still run. Safe to call twice.
    void stop();

  private:
    void deliver(const std::string& sessionID);
    void acknowledge(const std::string& sessionID, const std::string& responseID);

    HostService& host_;
    std::atomic<bool> stopping_ = false;
    // One task at a time, in the order they came: an offer and a settlement of the same answer
    // never overlap, so a settled answer is never typed again.
    ElasticThreadPool worker_{{.maxThreads = 1}};
};

}  // namespace corvane::service
