/*
 * Checks which answer a form field starts with, which sentence its validator gives for an answer,
 * and how strictly the field itself is read from JSON. The first two tests are tables: a loop
 * decodes the field text and, where there is one, the answer text, then compares the outcome with
 * the row. A row that does not decode therefore throws and fails the test. Two non-finite numbers,
 * which JSON cannot spell, are built directly. The last test covers null, unknown, missing and
 * mistyped members.
 */
#include "corvane/core/interaction_field.hpp"

#include <gtest/gtest.h>

#include "spellings.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace corvane::core {
namespace {

using test_spellings::composedE;
using test_spellings::decomposedE;

InteractionField readField(std::string_view text) {
    return json::decode<InteractionField>(text);
}

// The text "null" gives an optional that holds a null value, which is not the same as an empty
// optional; the validation rows use both.
std::optional<InteractionValue> answer(std::string_view text) {
    return json::decode<InteractionValue>(text);
}

TEST(InteractionField, StartsWithTheAnswerOfItsType) {
    struct Case {
        std::string_view field;
        // JSON of the expected starting answer; none means the field starts without an answer.
        std::optional<std::string_view> initial;
    };
    // A range with minimum 10 starts at 10, while a number with the same minimum starts empty.
    // Selection words match exactly: "multiple" starts as an empty list, "Multiple" has no
    // starting answer.
    const Case cases[] = {
        {R"({"type":"toggle","label":"l"})", "false"},
        {R"({"type":"toggle","label":"l","initial":true})", "true"},
        {R"({"type":"range","label":"l","minimum":10})", "10"},
        {R"({"type":"range","label":"l"})", std::nullopt},
        {R"({"type":"number","label":"l","minimum":10})", std::nullopt},
        {R"({"type":"text","label":"l"})", std::nullopt},
        {R"({"type":"choice","label":"l","selection":"multiple"})", "[]"},
        {R"({"type":"choice","label":"l","selection":"Multiple"})", std::nullopt},
        {R"({"type":"choice","label":"l"})", std::nullopt},
        // An initial value is returned whatever the type says.
        {R"({"type":"toggle","label":"l","initial":"yes"})", R"("yes")"},
        {R"({"type":"date","label":"l"})", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<InteractionValue> expected;
        if (c.initial) expected = answer(*c.initial);
        EXPECT_EQ(readField(c.field).initialValue(), expected) << c.field;
    }
}

TEST(InteractionField, ChecksAnswersWithTheUsersSentences) {
    struct Case {
        std::string field;
        std::optional<std::string> answer;  // JSON; none for no answer
        bool required;
        std::optional<std::string_view> message;
        // Being last with a default, it can be left out of a row. It decides the digit grouping,
        // so 1000 reads 1,000 in en_US and 1.000 in de_DE.
        std::string_view locale = "en_US";
    };
    // These three bases lack the closing brace, so a row can append members before it closes the
    // object.
    const std::string text = R"({"type":"text","label":"l")";
    const std::string number = R"({"type":"number","label":"l")";
    const std::string choice = R"({"type":"choice","label":"l","options":[{"id":"a","label":"A"},)"
                               R"({"id":")" +
                               composedE + R"(","label":"E"}])";
    // Length is counted neither in UTF-8 bytes nor in visible characters: with minLength 2 the
    // decomposed é passes as two, and the composed one, though two bytes long, fails as one.
    // Option ids compare canonically, so listing both spellings picks one option twice and is
    // refused like ["a","a"]. Blank text counts as missing when an answer is required, yet an
    // empty optional text still has to meet minLength.
    const Case cases[] = {
        {text + "}", std::nullopt, false, std::nullopt},
        {text + "}", std::nullopt, true, "A value is required."},
        {text + "}", "null", true, "A value is required."},
        {R"({"type":"date","label":"l"})", "null", true, "A value is required."},
        {text + "}", "1", false, "Enter text."},
        {text + "}", R"("   ")", true, "A value is required."},
        {text + "}", R"("   ")", false, std::nullopt},
        {text + R"(,"minLength":2})", R"("")", false, "Enter at least 2 characters."},
        {text + R"(,"minLength":2})", "\"" + decomposedE + "\"", false, std::nullopt},
        {text + R"(,"minLength":2})", "\"" + composedE + "\"", false,
         "Enter at least 2 characters."},
        {text + R"(,"minLength":1000})", R"("x")", false, "Enter at least 1000 characters."},
        {text + R"(,"maxLength":1})", R"("ab")", false, "Use at most 1 characters."},
        {number + R"(,"minimum":1000})", "999", false, "Use at least 1,000."},
        {number + R"(,"minimum":1000})", "999", false, "Use at least 1.000.", "de_DE"},
        {number + R"(,"minimum":1000})", "999", false, "Use at least 1,000.", "C"},
        {number + R"(,"minimum":2.5})", "2", false, "Use at least 2.5."},
        {number + R"(,"minimum":5,"maximum":5})", "5", true, std::nullopt},
        {number + R"(,"minimum":5,"maximum":5})", "4.999", true, "Use at least 5."},
        {number + R"(,"minimum":5,"maximum":5})", "5.5", true, "Use at most 5."},
        {number + "}", R"("5")", false, "Enter a number."},
        {R"({"type":"range","label":"l","maximum":3})", "4", false, "Use at most 3."},
        {R"({"type":"toggle","label":"l"})", R"("yes")", false, "Choose on or off."},
        {R"({"type":"toggle","label":"l"})", "false", true, std::nullopt},
        {choice + "}", R"("a")", false, std::nullopt},
        {choice + "}", "\"" + decomposedE + "\"", false, std::nullopt},
        {choice + "}", R"(["a"])", false, "Choose from the available options."},
        {choice + "}", R"("b")", false, "Choose from the available options."},
        {choice + R"(,"selection":"multiple"})", R"("a")", false, "Choose from the options."},
        {choice + R"(,"selection":"multiple"})", "[]", false, std::nullopt},
        {choice + R"(,"selection":"multiple"})", "[]", true, "Choose an option."},
        {choice + R"(,"selection":"multiple"})", R"(["a",")" + composedE + R"("])", true,
         std::nullopt},
        {choice + R"(,"selection":"multiple"})", R"(["a","a"])", false,
         "Choose from the available options."},
        {choice + R"(,"selection":"multiple"})", "[\"" + composedE + "\",\"" + decomposedE + "\"]",
         false, "Choose from the available options."},
        {choice + R"(,"selection":"multiple"})", R"(["a",1])", false,
         "Choose from the available options."},
        {R"({"type":"choice","label":"l"})", R"("a")", false, "Choose from the available options."},
        {R"({"type":"choice","label":"l","selection":"multiple"})", "[]", false, std::nullopt},
        {R"({"type":"date","label":"l"})", R"("2024-01-01")", false,
         "This field needs a newer Corvane version."},
        {R"({"type":"date","label":"l"})", std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<InteractionValue> given;
        if (c.answer) given = answer(*c.answer);
        EXPECT_EQ(readField(c.field).invalidValue(given, c.required, c.locale), c.message)
            << c.field << " with " << c.answer.value_or("no answer");
    }

    InteractionField numberField = readField(number + "}");
    // Infinity and NaN are held as numbers but get the same sentence as a text would, even with no
    // bounds set on the field.
    for (double notFinite : {std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(numberField.invalidValue(InteractionValue::ofNumber(notFinite), false, "en"),
                  "Enter a number.");
}

TEST(InteractionField, ReadsItsMembersStrictly) {
    // The text mixes a null help, which reads as absent, with an unknown member, which is ignored;
    // neither comes back when the field is written.
    InteractionField field = readField(
        R"({"type":"text","label":"l","help":null,"required":true,"minLength":3,"extra":[1]})");
    EXPECT_FALSE(field.help);
    EXPECT_EQ(field.required, true);
    EXPECT_EQ(json::encode(field), R"({"type":"text","label":"l","required":true,"minLength":3})");
    // In turn these lack the type, lack the label, give a fractional length, give a text for a
    // boolean and hold an option without a label.
    for (std::string_view bad : {R"({"label":"l"})", R"({"type":"text"})",
                                 R"({"type":"text","label":"l","minLength":2.5})",
                                 R"({"type":"text","label":"l","required":"yes"})",
                                 R"({"type":"choice","label":"l","options":[{"id":"a"}]})"})
        EXPECT_THROW(readField(bad), json::DecodeError) << bad;
    // Two options whose ids differ just in the spelling of é are equal, which matches how answers
    // are looked up among the options.
    EXPECT_EQ(json::decode<InteractionOption>(R"({"id":")" + composedE + R"(","label":"x"})"),
              json::decode<InteractionOption>(R"({"id":")" + decomposedE + R"(","label":"x"})"));
}

}  // namespace
}  // namespace corvane::core
