// A whole slide: `SlideView` fits the slide into any space keeping its aspect, and
// `SlideContent` draws it at a known unit (base-slide points to output points): the background
// or a backdrop picture under its scrim, a picture panel split off beside the content, and the
// title and the blocks arranged in the slots of the slide's layout.
#pragma once

#include <string>

#include "corvane/core/presentation_data.hpp"
#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/presentations/slide_assets.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

struct SlideContent {
    core::PresentationSlide slide;
    core::PresentationTheme theme;
    std::int64_t step = 0;  // blocks of a later step are hidden, keeping their frames
    SlideAssets assets;
    double unit = 1;
    core::PresentationShowValues values;

    // The theme's layout of the slide's name, else its "content" layout, else one stack of
    // "main".
    core::PresentationTheme::Layout layout() const;
    // The blocks of each slot of the layout, in its order: a block of a slot the layout lacks
    // goes to the first slot ("main" for a layout without slots).
    std::vector<std::pair<std::string, std::vector<core::PresentationBlock>>> slotGroups() const;

    // The probe of `environment` (if any) hears of every drawing placed; its style is replaced.
    SlideNodePtr node(const SlideEnvironment& environment) const;
};

// The slide aspect-fit into the space offered, centred, at the unit that fits.
struct SlideView {
    core::PresentationSlide slide;
    core::PresentationTheme theme;
    core::PresentationAspect aspect = core::PresentationAspect::wide;
    std::int64_t step = 0;
    SlideAssets assets;
    core::PresentationShowValues values;

    // The unit at which a slide of `aspect` fits `size`.
    static double unitFor(core::PresentationAspect aspect, Size size);
    SlideNodePtr node(const SlideEnvironment& environment) const;
};

// Two children side by side: the first (a picture panel) takes `fraction` of the width on the
// leading or trailing side, the second the rest.
class PictureSplit final : public SlideLayout {
  public:
    PictureSplit(double fraction, bool leading) : fraction_(fraction), leading_(leading) {}
    Size sizeThatFits(SlideProposal proposal, const std::vector<SlideNodePtr>& children) override;
    void placeChildren(Rect bounds, const std::vector<SlideNodePtr>& children) override;

  private:
    double fraction_;
    bool leading_;
};

// The markdown blocks of a row or grid slot split into one block per paragraph (text between
// blank lines, trimmed; empty ones dropped); other blocks stay.
std::vector<core::PresentationBlock> paragraphBlocks(std::vector<core::PresentationBlock> blocks);

// Column widths of a "columns" slot row: (available − gaps) × weight ÷ sum of all weights, a
// missing weight 1. Weights that sum to 0 or less, or are not finite, give equal widths.
std::vector<double> columnWidths(double available, double gap, std::size_t count,
                                 const std::optional<std::vector<double>>& weights);

}  // namespace corvane::presentations
