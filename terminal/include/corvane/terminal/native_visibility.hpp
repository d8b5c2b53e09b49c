// Hidden stretches of an agent item's text: markup kept in the stored text, so that offsets and
// content versions stay exact, but never shown. Lengths and offsets count UTF-16 code units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::terminal {

// A half-open range [lower, upper); in JSON the two-element array [lower, upper], refused when
// lower exceeds upper.
struct TerminalTextRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    bool operator==(const TerminalTextRange&) const = default;
    static TerminalTextRange fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
};

struct TerminalNativeVisibility {
    std::int64_t length = 0;  // the whole text, in UTF-16 units
    std::vector<TerminalTextRange> hidden;

    struct Segment {
        TerminalTextRange visible;  // in the visible text
        TerminalTextRange source;   // in the item's whole text
        bool operator==(const Segment&) const = default;
    };
    struct VisibleText {
        std::string text;
        std::vector<Segment> segments;
        bool operator==(const VisibleText&) const = default;
    };

    // Throws TerminalFailure::invalid unless the length is not negative and the ranges are
    // non-empty, ascending, not overlapping and within [0, length].
    void validate() const;
    // The same length with only the ranges that overlap `range`, unchanged.
    TerminalNativeVisibility scoped(TerminalTextRange range) const;
    // The visible part of `slice`, which starts `offset` units into the whole text; throws
    // TerminalFailure::invalid for an invalid visibility or a slice that does not fit.
    VisibleText text(std::string_view slice, std::int64_t offset) const;
    // The memory-citation blocks of a Codex answer hidden; none when it has none.
    static std::optional<TerminalNativeVisibility> codexAssistant(std::string_view text);

    bool operator==(const TerminalNativeVisibility&) const = default;
    static constexpr auto jsonFields() {
        using V = TerminalNativeVisibility;
        return std::tuple{json::field("length", &V::length), json::field("hidden", &V::hidden)};
    }
};

}  // namespace corvane::terminal
