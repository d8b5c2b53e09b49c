/*
 * Checks what a document answers about itself: whether it is valid, which fields are visible, what
 * blocks an action, which starting answers apply and which options can be offered as shortcuts.
 * Small helpers build JSON text and decode it, and members are then changed directly where that
 * isolates a case or text cannot express it. The answers build on each other: visibility decides
 * which field errors count, and a field error can keep an option from being offered.
 */
#include "corvane/core/interaction_document.hpp"

#include <gtest/gtest.h>

#include "spellings.hpp"

#include <cmath>
#include <string>

#include "python.hpp"

namespace corvane::core {
namespace {

using test_spellings::composedE;
using test_spellings::decomposedE;

// A document around a body, with optional field and action maps (JSON objects).
std::string documentJson(const std::string& body, const std::string& fields = "",
                         const std::string& actions = "", const std::string& title = "Pick") {
    // The arguments are pasted in as they are, so they must be valid JSON pieces and the title
    // already escaped. An empty map argument leaves the member out entirely, which is not the same
    // as writing an empty object.
    std::string out = R"({"schemaVersion":1,"title":")" + title + R"(")";
    if (!fields.empty()) out += R"(,"fields":)" + fields;
    out += R"(,"body":)" + body;
    if (!actions.empty()) out += R"(,"actions":)" + actions;
    return out + "}";
}

InteractionDocument readDocument(const std::string& text) {
    return json::decode<InteractionDocument>(text);
}

// The message validate() refuses the document with; none when it passes.
std::optional<std::string> refusal(const InteractionDocument& document) {
    // Also checks the shape of the failure, so a caller need only compare the sentence. An
    // exception of another type is not caught and fails the test. The locale matters to the text:
    // it gives the "1,000" in a number message.
    try {
        document.validate("en_US");
    } catch (const InteractionFailure& failure) {
        EXPECT_EQ(failure.code, "invalid_document");
        EXPECT_FALSE(failure.pointer);
        EXPECT_EQ(std::string(failure.what()), failure.message);
        return failure.message;
    }
    return std::nullopt;
}

InteractionNode nestedStacks(int count) {
    // Starts with the innermost node and wraps it from the inside out: a count of 3 makes s2, puts
    // it in s1, then that in s0. The ids differ, so a refusal cannot come from a repeated one. The
    // count must be at least 1.
    InteractionNode node;
    node.type = "stack";
    node.id = "s" + std::to_string(count - 1);
    for (int level = count - 2; level >= 0; --level) {
        InteractionNode parent;
        parent.type = "stack";
        parent.id = "s" + std::to_string(level);
        parent.children = std::vector<InteractionNode>{std::move(node)};
        node = std::move(parent);
    }
    return node;
}

const std::string textField = R"({"type":"text","label":"Name"})";
const std::string submitAction = R"({"type":"submit","label":"Send"})";

TEST(InteractionDocument, ValidateRefusesWithOneSentencePerFault) {
    const std::string unsupported = "This interaction contains unsupported or repeated components.";
    const std::string placement = "Inputs and actions need native placement.";
    struct Case {
        std::string document;
        // An empty optional means the document has to be accepted.
        std::optional<std::string> message;
    };
    // The repeated id x sits at two depths, so ids must be unique in the whole tree and not just
    // among siblings. composedE and decomposedE count as the same name: they collide as ids, and
    // one finds a field defined under the other. An input without a field is looked up under the
    // empty name: it fails when only "name" is defined and passes when "" is. On a layout, an
    // empty actions list counts as none, but an empty field name still counts as a field.
    const Case cases[] = {
        {documentJson(R"({"type":"text","id":"t"})"), std::nullopt},
        {R"({"schemaVersion":2,"title":"t","body":{"type":"text","id":"t"}})",
         "Unsupported or invalid interaction document."},
        {documentJson(R"({"type":"text","id":"t"})", "", "", ""),
         "Unsupported or invalid interaction document."},
        {documentJson(R"({"type":"stack","id":"a","children":[{"type":"row","id":"b","children":)"
                      R"([{"type":"text","id":"x"}]},{"type":"text","id":"x"}]})"),
         unsupported},
        {documentJson(R"({"type":"stack","id":")" + composedE +
                      R"(","children":[{"type":"text","id":")" + decomposedE + R"("}]})"),
         unsupported},
        {documentJson(R"({"type":"text","id":""})"), unsupported},
        {documentJson(R"({"type":"carousel","id":"c"})"), unsupported},
        {documentJson(R"({"type":"Stack","id":"c"})"), unsupported},
        {documentJson(R"({"type":"text","id":"t","children":[{"type":"text","id":"u"}]})"),
         "A non-layout component cannot contain fields or actions."},
        {documentJson(R"({"type":"text","id":"t","children":[]})"), std::nullopt},
        {documentJson(R"({"type":"stack","id":"s","field":""})", R"({"":)" + textField + "}"),
         placement},
        {documentJson(R"({"type":"section","id":"s","actions":["go"]})", "",
                      R"({"go":)" + submitAction + "}"),
         placement},
        {documentJson(R"({"type":"stack","id":"s","actions":[]})"), std::nullopt},
        {documentJson(R"({"type":"actions","id":"a","actions":[]})"), std::nullopt},
        {documentJson(R"({"type":"input","id":"i","field":"name"})"),
         "A field definition is missing."},
        {documentJson(R"({"type":"input","id":"i","field":"name"})",
                      R"({"other":)" + textField + "}"),
         "A field definition is missing."},
        {documentJson(R"({"type":"input","id":"i"})", R"({"name":)" + textField + "}"),
         "A field definition is missing."},
        {documentJson(R"({"type":"input","id":"i"})", R"({"":)" + textField + "}"), std::nullopt},
        {documentJson(R"({"type":"input","id":"i","field":")" + composedE + R"("})",
                      R"({")" + decomposedE + R"(":)" + textField + "}"),
         std::nullopt},
        {documentJson(R"({"type":"actions","id":"a","actions":["go","gone"]})", "",
                      R"({"go":)" + submitAction + "}"),
         "An action definition is missing."},
        {documentJson(R"({"type":"text","id":"t"})", R"({"when":{"type":"date","label":"l"}})"),
         "This interaction uses an unsupported field."},
        {documentJson(R"({"type":"text","id":"t"})", R"({"n":{"type":"text","label":""}})"),
         "This interaction uses an unsupported field."},
        {documentJson(R"({"type":"text","id":"t"})",
                      R"({"on":{"type":"toggle","label":"On","initial":"yes"}})"),
         "Choose on or off."},
        {documentJson(R"({"type":"text","id":"t"})",
                      R"({"n":{"type":"number","label":"N","minimum":1000,"initial":3}})"),
         "Use at least 1,000."},
        {documentJson(R"({"type":"text","id":"t"})", "", R"({"x":{"type":"close","label":"X"}})"),
         "This interaction uses an unsupported action."},
        // The tree is walked before the fields and actions are looked at.
        {documentJson(R"({"type":"text","id":""})", R"({"when":{"type":"date","label":"l"}})",
                      R"({"x":{"type":"close","label":"X"}})"),
         unsupported},
        // Fields and actions that no component places are accepted.
        {documentJson(R"({"type":"text","id":"t"})", R"({"n":)" + textField + "}",
                      R"({"go":)" + submitAction + "}"),
         std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(readDocument(c.document)), c.message) << c.document;
}

TEST(InteractionDocument, ValidateBoundsTitleAndNesting) {
    InteractionDocument document = readDocument(documentJson(R"({"type":"text","id":"t"})"));
    std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string title;
        bool passes;
    };
    std::string euros85;
    for (int i = 0; i < 85; ++i)
        euros85 += euro;
    // The limit is in bytes, not characters: 86 euro signs and 85 euro signs plus "a" are both 86
    // characters, but only the second fits, at 85 * 3 + 1 = 256. A single space passes, so the
    // title is not trimmed before the empty check.
    const Case titles[] = {{euros85 + euro, false},  // 258 bytes
                           {euros85 + "a", true},    // 256 bytes
                           {euros85 + "ab", false},  // 257 bytes
                           {" ", true},
                           {"", false}};
    for (const Case& c : titles) {
        document.title = c.title;
        EXPECT_EQ(refusal(document), c.passes ? std::nullopt
                                              : std::optional<std::string>(
                                                    "Unsupported or invalid interaction document."))
            << c.title.size() << " bytes";
    }

