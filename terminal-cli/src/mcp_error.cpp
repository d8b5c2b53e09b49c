/*
 * Builds the errors that tool calls raise for bad arguments or an unknown delivery. Callers use
 * the factories, and the constructor composes the sentence once from the kind and the names.
 */
#include "corvane/terminal-cli/mcp_error.hpp"

#include <fmt/format.h>

#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

namespace {

// "Missing required argument: a" or "…arguments: a, b".
std::string namedPart(std::string_view subject, const std::vector<std::string>& names) {
    return fmt::format("{}{}: {}", subject, names.size() == 1 ? "" : "s", fmt::join(names, ", "));
}

std::string descriptionOf(MCPError::Kind kind, const std::vector<std::string>& missing,
                          const std::vector<std::string>& unknown) {
    switch (kind) {
        case MCPError::Kind::invalid:
            return std::string(checkToolSchema);
        case MCPError::Kind::unknownDelivery:
            return std::string(unknownDelivery);
        case MCPError::Kind::arguments:
            break;
    }
    std::vector<std::string> parts;
    // An empty list adds no part. With a and b missing and c unknown, two parts are joined by a
    // full stop and a space, the first with a plural s and the second without.
    if (!missing.empty()) parts.push_back(namedPart(missingArgument, missing));
    if (!unknown.empty()) parts.push_back(namedPart(unknownArgument, unknown));
    return fmt::format("{}.", fmt::join(parts, ". "));
}

}  // namespace

// The description reads the members, since the parameters are already moved from; description_
// must therefore stay declared after the other three.
MCPError::MCPError(Kind kind, std::vector<std::string> missing, std::vector<std::string> unknown)
    : kind_(kind),
      missing_(std::move(missing)),
      unknown_(std::move(unknown)),
      description_(descriptionOf(kind_, missing_, unknown_)) {}

MCPError MCPError::arguments(std::vector<std::string> missing, std::vector<std::string> unknown) {
    return MCPError(Kind::arguments, std::move(missing), std::move(unknown));
}

MCPError MCPError::invalid() {
    return MCPError(Kind::invalid, {}, {});
}

MCPError MCPError::unknownDelivery() {
    return MCPError(Kind::unknownDelivery, {}, {});
}

}  // namespace corvane::terminal_cli
