// The terminal output journal: appending coloured output beside its two parts alone (feeding the
// emulator, and encoding and writing the lines), and reopening a session from a large checkpoint
// and a nearly full journal. The counters give each rate in MB/s and the ratio of the append to
// the sum of its parts' times.
//
// compactionOnCaller: a session at 80 by 24 with a full scrollback of build-log lines (a
// checkpoint of about 29.6 MB), compacted while output goes on. Counters: the caller's own time
// in the appends that start a compaction (the state's capture), beside a checkpoint saved in the
// caller's time (encoding and writing included) and beside the capture and encoding alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/journal.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::Bytes;
using corvane::terminal::TerminalEmulator;
using corvane::terminal::TerminalEvent;
using corvane::terminal::TerminalJournal;
using corvane::terminal::TerminalPolicy;
using corvane::terminal::TerminalSize;
using Clock = std::chrono::steady_clock;

// Holds one folder under the system's temporary directory from construction to destruction. The
// benchmarks keep journals and descriptors in inner scopes, or declare them after the folder, so
// these are gone before the destructor removes the tree beneath them.
class BenchFolder {
  public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "corvane-journal-bench-XXXXXX");
        // mkdtemp overwrites the six X's in the buffer it is given, which is why the pattern is a
        // mutable string and why it holds the real folder name afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~BenchFolder() {
        // The overload that takes an error code keeps a failed removal from throwing out of a
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Output events of at most 128 KiB of coloured text, numbered from 1.
std::vector<TerminalEvent> colouredOutput(std::size_t totalBytes) {
    std::string text;
    // Whole lines are added until the target is reached, so the text may pass it by less than one
    // line. For 8 MiB that gives 64 full events of 128 KiB and usually a short one with the rest.
    for (int line = 0; text.size() < totalBytes; ++line)
        text += "\x1b[3" + std::to_string(line % 8) + "mline " + std::to_string(line) +
                " \x1b[1mbold\x1b[0m \xe4\xb8\xad\xe6\x96\x87 " +
                std::string(static_cast<std::size_t>(20 + line % 50), 'x') + "\r\n";
    std::vector<TerminalEvent> events;
    const auto chunk = static_cast<std::size_t>(TerminalPolicy::maximumOutputEventBytes);
    // The cuts fall at byte offsets whatever stands there, so an escape sequence or a three-byte
    // character may begin in one event and end in the next.
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        const std::string part = text.substr(at, chunk);
        events.push_back({events.size() + 1, TerminalEvent::Kind::output,
                          Bytes(part.begin(), part.end()), std::nullopt, std::nullopt});
    }
    return events;
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Runs the same events through three consumers in turn, with a new journal, emulator and file in
// each iteration, so that no state carries over between runs. The three times are summed over the
// iterations and divided only at the end.
void appendBesideFeedAndWrite(benchmark::State& state) {
    const std::vector<TerminalEvent> events = colouredOutput(8 * 1024 * 1024);
    double outputBytes = 0;
    for (const TerminalEvent& event : events)
        outputBytes += static_cast<double>(event.data->size());
    double appendTime = 0, feedTime = 0, writeTime = 0;
    for (auto _ : state) {
        BenchFolder folder;
        {
            TerminalJournal journal(folder.path() / "session", "bench", {80, 24});
            const auto start = Clock::now();
            for (const TerminalEvent& event : events)
                journal.append(event);
            const double elapsed = seconds(Clock::now() - start);
            appendTime += elapsed;
            // With manual timing the library takes this value as the iteration's time. Only the
            // append loop counts towards it; the two parts are timed for the counters alone.
            state.SetIterationTime(elapsed);
        }
        {
            TerminalEmulator emulator({80, 24});
            const auto start = Clock::now();
            for (const TerminalEvent& event : events)
                emulator.apply(event);
            feedTime += seconds(Clock::now() - start);
        }
        {
            const fs::path file = folder.path() / "lines.jsonl";
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::size_t written = 0;
            const auto start = Clock::now();
            for (const TerminalEvent& event : events) {
                std::string line = corvane::json::encode(event);
                line.push_back('\n');
                // The offset is kept by hand because ftruncate does not move the descriptor's own
                // position. A plain write after the truncation would go on from the old position
                // and leave a hole at the start of the file.
                if (::pwrite(fd, line.data(), line.size(), static_cast<off_t>(written)) < 0) break;
                written += line.size();
                // Empties the file at the journal's own compaction limit, so it stays about as
                // small as a compacted journal. No checkpoint is made here, so whatever a
                // compaction costs falls on the append's side of the ratio.
                if (written >= static_cast<std::size_t>(TerminalJournal::compactionBytes)) {
                    if (::ftruncate(fd, 0) != 0) break;
                    written = 0;
                }
            }
            writeTime += seconds(Clock::now() - start);
            ::close(fd);
        }
    }
    // Each rate divides the bytes of all runs by the summed time, in decimal megabytes: 3 runs of
    // about 8.39 MB in 0.25 s in total give about 100.7.
    const double runs = static_cast<double>(state.iterations());
    state.counters["append_MBps"] = outputBytes * runs / appendTime / 1e6;
    state.counters["feed_MBps"] = outputBytes * runs / feedTime / 1e6;
    state.counters["write_MBps"] = outputBytes * runs / writeTime / 1e6;
    // A value of 1 means that the append costs as much as its two parts done separately; anything
    // above that is the journal's own overhead.
    state.counters["append_over_parts"] = appendTime / (feedTime + writeTime);
    state.SetBytesProcessed(static_cast<std::int64_t>(outputBytes * runs));
}
BENCHMARK(appendBesideFeedAndWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes one session to disk, closes it by leaving the inner scope, and then opens it again in
// each iteration. Nothing is appended in the loop, and the journal's destruction at the end of the
// body is part of the measured time.
void reopenFromLargeCheckpoint(benchmark::State& state) {
    BenchFolder folder;
    const fs::path session = folder.path() / "session";
    std::size_t checkpointBytes = 0;
    {
        // A full scrollback of wide coloured rows, checkpointed, then just under 2 MiB of lines.
        TerminalJournal journal(session, "bench", {200, 50});
        // Counted here because the rows go straight to the emulator while the later events go
        // through the journal, and both must form one rising sequence.
        std::uint64_t position = 0;
        std::string text;
        // The foreground changes with each line and the background after eight, so 64 lines go
        // through all pairs of the eight colours. The longest row shows 190 characters ("row 16999
        // " and 180 letters), so none wraps at 200 columns.
        for (int line = 0; line < 17'000; ++line)
            text += "\x1b[3" + std::to_string(line % 8) + ";4" + std::to_string((line / 8) % 8) +
                    "mrow " + std::to_string(line) + "\x1b[1m " +
                    std::string(180, 'a' + line % 26) + "\x1b[0m\r\n";
        const auto chunk = static_cast<std::size_t>(TerminalPolicy::maximumOutputEventBytes);
        for (std::size_t at = 0; at < text.size(); at += chunk) {
            const std::string part = text.substr(at, chunk);
            // Goes past the journal's append, so these rows reach the disk through the checkpoint
            // saved below and not as journal lines.
            journal.emulator().apply({++position, TerminalEvent::Kind::output,
                                      Bytes(part.begin(), part.end()), std::nullopt, std::nullopt});
        }
        journal.saveCheckpoint();
        checkpointBytes = fs::file_size(session / "checkpoint.json");
        std::size_t journalBytes = 0;
        for (const TerminalEvent& event : colouredOutput(1'400'000)) {
            TerminalEvent next = event;
            // The events come numbered from 1, but the emulator already stands at the last row's
            // position, so they are renumbered to follow it.
            next.position = ++position;
            // The encoded size with its newline is added before the test, so the event that would
            // reach the compaction limit is not appended. A compaction here would take away the
            // long journal that the reopening is meant to read.
            journalBytes += corvane::json::encode(next).size() + 1;
            if (journalBytes >= static_cast<std::size_t>(TerminalJournal::compactionBytes)) break;
            journal.append(next);
        }
    }
    const std::size_t journalBytes = fs::file_size(session / "journal.jsonl");
    for (auto _ : state) {
        TerminalJournal journal(session, "bench", {80, 24});
        benchmark::DoNotOptimize(journal.position());
    }
    state.counters["checkpoint_file_bytes"] = static_cast<double>(checkpointBytes);
    state.counters["journal_file_bytes"] = static_cast<double>(journalBytes);
}
BENCHMARK(reopenFromLargeCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);

// Output events of build-log lines, as many as make `totalBytes`, numbered from `first`.
std::vector<TerminalEvent> buildLogOutput(std::size_t totalBytes, std::uint64_t first,
                                          std::size_t& line) {
    std::string text;
    while (text.size() < totalBytes) {
        text += "line " + std::to_string(line) + " compiling module_" + std::to_string(line % 97) +
                ".cpp with flags -O2 -g -Wall\r\n";
        // The counter belongs to the caller, so a second call goes on with the next line number
        // instead of starting the log again.
        ++line;
    }
    std::vector<TerminalEvent> events;
    constexpr std::size_t chunk = 16 * 1024;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        const std::string part = text.substr(at, chunk);
        events.push_back({first + events.size(), TerminalEvent::Kind::output,
                          Bytes(part.begin(), part.end()), std::nullopt, std::nullopt});
    }
    return events;
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Each round first appends a share of the output and times the appends that start a compaction,
// then measures the same work done directly: the capture, the encoding, and a whole checkpoint
// save.
void compactionOnCaller(benchmark::State& state) {
    BenchFolder folder;
    TerminalJournal journal(folder.path() / "session", "bench", {80, 24});
    std::size_t line = 0;
    // A full scrollback first, fed to the emulator alone.
    for (const TerminalEvent& event : buildLogOutput(2'200'000, 1, line))
        journal.emulator().apply(event);
    // Numbered from the journal's position after the emulator was fed, so that the appended events
    // follow the scrollback without a gap.
    const std::vector<TerminalEvent> more =
        buildLogOutput(12 * 1024 * 1024, journal.position() + 1, line);
    double captureTime = 0, startTime = 0, encodeTime = 0, syncTime = 0, stateBytes = 0;
    std::size_t starts = 0, rounds = 0, next = 0;
    for (auto _ : state) {
        // The caller's time in appends that start a compaction.
        const std::size_t end = std::min(more.size(), next + more.size() / 4);
        // A round takes a quarter of the events and `next` carries over to the following one: of
        // 769 events, rounds of 192 (3 MiB) leave one unused. More than four iterations would run
        // out of output.
        for (; next < end; ++next) {
            const bool before = journal.compacting();
            const auto start = Clock::now();
            journal.append(more[next]);
            const auto elapsed = Clock::now() - start;
            // A start shows as a change from not compacting to compacting across one append.
            // Appends made while a compaction is already running are left out of the sum.
            if (!before && journal.compacting()) {
                startTime += milliseconds(elapsed);
                ++starts;
            }
        }
        // Waits out a compaction still in progress, so that it does not overlap the direct
        // measurements below.
        journal.finishCompaction();
        // The same state captured, encoded, and checkpointed in the caller's time.
        auto start = Clock::now();
        auto capture = journal.emulator().captureCheckpoint(TerminalPolicy::historyBytes);
        captureTime += milliseconds(Clock::now() - start);
        start = Clock::now();
        const Bytes encoded = std::move(capture).encode();
        encodeTime += milliseconds(Clock::now() - start);
        stateBytes = static_cast<double>(encoded.size());
        start = Clock::now();
        journal.saveCheckpoint();
        syncTime += milliseconds(Clock::now() - start);
        ++rounds;
        // `start` was last set before the checkpoint save, so the time the benchmark reports is
        // that of the save, not of the appends.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double n = static_cast<double>(rounds);
    state.counters["state_bytes"] = stateBytes;
    state.counters["compactions"] = static_cast<double>(starts);
    // If no append was seen to start a compaction there is nothing to divide by, and the counter
    // is 0.
    state.counters["caller_ms_per_compaction"] =
        starts ? startTime / static_cast<double>(starts) : 0;
    state.counters["capture_ms"] = captureTime / n;
    state.counters["encode_ms"] = encodeTime / n;
    state.counters["sync_checkpoint_ms"] = syncTime / n;
    // How many times longer the caller would be held by a full save than by a compaction's start:
    // 120 ms against 4 ms gives 30.
    state.counters["sync_over_caller"] =
        starts ? syncTime / n / (startTime / static_cast<double>(starts)) : 0;
}
BENCHMARK(compactionOnCaller)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
