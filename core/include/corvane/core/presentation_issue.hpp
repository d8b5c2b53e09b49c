// A problem found in a deck: its severity, a stable lower-case hyphenated code, one sentence for
// the user, and the slide and 1-based deck line it concerns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corvane/platform/json.hpp"

namespace corvane::core {

// The code of the warning that names a drawing not yet drawn when its manifest was answered.
inline constexpr std::string_view pendingDrawingCode = "drawing-pending";

struct PresentationIssue {
    enum class Severity { error, warning };

    Severity severity = Severity::error;
    std::string code;
    std::string message;
    std::optional<std::string> slideID;
    std::optional<std::int64_t> line;

    bool operator==(const PresentationIssue&) const = default;

    static constexpr auto jsonFields() {
        using S = PresentationIssue;
        return std::tuple{json::field("severity", &S::severity), json::field("code", &S::code),
                          json::field("message", &S::message), json::field("slideID", &S::slideID),
                          json::field("line", &S::line)};
    }
};

constexpr auto jsonEnumValues(PresentationIssue::Severity) {
    using S = PresentationIssue::Severity;
    return std::array{std::pair{S::error, std::string_view("error")},
                      std::pair{S::warning, std::string_view("warning")}};
}

}  // namespace corvane::core
