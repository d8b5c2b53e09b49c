/*
 * Decides whether a text is one grapheme cluster and hands back its decoded scalars, checking
 * length and UTF-8 first and asking ICU only about texts of two or more scalars.
 */
#include "checkpoint_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "corvane/platform/utf8.hpp"

namespace corvane::termloom {

namespace {

// One character break iterator per thread, made on first use.
icu::BreakIterator* savedClusterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failure stays as null for the thread's life, so its multi-scalar texts are refused
        // from then on.
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return breaks.get();
}

}  // namespace

std::optional<std::u32string> singleGraphemeCluster(std::string_view text) {
    if (text.empty() || text.size() > savedClusterMaxBytes) return std::nullopt;
    std::u32string scalars;
    for (std::size_t index = 0; index < text.size();) {
        auto scalar = utf8::decodeNext(text, index);
        if (!scalar) return std::nullopt;
        scalars.push_back(*scalar);
    }
    // A lone scalar is always one cluster, whatever it is.
    if (scalars.size() == 1) return scalars;
    icu::BreakIterator* breaks = savedClusterBreaks();
    if (!breaks) return std::nullopt;
    icu::UnicodeString string =
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()),
                                      static_cast<std::int32_t>(scalars.size()));
    breaks->setText(string);
    breaks->first();
    // Both sides count UTF-16 units: e plus U+0301 gives 2 and 2, while "ab" breaks at 1 and is
    // refused.
    if (breaks->next() != string.length()) return std::nullopt;
    return scalars;
}

}  // namespace corvane::termloom
