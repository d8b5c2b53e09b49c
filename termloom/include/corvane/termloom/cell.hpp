// The cell model: attributes with their colours and styles, the table that interns attributes,
// cells, and the process-wide registry of hyperlink payloads.
//
// A cell (`CharData`) is a 12-byte trivially copyable value: rows keep cells in raw arrays and
// move them with memmove. It does not carry its attribute inline; it carries a 32-bit
// `AttributeId` into an `AttributeTable` (see below), so that a row of true-colour text still
// costs 12 bytes a cell; cells of one id share their attribute, though one attribute may hold
// several ids.
//
// Why an index and not the attribute itself: an attribute packed into the cell (two colours of
// 32 bits with their case, an optional underline colour, style and underline kind) would make
// a cell 24 bytes, doubling the memory of every row of scrollback (an 80-column row: 960 bytes
// with the index, 1,920 inline) and the bytes every scroll, erase and reflow moves. The index
// costs one table entry per distinct live attribute instead, and the table grows with them, so
// no colour is ever lost.
#pragma once

#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "corvane/termloom/semantic.hpp"

namespace corvane::termloom {

// A colour of a cell attribute.
struct AttributeColor {
    enum class Case : std::uint8_t { ansi256, trueColor, defaultColor, defaultInvertedColor };
    Case kase = Case::defaultColor;
    // ansi256 uses red as the palette code; trueColor uses all three.
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    static constexpr AttributeColor ansi256(std::uint8_t code) { return {Case::ansi256, code}; }
    static constexpr AttributeColor trueColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return {Case::trueColor, r, g, b};
    }
    static constexpr AttributeColor defaultColor() { return {Case::defaultColor}; }
    static constexpr AttributeColor defaultInvertedColor() { return {Case::defaultInvertedColor}; }

    std::uint8_t code() const { return red; }
    // The case and the three components in one comparison.
    bool operator==(const AttributeColor& other) const {
        return std::bit_cast<std::uint32_t>(*this) == std::bit_cast<std::uint32_t>(other);
    }
    std::uint32_t packed() const {
        return static_cast<std::uint32_t>(kase) << 24 | std::uint32_t{red} << 16 |
               std::uint32_t{green} << 8 | blue;
    }
};

static_assert(sizeof(AttributeColor) == 4);

// Style flags over an 8-bit raw value; any raw value is accepted.
struct CharacterStyle {
    std::uint8_t rawValue = 0;

    static constexpr std::uint8_t none = 0;
    static constexpr std::uint8_t bold = 1;
    static constexpr std::uint8_t underline = 2;
    static constexpr std::uint8_t blink = 4;
    static constexpr std::uint8_t inverse = 8;
    static constexpr std::uint8_t invisible = 16;
    static constexpr std::uint8_t dim = 32;
    static constexpr std::uint8_t italic = 64;
    static constexpr std::uint8_t crossedOut = 128;

    // From bits 18-25 of a packed attribute word.
    static constexpr CharacterStyle fromAttributeWord(std::int32_t word) {
        return {static_cast<std::uint8_t>((static_cast<std::uint32_t>(word) >> 18) & 0xFF)};
    }
    bool contains(std::uint8_t flags) const { return (rawValue & flags) == flags; }
    bool operator==(const CharacterStyle&) const = default;
};

enum class UnderlineStyle : std::uint8_t {
    none = 0,
    single = 1,
    double_ = 2,
    curly = 3,
    dotted = 4,
    dashed = 5
};
std::optional<UnderlineStyle> underlineStyleFromRaw(std::uint8_t raw);

struct Attribute {
    using Color = AttributeColor;

    Color fg = Color::defaultColor();
    Color bg = Color::defaultColor();
    CharacterStyle style;
    UnderlineStyle underlineStyle = UnderlineStyle::none;
    std::optional<Color> underlineColor;

    // The plain attribute: default colours, no style; the attribute of `CharData::Null`.
    static constexpr Attribute plain() { return {}; }
    // The start value of a buffer's current attribute: like plain, background inverted.
    static constexpr Attribute empty() {
        return {Color::defaultColor(), Color::defaultInvertedColor(), {}, UnderlineStyle::none, {}};
    }

    // The SGR parameters of the attribute, ending in "m" (bold, underline, blink, inverse,
    // invisible and the two colours; the other styles are not reported).
    std::string toSgr() const;

    bool operator==(const Attribute&) const = default;

