// Reads arbitrary bytes as an access settings file, whatever decodes must survive a write and a
// second read unchanged, and as an agent program's version text, which must never crash the
// version comparison.
#include <corvane/terminal/access_settings.hpp>

#include <cstdlib>

namespace json = corvane::json;
using corvane::terminal::TerminalAccessSettings;
using corvane::terminal::TerminalProvider;
using corvane::terminal::TerminalProviderHooks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const TerminalAccessSettings settings = json::decode<TerminalAccessSettings>(text);
        if (json::decode<TerminalAccessSettings>(json::encode(settings)) != settings) std::abort();
    } catch (const json::DecodeError&) {
    } catch (const json::EncodeError&) {
        // A decoded path may hold text the writer refuses; never a crash.
    }
    for (TerminalProvider provider :
         {TerminalProvider::codex, TerminalProvider::claude, TerminalProvider::shell})
        if (TerminalProviderHooks::supportsNotifications(provider, text) &&
            provider == TerminalProvider::shell)
            std::abort();
    return 0;
}
