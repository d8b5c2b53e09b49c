// Unicode operations on UTF-8 text, over ICU: grapheme clusters, case mapping, canonical
// equivalence (NFC), White_Space trimming, scalar counts and locale-aware decimal numbers. Also a
// map whose keys compare by canonical equivalence while keeping the spelling they were given.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::unicode {

// The first `count` user-perceived characters (extended grapheme clusters) of the text.
std::string firstCharacters(std::string_view text, std::size_t count);

// The text with the full Unicode upper-case mapping applied (which may lengthen it).
std::string upperCased(std::string_view text);

// The canonical composed form (NFC) of the text. ASCII text and text that is not valid UTF-8
// come back unchanged.
std::string canonicalForm(std::string_view text);

// Whether two texts are canonically equivalent: the composed and decomposed spellings of an
// accented letter are equal. Text that is not valid UTF-8 is equal only to the same bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The text without the characters of the White_Space property (spaces, tabs, line breaks,
// no-break spaces ...) at either end.
std::string_view trimmedWhiteSpace(std::string_view text);

// The number of Unicode scalar values (code points) in the text; each byte of an ill-formed
// sequence counts as one.
std::size_t scalarCount(std::string_view text);

// The locale whose number style applies: LC_ALL, else LC_NUMERIC, else LANG, with the encoding
// and modifier cut off ("de_DE.UTF-8" gives "de_DE"). The C and POSIX locales, and none at all,
// read as "en".
std::string currentLocale();

// The number in the default decimal style of a locale (English: 1,000 and 2.5; German: 1.000
// and 2,5). An empty locale name means `currentLocale()`; "C" and "POSIX" read as "en".
std::string formattedDecimal(double value, std::string_view locale = {});

// A map from text keys to values in which canonically equivalent keys are one key. Each entry
// keeps the spelling it was stored under; that spelling is what the JSON form writes.
template <class V>
class CanonicalMap {
  public:
    struct Entry {
        std::string name;  // the spelling given when the entry was stored
        V value;
    };
    // Keyed by the canonical form of the name.
    using Storage = std::map<std::string, Entry, std::less<>>;
    using const_iterator = typename Storage::const_iterator;

    CanonicalMap() = default;

    const V* find(std::string_view name) const {
        auto found = entries_.find(canonicalForm(name));
        return found == entries_.end() ? nullptr : &found->second.value;
    }
    V* find(std::string_view name) {
        auto found = entries_.find(canonicalForm(name));
        return found == entries_.end() ? nullptr : &found->second.value;
    }
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    // Stores the value under the name, replacing any entry under an equivalent name.
    void set(std::string name, V value) {
        std::string key = canonicalForm(name);
        entries_.insert_or_assign(std::move(key), Entry{std::move(name), std::move(value)});
    }
    // Stores the value unless an equivalent name is present; returns whether it was stored.
    bool insert(std::string name, V value) {
        std::string key = canonicalForm(name);
        return entries_.try_emplace(std::move(key), Entry{std::move(name), std::move(value)})
            .second;
    }
    void erase(std::string_view name) {
        auto found = entries_.find(canonicalForm(name));
        if (found != entries_.end()) entries_.erase(found);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Equal when both hold the same keys, up to canonical equivalence, with equal values.
    bool operator==(const CanonicalMap& other) const {
        if (entries_.size() != other.entries_.size()) return false;
        auto mine = entries_.begin();
        for (auto theirs = other.entries_.begin(); theirs != other.entries_.end();
             ++theirs, ++mine) {
            if (mine->first != theirs->first || !(mine->second.value == theirs->second.value))
                return false;
        }
        return true;
    }

    // A JSON object. Two keys that are the same text in different spellings are refused, since
    // neither could be chosen over the other without losing a value. A key repeated in one
    // spelling is lost by the parser before this reads the object, so the map, and every record
    // that holds one, asks the parser to refuse such text instead.
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static CanonicalMap fromJson(json::Value object) {
        if (!object.isObject())
            json::detail::throwWrongKind(json::Value::Kind::object, object.kind());
        CanonicalMap out;
        for (const auto& [key, member] : object.members()) {
            V value{};
            try {
                json::Codec<V>::read(member, value);
            } catch (const json::DecodeError& error) {
                json::detail::throwAt(key, error);
            }
            if (!out.insert(std::string(key), std::move(value)))
                throw json::DecodeError("key repeats another key in a different spelling",
                                        std::string(key));
        }
        return out;
    }
    void toJson(json::Writer& writer) const {
        writer.beginObject();
        for (const auto& [key, entry] : entries_) {
            writer.key(entry.name);
            json::Codec<V>::write(writer, entry.value);
        }
        writer.endObject();
    }

  private:
    Storage entries_;
};

// A set of names compared by canonical equivalence, keeping the first spelling of each.
class CanonicalSet {
  public:
    using Storage = std::map<std::string, std::string, std::less<>>;  // canonical form, spelling
    using const_iterator = Storage::const_iterator;

