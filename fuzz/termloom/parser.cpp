// Program output from outside: any bytes, cut into chunks at the points the first input bytes
// choose. The parser must not crash, must keep its bounds, and must checkpoint and restore in
// every state it reaches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "corvane/termloom/escape_sequence_parser.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;

class CountingHandler : public DcsHandler {
  public:
    void hook(ByteView, std::span<const int>, std::uint8_t) override {}
    void put(ByteView data) override { bytes += data.size(); }
    void unhook() override {}
    std::size_t bytes = 0;
};

class Sink : public ParserTerminal {
  public:
    // Runs come from the ground state only, and the ones called printable ASCII are.
    void handlePrint(ByteView run, bool printableAscii) override {
        if (run.empty()) std::abort();
        for (const std::uint8_t byte : run)
            if (byte < 0x20 || (printableAscii && byte > 0x7E)) std::abort();
    }
    void handlePrintStateReset() override {}
    void handleExecute(std::uint8_t) override {}
    bool handleCsi(std::uint8_t, std::span<const int> parameters, ByteView collect) override {
        if (parameters.empty() || parameters.size() > EscapeSequenceParser::maxParameters ||
            collect.size() > EscapeSequenceParser::maxCollectBytes)
            std::abort();
        for (int value : parameters)
            if (value < 0 || value > EscapeSequenceParser::maxParameterValue) std::abort();
        return true;
    }
    bool handleEsc(ByteView, std::uint8_t) override { return true; }
    bool handleOsc(int, ByteView data) override {
        if (data.size() > EscapeSequenceParser::maxStringBytes) std::abort();
        return true;
    }
    void handleKittyGraphics(ByteView) override {}
    std::unique_ptr<DcsHandler> makeStatusStringHandler() override {
        return std::make_unique<CountingHandler>();
    }
    std::unique_ptr<DcsHandler> makeSixelHandler() override {
        return std::make_unique<CountingHandler>();
    }
    bool textOnly() const override { return false; }
    bool namesItselfTmux() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 64;
    Sink sink;
    EscapeSequenceParser parser(&sink);
    for (std::size_t offset = 1; offset < size; offset += step) {
        std::size_t length = size - offset < step ? size - offset : step;
        parser.parse(ByteView(data + offset, length));
    }
    EscapeSequenceParser restored(&sink);
    restored.restoreCheckpoint(parser.checkpointState());
    return 0;
}
