#include "corvane/platform/plist.hpp"

#include "corvane/platform/utf8.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvane::plist {

// ---- values ---------------------------------------------------------------------------------

Value Value::boolean(bool value) {
    Value v;
    v.kind_ = Kind::boolean;
    v.boolean_ = value;
    return v;
}
Value Value::integer(std::int64_t value) {
    Value v;
    v.kind_ = Kind::integer;
    v.integer_ = value;
    return v;
}
Value Value::unsignedInteger(std::uint64_t value) {
    Value v;
    v.kind_ = Kind::integer;
    v.integer_ = static_cast<std::int64_t>(value);
    v.unsignedLarge_ = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v;
}
Value Value::real(double value) {
    Value v;
    v.kind_ = Kind::real;
    v.real_ = value;
    return v;
}
Value Value::date(Date value) {
    Value v;
    v.kind_ = Kind::date;
    v.real_ = value.secondsSinceReferenceDate;
    return v;
}
Value Value::data(Bytes value) {
    Value v;
    v.kind_ = Kind::data;
    v.data_ = std::move(value);
    return v;
}
Value Value::string(std::string utf8) {
    Value v;
    v.kind_ = Kind::string;
    v.string_ = std::move(utf8);
    return v;
}
Value Value::array(Array values) {
    Value v;
    v.kind_ = Kind::array;
    v.array_ = std::move(values);
    return v;
}
Value Value::dictionary(Dictionary entries) {
    Value v;
    v.kind_ = Kind::dictionary;
    v.dictionary_ = std::move(entries);
    return v;
}

namespace {
void expect(bool ok, const char* what) {
    if (!ok) throw std::logic_error(std::string("property list value is not ") + what);
}
}  // namespace

bool Value::asBoolean() const {
    expect(kind_ == Kind::boolean, "a boolean");
    return boolean_;
}
std::int64_t Value::asInt64() const {
    expect(kind_ == Kind::integer, "an integer");
    if (unsignedLarge_) throw std::out_of_range("integer above the signed 64-bit range");
    return integer_;
}
std::uint64_t Value::asUInt64() const {
    expect(kind_ == Kind::integer, "an integer");
    if (!unsignedLarge_ && integer_ < 0) throw std::out_of_range("negative integer");
    return static_cast<std::uint64_t>(integer_);
}
double Value::asReal() const {
    expect(kind_ == Kind::real, "a real");
    return real_;
}
Date Value::asDate() const {
    expect(kind_ == Kind::date, "a date");
    return {real_};
}
const Bytes& Value::asData() const {
    expect(kind_ == Kind::data, "data");
    return data_;
}
const std::string& Value::asString() const {
    expect(kind_ == Kind::string, "a string");
    return string_;
}
const Array& Value::asArray() const {
    expect(kind_ == Kind::array, "an array");
    return array_;
}
const Dictionary& Value::asDictionary() const {
    expect(kind_ == Kind::dictionary, "a dictionary");
    return dictionary_;
}
const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::dictionary) return nullptr;
    for (const auto& [k, v] : dictionary_) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool Value::operator==(const Value& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::boolean:
            return boolean_ == other.boolean_;
        case Kind::integer:
            return integer_ == other.integer_ && unsignedLarge_ == other.unsignedLarge_;
        case Kind::real:
        case Kind::date:
            return std::bit_cast<std::uint64_t>(real_) == std::bit_cast<std::uint64_t>(other.real_);
        case Kind::data:
            return data_ == other.data_;
        case Kind::string:
            return string_ == other.string_;
        case Kind::array:
            return array_ == other.array_;
        case Kind::dictionary:
            return dictionary_ == other.dictionary_;
    }
    return false;
}

// ---- UTF-8 and UTF-16 -----------------------------------------------------------------------

