// Reads arbitrary bytes as a defaults file: a text that reads as a domain must survive a write
// and a second read unchanged, and every key of it must read back through a domain with its
// typed readers agreeing with the stored value's kind.
#include <corvane/platform/user_defaults.hpp>

#include <cstdlib>
#include <string>

namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > corvane::UserDefaults::maximumBytes) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto domain = corvane::parseDefaults(text);
    if (!domain) return 0;
    if (!domain->isObject()) std::abort();
    const std::string written = domain->encode({.pretty = true});
    const auto again = corvane::parseDefaults(written);
    if (!again || *again != *domain) std::abort();

    const auto defaults = corvane::UserDefaults::inMemory();
    for (const auto& [key, value] : domain->members()) {
        defaults->set(key, value);
        if (defaults->value(key) != value) std::abort();
        if (defaults->boolean(key).has_value() != value.boolean().has_value()) std::abort();
        if (defaults->string(key).has_value() != value.isString()) std::abort();
        if (defaults->strings(key) && !value.isArray()) std::abort();
    }
    return 0;
}
