/*
 * Checks how the node, action and destination records of an interaction document are read from
 * JSON, written back and compared. One helper turns a text into its rewritten form or into the
 * path where decoding failed, so good and bad inputs share a table. The other reads two texts and
 * compares the records; its instances for different record types have one signature, which lets a
 * table mix them. One check reads a whole document to show that an error deep in its body fails it
 * with the full path.
 */
#include "corvane/core/interaction_node.hpp"

#include <gtest/gtest.h>

#include "spellings.hpp"

#include <string>

#include "corvane/core/interaction_document.hpp"

namespace corvane::core {
namespace {

using test_spellings::composedE;
using test_spellings::decomposedE;

// The text a record of type T is written as after reading `text`, or "fails at <path>".
template <class T>
std::string writtenAfterReading(const std::string& text) {
    // Only DecodeError becomes a result; another exception would leave the helper and fail the
    // test.
    try {
        return json::encode(json::decode<T>(text));
    } catch (const json::DecodeError& error) {
        return "fails at " + error.path();
    }
}

// A text that does not decode throws here, so a bad row fails the test instead of passing as
// unequal.
template <class T>
bool readAsEqual(const std::string& a, const std::string& b) {
    return json::decode<T>(a) == json::decode<T>(b);
}

TEST(InteractionNodeRecords, ReadAndWriteTheirMembers) {
    // Written in the record's own member order, so the same string serves as input and expected
    // output. The child nodes carry field and actions, members the outer node lacks.
    const std::string everyNodeMember =
        R"({"type":"grid","id":"g","title":"T","text":"x","role":"r","spacing":"compact",)"
        R"("columns":2,"children":[{"type":"input","id":"i","field":"f"},)"
        R"({"type":"actions","id":"a","actions":["send","stop"]}],"items":["one"],)"
        R"("rows":[["1","2"],[]],"value":2,"total":4.5,"visibleWhen":{"op":"eq","field":"f"}})";
    const std::string everyActionMember =
        R"({"type":"submit","label":"Go","role":"primary","fields":["f"],)"
        R"("destination":{"type":"url","url":"https://example.com/a"},"step":"s2",)"
        R"("visibleWhen":{"op":"eq","field":"f","value":1},"enabledWhen":{"op":"all"}})";
    struct Case {
        // The expected output comes first in a row and the input second.
        std::string written;  // as read and written again
        std::string text;
    };
    // Input order does not matter, since writing uses a fixed order. A null title and an unknown
    // member are dropped, while empty lists are kept. Paths count from zero: in ["a",1] the number
    // is the second item, so the error is at items[1].
    const Case nodes[] = {
        {everyNodeMember, everyNodeMember},
        // An unknown kind is only refused by the document check.
        {R"({"type":"carousel","id":"c"})", R"({"type":"carousel","id":"c"})"},
        {R"({"type":"text","id":"t","actions":[],"children":[]})",
         R"({"actions":[],"children":[],"id":"t","type":"text"})"},
        {R"({"type":"text","id":"t"})", R"({"type":"text","id":"t","title":null,"extra":[1]})"},
        {"fails at id", R"({"type":"text"})"},
        {"fails at type", R"({"id":"t","type":null})"},
        {"fails at columns", R"({"type":"grid","id":"g","columns":2.5})"},
        {"fails at columns", R"({"type":"grid","id":"g","columns":"2"})"},
        {"fails at value", R"({"type":"progress","id":"p","value":"2"})"},
        {"fails at items[1]", R"({"type":"list","id":"l","items":["a",1]})"},
        {"fails at rows[0][0]", R"({"type":"table","id":"t","rows":[[true]]})"},
        {"fails at children[0].id", R"({"type":"stack","id":"s","children":[{"type":"text"}]})"},
        {"fails at visibleWhen.op", R"({"type":"text","id":"t","visibleWhen":{"field":"f"}})"},
    };
    for (const Case& c : nodes)
        EXPECT_EQ(writtenAfterReading<InteractionNode>(c.text), c.written) << c.text;
    // The integer 2 in the text equals 2.0 here, and the first row has shown that it is written
    // back without a decimal point.
    EXPECT_EQ(json::decode<InteractionNode>(everyNodeMember).value, 2.0);

    // A type and a label are enough for an action. A missing label fails by name, a fields member
    // that is no list fails at the member itself, and an empty destination fails inside it, at
    // destination.type.
    const Case actions[] = {
        // Nothing in the record ties the members to the action's type.
        {everyActionMember, everyActionMember},
        {R"({"type":"dismiss","label":"Close"})", R"({"label":"Close","type":"dismiss"})"},
        {"fails at label", R"({"type":"dismiss"})"},
        {"fails at fields", R"({"type":"submit","label":"Go","fields":"f"})"},
        {"fails at destination.type", R"({"type":"open","label":"Go","destination":{}})"},
    };
    for (const Case& c : actions)
        EXPECT_EQ(writtenAfterReading<InteractionAction>(c.text), c.written) << c.text;

    // Null url and id are dropped like absent ones, but a url of the wrong kind is an error and
    // not treated as absent.
    const Case destinations[] = {
        {R"({"type":"presentation","id":"0b4f"})", R"({"id":"0b4f","type":"presentation"})"},
        {R"({"type":"session"})", R"({"type":"session","url":null,"id":null})"},
        {"fails at url", R"({"type":"url","url":5})"},
    };
    for (const Case& c : destinations)
        EXPECT_EQ(writtenAfterReading<InteractionDestination>(c.text), c.written) << c.text;

    // A component that does not read fails the whole document.
    EXPECT_EQ(writtenAfterReading<InteractionDocument>(
                  R"({"schemaVersion":1,"title":"T","body":{"type":"stack","id":"s",)"
                  R"("children":[{"id":"x"}]}})"),
              "fails at body.children[0].type");
}

TEST(InteractionNodeRecords, CompareNamesCanonicallyAndWordsExactly) {
    const std::string e1 = composedE;
    const std::string e2 = decomposedE;
    struct Case {
        // Points to an instance of readAsEqual, so the row chooses the record type.
        bool (*compare)(const std::string&, const std::string&);
        std::string a;
        std::string b;
        bool equal;
    };
    // Node ids, field names, action names and step names match in both spellings of é, also inside
    // lists and child nodes. Order in lists counts, as does case, even in an id: t and T differ.
    // An empty actions list is not equal to a missing one. The order of members in the text has no
    // effect.
    const Case cases[] = {
        {readAsEqual<InteractionNode>, R"({"type":"text","id":")" + e1 + R"("})",
         R"({"id":")" + e2 + R"(","type":"text"})", true},
        {readAsEqual<InteractionNode>, R"({"type":"input","id":"i","field":")" + e1 + R"("})",
         R"({"type":"input","id":"i","field":")" + e2 + R"("})", true},
        {readAsEqual<InteractionNode>,
         R"({"type":"actions","id":"a","actions":["x",")" + e1 + R"("]})",
         R"({"type":"actions","id":"a","actions":["x",")" + e2 + R"("]})", true},
        {readAsEqual<InteractionNode>,
         R"({"type":"stack","id":"s","children":[{"type":"text","id":")" + e1 + R"("}]})",
         R"({"type":"stack","id":"s","children":[{"type":"text","id":")" + e2 + R"("}]})", true},
        {readAsEqual<InteractionNode>,
         R"({"type":"stack","id":"s","children":[{"type":"text","id":"a"},{"type":"text","id":"b"}]})",
         R"({"type":"stack","id":"s","children":[{"type":"text","id":"b"},{"type":"text","id":"a"}]})",
         false},
        {readAsEqual<InteractionNode>, R"({"type":"actions","id":"a","actions":["x","y"]})",
         R"({"type":"actions","id":"a","actions":["y","x"]})", false},
        {readAsEqual<InteractionNode>, R"({"type":"text","id":"t"})", R"({"type":"Text","id":"t"})",
         false},
        {readAsEqual<InteractionNode>, R"({"type":"text","id":"t"})", R"({"type":"text","id":"T"})",
         false},
        {readAsEqual<InteractionNode>, R"({"type":"text","id":"t","actions":[]})",
         R"({"type":"text","id":"t"})", false},
        {readAsEqual<InteractionNode>, R"({"type":"text","id":"t","visibleWhen":{"op":"all"}})",
         R"({"type":"text","id":"t","visibleWhen":{"op":"any"}})", false},
        {readAsEqual<InteractionNode>, R"({"type":"grid","id":"g","columns":2})",
         R"({"type":"grid","id":"g","columns":3})", false},
        {readAsEqual<InteractionAction>,
         R"({"type":"submit","label":"Go","fields":["a",")" + e1 + R"("]})",
         R"({"fields":["a",")" + e2 + R"("],"label":"Go","type":"submit"})", true},
        {readAsEqual<InteractionAction>, R"({"type":"step","label":"Next","step":")" + e1 + R"("})",
         R"({"type":"step","label":"Next","step":")" + e2 + R"("})", true},
        {readAsEqual<InteractionAction>, R"({"type":"submit","label":"Go","fields":["a","b"]})",
         R"({"type":"submit","label":"Go","fields":["b","a"]})", false},
        {readAsEqual<InteractionAction>, R"({"type":"submit","label":"Go"})",
         R"({"type":"Submit","label":"Go"})", false},
        {readAsEqual<InteractionAction>, R"({"type":"submit","label":"Go","role":"primary"})",
         R"({"type":"submit","label":"Go","role":"Primary"})", false},
        {readAsEqual<InteractionAction>,
         R"({"type":"open","label":"Go","destination":{"type":"url","url":"https://a"}})",
         R"({"type":"open","label":"Go","destination":{"type":"url","url":"https://b"}})", false},
        {readAsEqual<InteractionDestination>, R"({"type":"artifact","id":"c1"})",
         R"({"id":"c1","type":"artifact","url":null})", true},
        {readAsEqual<InteractionDestination>, R"({"type":"artifact","id":"c1"})",
         R"({"type":"Artifact","id":"c1"})", false},
        {readAsEqual<InteractionDestination>, R"({"type":"artifact","id":"c1"})",
         R"({"type":"artifact"})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.compare(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Comparing in both directions catches an equality that looks at the members of one side,
        // such as an id that is present in one destination and absent in the other.
        EXPECT_EQ(c.compare(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace corvane::core
