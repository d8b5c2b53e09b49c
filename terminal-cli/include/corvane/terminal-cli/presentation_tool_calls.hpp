// What the presentation and diagram tools share to read a call's arguments and to build its
// result: the tools that ask the service, and those that draw in the drawing half.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"

namespace corvane::terminal_cli::presentation_tool_calls {

// The members of one call's arguments, read in the types the tools expect.
struct CallArguments {
    const json::MutableValue& arguments;

    // A string of at least one character.
    std::optional<std::string> text(std::string_view name) const {
        const json::MutableValue* value = arguments.find(name);
        if (value == nullptr || value->string() == nullptr || value->string()->empty())
            return std::nullopt;
        return *value->string();
    }
    std::optional<double> number(std::string_view name) const {
        const json::MutableValue* value = arguments.find(name);
        if (value == nullptr) return std::nullopt;
        const std::optional<double> number = value->number();
        if (!number || !std::isfinite(*number)) return std::nullopt;
        return std::trunc(*number);
    }
    // Any number's integer part, held within the signed 64-bit range.
    std::optional<std::int64_t> integer(std::string_view name) const {
        const auto value = number(name);
        if (!value) return std::nullopt;
        constexpr double limit = 9223372036854775807.0;
        return static_cast<std::int64_t>(std::clamp(*value, -limit, limit));
    }
    std::optional<std::uint64_t> unsignedInteger(std::string_view name) const {
        const auto value = number(name);
        if (!value) return std::nullopt;
        constexpr double limit = 18446744073709549568.0;  // the largest double below 2^64
        return static_cast<std::uint64_t>(std::clamp(*value, 0.0, limit));
    }
    std::string required(std::string_view name, const std::vector<std::string>& listed) const {
        auto value = text(name);
        if (!value) throw MCPError::arguments(listed, {});
        return std::move(*value);
    }
};

json::MutableValue membersOf(
    std::initializer_list<std::pair<std::string_view, json::MutableValue>> members);
json::MutableValue textContentItem(std::string text);
json::MutableValue imageItem(ByteView png);
json::MutableValue resultOf(json::MutableValue content, bool isError);
// A result of one text item: the bytes as UTF-8, ill-formed bytes repaired.
json::MutableValue textResult(std::string_view bytes);

}  // namespace corvane::terminal_cli::presentation_tool_calls