    // The loop ended on the empty title, which would refuse the bodies below before their nesting
    // was reached.
    document.title = "Deep";
    // Levels s0 to s32 still pass; one more is refused.
    document.body = nestedStacks(33);
    EXPECT_EQ(refusal(document), std::nullopt);
    document.body = nestedStacks(34);
    EXPECT_EQ(refusal(document), "This interaction contains unsupported or repeated components.");
    // The deeper body still reads back from its JSON form.
    EXPECT_EQ(json::decode<InteractionDocument>(json::encode(document)), document);
}

TEST(InteractionDocument, ValidateMeasuresTheCompactJsonLikePython) {
    // Texts whose escaping differs in length from their UTF-8: quotes, backslashes, control
    // characters, multi-byte letters and an emoji.
    const std::string fixture = "quote\" back\\slash \n\t\r\b\f \x01\x1F \x7F / " + composedE +
                                decomposedE + " \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8";
    InteractionDocument document =
        readDocument(documentJson(R"({"type":"text","id":"t"})", "", "", "Size"));
    // Set on the member and not through the JSON text, so the escaping is left to the encoder.
    document.body.text = fixture;
    std::size_t base = json::encode(document).size();
    constexpr std::size_t limit = 65536;

    // Each added "a" costs one byte because it needs no escape. With a base of 300, say, 65236
    // letters bring the total to exactly 65536.
    document.body.text = fixture + std::string(limit - base, 'a');
    std::string atLimit = json::encode(document);
    ASSERT_EQ(atLimit.size(), limit);
    // The second measure must agree with the encoder's size to the byte; an escape counted
    // differently would shift it.
    EXPECT_EQ(testing::pythonCompactLength(atLimit), limit);
    EXPECT_EQ(refusal(document), std::nullopt);

    document.body.text = fixture + std::string(limit - base + 1, 'a');
    EXPECT_EQ(testing::pythonCompactLength(json::encode(document)), limit + 1);
    EXPECT_EQ(refusal(document), "This interaction exceeds the document size limit.");
    // Size is checked before the tree.
    document.body.id = "";
    *document.body.text += "a";
    // The empty id alone would give the sentence about components, so getting the size sentence
    // proves the order.
    EXPECT_EQ(refusal(document), "This interaction exceeds the document size limit.");
}

