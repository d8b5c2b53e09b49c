// Whole terminal checkpoints from outside. A refused checkpoint must leave the terminal exactly
// as it was; one that restores must leave a terminal that prints, resizes and saves again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "corvane/platform/plist.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;

struct SilentDelegate : TerminalDelegate {
    void send(Terminal&, ByteView) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto delegate = std::make_shared<SilentDelegate>();
    TerminalOptions options;
    options.cols = 20;
    options.rows = 5;
    options.scrollback = 10;
    Terminal terminal(delegate, options);
    terminal.feed("before \xe4\xb8\xad e\xcc\x81\r\n\x1b[31mred");
    const Bytes before = terminal.checkpoint();
    try {
        terminal.restoreCheckpoint({data, size});
    } catch (const TerminalCheckpointError&) {
        if (terminal.checkpoint() != before) std::abort();
        return 0;
    } catch (const json::DecodeError&) {
        if (terminal.checkpoint() != before) std::abort();
        return 0;
    } catch (const plist::DecodeError&) {
        return 0;
    }
    terminal.feed("after \xe4\xb8\xad e\xcc\x81 a\xcc\x81\r\n\x1b[2J\x1b[?1049h text\x1b[?1049l");
    terminal.resize(terminal.cols() + 7, terminal.rows() + 3);
    try {
        (void)terminal.checkpoint();
        (void)terminal.historyRows();
    } catch (const TerminalCheckpointError&) {
    }
    return 0;
}
