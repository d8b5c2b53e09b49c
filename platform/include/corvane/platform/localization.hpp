// Texts shown to the user, looked up by their English text in a named table. The product ships
// English only, so a lookup gives the key itself with its placeholders filled in: "%lld" takes
// the next value as a decimal integer, "%@" the next value as text, and "%%" is a percent sign.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane {

// One value for a placeholder: an integer or a text.
class LocalizedValue {
  public:
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) LocalizedValue(T value)
        : value_(static_cast<std::int64_t>(value)) {}
    LocalizedValue(std::string_view text) : value_(std::string(text)) {}
    LocalizedValue(const char* text) : value_(std::string(text)) {}
    LocalizedValue(std::string text) : value_(std::move(text)) {}

    // The value as it reads in a text: an integer in decimal, a text as it is.
    std::string text() const;

  private:
    std::variant<std::int64_t, std::string> value_;
};

// The text of `key` in the table `table` for the user's language, placeholders filled in order.
// A placeholder left without a value stays as written.
std::string localized(std::string_view table, std::string_view key,
                      std::initializer_list<LocalizedValue> values = {});

// The same, with the values given one by one: localized("CorvaneCore", "%lld left", count).
template <class... Values>
requires(sizeof...(Values) > 0 &&
         (std::constructible_from<LocalizedValue, Values> && ...)) std::string
    localized(std::string_view table, std::string_view key, Values&&... values) {
    return localized(table, key, {LocalizedValue(std::forward<Values>(values))...});
}

}  // namespace corvane
