// Strict JSON records.
//
// A record is a plain struct that lists its members once, in a field table:
//
//   struct Point {
//       std::int64_t x = 0;
//       std::optional<std::string> label;
//       bool operator==(const Point&) const = default;
//       static constexpr auto jsonFields() {
//           using S = Point;
//           return std::tuple{json::field("x", &S::x), json::field("label", &S::label)};
//       }
//   };
//
// The table drives both directions:
// - decoding: a required member must be present, non-null, of the member's JSON type and an exact
//   fit for its C++ type (1.5 is no integer, -1 no unsigned, 2^64 no u64, a JSON integer is a fine
//   double); a std::optional member reads absent or null as absent; unknown keys are ignored
//   unless the record sets `jsonRefusesUnknownKeys`; duplicate keys are refused when the record
//   sets `jsonRefusesDuplicateKeys` (or the parse options ask for it);
// - encoding: members in table order (or sorted, by option or the record's `jsonSortedKeys`); an
//   absent optional is left out, never written as null; a member marked `omitEmpty` is also left
//   out when it is empty, zero or false, and then reads absent or null as its default value.
//   NaN and infinities refuse to encode; texts must be valid UTF-8.
//
// Supported member types: bool, the integer types, double/float, std::string, Bytes
// (std::vector<std::uint8_t>, strict padded base64), enumerations with a `jsonEnumValues` table
// found by argument-dependent lookup, nested records, std::optional, std::vector,
// std::map<std::string, V>, RawValue (any JSON kept as its text), and types that define their
// own `static T fromJson(json::Value)` and `void toJson(json::Writer&) const`.
//
// Decoding reads the text straight into the record with a pull Reader, building no tree; a text
// the reader refuses is parsed again into a Document, whose decoding names the fault. Custom
// codecs read a Value of that Document.
//
// This header includes only nlohmann's forward declarations; the parser lives in json.cpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::json {

// A record or JSON text that breaks a reading rule. `what()` names the path and the fault,
// e.g. "clients[0].fingerprint: required member is missing".
class DecodeError : public std::runtime_error {
  public:
    explicit DecodeError(std::string reason, std::string path = {})
        : std::runtime_error(path.empty() ? reason : path + ": " + reason),
          reason_(std::move(reason)),
          path_(std::move(path)) {}
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }  // empty at the top level

  private:
    std::string reason_;
    std::string path_;
};

// A value that has no JSON form (NaN, invalid UTF-8, an enumeration value without a name).
class EncodeError : public std::runtime_error {
  public:
    explicit EncodeError(const std::string& reason) : std::runtime_error(reason) {}
};

// Far above any valid record; deeper input fails instead of exhausting the stack.
inline constexpr std::size_t defaultMaxDepth = 128;

struct ParseOptions {
    std::size_t maxDepth = defaultMaxDepth;
    bool refuseDuplicateKeys = false;
};

struct EncodeOptions {
    bool sortKeys = false;
    // Writes "/" inside strings and keys as "\/", the form some peers hash or compare byte for
    // byte.
    bool escapeSlash = false;
    // Lays an object or array out over lines: each member and element on a line of its own,
    // indented by two spaces per level, a space after each key's colon; empty ones stay "{}" and
    // "[]". The text has no line feed at its end.
    bool pretty = false;
};

// A read-only view of one parsed JSON value; valid while its Document lives.
class Value {
  public:
    enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }
    bool isString() const { return kind() == Kind::string; }

    // Each throws DecodeError when the value is not of that JSON type or does not fit exactly.
    bool asBool() const;
    std::int64_t asInt64() const;
    std::uint64_t asUInt64() const;
    double asDouble() const;  // any JSON number
    std::string_view asString() const;

    // Object members.
    std::optional<Value> find(std::string_view key) const;
    std::vector<std::pair<std::string_view, Value>> members() const;
    // Array elements (throws DecodeError when not an array).
    std::size_t size() const;
    Value operator[](std::size_t index) const;

    // The value as compact JSON text.
    std::string dump() const;

    static std::string_view kindName(Kind kind);

  private:
    friend class Document;
    explicit Value(const nlohmann::json* node) : node_(node) {}
    const nlohmann::json* node_;
};

