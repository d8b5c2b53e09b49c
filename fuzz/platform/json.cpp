// Parses arbitrary bytes as JSON and, when they parse, checks that a parsed document survives a
// write and a second read unchanged, and that the text stops being JSON once a byte other than
// white space follows it.
#include <corvane/platform/json.hpp>

#include <cstdlib>
#include <string>

namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        json::Document document = json::Document::parse(text, {.refuseDuplicateKeys = true});
        std::string once = document.root().dump();
        std::string twice = json::Document::parse(once).root().dump();
        if (once != twice) std::abort();
        auto raw = json::decodeValue<json::RawValue>(document.root());
        if (json::encode(raw) != once) std::abort();
    } catch (const json::DecodeError&) {
        return 0;
    }
    for (char trailing : {'x', '\0'}) {
        std::string extended(text);
        extended.push_back(trailing);
        try {
            (void)json::Document::parse(extended, {.refuseDuplicateKeys = true});
            std::abort();
        } catch (const json::DecodeError&) {
        }
    }
    return 0;
}
