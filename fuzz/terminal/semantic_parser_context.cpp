// Decodes arbitrary bytes as the semantic parser's stored context: a decoded context encodes
// again and decodes to itself.
#include <corvane/terminal/semantic_parser.hpp>

#include <cstdlib>

namespace json = corvane::json;
using Context = corvane::terminal::TerminalSemanticParser::Context;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<Context> context = json::tryDecode<Context>(text);
    if (!context) return 0;
    std::string encoded;
    try {
        encoded = json::encode(*context);
    } catch (const json::EncodeError&) {
        return 0;  // a decoded text that is not UTF-8 has no JSON form
    }
    if (json::tryDecode<Context>(encoded) != context) std::abort();
    return 0;
}
