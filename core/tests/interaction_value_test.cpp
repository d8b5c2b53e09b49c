/*
 * Checks how JSON text becomes interaction values and conditions, and how these compare, match and
 * turn back into text. Small helpers decode a value or a set of answers, and the condition tests
 * run a decoded condition against such answers. Composed and decomposed spellings of one character
 * must behave alike in texts, object keys and field names. The last test feeds wrongly typed and
 * extremely nested input and expects the decoder to throw.
 */
#include "corvane/core/interaction_value.hpp"

#include <gtest/gtest.h>

#include "spellings.hpp"

#include <cmath>
#include <string>

#include "corvane/core/interaction_document.hpp"

namespace corvane::core {
namespace {

using test_spellings::composedE;
using test_spellings::decomposedE;

// Text the decoder refuses raises json::DecodeError, which passes through to the caller, so a test
// can wrap this call in EXPECT_THROW.
InteractionValue readValue(std::string_view text) {
    return json::decode<InteractionValue>(text);
}

InteractionValues readAnswers(std::string_view text) {
    return json::decode<InteractionValues>(text);
}

TEST(InteractionValue, ComparesByCaseNumberAndCanonicalText) {
    EXPECT_EQ(readValue("1").kind(), InteractionValue::Kind::number);
    EXPECT_EQ(readValue("true").kind(), InteractionValue::Kind::boolean);
    EXPECT_EQ(readValue("\"1\"").kind(), InteractionValue::Kind::string);
    EXPECT_NE(readValue("1"), readValue("true"));
    EXPECT_NE(readValue("1"), readValue("\"1\""));
    EXPECT_NE(readValue("true"), readValue("\"1\""));
    EXPECT_NE(readValue("0"), readValue("false"));
    // Numbers compare by value and not by spelling, so 1 equals 1.0 and 0 equals -0.
    EXPECT_EQ(readValue("1"), readValue("1.0"));
    EXPECT_EQ(readValue("0"), readValue("-0"));
    EXPECT_EQ(readValue("null"), InteractionValue::null());

    EXPECT_EQ(readValue("\"" + composedE + "\""), readValue("\"" + decomposedE + "\""));
    EXPECT_EQ(readValue("{\"" + composedE + "\":1}"), readValue("{\"" + decomposedE + "\":1.0}"));
    // Arrays compare in order, objects in none.
    EXPECT_NE(readValue("[\"a\",\"b\"]"), readValue("[\"b\",\"a\"]"));
    EXPECT_EQ(readValue("{\"a\":1,\"b\":[true,null]}"), readValue("{\"b\":[true,null],\"a\":1}"));
    EXPECT_NE(readValue("{\"a\":1}"), readValue("{\"a\":1,\"b\":2}"));

    // An object cannot hold one key in two spellings.
    EXPECT_THROW(readValue("{\"" + composedE + "\":1,\"" + decomposedE + "\":2}"),
                 json::DecodeError);

    // NaN is built directly because JSON has no literal for it. The same object stands on both
    // sides below, so an equality that took a shortcut on identical addresses would fail here.
    InteractionValue nan = InteractionValue::ofNumber(std::nan(""));
    EXPECT_NE(nan, nan);
}

TEST(InteractionValue, AccessorsGiveOnlyTheirOwnCase) {
    InteractionValue text = readValue("\"x\"");
    EXPECT_EQ(text.text(), "x");
    EXPECT_FALSE(text.number());
    EXPECT_FALSE(text.boolean());
    EXPECT_EQ(text.array(), nullptr);
    EXPECT_EQ(readValue("2.5").number(), 2.5);
    // The result must be present and hold false. An accessor that gave an empty result for false
    // would look the same as one asked for the wrong case.
    EXPECT_EQ(readValue("false").boolean(), false);
    // This has to be an ASSERT, since the next check dereferences the pointer. Each check uses the
    // pointer within the expression that made the temporary value.
    ASSERT_NE(readValue("[1]").array(), nullptr);
    EXPECT_EQ(readValue("[1]").array()->size(), 1u);
    EXPECT_FALSE(readValue("{}").text());
}

TEST(InteractionValue, WritesBackWhatItRead) {
    // These texts are already in the encoder's own form: no spaces, a signed exponent as in
    // 1e+300, and at most one key per object, so the result does not depend on key order.
    for (std::string_view text :
         {"null", "true", "1", "2.5", "-3", "\"a\\\"b\"", "[]", "{}",
          "[1,[2,{\"k\":[null,false]}]]", "{\"a\":{\"b\":\"c\"}}", "1e+300"}) {
        EXPECT_EQ(json::encode(readValue(text)), text);
    }
}

TEST(InteractionCondition, MatchesByItsOperator) {
    struct Case {
        std::string condition;
        std::string answers;
        bool matches;
    };
    // A missing field counts as null, which is why "in" with null among its values matches {}. A
    // condition without a field looks up the empty key. Absent and empty lists differ for "all":
    // no list gives false, an empty list gives true; for "any" and "not" an empty list gives
    // false. "not" over a and b with {"a":1} is false, although the condition on a fails.
    // Operators are case-sensitive, and an unknown one such as "ne" decodes but matches nothing.
    const Case cases[] = {
        // "eq" without a value matches a missing or null field, not "" or false.
        {R"({"op":"eq","field":"x"})", R"({})", true},
        {R"({"op":"eq","field":"x"})", R"({"x":null})", true},
        {R"({"op":"eq","field":"x"})", R"({"x":""})", false},
        {R"({"op":"eq","field":"x"})", R"({"x":false})", false},
        {R"({"op":"eq","field":"x","value":null})", R"({})", true},
        {R"({"op":"eq","field":"x","value":1})", R"({"x":1.0})", true},
        {R"({"op":"eq","field":"x","value":1})", R"({"x":"1"})", false},
        {R"({"op":"eq","value":"v"})", R"({"":"v"})", true},
        {R"({"op":"eq","field":"x","value":["a","b"]})", R"({"x":["b","a"]})", false},
        {R"({"op":"eq","field":"x","value":{"a":1,"b":2}})", R"({"x":{"b":2,"a":1}})", true},
        // Field names and texts match canonically.
        {R"({"op":"eq","field":")" + composedE + R"(","value":")" + composedE + R"("})",
         R"({")" + decomposedE + R"(":")" + decomposedE + R"("})", true},
        {R"({"op":"in","field":"x"})", R"({"x":null})", false},
        {R"({"op":"in","field":"x","values":[null,"a"]})", R"({})", true},
        {R"({"op":"in","field":"x","values":[null,"a"]})", R"({"x":"a"})", true},
        {R"({"op":"in","field":"x","values":[null,"a"]})", R"({"x":"b"})", false},
        {R"({"op":"in","field":"x","values":[]})", R"({})", false},
        {R"({"op":"all"})", R"({})", false},
        {R"({"op":"all","conditions":[]})", R"({})", true},
        {R"({"op":"all","conditions":[{"op":"eq","field":"a","value":1},{"op":"eq","field":"b"}]})",
         R"({"a":1})", true},
        {R"({"op":"all","conditions":[{"op":"eq","field":"a","value":1},{"op":"eq","field":"b"}]})",
         R"({"a":1,"b":2})", false},
        {R"({"op":"any","conditions":[]})", R"({})", false},
        {R"({"op":"any"})", R"({})", false},
        {R"({"op":"any","conditions":[{"op":"eq","field":"a","value":1},{"op":"eq","field":"b"}]})",
         R"({"a":2,"b":2})", false},
        {R"({"op":"any","conditions":[{"op":"eq","field":"a","value":1},{"op":"eq","field":"b"}]})",
         R"({"a":2})", true},
        {R"({"op":"not","conditions":[{"op":"eq","field":"a","value":1}]})", R"({"a":2})", true},
        {R"({"op":"not","conditions":[{"op":"eq","field":"a","value":1}]})", R"({"a":1})", false},
        {R"({"op":"not","conditions":[{"op":"eq","field":"a"},{"op":"eq","field":"b"}]})",
         R"({"a":1})", false},
        {R"({"op":"not","conditions":[]})", R"({})", false},
        {R"({"op":"EQ","field":"x"})", R"({})", false},
        {R"({"op":"ne","field":"x","value":1})", R"({})", false},
    };
    for (const Case& c : cases) {
        // Decoding has to succeed for every row, including those with unknown operators; a row
        // expecting false must get it from matches() and not from an exception.
        auto condition = json::decode<InteractionCondition>(c.condition);
        EXPECT_EQ(condition.matches(readAnswers(c.answers)), c.matches)
            << c.condition << " with " << c.answers;
    }
}

TEST(InteractionCondition, ReadsNullAsAbsentAndComparesMemberByMember) {
    auto withNull = json::decode<InteractionCondition>(
        R"({"op":"eq","field":"x","value":null,"values":null,"conditions":null,"other":1})");
    auto bare = json::decode<InteractionCondition>(R"({"op":"eq","field":"x"})");
    EXPECT_EQ(withNull, bare);
    // Null members and the unknown member "other" leave no trace, so encoding gives the short form
    // again.
    EXPECT_EQ(json::encode(withNull), R"({"op":"eq","field":"x"})");
    EXPECT_NE(bare, json::decode<InteractionCondition>(R"({"op":"eq"})"));
    EXPECT_EQ(json::decode<InteractionCondition>(R"({"op":"eq","field":")" + composedE + "\"}"),
              json::decode<InteractionCondition>(R"({"op":"eq","field":")" + decomposedE + "\"}"));
    // Operands an operator does not read are still carried.
    auto carried =
        json::decode<InteractionCondition>(R"({"op":"not","values":[1],"conditions":[]})");
    // An empty list is kept and written out, unlike a null one, because the operators treat an
    // empty list and an absent list differently.
    EXPECT_EQ(json::encode(carried), R"({"op":"not","values":[1],"conditions":[]})");

