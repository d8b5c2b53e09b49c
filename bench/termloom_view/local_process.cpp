// The local program's output into the view, and keys into bytes.
//
// Cat: 64 MiB of text through the GUI form of the local process into a view (MB/s, and the
// longest time the GUI went without running its other work), beside a bare read loop on the
// same kind of pseudo-terminal with the same program. Keys: key events through the view's key
// handling to the bytes its owner receives, beside the key encoder alone on the same keys.
// "ratio" is reference time ÷ ours.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/headless_terminal.hpp"
#include "corvane/termloom/kitty_keyboard.hpp"
#include "corvane/termloom/view/local_process_view.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;
using namespace corvane::termloom::view;
using Clock = std::chrono::steady_clock;

// Times two paths through the terminal view and, in the same iteration, the same work done without
// the view. For output, a zero-interval timer shares the event loop with the child's data, and the
// loop turns until the delegate's flag reports the child's end; one temporary text file feeds both
// children. For input, a single table holds each key both as a Qt event and as an encoder event,
// so that the two timed loops go through equal keys. Times add up over the iterations and are
// divided into means afterwards.
constexpr std::size_t catBytes = 64u * 1024 * 1024;

// QApplication keeps references to argc and argv, so both are static and live as long as it does.
// The platform is read during construction, so the variable is set first.
QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_termloom_view_local_process";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication made(argc, argv);
    return made;
}

// 64 MiB of 79-character lines, made once and removed when the program ends.
struct TextFile {
    std::filesystem::path path;
    // Runs at static destruction, where an exception would end the program; hence the error_code
    // overload, for which a file already gone is no error.
    ~TextFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

const std::filesystem::path& textFile() {
    static const TextFile made{[] {
        // The process id keeps two runs at the same time from writing one file.
        std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("bench-cat-" + std::to_string(::getpid()));
        std::ofstream out(file, std::ios::binary);
        const std::string line =
            "The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs.\n";
        // Whole lines only, so the file passes the limit by less than one line: 849,480 lines of
        // 79 bytes, newline included, make 67,108,920 bytes against 67,108,864.
        for (std::size_t written = 0; written < catBytes; written += line.size())
            out << line;
        // The stream closes as the lambda returns, which writes out its buffer before a caller
        // gets the path.
        return file;
    }()};
    return made.path;
}

// Turns the child's end into a flag the event loop can poll; the exit code is not looked at.
struct Ended : LocalProcessTerminalViewDelegate {
    bool ended = false;
    void processTerminated(LocalProcessTerminalView&, std::optional<std::int32_t>) override {
        ended = true;
    }
};

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CatIntoView(benchmark::State& state) {
    application();
    qt::GuiContext gui;
    double ours = 0;
    double reference = 0;
    qint64 longestGap = 0;
    for (auto _ : state) {
        {
            LocalProcessTerminalView view(FontSet::match("DejaVu Sans Mono", 12),
                                          std::make_shared<ExecutorScheduler>(gui.get_executor()));
            view.resize(800, 600);
            auto ended = std::make_shared<Ended>();
            view.setProcessDelegate(ended);
            // A timer that fires whenever the GUI is free: its gaps are the longest turns.
            QElapsedTimer sinceTick;
            QTimer ticker;
            // A zero interval fires once per pass of the event loop, so a long turn of other work
            // shows as a long gap.
            ticker.setInterval(0);
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                longestGap = std::max(longestGap, sinceTick.nsecsElapsed());
                sinceTick.restart();
            });
            const auto start = Clock::now();
            view.startProcess("/bin/cat", {textFile().string()});
            // Started before the ticker, whose first timeout reads it, and after startProcess, so
            // launching does not count as a gap.
            sinceTick.start();
            ticker.start();
            // Each call returns when nothing is pending or 50 ms have passed, then the flag is
            // read again; nothing else ends the loop.
            while (!ended->ended)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // Read before the view leaves its block, so destroying it is not counted.
            ours += seconds(start);
        }
        // The same program on a pseudo-terminal, read as fast as the kernel gives.
        const auto start = Clock::now();
        auto child =
            PseudoTerminalHelpers::fork("/bin/cat", {"cat", textFile().string()},
                                        {"PATH=/usr/bin:/bin"}, std::nullopt, {24, 80, 0, 0});
        std::vector<char> buffer(LocalProcess::readSize);
        // Zero or an error ends the loop: on Linux, reading the master side fails with EIO once
        // the child's end is closed.
        while (::read(child->terminal().get(), buffer.data(), buffer.size()) > 0) {
        }
        child->wait();
        reference += seconds(start);
    }
    const double runs = static_cast<double>(state.iterations());
    // Decimal megabytes over the mean time: 67.1 MB in 0.5 s gives 134 MB/s.
    state.counters["oursMBps"] = catBytes / 1e6 / (ours / runs);
    state.counters["referenceMBps"] = catBytes / 1e6 / (reference / runs);
    state.counters["longestGuiSliceMs"] = static_cast<double>(longestGap) / 1e6;
    state.counters["ratio"] = reference / ours;
}