namespace {

// Decodes UTF-8 into UTF-16 code units; false for text that is not valid UTF-8.
bool utf8ToUtf16(std::string_view text, std::vector<std::uint16_t>& out) {
    std::size_t index = 0;
    while (index < text.size()) {
        std::optional<char32_t> scalar = utf8::decodeNext(text, index);
        if (!scalar) return false;
        char32_t c = *scalar;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(c));
        }
    }
    return true;
}

// ---- writer ---------------------------------------------------------------------------------

std::size_t bytesFor(std::uint64_t value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFFu) return 4;
    return 8;
}

class Writer {
  public:
    Bytes run(const Value& root) {
        std::size_t objects = countObjects(root);
        refSize_ = bytesFor(objects);
        out_ = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        offsets_.reserve(objects);
        write(root);
        std::uint64_t tableOffset = out_.size();
        std::size_t offsetSize = bytesFor(offsets_.empty() ? 0 : offsets_.back());
        for (std::uint64_t offset : offsets_)
            putBigEndian(offset, offsetSize);
        for (int i = 0; i < 6; ++i)
            out_.push_back(0);
        out_.push_back(static_cast<std::uint8_t>(offsetSize));
        out_.push_back(static_cast<std::uint8_t>(refSize_));
        putBigEndian(offsets_.size(), 8);
        putBigEndian(0, 8);  // the root is object 0
        putBigEndian(tableOffset, 8);
        return std::move(out_);
    }

  private:
    static std::size_t countObjects(const Value& value) {
        std::size_t count = 1;
        if (value.isArray()) {
            for (const Value& element : value.asArray())
                count += countObjects(element);
        } else if (value.isDictionary()) {
            for (const auto& [key, element] : value.asDictionary())
                count += 1 + countObjects(element);
        }
        return count;
    }

    void putBigEndian(std::uint64_t value, std::size_t size) {
        for (std::size_t i = size; i > 0; --i)
            out_.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
    }

    void marker(std::uint8_t type, std::uint64_t length) {
        if (length < 15) {
            out_.push_back(static_cast<std::uint8_t>(type << 4 | length));
        } else {
            out_.push_back(static_cast<std::uint8_t>(type << 4 | 0x0F));
            std::size_t size = bytesFor(length);
            out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
            putBigEndian(length, size);
        }
    }

    void writeString(const std::string& text) {
        bool ascii = true;
        for (char c : text)
            ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
        if (ascii) {
            marker(0x5, text.size());
            out_.insert(out_.end(), text.begin(), text.end());
            return;
        }
        std::vector<std::uint16_t> units;
        if (!utf8ToUtf16(text, units)) throw EncodeError("text is not valid UTF-8");
        marker(0x6, units.size());
        for (std::uint16_t unit : units)
            putBigEndian(unit, 2);
    }

    // Writes a value and its children; returns its object index.
    std::uint64_t write(const Value& value) {
        std::uint64_t index = offsets_.size();
        offsets_.push_back(out_.size());
        switch (value.kind()) {
            case Value::Kind::boolean:
                out_.push_back(value.asBoolean() ? 0x09 : 0x08);
                break;
            case Value::Kind::integer:
                if (!value.fitsInt64()) {
                    out_.push_back(0x14);
                    putBigEndian(0, 8);
                    putBigEndian(value.asUInt64(), 8);
                } else if (std::int64_t v = value.asInt64(); v < 0) {
                    out_.push_back(0x13);
                    putBigEndian(static_cast<std::uint64_t>(v), 8);
                } else {
                    auto u = static_cast<std::uint64_t>(v);
                    std::size_t size = bytesFor(u);
                    out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
                    putBigEndian(u, size);
                }
                break;
            case Value::Kind::real:
                out_.push_back(0x23);
                putBigEndian(std::bit_cast<std::uint64_t>(value.asReal()), 8);
                break;
            case Value::Kind::date:
                out_.push_back(0x33);
                putBigEndian(std::bit_cast<std::uint64_t>(value.asDate().secondsSinceReferenceDate),
                             8);
                break;
            case Value::Kind::data:
                marker(0x4, value.asData().size());
                out_.insert(out_.end(), value.asData().begin(), value.asData().end());
                break;
            case Value::Kind::string:
                writeString(value.asString());
                break;
            case Value::Kind::array: {
                const Array& elements = value.asArray();
                marker(0xA, elements.size());
                std::size_t refs = out_.size();
                out_.resize(out_.size() + elements.size() * refSize_);
                for (std::size_t i = 0; i < elements.size(); ++i)
                    putRef(refs + i * refSize_, write(elements[i]));
                break;
            }
            case Value::Kind::dictionary: {
                const Dictionary& entries = value.asDictionary();
                marker(0xD, entries.size());
                std::size_t refs = out_.size();
                std::size_t n = entries.size();
                out_.resize(out_.size() + 2 * n * refSize_);
                for (std::size_t i = 0; i < n; ++i) {
                    putRef(refs + i * refSize_, offsets_.size());
                    offsets_.push_back(out_.size());
                    writeString(entries[i].first);
                }
                for (std::size_t i = 0; i < n; ++i)
                    putRef(refs + (n + i) * refSize_, write(entries[i].second));
                break;
            }
        }
        return index;
    }

