// Reads arbitrary bytes as an interaction document and, when they read, runs the document check
// and every evaluation on its starting answers, then checks that the written form reads back
// as the same document.
#include <corvane/core/interaction_document.hpp>

#include <cstdlib>

namespace core = corvane::core;
namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    core::InteractionDocument document;
    try {
        document = json::decode<core::InteractionDocument>(text);
    } catch (const json::DecodeError&) {
        return 0;
    }
    try {
        document.validate("en");
    } catch (const core::InteractionFailure&) {
    }
    core::InteractionValues values = document.initialValues();
    (void)document.visibleFields(values);
    if (document.actions) {
        for (const auto& [key, entry] : *document.actions)
            (void)document.fieldErrors(entry.name, values, "en");
    }
    (void)document.choiceShortcuts(values);
    std::string written = json::encode(document);
    if (!(json::decode<core::InteractionDocument>(written) == document)) std::abort();
    return 0;
}
