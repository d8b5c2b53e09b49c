/*
 * Models a property list as a tree of typed values and converts it to and from the binary
 * "bplist00" form. Encoding takes two passes over the tree: the first counts the objects below
 * each value, so that the second can write a container's references before its members exist. The
 * low-level writer records each object's offset as it begins and ends with the offset table and a
 * 32-byte trailer, so objects must arrive in number order and match the count given up front.
 * Decoding starts from that trailer and follows references from the root, checking each range
 * against the object area and charging each value to a shared budget. Misuse by a caller throws
 * std::logic_error, while bad input throws DecodeError or EncodeError.
 */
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
    // Values above the signed range keep their bit pattern here and would read as negative;
    // unsignedLarge_ tells them apart. 2^63, for example, is stored as the smallest std::int64_t
    // with the flag set, while 5 is stored exactly as integer(5) would store it, so the two
    // compare equal.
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
    // Dates share real_ with reals; only kind_ separates them, so code that reads real_ must check
    // the kind first.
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
// Accessors do not convert between kinds: asking an integer for asReal() throws instead of
// widening it. The std::out_of_range thrown by the integer accessors derives from
// std::logic_error, so a handler for the latter catches both.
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
    // Without this check a value of 2^63 or more would come back as a negative number.
    if (unsignedLarge_) throw std::out_of_range("integer above the signed 64-bit range");
    return integer_;
}
std::uint64_t Value::asUInt64() const {
    expect(kind_ == Kind::integer, "an integer");
    // A negative integer_ is an error only when the flag is clear; with the flag set, the cast
    // below restores the original unsigned value.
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
Bytes& Value::asData() {
    expect(kind_ == Kind::data, "data");
    return data_;
}
Dictionary& Value::asDictionary() {
    expect(kind_ == Kind::dictionary, "a dictionary");
    return dictionary_;
}
// Scans in stored order and returns the first match, so with duplicate keys the earliest entry
// wins. The pointer refers into this value's own dictionary and lasts only as long as that entry
// stays in place. A value of another kind gives null instead of throwing.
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
            // The flag has to take part: 2^64 - 1 and -1 have the same bits in integer_ and differ
            // only in unsignedLarge_.
            return integer_ == other.integer_ && unsignedLarge_ == other.unsignedLarge_;
        case Kind::real:
        case Kind::date:
            // Comparing bits makes a NaN equal to an identical NaN and keeps 0.0 distinct from
            // -0.0, so equal values also encode to the same eight bytes.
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
        // Scalars beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
        // upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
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
    // Only 1, 2, 4 and 8 are returned, since the format stores an integer's size as a power of
    // two. Zero still takes one byte.
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFFu) return 4;
    return 8;
}

// Gathered output is handed to a sink at this size; data at least this long goes on directly.
constexpr std::size_t streamPieceBytes = 64 * 1024;

}  // namespace

// Measures without producing output: the same calls are made as for a real write, and finish()
// returns the length that write would have.
ObjectWriter::ObjectWriter(std::uint64_t objects)
    : ObjectWriter(objects, Mode::count, nullptr, {}) {}

// Appends after whatever `out` already holds. The writer keeps a pointer to it, so `out` must
// outlive the writer.
ObjectWriter::ObjectWriter(std::uint64_t objects, Bytes& out)
    : ObjectWriter(objects, Mode::append, &out, {}) {}

ObjectWriter::ObjectWriter(std::uint64_t objects, Sink sink)
    : ObjectWriter(objects, Mode::stream, nullptr, std::move(sink)) {}

ObjectWriter::ObjectWriter(std::uint64_t objects, Mode mode, Bytes* out, Sink sink)
    : mode_(mode),
      objects_(objects),
      refSize_(bytesFor(objects)),
      out_(out ? out : &pieces_),
      base_(out ? out->size() : 0),
      sink_(std::move(sink)) {
    offsets_.reserve(objects);
    const char header[] = "bplist00";
    out_->insert(out_->end(), header, header + 8);
}

// Emits the low `size` bytes of the value, most significant first, as the format requires: 300 in
// two bytes is 0x01 0x2C.
void ObjectWriter::put(std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i > 0; --i)
        out_->push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