// An owned, parsed JSON text.
class Document {
  public:
    // Throws DecodeError on malformed text, too deep nesting or refused duplicate keys.
    static Document parse(std::string_view text, const ParseOptions& options = {});
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();
    Value root() const;

  private:
    Document();
    std::unique_ptr<nlohmann::json> root_;
};

// A strict pull reader of one JSON text. The caller asks for each value in turn, and the reader
// checks the text as it goes by the rules Document::parse keeps (a UTF-8 byte order mark may
// lead; no zero byte; at most options.maxDepth nested containers; duplicate keys refused when the
// options ask for it; nothing but whitespace after the value). It builds no tree: a string comes
// back as a view into the text, or into the reader's buffer when it holds escapes, valid until
// the next call. Every fault, and every value read as a kind it is not, throws DecodeError.
//
// Inside an object, nextMember() gives the key of each member and the caller reads (or skips)
// its value before asking for the next; inside an array, nextElement() does the same for each
// element. Both return false once the container has ended.
class Reader {
  public:
    enum class Token : std::uint8_t { null, boolean, number, string, array, object };

    // A number in the form the document reader keeps it: an integer without fraction or
    // exponent that fits 64 bits is an unsigned one (no minus sign) or a signed one; any other
    // number is a double.
    struct Number {
        enum class Form : std::uint8_t { unsignedInteger, signedInteger, floating };
        Form form = Form::unsignedInteger;
        std::uint64_t unsignedValue = 0;
        std::int64_t signedValue = 0;
        double floatingValue = 0;
    };

    explicit Reader(std::string_view text, const ParseOptions& options = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The kind of the next value.
    Token peek();
    void readNull();
    bool readBool();
    Number readNumber();
    // The next number's text as written, checked for its form only: a number too large for a
    // double (1e400) is read too. For values that are only passed back, never computed with.
    std::string_view readNumberText();
    std::string_view readString();
    void beginObject();
    // The key of the next member of the innermost object, or false at its end.
    bool nextMember(std::string_view& key);
    void beginArray();
    // Whether the innermost array has another element.
    bool nextElement();
    // Checks the next value whole and moves past it.
    void skip();
    // As skip, returning the value's text.
    std::string_view capture();
    // Throws unless only whitespace follows.
    void finish();

    const ParseOptions& options() const { return options_; }
    // Refuses a value that the caller cannot read as it is (of another kind, out of range, a
    // member twice).
    [[noreturn]] static void refuse();

  private:
    struct Level {
        bool object;
        bool hasMembers = false;
    };
    struct ScannedNumber {
        const char* start;
        const char* digitsEnd;  // the end of the integer part
        bool negative;
        bool integral;  // no fraction, no exponent
    };
    // Moves past the next number, checking its form.
    ScannedNumber scanNumber();
    void skipWhitespace();
    void expectLiteral(std::string_view literal);
    void open(bool object);
    std::string_view scanString();
    void scanEscapedString(const char* start, const char* from);
    void checkDuplicate(std::string_view key);
    [[noreturn]] void malformed() const;

    const char* begin_;
    const char* at_;
    const char* end_;
    ParseOptions options_;
    std::vector<Level> levels_;
    std::string scratch_;
    std::string numberText_;
    // The keys seen in each open object, kept only when duplicates are refused.
    std::vector<std::set<std::string, std::less<>>> keys_;
};

// A streaming writer of JSON text, compact unless the options ask for the pretty form.
class Writer {
  public:
    explicit Writer(std::string& out, EncodeOptions options = {});
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void floating(double value);          // throws EncodeError on NaN or an infinity
    void string(std::string_view value);  // throws EncodeError on invalid UTF-8
    void beginObject();
    void key(std::string_view key);
    void endObject();
    void beginArray();
    void endArray();
    // Splices JSON text that is already valid, such as a RawValue read earlier. With sorted keys
    // an object or array is written again with its keys sorted; any other value as it is.
    void raw(std::string_view json);
    // A string of the bytes in padded base64, as Codec<Bytes> writes them.
    void bytes(ByteView value);
    // Makes room for `bytes` more bytes of text, so that a long text grows once.
    void reserve(std::size_t bytes);
    const EncodeOptions& options() const { return options_; }

