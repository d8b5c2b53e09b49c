// Reads arbitrary bytes as the Codex model cache; the result must stay within its limits and
// offer only models the agent options accept.
#include <corvane/terminal/agent_options.hpp>
#include <corvane/terminal/model_catalog.hpp>

#include <cstdlib>

using corvane::terminal::CodexModelCatalog;
using corvane::terminal::TerminalAgentOptions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto models = CodexModelCatalog::models({data, size});
    if (models.size() > CodexModelCatalog::maximumModels) std::abort();
    for (const auto& model : models) {
        if (!TerminalAgentOptions::validModel(model.slug)) std::abort();
        for (const auto& effort : model.efforts) {
            if (!TerminalAgentOptions::validEffort(effort)) std::abort();
        }
    }
    return 0;
}
