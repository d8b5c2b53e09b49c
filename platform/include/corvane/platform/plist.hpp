// Binary property lists ("bplist00"): a writer and a reader of our own.
//
// Values are dictionaries (text keys, in order), arrays, texts, data, booleans, dates, integers
// and reals. Integers cover the whole signed and unsigned 64-bit range: values of 2^63 and above
// are written in the 16-byte integer form, which other readers take as unsigned.
//
// The reader checks every offset, reference, length and count against the input, limits the
// number of objects, the nesting depth and the number of values it builds, and refuses cycles.
// An object referred to many times is built once per reference, so the reader also holds the
// result to a size tied to the limits: the lengths of all its texts and data plus the size of
// each value, counted at every reference, stay within 2 × maxBytes + maxDecodedValues ×
// sizeof(Value). Input within the limits that shares no object never reaches that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::plist {

// Input that is no binary property list, or one that breaks a reading limit.
class DecodeError : public std::runtime_error {
  public:
    explicit DecodeError(const std::string& reason)
        : std::runtime_error("property list: " + reason) {}
};

// A value that has no property-list form (a text that is not valid UTF-8).
class EncodeError : public std::runtime_error {
  public:
    explicit EncodeError(const std::string& reason)
        : std::runtime_error("property list: " + reason) {}
};

class Value;
using Array = std::vector<Value>;
using Dictionary = std::vector<std::pair<std::string, Value>>;

// Seconds since 2001-01-01 00:00:00 UTC, the format's reference date.
struct Date {
    double secondsSinceReferenceDate = 0;
    bool operator==(const Date&) const = default;
};

class Value {
  public:
    enum class Kind : std::uint8_t {
        boolean,
        integer,
        real,
        date,
        data,
        string,
        array,
        dictionary
    };

    Value() = default;  // false
    static Value boolean(bool value);
    static Value integer(std::int64_t value);
    static Value unsignedInteger(std::uint64_t value);
    static Value real(double value);
    static Value date(Date value);
    static Value data(Bytes value);
    static Value string(std::string utf8);
    static Value array(Array values);
    static Value dictionary(Dictionary entries);

    Kind kind() const { return kind_; }
    bool isBoolean() const { return kind_ == Kind::boolean; }
    bool isInteger() const { return kind_ == Kind::integer; }
    bool isData() const { return kind_ == Kind::data; }
    bool isString() const { return kind_ == Kind::string; }
    bool isArray() const { return kind_ == Kind::array; }
    bool isDictionary() const { return kind_ == Kind::dictionary; }

    // Each throws std::logic_error when the value is of another kind.
    bool asBoolean() const;
    // An integer that fits the signed 64-bit range (every integer below 2^63).
    bool fitsInt64() const { return kind_ == Kind::integer && !unsignedLarge_; }
    std::int64_t asInt64() const;    // throws std::out_of_range for 2^63 and above
    std::uint64_t asUInt64() const;  // throws std::out_of_range for negative values
    double asReal() const;
    Date asDate() const;
    const Bytes& asData() const;
    const std::string& asString() const;
    const Array& asArray() const;
    const Dictionary& asDictionary() const;
    // The same, to move a large value out of a decoded tree.
    Bytes& asData();
    Dictionary& asDictionary();
    // The first entry with that key in a dictionary, or null.
    const Value* find(std::string_view key) const;

    bool operator==(const Value& other) const;

  private:
    Kind kind_ = Kind::boolean;
    bool boolean_ = false;
    std::int64_t integer_ = 0;  // two's complement bits; see unsignedLarge_
    bool unsignedLarge_ = false;
    double real_ = 0;
    Bytes data_;
    std::string string_;
    Array array_;
    Dictionary dictionary_;
};

// Receives an encoding piece by piece, in order; a piece lasts only for the call.
using Sink = std::function<void(ByteView)>;

// Writes a binary property list object by object, so that a large list can be handed on in
// pieces instead of being built whole. Objects are numbered in the order they are written, the
// root first as 0; a container names its members by the numbers they will get, which its caller
// plans. finish() writes the offset table and the trailer after the last object.
//
// Misuse (more or fewer objects than planned, a reference past them, a data object given
// another number of bytes than it declared) throws std::logic_error.
class ObjectWriter {
  public:
    // Counts the list's bytes without writing any; a data writer function is not called.
    explicit ObjectWriter(std::uint64_t objects);
    // Appends the list to `out`.
    ObjectWriter(std::uint64_t objects, Bytes& out);
    // Hands the list to `sink`: small objects gathered into pieces, large data as it comes.
    ObjectWriter(std::uint64_t objects, Sink sink);

    void boolean(bool value);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);  // 2^63 and above in the 16-byte form
    void real(double value);
    void date(Date value);
    void string(std::string_view utf8);  // EncodeError for text that is not valid UTF-8
    void data(ByteView bytes);
    // A data object of `size` bytes that `write` hands, in pieces of any size, to the sink it
    // is given.
    void data(std::uint64_t size, const std::function<void(const Sink&)>& write);
    void array(std::span<const std::uint64_t> elements);
    void dictionary(std::span<const std::uint64_t> keys, std::span<const std::uint64_t> values);
    // Ends the list and gives its length in bytes.
    std::uint64_t finish();

  private:
    enum class Mode { count, append, stream };
    ObjectWriter(std::uint64_t objects, Mode mode, Bytes* out, Sink sink);
    void beginObject();
    void put(std::uint64_t value, std::size_t size);
    void marker(std::uint8_t type, std::uint64_t length);
    void refs(std::span<const std::uint64_t> indexes);
    void payload(ByteView bytes);
    void flush();

    Mode mode_;
    std::uint64_t objects_;
    std::size_t refSize_;
    Bytes* out_;  // the caller's bytes when appending, else pieces_
    std::size_t base_;
    Bytes pieces_;
    Sink sink_;
    std::uint64_t handedOn_ = 0;  // bytes given to the sink (or counted) and no longer in out_
    std::vector<std::uint64_t> offsets_;
    bool finished_ = false;
};

Bytes encode(const Value& root);
// The same bytes as encode(root), handed to `sink` in pieces.
void encode(const Value& root, const Sink& sink);

struct Limits {
    std::size_t maxBytes = 512u << 20;        // input size
    std::size_t maxObjects = 1u << 20;        // entries of the offset table
    std::size_t maxDepth = 64;                // nesting of arrays and dictionaries
    std::size_t maxDecodedValues = 1u << 20;  // values built, shared references counted each time
};

Value decode(ByteView bytes, const Limits& limits = {});

}  // namespace corvane::plist
