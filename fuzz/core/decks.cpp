// Reads arbitrary bytes as deck text: parses, validates and hashes it, and runs every edit,
// checking that an edit gives nothing or a text with LF line ends only that reads back with the
// slides it should have.
#include <corvane/core/presentation_deck.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace core = corvane::core;

namespace {

// Keeps deck order and repeated ids, which the removal count and the comparison after a notes edit
// both depend on.
std::vector<std::string> slideIDsOf(const core::PresentationDeck& deck) {
    std::vector<std::string> ids;
    for (const core::PresentationSlide& slide : deck.slides)
        ids.push_back(slide.id);
    return ids;
}

// Aborts unless the edit's result is absent or has LF line ends and `expectedSlides` slides.
void checkEdit(const std::optional<std::string>& edited, std::size_t expectedSlides) {
    // An edit may decline its input, so an absent result passes.
    if (!edited) return;
    if (edited->find("\r\n") != std::string::npos) std::abort();
    // Parsing the result again catches an edit whose text splits, merges or loses slides.
    if (core::PresentationDeck::parse(*edited).slides.size() != expectedSlides) std::abort();
}

// Offers one layout with two slots and no image, and one with a background image, so validation
// can meet both kinds.
core::PresentationTheme fuzzTheme() {
    core::PresentationTheme theme;
    theme.name = "plain";
    core::PresentationTheme::Layout content;
    content.slots = {"main", "left"};
    theme.layouts["content"] = content;
    core::PresentationTheme::Layout background;
    background.slots = {"main"};
    // The optional image must be filled before its placement is set through the arrow.
    background.image.emplace();
    background.image->placement = "background";
    theme.layouts["background"] = background;
    return theme;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // No exception is caught in this function, so one escaping from any call below ends the run as
    // a failure.
    const core::PresentationDeck deck = core::PresentationDeck::parse(text);
    (void)core::PresentationDeck::isDeck(text);
    static const core::PresentationTheme theme = fuzzTheme();
    (void)deck.validate(theme, {{"assets/a.png", std::string(64, 'a')}});
    (void)deck.validateData([&](const std::string& path) -> std::optional<corvane::Bytes> {
        // The path length decides the answer: "data/x.csv" has 10 characters and counts as
        // missing, while "data/x.json" has 11 and receives the fuzz input itself as its data.
        if (path.size() % 2 == 0) return std::nullopt;
        return corvane::Bytes(data, data + size);
    });
    const std::string revision =
        core::PresentationDeck::revision(text, std::string(64, 'e'), {}, deck.assetReferences());
    (void)deck.route(revision);
    (void)deck.drawings();
    (void)deck.vectorPictures();
    (void)deck.cues();
    for (const core::PresentationSlide& slide : deck.slides)
        (void)slide.renderIdentity("t", {}, deck.aspect());

    const std::size_t count = deck.slides.size();
    const std::vector<std::string> ids = slideIDsOf(deck);
    checkEdit(core::PresentationDeck::settingTheme("plain", text), count);
    std::vector<std::string> reversed(ids.rbegin(), ids.rend());
    checkEdit(core::PresentationDeck::reordering(text, reversed), count);
    if (!ids.empty()) {
        // Ids can repeat, and removal takes out every slide that shares the id: with a, b, a the
        // count is 2, so one slide must remain.
        const std::size_t sharing =
            static_cast<std::size_t>(std::count(ids.begin(), ids.end(), ids.front()));
        checkEdit(core::PresentationDeck::removing(ids.front(), text), count - sharing);
        std::optional<std::string> noted =
            core::PresentationDeck::settingNotes("Say it.", ids.back(), text);
        checkEdit(noted, count);
        // The slide count alone would miss a note that changed an id or the order, so the ids are
        // compared too.
        if (noted && slideIDsOf(core::PresentationDeck::parse(*noted)) != ids) std::abort();
    }
    for (const core::PresentationSlide& slide : deck.slides) {
        for (const core::PresentationBlock& block : slide.blocks) {
            if (std::holds_alternative<core::PresentationChart>(block.kind)) {
                // Each edit starts from the original text, because block.line refers to that text
                // and not to an edited one.
                checkEdit(core::PresentationDeck::settingChartStyle(
                              core::PresentationChart::Style::area, block.line, text),
                          count);
            }
        }
    }
    return 0;
}
