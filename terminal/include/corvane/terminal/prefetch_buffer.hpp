// Journal events of other terminals fetched ahead of time on a client, kept per session as one
// contiguous run of one epoch within a session count and a byte budget. It never drops events on
// its own: a batch that does not fit is refused whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {

class TerminalPrefetchBuffer {
  public:
    // What each event costs on top of its data.
    static constexpr std::int64_t eventOverheadBytes = 128;

    struct Entry {
        std::string epoch;
        std::uint64_t basePosition = 0;  // the first event's position is basePosition + 1
        std::vector<TerminalEvent> events;
        std::int64_t bytes = 0;

        // The last event's position, or basePosition without events.
        std::uint64_t position() const {
            return events.empty() ? basePosition : events.back().position;
        }
        bool operator==(const Entry&) const = default;
    };

    TerminalPrefetchBuffer(std::int64_t maximumSessions, std::int64_t maximumBytes)
        : maximumSessions_(maximumSessions), maximumBytes_(maximumBytes) {}

    std::optional<Entry> entry(const std::string& id) const;
    // Adds a batch that continues the session's run right after `after`; false, with nothing
    // changed, when the epoch differs, the batch is not contiguous or a limit would be exceeded.
    bool append(const std::vector<TerminalEvent>& events, const std::string& id,
                const std::string& epoch, std::uint64_t after);
    std::optional<Entry> take(const std::string& id);
    // Keeps only the entries of these sessions.
    void retain(const std::set<std::string>& ids);
    void reset() { entries_.clear(); }

    // The bytes charged across all entries.
    std::int64_t bytes() const;
    std::int64_t maximumSessions() const { return maximumSessions_; }
    std::int64_t maximumBytes() const { return maximumBytes_; }

  private:
    std::map<std::string, Entry> entries_;
    std::int64_t maximumSessions_;
    std::int64_t maximumBytes_;
};

// How far a follower has to get: an epoch and a journal position.
struct TerminalCatchUpTarget {
    std::string epoch;
    std::uint64_t position = 0;

    bool reached(const std::optional<std::string>& currentEpoch,
                 std::uint64_t currentPosition) const {
        return currentEpoch == epoch && currentPosition >= position;
    }
    bool operator==(const TerminalCatchUpTarget&) const = default;
};

}  // namespace corvane::terminal