    // Adds the name unless an equivalent one is present; returns whether it was added.
    bool insert(std::string name) {
        std::string key = canonicalForm(name);
        return names_.try_emplace(std::move(key), std::move(name)).second;
    }
    bool contains(std::string_view name) const { return names_.count(canonicalForm(name)) > 0; }
    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    const_iterator begin() const { return names_.begin(); }
    const_iterator end() const { return names_.end(); }
    bool operator==(const CanonicalSet& other) const {
        if (names_.size() != other.names_.size()) return false;
        for (auto mine = names_.begin(), theirs = other.names_.begin(); mine != names_.end();
             ++mine, ++theirs) {
            if (mine->first != theirs->first) return false;
        }
        return true;
    }

  private:
    Storage names_;
};

// ---- Line-level text operations --------------------------------------------------------------

// The text without tabs and space separators (general category Zs: the space, the no-break
// space, the ideographic space ...) at either end; line breaks stay.
std::string_view trimmedSpacesAndTabs(std::string_view text);

// Whether the text is empty or holds only tabs and space separators.
bool isBlank(std::string_view text);

// The text with the full Unicode lower-case mapping of the root locale applied (no language's
// special rules, so "I" always becomes "i").
std::string lowerCased(std::string_view text);

// Whether the scalar has a numeric type: decimal digits in any script, and other digits and
// numeric characters such as "²", "½" and "Ⅻ".
bool isNumeric(char32_t scalar);

// Whether the scalar is a letter (the Alphabetic property).
bool isLetter(char32_t scalar);

// Whether the scalar is of general category Control (Cc).
bool isControl(char32_t scalar);

// Whether the scalar has the Emoji_Presentation property (drawn as an emoji by default).
bool hasEmojiPresentation(char32_t scalar);

// Whether the scalar has the Ideographic property.
bool isIdeographic(char32_t scalar);

// Whether the scalar has the White_Space property.
bool isWhiteSpaceScalar(char32_t scalar);

// The byte offsets at which the text's user-perceived characters (extended grapheme clusters)
// end, in order; the last is the text's size. Empty for the empty text. Bytes that are not
// well-formed UTF-8 count as one character each.
std::vector<std::size_t> graphemeCuts(std::string_view text);
// The same cuts handed to `each` one at a time, in order, none of them kept; `each` may use
// the other text functions of this file.
void forEachGraphemeCut(std::string_view text, const std::function<void(std::size_t)>& each);

// Whether the text begins with `prefix`, character by character: its first characters, as many
// as the prefix has, are canonically equivalent to the prefix. Gives the byte offset at which
// they end, which always falls between two characters, so "e" followed by a combining acute
// accent does not begin with "e"; nothing when the text does not begin so. An empty prefix ends
// at 0.
std::optional<std::size_t> canonicalPrefixEnd(std::string_view text, std::string_view prefix);

// --- Characters and categories ---

// The number of user-perceived characters (extended grapheme clusters) in the text.
std::size_t characterCount(std::string_view text);

// The two-letter Unicode general category of a scalar ("Lu", "Cc", "Cf", "Co", "Cn" ...).
std::string_view generalCategory(char32_t scalar);

}  // namespace corvane::unicode