// Letters, arrows, function keys and Control chords, with their XKB keycodes.
struct Key {
    int key;
    Qt::KeyboardModifiers mods;
    quint32 scan;
    QString text;
    KittyKeyEvent event;
};

// Makes 26 plain letters and six Control chords, 32 entries. Both forms in an entry must name the
// same key and modifiers, or the two loops compare different work.
std::vector<Key> keys() {
    std::vector<Key> made;
    for (char c = 'a'; c <= 'z'; ++c) {
        KittyKeyEvent event;
        event.key = KittyKey::unicode(static_cast<char32_t>(c));
        event.text = std::u32string(1, static_cast<char32_t>(c));
        // Qt numbers its letter keys in order, so 'c' becomes Key_A + 2.
        made.push_back({Qt::Key_A + (c - 'a'), Qt::NoModifier, 38, QString(QChar(c)), event});
    }
    const std::pair<int, KittyFunctionalKey> functional[] = {
        {Qt::Key_Up, KittyFunctionalKey::up},     {Qt::Key_Down, KittyFunctionalKey::down},
        {Qt::Key_Left, KittyFunctionalKey::left}, {Qt::Key_Right, KittyFunctionalKey::right},
        {Qt::Key_F5, KittyFunctionalKey::f5},     {Qt::Key_PageDown, KittyFunctionalKey::pageDown},
    };
    for (auto [key, function] : functional) {
        KittyKeyEvent event;
        event.key = KittyKey::function(function);
        event.modifiers.rawValue = KittyKeyboardModifiers::ctrl;
        made.push_back({key, Qt::ControlModifier, 111, {}, event});
    }
    return made;
}

struct Sink : TerminalViewDelegate {
    std::size_t bytes = 0;
    void send(TerminalView&, ByteView data) override { bytes += data.size(); }
};

void BM_KeysToBytes(benchmark::State& state) {
    application();
    qt::GuiContext gui;
    TerminalView view(FontSet::match("DejaVu Sans Mono", 12),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()));
    auto sink = std::make_shared<Sink>();
    view.setTerminalDelegate(sink);
    const std::vector<Key> table = keys();
    const KittyKeyboardEncoder encoder;
    constexpr int rounds = 200;
    double ours = 0;
    double reference = 0;
    std::size_t encoded = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int round = 0; round < rounds; ++round) {
            for (const Key& key : table) {
                // Built anew each time, because a handler may change its accepted flag. sendEvent
                // returns only after the view has handled it, so the time covers the whole
                // handling.
                QKeyEvent event(QEvent::KeyPress, key.key, key.mods, key.scan, 0, 0, key.text);
                QCoreApplication::sendEvent(&view, &event);
            }
        }
        ours += seconds(start);
        start = Clock::now();
        for (int round = 0; round < rounds; ++round) {
            for (const Key& key : table) {
                // A key without an encoding adds no bytes, but still counts as an event below.
                if (auto bytes = encoder.encode(key.event)) encoded += bytes->size();
            }
        }
        reference += seconds(start);
    }
    // Keeps the sum in use, so that the compiler cannot drop the encoder calls.
    benchmark::DoNotOptimize(encoded);
    // 20 iterations of 200 rounds over 32 keys are 128,000 events; 0.064 s in total would be 500
    // ns per key.
    const double events = static_cast<double>(state.iterations()) * rounds * table.size();
    state.counters["oursNsPerKey"] = ours / events * 1e9;
    state.counters["referenceNsPerKey"] = reference / events * 1e9;
    state.counters["ratio"] = reference / ours;
}

BENCHMARK(BM_CatIntoView)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_KeysToBytes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
