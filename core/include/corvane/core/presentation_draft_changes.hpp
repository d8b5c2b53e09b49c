// What changed between the deck on display (the base) and a new version of it (the candidate),
// slide by slide, related to the live slide, and worded as a short summary and as the sentence
// that confirms an approved draft. A slide counts as changed when its render identity differs:
// its own text, the theme, the deck's aspect or a file it refers to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/presentation_deck.hpp"

namespace corvane::core {

struct PresentationDraftChanges {
    struct Version {
        PresentationDeck deck;
        std::string themeHash;
        std::map<std::string, std::string> assets;  // digest by deck-relative path

        // The render identity of each slide by id; the first of two slides sharing an id wins.
        std::map<std::string, std::string> identities() const;
    };

    std::vector<std::string> changed;  // in both versions, identity differs; candidate order
    std::vector<std::string> added;    // candidate order
    std::vector<std::string> removed;  // base order
    bool themeChanged = false;
    bool liveChanged = false;
    bool removesLive = false;

    PresentationDraftChanges() = default;
    PresentationDraftChanges(const Version& candidate, const Version& base,
                             const std::optional<std::string>& live);

    bool isEmpty() const {
        return changed.empty() && added.empty() && removed.empty() && !themeChanged;
    }
    bool operator==(const PresentationDraftChanges&) const = default;

    // One line, with slide positions and titles taken from `deck`.
    std::string summary(const PresentationDeck& deck) const;
    // One sentence, with positions taken from `deck`.
    std::string approvalMessage(const PresentationDeck& deck, std::string_view live) const;
};

}  // namespace corvane::core
