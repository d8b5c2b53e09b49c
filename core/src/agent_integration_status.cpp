/*
 * Builds a provider's status from an outcome, with the detail sentence looked up at that moment,
 * and derives a display title from the provider's name.
 */
#include "corvane/core/agent_integration_status.hpp"

#include "corvane/platform/localization.hpp"

namespace corvane::core {

AgentIntegrationStatus AgentIntegrationStatus::make(std::string provider,
                                                    AgentIntegrationOutcome outcome) {
    return {std::move(provider), std::string(outcome.state),
            localized(sentences::table, outcome.detail)};
}

// Turns "claude-code" into "Claude-Code" and "CODEX" into "Codex". Bytes other than ASCII letters
// are copied unchanged, and a digit ends the word start, so "3d" stays "3d".
std::string AgentIntegrationStatus::title() const {
    std::string title;
    title.reserve(provider.size());
    bool wordStart = true;
    for (char c : provider) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            title.push_back(wordStart ? static_cast<char>(lower - 'a' + 'A') : lower);
        } else {
            title.push_back(c);
        }
        // A word starts after a space or a hyphen.
        wordStart = c == ' ' || c == '-';
    }
    return title;
}

}  // namespace corvane::core
