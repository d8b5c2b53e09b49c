// A JSON value that can be built and changed: the command objects that are assembled from
// words, edited (a member removed, another added) and then written. Objects keep their members
// in the order they were first set; numbers keep their kind and their exact text, so a number
// read from outside is written back digit for digit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::json {

class MutableValue {
  public:
    using Kind = Value::Kind;
    using Members = std::vector<std::pair<std::string, MutableValue>>;
    using Elements = std::vector<MutableValue>;

    MutableValue() = default;  // null
    MutableValue(bool value) : value_(value) {}
    MutableValue(std::string value) : value_(std::move(value)) {}
    MutableValue(std::string_view value) : value_(std::string(value)) {}
    MutableValue(const char* value) : value_(std::string(value)) {}

    static MutableValue object() { return MutableValue(Members{}); }
    static MutableValue array() { return MutableValue(Elements{}); }
    static MutableValue integer(std::int64_t value);
    static MutableValue unsignedInteger(std::uint64_t value);
    // Throws EncodeError for NaN and the infinities.
    static MutableValue floating(double value);
    // A copy of a parsed value.
    static MutableValue from(Value value);
    // Parses one JSON text; throws DecodeError as Document::parse does.
    static MutableValue parse(std::string_view text, const ParseOptions& options = {});
    // The reader's next value, each number kept as its text in the input (so an integer beyond
    // 64 bits, or -0, is written back as it came) and each object's members in their order; of a
    // key given twice the last value counts. Throws DecodeError as the reader does.
    static MutableValue read(Reader& reader);

    Kind kind() const;
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }
    bool isString() const { return kind() == Kind::string; }

    // The text of a string value, else nullptr.
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    // The flag of a boolean value, else nullopt.
    std::optional<bool> boolean() const;
    // The text of a number value as it will be written, else nullptr.
    const std::string* numberText() const;
    // A number value as a 64-bit float (the nearest one), else nullopt.
    std::optional<double> number() const;

    // Members of an object; empty for any other kind.
    const Members& members() const;
    // The member `key` of an object, or nullptr (also for any other kind).
    const MutableValue* find(std::string_view key) const;
    MutableValue* find(std::string_view key);
    // Sets the member `key` of an object: in place when present, else appended. Throws
    // std::logic_error when this is not an object.
    void set(std::string_view key, MutableValue value);
    // Removes the member `key` of an object and returns it; nullopt when there is none.
    std::optional<MutableValue> remove(std::string_view key);

    // Elements of an array; empty for any other kind.
    const Elements& elements() const;
    // Appends to an array; throws std::logic_error when this is not an array.
    void push(MutableValue value);

    // The value as JSON text; throws EncodeError for a text that is not UTF-8.
    std::string encode(EncodeOptions options = {}) const;

    // Exact equality: the same kinds, texts and number texts ("1" and "1.0" differ).
    bool operator==(const MutableValue&) const = default;
    // Equality of the values: the same kind of JSON value, numbers compared as 64-bit floats
    // ("1" and "1.0" are equal), arrays element by element, objects member by member whatever
    // their order.
    bool sameValue(const MutableValue& other) const;

    // The record codec: a MutableValue member reads and writes any JSON value.
    static MutableValue fromJson(Value value) { return from(value); }
    void toJson(Writer& writer) const;

  private:
    // A number as its JSON text, with the kind the text reads as.
    struct Number {
        std::string text;
        bool integral = false;
        bool operator==(const Number&) const = default;
    };
    explicit MutableValue(Members members) : value_(std::move(members)) {}
    explicit MutableValue(Elements elements) : value_(std::move(elements)) {}
    explicit MutableValue(Number number) : value_(std::move(number)) {}

    std::variant<std::monostate, bool, Number, std::string, Elements, Members> value_;
};

}  // namespace corvane::json
