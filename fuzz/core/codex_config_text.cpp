// Reads arbitrary bytes as Codex's config.toml the way the agent integration installer edits it:
// the tables it finds must lie in order within the text, and a table appended and taken out
// again must give the text back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../../core/src/agent_integration_codex_text.hpp"

namespace codex_text = corvane::core::agent_integration::codex_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t last = 0;
    for (const codex_text::Table& table : codex_text::tables(text)) {
        if (table.begin < last || table.end < table.begin || table.end > text.size()) std::abort();
        last = table.end;
        (void)codex_text::setsKey(text, table, "env_vars");
        (void)codex_text::withLinesInTable(text, table, {"k = 1"});
    }
    auto isCorvane = [](const std::vector<std::string>& path) {
        return path == std::vector<std::string>{"fuzz", "corvane"};
    };
    // Only where the text holds no such table already, and ends where a header may start.
    const std::string appended = codex_text::withTableAppended(
        text, {"[fuzz.corvane]", "command = " + codex_text::quoted(text.substr(0, 16))});
    bool clean = true;
    for (const codex_text::Table& table : codex_text::tables(text))
        clean = clean && !isCorvane(table.path);
    const std::vector<codex_text::Table> after = codex_text::tables(appended);
    if (clean && !after.empty() && isCorvane(after.back().path) &&
        codex_text::withoutTables(appended, isCorvane) != text)
        std::abort();
    return 0;
}
