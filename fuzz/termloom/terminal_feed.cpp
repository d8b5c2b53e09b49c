// Output bytes into a terminal: no crash, no leak, and the same screen whether the bytes arrive
// whole or in pieces cut where the input says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "corvane/termloom/terminal.hpp"

namespace {

struct DiscardingDelegate : corvane::termloom::TerminalDelegate {
    void send(corvane::termloom::Terminal&, corvane::ByteView) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    auto delegate = std::make_shared<DiscardingDelegate>();
    corvane::termloom::TerminalOptions options;
    options.cols = 20;
    options.rows = 6;
    options.scrollback = 20;
    const std::size_t step = data[0] % 7 + 1;
    corvane::ByteView stream(data + 1, size - 1);

    corvane::termloom::Terminal whole(delegate, options);
    whole.feed(stream);
    corvane::termloom::Terminal pieces(delegate, options);
    for (std::size_t at = 0; at < stream.size(); at += step)
        pieces.feed(stream.subspan(at, std::min(step, stream.size() - at)));

    if (whole.screenText() != pieces.screenText()) std::abort();
    if (whole.buffer().x() != pieces.buffer().x() || whole.buffer().y() != pieces.buffer().y())
        std::abort();
    whole.resize(7, 3);
    whole.feed(stream);
    return 0;
}
