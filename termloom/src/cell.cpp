#include "corvane/termloom/cell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "corvane/platform/utf8.hpp"
#include "diagnostics.hpp"

namespace corvane::termloom {

std::optional<UnderlineStyle> underlineStyleFromRaw(std::uint8_t raw) {
    if (raw > 5) return std::nullopt;
    return static_cast<UnderlineStyle>(raw);
}

namespace {

void appendColor(std::string& out, const AttributeColor& color, bool foreground) {
    switch (color.kase) {
        case AttributeColor::Case::trueColor:
            out += fmt::format(";{};2;{};{};{}", foreground ? 38 : 48, color.red, color.green,
                               color.blue);
            break;
        case AttributeColor::Case::ansi256: {
            int code = color.code();
            if (code < 8) {
                out += fmt::format(";{}{}", foreground ? 3 : 4, code);
            } else if (code < 16) {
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

AttributeTable::AttributeTable() {
    entries_ = {Attribute::plain(), Attribute::empty()};
    rebuildIndex({}, entries_.size());
}

// The slot that holds `attribute` (whose hash is `hash`), or the empty slot where it would go.
inline std::size_t AttributeTable::slotFor(const Attribute& attribute, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
    std::size_t slot = static_cast<std::uint64_t>(hash) >> (64 - slotBits_);
    while (slots_[slot] != emptySlot && !(static_cast<std::uint32_t>(slots_[slot] >> 32) == tag &&
                                          entries_[idIn(slots_[slot])] == attribute))
        slot = (slot + 1) & mask;
    return slot;
}

void AttributeTable::index(AttributeId id, std::size_t hash) {
    if ((indexed_ + 1) * 2 > slots_.size()) {
        // Entries grow only while no id is free, so every entry but this new one is indexed.
        std::vector<std::uint8_t> unindexed(entries_.size(), 0);
        unindexed[id] = 1;
        for (const AttributeId each : freeIds_)
            unindexed[each] = 1;
        rebuildIndex(unindexed, indexed_ + 1);
    }
    slots_[slotFor(entries_[id], hash)] = slotValue(hash, id);
    ++indexed_;
}

void AttributeTable::rebuildIndex(const std::vector<std::uint8_t>& skip, std::size_t live) {
    // Room for every id the entries hold, so that reusing the freed ids grows no index before
    // the next collection.
    const std::size_t room = std::max(live + 1, entries_.size());
    std::size_t count = firstSlotCount;
    unsigned bits = 10;
    while (count < room * 2) {
        count *= 2;
        ++bits;
    }
    if (count == slots_.size())
        std::fill(slots_.begin(), slots_.end(), emptySlot);
    else
        slots_.assign(count, emptySlot);
    slotBits_ = bits;
    // Hashing the kept entries again costs less than walking every slot of the old index: a
    // collection keeps a small part of a full table.
    const std::size_t mask = count - 1;
    std::uint64_t* const slots = slots_.data();
    const Attribute* const entries = entries_.data();
    const auto entryCount = static_cast<AttributeId>(entries_.size());
    const auto skipCount = static_cast<AttributeId>(std::min(skip.size(), entries_.size()));
    std::size_t indexed = 0;
    const auto add = [&](AttributeId id) {
        const std::size_t hash = entries[id].hash();
        // The kept attributes are distinct: the first empty slot of the probe is the place.
        std::size_t slot = static_cast<std::uint64_t>(hash) >> (64 - bits);
        while (slots[slot] != emptySlot)
            slot = (slot + 1) & mask;
        slots[slot] = slotValue(hash, id);
        ++indexed;
    };
    for (AttributeId id = 0; id < skipCount; ++id)
        if (!skip[id]) add(id);
    for (AttributeId id = skipCount; id < entryCount; ++id)
        add(id);
    indexed_ = indexed;
}

AttributeId AttributeTable::intern(const Attribute& attribute) {
    if (attribute == lastAttribute_) {
        if (holds_ > 0) heldIds_.push_back(lastId_);
        return lastId_;
    }
    const std::size_t hash = attribute.hash();
    AttributeId id;
    if (const std::size_t slot = slotFor(attribute, hash); slots_[slot] != emptySlot) {
        id = idIn(slots_[slot]);
    } else if (!freeIds_.empty()) {
        // A collection sized the index for every id the entries hold: the empty slot found
        // above is the place.
        id = freeIds_.back();
        freeIds_.pop_back();
        entries_[id] = attribute;
        slots_[slot] = slotValue(hash, id);
        ++indexed_;
    } else {
        const std::uint64_t collectionsBefore = collections_;
        if (freeIds_.empty() && entries_.size() >= collectAt_ && collect() < collectAt_ / 2)
            collectAt_ *= 2;
        if (!freeIds_.empty()) {
            id = freeIds_.back();
            freeIds_.pop_back();
            entries_[id] = attribute;
        } else {
            id = static_cast<AttributeId>(entries_.size());
            entries_.push_back(attribute);
        }
        // The empty slot found above stays the place unless the index was built again.
        if (collections_ == collectionsBefore && (indexed_ + 1) * 2 <= slots_.size()) {
            slots_[slot] = slotValue(hash, id);
            ++indexed_;
        } else {
            index(id, hash);
        }
    }
    if (holds_ > 0) heldIds_.push_back(id);
    recent_[recentNext_] = id;
    recentNext_ = (recentNext_ + 1) % pinnedRecentIds;
    lastAttribute_ = attribute;
    lastId_ = id;
    return id;
}

void AttributeTable::addRecent(AttributeId id) {
    if (holds_ > 0) heldIds_.push_back(id);
    if (recent_[(recentNext_ + pinnedRecentIds - 1) % pinnedRecentIds] == id) return;
    recent_[recentNext_] = id;
    recentNext_ = (recentNext_ + 1) % pinnedRecentIds;
}

std::size_t AttributeTable::addUser(MarkUsed markUsed) {
    users_.emplace_back(nextUserHandle_, std::move(markUsed));
    return nextUserHandle_++;
}

void AttributeTable::removeUser(std::size_t handle) {
    std::erase_if(users_, [&](const auto& user) { return user.first == handle; });
}

std::size_t AttributeTable::collect() {
    ++collections_;
    // One byte an id: users set 1 for the ids in use; the sweep below turns it into 1 for the
    // free ids, the form rebuildIndex skips.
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
    for (auto id = static_cast<AttributeId>(entries_.size()); id-- > 0;) {
        const std::uint8_t was = mark[id];
        if (was == 0) {
            entries[id] = Attribute::plain();
            ++freed;
        }
        if (was != 1) *nextFree++ = id;
        mark[id] = was != 1;
    }
    freeIds_.resize(static_cast<std::size_t>(nextFree - firstFree));
    rebuildIndex(marks, entries_.size() - freeIds_.size());
    return freed;
}

// ---- TinyAtom registry ----------------------------------------------------------------------

namespace {

struct PayloadRegistry {
    std::mutex mutex;
    std::map<std::uint16_t, std::string> values;
    std::uint16_t lastCode = 0;
    // Released codes, handed out again oldest release first.
    std::deque<std::uint16_t> released;
};

PayloadRegistry& registry() {
    static PayloadRegistry instance;
    return instance;
}

}  // namespace

std::optional<TinyAtom> TinyAtom::lookup(std::string value) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::uint16_t code;
    if (r.lastCode < highestCode) {
        code = ++r.lastCode;
    } else if (!r.released.empty()) {
        code = r.released.front();
        r.released.pop_front();
    } else {
        return std::nullopt;
    }
    r.values.emplace(code, std::move(value));
    return TinyAtom{code};
}

std::optional<std::string> TinyAtom::target() const {
    if (code == 0) return std::nullopt;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.values.find(code);
    if (found == r.values.end()) return std::nullopt;
    return found->second;
}

namespace {
void releaseLocked(PayloadRegistry& r, std::uint16_t code) {
    if (code == 0) return;
    if (r.values.erase(code) > 0) r.released.push_back(code);
}
}  // namespace

void TinyAtom::release(std::uint16_t code) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    releaseLocked(r, code);
}

void TinyAtom::release(const std::vector<std::uint16_t>& codes) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (std::uint16_t code : codes)
        releaseLocked(r, code);
}

std::size_t TinyAtom::registeredCount() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.values.size();
}

// ---- CharData -------------------------------------------------------------------------------

char32_t CharData::getCharacter() const {
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return U' ';
    return static_cast<char32_t>(code);
}

std::string CharData::debugDescription() const {
    bool valid = code >= 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    std::string character = "?";
    if (valid) {
        character.clear();
        utf8::append(character, static_cast<char32_t>(code));
    }
    return fmt::format("CharData: {} {}", code, character);
}

}  // namespace corvane::termloom