  private:
    void beforeValue();
    // Lays the text from `start` to the end out in the pretty form.
    void layOutPretty(std::size_t start);
    struct Level;
    std::string& out_;
    EncodeOptions options_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

// Any JSON value, carried as its compact text (members passed through unchanged).
struct RawValue {
    std::string text;
    bool operator==(const RawValue&) const = default;
};

// ---- Field tables --------------------------------------------------------------------------

enum FieldFlags : unsigned {
    // Written only when not empty, zero or false; absent or null reads as the default value.
    omitEmpty = 1u << 0,
    // Always written, but absent or null reads as the default value.
    defaulted = 1u << 1,
};

template <class Owner, class Member>
struct Field {
    std::string_view key;
    Member Owner::*member;
    unsigned flags;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member,
                                     unsigned flags = 0) {
    return {key, member, flags};
}

template <class T>
concept Record = requires {
    T::jsonFields();
};

template <class T>
concept CustomCodec = requires(const T& value, Writer& writer, Value json) {
    { T::fromJson(json) } -> std::same_as<T>;
    value.toJson(writer);
};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires(T value) {
    jsonEnumValues(value);
};

template <class T>
struct Codec;

// The raw text of an enumeration value; empty for a value outside its table.
template <Enumeration E>
constexpr std::string_view rawText(E value) {
    for (const auto& [candidate, text] : jsonEnumValues(E{})) {
        if (candidate == value) return text;
    }
    return {};
}

// The enumeration value whose raw text is exactly `text` (case-sensitive).
template <Enumeration E>
constexpr std::optional<E> fromRawText(std::string_view text) {
    for (const auto& [candidate, raw] : jsonEnumValues(E{})) {
        if (raw == text) return candidate;
    }
    return std::nullopt;
}

// Every value of an enumeration, in the order of its table.
template <Enumeration E>
constexpr auto allCases() {
    constexpr auto table = jsonEnumValues(E{});
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i)
        cases[i] = table[i].first;
    return cases;
}

namespace detail {
[[noreturn]] void throwWrongKind(Value::Kind expected, Value::Kind found);
[[noreturn]] void throwAt(std::string_view segment, const DecodeError& inner);
[[noreturn]] void throwAtIndex(std::size_t index, const DecodeError& inner);
[[noreturn]] void throwMissing(std::string_view key);
[[noreturn]] void throwUnknownKey(std::string_view key);
[[noreturn]] void throwOutOfRange(std::string_view type);
[[noreturn]] void throwEnumText(std::string_view text);
[[noreturn]] void throwEnumValue();

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool isEmptyValue(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return !value;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value == T{};
    } else if constexpr (IsOptional<T>::value) {
        return !value.has_value();
    } else if constexpr (requires { value.empty(); }) {
        return value.empty();
    } else {
        return false;
    }
}

template <class T>
constexpr bool recordRefusesDuplicates() {
    if constexpr (requires { T::jsonRefusesDuplicateKeys; }) return T::jsonRefusesDuplicateKeys;
    return false;
}

template <class T>
constexpr bool recordSortsKeys() {
    if constexpr (requires { T::jsonSortedKeys; }) return T::jsonSortedKeys;
    return false;
}

// The field helpers take the member itself, its key and its flags, so that each is compiled once
// per member type rather than once per record and member.
template <class Member>
void readField(Value object, Member& target, std::string_view key, unsigned flags) {
    std::optional<Value> member = object.find(key);
    if (!member || member->isNull()) {
        if constexpr (IsOptional<Member>::value) {
            target.reset();
        } else {
            if (!(flags & (omitEmpty | defaulted))) throwMissing(key);
            target = Member{};
        }
        return;
    }
    try {
        Codec<Member>::read(*member, target);
    } catch (const DecodeError& error) {
        throwAt(key, error);
    }
}

template <class Member>
void writeField(Writer& writer, const Member& value, std::string_view key, unsigned flags) {
    if constexpr (IsOptional<Member>::value) {
        if (!value) return;
        if ((flags & omitEmpty) && isEmptyValue(*value)) return;
    } else {
        if ((flags & omitEmpty) && isEmptyValue(value)) return;
    }
    writer.key(key);
    Codec<Member>::write(writer, value);
}

template <class T>
bool isKnownKey(std::string_view key) {
    return std::apply([&](const auto&... fields) { return ((fields.key == key) || ...); },
                      T::jsonFields());
}

template <class T>
constexpr bool recordRefusesUnknownKeys() {
    if constexpr (requires { T::jsonRefusesUnknownKeys; }) return T::jsonRefusesUnknownKeys;
    return false;
}

// Whether T's codec reads from a Reader itself; any other value is read from its own text as a
// Document (readFrom).
template <class T>
concept ReadsFromReader = requires(Reader& reader, T& out) {
    Codec<T>::read(reader, out);
};

template <class T>
void readFrom(Reader& reader, T& out);

// A member that is absent or null: no value for an optional, the default where the field allows
// it; anything else the reader leaves to the document decoding, which names the fault.
template <class Member>
void readAbsentField(Member& target, unsigned flags) {
    if constexpr (IsOptional<Member>::value) {
        target.reset();
    } else {
        if (!(flags & (omitEmpty | defaulted))) Reader::refuse();
        target = Member{};
    }
}

// Reads the value of a member the reader stands at; a member named twice is refused.
template <class Member>
void readFieldFrom(Reader& reader, Member& target, unsigned flags, bool& seen) {
    if (seen) Reader::refuse();
    seen = true;
    if (reader.peek() == Reader::Token::null) {
        reader.readNull();
        readAbsentField(target, flags);
        return;
    }
    readFrom(reader, target);
}
}  // namespace detail

