// What a client can show of interaction forms: the component, field and action kinds it knows
// and the size and depth limits of a document. The kind lists here are the ones the document
// check accepts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::core {

struct InteractionCapabilities {
    static constexpr std::array<std::string_view, 17> componentKinds{
        "stack", "row",   "grid", "section", "disclosure", "steps",    "text",  "markdown", "code",
        "diff",  "facts", "list", "table",   "status",     "progress", "input", "actions"};
    // The first six component kinds are the layout kinds, the only ones that hold children.
    static constexpr std::size_t layoutKindCount = 6;
    static constexpr std::array<std::string_view, 5> fieldKinds{"text", "number", "choice",
                                                                "toggle", "range"};
    static constexpr std::array<std::string_view, 4> actionKinds{"submit", "open", "step",
                                                                 "dismiss"};
    // Compact JSON bytes of a whole document, and component levels below the root.
    static constexpr std::int64_t documentByteLimit = 65536;
    static constexpr std::int64_t nestingLimit = 32;

    std::int64_t schemaVersion = 1;
    std::optional<std::string> appBuild;
    std::optional<std::int64_t> observedUnix;  // set by a receiver that records advertisements
    std::vector<std::string> components{componentKinds.begin(), componentKinds.end()};
    std::vector<std::string> fields{fieldKinds.begin(), fieldKinds.end()};
    std::vector<std::string> actions{actionKinds.begin(), actionKinds.end()};
    std::string notification = "unverified";
    std::int64_t maxDocumentBytes = documentByteLimit;
    std::int64_t maxNesting = nestingLimit;
    std::int64_t maxWaitMilliseconds = 0;

    // This client's own advertisement.
    InteractionCapabilities() = default;
    explicit InteractionCapabilities(std::optional<std::string> build)
        : appBuild(std::move(build)) {}

    bool operator==(const InteractionCapabilities&) const = default;

    static constexpr auto jsonFields() {
        using S = InteractionCapabilities;
        return std::tuple{json::field("schemaVersion", &S::schemaVersion),
                          json::field("appBuild", &S::appBuild),
                          json::field("observedUnix", &S::observedUnix),
                          json::field("components", &S::components),
                          json::field("fields", &S::fields),
                          json::field("actions", &S::actions),
                          json::field("notification", &S::notification),
                          json::field("maxDocumentBytes", &S::maxDocumentBytes),
                          json::field("maxNesting", &S::maxNesting),
                          json::field("maxWaitMilliseconds", &S::maxWaitMilliseconds)};
    }
};

}  // namespace corvane::core
