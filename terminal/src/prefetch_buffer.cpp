/*
 * Buffers events by id until they are taken, within limits on the number of entries and on total
 * bytes. append extends an entry with consecutive events or refuses the whole batch, take hands an
 * entry over and removes it, and retain drops the ids not listed.
 */
#include "corvane/terminal/prefetch_buffer.hpp"

#include <limits>

namespace corvane::terminal {

std::optional<TerminalPrefetchBuffer::Entry> TerminalPrefetchBuffer::entry(
    const std::string& id) const {
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

bool TerminalPrefetchBuffer::append(const std::vector<TerminalEvent>& events, const std::string& id,
                                    const std::string& epoch, std::uint64_t after) {
    // An empty batch succeeds without creating an entry or checking the epoch.
    if (events.empty()) return true;
    auto found = entries_.find(id);
    if (found != entries_.end()) {
        // A known id accepts only a batch of the same epoch that continues exactly where its
        // events end.
        if (found->second.epoch != epoch || found->second.position() != after) return false;
    } else if (static_cast<std::int64_t>(entries_.size()) >= maximumSessions_) {
        return false;
    }

    std::int64_t charge = 0;
    std::uint64_t running = after;
    for (const TerminalEvent& event : events) {
        // With after at 5 the events must be numbered 6, 7 and so on; the test for the maximum
        // keeps running + 1 from wrapping to zero.
        if (running == std::numeric_limits<std::uint64_t>::max() || event.position != running + 1)
            return false;
        running = event.position;
        std::size_t dataBytes = event.data ? event.data->size() : 0;
        // Compared against the room left, so that a huge event cannot overflow the charge.
        std::int64_t room = maximumBytes_ - charge;
        if (room < 0 || static_cast<std::uint64_t>(room) < dataBytes + eventOverheadBytes)
            return false;
        charge += static_cast<std::int64_t>(dataBytes) + eventOverheadBytes;
    }
    // The last check before anything is stored, so a refused batch leaves the buffer unchanged.
    if (charge > maximumBytes_ - bytes()) return false;

    Entry& stored = entries_[id];
    // found predates the insertion above, so it still tells a new entry from an existing one.
    if (found == entries_.end()) {
        stored.epoch = epoch;
        stored.basePosition = after;
    }
    stored.events.insert(stored.events.end(), events.begin(), events.end());
    stored.bytes += charge;
    return true;
}

std::optional<TerminalPrefetchBuffer::Entry> TerminalPrefetchBuffer::take(const std::string& id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
}

void TerminalPrefetchBuffer::retain(const std::set<std::string>& ids) {
    std::erase_if(entries_, [&](const auto& item) { return !ids.contains(item.first); });
}

std::int64_t TerminalPrefetchBuffer::bytes() const {
    std::int64_t total = 0;
    for (const auto& [id, entry] : entries_)
        total += entry.bytes;
    return total;
}

}  // namespace corvane::terminal
