/*
 * Maps characters, single scalars as well as clusters of several, to 32-bit codes and back. A
 * scalar below U+10000 is its own code and needs no entry; other characters take the next free
 * code on first lookup. byCharacter_ and byCode_ hold the entries in the two directions, and
 * bySingleScalar_ repeats the one-scalar ones so that a repeat lookup builds no key string.
 * lastScalars_ answers lastScalar by plain index while the codes run without a gap. These
 * containers must change together, which is why rollBack and clear touch all of them.
 */
#include "corvane/termloom/grapheme_table.hpp"

#include <climits>

namespace corvane::termloom {

namespace {

bool isScalar(char32_t value) {
    return value < 0x110000 && (value < 0xD800 || value > 0xDFFF);
}

// Counts bytes without encoding: U+0041 adds 1, U+00E9 adds 2, U+20AC adds 3 and U+1F600 adds 4.
std::size_t utf8Length(std::u32string_view text) {
    std::size_t bytes = 0;
    for (char32_t c : text)
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    return bytes;
}

}  // namespace

std::optional<std::int32_t> GraphemeTable::lookUpCode(std::u32string_view character) {
    if (character.empty()) return std::nullopt;
    RecentSingle* recentSingle = nullptr;
    // The slot is picked by remainder, so two scalars can share one and the later lookup
    // overwrites the earlier.
    if (character.size() == 1) recentSingle = &recentSingles_[character[0] % recentSingles_.size()];
    for (char32_t c : character)
        if (!isScalar(c)) return std::nullopt;
    const bool single = character.size() == 1;
    if (single && character[0] < 0x10000) return static_cast<std::int32_t>(character[0]);
    // CR LF forms one cluster but takes the code of a plain line feed, so it uses up no entry.
    if (character == U"\r\n") return 10;
    if (utf8Length(character) > maxClusterBytes) return std::nullopt;
    if (single) {
        if (auto found = bySingleScalar_.find(character[0]); found != bySingleScalar_.end()) {
            *recentSingle = {character[0], found->second};
            return found->second;
        }
    }

    std::u32string key(character);
    if (!single) {
        if (auto found = byCharacter_.find(key); found != byCharacter_.end()) return found->second;
    }
    // With the table full, a lone scalar still gets its own value as code, while a cluster gets
    // none.
    if (byCode_.size() >= maxEntries || nextCode_ >= endCode) {
        if (single) return static_cast<std::int32_t>(character[0]);
        return std::nullopt;
    }
    const std::int32_t assigned = nextCode_++;
    if (single) {
        bySingleScalar_.emplace(character[0], assigned);
        *recentSingle = {character[0], assigned};
    }
    // Index i must belong to code firstCode + i. Once an assignment would break that, the array is
    // given up and lastScalar searches byCode_ instead.
    if (lastScalarsDense_ && lastScalars_.size() == static_cast<std::size_t>(assigned - firstCode))
        lastScalars_.push_back(key.back());
    else
        lastScalarsDense_ = false;
    byCharacter_.emplace(key, assigned);
    byCode_.emplace(assigned, std::move(key));
    return assigned;
}

GraphemeTable GraphemeTable::fromEntries(std::map<std::int32_t, std::u32string> entries,
                                         std::int32_t nextCode) {
    GraphemeTable table;
    table.byCode_ = std::move(entries);
    table.byCharacter_.reserve(table.byCode_.size());
    for (const auto& [code, character] : table.byCode_) {
        table.byCharacter_.emplace(character, code);
        if (character.size() == 1) table.bySingleScalar_.emplace(character[0], code);
    }
    table.nextCode_ = nextCode;
    // Dense when the codes run from firstCode without a gap.
    for (const auto& [code, character] : table.byCode_) {
        // An empty entry also ends density, since it has no last scalar to store.
        if (code - firstCode != static_cast<std::int32_t>(table.lastScalars_.size()) ||
            character.empty()) {
            table.lastScalarsDense_ = false;
            table.lastScalars_.clear();
            break;
        }
        table.lastScalars_.push_back(character.back());
    }
    return table;
}

std::optional<std::int32_t> GraphemeTable::joinUncached(RecentJoin& recent, std::int32_t baseCode,
                                                        std::u32string_view base, char32_t s) {
    std::u32string joined(base);
    joined += s;
    const std::optional<std::int32_t> found = code(joined);
    // A failed join is not remembered, so it is looked up again next time.
    if (found) recent = {baseCode, s, *found};
    return found;
}

void GraphemeTable::rollBack(std::int32_t nextCode) {
    // A remembered join may name a code that is about to be withdrawn and later given to another
    // character.
    forgetRecentJoins();
    auto first = byCode_.lower_bound(nextCode);
    for (auto it = first; it != byCode_.end(); ++it) {
        auto found = byCharacter_.find(it->second);
        // Loaded entries may hold the same character under two codes, and emplace kept the lower
        // one. Comparing codes keeps that mapping when just the higher code is withdrawn.
        if (found != byCharacter_.end() && found->second == it->first) byCharacter_.erase(found);
        if (it->second.size() == 1) {
            auto single = bySingleScalar_.find(it->second[0]);
            if (single != bySingleScalar_.end() && single->second == it->first)
                bySingleScalar_.erase(single);
        }
    }
    byCode_.erase(first, byCode_.end());
    nextCode_ = nextCode;
    const auto kept = static_cast<std::size_t>(nextCode > firstCode ? nextCode - firstCode : 0);
    if (kept < lastScalars_.size()) lastScalars_.resize(kept);
}

void GraphemeTable::clear() {
    forgetRecentJoins();
    byCharacter_.clear();
    bySingleScalar_.clear();
    byCode_.clear();
    lastScalars_.clear();
    lastScalarsDense_ = true;
    nextCode_ = firstCode;
}

char32_t GraphemeTable::lastScalar(std::int32_t code) const {
    if (code >= 0 && code < firstCode) {
        auto value = static_cast<char32_t>(code);
        return isScalar(value) ? value : U' ';
    }
    if (lastScalarsDense_) {
        // A negative code wraps to a huge index here; the test against firstCode on the next line
        // rejects it.
        const auto index = static_cast<std::size_t>(code) - firstCode;
        return code >= firstCode && index < lastScalars_.size() ? lastScalars_[index] : U' ';
    }
    if (auto found = byCode_.find(code); found != byCode_.end() && !found->second.empty())
        return found->second.back();
    return U' ';
}

std::u32string GraphemeTable::character(std::int32_t code) const {
    if (code >= 0 && code < firstCode) {
        auto value = static_cast<char32_t>(code);
        return isScalar(value) ? std::u32string(1, value) : std::u32string(U" ");
    }
    if (auto found = byCode_.find(code); found != byCode_.end()) return found->second;
    return U" ";
}

}  // namespace corvane::termloom
