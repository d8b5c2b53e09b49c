// Parser throughput on four kinds of program output: plain ASCII text, coloured compiler-style
// output, a cursor-heavy full-screen redraw, and a binary file of mostly zeros printed. The
// handlers do nothing, so this measures the state machine alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/core.h>

#include "corvane/termloom/escape_sequence_parser.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;

// Each benchmark here parses one repetitive string of at least 1 MiB and reports bytes per second.
// A builder function makes the string, the benchmark function keeps it for its later runs, and
// feed() passes the whole of it to one parser once per iteration. The parser calls back into this
// class, which returns fixed answers and keeps no state between calls.
class NullTerminal : public ParserTerminal {
  public:
    void handlePrint(ByteView, bool) override {}
    void handlePrintStateReset() override {}
    void handleExecute(std::uint8_t) override {}
    bool handleCsi(std::uint8_t, std::span<const int>, ByteView) override { return true; }
    bool handleEsc(ByteView, std::uint8_t) override { return true; }
    bool handleOsc(int, ByteView) override { return true; }
    void handleKittyGraphics(ByteView) override {}
    std::unique_ptr<DcsHandler> makeStatusStringHandler() override { return nullptr; }
    std::unique_ptr<DcsHandler> makeSixelHandler() override { return nullptr; }
    bool textOnly() const override { return true; }
    bool namesItselfTmux() const override { return false; }
};

std::string plainText() {
    std::string out;
    // The size is tested before a whole line is added, so the text never stops in the middle of
    // one: 13,798 lines of 76 bytes make 1,048,648 bytes.
    while (out.size() < (1u << 20))
        out += "The quick brown fox jumps over the lazy dog; 0123456789 lines of log text.\r\n";
    return out;
}

std::string compilerOutput() {
    std::string out;
    // The remainders vary the digits and so the length of the lines. For i = 1234 the location is
    // src/module_70.cpp:234:34, and the gutter below it shows 234 again.
    for (int i = 0; out.size() < (1u << 20); ++i)
        out += fmt::format(
            "\x1b[1msrc/module_{}.cpp:{}:{}: \x1b[31merror: \x1b[0m\x1b[1mno matching function for "
            "call to 'handle(int)'\x1b[0m\r\n   {} | \x1b[32m    handle(value);\x1b[0m\r\n",
            i % 97, i % 1000, i % 80, i % 1000);
    return out;
}

std::string fullScreenRedraw() {
    std::string out;
    for (int frame = 0; out.size() < (1u << 20); ++frame) {
        out += "\x1b[?2026h\x1b[H";
        // Cursor rows count from 1. Row 3 of frame 2 gets foreground index 5, background 15;2;40
        // and the number 6 padded to six columns.
        for (int row = 1; row <= 50; ++row)
            out += fmt::format("\x1b[{};1H\x1b[38;5;{}m\x1b[48;2;{};{};{}m{:>6} \x1b[K", row,
                               (row + frame) % 256, row * 5 % 256, frame % 256, 40, row * frame);
        out += "\x1b[0m\x1b[?2026l";
    }
    return out;
}

// Blocks of 4 KiB of NUL bytes, each followed by a line of text, as `cat` of a sparse file or
// a disk image shows them.
std::string mostlyZeros() {
    std::string out;
    while (out.size() < (1u << 20)) {
        // The count-and-character form is needed because a NUL in a string literal would end the
        // text. With the 17 bytes of text a block is 4,113 bytes, so 255 blocks pass 1 MiB.
        out.append(4096, '\0');
        out += "ELF header text\r\n";
    }
    return out;
}

void feed(benchmark::State& state, const std::string& input) {
    NullTerminal terminal;
    // One parser serves all iterations, so its state carries over. Each input must therefore end
    // outside an escape sequence, as the four builders ensure.
    EscapeSequenceParser parser(&terminal);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    for (auto _ : state) {
        parser.parse(bytes);
        // Makes the compiler treat memory as read here, so that writes made while parsing are not
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_ParsePlainText(benchmark::State& state) {
    // The library may call this function several times to settle the iteration count; being
    // static, the input is built only on the first call.
    static const std::string input = plainText();
    feed(state, input);
}
void BM_ParseCompilerOutput(benchmark::State& state) {
    static const std::string input = compilerOutput();
    feed(state, input);
}
void BM_ParseFullScreenRedraw(benchmark::State& state) {
    static const std::string input = fullScreenRedraw();
    feed(state, input);
}

void BM_ParseMostlyZeros(benchmark::State& state) {
    static const std::string input = mostlyZeros();
    feed(state, input);
}

BENCHMARK(BM_ParsePlainText);
BENCHMARK(BM_ParseCompilerOutput);
BENCHMARK(BM_ParseFullScreenRedraw);
BENCHMARK(BM_ParseMostlyZeros);

}  // namespace
