/*
 * Checks the JSON tree that can be changed after it was made. Values come from factories, from
 * parse(), from a Reader or from decode() as a record member; they are altered with set() and
 * remove() and leave again through encode(). Two rules run through the cases: members keep the
 * order of their first appearance unless sorted keys are asked for, and a number keeps the text it
 * was read from. Equality by content, where 1 and 1.0 agree, is a separate matter handled by
 * sameValue().
 */
#include "corvane/platform/json_mutable.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace corvane::json {
namespace {

TEST(JsonMutableValue, KeepsMembersInTheOrderTheyWereFirstSet) {
    MutableValue command = MutableValue::object();
    command.set("zeta", "last letter");
    // By the language a literal converts to bool sooner than to std::string; the quoted "message"
    // below shows that it is kept as text.
    command.set("action", "message");
    command.set("count", MutableValue::integer(-3));
    command.set("zeta", true);  // replaced in place, not moved to the end
    EXPECT_EQ(command.encode(), R"({"zeta":true,"action":"message","count":-3})");
    EXPECT_EQ(command.encode({.sortKeys = true}), R"({"action":"message","count":-3,"zeta":true})");

    // The removed value is handed to the caller; a key that is not there gives none, which is no
    // error.
    const std::optional<MutableValue> removed = command.remove("action");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed->string(), "message");
    EXPECT_FALSE(command.remove("action"));
    EXPECT_EQ(command.encode(), R"({"zeta":true,"count":-3})");
}

TEST(JsonMutableValue, ReadsAnyTextAndWritesItBackUnchanged) {
    // Numbers keep their kind and every digit; nested containers and escapes survive.
    const std::string_view texts[] = {
        R"({"b":18446744073709551615,"a":-9223372036854775808,"f":1.5,"n":null})",
        R"([[],{},"\u00e9\n",false,0])",
        R"("just a string")",
    };
    for (std::string_view text : texts) {
        const MutableValue value = MutableValue::parse(text);
        EXPECT_EQ(value.encode(), Document::parse(text).root().dump()) << text;
        EXPECT_EQ(MutableValue::parse(value.encode()), value) << text;
    }
    // The tree is a temporary that ends with this statement and find() points into it, so the
    // value is copied out here.
    const MutableValue big = *MutableValue::parse(texts[0]).find("b");
    EXPECT_EQ(big.kind(), Value::Kind::integer);
    EXPECT_EQ(*big.numberText(), "18446744073709551615");
    EXPECT_EQ(MutableValue::parse(texts[0]).find("f")->kind(), Value::Kind::floating);
}

TEST(JsonMutableValue, AValueReadFromAReaderKeepsEveryNumberAsWritten) {
    // Each number keeps its text, and with it its kind, sorted keys or not.
    const std::tuple<std::string_view, Value::Kind> numbers[] = {
        {"12345678901234567890123456789", Value::Kind::floating},
        {"-98765432109876543210", Value::Kind::floating},
        {"18446744073709551615", Value::Kind::integer},
        {"-0", Value::Kind::integer},
        {"1.50", Value::Kind::floating},
        {"2E+3", Value::Kind::floating},
    };
    // Integers end at 2^64 - 1: 18446744073709551615 still is one, while longer digits count as
    // floating and yet come back digit for digit. A detour through double would lose them.
    for (const auto& [text, kind] : numbers) {
        Reader reader(text);
        const MutableValue number = MutableValue::read(reader);
        EXPECT_EQ(number.kind(), kind) << text;
        EXPECT_EQ(number.encode(), text);
        EXPECT_EQ(number.encode({.sortKeys = true}), text);
        MutableValue within = MutableValue::object();
        within.set("b", number);
        within.set("a", MutableValue::array());
        // In the format text {{ and }} stand for single braces, and the {} between them takes the
        // number. b was set first, so sorting has to move it back.
        EXPECT_EQ(within.encode({.sortKeys = true}), fmt::format(R"({{"a":[],"b":{}}})", text));
    }

    // Members keep their order; of a key given twice the last value counts, in the first place.
    Reader reader(R"( {"z":{"y":[1.0,-0,true,null,"\u00e9"]},"a":1,"z":2} )");
    const MutableValue object = MutableValue::read(reader);
    // read() takes one value and leaves the reader behind it; finish() then checks that nothing
    // but blanks remains.
    reader.finish();
    EXPECT_EQ(object.encode(), R"({"z":2,"a":1})");
    Reader nested(R"({"y":[1.0,-0,true,null,"\u00e9"]})");
    EXPECT_EQ(MutableValue::read(nested).encode({.sortKeys = true}),
              R"({"y":[1.0,-0,true,null,"é"]})");

    // What the reader refuses is refused.
    for (std::string_view text : {"1e999", "[1,", "{\"a\"}", "01"}) {
        Reader refused(text);
        // Both calls stand inside, because the fault may lie in the value or in what is left after
        // it. 1e999 fails although its text could be kept: it is past the range of double.
        EXPECT_THROW(
            {
                MutableValue::read(refused);
                refused.finish();
            },
            DecodeError)
            << text;
    }
}

