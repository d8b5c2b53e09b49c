// Records as binary property lists, driven by the same field tables as JSON (json.hpp).
//
// A record with `jsonFields()` becomes a dictionary keyed by its field names, in table order:
// - texts are strings, bytes are data objects, integers of every width are integers (the whole
//   signed and unsigned 64-bit range), doubles are reals, booleans are booleans, enumerations
//   with a `jsonEnumValues` table are their raw strings, lists are arrays, string-keyed maps are
//   dictionaries;
// - an absent optional is left out; when reading, an absent key leaves it absent, unknown keys
//   are ignored (unless the record sets `jsonRefusesUnknownKeys`), a required key must be
//   present, and a value of the wrong kind or one that does not fit its C++ type fails the
//   whole decode;
// - a type with its own `static T fromPlist(const plist::Value&)` and
//   `plist::Value toPlist() const` uses those (points in time become dates that way);
// - any other type keeps the shape its JSON codec gives it (one-member enumeration objects,
//   integer-keyed maps as alternating arrays ...): its JSON is carried over kind for kind.
//
// Decoding goes through `plist::decode` and its limits; every failure is a plist::DecodeError
// that names the path, e.g. "property list: events[2].position: expected an integer".
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/plist.hpp"

namespace corvane::plist {

template <class T>
concept PlistCustomCodec = requires(const T& value, const Value& plist) {
    { T::fromPlist(plist) } -> std::same_as<T>;
    { value.toPlist() } -> std::same_as<Value>;
};

template <class T>
struct RecordCodec;

namespace detail {
// Failures of record reading; the path grows from the inside out.
class RecordError {
  public:
    explicit RecordError(std::string reason) : reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }
    void prefix(std::string_view segment, bool index);

  private:
    std::string reason_;
    std::string path_;
    friend DecodeError toDecodeError(const RecordError& error);
};
DecodeError toDecodeError(const RecordError& error);

[[noreturn]] void throwWrongKind(std::string_view expected, const Value& found);
[[noreturn]] void throwOutOfRange(std::string_view type);

// JSON values kind for kind: objects are dictionaries, numbers integers or reals.
Value fromJson(json::Value value);
// The reverse; dates become reals, data becomes base64 text.
void toJson(const Value& value, json::Writer& writer);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool isEmptyRecordValue(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return !value;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value == T{};
    } else if constexpr (requires { value.empty(); }) {
        return value.empty();
    } else {
        return false;
    }
}

template <class Owner, class Member>
void readRecordField(const Value& dictionary, Owner& out, const json::Field<Owner, Member>& field) {
    Member& target = out.*field.member;
    const Value* member = dictionary.find(field.key);
    if (!member) {
        if constexpr (IsOptional<Member>::value) {
            target.reset();
        } else {
            if (!(field.flags & (json::omitEmpty | json::defaulted)))
                throw RecordError("required key \"" + std::string(field.key) + "\" is missing");
            target = Member{};
        }
        return;
    }
    try {
        RecordCodec<Member>::read(*member, target);
    } catch (RecordError& error) {
        error.prefix(field.key, false);
        throw;
    }
}

template <class Owner, class Member>
void writeRecordField(Dictionary& out, const Owner& in, const json::Field<Owner, Member>& field) {
    const Member& value = in.*field.member;
    if constexpr (IsOptional<Member>::value) {
        if (!value) return;
        if ((field.flags & json::omitEmpty) && isEmptyRecordValue(*value)) return;
    } else {
        if ((field.flags & json::omitEmpty) && isEmptyRecordValue(value)) return;
    }
    out.emplace_back(std::string(field.key), RecordCodec<Member>::write(value));
}
}  // namespace detail

// Any type with a JSON codec but no property-list form of its own: its JSON shape, carried over.
template <class T>
struct RecordCodec {
    static Value write(const T& value) {
        json::Document document = json::Document::parse(json::encode(value));
        return detail::fromJson(document.root());
    }
    static void read(const Value& plist, T& out) {
        std::string text;
        {
            json::Writer writer(text);
            detail::toJson(plist, writer);
        }
        try {
            out = json::decode<T>(text);
        } catch (const json::DecodeError& error) {
            throw detail::RecordError(error.what());
        }
    }
};

