// Decodes arbitrary bytes as each request channel's command, as the host does with what a phone
// sends, and checks the shape. A command that passes must survive encoding and a second decoding
// with the same verdict and the same encoding.
#include <corvane/transport/host_channels.hpp>
#include <corvane/transport/remote_files.hpp>

#include <cstdlib>

namespace json = corvane::json;
using namespace corvane::transport;

namespace {

template <class Command, class Check>
void roundTrip(std::string_view text, Check check) {
    std::optional<Command> command = json::tryDecode<Command>(text);
    if (!command || !check(*command)) return;
    const std::string encoded = json::encode(*command);
    std::optional<Command> again = json::tryDecode<Command>(encoded);
    if (!again || !check(*again)) std::abort();
    // One encoding normalises the command (raw members compacted, an empty id left out); a
    // second one changes nothing.
    if (json::encode(*again) != encoded) std::abort();
    // No member is lost on the way but an empty id.
    if constexpr (requires { command->fields; }) {
        std::size_t dropped = 0;
        if constexpr (requires { command->id; })
            dropped = command->id.empty() && command->fields.contains("id") ? 1 : 0;
        if (again->fields.size() + dropped != command->fields.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<TerminalCommand>(text, [](const auto& c) { return validTerminalCommand(c); });
    roundTrip<PresentationCommand>(text, [](const auto& c) { return validPresentationCommand(c); });
    roundTrip<TodoCommand>(text, [](const auto& c) { return validTodoCommand(c); });
    roundTrip<RecordingCommand>(text, [](const auto& c) { return validRecordingCommand(c); });
    roundTrip<RemoteFileCommand>(text, [](const auto& c) { return validRemoteFileCommand(c); });
    return 0;
}
