/*
 * Checks that a struct which lists its fields in jsonFields comes back equal after encodeRecord
 * and decodeRecord, and that input which does not fit is refused with the path of the failing
 * field. sampleOuter builds the same record for the tests. Those that need altered input turn it
 * into a Dictionary with toValue, change its entries and decode the result. The last test puts the
 * byte limit at the exact size of the encoding and one below it.
 */
#include "corvane/platform/plist_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::plist {
namespace {

enum class Shade { light, dark };
// The argument's value is unused: its type selects the overload. A text outside this table, such
// as "dim", is refused when decoding.
constexpr auto jsonEnumValues(Shade) {
    return std::array{std::pair{Shade::light, std::string_view("light")},
                      std::pair{Shade::dark, std::string_view("dark")}};
}

// A type with a JSON codec of its own: it travels as an alternating [key, value] array.
struct PairList {
    std::vector<std::pair<std::int32_t, std::string>> entries;
    bool operator==(const PairList&) const = default;
    static PairList fromJson(json::Value value) {
        PairList out;
        // An odd count would leave the last key without a text and make value[i + 1] reach past
        // the end, so it is refused before the loop.
        if (!value.isArray() || value.size() % 2 != 0) throw json::DecodeError("expected pairs");
        for (std::size_t i = 0; i < value.size(); i += 2)
            out.entries.emplace_back(static_cast<std::int32_t>(value[i].asInt64()),
                                     std::string(value[i + 1].asString()));
        return out;
    }
    void toJson(json::Writer& writer) const {
        writer.beginArray();
        for (const auto& [key, text] : entries) {
            writer.integer(key);
            writer.string(text);
        }
        writer.endArray();
    }
};

struct Inner {
    std::uint64_t hash = 0;
    std::int16_t small = 0;
    bool operator==(const Inner&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("hash", &Inner::hash), json::field("small", &Inner::small)};
    }
};

struct Outer {
    std::string name;
    Bytes payload;
    Shade shade = Shade::light;
    double ratio = 0;
    // Left unset by sampleOuter, so the tests start from a record whose encoding has no entry for
    // it.
    std::optional<std::int64_t> count;
    std::vector<Inner> inners;
    std::map<std::string, bool> flags;
    std::optional<PairList> pairs;
    bool operator==(const Outer&) const = default;
    static constexpr auto jsonFields() {
        using S = Outer;
        return std::tuple{json::field("name", &S::name),   json::field("payload", &S::payload),
                          json::field("shade", &S::shade), json::field("ratio", &S::ratio),
                          json::field("count", &S::count), json::field("inners", &S::inners),
                          json::field("flags", &S::flags), json::field("pairs", &S::pairs)};
    }
};

Outer sampleOuter() {
    Outer outer;
    outer.name = "first";
    outer.payload = {0x00, 0xFF, 0x10};
    outer.shade = Shade::dark;
    outer.ratio = 0.5;
    // Both hashes lie above the signed 64-bit maximum, 2^63 - 1, so they survive only if unsigned
    // values keep their full range.
    outer.inners = {{std::numeric_limits<std::uint64_t>::max(), -3}, {1ull << 63, 7}};
    outer.flags = {{"a", true}, {"b", false}};
    // The first text is an e followed by a separate combining accent; equality after decoding
    // needs those bytes kept, not merged into one character.
    outer.pairs = PairList{{{4194305, "e\xCC\x81"}, {-1, "x"}}};
    return outer;
}

TEST(PlistRecords, RoundTripKeepsKindsAndTheWholeUnsignedRange) {
    Outer outer = sampleOuter();
    Bytes encoded = encodeRecord(outer);
    Value root = decode(encoded);
    ASSERT_TRUE(root.isDictionary());
    EXPECT_TRUE(root.find("payload")->isData());
    EXPECT_EQ(root.find("shade")->asString(), "dark");
    EXPECT_EQ(root.find("count"), nullptr) << "an absent optional is left out";
    EXPECT_EQ(root.find("inners")->asArray()[0].find("hash")->asUInt64(),
              std::numeric_limits<std::uint64_t>::max());
    // The JSON codec's shape: an alternating array of integers and texts.
    const Array& pairs = root.find("pairs")->asArray();
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].asInt64(), 4194305);
    EXPECT_EQ(pairs[3].asString(), "x");
    EXPECT_EQ(decodeRecord<Outer>(encoded), outer);

    outer.count = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(decodeRecord<Outer>(encodeRecord(outer)), outer);
}