    void putRef(std::size_t at, std::uint64_t index) {
        for (std::size_t i = 0; i < refSize_; ++i)
            out_[at + i] = static_cast<std::uint8_t>(index >> (8 * (refSize_ - 1 - i)));
    }

    Bytes out_;
    std::vector<std::uint64_t> offsets_;
    std::size_t refSize_ = 1;
};

// ---- reader ---------------------------------------------------------------------------------

// What a decoded result may hold, counted over every reference to a shared object: the lengths
// of its texts and data plus `decodedValueBytes` per value. Input within the limits that shares
// nothing never reaches it: its texts and data hold at most 1.5 bytes per input byte (UTF-16
// becoming UTF-8), and its values are at most `maxDecodedValues`.
constexpr std::uint64_t decodedTextBytesPerInputByte = 2;
constexpr std::uint64_t decodedValueBytes = sizeof(Value);

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t decodedBytesBudget(const Limits& limits) {
    std::uint64_t text = saturatingMultiply(limits.maxBytes, decodedTextBytesPerInputByte);
    std::uint64_t values = saturatingMultiply(limits.maxDecodedValues, decodedValueBytes);
    return text > std::numeric_limits<std::uint64_t>::max() - values
               ? std::numeric_limits<std::uint64_t>::max()
               : text + values;
}

class Reader {
  public:
    Reader(ByteView bytes, const Limits& limits)
        : bytes_(bytes), limits_(limits), budgetLeft_(decodedBytesBudget(limits)) {}

    Value run() {
        if (bytes_.size() > limits_.maxBytes) fail("input is larger than the limit");
        if (bytes_.size() < 8 + 32 || std::memcmp(bytes_.data(), "bplist00", 8) != 0)
            fail("not a binary property list");
        const std::uint8_t* trailer = bytes_.data() + bytes_.size() - 32;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        std::uint64_t objects = bigEndian(trailer + 8, 8);
        std::uint64_t top = bigEndian(trailer + 16, 8);
        std::uint64_t tableOffset = bigEndian(trailer + 24, 8);
        if (!validSize(offsetSize_) || !validSize(refSize_)) fail("bad reference or offset size");
        if (objects == 0 || objects > limits_.maxObjects) fail("object count out of range");
        if (top >= objects) fail("root object out of range");
        std::uint64_t trailerStart = bytes_.size() - 32;
        if (tableOffset < 8 || tableOffset > trailerStart ||
            objects > (trailerStart - tableOffset) / offsetSize_)
            fail("offset table out of range");
        objectsEnd_ = tableOffset;
        objectCount_ = objects;
        offsetTable_ = bytes_.data() + tableOffset;
        state_.assign(objects, 0);
        return read(top, 0);
    }

