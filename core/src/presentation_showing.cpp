/*
 * Matches a spoken utterance against a fixed table of English and German phrases, and picks an
 * output size from a list of candidates; the two jobs share no state. An utterance is lower-cased,
 * reduced to its letter words and compared as a whole with each phrase in turn, and the first
 * match supplies the control. A size is chosen by falling through exact match, largest 16:9 fit,
 * largest fit and smallest candidate.
 */
#include "corvane/core/presentation_showing.hpp"

#include <array>

#include "corvane/platform/utf8.hpp"

namespace corvane::core {

namespace {

// Holds only a view, so the words must outlive the table; the string literals below do.
struct SpokenPhrase {
    std::string_view words;
    PresentationSpokenControl control;
};

// The phrases in the order they are tried; lower case, words joined by one space.
const std::vector<SpokenPhrase>& spokenPhrases() {
    static const std::vector<SpokenPhrase> phrases = [] {
        using C = PresentationCommand;
        const PresentationSpokenControl next{C::next()};
        const PresentationSpokenControl back{C::back()};
        const PresentationSpokenControl blank{C::blank(true)};
        const PresentationSpokenControl unblank{C::blank(false)};
        const PresentationSpokenControl freeze{C::freeze(true)};
        const PresentationSpokenControl unfreeze{C::freeze(false)};
        const PresentationSpokenControl publish{PresentationSpokenControl::PublishOffered{}};
        return std::vector<SpokenPhrase>{
            {"next", next},
            {"next slide", next},
            {"forward", next},
            {"weiter", next},
            {"n\u00e4chste folie", next},
            {"back", back},
            {"go back", back},
            {"previous", back},
            {"previous slide", back},
            {"zur\u00fcck", back},
            {"vorherige folie", back},
            {"blank", blank},
            {"blank screen", blank},
            {"black", blank},
            {"black screen", blank},
            {"schwarz", blank},
            {"unblank", unblank},
            {"show slides", unblank},
            {"show the slides", unblank},
            {"folien zeigen", unblank},
            {"freeze", freeze},
            {"einfrieren", freeze},
            {"unfreeze", unfreeze},
            {"auftauen", unfreeze},
            {"publish that", publish},
            {"publish it", publish},
            {"show that", publish},
            {"show it", publish},
            {"ver\u00f6ffentlichen", publish},
            {"zeig das", publish},
        };
    }();
    return phrases;
}

// Each code point lower-cased on its own, so that no mapping reads the letters around it.
std::string lowerCasedScalarByScalar(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t start = index;
        if (!utf8::decodeNext(text, index)) {
            out.push_back(text[start]);  // an ill-formed byte stays as it is
            // The index must move on even when decoding failed without advancing, or this loop
            // would never end.
            if (index == start) ++index;
            continue;
        }
        out += unicode::lowerCased(text.substr(start, index - start));
    }
    return out;
}

// The words of the text, one space between each pair: every character whose first code point is
// not a letter separates words.
std::string spokenWords(std::string_view text) {
    // Turns "next, slide 2!" into "next slide": the comma, spaces, digit and exclamation mark only
    // end words. Working in whole grapheme clusters keeps a combining mark with its letter.
    std::string joined;
    std::size_t start = 0;
    bool inWord = false;
    for (const std::size_t cut : unicode::graphemeCuts(text)) {
        std::size_t index = start;
        const std::optional<char32_t> first = utf8::decodeNext(text, index);
        const bool letter = first && unicode::isLetter(*first);
        if (letter) {
            // Added only before a later word, so the result has no space at either end.
            if (!inWord && !joined.empty()) joined.push_back(' ');
            joined.append(text.substr(start, cut - start));
        }
        inWord = letter;
        start = cut;
    }
    return joined;
}

}  // namespace

// The whole utterance has to match, so "next slide please" yields nothing. Canonical equality lets
// an "a" followed by a combining diaeresis match the precomposed letter in the table.
std::optional<PresentationSpokenControl> PresentationSpokenControl::of(std::string_view utterance) {
    const std::string words = spokenWords(lowerCasedScalarByScalar(utterance));
    if (words.empty()) return std::nullopt;
    for (const SpokenPhrase& phrase : spokenPhrases()) {
        if (unicode::canonicallyEqual(words, phrase.words)) return phrase.control;
    }
    return std::nullopt;
}

namespace PresentationOutputFormat {

std::string Size::text() const {
    return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

namespace {

// Products in 128 bits, which no 64-bit size can overflow.
__extension__ using Wide = __int128;

Wide areaOf(const Size& size) {
    return static_cast<Wide>(size.width) * size.height;
}

// Cross-multiplied to stay exact: 1280 by 720 gives 11520 on both sides, while 1366 by 768 gives
// 12294 against 12288 and fails.
bool isWide(const Size& size) {
    return static_cast<Wide>(size.width) * 9 == static_cast<Wide>(size.height) * 16;
}

}  // namespace

// Strict comparisons keep the earliest of equal areas. A 16:9 size that fits beats a larger one of
// another shape: were the target 1920 by 1080, 1280 by 720 would win over 1400 by 1050.
std::optional<Size> choose(const std::vector<Size>& candidates) {
    if (candidates.empty()) return std::nullopt;
    for (const Size& size : candidates) {
        if (size == target) return target;
    }
    const Size* widest = nullptr;
    const Size* largest = nullptr;
    const Size* smallest = nullptr;
    for (const Size& size : candidates) {
        // Done before the fit check below, so that oversized candidates count here too.
        if (!smallest || areaOf(size) < areaOf(*smallest)) smallest = &size;
        if (size.width > target.width || size.height > target.height) continue;
        if (!largest || areaOf(size) > areaOf(*largest)) largest = &size;
        if (isWide(size) && (!widest || areaOf(size) > areaOf(*widest))) widest = &size;
    }
    if (widest) return *widest;
    if (largest) return *largest;
    // Reached when every candidate exceeds the target in width or height; the list is not empty,
    // so the pointer is set.
    return *smallest;
}

}  // namespace PresentationOutputFormat

}  // namespace corvane::core