TEST(InteractionDocument, ValidatePassesTheWritersErrorThrough) {
    InteractionDocument document = readDocument(
        documentJson(R"({"type":"text","id":"t"})", R"({"n":{"type":"number","label":"N"}})"));
    // JSON has no form for NaN, so the value is put in after decoding. validate() encodes the
    // document to measure it, and the writer's error leaves it as it is, not turned into an
    // InteractionFailure.
    document.fields->find("n")->minimum = std::nan("");
    EXPECT_THROW(document.validate("en"), json::EncodeError);
}

// A form with a choice field "pick", a text field "note" and a submit action "send".
InteractionDocument choiceForm(const std::string& options, const std::string& extraFields = "",
                               const std::string& body = "",
                               const std::string& sendFields = R"(["pick"])") {
    // extraFields is pasted after the closing brace of "pick", so it must begin with a comma. The
    // field "note" exists only when that argument adds it.
    std::string fields =
        R"({"pick":{"type":"choice","label":"Pick","options":)" + options + "}" + extraFields + "}";
    // "other" is defined but not placed unless a body names it, and "link" is an open action, so
    // the default body places just one submit action.
    std::string actions = R"({"send":{"type":"submit","label":"Send","fields":)" + sendFields +
                          R"(},"other":{"type":"submit","label":"Other","fields":["pick"]},)"
                          R"("link":{"type":"open","label":"Open"}})";
    std::string defaultBody =
        R"({"type":"stack","id":"root","children":[{"type":"input","id":"i","field":"pick"},)"
        R"({"type":"actions","id":"a","actions":["send","link"]}]})";
    return readDocument(documentJson(body.empty() ? defaultBody : body, fields, actions));
}

const std::string threeOptions =
    R"([{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"}])";