// Lengths below 15 fit in the marker's low nibble; 15 there means that an integer object with the
// length follows. A string of 300 characters starts 0x5F, then 0x11 for a two-byte integer, then
// 0x01 0x2C.
void ObjectWriter::marker(std::uint8_t type, std::uint64_t length) {
    if (length < 15) {
        out_->push_back(static_cast<std::uint8_t>(type << 4 | length));
    } else {
        out_->push_back(static_cast<std::uint8_t>(type << 4 | 0x0F));
        std::size_t size = bytesFor(length);
        out_->push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
        put(length, size);
    }
}

// Moves gathered bytes from pieces_ to the handedOn_ total, so the sum of the two, which is the
// current position, does not change. In count mode the bytes are simply dropped. The buffer is
// cleared once the sink returns, so a sink must use or copy the bytes during the call.
void ObjectWriter::flush() {
    if (mode_ == Mode::append || pieces_.empty()) return;
    if (mode_ == Mode::stream) sink_(pieces_);
    handedOn_ += pieces_.size();
    pieces_.clear();
}

// Must run before an object's first byte is written, because the position recorded here becomes
// its entry in the offset table. The order of these calls is what gives the objects their numbers.
void ObjectWriter::beginObject() {
    if (finished_ || offsets_.size() >= objects_)
        throw std::logic_error("property list: more objects than planned");
    if (out_->size() - base_ >= streamPieceBytes) flush();
    offsets_.push_back(handedOn_ + out_->size() - base_);
}

void ObjectWriter::payload(ByteView bytes) {
    if (mode_ == Mode::append || bytes.size() < streamPieceBytes) {
        out_->insert(out_->end(), bytes.begin(), bytes.end());
        return;
    }
    // Gathered bytes must leave first, or the large piece passed on directly would overtake the
    // marker and the objects before it.
    flush();
    if (mode_ == Mode::stream) sink_(bytes);
    handedOn_ += bytes.size();
}

// Checks against the planned count and not the objects written so far, since a container refers
// forward to members that come later.
void ObjectWriter::refs(std::span<const std::uint64_t> indexes) {
    for (std::uint64_t index : indexes) {
        if (index >= objects_) throw std::logic_error("property list: reference past the objects");
        put(index, refSize_);
    }
}

void ObjectWriter::boolean(bool value) {
    beginObject();
    out_->push_back(value ? 0x09 : 0x08);
}

void ObjectWriter::integer(std::int64_t value) {
    beginObject();
    // Negative numbers need the eight-byte form, because shorter integers are read as unsigned: -1
    // in one byte would come back as 255.
    if (value < 0) {
        out_->push_back(0x13);
        put(static_cast<std::uint64_t>(value), 8);
        return;
    }
    const auto u = static_cast<std::uint64_t>(value);
    const std::size_t size = bytesFor(u);
    out_->push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
    put(u, size);
}

void ObjectWriter::unsignedInteger(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        integer(static_cast<std::int64_t>(value));
        return;
    }
    beginObject();
    // A 16-byte integer with a zero upper half. The eight-byte form is read as signed, so a value
    // of 2^63 or more would turn negative in it.
    out_->push_back(0x14);
    put(0, 8);
    put(value, 8);
}

void ObjectWriter::real(double value) {
    beginObject();
    out_->push_back(0x23);
    put(std::bit_cast<std::uint64_t>(value), 8);
}

void ObjectWriter::date(Date value) {
    beginObject();
    out_->push_back(0x33);
    put(std::bit_cast<std::uint64_t>(value.secondsSinceReferenceDate), 8);
}

void ObjectWriter::string(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
    std::vector<std::uint16_t> units;
    // Conversion comes before beginObject(), so invalid text throws without leaving a half-written
    // object or a stray offset behind.
    if (!ascii && !utf8ToUtf16(text, units)) throw EncodeError("text is not valid UTF-8");
    beginObject();
    if (ascii) {
        marker(0x5, text.size());
        payload(asBytes(text));
        return;
    }
    // The length counts UTF-16 code units, not bytes or characters, so one character outside the
    // 16-bit range counts as two.
    marker(0x6, units.size());
    for (std::uint16_t unit : units)
        put(unit, 2);
}

void ObjectWriter::data(ByteView bytes) {
    beginObject();
    marker(0x4, bytes.size());
    // Only the size matters when counting, so the bytes are added to the total without being
    // copied.
    if (mode_ == Mode::count)
        handedOn_ += bytes.size();
    else
        payload(bytes);
}

