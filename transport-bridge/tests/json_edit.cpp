/*
 * Edits JSON test texts by parsing, changing one member and writing the result compactly. Object
 * keys come out sorted, whatever their order before.
 */
#include "json_edit.hpp"

#include <nlohmann/json.hpp>

namespace corvane::transport_bridge::json_edit {

using nlohmann::json;

std::string replaced(std::string_view text, std::string_view pointer, std::string_view value) {
    // The value is spliced in as text, so numbers keep every digit (2^64, 1.0) as written.
    const std::string placeholder = "\"@@replaced@@\"";
    json document = json::parse(text);
    // Indexing creates a missing member, where at() would throw.
    document[json::json_pointer(std::string(pointer))] = "@@replaced@@";
    std::string out = document.dump();
    // Replaces the first match, quotes included, so the text mustn't already contain the
    // placeholder.
    out.replace(out.find(placeholder), placeholder.size(), value);
    return out;
}

std::string removed(std::string_view text, std::string_view pointer) {
    json document = json::parse(text);
    const json::json_pointer path{std::string(pointer)};
    // Throws if the parent is missing.
    document.at(path.parent_pointer()).erase(path.back());
    return document.dump();
}

std::string memberAt(std::string_view text, std::string_view pointer) {
    json document = json::parse(text);
    const json::json_pointer path{std::string(pointer)};
    return document.contains(path) ? document.at(path).dump() : "<absent>";
}

}  // namespace corvane::transport_bridge::json_edit