// ---- Codecs ---------------------------------------------------------------------------------

template <>
struct Codec<bool> {
    static void read(Value json, bool& out) { out = json.asBool(); }
    static void read(Reader& reader, bool& out) { out = reader.readBool(); }
    static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
    static void read(Value json, T& out) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t value = json.asInt64();
            if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
                detail::throwOutOfRange("integer");
            out = static_cast<T>(value);
        } else {
            std::uint64_t value = json.asUInt64();
            if (value > std::numeric_limits<T>::max()) detail::throwOutOfRange("integer");
            out = static_cast<T>(value);
        }
    }
    static void read(Reader& reader, T& out) {
        using Form = Reader::Number::Form;
        const Reader::Number number = reader.readNumber();
        if constexpr (std::is_signed_v<T>) {
            std::int64_t value = number.signedValue;
            if (number.form == Form::floating ||
                (number.form == Form::unsignedInteger &&
                 number.unsignedValue >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                Reader::refuse();
            if (number.form == Form::unsignedInteger)
                value = static_cast<std::int64_t>(number.unsignedValue);
            if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
                Reader::refuse();
            out = static_cast<T>(value);
        } else {
            std::uint64_t value = number.unsignedValue;
            if (number.form == Form::floating ||
                (number.form == Form::signedInteger && number.signedValue < 0))
                Reader::refuse();
            if (number.form == Form::signedInteger)
                value = static_cast<std::uint64_t>(number.signedValue);
            if (value > std::numeric_limits<T>::max()) Reader::refuse();
            out = static_cast<T>(value);
        }
    }
    static void write(Writer& writer, T value) {
        if constexpr (std::is_signed_v<T>) {
            writer.integer(value);
        } else {
            writer.unsignedInteger(value);
        }
    }
};

template <std::floating_point T>
struct Codec<T> {
    static void read(Value json, T& out) {
        double value = json.asDouble();
        if constexpr (std::is_same_v<T, float>) {
            if (value > std::numeric_limits<float>::max() ||
                value < -std::numeric_limits<float>::max())
                detail::throwOutOfRange("float");
        }
        out = static_cast<T>(value);
    }
    static void read(Reader& reader, T& out) {
        using Form = Reader::Number::Form;
        const Reader::Number number = reader.readNumber();
        const double value = number.form == Form::floating ? number.floatingValue
                             : number.form == Form::signedInteger
                                 ? static_cast<double>(number.signedValue)
                                 : static_cast<double>(number.unsignedValue);
        if constexpr (std::is_same_v<T, float>) {
            if (value > std::numeric_limits<float>::max() ||
                value < -std::numeric_limits<float>::max())
                Reader::refuse();
        }
        out = static_cast<T>(value);
    }
    static void write(Writer& writer, T value) { writer.floating(static_cast<double>(value)); }
};

template <>
struct Codec<std::string> {
    static void read(Value json, std::string& out) { out = std::string(json.asString()); }
    static void read(Reader& reader, std::string& out) { out.assign(reader.readString()); }
    static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

// Bytes travel as standard padded base64, decoded strictly.
template <>
struct Codec<Bytes> {
    static void read(Value json, Bytes& out);
    static void read(Reader& reader, Bytes& out);
    static void write(Writer& writer, const Bytes& value);
};

template <>
struct Codec<RawValue> {
    static void read(Value json, RawValue& out) { out.text = json.dump(); }
    static void read(Reader& reader, RawValue& out);
    static void write(Writer& writer, const RawValue& value) { writer.raw(value.text); }
};

template <Enumeration T>
struct Codec<T> {
    static void read(Value json, T& out) {
        std::string_view text = json.asString();
        std::optional<T> value = fromRawText<T>(text);
        if (!value) detail::throwEnumText(text);
        out = *value;
    }
    static void read(Reader& reader, T& out) {
        std::optional<T> value = fromRawText<T>(reader.readString());
        if (!value) Reader::refuse();
        out = *value;
    }
    static void write(Writer& writer, T value) {
        std::string_view text = rawText(value);
        if (text.empty()) detail::throwEnumValue();
        writer.string(text);
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static void read(Value json, std::optional<T>& out) {
        if (json.isNull()) {
            out.reset();
            return;
        }
        T value{};
        Codec<T>::read(json, value);
        out = std::move(value);
    }
    static void read(Reader& reader, std::optional<T>& out) {
        if (reader.peek() == Reader::Token::null) {
            reader.readNull();
            out.reset();
            return;
        }
        T value{};
        detail::readFrom(reader, value);
        out = std::move(value);
    }
    static void write(Writer& writer, const std::optional<T>& value) {
        if (value) {
            Codec<T>::write(writer, *value);
        } else {
            writer.null();
        }
    }
};

template <class T>
requires(!std::same_as<T, std::uint8_t>) struct Codec<std::vector<T>> {
    static void read(Value json, std::vector<T>& out) {
        if (!json.isArray()) detail::throwWrongKind(Value::Kind::array, json.kind());
        std::size_t count = json.size();
        out.clear();
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            T element{};
            try {
                Codec<T>::read(json[i], element);
            } catch (const DecodeError& error) {
                detail::throwAtIndex(i, error);
            }
            out.push_back(std::move(element));
        }
    }
    static void read(Reader& reader, std::vector<T>& out) {
        reader.beginArray();
        out.clear();
        while (reader.nextElement()) {
            T element{};
            detail::readFrom(reader, element);
            out.push_back(std::move(element));
        }
    }
    static void write(Writer& writer, const std::vector<T>& values) {
        writer.beginArray();
        for (const T& value : values)
            Codec<T>::write(writer, value);
        writer.endArray();
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static void read(Value json, std::map<std::string, T>& out) {
        if (!json.isObject()) detail::throwWrongKind(Value::Kind::object, json.kind());
        out.clear();
        for (const auto& [key, member] : json.members()) {
            T element{};
            try {
                Codec<T>::read(member, element);
            } catch (const DecodeError& error) {
                detail::throwAt(key, error);
            }
            out.emplace(std::string(key), std::move(element));
        }
    }
    static void read(Reader& reader, std::map<std::string, T>& out) {
        reader.beginObject();
        out.clear();
        std::string_view key;
        while (reader.nextMember(key)) {
            std::string name(key);
            T element{};
            detail::readFrom(reader, element);
            if (!out.emplace(std::move(name), std::move(element)).second) Reader::refuse();
        }
    }
    static void write(Writer& writer, const std::map<std::string, T>& values) {
        writer.beginObject();
        for (const auto& [key, value] : values) {
            writer.key(key);
            Codec<T>::write(writer, value);
        }
        writer.endObject();
    }
};

template <Record T>
struct Codec<T> {
    static void read(Value json, T& out) {
        if (!json.isObject()) detail::throwWrongKind(Value::Kind::object, json.kind());
        if constexpr (requires { T::jsonRefusesUnknownKeys; }) {
            if constexpr (T::jsonRefusesUnknownKeys) {
                for (const auto& [key, member] : json.members()) {
                    if (!detail::isKnownKey<T>(key)) detail::throwUnknownKey(key);
                }
            }
        }
        std::apply(
            [&](const auto&... fields) {
                (detail::readField(json, out.*fields.member, fields.key, fields.flags), ...);
            },
            T::jsonFields());
    }
    static void read(Reader& reader, T& out) {
        static constexpr auto fields = T::jsonFields();
        constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
        constexpr auto indexes = std::make_index_sequence<count>{};
        std::array<bool, count> seen{};
        reader.beginObject();
        std::string_view key;
        while (reader.nextMember(key)) {
            const bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return ((std::get<I>(fields).key == key &&
                         (detail::readFieldFrom(reader, out.*std::get<I>(fields).member,
                                                std::get<I>(fields).flags, seen[I]),
                          true)) ||
                        ...);
            }
            (indexes);
            if (known) continue;
            if constexpr (detail::recordRefusesUnknownKeys<T>()) Reader::refuse();
            reader.skip();
        }
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((seen[I] ? void()
                      : detail::readAbsentField(out.*std::get<I>(fields).member,
                                                std::get<I>(fields).flags)),
             ...);
        }
        (indexes);
    }
    static void write(Writer& writer, const T& value) {
        writer.beginObject();
        std::apply(
            [&](const auto&... fields) {
                (detail::writeField(writer, value.*fields.member, fields.key, fields.flags), ...);
            },
            T::jsonFields());
        writer.endObject();
    }
};

template <CustomCodec T>
requires(!Record<T>) struct Codec<T> {
    static void read(Value json, T& out) { out = T::fromJson(json); }
    static void write(Writer& writer, const T& value) { value.toJson(writer); }
};

// ---- Enumerations with payloads ------------------------------------------------------------
//
// A case of an enumeration that may carry a payload is written as an object with one member
// named after the case, whose value is an object holding the payload: {"caseName": {...}}.

// The decoder's message for such an object without exactly one case member.
inline constexpr std::string_view invalidCaseCountMessage =
    "Invalid number of keys found, expected one.";

// Finds the one member of `object` that names a case in `names` and returns its index; members
// with other names are ignored. Throws DecodeError with invalidCaseCountMessage unless exactly one
// member names a case, and DecodeError when that member is not an object.
template <std::size_t N, class T>
std::size_t findSingleCase(Value object,
                           const std::array<std::pair<T, std::string_view>, N>& names) {
    if (!object.isObject()) throw DecodeError("expected an object");
    std::size_t found = N;
    std::size_t matches = 0;
    for (const auto& [key, member] : object.members()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i].second == key) {
                found = i;
                ++matches;
                if (!member.isObject()) throw DecodeError("expected an object", std::string(key));
            }
        }
    }
    if (matches != 1) throw DecodeError(std::string(invalidCaseCountMessage));
    return found;
}

