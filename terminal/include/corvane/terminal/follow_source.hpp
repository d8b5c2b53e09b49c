// Where a phone's follow consumer reads a followed terminal's records from, without knowing the
// transport that carries them.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <stop_token>

#include "corvane/terminal/follow.hpp"

namespace corvane::terminal {

class TerminalFollowSource {
  public:
    virtual ~TerminalFollowSource() = default;
    // The next record, or nothing once the Mac ended the follow (and on every later call). A stop
    // of `task` while it waits ends the follow's reading with cancellation. Not to be called by
    // two tasks at once.
    virtual asio::awaitable<std::optional<TerminalFollowRecord>> next(
        std::stop_token task = {}) = 0;
    // Ends the follow from this side and releases what it holds; harmless when repeated.
    virtual void close() = 0;
};

}  // namespace corvane::terminal