// Writes data that the caller supplies in pieces, so it need not be in memory as a whole. The size
// goes into the marker first and must match exactly what `write` delivers. In count mode `write`
// is not called at all.
void ObjectWriter::data(std::uint64_t size, const std::function<void(const Sink&)>& write) {
    beginObject();
    marker(0x4, size);
    if (mode_ == Mode::count) {
        handedOn_ += size;
        return;
    }
    std::uint64_t given = 0;
    write([&](ByteView piece) {
        // `given` never exceeds `size`, so the subtraction cannot wrap, whereas adding the piece
        // to `given` first could overflow.
        if (piece.size() > size - given)
            throw std::logic_error("property list: data longer than declared");
        given += piece.size();
        payload(piece);
    });
    if (given != size) throw std::logic_error("property list: data shorter than declared");
}

void ObjectWriter::array(std::span<const std::uint64_t> elements) {
    beginObject();
    marker(0xA, elements.size());
    refs(elements);
}

void ObjectWriter::dictionary(std::span<const std::uint64_t> keys,
                              std::span<const std::uint64_t> values) {
    if (keys.size() != values.size())
        throw std::logic_error("property list: a dictionary needs a value for each key");
    beginObject();
    marker(0xD, keys.size());
    // All key references come first, then all value references in the same order; the two are not
    // interleaved.
    refs(keys);
    refs(values);
}

std::uint64_t ObjectWriter::finish() {
    // The trailer states the object count and each reference was checked against the plan, so
    // closing early would leave references to objects without an offset. The flag also stops a
    // second call and any later object.
    if (finished_ || offsets_.size() != objects_)
        throw std::logic_error("property list: fewer objects than planned");
    finished_ = true;
    // Taken before the first table entry is written, because this position is what the trailer
    // must point to.
    const std::uint64_t tableOffset = handedOn_ + out_->size() - base_;
    // The offsets grow with the objects: the last one is the largest.
    const std::size_t offsetSize = bytesFor(offsets_.empty() ? 0 : offsets_.back());
    for (std::uint64_t offset : offsets_) {
        put(offset, offsetSize);
        if (out_->size() - base_ >= streamPieceBytes) flush();
    }
    // The trailer is 32 bytes: six zeros, the two sizes, then the object count, root index and
    // table offset in eight bytes each.
    for (int i = 0; i < 6; ++i)
        out_->push_back(0);
    out_->push_back(static_cast<std::uint8_t>(offsetSize));
    out_->push_back(static_cast<std::uint8_t>(refSize_));
    put(offsets_.size(), 8);
    put(0, 8);  // the root is object 0
    put(tableOffset, 8);
    const std::uint64_t length = handedOn_ + out_->size() - base_;
    flush();
    return length;
}

namespace {

// Writes a tree of values, each object numbered in the order of a walk that takes a container
// before its members and a dictionary's keys before its values.
class TreeWriter {
  public:
    // Counts the whole tree up front, because the object total is needed to construct the
    // ObjectWriter. The tree must not change between this and write().
    explicit TreeWriter(const Value& root) { plan(root); }

    std::uint64_t objects() const { return subtreeObjects_.empty() ? 0 : subtreeObjects_[0]; }

    // Produces exactly one object for this value before its members, keeping next_ in step with
    // the numbers plan() assigned. next_ is not reset, so an instance can write its tree once.
    void write(ObjectWriter& writer, const Value& value) {
        const std::uint64_t index = next_++;
        switch (value.kind()) {
            case Value::Kind::boolean:
                writer.boolean(value.asBoolean());
                break;
            case Value::Kind::integer:
                if (value.fitsInt64())
                    writer.integer(value.asInt64());
                else
                    writer.unsignedInteger(value.asUInt64());
                break;
            case Value::Kind::real:
                writer.real(value.asReal());
                break;
            case Value::Kind::date:
                writer.date(value.asDate());
                break;
            case Value::Kind::data:
                writer.data(value.asData());
                break;
            case Value::Kind::string:
                writer.string(value.asString());
                break;
            case Value::Kind::array: {
                const Array& elements = value.asArray();
                valueRefs_.clear();
                // The first member follows the array directly, and each later one follows the
                // whole subtree of its predecessor. For [1, [2, 3], 4] the counts are 6, 1, 3, 1,
                // 1, 1, so the root refers to objects 1, 2 and 5.
                std::uint64_t member = index + 1;
                for (std::size_t i = 0; i < elements.size(); ++i) {
                    valueRefs_.push_back(member);
                    member += subtreeObjects_[member];
                }
                // The references must be written before descending, because nested containers
                // reuse the same scratch vectors.
                writer.array(valueRefs_);
                for (const Value& element : elements)
                    write(writer, element);
                break;
            }
            case Value::Kind::dictionary: {
                const Dictionary& entries = value.asDictionary();
                keyRefs_.clear();
                valueRefs_.clear();
                // The keys take the numbers right after the dictionary, so values start past them.
                // For {a: 1, b: [2]} the keys are 1 and 2 and the values 3 and 4, with the nested
                // 2 as object 5.
                std::uint64_t member = index + 1 + entries.size();
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    keyRefs_.push_back(index + 1 + i);
                    valueRefs_.push_back(member);
                    member += subtreeObjects_[member];
                }
                writer.dictionary(keyRefs_, valueRefs_);
                for (const auto& [key, element] : entries) {
                    // Keys are written directly and not through write(), so their numbers have to
                    // be used up by hand.
                    ++next_;
                    writer.string(key);
                }
                for (const auto& [key, element] : entries)
                    write(writer, element);
                break;
            }
        }
    }