namespace detail {
template <class T>
void readFrom(Reader& reader, T& out) {
    if constexpr (ReadsFromReader<T>) {
        Codec<T>::read(reader, out);
    } else {
        const std::string_view text = reader.capture();
        const Document document = Document::parse(text, reader.options());
        Codec<T>::read(document.root(), out);
    }
}
}  // namespace detail

// As findSingleCase, for the object the reader stands at: `readCase(index)` reads the value of
// the member that names case `index` (an object), and the other members are skipped. Refuses
// (Reader::refuse) what findSingleCase throws for, and also a case member named twice.
template <std::size_t N, class T, class ReadCase>
std::size_t readSingleCase(Reader& reader,
                           const std::array<std::pair<T, std::string_view>, N>& names,
                           ReadCase&& readCase) {
    reader.beginObject();
    std::size_t found = N;
    std::string_view key;
    while (reader.nextMember(key)) {
        std::size_t index = 0;
        while (index < N && names[index].second != key)
            ++index;
        if (index == N) {
            reader.skip();
            continue;
        }
        if (found != N || reader.peek() != Reader::Token::object) Reader::refuse();
        found = index;
        readCase(index);
    }
    if (found == N) Reader::refuse();
    return found;
}

// ---- Entry points ---------------------------------------------------------------------------

