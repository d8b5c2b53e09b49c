// The host's interaction documents (transport) and the shared model's (core) read each other's
// JSON: what one side writes the other decodes to the same document, and both accept it.
#include <gtest/gtest.h>

#include <string>

#include "corvane/core/interaction_document.hpp"
#include "corvane/core/interaction_snapshot.hpp"
#include "corvane/core/interaction_submission.hpp"
#include "corvane/transport/delivery_documents.hpp"
#include "corvane/transport/delivery_interactions.hpp"

namespace corvane::core::delivery_documents_test {
namespace {

// Adjacent raw strings join with nothing between them, so each piece must carry its own commas and
// brackets. Keep the references matched when editing: an input names a defined field, the actions
// component lists defined actions, and "next" steps to "one", a child of "s". The first entry is
// used again as documents[0] by the snapshot test, so it must stay first.
const std::string documents[] = {
    // Fields of every type, a disclosure with a condition, steps, and each kind of action.
    R"({"schemaVersion":1,"title":"Release","validFor":"2h","presentation":{"preferred":"app"},)"
    R"("fields":{"env":{"type":"choice","label":"Env","required":true,"selection":"single",)"
    R"("options":[{"id":"prod","label":"Production","detail":"live"},{"id":"test","label":"Test"}]},)"
    R"("note":{"type":"text","label":"Note","multiline":true,"minLength":1,"maxLength":80,)"
    R"("placeholder":"Why?","initial":"ok"},"count":{"type":"number","label":"Count","minimum":1,)"
    R"("maximum":9},"level":{"type":"range","label":"Level","minimum":0,"maximum":10},)"
    R"("more":{"type":"toggle","label":"More","help":"Show the rest"}},)"
    R"("body":{"type":"stack","id":"root","spacing":"compact","children":[)"
    R"({"type":"markdown","id":"m","text":"**Ship?**"},{"type":"input","id":"i1","field":"env"},)"
    R"({"type":"disclosure","id":"d","title":"More","visibleWhen":{"op":"eq","field":"more",)"
    R"("value":true},"children":[{"type":"input","id":"i2","field":"note"},)"
    R"({"type":"input","id":"i3","field":"count"},{"type":"input","id":"i4","field":"level"}]},)"
    R"({"type":"input","id":"i5","field":"more"},{"type":"progress","id":"p","value":2,"total":4},)"
    R"({"type":"steps","id":"s","children":[{"type":"text","id":"one","text":"First"}]},)"
    R"({"type":"table","id":"t","rows":[["a","b"]]},{"type":"list","id":"l","items":["x"]},)"
    R"({"type":"actions","id":"a","actions":["go","open","next","later"]}]},)"
    R"("actions":{"go":{"type":"submit","label":"Go","role":"primary","fields":["env","note"],)"
    R"("enabledWhen":{"op":"in","field":"env","values":["prod","test"]}},)"
    R"("open":{"type":"open","label":"Open","destination":{"type":"url","url":"https://e.com/a"}},)"
    R"("next":{"type":"step","label":"Next","step":"one"},)"
    R"("later":{"type":"dismiss","label":"Later","role":"destructive"}}})",
    // The least a document holds.
    R"({"schemaVersion":1,"title":"Hello","body":{"type":"text","id":"t","text":"Done"}})",
};

TEST(DeliveryDocuments, BothSidesReadWhatTheOtherWrites) {
    for (const std::string& text : documents) {
        // The host side has its own strict decoder, while the shared side goes through
        // json::decode. Both start from the same literal, so at this point neither depends on the
        // other's writer.
        const auto host = transport::InteractionDocument::decodeStrictly(text);
        EXPECT_NO_THROW(host.validate()) << text;
        const auto shared = json::decode<InteractionDocument>(text);
        EXPECT_NO_THROW(shared.validate("en")) << text;

        // The host's text read by the shared model and written back comes home unchanged (the
        // host always writes "presentation", which the shared model keeps as present).
        const auto sharedFromHost = json::decode<InteractionDocument>(json::encode(host));
        EXPECT_NO_THROW(sharedFromHost.validate("en")) << text;
        // Comparing decoded documents, not text, keeps member order and spacing out of the result.
        EXPECT_EQ(transport::InteractionDocument::decodeStrictly(json::encode(sharedFromHost)),
                  host)
            << text;
        // The shared model's text read by the host.
        const auto hostFromShared =
            transport::InteractionDocument::decodeStrictly(json::encode(shared));
        // This leg starts from the literal as the shared model read it, not from the host's
        // output. With the second document it covers a text where "presentation" is missing, and
        // the host must still arrive at an equal document.
        EXPECT_EQ(hostFromShared, host) << text;
    }
}

TEST(DeliveryDocuments, SnapshotsSubmissionsAndResponsesCrossTheSides) {
    transport::InteractionSnapshot snapshot;
    // Most members get a value of their own, so two of them swapped by a writer or reader would
    // show. sessionID stays at its default, which the check on the shared copy relies on.
    snapshot.replyTo = transport::InteractionReplyTo{"terminal", "conversation-1"};
    snapshot.taskState = "watching";
    snapshot.id = std::string(32, 'a');
    snapshot.hostID = "pin";
    snapshot.deviceID = "phone";
    snapshot.revision = 3;
    snapshot.state = "open";
    snapshot.expiresUnix = 1700000000;
    snapshot.document = transport::InteractionDocument::decodeStrictly(documents[0]);
    snapshot.createdUnixMilliseconds = 1700000000123;
    snapshot.source = "agent";
    const auto shared = json::decode<InteractionSnapshot>(json::encode(snapshot));
    EXPECT_EQ(shared.replyTo->conversationID, "conversation-1");
    EXPECT_EQ(shared.revision, 3u);
    // The value is far above 2^32 (about 4.29 billion), so a 32-bit member anywhere on the way
    // would cut it.
    EXPECT_EQ(shared.createdUnixMilliseconds, 1700000000123);
    EXPECT_FALSE(shared.sessionID) << "an empty member is left out";
    // Reading back turns the member that was left out into the host's default again, so the whole
    // snapshot compares equal, nested document included.
    EXPECT_EQ(json::decode<transport::InteractionSnapshot>(json::encode(shared)), snapshot);

    // The phone's submission reads on the host, and the host's response on the phone.
    const std::string submission =
        R"({"interactionID":"i","responseID":"r","revision":3,"actionID":"go",)"
        R"("values":{"env":"prod","count":2},"origin":"notification"})";
    // The literal first passes through the phone's type, so the host decodes what the phone writes
    // and not the hand-written text.
    const auto hostSubmission = json::decode<transport::InteractionSubmission>(
        json::encode(json::decode<InteractionSubmission>(submission)));
    // Both values have to survive although one is a string and the other a number.
    EXPECT_EQ(hostSubmission.values.size(), 2u);
    EXPECT_EQ(hostSubmission.origin, "notification");
    transport::InteractionResponse response;
    response.interactionID = "i";
    response.responseID = "r";
    response.revision = 3;
    response.actionID = "go";
    // Reusing the decoded values carries the mixed types through the response as well.
    response.values = hostSubmission.values;
    response.status = "completed";
    response.outcomeText = "Deployed";
    const auto phoneResponse = json::decode<InteractionResponse>(json::encode(response));
    EXPECT_EQ(phoneResponse.outcomeText, "Deployed");
    // Full equality covers the members that have no check of their own, such as status and
    // revision.
    EXPECT_EQ(json::decode<transport::InteractionResponse>(json::encode(phoneResponse)), response);
}

}  // namespace
}  // namespace corvane::core::delivery_documents_test