  private:
    [[noreturn]] static void fail(const std::string& reason) { throw DecodeError(reason); }
    static bool validSize(std::size_t size) {
        return size == 1 || size == 2 || size == 4 || size == 8;
    }
    static std::uint64_t bigEndian(const std::uint8_t* p, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = value << 8 | p[i];
        return value;
    }

    // Bounds a range of the object area [position, position + length).
    void need(std::uint64_t position, std::uint64_t length) const {
        if (position > objectsEnd_ || length > objectsEnd_ - position)
            fail("object runs past its area");
    }

    std::uint64_t offsetOf(std::uint64_t index) const {
        std::uint64_t offset = bigEndian(offsetTable_ + index * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= objectsEnd_) fail("object offset out of range");
        return offset;
    }

    std::uint64_t ref(std::uint64_t position) const {
        need(position, refSize_);
        std::uint64_t index = bigEndian(bytes_.data() + position, refSize_);
        if (index >= objectCount_) fail("object reference out of range");
        return index;
    }

    // The length of a container or blob, from the marker's low nibble or the integer after it.
    std::uint64_t length(std::uint8_t low, std::uint64_t& position) const {
        if (low != 0x0F) return low;
        need(position, 1);
        std::uint8_t lengthMarker = bytes_[position];
        if ((lengthMarker & 0xF0) != 0x10 || (lengthMarker & 0x0F) > 3) fail("bad length");
        std::size_t size = std::size_t{1} << (lengthMarker & 0x0F);
        need(position + 1, size);
        std::uint64_t value = bigEndian(bytes_.data() + position + 1, size);
        if (size == 8 && value > std::numeric_limits<std::int64_t>::max()) fail("bad length");
        position += 1 + size;
        return value;
    }

    // Takes `bytes` from the decoded-size budget, refusing the input once it is spent.
    void spend(std::uint64_t bytes) {
        if (bytes > budgetLeft_) fail("decoded values are larger than the limits allow");
        budgetLeft_ -= bytes;
    }

    // Refuses a container whose `values` elements cannot all fit, before room is made for them.
    void ensureRoomFor(std::uint64_t values) const {
        if (values > limits_.maxDecodedValues - decoded_) fail("too many values");
        if (values > budgetLeft_ / decodedValueBytes)
            fail("decoded values are larger than the limits allow");
    }

    std::string readString(std::uint64_t index) {
        Value key = read(index, 0);
        if (!key.isString()) fail("dictionary key is not a string");
        return key.asString();
    }

