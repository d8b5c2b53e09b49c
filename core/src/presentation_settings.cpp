/*
 * Derives a deck's settings from its front matter: title, theme, aspect, planned minutes and cue
 * times in seconds. Missing or unreadable values do not raise errors: aspect falls back to wide,
 * the others come back empty, and a bad cue is left out by itself. The cue times build on the
 * planned minutes, because a cue counted from the end needs them.
 */
#include <algorithm>
#include <limits>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/platform/utf8.hpp"
#include "presentation_text.hpp"

namespace corvane::core {
namespace {

// A missing key gives no value, which callers can tell from a key with empty text.
std::optional<std::string> frontMatterValue(const std::map<std::string, std::string>& front,
                                            const char* key) {
    auto found = front.find(key);
    if (found == front.end()) return std::nullopt;
    return found->second;
}

// The text without letters and white space at either end.
std::string_view withoutLettersAtEnds(std::string_view text) {
    auto strip = [](char32_t scalar) {
        return unicode::isLetter(scalar) || unicode::isWhiteSpaceScalar(scalar);
    };
    // Scalars are decoded forward; the kept range runs from the first to the last kept scalar.
    std::size_t begin = text.size();
    // With begin at the end and end at 0, a text that keeps nothing yields an empty view. For "45
    // min" the kept range is bytes 0 to 2, which gives "45". In "1h30" the inner letter stays,
    // since only the ends are cut.
    std::size_t end = 0;
    for (std::size_t index = 0; index < text.size();) {
        std::size_t start = index;
        std::optional<char32_t> scalar = utf8::decodeNext(text, index);
        // Moves past a byte that does not decode, so the loop goes on. That byte counts as kept
        // text.
        if (!scalar) ++index;
        if (scalar && strip(*scalar)) continue;
        begin = std::min(begin, start);
        end = index;
    }
    return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

// Expects lower-case text, as cues passes it. Only these three letters and the space are cut, so
// "5m" becomes "5" but "5 min" stays whole because it ends in n.
std::string_view withoutUnitLettersAtEnds(std::string_view text) {
    auto strip = [](char c) { return c == 'h' || c == 'm' || c == 's' || c == ' '; };
    while (!text.empty() && strip(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && strip(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

double presentationAspectRatio(PresentationAspect aspect) {
    switch (aspect) {
        case PresentationAspect::standard:
            return 4.0 / 3.0;
        case PresentationAspect::portrait:
            return 9.0 / 16.0;
        case PresentationAspect::wide:
            break;
    }
    return 16.0 / 9.0;
}

// The sizes must keep the ratios of presentationAspectRatio: 1920 by 1440 is 4 to 3, 1080 by 1920
// is 9 to 16, and 1920 by 1080 is 16 to 9.
PresentationCanvas presentationCanvas(PresentationAspect aspect) {
    switch (aspect) {
        case PresentationAspect::standard:
            return {1920, 1440};
        case PresentationAspect::portrait:
            return {1080, 1920};
        case PresentationAspect::wide:
            break;
    }
    return {1920, 1080};
}

std::optional<std::string> PresentationDeck::title() const {
    return frontMatterValue(frontMatter, "title");
}

std::optional<std::string> PresentationDeck::theme() const {
    return frontMatterValue(frontMatter, "theme");
}

PresentationAspect PresentationDeck::aspect() const {
    std::optional<std::string> value = frontMatterValue(frontMatter, "aspect");
    if (!value) return PresentationAspect::wide;
    // A name that is not a known aspect is treated like a missing one.
    return json::fromRawText<PresentationAspect>(*value).value_or(PresentationAspect::wide);
}

std::optional<std::int64_t> PresentationDeck::duration() const {
    std::optional<std::string> value = frontMatterValue(frontMatter, "duration");
    if (!value) return std::nullopt;
    std::optional<long long> minutes = deck_text::decimalInteger(withoutLettersAtEnds(*value));
    if (!minutes) return std::nullopt;
    return static_cast<std::int64_t>(*minutes);
}

// Splits the list at commas and turns each part into seconds from the start. With a duration of 45
// minutes, "10, 90s, 5m left" gives 600, 90 and 2700 - 300 = 2400, returned as 90, 600, 2400.
std::vector<double> PresentationDeck::cues() const {
    std::vector<double> out;
    std::optional<std::string> value = frontMatterValue(frontMatter, "cues");
    if (!value) return out;
    const std::optional<std::int64_t> minutes = duration();
    std::string_view rest = *value;
    while (!rest.empty()) {
        // Without a further comma, find returns npos, and min turns that into the length, so the
        // last part is read like the others.
        std::size_t comma = std::min(rest.find(','), rest.size());
        std::string_view rawPart = rest.substr(0, comma);
        rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
        if (rawPart.empty()) continue;
        std::string part = unicode::lowerCased(deck_text::trimmed(rawPart));
        std::string_view cue = part;
        bool fromEnd = deck_text::endsWith(cue, "left");
        // The word is cut off before the unit is looked at, because the unit letter is then the
        // last character.
        if (fromEnd) cue = deck_text::trimmed(cue.substr(0, cue.size() - 4));
        // Minutes are the default, so a bare number and one ending in m need no case of their own.
        double unit = 60;
        if (deck_text::endsWith(cue, "h")) {
            unit = 3600;
        } else if (deck_text::endsWith(cue, "s")) {
            unit = 1;
        }
        std::optional<double> number = deck_text::decimalNumber(withoutUnitLettersAtEnds(cue));
        // Written as a negated comparison so that a NaN is dropped too, along with zero and
        // negative numbers.
        if (!number || !(*number > 0)) continue;
        double seconds = *number * unit;
        if (fromEnd) {
            // Without a planned duration there is no end to count back from, so this cue is left
            // out.
            if (!minutes) continue;
            seconds = static_cast<double>(*minutes) * 60 - seconds;
        }
        // A cue further from the end than the show is long turns negative, as 50 minutes left of
        // 45 gives -300, and is dropped. So is a number that overflowed to infinity.
        if (seconds > 0 && seconds != std::numeric_limits<double>::infinity())
            out.push_back(seconds);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace corvane::core
