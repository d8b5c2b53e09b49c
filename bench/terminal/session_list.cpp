// The session list as a phone recomputes it at every keystroke of a search: 256 records, a
// search text that matches some names, folders and provider titles, sorted by name (the
// file-browser order, through the locale's collation).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "corvane/terminal/session_list.hpp"

namespace {

using corvane::terminal::ReferenceDate;
using corvane::terminal::TerminalProvider;
using corvane::terminal::TerminalSession;
using corvane::terminal::TerminalSessionFilter;
using corvane::terminal::TerminalSessionList;
using corvane::terminal::TerminalSessionSort;

// Names, folders and providers cycle with different periods: project every 6 records, provider
// every 3, worktree every 17. Since 3 divides 6, a project keeps one provider, so each "Billing"
// record (index 2, 8, 14 and so on) is a shell session.
std::vector<TerminalSession> benchmarkSessions() {
    constexpr int count = 256;
    const TerminalProvider providers[] = {TerminalProvider::codex, TerminalProvider::claude,
                                          TerminalProvider::shell};
    const char* projects[] = {"api", "web-client", "Billing", "infra", "docs", "Mobile App"};
    std::vector<TerminalSession> sessions;
    for (int index = 0; index < count; ++index) {
        // Holds the 36 characters of a UUID's text and the closing null. The index is padded to
        // the 12 digits of the last group, so 7 ends in 000000000007.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", index);
        const std::string project = projects[index % 6];
        sessions.push_back(TerminalSession::make(
            id, "me", project + " build " + std::to_string(index), providers[index % 3],
            "/Users/me/Projects/" + project + "/worktree-" + std::to_string(index % 17), {120, 40},
            ReferenceDate{800'000'000.0 + index}));
    }
    return sessions;
}

void BM_SessionsSearchByName(benchmark::State& state) {
    const std::vector<TerminalSession> sessions = benchmarkSessions();
    const std::map<std::string, ReferenceDate> lastUsedAt;
    // Records 7 ("web-client") and 3 ("infra") have no "bil" in their name or folder.
    const std::vector<std::string> preserving = {sessions[7].id, sessions[3].id};
    std::size_t shown = 0;
    for (auto _ : state) {
        // "bil" occurs as typed in "Mobile App" (42 records, index 5 to 251) and, but for its
        // capital, in "Billing" (43 records, index 2 to 254).
        auto listed =
            TerminalSessionList::sessions(sessions, "bil", "", TerminalSessionFilter::all,
                                          TerminalSessionSort::name, lastUsedAt, preserving);
        shown = listed.size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["shown"] = static_cast<double>(shown);
    // Counts the 256 records searched in each pass, not the ones shown.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sessions.size()));
}
BENCHMARK(BM_SessionsSearchByName)->Unit(benchmark::kMicrosecond);

}  // namespace
