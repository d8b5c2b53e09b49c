/*
 * Fills the placeholders of a key with the given values from left to right, each value rendered as
 * text.
 */
#include "corvane/platform/localization.hpp"

#include <fmt/format.h>

namespace corvane {

std::string LocalizedValue::text() const {
    if (const auto* number = std::get_if<std::int64_t>(&value_)) return fmt::format("{}", *number);
    return std::get<std::string>(value_);
}

std::string localized(std::string_view /*table*/, std::string_view key,
                      std::initializer_list<LocalizedValue> values) {
    // No translations exist: every table gives the English key.
    const LocalizedValue* next = values.begin();
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        std::string_view rest = key.substr(i);
        // Tested before the placeholders, so "%%@" gives "%@" and takes no value.
        if (rest.starts_with("%%")) {
            out.push_back('%');
            ++i;
            continue;
        }
        // Either placeholder takes the next value whatever its type, and stays as written once the
        // values run out: "%@ of %lld" with only "a" gives "a of %lld".
        std::size_t placeholder = rest.starts_with("%lld") ? 4 : rest.starts_with("%@") ? 2 : 0;
        if (placeholder != 0 && next != values.end()) {
            out.append((next++)->text());
            i += placeholder - 1;
            continue;
        }
        out.push_back(key[i]);
    }
    return out;
}

}  // namespace corvane
