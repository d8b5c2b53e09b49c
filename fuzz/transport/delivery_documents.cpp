// Decodes an interaction document as the host does, validates it, and checks an answer of the
// first action with the values that follow the document's text after a zero byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/transport/delivery_documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view text = input.substr(0, split);
    try {
        const InteractionDocument document = InteractionDocument::decodeStrictly(text);
        document.validate();
        InteractionValues values;
        if (split != std::string_view::npos) {
            auto parsed =
                corvane::json::tryDecode<corvane::json::MutableValue>(input.substr(split + 1));
            if (parsed)
                for (const auto& [key, value] : parsed->members())
                    values[key] = value;
        }
        for (const auto& [id, action] : document.actions) {
            responseValues(id, values, document);
            break;
        }
    } catch (const InteractionError&) {
    }
    return 0;
}