    // The whole value in three words, equal exactly when the attributes are equal: each colour,
    // then the styles and the underline colour (when there is one). The colours are read one by
    // one, as SGR sequences store them, so that a key made just after a colour change reads the
    // stores it follows whole.
    struct Key {
        std::uint32_t fg = 0;
        std::uint32_t bg = 0;
        std::uint64_t rest = 0;
        bool operator==(const Key&) const = default;
    };
    constexpr Key key() const {
        std::uint64_t rest = std::uint64_t{style.rawValue} |
                             std::uint64_t{static_cast<std::uint8_t>(underlineStyle)} << 8;
        if (underlineColor)
            rest |= (std::uint64_t{std::bit_cast<std::uint32_t>(*underlineColor)} | 1ull << 32)
                    << 16;
        return {std::bit_cast<std::uint32_t>(fg), std::bit_cast<std::uint32_t>(bg), rest};
    }
    static constexpr std::size_t hash(Key key) {
        const std::uint64_t h = (std::uint64_t{key.fg} * 0x9E3779B97F4A7C15ull) ^
                                (std::uint64_t{key.bg} * 0xC2B2AE3D27D4EB4Full) ^
                                (key.rest * 0xFF51AFD7ED558CCDull);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
    std::size_t hash() const { return hash(key()); }
};

struct AttributeHash {
    std::size_t operator()(const Attribute& a) const { return a.hash(); }
};

// Index of an attribute in an AttributeTable.
using AttributeId = std::uint32_t;
inline constexpr AttributeId plainAttributeId = 0;
inline constexpr AttributeId emptyAttributeId = 1;

// Hands out the ids of the attributes of the rows of one terminal (its two buffers share one).
//
// Lookup: the plain and the empty attribute have fixed ids; any other attribute is looked up
// in a small cache of the attributes interned last (two ways a set, a few kilobytes, so that
// the lookup stays in the processor's nearest cache however many attributes are alive), and
// gets a new id when the cache no longer holds it. An attribute may so hold more than one id,
// and ids compare as attributes only when equal; readers that group cells by attribute compare
// the attributes themselves.
//
// Owner and bound: the table belongs to the buffers that register as its users; ids are valid
// in the cells of their rows. When it reaches its collection threshold (`firstCollectionAt`
// entries at first), it asks every user to mark the ids its rows still use, keeps those (and
// the ids interned most recently, which callers may hold but not yet have written) and reuses
// the rest. When that frees less than half the threshold, the threshold doubles, so the table
// holds at most about twice the ids the rows use, and no attribute is ever refused.
class AttributeTable {
  public:
    static constexpr std::size_t firstCollectionAt = 65536;
    // Ids interned last; they survive a collection although no row may use them yet.
    static constexpr std::size_t pinnedRecentIds = 8;
    // Sets of the lookup cache, two attributes each.
    static constexpr unsigned cacheSetBits = 9;
    static constexpr std::size_t cacheSets = std::size_t{1} << cacheSetBits;

    // One byte an id, set to 1 for an id in use; a user may grow it for ids past its end.
    using UsedIds = std::vector<std::uint8_t>;
    using MarkUsed = std::function<void(UsedIds& used)>;

    AttributeTable();
    AttributeTable(const AttributeTable&) = delete;
    AttributeTable& operator=(const AttributeTable&) = delete;

    // An id of `attribute`, a new one unless the cache holds it.
    AttributeId intern(const Attribute& attribute);
    // Counts `id`, interned earlier and still valid, as interned just now: the next collection
    // keeps it although no row may use it yet. Inline: it runs for every printed run and every
    // scroll, and the id is nearly always the most recent one already.
    void keepAsRecent(AttributeId id) {
        if (holds_ == 0 && recent_[(recentNext_ + pinnedRecentIds - 1) % pinnedRecentIds] == id)
            return;
        addRecent(id);
    }
    // The attribute of an id; the plain attribute for an id that is not in use.
    const Attribute& operator[](AttributeId id) const {
        return id < entries_.size() ? entries_[id] : entries_[plainAttributeId];
    }
    // The ids in use (not free), the fixed two included.
    std::size_t size() const { return entries_.size() - freeIds_.size(); }
    // Counts the collections; an id interned since the last one stays valid until the next,
    // so a caller may keep it while this number stays the same.
    std::uint64_t collections() const { return collections_; }

    // Users mark the ids their rows use when the table is full. Returns a handle for removal.
    std::size_t addUser(MarkUsed markUsed);
    void removeUser(std::size_t handle);

    // Frees every id that no user marks (except the fixed, the recent and the held ones);
    // returns how many.
    std::size_t collect();

    // While a Hold lives, every id interned is kept by collections: for rows being built that
    // no user can mark yet (a checkpoint being restored).
    class Hold {
      public:
        explicit Hold(AttributeTable& table) : table_(table) { ++table_.holds_; }
        ~Hold() {
            if (--table_.holds_ == 0) table_.heldIds_.clear();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        AttributeTable& table_;
    };