    // The bytes of the data and text held in the tree (UTF-8 counted twice, for UTF-16).
    static std::size_t payloadBytes(const Value& value) {
        std::size_t bytes = 0;
        if (value.isData()) {
            bytes = value.asData().size();
        } else if (value.isString()) {
            bytes = 2 * value.asString().size();
        } else if (value.isArray()) {
            for (const Value& element : value.asArray())
                bytes += payloadBytes(element);
        } else if (value.isDictionary()) {
            for (const auto& [key, element] : value.asDictionary())
                bytes += 2 * key.size() + payloadBytes(element);
        }
        return bytes;
    }

  private:
    // Records the number of objects in the tree of each object, by object number.
    std::uint64_t plan(const Value& value) {
        // An index is kept and not a reference, because the recursion below grows the vector and
        // may move its storage.
        const std::size_t at = subtreeObjects_.size();
        subtreeObjects_.push_back(1);
        std::uint64_t count = 1;
        if (value.isArray()) {
            for (const Value& element : value.asArray())
                count += plan(element);
        } else if (value.isDictionary()) {
            const Dictionary& entries = value.asDictionary();
            // Reserves a slot for each key before any value is planned, matching the order in
            // which write() emits them. A key is a lone string, hence the count of 1.
            subtreeObjects_.insert(subtreeObjects_.end(), entries.size(), 1);
            count += entries.size();
            for (const auto& [key, element] : entries)
                count += plan(element);
        }
        subtreeObjects_[at] = count;
        return count;
    }

    std::vector<std::uint64_t> subtreeObjects_;
    std::vector<std::uint64_t> keyRefs_;
    std::vector<std::uint64_t> valueRefs_;
    std::uint64_t next_ = 0;
};

// ---- reader ---------------------------------------------------------------------------------

// What a decoded result may hold, counted over every reference to a shared object: the lengths
// of its texts and data plus `decodedValueBytes` per value. Input within the limits that shares
// nothing never reaches it: its texts and data hold at most 1.5 bytes per input byte (UTF-16
// becoming UTF-8), and its values are at most `maxDecodedValues`.
constexpr std::uint64_t decodedTextBytesPerInputByte = 2;
constexpr std::uint64_t decodedValueBytes = sizeof(Value);