TEST(InteractionDocument, VisibleFieldsFollowComponentsAndFields) {
    InteractionDocument document = readDocument(documentJson(
        R"({"type":"stack","id":"root","children":[)"
        R"({"type":"input","id":"i1","field":"shown"},)"
        R"({"type":"input","id":"i2","field":"own"},)"
        R"({"type":"section","id":"s","visibleWhen":{"op":"eq","field":"open","value":true},)"
        R"("children":[{"type":"input","id":"i3","field":"inside"}]},)"
        R"({"type":"input","id":"i4","field":"undefined"}]})",
        R"({"shown":{"type":"text","label":"S"},)"
        R"("own":{"type":"text","label":"O","visibleWhen":{"op":"eq","field":"mode","value":"x"}},)"
        R"("inside":{"type":"text","label":"I","required":true}})"));

    // Without answers both conditions fail: "own" is hidden by its definition and "inside" by the
    // section around it. "undefined" counts as visible, since it has a component and no definition
    // that could hide it.
    unicode::CanonicalSet visible = document.visibleFields({});
    EXPECT_TRUE(visible.contains("shown"));
    EXPECT_FALSE(visible.contains("own"));
    EXPECT_FALSE(visible.contains("inside"));
    EXPECT_TRUE(visible.contains("undefined"));
    EXPECT_EQ(visible.size(), 2u);

    // Neither "open" nor "mode" is a defined field, so conditions read the answers directly by
    // name.
    auto answers = json::decode<InteractionValues>(R"({"open":true,"mode":"x"})");
    visible = document.visibleFields(answers);
    EXPECT_TRUE(visible.contains("own"));
    EXPECT_TRUE(visible.contains("inside"));
}

TEST(InteractionDocument, FieldErrorsBlockOnlyVisibleFieldsOfASubmitAction) {
    InteractionDocument document = readDocument(documentJson(
        R"({"type":"stack","id":"root","children":[{"type":"input","id":"i1","field":"name"},)"
        R"({"type":"section","id":"s","visibleWhen":{"op":"eq","field":"more","value":true},)"
        R"("children":[{"type":"input","id":"i2","field":"detail"}]},)"
        R"({"type":"actions","id":"a","actions":["send","link"]}]})",
        R"({"name":{"type":"text","label":"N","required":true},)"
        R"("detail":{"type":"text","label":"D","required":true}})",
        R"({"send":{"type":"submit","label":"S","fields":["name","detail","unknown"]},)"
        R"("link":{"type":"open","label":"O","fields":["name"]}})"));

    // Of the three listed fields only "name" reports: "detail" sits in a hidden section, and
    // "unknown" has neither a component nor a definition.
    InteractionFieldErrors errors = document.fieldErrors("send", {}, "en");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(*errors.find("name"), "A value is required.");
    // An open action is not held back by the fields it lists, and an action name that is not
    // defined gives no errors either.
    EXPECT_TRUE(document.fieldErrors("link", {}, "en").empty());
    EXPECT_TRUE(document.fieldErrors("missing", {}, "en").empty());

    // Answering "more" shows the section, so the required "detail" now blocks while "name" is
    // satisfied.
    auto answers = json::decode<InteractionValues>(R"({"name":"Ann","more":true})");
    errors = document.fieldErrors("send", answers, "en");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(*errors.find("detail"), "A value is required.");
}

TEST(InteractionDocument, InitialValuesTakeEachFieldsStartingAnswer) {
    InteractionDocument document = readDocument(documentJson(
        R"({"type":"text","id":"t"})",
        R"({"on":{"type":"toggle","label":"On"},"level":{"type":"range","label":"L","minimum":10},)"
        R"("tags":{"type":"choice","label":"T","selection":"multiple"},)"
        R"("name":{"type":"text","label":"N"},"n":{"type":"number","label":"N","initial":4}})"));
    // The toggle starts at false, the range at its minimum of 10, the multiple choice at an empty
    // list and the number at its own initial 4. "name" has nothing to start from and gets no
    // entry, not an empty string.
    EXPECT_EQ(document.initialValues(),
              json::decode<InteractionValues>(R"({"on":false,"level":10,"tags":[],"n":4})"));
    EXPECT_TRUE(readDocument(documentJson(R"({"type":"text","id":"t"})")).initialValues().empty());
}

