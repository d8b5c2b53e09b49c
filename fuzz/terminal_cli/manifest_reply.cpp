// Reads arbitrary bytes as the service's reply to a manifest request. A manifest the reader
// accepts must write out and read back equal.
#include <corvane/terminal-cli/presentation_cli.hpp>

#include <cstdlib>
#include <string_view>

namespace json = corvane::json;
using corvane::terminal_cli::PresentationCLI;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<corvane::core::PresentationManifest> manifest;
    try {
        manifest = PresentationCLI::manifestOf(bytes);
    } catch (const json::DecodeError&) {
        return 0;
    }
    if (!manifest) return 0;
    std::string written;
    try {
        written = "{\"manifest\":" + json::encode(*manifest) + "}";
    } catch (const json::EncodeError&) {
        return 0;  // a text that is not UTF-8
    }
    const auto again = PresentationCLI::manifestOf(written);
    if (!again || !(*again == *manifest)) std::abort();
    return 0;
}