// Clamps to the maximum on overflow, so very large limits mean "no bound" instead of wrapping to a
// small budget.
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
        // The smallest input considered has the 8-byte header and the 32-byte trailer; this also
        // keeps the trailer pointer below inside the buffer.
        if (bytes_.size() < 8 + 32 || std::memcmp(bytes_.data(), "bplist00", 8) != 0)
            fail("not a binary property list");
        const std::uint8_t* trailer = bytes_.data() + bytes_.size() - 32;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        std::uint64_t objects = bigEndian(trailer + 8, 8);
        std::uint64_t top = bigEndian(trailer + 16, 8);
        std::uint64_t tableOffset = bigEndian(trailer + 24, 8);
        // Must precede the table check, which divides by offsetSize_.
        if (!validSize(offsetSize_) || !validSize(refSize_)) fail("bad reference or offset size");
        if (objects == 0 || objects > limits_.maxObjects) fail("object count out of range");
        if (top >= objects) fail("root object out of range");
        std::uint64_t trailerStart = bytes_.size() - 32;
        // Dividing the space available, instead of multiplying the object count by the entry size,
        // keeps a huge count from overflowing past the check.
        if (tableOffset < 8 || tableOffset > trailerStart ||
            objects > (trailerStart - tableOffset) / offsetSize_)
            fail("offset table out of range");
        // Objects may lie only between the header and the offset table, so every later range check
        // is made against this end and not the end of the input.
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
        // Written as a subtraction because position + length could wrap around; the first test
        // keeps the subtraction from going negative.
        if (position > objectsEnd_ || length > objectsEnd_ - position)
            fail("object runs past its area");
    }

    // Requires an index below objectCount_, which run() checks for the root and ref() for the
    // rest. A returned offset always has at least its marker byte inside the object area.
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
        // decoded_ cannot exceed the limit here, since read() throws as soon as it does, so the
        // subtraction does not wrap. Nothing is charged at this point; each element pays for
        // itself when it is read.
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
        // Counts visits, not distinct objects: an object referenced from ten places is decoded and
        // charged ten times, which bounds the growth that nested sharing can cause.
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
                // Integers of one, two and four bytes are unsigned, so 0xFF is 255; the eight-byte
                // form is two's complement.
                if (size < 8) return Value::integer(static_cast<std::int64_t>(bigEndian(p, size)));
                if (size == 8) return Value::integer(static_cast<std::int64_t>(bigEndian(p, 8)));
                std::uint64_t high = bigEndian(p, 8);
                std::uint64_t value = bigEndian(p + 8, 8);
                // The 16-byte form is accepted only where the number fits 64 bits: a zero upper
                // half means unsigned, and an all-ones upper half with the top bit of the lower
                // half set is a sign-extended negative.
                if (high == 0) return Value::unsignedInteger(value);
                if (high == ~std::uint64_t{0} && (value >> 63) != 0)
                    return Value::integer(static_cast<std::int64_t>(value));
                fail("integer out of the 64-bit range");
            }
            case 0x2: {
                if (low == 2) {
                    need(position, 4);
                    auto bits = static_cast<std::uint32_t>(bigEndian(bytes_.data() + position, 4));
                    // Single precision is widened to double, so encoding the value again writes
                    // the eight-byte form.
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
                // Charged before the copy is made, so input over budget is refused without
                // allocating for it.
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
                // Rejects counts for which 2 * n could overflow in the check that follows.
                if (n > objectsEnd_ / 2) fail("object runs past its area");
                need(position, 2 * n);
                std::string text;
                const std::uint8_t* p = bytes_.data() + position;
                for (std::uint64_t i = 0; i < n; ++i) {
                    char32_t unit = static_cast<char32_t>(p[2 * i] << 8 | p[2 * i + 1]);
                    // A high unit joins a following low one: 0xD83D and 0xDE00 give 0x10000 +
                    // 0xF400 + 0x200, which is U+1F600. The i + 1 < n test keeps the look-ahead
                    // inside the string.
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
                // Bounds n by division first, so the product in the next check cannot overflow.
                if (n > objectsEnd_ / (refSize_ * refsPerEntry)) fail("object runs past its area");
                need(position, n * refSize_ * refsPerEntry);
                // Has to come before reserve(), since a reference may take one byte while the
                // element it becomes takes a whole Value.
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
                // Cleared so that other containers may refer to the same object; only a reference
                // from within itself counts as a cycle. After an exception the mark stays, which
                // does not matter because decode() uses a new Reader each time.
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
    TreeWriter tree(root);
    Bytes out;
    // Room for every object, so that a large list is written without growing.
    out.reserve(64 + TreeWriter::payloadBytes(root) +
                tree.objects() * (2 * bytesFor(tree.objects()) + 18));
    // The writer's planned count comes from the same tree that is written next, so the check in
    // finish() holds by construction.
    ObjectWriter writer(tree.objects(), out);
    tree.write(writer, root);
    writer.finish();
    return out;
}

// Output reaches the sink in pieces while the tree is being walked, so if invalid text throws
// EncodeError partway, the sink may already have received the beginning of the list.
void encode(const Value& root, const Sink& sink) {
    TreeWriter tree(root);
    ObjectWriter writer(tree.objects(), sink);
    tree.write(writer, root);
    writer.finish();
}

Value decode(ByteView bytes, const Limits& limits) {
    return Reader(bytes, limits).run();
}

}  // namespace corvane::plist
