/*
 * Derives hashes that show whether a slide or a whole deck would render differently, and gathers
 * the files and drawings a deck depends on. Picture paths are scanned out of Markdown, filtered
 * and joined with chart and table data files into a slide's references. Those references, paired
 * with the asset hashes the caller supplies, feed the slide identity. The deck methods merge the
 * results of their slides, and the revision hashes the full text with a reference set passed in.
 */
#include <algorithm>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "presentation_text.hpp"

namespace corvane::core {
namespace {

// The hash of text parts joined with single NUL characters.
std::string identityOfParts(const std::vector<std::string>& parts) {
    // The NUL separator keeps part boundaries in the hash, so "ab", "c" and "a", "bc" differ. The
    // explicit length of 1 is needed because a view made from the bare literal would stop at the
    // NUL and be empty.
    return SHA256Hex::text(deck_text::joined(parts, std::string_view("\0", 1)));
}

// An asset without a known hash still contributes a part, "name=missing", so the identity changes
// once a hash for that file turns up.
std::string referencePart(const std::string& reference,
                          const std::map<std::string, std::string>& assets) {
    auto found = assets.find(reference);
    return reference + "=" + (found == assets.end() ? std::string("missing") : found->second);
}

}  // namespace

// Scans for "![", then "](", then ")", and stops at the first incomplete picture. Results keep
// text order and repeats, and a picture with an empty target yields an empty string.
std::vector<std::string> PresentationSlide::pictureTargets(std::string_view markdown) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        std::size_t open = markdown.find("![", from);
        if (open == std::string_view::npos) break;
        std::size_t middle = markdown.find("](", open);
        if (middle == std::string_view::npos) break;
        std::size_t close = markdown.find(')', middle);
        if (close == std::string_view::npos) break;
        std::string_view target = markdown.substr(middle + 2, close - middle - 2);
        std::size_t start = target.find_first_not_of(' ');
        std::string_view path;
        if (start != std::string_view::npos) {
            target.remove_prefix(start);
            // Whatever follows the first space, such as a title or size, is cut off: "( a.png
            // wide)" gives "a.png". Without a space, find returns npos and the whole target is
            // taken.
            path = target.substr(0, target.find(' '));
        }
        out.emplace_back(path);
        // The search resumes at the closing bracket, so each round moves forward and the loop
        // ends.
        from = close;
    }
    return out;
}

std::vector<std::string> PresentationSlide::imagePaths(std::string_view markdown) {
    std::vector<std::string> out = pictureTargets(markdown);
    std::erase_if(out, [](const std::string& path) { return !isDeckPath(path); });
    return out;
}

// Lists the slide's own image and background first, then block references in block order. A file
// used twice appears twice here; the deck's version merges repeats through its set.
std::vector<std::string> PresentationSlide::assetReferences() const {
    std::vector<std::string> out;
    for (const std::optional<std::string>* picture : {&image, &background}) {
        if (*picture && isInsideDeck(**picture)) out.push_back(**picture);
    }
    for (const PresentationBlock& block : blocks) {
        if (auto* text = std::get_if<PresentationBlock::Markdown>(&block.kind)) {
            for (std::string& path : imagePaths(text->text))
                out.push_back(std::move(path));
        } else if (auto* chart = std::get_if<PresentationChart>(&block.kind)) {
            if (chart->dataFile) out.push_back(*chart->dataFile);
        } else if (auto* table = std::get_if<PresentationTable>(&block.kind)) {
            out.push_back(table->dataFile);
        }
    }
    return out;
}

// Covers the slide's source, the theme, the aspect and the content of each referenced file. An
// edited picture therefore changes the identity even when the slide's text does not.
std::string PresentationSlide::renderIdentity(std::string_view themeHash,
                                              const std::map<std::string, std::string>& assets,
                                              PresentationAspect aspect) const {
    std::vector<std::string> parts{"slide", source, std::string(themeHash),
                                   std::string(json::rawText(aspect))};
    std::vector<std::string> references = assetReferences();
    // Sorting gives the hash a fixed order that does not depend on where in the slide a file is
    // mentioned.
    std::sort(references.begin(), references.end());
    for (const std::string& reference : references)
        parts.push_back(referencePart(reference, assets));
    return identityOfParts(parts);
}

std::set<std::string> PresentationDeck::assetReferences() const {
    std::set<std::string> out;
    for (const PresentationSlide& slide : slides) {
        for (std::string& reference : slide.assetReferences())
            out.insert(std::move(reference));
    }
    return out;
}

// The suffix is tested on a lower-cased copy while the original spelling is returned, so
// "Logo.SVG" is found and still matches its file name.
std::vector<std::string> PresentationDeck::vectorPictures() const {
    std::vector<std::string> out;
    for (const std::string& reference : assetReferences()) {
        if (deck_text::endsWith(unicode::lowerCased(reference), ".svg")) out.push_back(reference);
    }
    return out;  // the set is already in code point order
}

std::set<std::string> PresentationDeck::dataFiles() const {
    std::set<std::string> out;
    for (const PresentationSlide& slide : slides) {
        for (const PresentationBlock& block : slide.blocks) {
            if (auto* chart = std::get_if<PresentationChart>(&block.kind)) {
                // A chart may have no data file and then adds nothing, whereas a table's data file
                // is added unconditionally.
                if (chart->dataFile) out.insert(*chart->dataFile);
            } else if (auto* table = std::get_if<PresentationTable>(&block.kind)) {
                out.insert(table->dataFile);
            }
        }
    }
    return out;
}

// Entries follow slide order and then block order, and each carries its slide's id because the
// flat list no longer shows which slide a drawing came from.
std::vector<PresentationDrawingEntry> PresentationDeck::drawings() const {
    std::vector<PresentationDrawingEntry> out;
    for (const PresentationSlide& slide : slides) {
        for (const PresentationBlock& block : slide.blocks) {
            if (auto* drawing = std::get_if<PresentationDrawing>(&block.kind)) {
                PresentationDrawingEntry entry;
                entry.slideID = slide.id;
                entry.drawing = *drawing;
                entry.line = block.line + 1;
                entry.slot = block.slot;
                out.push_back(std::move(entry));
            }
        }
    }
    return out;
}

PresentationRoute PresentationDeck::route(std::string_view revision) const {
    PresentationRoute route;
    route.revision = std::string(revision);
    for (const PresentationSlide& slide : slides) {
        PresentationRoute::Slide entry;
        entry.id = slide.id;
        // A slide that reports 0 steps still counts as one, so each slide takes up at least one
        // position in the route.
        entry.steps = std::max<std::int64_t>(1, slide.steps());
        entry.optional = slide.optional;
        route.slides.push_back(std::move(entry));
    }
    return route;
}

// The leading "deck" part sets these hashes apart from slide identities, which start with "slide".
// Only the references passed in are covered, so a file left out of that set can change without
// altering the revision.
std::string PresentationDeck::revision(std::string_view text, std::string_view themeHash,
                                       const std::map<std::string, std::string>& assets,
                                       const std::set<std::string>& references) {
    std::vector<std::string> parts{"deck", SHA256Hex::text(text), std::string(themeHash)};
    for (const std::string& reference : references)  // a std::set is in code point order
        parts.push_back(referencePart(reference, assets));
    return identityOfParts(parts);
}

}  // namespace corvane::core
