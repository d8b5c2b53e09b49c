// Test fixtures: copies of a JSON text with one member replaced or removed, addressed by a JSON
// pointer ("/clients/0/fingerprint").
#pragma once

#include <string>
#include <string_view>

namespace corvane::transport_bridge::json_edit {

// `text` with the value at `pointer` set to the JSON text `value` (added when missing).
std::string replaced(std::string_view text, std::string_view pointer, std::string_view value);

// `text` without the member at `pointer`.
std::string removed(std::string_view text, std::string_view pointer);

// The member at `pointer` of `text` as compact JSON, or "<absent>".
std::string memberAt(std::string_view text, std::string_view pointer);

}  // namespace corvane::transport_bridge::json_edit
