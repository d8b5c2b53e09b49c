// The memory of the real corvane-service while it builds chart decks in the background: one, and
// then six, decks of a line chart of 10^6 points (a 14 MB CSV each) registered at once through
// corvane-terminal, each as an agent registers it. Each row starts the service anew on a fresh
// home, waits for its invitation and a quiet second, then registers the decks in parallel and
// lists them every 20 ms until each lists a revision (built). Counters: idle_MiB, the service's
// resident size before; peak_above_idle_MiB, its highest resident size (VmHWM) over that while it
// builds; kept_above_idle_MiB, what it holds once they are built; built_s, the time from the
// registrations to the last deck built; and peak_over_one_deck, the six decks' peak above idle
// over one deck's, measured in the same run. The budget: one deck's build at most 100 MB above
// idle, the background builds together at most 400 MB.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/resident_memory.hpp"
#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/platform/process.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int points = 1'000'000;
constexpr auto startLimit = std::chrono::seconds(60);
constexpr auto buildLimit = std::chrono::minutes(3);

double mebibytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The product folders of the service and the tool inside `home`.
std::vector<std::string> productEnvironment(const fs::path& home) {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "LANG=C.UTF-8",
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string()};
}

// The CSV of the chart: a point a row, its value a slow wave with noise.
const std::string& pointsCsv() {
    static const std::string csv = [] {
        std::string text = "x,load\n";
        text.reserve(15'000'000);
        unsigned noise = 12345;
        for (int i = 0; i < points; ++i) {
            noise = noise * 1103515245u + 12345u;
            text +=
                std::to_string(i) + ',' + std::to_string((i / 1000) % 97 + (noise >> 28)) + '\n';
        }
        return text;
    }();
    return csv;
}

void writeDeck(const fs::path& folder, int number) {
    fs::create_directories(folder / "data");
    std::ofstream(folder / "data" / "points.csv", std::ios::binary) << pointsCsv();
    std::ofstream(folder / "deck.md", std::ios::binary)
        << "---\ndeck: 1\ntitle: Points " << number
        << "\n---\n\n# Load\n\n```chart\n{\"type\":\"line\",\"data\":\"data/points.csv\","
           "\"x\":\"x\",\"y\":[\"load\"]}\n```\n";
}

process::RunResult tool(const fs::path& home, const std::vector<std::string>& words) {
    std::vector<std::string> arguments = {CORVANE_TERMINAL_PROGRAM};
    arguments.insert(arguments.end(), words.begin(), words.end());
    process::RunOptions options;
    options.environment = productEnvironment(home);
    options.timeout = std::chrono::seconds(60);
    options.maxOutputBytes = 16 << 20;
    return process::run(arguments, options);
}

// Waits for the line of the invitation on the service's standard output.
void awaitInvitation(process::Child& service) {
    const auto start = Clock::now();
    std::string text;
    while (text.find("corvane://") == std::string::npos || text.back() != '\n') {
        if (Clock::now() - start > startLimit) throw std::runtime_error("no invitation: " + text);
        pollfd ready{service.output().get(), POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t count = ::read(service.output().get(), buffer, sizeof buffer);
        if (count <= 0) throw std::runtime_error("the service ended: " + text);
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

struct Measured {
    double idle = 0;
    double peakAboveIdle = 0;
    double keptAboveIdle = 0;
    double builtSeconds = 0;
};

Measured buildDecks(int decks) {
    testing_support::TemporaryFolder home;
    std::vector<fs::path> folders;
    for (int i = 0; i < decks; ++i) {
        folders.push_back(home.path() / "decks" / ("points-" + std::to_string(i)));
        writeDeck(folders.back(), i);
    }
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    process::SpawnOptions options;
    options.environment = productEnvironment(home.path());
    options.output = process::Stream::pipe;
    process::Child service =
        process::Child::spawn({CORVANE_SERVICE_PROGRAM, "--port", "0"}, options);
    awaitInvitation(service);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string pid = std::to_string(service.pid());
    Measured measured;
    const std::size_t idle = testing_support::residentBytes(pid);
    measured.idle = mebibytes(idle);
    testing_support::resetPeakResident(pid);

    const auto start = Clock::now();
    std::vector<std::future<process::RunResult>> registrations;
    for (const fs::path& folder : folders)
        registrations.push_back(std::async(std::launch::async, [&home, folder] {
            return tool(home.path(), {"presentation", "register", folder.string()});
        }));
    for (auto& registration : registrations)
        if (!registration.get().status.succeeded())
            throw std::runtime_error("a registration failed");
    // Built once every deck lists a revision.
    for (;;) {
        if (Clock::now() - start > buildLimit) throw std::runtime_error("the decks were not built");
        const process::RunResult listed = tool(home.path(), {"presentation", "list"});
        std::size_t built = 0;
        for (std::size_t at = 0; (at = listed.output.find("\"revision\"", at)) != std::string::npos;
             ++at)
            if (listed.output.compare(at, 14, "\"revision\": \"\"") != 0 &&
                listed.output.compare(at, 13, "\"revision\":\"\"") != 0)
                ++built;
        if (built == folders.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    measured.builtSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    measured.peakAboveIdle = mebibytes(testing_support::peakResidentBytes(pid)) - measured.idle;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    measured.keptAboveIdle = mebibytes(testing_support::residentBytes(pid)) - measured.idle;
    service.terminate(std::chrono::seconds(30));
    return measured;
}

double oneDeckPeak = 0;

void chartDecksRegisteredAtOnce(benchmark::State& state) {
    const int decks = static_cast<int>(state.range(0));
    Measured measured;
    for (auto _ : state) {
        measured = buildDecks(decks);
        state.SetIterationTime(measured.builtSeconds);
    }
    if (decks == 1) oneDeckPeak = measured.peakAboveIdle;
    state.counters["idle_MiB"] = measured.idle;
    state.counters["peak_above_idle_MiB"] = measured.peakAboveIdle;
    state.counters["kept_above_idle_MiB"] = measured.keptAboveIdle;
    state.counters["built_s"] = measured.builtSeconds;
    if (oneDeckPeak > 0)
        state.counters["peak_over_one_deck"] = measured.peakAboveIdle / oneDeckPeak;
}

BENCHMARK(chartDecksRegisteredAtOnce)
    ->Arg(1)
    ->Arg(6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