    // The operator is the one required member here, and it must be a string.
    EXPECT_THROW(json::decode<InteractionCondition>(R"({"field":"x"})"), json::DecodeError);
    EXPECT_THROW(json::decode<InteractionCondition>(R"({"op":1})"), json::DecodeError);
}

TEST(InteractionCondition, BadOrTooDeepInputFailsTheWholeDocument) {
    const std::string document =
        R"({"schemaVersion":1,"title":"t","body":{"type":"stack","id":"root",)"
        R"("visibleWhen":{"op":"all","conditions":[{"op":"eq"},2]}}})";
    // The exception is caught by hand because the test needs its path. The first condition is
    // valid, so the path must count to index 1, where the number 2 stands.
    try {
        json::decode<InteractionDocument>(document);
        FAIL() << "a number among the conditions was read";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.path(), "body.visibleWhen.conditions[1]");
    }

    // The brackets balance, so it is the depth of 100000 arrays that is put to the test and not a
    // missing bracket.
    std::string deepArrays = R"({"type":"toggle","label":"l","initial":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_THROW(json::decode<InteractionField>(deepArrays), json::DecodeError);

    // Each round opens an object and an array, so the text nests two JSON levels per condition. A
    // decoder that recursed without a limit could exhaust the stack instead of throwing.
    std::string deepNot;
    for (int i = 0; i < 100000; ++i)
        deepNot += R"({"op":"not","conditions":[)";
    deepNot += R"({"op":"eq"})";
    for (int i = 0; i < 100000; ++i)
        deepNot += "]}";
    EXPECT_THROW(json::decode<InteractionCondition>(deepNot), json::DecodeError);
}

}  // namespace
}  // namespace corvane::core
