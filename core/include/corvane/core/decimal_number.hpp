// The decimal number form that deck settings, data checks and charts accept for a cell or a
// setting: what deck validation counts as a number is what a chart draws.
#pragma once

#include <optional>
#include <string_view>

namespace corvane::core {

// Whether the whole text is a decimal floating-point number: an optional sign, digits with an
// optional fraction (at least one digit in all), and an optional exponent. Infinities, NaN and
// hexadecimal forms are not numbers here.
bool isDecimalNumber(std::string_view text);
// The value of such a text; no value for any other text.
std::optional<double> decimalNumber(std::string_view text);

}  // namespace corvane::core
