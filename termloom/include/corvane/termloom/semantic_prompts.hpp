// Parsing of the options that a shell attaches to its prompt, input and output marks (OSC 133).
#pragma once

#include <optional>
#include <string_view>

#include "corvane/termloom/semantic.hpp"

namespace corvane::termloom {

// The options of one OSC 133 sequence, as the fields after the command give them.
struct SemanticPromptOptions {
    SemanticPromptKind kind = SemanticPromptKind::initial;
    // clickEventsAbsolute or clickEventsRelative when given.
    std::optional<SemanticPromptClickMode::Case> clickEvents;
    std::optional<SemanticPromptCursorClickMode> cursorClick;
    bool specialKey = false;

    // The click mode a prompt with these options installs.
    SemanticPromptClickMode clickMode() const;
};

// The options of the fields after the command ("k=s;cl=m"); none when a known key has a value
// it does not accept. Fields without "=" and unknown keys are skipped; a later key wins.
std::optional<SemanticPromptOptions> parseSemanticPromptOptions(std::string_view fields);

}  // namespace corvane::termloom
