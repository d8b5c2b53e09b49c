// The checkpoint archive: a version and a flat map from field name to the compact JSON text of
// that one field. The outermost archive of a terminal checkpoint is stored as a binary property
// list; archives nested in a field travel as JSON objects whose values are base64 texts.
//
// This header also gives the JSON shapes of the engine's value types (colours, attributes, bidi
// state, line modes, integer-keyed maps, enumerations as one-member objects).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/plist.hpp"
#include "corvane/termloom/bidi.hpp"
#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/cell.hpp"

namespace corvane::termloom {

// The one error that checkpoints raise themselves: a limit exceeded, a key missing, data
// malformed.
class TerminalCheckpointError : public std::runtime_error {
  public:
    enum class Kind { invalid };
    TerminalCheckpointError() : std::runtime_error("The terminal checkpoint is invalid.") {}
    Kind kind() const { return Kind::invalid; }
};

// The decoder's message for an enumeration object without exactly one case member.
using json::invalidCaseCountMessage;

struct TerminalCheckpointArchive {
    std::int64_t version = 1;
    std::map<std::string, Bytes> values;

    static constexpr auto jsonFields() {
        using S = TerminalCheckpointArchive;
        return std::tuple{json::field("version", &S::version), json::field("values", &S::values)};
    }

    // Stores the JSON of `value` under `key`, replacing an earlier entry.
    template <class T>
    void store(const std::string& key, const T& value) {
        values[key] = toBytes(json::encode(value));
    }
    // Decodes the value under `key`: TerminalCheckpointError when the key is missing, the JSON
    // decoder's error when the text does not decode as T.
    template <class T>
    T value(const std::string& key) const {
        auto found = values.find(key);
        if (found == values.end()) throw TerminalCheckpointError();
        return json::decode<T>(asText(found->second));
    }

    // A value written only when the property list reaches it, in place of a held one: the
    // length of its JSON text, and a function that hands that text to a sink in pieces.
    struct StreamedValue {
        std::string key;
        std::size_t bytes = 0;
        std::function<void(const plist::Sink&)> write;
    };

    // The binary property list form: a root dictionary {"version": integer, "values": {key: data}}.
    Bytes toPropertyList() const;
    // The same form with the streamed values among the held ones (each in place of a held value
    // of its key), handed to `sink` in pieces, in order.
    void writePropertyList(const plist::Sink& sink, std::span<const StreamedValue> streamed) const;
    // The length of that form.
    std::size_t propertyListBytes(std::span<const StreamedValue> streamed) const;
    // Throws plist::DecodeError for bytes that are no property list, and json-like shape errors
    // (json::DecodeError) when "version" or "values" is missing or of another kind.
    static TerminalCheckpointArchive fromPropertyList(ByteView bytes);

    bool operator==(const TerminalCheckpointArchive&) const = default;
};

// ---- enumerations stored as {"caseName": {}} ------------------------------------------------

template <class T>
struct CaseNames;  // specialised with `static constexpr std::array<std::pair<T, std::string_view>,
                   // N> values`

template <class T>
concept KeyedCaseEnum = std::is_enum_v<T> && requires {
    CaseNames<T>::values;
};

template <>
struct CaseNames<BidiSupportMode> {
    static constexpr std::array<std::pair<BidiSupportMode, std::string_view>, 2> values{
        {{BidiSupportMode::implicit, "implicit"}, {BidiSupportMode::explicit_, "explicit"}}};
};
template <>
struct CaseNames<BidiDirection> {
    static constexpr std::array<std::pair<BidiDirection, std::string_view>, 2> values{
        {{BidiDirection::leftToRight, "leftToRight"}, {BidiDirection::rightToLeft, "rightToLeft"}}};
};
template <>
struct CaseNames<BidiPresentationMode> {
    static constexpr std::array<std::pair<BidiPresentationMode, std::string_view>, 6> values{
        {{BidiPresentationMode::implicitLeftToRight, "implicitLeftToRight"},
         {BidiPresentationMode::implicitRightToLeft, "implicitRightToLeft"},
         {BidiPresentationMode::implicitAutoLeftToRight, "implicitAutoLeftToRight"},
         {BidiPresentationMode::implicitAutoRightToLeft, "implicitAutoRightToLeft"},
         {BidiPresentationMode::explicitLeftToRight, "explicitLeftToRight"},
         {BidiPresentationMode::explicitRightToLeft, "explicitRightToLeft"}}};
};
template <>
struct CaseNames<BidiHostPolicy> {
    static constexpr std::array<std::pair<BidiHostPolicy, std::string_view>, 2> values{
        {{BidiHostPolicy::respectTerminal, "respectTerminal"},
         {BidiHostPolicy::legacyLeftToRight, "legacyLeftToRight"}}};
};
template <>
struct CaseNames<BufferLine::RenderLineMode> {
    using M = BufferLine::RenderLineMode;
    static constexpr std::array<std::pair<M, std::string_view>, 4> values{
        {{M::single, "single"},
         {M::doubleWidth, "doubleWidth"},
         {M::doubledTop, "doubledTop"},
         {M::doubledDown, "doubledDown"}}};
};

namespace detail {
using json::findSingleCase;
using json::readSingleCase;
}  // namespace detail

}  // namespace corvane::termloom