TEST(JsonMutableValue, RefusesWhatHasNoJsonForm) {
    // Infinity is refused when the value is made. For the byte 0xFF, which UTF-8 does not use, the
    // expectation below spans making and encoding.
    EXPECT_THROW(MutableValue::floating(std::numeric_limits<double>::infinity()), EncodeError);
    EXPECT_THROW(MutableValue(std::string("\xFF")).encode(), EncodeError);
    MutableValue text("not a container");
    // Changing a text as if it were a container is a programming error, but looking for a key in
    // it merely finds nothing.
    EXPECT_THROW(text.set("key", true), std::logic_error);
    EXPECT_THROW(text.push(true), std::logic_error);
    EXPECT_EQ(text.find("key"), nullptr);
    EXPECT_THROW(MutableValue::parse("{"), DecodeError);
}

// As a record member it carries whatever JSON stands there.
struct CarriesAnyValue {
    std::string name;
    MutableValue payload;
    // Pairs the JSON keys with the members they fill, in the order in which encode() writes them.
    static constexpr auto jsonFields() {
        using S = CarriesAnyValue;
        return std::tuple{field("name", &S::name), field("payload", &S::payload)};
    }
};

TEST(JsonMutableValue, ServesAsARecordMember) {
    const auto record = decode<CarriesAnyValue>(R"({"name":"n","payload":{"k":[1,2.25]}})");
    EXPECT_EQ(record.payload.encode(), R"({"k":[1,2.25]})");
    EXPECT_EQ(encode(record), R"({"name":"n","payload":{"k":[1,2.25]}})");
}

TEST(JsonMutableValue, ComparesValuesWithNumbersAsFloats) {
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"1", "1.0", true},
        {"1e2", "100", true},
        {"-0", "0", true},
        {"1", "2", false},
        {"1", "\"1\"", false},
        {"null", "false", false},
        {"[1,[2]]", "[1.0,[2e0]]", true},
        {"[1,2]", "[1]", false},
        {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1.0}", true},
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
        {"{\"a\":1}", "{\"b\":1}", false},
        {"\"x\"", "\"x\"", true},
    };
    for (const auto& [left, right, same] : cases) {
        const auto a = MutableValue::parse(left);
        const auto b = MutableValue::parse(right);
        // Asked both ways round: going over the members of {"a":1} alone would not notice the b of
        // {"a":1,"b":2}. Members match by key, whatever their order.
        EXPECT_EQ(a.sameValue(b), same) << left << " vs " << right;
        EXPECT_EQ(b.sameValue(a), same) << right << " vs " << left;
    }
    EXPECT_EQ(MutableValue::parse("2.5").number(), 2.5);
    // A text that looks like a number is not converted.
    EXPECT_EQ(MutableValue("2.5").number(), std::nullopt);
}

}  // namespace
}  // namespace corvane::json
