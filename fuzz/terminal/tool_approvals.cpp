// Reads arbitrary bytes as "tool-approvals.json": whatever decodes must survive a write and a
// second read unchanged.
#include <corvane/terminal/tool_preparation.hpp>

#include <cstdlib>

namespace json = corvane::json;
using corvane::terminal::TerminalToolApprovals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const TerminalToolApprovals approvals = json::decode<TerminalToolApprovals>(text);
        if (json::decode<TerminalToolApprovals>(json::encode(approvals)) != approvals) std::abort();
    } catch (const json::DecodeError&) {
    } catch (const json::EncodeError&) {
        // A decoded path may hold text the writer refuses; never a crash.
    }
    return 0;
}
