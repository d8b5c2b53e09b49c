// Which way a client that shows a terminal catches up with a backlog of output sooner: feeding
// the pending bytes through its emulator, or restoring a checkpoint snapshot. Two smoothed
// throughputs, one per way, measured by the client on each feed and restore.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane::terminal {

struct TerminalDisplayCost {
    // Smaller samples are ignored: their timing says little.
    static constexpr std::int64_t minimumSampleBytes = 16384;
    // The weight of the newest sample in the moving average.
    static constexpr double newestSampleWeight = 0.3;

    double feedBytesPerSecond = 0;
    double restoreBytesPerSecond = 0;  // bytes of snapshot per second

    void recordFeed(std::int64_t bytes, std::chrono::nanoseconds duration);
    void recordRestore(std::int64_t bytes, std::chrono::nanoseconds duration);
    // Whether restoring the snapshot (absent: none) is expected to finish before feeding the
    // pending bytes; equal expected times keep feeding. A rate of 0 makes its way never finish.
    bool prefersSnapshot(std::int64_t pendingBytes,
                         std::optional<std::int64_t> snapshotBytes) const;

    bool operator==(const TerminalDisplayCost&) const = default;
};

}  // namespace corvane::terminal