// Reads a value of T from a parsed JSON value; throws DecodeError.
template <class T>
T decodeValue(Value json) {
    T out{};
    Codec<T>::read(json, out);
    return out;
}

// Reads a value of T from JSON text with a Reader alone, building no tree (members whose codec
// reads only a Value are parsed on their own); throws DecodeError. The reader takes a subset of
// what decodeFromDocument takes (a member named twice, for one, it leaves to that), and reads
// each text it takes into the same value.
template <class T>
T decodeFromReader(std::string_view text, const ParseOptions& options = {}) {
    Reader reader(text, options);
    T out{};
    detail::readFrom(reader, out);
    reader.finish();
    return out;
}

// Reads a value of T from the whole parsed Document of the text; throws DecodeError naming the
// path of the fault.
template <class T>
T decodeFromDocument(std::string_view text, const ParseOptions& options = {}) {
    Document document = Document::parse(text, options);
    return decodeValue<T>(document.root());
}

// Reads a value of T from JSON text; throws DecodeError. The Reader reads it first; a text it
// refuses is read again from its Document, which decides and names the fault.
template <class T>
T decode(std::string_view text, ParseOptions options = {}) {
    if (detail::recordRefusesDuplicates<T>()) options.refuseDuplicateKeys = true;
    if constexpr (detail::ReadsFromReader<T>) {
        try {
            return decodeFromReader<T>(text, options);
        } catch (...) {
            // Also a codec's own error: the document decoding raises it again, or the fault in
            // the text that it finds first.
        }
    }
    return decodeFromDocument<T>(text, options);
}

// As decode, but reports failure as an absent value.
template <class T>
std::optional<T> tryDecode(std::string_view text, ParseOptions options = {}) {
    try {
        return decode<T>(text, options);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

// Writes a value of T into a writer that is inside an array, after a key, or at the top.
template <class T>
void encodeInto(Writer& writer, const T& value) {
    Codec<T>::write(writer, value);
}

// Writes a value of T as compact JSON text; throws EncodeError.
template <class T>
std::string encode(const T& value, EncodeOptions options = {}) {
    if (detail::recordSortsKeys<T>()) options.sortKeys = true;
    std::string out;
    Writer writer(out, options);
    Codec<T>::write(writer, value);
    return out;
}

}  // namespace corvane::json
