// Finds slide text that no installed font can draw, which the slides would show as boxes.
#pragma once

#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_issue.hpp"

namespace corvane::presentations {

// One warning "missing-glyphs" for each slide whose title, text or code has characters that no
// font fontconfig knows covers, naming the first few of them. Blank and control characters are
// never counted.
std::vector<core::PresentationIssue> missingGlyphs(const core::PresentationDeck& deck);

}  // namespace corvane::presentations
