/*
 * Ordering, equality, substring search and sort keys for names, all drawn from two ICU collators
 * opened once in the constructor. Both ignore case and keep accents; one reads digit runs as
 * numbers and serves `compare` and `sortKey`, the other reads them as written and serves `same`
 * and the two searches. Names arrive as UTF-8 and are compared in place or converted to UTF-16
 * first. When a collator could not be opened, the methods fall back to plain byte comparison.
 */
#include "corvane/platform/collation.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stsearch.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>

namespace corvane::unicode {
namespace {

icu::UnicodeString collationText(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// "de_DE.UTF-8@euro" gives "de_DE"; C, POSIX and nothing give "en".
std::string localeForCollation(std::string_view name) {
    // `find` gives `npos`, the largest value, for a mark that is absent, so the minimum is the
    // earlier mark, or the whole name when there is neither.
    name = name.substr(0, std::min(name.find('.'), name.find('@')));
    if (name.empty() || name == "C" || name == "POSIX") return "en";
    return std::string(name);
}

// A collator at secondary strength, or the root one when the locale has none that opens.
std::unique_ptr<icu::Collator> openCollator(const std::string& locale, bool numeric) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale(locale.c_str()), status));
    // A failed status must be cleared before the second attempt, since ICU calls return at once
    // when handed one. Null is returned only when the root collation does not open either.
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (!collator) return nullptr;
    collator->setStrength(icu::Collator::SECONDARY);
    status = U_ZERO_ERROR;
    collator->setAttribute(UCOL_NUMERIC_COLLATION, numeric ? UCOL_ON : UCOL_OFF, status);
    return collator;
}

}  // namespace

std::string currentCollationLocale() {
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(variable);
        // A variable set to nothing counts as unset, but one set to "C" ends the search: LC_ALL=C
        // with LANG=de_DE gives "en".
        if (value != nullptr && *value != '\0') return localeForCollation(value);
    }
    return "en";
}

// The two disagree on purpose about leading zeros: "a02" and "a2" are equivalent to `ordering` but
// different to `matching`.
struct NameCollator::Collators {
    // Orders names, digit runs by value.
    std::unique_ptr<icu::Collator> ordering;
    // Equality and search: string search does not take numeric collation.
    std::unique_ptr<icu::Collator> matching;
};

NameCollator::NameCollator(std::string_view locale) : collators_(std::make_unique<Collators>()) {
    const std::string name = locale.empty() ? currentCollationLocale() : localeForCollation(locale);
    collators_->ordering = openCollator(name, true);
    collators_->matching = openCollator(name, false);
}

// These are defaulted here because destroying the `unique_ptr` needs the complete `Collators`. A
// collator moved from holds none, and the other methods use the pointer unchecked, so it may only
// be assigned to or destroyed.
NameCollator::~NameCollator() = default;
NameCollator::NameCollator(NameCollator&&) noexcept = default;
NameCollator& NameCollator::operator=(NameCollator&&) noexcept = default;

std::weak_ordering NameCollator::compare(std::string_view a, std::string_view b) const {
    // Both fallbacks use byte order, under which "Beta" comes before "alpha".
    if (!collators_->ordering) return a.compare(b) <=> 0;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collators_->ordering->compareUTF8(
        icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b) <=> 0;
    return result == UCOL_LESS      ? std::weak_ordering::less
           : result == UCOL_GREATER ? std::weak_ordering::greater
                                    : std::weak_ordering::equivalent;
}

bool NameCollator::same(std::string_view a, std::string_view b) const {
    if (!collators_->matching) return a == b;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collators_->matching->compareUTF8(
        icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    // A failed comparison reads as different.
    return U_SUCCESS(status) && result == UCOL_EQUAL;
}

bool NameCollator::contains(std::string_view text, std::string_view pattern) const {
    return search(text, pattern, false);
}

bool NameCollator::containsIgnoringDiacritics(std::string_view text,
                                              std::string_view pattern) const {
    return search(text, pattern, true);
}

bool NameCollator::search(std::string_view text, std::string_view pattern, bool primary) const {
    if (pattern.empty() || text.empty()) return false;
    if (!collators_->matching) return text.find(pattern) != std::string_view::npos;
    const icu::UnicodeString target = collationText(text);
    const icu::UnicodeString sought = collationText(pattern);
    UErrorCode status = U_ZERO_ERROR;
    // `StringSearch` takes only a rule-based collator, while `openCollator` hands back the base
    // type.
    auto* matching = dynamic_cast<icu::RuleBasedCollator*>(collators_->matching.get());
    if (matching == nullptr) return text.find(pattern) != std::string_view::npos;
    std::unique_ptr<icu::RuleBasedCollator> primaryCollator;
    icu::RuleBasedCollator* collator = matching;
    if (primary) {
        // Strength is changed on a clone, so the shared collator stays at secondary strength for
        // `same` and `contains`. The clone is declared before the search, which borrows it, and so
        // outlives it.
        primaryCollator.reset(matching->clone());
        if (!primaryCollator) return false;
        primaryCollator->setStrength(icu::Collator::PRIMARY);
        collator = primaryCollator.get();
    }
    icu::StringSearch search(sought, target, collator, nullptr, status);
    if (U_FAILURE(status)) return false;
    const std::int32_t found = search.first(status);
    // A match at the very start has offset 0, so the test is against `USEARCH_DONE`, not zero.
    return U_SUCCESS(status) && found != USEARCH_DONE;
}

std::string NameCollator::sortKey(std::string_view name) const {
    if (!collators_->ordering) return std::string(name);
    const icu::UnicodeString text = collationText(name);
    // The first call only measures; the length it gives includes the terminating zero byte, and
    // the second call fills the buffer.
    const std::int32_t length = collators_->ordering->getSortKey(text, nullptr, 0);
    std::string key(static_cast<std::size_t>(length), '\0');
    collators_->ordering->getSortKey(text, reinterpret_cast<std::uint8_t*>(key.data()), length);
    // Zero occurs in an ICU sort key only as its terminator, so dropping it leaves the order
    // unchanged.
    if (!key.empty() && key.back() == '\0') key.pop_back();  // the terminator
    return key;
}

}  // namespace corvane::unicode
