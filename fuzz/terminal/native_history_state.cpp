// Decodes arbitrary bytes as the history index's stored state (and so its parser context): a
// decoded state encodes again and decodes to itself.
#include <corvane/terminal/native_history.hpp>

#include <cstdlib>

namespace json = corvane::json;
using corvane::terminal::TerminalNativeHistoryIndex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<TerminalNativeHistoryIndex::State> state =
        json::tryDecode<TerminalNativeHistoryIndex::State>(text);
    if (!state) return 0;
    std::string encoded;
    try {
        encoded = json::encode(*state);
    } catch (const json::EncodeError&) {
        return 0;  // a decoded text that is not UTF-8 has no JSON form
    }
    if (json::tryDecode<TerminalNativeHistoryIndex::State>(encoded) != state) std::abort();
    return 0;
}
