// Hands arbitrary bytes to the hook payload operations as an agent's payload: the context reply
// is "{}" or a JSON object, and refusals are TerminalFailure, never a crash. The events are asked
// of a Codex session whose conversation "abc" is bound, so payloads get through to the event
// mapping.
#include <stdlib.h>
#include <corvane/platform/files.hpp>
#include <corvane/platform/json.hpp>
#include <corvane/terminal/provider_hooks.hpp>
#include <corvane/terminal/terminal_files.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace json = corvane::json;
using corvane::terminal::TerminalFailure;
using corvane::terminal::TerminalFiles;
using corvane::terminal::TerminalProvider;
using corvane::terminal::TerminalProviderHooks;
using corvane::terminal::TerminalSession;
using corvane::terminal::TerminalSize;

namespace {

constexpr std::string_view sessionID = "0F1E2D3C-4B5A-4968-8776-655443322110";

const std::filesystem::path& terminalsRoot() {
    static const std::filesystem::path root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-hooks-XXXXXX");
        if (!::mkdtemp(pattern.data())) std::abort();
        const std::filesystem::path folder = std::filesystem::path(pattern) / sessionID;
        const TerminalSession session =
            TerminalSession::make(std::string(sessionID), "owner", "Agent", TerminalProvider::codex,
                                  pattern, TerminalSize{80, 24});
        TerminalFiles::write(session, folder / "session.json");
        TerminalFiles::write(std::string("abc"), folder / "conversation.json");
        return std::filesystem::path(pattern);
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const corvane::ByteView payload(data, size);
    try {
        const corvane::Bytes reply =
            TerminalProviderHooks::communicationContext(payload, [] { return true; });
        if (!json::Document::parse(corvane::asText(reply)).root().isObject()) std::abort();
    } catch (const TerminalFailure&) {
    }
    try {
        if (auto event = TerminalProviderHooks::notification(payload, sessionID, terminalsRoot()))
            if (!event->eventID.starts_with("hook-")) std::abort();
    } catch (const TerminalFailure&) {
    }
    try {
        // No session folder there: only the payload checks run before the missing record.
        TerminalProviderHooks::recordIdentity(payload, sessionID, terminalsRoot() / "absent");
    } catch (const TerminalFailure&) {
    } catch (const corvane::files::FileError&) {
    }
    return 0;
}
