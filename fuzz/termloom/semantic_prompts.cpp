// Shell-integration input from outside: the shell's OSC 133 payloads mixed with printed text,
// the user's typed bytes and clicks. No crash and no leak, whatever arrives; a click never
// reports success without the normal buffer being armed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "corvane/termloom/semantic_prompts.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

struct QuietDelegate : corvane::termloom::TerminalDelegate {
    void send(corvane::termloom::Terminal&, corvane::ByteView) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    using namespace corvane::termloom;
    const std::string input(reinterpret_cast<const char*>(data), size);
    parseSemanticPromptOptions(input);

    auto delegate = std::make_shared<QuietDelegate>();
    TerminalOptions options;
    options.cols = 12;
    options.rows = 4;
    options.scrollback = 8;
    Terminal terminal(delegate, options);
    // Records separated by newline: "o" payload, "p" printed text, "u" typed bytes, "c" click.
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string record = input.substr(start, end - start);
        start = end + 1;
        if (record.empty()) continue;
        const std::string rest = record.substr(1);
        switch (record[0]) {
            case 'o':
                terminal.feed("\x1b]133;" + rest + "\x07");
                break;
            case 'p':
                terminal.feed(rest);
                break;
            case 'u':
                terminal.sendUserInput(corvane::asBytes(rest));
                break;
            case 'c': {
                if (rest.size() < 2) break;
                const corvane::termloom::Position at{static_cast<std::int8_t>(rest[0]),
                                                     static_cast<std::uint8_t>(rest[1])};
                const bool sent = terminal.handleSemanticPromptClick(at, {});
                if (sent && (terminal.isCurrentBufferAlternate() ||
                             terminal.normalBuffer().semanticInput != SemanticInputState::armed))
                    std::abort();
                break;
            }
            default:
                break;
        }
    }
    return 0;
}