namespace corvane::json {

template <termloom::KeyedCaseEnum T>
struct Codec<T> {
    static void read(Value json, T& out) {
        const auto& names = termloom::CaseNames<T>::values;
        out = names[termloom::detail::findSingleCase(json, names)].first;
    }
    static void read(Reader& reader, T& out) {
        const auto& names = termloom::CaseNames<T>::values;
        out = names[termloom::detail::readSingleCase(reader, names, [&](std::size_t) {
                  reader.skip();
              })].first;
    }
    static void write(Writer& writer, T value) {
        for (const auto& [candidate, name] : termloom::CaseNames<T>::values) {
            if (candidate == value) {
                writer.beginObject();
                writer.key(name);
                writer.beginObject();
                writer.endObject();
                writer.endObject();
                return;
            }
        }
        throw EncodeError("enumeration value has no case name");
    }
};

// Maps keyed by the 64-bit signed integer: an object with decimal member names.
template <class V>
struct Codec<std::map<std::int64_t, V>> {
    static void read(Value json, std::map<std::int64_t, V>& out);
    static void write(Writer& writer, const std::map<std::int64_t, V>& values) {
        writer.beginObject();
        for (const auto& [key, value] : values) {
            writer.key(std::to_string(key));
            Codec<V>::write(writer, value);
        }
        writer.endObject();
    }
};

// Maps keyed by any other integer type: a flat array alternating key and value.
template <std::integral K, class V>
requires(!std::same_as<K, std::int64_t>) struct Codec<std::map<K, V>> {
    static void read(Value json, std::map<K, V>& out) {
        if (!json.isArray()) throw DecodeError("expected an array");
        std::size_t count = json.size();
        if (count % 2 != 0) throw DecodeError("expected an even number of elements");
        out.clear();
        for (std::size_t i = 0; i < count; i += 2) {
            K key{};
            V value{};
            Codec<K>::read(json[i], key);
            Codec<V>::read(json[i + 1], value);
            out[key] = std::move(value);
        }
    }
    static void write(Writer& writer, const std::map<K, V>& values) {
        writer.beginArray();
        for (const auto& [key, value] : values) {
            Codec<K>::write(writer, key);
            Codec<V>::write(writer, value);
        }
        writer.endArray();
    }
};

template <class V>
void Codec<std::map<std::int64_t, V>>::read(Value json, std::map<std::int64_t, V>& out) {
    if (!json.isObject()) throw DecodeError("expected an object");
    out.clear();
    for (const auto& [key, member] : json.members()) {
        std::int64_t number = 0;
        std::string text(key);
        std::size_t used = 0;
        try {
            number = std::stoll(text, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != text.size() || std::to_string(number) != text)
            throw DecodeError("member name is not a decimal integer", text);
        V value{};
        Codec<V>::read(member, value);
        out[number] = std::move(value);
    }
}

template <>
struct Codec<termloom::AttributeColor> {
    static void read(Value json, termloom::AttributeColor& out);
    static void read(Reader& reader, termloom::AttributeColor& out);
    static void write(Writer& writer, const termloom::AttributeColor& value);
};
template <>
struct Codec<termloom::Attribute> {
    static void read(Value json, termloom::Attribute& out);
    static void read(Reader& reader, termloom::Attribute& out);
    static void write(Writer& writer, const termloom::Attribute& value);
};
template <>
struct Codec<termloom::BidiPresentationState> {
    static void read(Value json, termloom::BidiPresentationState& out);
    static void read(Reader& reader, termloom::BidiPresentationState& out);
    static void write(Writer& writer, const termloom::BidiPresentationState& value);
};
template <>
struct Codec<termloom::BufferLineCheckpoint> {
    static void read(Value json, termloom::BufferLineCheckpoint& out);
    static void read(Reader& reader, termloom::BufferLineCheckpoint& out);
    static void write(Writer& writer, const termloom::BufferLineCheckpoint& value);
};

}  // namespace corvane::json
