// The waits for the disk a test build logged (files::syncToDisk with CORVANE_TEST_SYNC_LOG), and
// how many of them ran one after another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing {

struct SyncWait {
    std::int64_t start = 0;  // microseconds of the steady clock
    std::int64_t end = 0;
    std::string path;
};

// The waits logged in `log` that `keep` accepts.
inline std::vector<SyncWait> loggedSyncWaits(const std::string& log,
                                             const std::function<bool(const SyncWait&)>& keep) {
    std::vector<SyncWait> waits;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        SyncWait wait;
        if (!(fields >> wait.start >> wait.end)) continue;
        std::getline(fields >> std::ws, wait.path);
        if (keep(wait)) waits.push_back(std::move(wait));
    }
    return waits;
}

// The most waits of `waits` that ran one after another: the longest run of waits each of which
// began after the one before it ended (waits side by side count once).
inline std::size_t waitsInSeries(std::vector<SyncWait> waits) {
    std::sort(waits.begin(), waits.end(),
              [](const SyncWait& a, const SyncWait& b) { return a.end < b.end; });
    std::size_t count = 0;
    std::int64_t lastEnd = INT64_MIN;
    for (const SyncWait& wait : waits)
        if (wait.start >= lastEnd) {
            ++count;
            lastEnd = wait.end;
        }
    return count;
}

}  // namespace corvane::testing
