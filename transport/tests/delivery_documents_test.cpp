// Interaction documents: strict decoding, validation, conditions and the checks of answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/transport/delivery_documents.hpp"

namespace corvane::transport::delivery_documents_test {
namespace {

// A document with the given members: `fields` and `actions` are the insides of their objects,
// `children` the insides of the root stack's children.
std::string documentJSON(std::string_view fields, std::string_view children,
                         std::string_view actions, std::string_view title = R"("Deploy?")") {
    // The arguments are pasted in as raw JSON: the title brings its own quotes, and the caller
    // writes the commas between members. Empty strings give an empty object or list. Since the
    // children sit directly in the root stack, the first one is at /document/body/children/0 in
    // the refusals below.
    return std::string(R"({"schemaVersion":1,"title":)") + std::string(title) + R"(,"fields":{)" +
           std::string(fields) + R"(},"body":{"type":"stack","id":"root","children":[)" +
           std::string(children) + R"(]},"actions":{)" + std::string(actions) + "}}";
}

// A valid document: a required choice field, a note and a submit action.
const std::string envField =
    R"("env":{"type":"choice","label":"Env","required":true,"options":[{"id":"prod","label":"Prod"},{"id":"test","label":"Test"}]})";
// The id "i1" and the field "env" are used again on purpose by cases below that add a second
// component with the same id or a second input for the same field.
const std::string envInput = R"({"type":"input","id":"i1","field":"env"})";
const std::string goActions = R"({"type":"actions","id":"a1","actions":["go"]})";
// It names the field "env", so it needs envField beside it, and goActions to place it; a case
// below leaves the placement out to get a refusal.
const std::string goAction = R"("go":{"type":"submit","label":"Go","fields":["env"]})";

// The refusal of decoding and validating `json`, or "accepted".
std::string refusalOf(const std::string& json) {
    // Decoding and validation both report an InteractionError, so one catch serves both, and the
    // joined text lets a case check code, pointer and message at once. An exception of another
    // type is not caught and fails the test.
    try {
        InteractionDocument::decodeStrictly(json).validate();
        return "accepted";
    } catch (const InteractionError& error) {
        return error.code + " " + error.pointer + " " + error.message;
    }
}

// Encoding must give JSON that the strict decoder accepts again, so it may not add members that
// the decoder does not know.
TEST(InteractionDocuments, AValidDocumentPassesAndSurvivesEncoding) {
    const std::string json = documentJSON(envField, envInput + "," + goActions, goAction);
    const InteractionDocument document = InteractionDocument::decodeStrictly(json);
    EXPECT_NO_THROW(document.validate());
    EXPECT_TRUE(document.hasSubmitAction());
    EXPECT_EQ(InteractionDocument::decodeStrictly(json::encode(document)), document);
}

TEST(InteractionDocuments, StrictDecodingRefusals) {
    // Nested arrays in a field's initial value: the field sits at depth 2, "initial" at 3.
    auto nestedInitial = [](int arrays) {
        // The document is at depth 0 and its fields at 1. The first array is therefore at depth 3,
        // the 101st at 103 and the 0 inside it at 104, which passes; one more array puts the 0 at
        // 105 and is refused. The field could not pass validation, but only decoding runs in this
        // test.
        return documentJSON(R"("n":{"type":"text","label":"N","initial":)" +
                                std::string(arrays, '[') + "0" + std::string(arrays, ']') + "}",
                            "", "");
    };
    struct Case {
        std::string json;
        std::string message;  // empty: decoding passes
    };
    // A member of the wrong type, such as the schema version "1", gets the same message as an
    // unknown member. In the malformed case 0xEF opens a three-byte UTF-8 sequence that 0xFF
    // cannot continue, so the fault is at byte 1, counted from 0. In the last case the text alone
    // has 65536 bytes, before the JSON around it.
    const Case cases[] = {
        {R"({"schemaVersion":1,"title":"a","title":"b","body":{"type":"text","id":"t"}})",
         "Duplicate JSON member"},
        {nestedInitial(101), ""},  // the innermost value at depth 104
        {nestedInitial(102), "JSON nesting exceeds the supported depth"},
        {documentJSON("", "", "") + " {}", "Unexpected trailing JSON"},
        {"\xEF\xFF" + documentJSON("", "", ""), "malformed JSON at byte 1"},
        {R"({"schemaVersion":1,"title":"a","body":{"type":"text","id":"t","colour":"red"}})",
         "Unknown member or invalid document value"},
        {R"({"schemaVersion":"1","title":"a","body":{"type":"text","id":"t"}})",
         "Unknown member or invalid document value"},
        {documentJSON("", R"({"type":"text","id":"t","text":")" + std::string(65536, 'x') + R"("})",
                      ""),
         "Document exceeds the encoded size limit"},
    };
    for (const Case& item : cases) {
        try {
            // The next line is reached only if decoding passed, so a case that expects a refusal
            // and gets none fails there instead of slipping through.
            InteractionDocument::decodeStrictly(item.json);
            EXPECT_EQ(item.message, "") << item.json.substr(0, 120);
        } catch (const InteractionError& error) {
            EXPECT_EQ(error.code, "invalid_document");
            // Decoding faults all point at the whole document, unlike validation faults, which
            // point at the member concerned.
            EXPECT_EQ(error.pointer, "/document");
            EXPECT_EQ(error.message, item.message) << item.json.substr(0, 120);
        }
    }
    // For input that breaks off, only the kind of error is fixed, not its text.
    EXPECT_THROW(InteractionDocument::decodeStrictly(R"({"title":)"), InteractionError);
}

TEST(InteractionDocuments, ValidationNamesTheFirstFault) {
    const std::string children = envInput + "," + goActions;
    // "one" is a direct child of the steps component and so a step; "deep" has an id too but lies
    // a level lower, inside the section. The two cases with a step action use this: a jump to
    // "deep" is refused, a jump to "one" is accepted.
    const std::string steps =
        R"({"type":"steps","id":"s","children":[{"type":"section","id":"one","children":[{"type":"text","id":"deep"}]}]})";
    struct Case {
        std::string json;
        std::string refusal;
    };
    // Pointers escape field names, so "a/b~" appears as a~1b~0. Faults in a condition are placed
    // directly under the action, without naming visibleWhen: the operand of "all" is found at
    // /document/actions/go/conditions/0/op. A missing schema version is refused like an
    // unsupported one. Progress may leave out both value and total, but a value without a total is
    // refused.
    const Case cases[] = {
        {documentJSON(envField, children, goAction, R"("  ")"),
         "invalid_document /document/title Use a title of 1 to 256 UTF-8 bytes"},
        {R"({"schemaVersion":2,"title":"a","body":{"type":"text","id":"t"}})",
         "invalid_document /document/schemaVersion Unsupported schema version"},
        {R"({"title":"a","body":{"type":"text","id":"t"}})",
         "invalid_document /document/schemaVersion Unsupported schema version"},
        {R"({"schemaVersion":1,"body":{"type":"text","id":"t"}})",
         "invalid_document /document/title Use a title of 1 to 256 UTF-8 bytes"},
        {documentJSON(R"("a/b~":{"type":"date","label":"When"})", "", ""),
         "invalid_document /document/fields/a~1b~0/type Unsupported field type; inspect "
         "capabilities"},
        {documentJSON(R"("r":{"type":"range","label":"R","minimum":1})", "", ""),
         "invalid_document /document/fields/r A range needs minimum and maximum"},
        {documentJSON(
             R"("c":{"type":"choice","label":"C","options":[{"id":"x","label":"X"},{"id":"x","label":"Y"}]})",
             "", ""),
         "invalid_document /document/fields/c/options/1 Choices need unique IDs and visible "
         "labels"},
        {documentJSON(R"("t":{"type":"text","label":"T","maxLength":2,"initial":"abc"})", "", ""),
         "invalid_document /document/fields/t/initial Text length is outside the allowed range"},
        {documentJSON(envField, envInput + R"(,{"type":"section","id":"i1"})", ""),
         "invalid_document /document/body/children/1/id Components require unique IDs"},
        {documentJSON(envField, envInput + R"(,{"type":"input","id":"i2","field":"env"})", ""),
         "invalid_document /document/body/children/1/field Place each field once; reuse its "
         "value in conditions"},
        {documentJSON("", R"({"type":"progress","id":"p","value":1})", ""),
         "invalid_document /document/body/children/0 Progress needs a positive total and a "
         "value within it"},
        {documentJSON("", R"({"type":"progress","id":"p"})", ""), "accepted"},
        {documentJSON("", R"({"type":"text","id":"t","children":[{"type":"text","id":"u"}]})", ""),
         "invalid_document /document/body/children/0/children Only layout components can "
         "contain child components"},
        {documentJSON(
             envField, children,
             R"("go":{"type":"submit","label":"Go","fields":["env"],"visibleWhen":{"op":"eq","field":"nope"}})"),
         "invalid_document /document/actions/go/field Condition refers to an unknown field"},
        {documentJSON(
             envField, children,
             R"("go":{"type":"submit","label":"Go","visibleWhen":{"op":"not","conditions":[]}})"),
         "invalid_document /document/actions/go Invalid condition operands"},
        {documentJSON(
             envField, children,
             R"("go":{"type":"submit","label":"Go","visibleWhen":{"op":"all","conditions":[{"op":"xor"}]}})"),
         "invalid_document /document/actions/go/conditions/0/op Unsupported condition"},
        {documentJSON(envField, envInput, goAction),
         "invalid_document /document/actions/go Actions need a stable ID, visible label and "
         "placement"},
        {documentJSON("", steps + R"(,{"type":"actions","id":"a1","actions":["next"]})",
                      R"("next":{"type":"step","label":"Next","step":"deep"})"),
         "invalid_document /document/actions/next/step Unknown step"},
        {documentJSON("", steps + R"(,{"type":"actions","id":"a1","actions":["next"]})",
                      R"("next":{"type":"step","label":"Next","step":"one"})"),
         "accepted"},
        {documentJSON(
             "", R"({"type":"actions","id":"a1","actions":["o"]})",
             R"("o":{"type":"open","label":"Open","destination":{"type":"presentation","id":"0123abcd-0123-4567-89ab-0123456789ab"}})"),
         "accepted"},
        {documentJSON(
             "", R"({"type":"actions","id":"a1","actions":["o"]})",
             R"("o":{"type":"open","label":"Open","destination":{"type":"url","url":"e.com"}})"),
         "invalid_document /document/actions/o/destination Invalid open destination"},
        {documentJSON("", R"({"type":"actions","id":"a1","actions":["o"]})",
                      R"("o":{"type":"open","label":"Open","step":"x"})"),
         "invalid_document /document/actions/o Action members must match the declared effect"},
    };
    // The whole text is compared, so a change in the order of the checks shows up here as soon as
    // a document with several faults reports a different one first.
    for (const Case& item : cases)
        EXPECT_EQ(refusalOf(item.json), item.refusal) << item.json;
}

// The conditions are decoded but not validated here, so forms that validation refuses, such as
// "not" without operands or an unknown operator, reach the matcher. Both must give false rather
// than throw, and an empty "not" does not become true by negating nothing.
TEST(InteractionDocuments, ConditionsMatchByDeepEquality) {
    auto condition = [](const std::string& json) {
        // conditionMatches takes an optional condition, hence the wrapping; the empty optional is
        // tried on its own at the end.
        return std::optional(json::decode<InteractionCondition>(json));
    };
    InteractionValues values;
    values["n"] = json::MutableValue::parse("2");
    values["list"] = json::MutableValue::parse(R"(["a",{"b":1}])");
    // Numbers are compared by value, so 2 equals 2.0, also deep inside a list, while the string
    // "2" never equals the number. An "eq" without a value on a field without an answer is true:
    // absent equals absent. With no operands "all" is true and "any" is false.
    const std::pair<std::string, bool> cases[] = {
        {R"({"op":"eq","field":"n","value":2.0})", true},
        {R"({"op":"eq","field":"n","value":"2"})", false},
        {R"({"op":"eq","field":"missing"})", true},
        {R"({"op":"eq","field":"list","value":["a",{"b":1.0}]})", true},
        {R"({"op":"in","field":"n","values":[1,2]})", true},
        {R"({"op":"in","field":"n","values":[]})", false},
        {R"({"op":"all","conditions":[]})", true},
        {R"({"op":"any","conditions":[]})", false},
        {R"({"op":"not","conditions":[{"op":"eq","field":"n","value":3}]})", true},
        {R"({"op":"not","conditions":[]})", false},
        {R"({"op":"xor"})", false},
    };
    for (const auto& [json, matches] : cases)
        EXPECT_EQ(conditionMatches(condition(json), values), matches) << json;
    // A component or action that declares no condition counts as matching.
    EXPECT_TRUE(conditionMatches(std::nullopt, values));
}

TEST(InteractionDocuments, AnswersAreCheckedAgainstTheDocument) {
    // "count" is the one field with a range and is not required, so cases may leave it out.
    // "secret" is required but can only be asked for while "show" is true.
    const std::string fields =
        envField +
        R"(,"count":{"type":"number","label":"Count","minimum":1,"maximum":5},)"
        R"("tags":{"type":"choice","label":"Tags","selection":"multiple","required":true,"options":[{"id":"x","label":"X"}]},)"
        R"("secret":{"type":"text","label":"Secret","required":true},)"
        R"("show":{"type":"toggle","label":"Show"})";
    // The disclosure ties "secret" to the toggle: as long as "show" is not true, the input inside
    // it is hidden. Every other input is always visible.
    const std::string children =
        envInput +
        R"(,{"type":"input","id":"i2","field":"count"},{"type":"input","id":"i3","field":"tags"},)"
        R"({"type":"disclosure","id":"d","visibleWhen":{"op":"eq","field":"show","value":true},"children":[{"type":"input","id":"i4","field":"secret"}]},)"
        R"({"type":"actions","id":"a1","actions":["go","later"]})";
    // "go" does not list "show", so the toggle steers what is visible without being one of the
    // values handed on. "later" is declared and placed like "go", but it is a dismiss action.
    const std::string actions =
        R"("go":{"type":"submit","label":"Go","fields":["env","count","tags","secret"]},)"
        R"("later":{"type":"dismiss","label":"Later"})";
    const InteractionDocument document =
        InteractionDocument::decodeStrictly(documentJSON(fields, children, actions));
    ASSERT_NO_THROW(document.validate());

    auto answer = [&](const std::string& actionID, const std::string& submitted) {
        InteractionValues values;
        // The parsed value gets a name so that it lives for the whole loop over its members.
        const json::MutableValue parsed = json::MutableValue::parse(submitted);
        for (const auto& [key, value] : parsed.members())
            values[key] = value;
        try {
            // Each accepted value is written as key=value with a space after it, so the expected
            // text ends in a space. The values come in key order, count before env, whatever order
            // they were submitted in.
            std::string accepted;
            for (const auto& [key, value] : responseValues(actionID, values, document))
                accepted += key + "=" + value.encode() + " ";
            return accepted;
        } catch (const InteractionError& error) {
            return error.code + " " + error.pointer + " " + error.message;
        }
    };
    // The bounds are inclusive: a count of 5 passes with a maximum of 5 and 6 does not. An empty
    // list for a required multiple choice has its own message, apart from the one for a missing
    // value. A hidden field's value is dropped silently, but a key the document does not declare
    // refuses the whole answer.
    const std::pair<std::string, std::string> cases[] = {
        // The required secret sits in a hidden disclosure: neither checked nor kept.
        {R"({"env":"prod","count":5,"tags":["x"],"secret":"s"})",
         R"(count=5 env="prod" tags=["x"] )"},
        {R"({"env":"prod","count":1,"tags":["x"],"show":true})",
         "invalid_response /values/secret A value is required"},
        {R"({"env":"prod","tags":[]})", "invalid_response /values/tags Choose at least one option"},
        {R"({"env":"prod","tags":["x","x"]})",
         "invalid_response /values/tags Unknown or repeated choice"},
        {R"({"env":"prod","count":"5","tags":["x"]})",
         "invalid_response /values/count Expected a finite number"},
        {R"({"env":"prod","count":6,"tags":["x"]})",
         "invalid_response /values/count Number is outside the allowed range"},
        {R"({"tags":["x"]})", "invalid_response /values/env A value is required"},
        {R"({"env":"dev","tags":["x"]})",
         "invalid_response /values/env Unknown or repeated choice"},
        {R"({"env":"prod","tags":["x"],"a/b":1})", "invalid_response /values/a~1b Unknown field"},
    };
    for (const auto& [submitted, expected] : cases)
        EXPECT_EQ(answer("go", submitted), expected) << submitted;
    // A declared action that does not submit is refused exactly like an unknown one. The empty
    // answer also lacks the required env, yet the refusal is about the action.
    EXPECT_EQ(answer("later", "{}"), "invalid_action /actionID Unknown submit action");
    EXPECT_EQ(answer("nope", "{}"), "invalid_action /actionID Unknown submit action");
}

TEST(InteractionDocuments, AHiddenActionIsUnavailable) {
    // Two conditions guard "go": the component that places it is visible, and the action itself
    // enabled, only while "show" is true. Without values both fail.
    const std::string json = documentJSON(
        R"("show":{"type":"toggle","label":"Show"})",
        R"({"type":"input","id":"i","field":"show"},{"type":"actions","id":"a1","visibleWhen":{"op":"eq","field":"show","value":true},"actions":["go"]})",
        R"("go":{"type":"submit","label":"Go","enabledWhen":{"op":"eq","field":"show","value":true}})");
    const InteractionDocument document = InteractionDocument::decodeStrictly(json);
    ASSERT_NO_THROW(document.validate());
    InteractionValues values;
    try {
        responseValues("go", values, document);
        // Reached only if nothing was thrown; without it the test would pass when the hidden
        // action is accepted.
        ADD_FAILURE() << "a hidden action was accepted";
    } catch (const InteractionError& error) {
        EXPECT_EQ(error.message, "This action is unavailable");
    }
    // The same submitted values decide whether the action is available, so setting the toggle here
    // makes the component visible and the action enabled at once.
    values["show"] = json::MutableValue(true);
    // The result is empty because "go" lists no fields: "show" was read for the conditions but is
    // not handed on.
    EXPECT_TRUE(responseValues("go", values, document).empty());
}

TEST(InteractionDocuments, PointerTokensAndIdentifiers) {
    // The tilde has to be escaped before the slash. In the other order "a/b" would first become
    // "a~1b" and then "a~01b", which reads back as a different name.
    EXPECT_EQ(jsonPointerToken("a/b~c"), "a~1b~0c");
    // A name that already looks like an escape must stay distinct from a real slash, which is
    // written "~1".
    EXPECT_EQ(jsonPointerToken("~1"), "~01");
    EXPECT_TRUE(interactionIDValid(std::string(256, 'x')));
    EXPECT_FALSE(interactionIDValid(std::string(257, 'x')));
    EXPECT_FALSE(interactionIDValid(""));
    EXPECT_FALSE(interactionIDValid("a\nb"));
    // The explicit length of 3 keeps the NUL and the "b" in the string; without it the constructor
    // would stop at the NUL and test the plain id "a".
    EXPECT_FALSE(interactionIDValid(std::string("a\0b", 3)));
    // A lone 0xFF byte is never valid UTF-8.
    EXPECT_FALSE(interactionIDValid("\xff"));
}

}  // namespace
}  // namespace corvane::transport::delivery_documents_test
