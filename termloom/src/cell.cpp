/*
 * Turns cell attributes into SGR parameters, gives attributes and strings small integer ids, and
 * makes cell codes printable. Attributes are interned through a last-key check, a two-way cache
 * and a free list; when the list is empty and the table has reached its threshold, a mark and
 * sweep frees the ids that neither the registered users nor the table's own pins mark. Strings
 * live in one process-wide registry behind a mutex, where a code stays taken until it is released.
 */
#include "corvane/termloom/cell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "corvane/platform/utf8.hpp"
#include "diagnostics.hpp"

namespace corvane::termloom {

// Raw values 0 to 5 convert; 6 and above give none, so the cast never produces a value outside
// that range.
std::optional<UnderlineStyle> underlineStyleFromRaw(std::uint8_t raw) {
    if (raw > 5) return std::nullopt;
    return static_cast<UnderlineStyle>(raw);
}

namespace {

// Appends parameters with a leading semicolon, so `out` must already hold one. The default colours
// append nothing, because the 0 that toSgr starts with has already reset both.
void appendColor(std::string& out, const AttributeColor& color, bool foreground) {
    switch (color.kase) {
        case AttributeColor::Case::trueColor:
            out += fmt::format(";{};2;{};{};{}", foreground ? 38 : 48, color.red, color.green,
                               color.blue);
            break;
        case AttributeColor::Case::ansi256: {
            int code = color.code();
            if (code < 8) {
                // Codes 0 to 7 become 30 to 37 or 40 to 47: code 3 gives ";33" as foreground and
                // ";43" as background.
                out += fmt::format(";{}{}", foreground ? 3 : 4, code);
            } else if (code < 16) {
                // The bright half uses 90 to 97 and 100 to 107: code 12 leaves 4, giving ";94" or
                // ";104".
                out += fmt::format(";{}{}", foreground ? 9 : 10, code - 8);
            } else {
                out += fmt::format(";{};5;{}", foreground ? 38 : 48, code);
            }
            break;
        }
        case AttributeColor::Case::defaultColor:
        case AttributeColor::Case::defaultInvertedColor:
            break;
    }
}

}  // namespace

// The result has no escape introducer, only parameters and the final "m": bold on ANSI foreground
// 1 with a default background gives "0;1;31m".
std::string Attribute::toSgr() const {
    std::string out = "0";
    static constexpr std::pair<std::uint8_t, const char*> flags[] = {
        {CharacterStyle::bold, ";1"},
        {CharacterStyle::underline, ";4"},
        {CharacterStyle::blink, ";5"},
        {CharacterStyle::inverse, ";7"},
        {CharacterStyle::invisible, ";8"}};
    for (const auto& [flag, text] : flags) {
        if (style.contains(flag)) out += text;
    }
    appendColor(out, fg, true);
    appendColor(out, bg, false);
    out += "m";
    return out;
}

// ---- AttributeTable -------------------------------------------------------------------------

AttributeTable::AttributeTable() : cache_(cacheSets) {
    // The order matters: intern returns plainAttributeId and emptyAttributeId without looking
    // here, so these two entries must sit at those indexes. collect always marks both as used.
    entries_ = {Attribute::plain(), Attribute::empty()};
}

AttributeId AttributeTable::intern(const Attribute& attribute) {
    // Keys compare in three words, where attributes would compare field by field.
    const Attribute::Key key = attribute.key();
    if (key == lastKey_) {
        if (holds_ > 0) hold(lastId_);
        return lastId_;
    }
    static constexpr Attribute::Key plainKey = Attribute::plain().key();
    static constexpr Attribute::Key emptyKey = Attribute::empty().key();
    AttributeId id;
    if (key == plainKey) {
        id = plainAttributeId;
    } else if (key == emptyKey) {
        id = emptyAttributeId;
    } else {
        // The top cacheSetBits bits of the hash pick the set.
        CacheSet& set = cache_[Attribute::hash(key) >> (64 - cacheSetBits)];
        if (set.ways[0].key == key) {
            id = set.ways[0].id;
        } else {
            // A miss takes a new id without searching entries_, so an attribute that has dropped
            // out of the cache can get a second id. Different ids therefore don't prove different
            // attributes.
            id = set.ways[1].key == key ? set.ways[1].id : newId(attribute);
            // The newest entry goes in way 0 and the former way 0 moves to way 1. A hit in way 1
            // thus swaps the two, and a miss drops the older one.
            set.ways[1] = set.ways[0];
            set.ways[0] = {key, id};
        }
    }
    if (holds_ > 0) hold(id);
    // Pins the id against collect until pinnedRecentIds newer ones follow, since the caller may
    // not yet have stored it where a user's callback would mark it.
    recent_[recentNext_] = id;
    recentNext_ = (recentNext_ + 1) % pinnedRecentIds;
    lastKey_ = key;
    lastId_ = id;
    return id;
}

AttributeId AttributeTable::newId(const Attribute& attribute) {
    if (freeIds_.empty()) [[unlikely]]
        return newIdCollectingOrGrowing(attribute);
    const AttributeId id = freeIds_.back();
    freeIds_.pop_back();
    entries_[id] = attribute;
    return id;
}

AttributeId AttributeTable::newIdCollectingOrGrowing(const Attribute& attribute) {
    // Doubles the threshold when a collection frees less than half of it, so a table full of live
    // ids isn't swept again for each new one. With a threshold of 1024, freeing 500 raises it to
    // 2048, while freeing 512 keeps it.
    if (entries_.size() >= collectAt_ && collect() < collectAt_ / 2) collectAt_ *= 2;
    if (!freeIds_.empty()) return newId(attribute);
    entries_.push_back(attribute);
    return static_cast<AttributeId>(entries_.size() - 1);
}

// Held ids count as used in collect, however many newer ids have gone through the recent ring.
void AttributeTable::hold(AttributeId id) {
    heldIds_.push_back(id);
}

void AttributeTable::addRecent(AttributeId id) {
    if (holds_ > 0) hold(id);
    // This index is the slot written last; adding pinnedRecentIds before subtracting keeps it from
    // wrapping below zero when recentNext_ is 0. Skipping a repeat stops one id from filling the
    // ring and pushing out the others.
    if (recent_[(recentNext_ + pinnedRecentIds - 1) % pinnedRecentIds] == id) return;
    recent_[recentNext_] = id;
    recentNext_ = (recentNext_ + 1) % pinnedRecentIds;
}

// The callback runs in every collect until removeUser gets the returned handle, and must set 1 for
// each id its owner still uses. Handles count upwards, so a removed one doesn't come to name a
// later user.
std::size_t AttributeTable::addUser(MarkUsed markUsed) {
    users_.emplace_back(nextUserHandle_, std::move(markUsed));
    return nextUserHandle_++;
}

void AttributeTable::removeUser(std::size_t handle) {
    std::erase_if(users_, [&](const auto& user) { return user.first == handle; });
}

// Returns only the number of ids newly freed, not the length of the free list.
std::size_t AttributeTable::collect() {
    ++collections_;
    // One byte an id: users set 1 for the ids in use.
    UsedIds& marks = marks_;
    marks.assign(entries_.size(), 0);
    marks[plainAttributeId] = 1;
    marks[emptyAttributeId] = 1;
    for (AttributeId id : recent_)
        marks[id] = 1;
    for (AttributeId id : heldIds_)
        marks[id] = 1;
    for (const auto& [handle, markUsed] : users_)
        markUsed(marks);
    // Marking free ids last keeps them on the rebuilt list without resetting or counting them
    // again.
    constexpr std::uint8_t alreadyFree = 2;
    for (AttributeId id : freeIds_)
        marks[id] = alreadyFree;
    // Low ids are handed out first: the list ends in the lowest.
    freeIds_.resize(entries_.size());
    // Byte stores may alias anything: the arrays are walked through locals.
    AttributeId* const firstFree = freeIds_.data();
    AttributeId* nextFree = firstFree;
    std::uint8_t* const mark = marks.data();
    Attribute* const entries = entries_.data();
    std::size_t freed = 0;
    // Walks from the highest id down, as newId takes from the back. If 2 and 4 are free, the list
    // is {4, 2} and 2 goes out first.
    for (auto id = static_cast<AttributeId>(entries_.size()); id-- > 0;) {
        const std::uint8_t was = mark[id];
        if (was == 0) {
            entries[id] = Attribute::plain();
            ++freed;
        }
        if (was != 1) *nextFree++ = id;
    }
    freeIds_.resize(static_cast<std::size_t>(nextFree - firstFree));
    // Free ids are handed out again for other attributes: the cache forgets them, and so does
    // the last attribute interned, which newer recent ids may have pushed out of the pins.
    for (CacheSet& set : cache_)
        for (CachedId& way : set.ways)
            if (mark[way.id] != 1) way = {};
    if (mark[lastId_] != 1) {
        lastKey_ = Attribute::plain().key();
        lastId_ = plainAttributeId;
    }
    return freed;
}

// ---- TinyAtom registry ----------------------------------------------------------------------

TinyAtomRegistry& TinyAtomRegistry::shared() {
    static TinyAtomRegistry instance;
    return instance;
}

// Equal strings are not shared: each call takes a code of its own. Returns none once every code up
// to highestCode is in use.
std::optional<std::uint16_t> TinyAtomRegistry::add(std::string value) {
    std::lock_guard lock(mutex_);
    std::uint16_t code;
    if (lastCode_ < highestCode) {
        code = ++lastCode_;
    } else if (!released_.empty()) {
        // Unused codes go first, then released ones in order of release, so a stale code is slow
        // to start naming another string.
        code = released_.front();
        released_.pop_front();
    } else {
        return std::nullopt;
    }
    values_.emplace(code, std::move(value));
    return code;
}

// Returns a copy, which stays valid if another thread releases the code after the lock is dropped.
// Code 0 means no string.
std::optional<std::string> TinyAtomRegistry::target(std::uint16_t code) const {
    if (code == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = values_.find(code);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

// The caller must hold mutex_. Only a code that was still registered is queued, so releasing it
// twice can't hand it to two later strings.
void TinyAtomRegistry::releaseLocked(std::uint16_t code) {
    if (code == 0) return;
    if (values_.erase(code) > 0) released_.push_back(code);
}

void TinyAtomRegistry::release(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    releaseLocked(code);
}

// Takes the lock once for the whole batch; the mutex is why this calls releaseLocked rather than
// release.
void TinyAtomRegistry::release(const std::vector<std::uint16_t>& codes) {
    std::lock_guard lock(mutex_);
    for (std::uint16_t code : codes)
        releaseLocked(code);
}

std::size_t TinyAtomRegistry::registeredCount() const {
    std::lock_guard lock(mutex_);
    return values_.size();
}

std::optional<TinyAtom> TinyAtom::lookup(std::string value) {
    std::optional<std::uint16_t> code = TinyAtomRegistry::shared().add(std::move(value));
    if (!code) return std::nullopt;
    return TinyAtom{*code};
}

std::optional<std::string> TinyAtom::target() const {
    return TinyAtomRegistry::shared().target(code);
}

void TinyAtom::release(std::uint16_t code) {
    TinyAtomRegistry::shared().release(code);
}

void TinyAtom::release(const std::vector<std::uint16_t>& codes) {
    TinyAtomRegistry::shared().release(codes);
}

std::size_t TinyAtom::registeredCount() {
    return TinyAtomRegistry::shared().registeredCount();
}

// ---- CharData -------------------------------------------------------------------------------

char32_t CharData::getCharacter() const {
    // Negative codes, codes above U+10FFFF and surrogates are not scalars, so they read as a
    // space.
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return U' ';
    return static_cast<char32_t>(code);
}

std::string CharData::debugDescription() const {
    // Same test as getCharacter, but a code that is no scalar shows as "?", which keeps it
    // distinct from a real space.
    bool valid = code >= 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    std::string character = "?";
    if (valid) {
        character.clear();
        utf8::append(character, static_cast<char32_t>(code));
    }
    return fmt::format("CharData: {} {}", code, character);
}

}  // namespace corvane::termloom
