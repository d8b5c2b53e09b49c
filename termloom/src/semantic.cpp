/*
 * Turns prompt and content marks into short tags, readable names and a one-byte code, and decides
 * whether the modifiers held during a click fit the configured behaviour. code and fromCode have
 * to stay inverse to each other.
 */
#include "corvane/termloom/semantic.hpp"

namespace corvane::termloom {

std::string_view tagName(SemanticPromptKind kind) {
    switch (kind) {
        case SemanticPromptKind::initial:
            return "i";
        case SemanticPromptKind::right:
            return "r";
        case SemanticPromptKind::continuation:
            return "c";
        case SemanticPromptKind::secondary:
            return "s";
    }
    return "i";
}

std::string_view description(SemanticPromptKind kind) {
    switch (kind) {
        case SemanticPromptKind::initial:
            return "initial";
        case SemanticPromptKind::right:
            return "right";
        case SemanticPromptKind::continuation:
            return "continuation";
        case SemanticPromptKind::secondary:
            return "secondary";
    }
    return "initial";
}

std::uint8_t SemanticContent::code() const {
    switch (case_) {
        case Case::none:
            return 0;
        case Case::prompt:
            // Prompt kinds take codes 1 to 4 from their numeric values, so the enumerators must
            // keep the values 0 to 3. Reordering them would change what a stored code means.
            return static_cast<std::uint8_t>(1 + static_cast<int>(kind_));
        case Case::input:
            return 5;
        case Case::output:
            return 6;
    }
    return 0;
}

SemanticContent SemanticContent::fromCode(std::uint8_t code) {
    if (code >= 1 && code <= 4) return prompt(static_cast<SemanticPromptKind>(code - 1));
    if (code == 5) return input();
    if (code == 6) return output();
    // Zero and codes above 6 read as none, so an unknown code is not an error.
    return none();
}

std::string SemanticContent::description() const {
    switch (case_) {
        case Case::prompt:
            return "prompt(" + std::string(termloom::description(kind_)) + ")";
        case Case::none:
            return "none";
        case Case::input:
            return "input";
        case Case::output:
            return "output";
    }
    return "none";
}

bool SemanticPromptClickBehavior::accepts(SemanticPromptClickModifiers held) const {
    switch (kase) {
        case Case::disabled:
            return false;
        case Case::enabled:
            return held.empty();
        case Case::requireModifier:
            // The match is exact: an extra modifier held along with the required ones is refused.
            return held == modifiers;
    }
    return false;
}

}  // namespace corvane::termloom
