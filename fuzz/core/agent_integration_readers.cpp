// Reads arbitrary bytes as each thing the agent integration installer takes from outside: its
// ownership record, the helper's answer to the MCP probe, Codex's entry of the "corvane" server
// and Claude Code's configuration document, and checks that the Claude edit gives JSON that
// reads back without "corvane" in its opt-out list.
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "../../core/src/agent_integration_readers.hpp"
#include "../../core/src/agent_integration_runner.hpp"
#include "corvane/platform/json.hpp"

namespace agent_integration = corvane::core::agent_integration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const agent_integration::OwnershipRecord record = agent_integration::readOwnershipRecord(bytes);
    if (agent_integration::readOwnershipRecord(agent_integration::writeOwnershipRecord(record)) !=
        record)
        std::abort();
    (void)agent_integration::probeAnswered(bytes);
    try {
        (void)agent_integration::readCodexEntry(bytes);
    } catch (const corvane::json::DecodeError&) {
    }
    try {
        (void)agent_integration::readClaudeConfiguration(bytes);
        if (std::optional<std::string> edited = agent_integration::withoutCorvaneDisabled(bytes)) {
            if (agent_integration::readClaudeConfiguration(*edited).disablesCorvane) std::abort();
        }
    } catch (const corvane::json::DecodeError&) {
    } catch (const corvane::json::EncodeError&) {
    } catch (const agent_integration::Failure&) {
    }
    return 0;
}
