// The layout of a transcript's items into terminal rows. For now its visible-text helper: a
// text with hidden ranges cut out, and the map from visible offsets back to the full text.
// Offsets count UTF-16 code units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/terminal/native_visibility.hpp"

namespace corvane::terminal {

class TerminalTranscriptLayout {
  public:
    struct Visible {
        std::string text;  // the full text without its hidden ranges
        // Where each visible stretch begins: (visible offset, native offset), in order. Empty
        // when nothing was hidden; the single pair (0, length) when everything was.
        std::vector<std::pair<std::int64_t, std::int64_t>> starts;

        bool operator==(const Visible&) const = default;
    };

    // Cuts ranges sorted by lower bound out of the text. A range is clamped to the end of the
    // text and of the range before it; one starting at or past the end is ignored. A surrogate
    // left alone at a cut becomes U+FFFD.
    static Visible visible(std::string_view text, const std::vector<TerminalTextRange>& hidden);
};

}  // namespace corvane::terminal
