// Typed look-ups in the records of an agent's log: a member that is missing or of another JSON
// type counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/json.hpp"
#include "corvane/platform/utf8.hpp"
#include "unicode.hpp"

namespace corvane::terminal::record {

inline std::optional<json::Value> member(json::Value object, std::string_view key) {
    if (!object.isObject()) return std::nullopt;
    return object.find(key);
}

inline std::optional<std::string_view> string(json::Value object, std::string_view key) {
    std::optional<json::Value> found = member(object, key);
    if (!found || !found->isString()) return std::nullopt;
    return found->asString();
}

// The string, or the empty text when it is absent.
inline std::string text(json::Value object, std::string_view key) {
    return std::string(string(object, key).value_or(std::string_view()));
}

inline std::optional<std::string> optionalText(json::Value object, std::string_view key) {
    std::optional<std::string_view> found = string(object, key);
    if (!found) return std::nullopt;
    return std::string(*found);
}

inline std::optional<json::Value> object(json::Value object, std::string_view key) {
    std::optional<json::Value> found = member(object, key);
    if (!found || !found->isObject()) return std::nullopt;
    return found;
}

// Whether the value is an array whose elements are all objects.
inline bool isArrayOfObjects(json::Value value) {
    if (!value.isArray()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].isObject()) return false;
    }
    return true;
}

// Whether the value is an array whose elements are all strings.
inline bool isArrayOfStrings(json::Value value) {
    if (!value.isArray()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].isString()) return false;
    }
    return true;
}

// The member when it is an array of objects (the blocks of a message's content).
inline std::optional<json::Value> objectArray(json::Value object, std::string_view key) {
    std::optional<json::Value> found = member(object, key);
    if (!found || !isArrayOfObjects(*found)) return std::nullopt;
    return found;
}

// Whether the member is JSON true.
inline bool isTrue(json::Value object, std::string_view key) {
    std::optional<json::Value> found = member(object, key);
    return found && found->kind() == json::Value::Kind::boolean && found->asBool();
}

inline std::optional<std::int64_t> integer(json::Value object, std::string_view key) {
    std::optional<json::Value> found = member(object, key);
    if (!found || found->kind() != json::Value::Kind::integer) return std::nullopt;
    try {
        return found->asInt64();
    } catch (const json::DecodeError&) {
        return std::nullopt;  // beyond 64-bit signed integers
    }
}

// Whether the text holds nothing but white space and line breaks. It stops at the first scalar
// that is neither, usually the first one, instead of reading a long text to its end.
inline bool isBlank(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        const std::optional<char32_t> scalar = utf8::decodeNext(text, index);
        if (!scalar || !unicode::isWhiteSpaceScalar(*scalar)) return false;
    }
    return true;
}

}  // namespace corvane::terminal::record
