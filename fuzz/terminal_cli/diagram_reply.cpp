// Reads arbitrary bytes as the service's reply to a diagram request. A diagram the reader
// accepts must print in the sorted pretty form and read back equal from it.
#include <corvane/terminal-cli/presentation_cli.hpp>

#include <cstdlib>
#include <string_view>

namespace json = corvane::json;
using corvane::terminal_cli::PresentationCLI;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<PresentationCLI::Diagram> diagram;
    try {
        diagram = PresentationCLI::diagramOf(bytes);
    } catch (const json::DecodeError&) {
        return 0;
    }
    if (!diagram) return 0;
    std::string printed;
    try {
        printed = "{\"diagram\":" + PresentationCLI::encode(*diagram) + "}";
    } catch (const json::EncodeError&) {
        return 0;  // a text that is not UTF-8
    }
    const auto again = PresentationCLI::diagramOf(printed);
    if (!again || !(*again == *diagram)) std::abort();
    // Colour texts of any shape are read without failing.
    (void)PresentationCLI::color(diagram->background);
    return 0;
}
