// Feeds arbitrary bytes to the tmux control-mode parser, split at the first byte's value so that
// lines cross chunk boundaries. Feeding either fails with the parser's own refusal or returns
// messages; an output value that unescapes is never longer than its escaped form.
#include <corvane/terminal/model.hpp>
#include <corvane/terminal/tmux_control_parser.hpp>

#include <algorithm>
#include <cstdlib>

using corvane::ByteView;
using corvane::terminal::TerminalFailure;
using corvane::terminal::TmuxControlParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = std::min<std::size_t>(data[0], size - 1);
    ByteView input(data + 1, size - 1);
    TmuxControlParser parser;
    for (ByteView chunk : {input.first(split), input.subspan(split)}) {
        try {
            for (const auto& message : parser.feed(chunk)) {
                if (auto* output = std::get_if<TmuxControlParser::Output>(&message)) {
                    if (output->bytes.size() > input.size()) std::abort();
                }
            }
        } catch (const TerminalFailure& failure) {
            if (failure.kind() != TerminalFailure::Kind::invalid) std::abort();
            return 0;
        }
    }
    try {
        const corvane::Bytes bytes = TmuxControlParser::unescape(input);
        if (bytes.size() > input.size()) std::abort();
    } catch (const TerminalFailure& failure) {
        if (failure.kind() != TerminalFailure::Kind::invalid) std::abort();
    }
    return 0;
}
