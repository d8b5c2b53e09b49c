// Maps arbitrary JSON arguments to a service command for each own tool: a command or an
// MCPError, never another failure; a command always names its action.
#include <corvane/platform/json.hpp>
#include <corvane/terminal-cli/mcp.hpp>
#include <corvane/terminal-cli/mcp_error.hpp>

#include <array>
#include <cstdlib>
#include <string_view>

// Uses the first byte to choose a tool name and parses the remaining bytes as that tool's JSON
// arguments. Input that is not JSON, or not a JSON object, ends the run early, so the mapping sees
// objects only. Whatever command comes back must carry a string under "action".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::terminal_cli;
    static constexpr std::array<std::string_view, 13> names{"corvane_ask",
                                                            "corvane_task",
                                                            "corvane_pending",
                                                            "corvane_present",
                                                            "corvane_update",
                                                            "corvane_responses",
                                                            "corvane_capabilities",
                                                            "corvane_notify",
                                                            "corvane_send_link",
                                                            "corvane_send_content",
                                                            "corvane_delivery_status",
                                                            "corvane_cancel_delivery",
                                                            "corvane_unknown"};
    if (size == 0) return 0;
    // The modulo keeps the index inside the table: byte 14 gives 14 % 13 = 1, "corvane_task". The
    // empty-input check has to come first, because this reads data[0] and the parse below takes
    // size - 1 bytes.
    const std::string_view name = names[data[0] % names.size()];
    corvane::json::MutableValue arguments;
    try {
        arguments = corvane::json::MutableValue::parse(
            std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const corvane::json::DecodeError&) {
        return 0;
    }
    if (!arguments.isObject()) return 0;
    // An MCPError is an accepted outcome and is swallowed. Any other exception escapes the
    // function and so counts as a failure.
    try {
        const auto [command, device] = CorvaneMCP::command(name, arguments);
        const corvane::json::MutableValue* action = command.find("action");
        // The null test on the pointer must stay first, since the second half dereferences it.
        if (action == nullptr || action->string() == nullptr) std::abort();
    } catch (const MCPError&) {
    }
    return 0;
}