template <>
struct RecordCodec<bool> {
    static Value write(bool value) { return Value::boolean(value); }
    static void read(const Value& plist, bool& out) {
        if (!plist.isBoolean()) detail::throwWrongKind("a boolean", plist);
        out = plist.asBoolean();
    }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct RecordCodec<T> {
    static Value write(T value) {
        if constexpr (std::is_signed_v<T>) {
            return Value::integer(value);
        } else {
            return Value::unsignedInteger(value);
        }
    }
    static void read(const Value& plist, T& out) {
        if (!plist.isInteger()) detail::throwWrongKind("an integer", plist);
        if constexpr (std::is_signed_v<T>) {
            if (!plist.fitsInt64()) detail::throwOutOfRange("integer");
            std::int64_t value = plist.asInt64();
            if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
                detail::throwOutOfRange("integer");
            out = static_cast<T>(value);
        } else {
            if (plist.fitsInt64() && plist.asInt64() < 0) detail::throwOutOfRange("integer");
            std::uint64_t value = plist.asUInt64();
            if (value > std::numeric_limits<T>::max()) detail::throwOutOfRange("integer");
            out = static_cast<T>(value);
        }
    }
};

template <std::floating_point T>
struct RecordCodec<T> {
    static Value write(T value) { return Value::real(static_cast<double>(value)); }
    static void read(const Value& plist, T& out) {
        double value = 0;
        if (plist.kind() == Value::Kind::real) {
            value = plist.asReal();
        } else if (plist.fitsInt64()) {
            value = static_cast<double>(plist.asInt64());
        } else if (plist.isInteger()) {
            value = static_cast<double>(plist.asUInt64());
        } else {
            detail::throwWrongKind("a number", plist);
        }
        if constexpr (std::is_same_v<T, float>) {
            if (value > std::numeric_limits<float>::max() ||
                value < -std::numeric_limits<float>::max())
                detail::throwOutOfRange("float");
        }
        out = static_cast<T>(value);
    }
};

template <>
struct RecordCodec<std::string> {
    static Value write(const std::string& value) { return Value::string(value); }
    static void read(const Value& plist, std::string& out) {
        if (!plist.isString()) detail::throwWrongKind("a string", plist);
        out = plist.asString();
    }
};

template <>
struct RecordCodec<Bytes> {
    static Value write(const Bytes& value) { return Value::data(value); }
    static void read(const Value& plist, Bytes& out) {
        if (!plist.isData()) detail::throwWrongKind("data", plist);
        out = plist.asData();
    }
};

template <json::Enumeration T>
struct RecordCodec<T> {
    static Value write(T value) {
        std::string_view text = json::rawText(value);
        if (text.empty()) throw EncodeError("enumeration value has no raw text");
        return Value::string(std::string(text));
    }
    static void read(const Value& plist, T& out) {
        if (!plist.isString()) detail::throwWrongKind("a string", plist);
        std::optional<T> value = json::fromRawText<T>(plist.asString());
        if (!value) throw detail::RecordError("unknown value \"" + plist.asString() + "\"");
        out = *value;
    }
};

template <class T>
struct RecordCodec<std::optional<T>> {
    static Value write(const std::optional<T>& value) {
        if (!value) throw EncodeError("an absent value has no form outside a record");
        return RecordCodec<T>::write(*value);
    }
    static void read(const Value& plist, std::optional<T>& out) {
        T value{};
        RecordCodec<T>::read(plist, value);
        out = std::move(value);
    }
};

template <class T>
requires(!std::same_as<T, std::uint8_t>) struct RecordCodec<std::vector<T>> {
    static Value write(const std::vector<T>& values) {
        Array array;
        array.reserve(values.size());
        for (const T& value : values)
            array.push_back(RecordCodec<T>::write(value));
        return Value::array(std::move(array));
    }
    static void read(const Value& plist, std::vector<T>& out) {
        if (!plist.isArray()) detail::throwWrongKind("an array", plist);
        const Array& array = plist.asArray();
        out.clear();
        out.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            T element{};
            try {
                RecordCodec<T>::read(array[i], element);
            } catch (detail::RecordError& error) {
                error.prefix(std::to_string(i), true);
                throw;
            }
            out.push_back(std::move(element));
        }
    }
};

template <class T>
struct RecordCodec<std::map<std::string, T>> {
    static Value write(const std::map<std::string, T>& values) {
        Dictionary dictionary;
        dictionary.reserve(values.size());
        for (const auto& [key, value] : values)
            dictionary.emplace_back(key, RecordCodec<T>::write(value));
        return Value::dictionary(std::move(dictionary));
    }
    static void read(const Value& plist, std::map<std::string, T>& out) {
        if (!plist.isDictionary()) detail::throwWrongKind("a dictionary", plist);
        out.clear();
        for (const auto& [key, member] : plist.asDictionary()) {
            T element{};
            try {
                RecordCodec<T>::read(member, element);
            } catch (detail::RecordError& error) {
                error.prefix(key, false);
                throw;
            }
            out.insert_or_assign(key, std::move(element));
        }
    }
};

template <class T>
requires(json::Record<T> && !PlistCustomCodec<T>) struct RecordCodec<T> {
    static Value write(const T& value) {
        Dictionary dictionary;
        std::apply(
            [&](const auto&... fields) {
                (detail::writeRecordField(dictionary, value, fields), ...);
            },
            T::jsonFields());
        return Value::dictionary(std::move(dictionary));
    }
    static void read(const Value& plist, T& out) {
        if (!plist.isDictionary()) detail::throwWrongKind("a dictionary", plist);
        if constexpr (requires { T::jsonRefusesUnknownKeys; }) {
            if constexpr (T::jsonRefusesUnknownKeys) {
                for (const auto& [key, member] : plist.asDictionary()) {
                    if (!json::detail::isKnownKey<T>(key))
                        throw detail::RecordError("unknown key \"" + key + "\"");
                }
            }
        }
        std::apply(
            [&](const auto&... fields) { (detail::readRecordField(plist, out, fields), ...); },
            T::jsonFields());
    }
};

template <PlistCustomCodec T>
struct RecordCodec<T> {
    static Value write(const T& value) { return value.toPlist(); }
    static void read(const Value& plist, T& out) {
        try {
            out = T::fromPlist(plist);
        } catch (const DecodeError& error) {
            throw detail::RecordError(error.what());
        }
    }
};

// ---- Entry points ---------------------------------------------------------------------------

// The property-list value of a record (or of any supported type).
template <class T>
Value toValue(const T& value) {
    return RecordCodec<T>::write(value);
}

// Reads a value of T from a property-list value; throws DecodeError.
template <class T>
T fromValue(const Value& plist) {
    T out{};
    try {
        RecordCodec<T>::read(plist, out);
    } catch (const detail::RecordError& error) {
        throw detail::toDecodeError(error);
    }
    return out;
}

// A record as a binary property list; throws EncodeError.
template <class T>
Bytes encodeRecord(const T& value) {
    return encode(toValue(value));
}

// Reads a record from a binary property list within the reader's limits; throws DecodeError.
template <class T>
T decodeRecord(ByteView bytes, const Limits& limits = {}) {
    return fromValue<T>(decode(bytes, limits));
}

}  // namespace corvane::plist
