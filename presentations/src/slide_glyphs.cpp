/*
 * Warns about characters on a slide that no installed font can draw. missingGlyphs walks the deck
 * and gathers each slide's missing characters through collectMissing, which checks them against a
 * coverage set built from fontconfig on first use and kept for the rest of the process. A slide
 * yields at most one warning, however many characters are missing.
 */
#include "corvane/presentations/slide_glyphs.hpp"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/platform/localization.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/presentations/sentences.hpp"

namespace corvane::presentations {

namespace {

// The characters a slide names in its warning, at most.
constexpr std::size_t namedMissingCharacters = 5;

struct CharSetRelease {
    void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
using CharSet = std::unique_ptr<FcCharSet, CharSetRelease>;

// The union of the coverage of every font fontconfig lists, made once: one look-up a character
// afterwards, however many fonts there are.
const FcCharSet* installedCoverage() {
    // A static local is initialised once, even with several threads calling. Fonts installed later
    // are not noticed until the program restarts.
    static const CharSet coverage = [] {
        CharSet all(FcCharSetCreate());
        FcPattern* pattern = FcPatternCreate();
        FcObjectSet* objects = FcObjectSetBuild(FC_CHARSET, nullptr);
        FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
        if (fonts != nullptr) {
            for (int i = 0; i < fonts->nfont; ++i) {
                // Borrowed from the pattern, so it is merged but not destroyed; it goes with the
                // font set.
                FcCharSet* covered = nullptr;
                if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &covered) == FcResultMatch)
                    FcCharSetMerge(all.get(), covered, nullptr);
            }
            FcFontSetDestroy(fonts);
        }
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        return all;
    }();
    return coverage.get();
}

// Control characters, spaces, the soft hyphen, zero-width and direction marks, and variation
// selectors. Fonts often lack these, and without this test a line break in a code block could be
// reported as missing.
bool drawsNothing(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x20 || c == 0xA0 || c == 0xAD ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || c == 0xFEFF ||
           (c >= 0xFE00 && c <= 0xFE0F);
}

// Adds to the set rather than replacing it, so the title and all blocks of a slide share one set
// and a repeated character counts once.
void collectMissing(std::string_view text, std::set<char32_t>& missing) {
    const FcCharSet* coverage = installedCoverage();
    std::size_t index = 0;
    while (index < text.size()) {
        // The loop relies on decodeNext to move index past the character it returns; only the
        // failing case steps on by itself.
        const std::optional<char32_t> scalar = utf8::decodeNext(text, index);
        if (!scalar) {
            ++index;  // a byte that is no character draws nothing of its own
            continue;
        }
        if (drawsNothing(*scalar)) continue;
        if (!FcCharSetHasChar(coverage, static_cast<FcChar32>(*scalar))) missing.insert(*scalar);
    }
}

}  // namespace

// Slides without missing characters add nothing, and issues follow the order of the slides.
// Titles, Markdown and code are checked; other kinds of block are passed over.
std::vector<core::PresentationIssue> missingGlyphs(const core::PresentationDeck& deck) {
    std::vector<core::PresentationIssue> issues;
    for (const core::PresentationSlide& slide : deck.slides) {
        std::set<char32_t> missing;
        if (slide.title) collectMissing(*slide.title, missing);
        for (const core::PresentationBlock& block : slide.blocks) {
            if (const auto* markdown = std::get_if<core::PresentationBlock::Markdown>(&block.kind))
                collectMissing(markdown->text, missing);
            if (const auto* code = std::get_if<core::PresentationBlock::Code>(&block.kind))
                collectMissing(code->text, missing);
        }
        if (missing.empty()) continue;
        std::string named;
        std::size_t count = 0;
        // The set is ordered by code point, so with seven missing characters the five lowest are
        // named, not the first five on the slide.
        for (auto c = missing.begin(); c != missing.end() && count < namedMissingCharacters;
             ++c, ++count)
            utf8::append(named, *c);
        core::PresentationIssue issue;
        issue.severity = core::PresentationIssue::Severity::warning;
        issue.code = "missing-glyphs";
        issue.message = localized(sentences::table, sentences::glyphsMissing, named);
        issue.slideID = slide.id;
        issue.line = slide.line;
        issues.push_back(std::move(issue));
    }
    return issues;
}

}  // namespace corvane::presentations