TEST(InteractionDocument, ChoiceShortcutsOfferOneToThreeQualifyingOptions) {
    // The default form just fits: one placed submit action, three options, and a choice that
    // leaves out "selection", which counts as single. The open action "link" does not compete with
    // "send".
    auto shortcuts = choiceForm(threeOptions).choiceShortcuts({});
    ASSERT_TRUE(shortcuts);
    EXPECT_EQ(shortcuts->action, "send");
    EXPECT_EQ(shortcuts->field, "pick");
    ASSERT_EQ(shortcuts->options.size(), 3u);
    EXPECT_EQ(shortcuts->options[0].id, "a");
    EXPECT_EQ(shortcuts->options[2].id, "c");

    // The same action placed twice counts once; an option that the action's enabling
    // condition refuses does not qualify.
    std::string twice =
        R"({"type":"stack","id":"root","children":[{"type":"input","id":"i","field":"pick"},)"
        R"({"type":"actions","id":"a1","actions":["send"]},)"
        R"({"type":"actions","id":"a2","actions":["send","link"]}]})";
    InteractionDocument placedTwice = choiceForm(threeOptions, "", twice);
    // The condition is tested per option as though that one were picked: a and c are in the list,
    // b is not, so two of three remain and index 1 is c.
    placedTwice.actions->find("send")->enabledWhen =
        json::decode<InteractionCondition>(R"({"op":"in","field":"pick","values":["a","c"]})");
    shortcuts = placedTwice.choiceShortcuts({});
    ASSERT_TRUE(shortcuts);
    ASSERT_EQ(shortcuts->options.size(), 2u);
    EXPECT_EQ(shortcuts->options[1].id, "c");
}

TEST(InteractionDocument, ChoiceShortcutsNeedOneSubmitActionAndOneSingleChoice) {
    const std::string fourOptions =
        R"([{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"},)"
        R"({"id":"d","label":"D"}])";
    const std::string twoSubmits =
        R"({"type":"stack","id":"root","children":[{"type":"input","id":"i","field":"pick"},)"
        R"({"type":"actions","id":"a","actions":["send","other"]}]})";
    // No answer is given for "never", so the steps component is hidden, yet it still rules the
    // shortcuts out.
    const std::string withSteps =
        R"({"type":"stack","id":"root","children":[{"type":"input","id":"i","field":"pick"},)"
        R"({"type":"steps","id":"st","visibleWhen":{"op":"eq","field":"never","value":1}},)"
        R"({"type":"actions","id":"a","actions":["send"]}]})";
    // Here hiding does count: "send" is placed only in a hidden component, which leaves no submit
    // action to offer.
    const std::string hiddenActions =
        R"({"type":"stack","id":"root","children":[{"type":"input","id":"i","field":"pick"},)"
        R"({"type":"actions","id":"a","actions":["send"],)"
        R"("visibleWhen":{"op":"eq","field":"never","value":1}}]})";
    struct Case {
        std::string_view why;
        InteractionDocument document;
    };
    InteractionDocument multiple = choiceForm(threeOptions);
    multiple.fields->find("pick")->selection = "multiple";
    const std::string withNote =
        R"({"type":"stack","id":"root","children":[{"type":"input","id":"i","field":"pick"},)"
        R"({"type":"input","id":"n","field":"note"},{"type":"actions","id":"a","actions":["send"]}]})";
    // "note" is visible, required and listed by "send", so picking an option still leaves an error
    // and no option qualifies.
    InteractionDocument requiredNote =
        choiceForm(threeOptions, R"(,"note":{"type":"text","label":"N","required":true})", withNote,
                   R"(["pick","note"])");
    // Four options give no shortcuts at all, not the first three. Listing the choice twice in one
    // action also refuses it, unlike the same action placed twice, which counts once.
    const Case cases[] = {
        {"two submit actions", choiceForm(threeOptions, "", twoSubmits)},
        {"a hidden steps component on the walk", choiceForm(threeOptions, "", withSteps)},
        {"no visible submit action", choiceForm(threeOptions, "", hiddenActions)},
        {"a multiple choice", multiple},
        {"four qualifying options", choiceForm(fourOptions)},
        {"the choice listed twice", choiceForm(threeOptions, "", "", R"(["pick","pick"])")},
        {"no options", choiceForm("[]")},
        {"another field blocks every option", requiredNote},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(c.document.choiceShortcuts({})) << c.why;
    // Once the other field is answered, every option qualifies again.
    auto noted = requiredNote.choiceShortcuts(json::decode<InteractionValues>(R"({"note":"x"})"));
    // Shortcuts are worked out from the answers passed in, so the same unchanged document goes
    // from none to three.
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->options.size(), 3u);
}

}  // namespace
}  // namespace corvane::core