    Value read(std::uint64_t index, std::size_t depth) {
        if (++decoded_ > limits_.maxDecodedValues) fail("too many values");
        spend(decodedValueBytes);
        std::uint64_t position = offsetOf(index);
        std::uint8_t m = bytes_[position];
        ++position;
        std::uint8_t type = m >> 4;
        std::uint8_t low = m & 0x0F;
        switch (type) {
            case 0x0:
                if (m == 0x08) return Value::boolean(false);
                if (m == 0x09) return Value::boolean(true);
                fail("unsupported object");
            case 0x1: {
                if (low > 4) fail("bad integer size");
                std::size_t size = std::size_t{1} << low;
                need(position, size);
                const std::uint8_t* p = bytes_.data() + position;
                if (size < 8) return Value::integer(static_cast<std::int64_t>(bigEndian(p, size)));
                if (size == 8) return Value::integer(static_cast<std::int64_t>(bigEndian(p, 8)));
                std::uint64_t high = bigEndian(p, 8);
                std::uint64_t value = bigEndian(p + 8, 8);
                if (high == 0) return Value::unsignedInteger(value);
                if (high == ~std::uint64_t{0} && (value >> 63) != 0)
                    return Value::integer(static_cast<std::int64_t>(value));
                fail("integer out of the 64-bit range");
            }
            case 0x2: {
                if (low == 2) {
                    need(position, 4);
                    auto bits = static_cast<std::uint32_t>(bigEndian(bytes_.data() + position, 4));
                    return Value::real(std::bit_cast<float>(bits));
                }
                if (low == 3) {
                    need(position, 8);
                    return Value::real(
                        std::bit_cast<double>(bigEndian(bytes_.data() + position, 8)));
                }
                fail("bad real size");
            }
            case 0x3:
                if (m != 0x33) fail("bad date");
                need(position, 8);
                return Value::date({std::bit_cast<double>(bigEndian(bytes_.data() + position, 8))});
            case 0x4: {
                std::uint64_t n = length(low, position);
                need(position, n);
                spend(n);
                const std::uint8_t* p = bytes_.data() + position;
                return Value::data(Bytes(p, p + n));
            }
            case 0x5: {
                std::uint64_t n = length(low, position);
                need(position, n);
                spend(n);
                std::string text(reinterpret_cast<const char*>(bytes_.data() + position), n);
                for (char c : text) {
                    if (static_cast<std::uint8_t>(c) >= 0x80)
                        fail("ASCII string holds a non-ASCII byte");
                }
                return Value::string(std::move(text));
            }
            case 0x6: {
                std::uint64_t n = length(low, position);
                if (n > objectsEnd_ / 2) fail("object runs past its area");
                need(position, 2 * n);
                std::string text;
                const std::uint8_t* p = bytes_.data() + position;
                for (std::uint64_t i = 0; i < n; ++i) {
                    char32_t unit = static_cast<char32_t>(p[2 * i] << 8 | p[2 * i + 1]);
                    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n) {
                        char32_t next = static_cast<char32_t>(p[2 * i + 2] << 8 | p[2 * i + 3]);
                        if (next >= 0xDC00 && next <= 0xDFFF) {
                            utf8::append(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                            ++i;
                            continue;
                        }
                    }
                    if (unit >= 0xD800 && unit <= 0xDFFF) fail("unpaired surrogate in a string");
                    utf8::append(text, unit);
                }
                // Counted once built: the text is at most 1.5 times its bytes in the input.
                spend(text.size());
                return Value::string(std::move(text));
            }
            case 0xA:
            case 0xD: {
                if (depth >= limits_.maxDepth) fail("nesting is deeper than the limit");
                if (state_[index] != 0) fail("object refers to itself");
                std::uint64_t n = length(low, position);
                std::uint64_t refsPerEntry = type == 0xD ? 2 : 1;
                if (n > objectsEnd_ / (refSize_ * refsPerEntry)) fail("object runs past its area");
                need(position, n * refSize_ * refsPerEntry);
                ensureRoomFor(n * refsPerEntry);
                state_[index] = 1;  // in progress: a reference back to it is a cycle
                Value result;
                if (type == 0xA) {
                    Array elements;
                    elements.reserve(n);
                    for (std::uint64_t i = 0; i < n; ++i)
                        elements.push_back(read(ref(position + i * refSize_), depth + 1));
                    result = Value::array(std::move(elements));
                } else {
                    Dictionary entries;
                    entries.reserve(n);
                    for (std::uint64_t i = 0; i < n; ++i) {
                        std::string key = readString(ref(position + i * refSize_));
                        entries.emplace_back(std::move(key),
                                             read(ref(position + (n + i) * refSize_), depth + 1));
                    }
                    result = Value::dictionary(std::move(entries));
                }
                state_[index] = 0;
                return result;
            }
            default:
                fail("unsupported object");
        }
    }

    ByteView bytes_;
    Limits limits_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objectsEnd_ = 0;
    std::uint64_t objectCount_ = 0;
    const std::uint8_t* offsetTable_ = nullptr;
    std::vector<std::uint8_t> state_;
    std::size_t decoded_ = 0;
    std::uint64_t budgetLeft_ = 0;
};

}  // namespace

Bytes encode(const Value& root) {
    return Writer().run(root);
}

Value decode(ByteView bytes, const Limits& limits) {
    return Reader(bytes, limits).run();
}

}  // namespace corvane::plist
