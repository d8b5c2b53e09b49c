/*
 * Compares two versions of a slide deck and words the outcome for the person who reviews the
 * draft. The constructor hashes the slides of both versions, matches them by id and fills the
 * lists of changed, added and removed slides together with the theme and live flags. The two
 * message methods only read those results, and use the deck they are given to turn ids into
 * 1-based slide numbers and titles.
 */
#include "corvane/core/presentation_draft_changes.hpp"

#include <algorithm>
#include <cstdint>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::core {
namespace {

// The 1-based place of the first slide with that id.
std::optional<std::int64_t> draftSlidePosition(const PresentationDeck& deck, std::string_view id) {
    for (std::size_t i = 0; i < deck.slides.size(); ++i) {
        if (deck.slides[i].id == id) return static_cast<std::int64_t>(i + 1);
    }
    return std::nullopt;
}

bool draftListHas(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::map<std::string, std::string> PresentationDraftChanges::Version::identities() const {
    const PresentationAspect aspect = deck.aspect();
    std::map<std::string, std::string> out;
    for (const PresentationSlide& slide : deck.slides) {
        // When an id repeats, the first slide with it supplies the identity and later ones are
        // skipped, matching how draftSlidePosition picks a slide.
        if (out.contains(slide.id)) continue;
        out.emplace(slide.id, slide.renderIdentity(themeHash, assets, aspect));
    }
    return out;
}

// The theme hash and the aspect are part of each slide's identity, so a new theme puts every slide
// id shared by both versions into changed, even where the slide's own text is the same.
PresentationDraftChanges::PresentationDraftChanges(const Version& candidate, const Version& base,
                                                   const std::optional<std::string>& live) {
    const std::map<std::string, std::string> before = base.identities();
    const std::map<std::string, std::string> after = candidate.identities();
    for (const PresentationSlide& slide : candidate.deck.slides) {
        if (auto found = before.find(slide.id); found != before.end()) {
            if (after.at(slide.id) != found->second) changed.push_back(slide.id);
        } else {
            added.push_back(slide.id);
        }
    }
    for (const PresentationSlide& slide : base.deck.slides) {
        if (!after.contains(slide.id)) removed.push_back(slide.id);
    }
    themeChanged = candidate.themeHash != base.themeHash;
    if (live) {
        liveChanged = draftListHas(changed, *live);
        // Only the candidate is consulted here, so a live id that is in neither version sets this
        // flag too.
        removesLive = !after.contains(*live);
    }
}

std::string PresentationDraftChanges::summary(const PresentationDeck& deck) const {
    // A lone edited slide gets a line naming its number and title. If the given deck lacks that
    // id, control falls through to the general wording below.
    if (changed.size() == 1 && added.empty() && removed.empty() && !themeChanged) {
        if (std::optional<std::int64_t> position = draftSlidePosition(deck, changed.front())) {
            std::string line = localized(sentences::table, sentences::draftSlide, *position);
            const PresentationSlide& slide = deck.slides[static_cast<std::size_t>(*position - 1)];
            if (slide.title) line += " · " + *slide.title;
            return line;
        }
    }
    std::vector<std::string> parts;
    if (themeChanged) parts.push_back(localized(sentences::table, sentences::draftThemeChanged));
    if (changed.size() == 1) {
        parts.push_back(localized(sentences::table, sentences::draftOneSlideChanged));
    } else if (!changed.empty()) {
        parts.push_back(localized(sentences::table, sentences::draftSlidesChanged, changed.size()));
    }
    if (!added.empty())
        parts.push_back(localized(sentences::table, sentences::draftSlidesAdded, added.size()));
    if (!removed.empty())
        parts.push_back(localized(sentences::table, sentences::draftSlidesRemoved, removed.size()));
    if (parts.empty()) return localized(sentences::table, sentences::draftNoVisibleChanges);
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += " · ";
        joined += part;
    }
    return joined;
}

// The cases run from most to least specific, and the first match decides: an edit to the live
// slide outranks anything else in the draft.
std::string PresentationDraftChanges::approvalMessage(const PresentationDeck& deck,
                                                      std::string_view live) const {
    const std::int64_t livePosition = draftSlidePosition(deck, live).value_or(1);
    if (liveChanged) {
        return localized(sentences::table, sentences::draftLiveSlideKept, livePosition);
    }
    // With the live slide at 3, a single added slide at 4 counts as next. An added id that the
    // deck lacks falls back to 1, which cannot match because livePosition + 1 is at least 2.
    if (added.size() == 1 && changed.empty() &&
        draftSlidePosition(deck, added.front()).value_or(1) == livePosition + 1) {
        return localized(sentences::table, sentences::draftNewSlideNext, livePosition);
    }
    if (changed.size() == 1 && added.empty()) {
        return localized(sentences::table, sentences::draftSlideApproved,
                         draftSlidePosition(deck, changed.front()).value_or(1), livePosition);
    }
    return localized(sentences::table, sentences::draftChangesApproved, livePosition);
}

}  // namespace corvane::core