TEST(PlistRecords, UnknownKeysAreIgnoredAndAbsentOptionalsStayAbsent) {
    Dictionary entries = toValue(sampleOuter()).asDictionary();
    // The sample has no count either, so the one comparison below covers both the extra key and
    // the absent optional.
    entries.emplace_back("later", Value::array({Value::string("ignored")}));
    Outer decoded = fromValue<Outer>(Value::dictionary(entries));
    EXPECT_EQ(decoded, sampleOuter());
}

TEST(PlistRecords, WrongKindsAndMisfitsFailTheWholeDecodeWithTheirPath) {
    struct Case {
        const char* key;
        Value replacement;
        const char* path;
    };
    // Some replacements have the wrong kind, others only the wrong range: 2^63 is one more than
    // count can hold, -1 cannot be an unsigned hash, and 40000 exceeds the 32767 of small. An
    // element without its hash is reported as inners[0], the element itself.
    std::vector<Case> cases = {
        {"name", Value::integer(1), "name"},
        {"payload", Value::string("AP8Q"), "payload"},
        {"shade", Value::string("dim"), "shade"},
        {"ratio", Value::string("0.5"), "ratio"},
        {"count", Value::unsignedInteger(1ull << 63), "count"},
        {"inners",
         Value::array(
             {Value::dictionary({{"hash", Value::integer(-1)}, {"small", Value::integer(0)}})}),
         "inners[0].hash"},
        {"inners",
         Value::array(
             {Value::dictionary({{"hash", Value::integer(1)}, {"small", Value::integer(40000)}})}),
         "inners[0].small"},
        {"inners", Value::array({Value::dictionary({{"small", Value::integer(0)}})}), "inners[0]"},
        {"flags", Value::dictionary({{"a", Value::integer(1)}}), "flags.a"},
        {"pairs", Value::array({Value::integer(1)}), "pairs"},
    };
    for (const Case& c : cases) {
        Dictionary entries = toValue(sampleOuter()).asDictionary();
        bool replaced = false;
        for (auto& [key, value] : entries) {
            if (key == c.key) {
                value = c.replacement;
                replaced = true;
            }
        }
        // count has no entry to replace in the sample, so its case has to add one.
        if (!replaced) entries.emplace_back(c.key, c.replacement);
        try {
            (void)decodeRecord<Outer>(encode(Value::dictionary(entries)));
            ADD_FAILURE() << c.key << " decoded";
        } catch (const DecodeError& error) {
            // The colon ends the path: a message about inners[0].hash does not satisfy the case
            // that expects inners[0].
            EXPECT_NE(std::string(error.what()).find(std::string(c.path) + ":"), std::string::npos)
                << error.what();
        }
    }
    Dictionary missing = toValue(sampleOuter()).asDictionary();
    // The erased entry belongs to a field that must be present, unlike an optional, whose missing
    // entry decodes as unset.
    missing.erase(missing.begin());
    EXPECT_THROW((void)fromValue<Outer>(Value::dictionary(missing)), DecodeError);
    EXPECT_THROW((void)fromValue<Outer>(Value::array({})), DecodeError);
}

TEST(PlistRecords, DecodingKeepsTheReadersLimits) {
    Bytes encoded = encodeRecord(sampleOuter());
    Limits limits;
    // One byte too few is refused and the exact size accepted, so the limit is inclusive.
    limits.maxBytes = encoded.size() - 1;
    EXPECT_THROW((void)decodeRecord<Outer>(encoded, limits), DecodeError);
    limits.maxBytes = encoded.size();
    EXPECT_EQ(decodeRecord<Outer>(encoded, limits), sampleOuter());
}

}  // namespace
}  // namespace corvane::plist