  private:
    // A cached attribute's key and its id; the plain attribute's key marks an unused way, as
    // plain never reaches the cache.
    struct CachedId {
        Attribute::Key key = Attribute::plain().key();
        AttributeId id = plainAttributeId;
    };
    // The most recently interned of a set is its first way.
    struct CacheSet {
        CachedId ways[2];
    };
    AttributeId newId(const Attribute& attribute);
    // newId when no id is free: collects when the table has reached its threshold, else (or
    // when the collection freed none) grows the table by one. Out of line, so that interning
    // an attribute that takes a free id stays short.
    [[gnu::noinline]] AttributeId newIdCollectingOrGrowing(const Attribute& attribute);
    // Keeps `id` until the last Hold ends. Out of line: it runs only while a checkpoint is
    // restored, and inline it would cost every intern the registers of a vector's growth.
    [[gnu::noinline]] void hold(AttributeId id);
    // keepAsRecent for an id that is not the most recent one, or while a Hold lives.
    void addRecent(AttributeId id);

    std::vector<Attribute> entries_;
    std::vector<AttributeId> freeIds_;
    std::vector<CacheSet> cache_;
    std::vector<std::pair<std::size_t, MarkUsed>> users_;
    std::size_t nextUserHandle_ = 1;
    AttributeId recent_[pinnedRecentIds] = {};
    std::size_t recentNext_ = 0;
    Attribute::Key lastKey_ = Attribute::plain().key();
    AttributeId lastId_ = plainAttributeId;
    std::size_t collectAt_ = firstCollectionAt;
    std::size_t holds_ = 0;
    std::vector<AttributeId> heldIds_;
    std::uint64_t collections_ = 0;
    // The marks of the last collection, kept for the next one's memory.
    UsedIds marks_;
};

// Payloads (in practice hyperlink targets) under 16-bit codes, handed out from 1 to 0xFFFE. A
// released code returns to the pool and is handed out again later, oldest release first.
class TinyAtomRegistry {
  public:
    static constexpr std::uint16_t highestCode = 0xFFFE;

    // The process-wide registry that TinyAtom uses.
    static TinyAtomRegistry& shared();

    // Registers `value` under a new code; none when every code is in use.
    std::optional<std::uint16_t> add(std::string value);
    // The value registered under the code; none for 0 or a released code.
    std::optional<std::string> target(std::uint16_t code) const;
    void release(std::uint16_t code);
    void release(const std::vector<std::uint16_t>& codes);
    // Number of codes currently registered.
    std::size_t registeredCount() const;

  private:
    void releaseLocked(std::uint16_t code);

    mutable std::mutex mutex_;
    std::map<std::uint16_t, std::string> values_;
    std::uint16_t lastCode_ = 0;
    std::deque<std::uint16_t> released_;
};

// A 16-bit code in the process-wide payload registry (in practice hyperlink targets).
//
// Codes are handed out from 1 to 0xFFFE. A released code returns to the pool and is handed out
// again later, so a process that opens many links over its life never runs out; the owner
// releases only codes that no cell uses any longer.
struct TinyAtom {
    std::uint16_t code = 0;

    static constexpr std::uint16_t highestCode = TinyAtomRegistry::highestCode;

    // Registers `value` under a new code; none when every code is in use.
    static std::optional<TinyAtom> lookup(std::string value);
    // The value registered under the code; none for 0 or a released code.
    std::optional<std::string> target() const;
    static void release(std::uint16_t code);
    static void release(const std::vector<std::uint16_t>& codes);
    void release() const { release(code); }
    // Number of codes currently registered.
    static std::size_t registeredCount();
};

// One cell of a row.
struct CharData {
    std::int32_t code = 0;  // 0 empty; a scalar; above 0x400000 a grapheme-cluster key
    AttributeId attributeId = plainAttributeId;
    std::uint16_t payload = 0;  // TinyAtom code; 0 none
    std::int8_t width = 1;
    std::uint8_t semanticContentCode = 0;

    static const CharData Null;

    // The code as a character; a space for codes that are no Unicode scalar value.
    char32_t getCharacter() const;
    bool isSimpleRune() const { return code < 0x400000; }
    bool hasPayload() const { return payload != 0; }
    std::optional<std::string> getPayload() const { return TinyAtom{payload}.target(); }
    void setPayload(TinyAtom atom) { payload = atom.code; }
    SemanticContent semanticContent() const {
        return SemanticContent::fromCode(semanticContentCode);
    }
    void setValue(std::int32_t newCode, int size) {
        code = newCode;
        width = static_cast<std::int8_t>(size);
    }
    // Blank: empty code and the plain attribute; width, payload and semantic code do not count.
    bool isBlank() const { return code == 0 && attributeId == plainAttributeId; }
    std::string debugDescription() const;

    bool operator==(const CharData&) const = default;
};
static_assert(std::is_trivially_copyable_v<CharData>);
static_assert(sizeof(CharData) == 12);

inline const CharData CharData::Null{};

}  // namespace corvane::termloom
