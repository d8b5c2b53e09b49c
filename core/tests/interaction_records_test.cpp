/*
 * Checks the JSON form and the equality of the interaction records, and until when a snapshot can
 * be submitted. Fixed texts for a document, a snapshot and a response are varied by replacing a
 * piece, so a test shows just the part it is about. roundTrip reads, writes, has python3 compare
 * both texts and reads again; failurePath gives the place of a decoding error. Two tables near the
 * end run across many record types, one for repeated keys and one for the two spellings of é,
 * through function pointers that hide the type.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corvane/core/interaction_capabilities.hpp"
#include "corvane/core/interaction_result.hpp"
#include "corvane/core/interaction_snapshot.hpp"
#include "corvane/core/interaction_submission.hpp"
#include "corvane/core/notifications_exchange.hpp"
#include "corvane/platform/clock.hpp"
#include "python.hpp"
#include "spellings.hpp"

namespace corvane::core {
namespace {

// Namespace-scope strings in one source file are initialized in the order they are defined, so
// this one has to stay above the snapshots built from it.
const std::string minimalDocument =
    R"({"schemaVersion":1,"title":"Pick","body":{"type":"text","id":"t"}})";
// A snapshot with only its required members.
const std::string bareSnapshot =
    R"({"id":"i1","hostID":"h","deviceID":"d","revision":3,"state":"open","expiresUnix":0,)"
    R"("document":)" +
    minimalDocument + "}";
// Has the optional members in mixed order, the largest unsigned 64-bit revision, which a double
// could not hold exactly, and a negative expiry.
const std::string fullSnapshot =
    R"({"image":{"attachmentID":"at","keyID":"k"},"replyTo":{"mode":"terminal",)"
    R"("conversationID":"c"},"taskState":"watching","id":"i1","hostID":"h","deviceID":"d",)"
    R"("revision":18446744073709551615,"state":"answered","expiresUnix":-5,"threadID":"th",)"
    R"("document":)" +
    minimalDocument +
    R"(,"createdUnixMilliseconds":1700000000123,"source":"agent","sessionID":"s",)"
    R"("projectID":"p"})";
const std::string response =
    R"({"interactionID":"i1","responseID":"r1","revision":3,"actionID":"send",)"
    R"("values":{"a":1,"b":"x"},"deviceID":"d","origin":"app","status":"accepted",)"
    R"("acceptedUnixMilliseconds":1700000000000})";

// Reads the text as T and checks that python3 reads our written form as the same JSON.
template <class T>
T roundTrip(const std::string& text) {
    T value = json::decode<T>(text);
    std::string written = json::encode(value);
    // The written text must hold the same members as the input. A text with a null or an unknown
    // member would differ here, since those are dropped, so the tests read such texts with
    // json::decode instead.
    EXPECT_TRUE(testing::pythonReadsEqual(text, written)) << text << "\nwritten as\n" << written;
    EXPECT_EQ(json::decode<T>(written), value);
    return value;
}

// The path of the decoding error, or "(read)" when the text reads.
template <class T>
std::string failurePath(const std::string& text) {
    try {
        json::decode<T>(text);
    } catch (const json::DecodeError& error) {
        return error.path();
    }
    return "(read)";
}

// Changes the first occurrence only, so a piece that stands more than once in the text needs more
// context around it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    // This check does not stop the function. When the piece is missing, the replace below throws
    // std::out_of_range and ends the test, but the piece is in the output by then.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(InteractionSnapshot, RoundTripsAndNamesTheFailingKey) {
    InteractionSnapshot bare = roundTrip<InteractionSnapshot>(bareSnapshot);
    EXPECT_FALSE(bare.createdUnixMilliseconds || bare.source || bare.sessionID || bare.projectID ||
                 bare.threadID || bare.taskState || bare.image || bare.replyTo);
    InteractionSnapshot full = roundTrip<InteractionSnapshot>(fullSnapshot);
    EXPECT_EQ(full.revision, 18446744073709551615u);
    EXPECT_NE(full, bare);

    // A null optional member equals a missing one.
    EXPECT_EQ(json::decode<InteractionSnapshot>(
                  replaced(bareSnapshot, R"("id":"i1")", R"("id":"i1","threadID":null)")),
              bare);
    EXPECT_EQ(json::decode<InteractionReplyTarget>(R"({"mode":"result"})").conversationID,
              std::nullopt);

    struct Case {
        std::string text;
        std::string path;
    };
    // Both a wrong sign and a fraction make revision fail, though expiresUnix takes negative
    // numbers, as the full snapshot shows. To drop a member, the comma next to it goes too, so the
    // text stays valid JSON and the error is about the member. An unknown state such as "thawed"
    // reads; refusing it is left to canSubmit.
    const Case cases[] = {
        {replaced(bareSnapshot, R"("revision":3)", R"("revision":-1)"), "revision"},
        {replaced(bareSnapshot, R"("revision":3)", R"("revision":1.5)"), "revision"},
        {replaced(bareSnapshot, R"("expiresUnix":0)", R"("expiresUnix":"0")"), "expiresUnix"},
        {replaced(bareSnapshot, R"("state":"open",)", ""), "state"},
        {replaced(bareSnapshot, R"("state":"open")", R"("state":null)"), "state"},
        {replaced(bareSnapshot, R"("id":"t")", R"("id":7)"), "document.body.id"},
        {replaced(fullSnapshot, R"({"mode":"terminal",)", "{"), "replyTo.mode"},
        {replaced(bareSnapshot, R"("state":"open")", R"("state":"thawed")"), "(read)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failurePath<InteractionSnapshot>(c.text), c.path) << c.text;
}

TEST(InteractionSnapshot, CanSubmitUntilTheSecondOfExpiry) {
    ManualClock clock;
    // Cuts the time to whole seconds. The check at 1999 milliseconds holds only if the manual
    // clock starts on a full second, as a fraction at the start would carry it into the second of
    // expiry.
    auto nowUnix =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch())
            .count();
    InteractionSnapshot snapshot = json::decode<InteractionSnapshot>(bareSnapshot);
    snapshot.expiresUnix = nowUnix + 2;
    EXPECT_TRUE(snapshot.canSubmit(clock));
    clock.advance(std::chrono::milliseconds(1999));  // the last moment of the second before
    EXPECT_TRUE(snapshot.canSubmit(clock));
    // Now 2000 milliseconds have passed and the clock reads exactly nowUnix + 2, the first second
    // in which submitting is refused.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(snapshot.canSubmit(clock));
    clock.advance(std::chrono::hours(1));
    EXPECT_FALSE(snapshot.canSubmit(clock));

    // Zero means no expiry: the clock is long past it and submitting is still possible.
    snapshot.expiresUnix = 0;
    EXPECT_TRUE(snapshot.canSubmit(clock));
    // The expiry is still 0 here, so the state alone causes the refusal. The word must match
    // "open" exactly, hence "Open" is refused.
    for (std::string state : {"Open", "answered", "closed", "expired", "thawed"}) {
        snapshot.state = state;
        EXPECT_FALSE(snapshot.canSubmit(clock)) << state;
    }
}

TEST(InteractionSubmission, RoundTripsAndComparesValuesAsMaps) {
    // Lists the members in the order in which they are written, so the encoded text can be
    // compared byte for byte. The empty values object is written too, not left out.
    const std::string submission =
        R"({"interactionID":"i1","responseID":"r1","revision":3,"actionID":"send",)"
        R"("values":{},"origin":"app"})";
    InteractionSubmission empty = roundTrip<InteractionSubmission>(submission);
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(json::encode(empty), submission);
    EXPECT_EQ(failurePath<InteractionSubmission>(replaced(submission, R"(,"origin":"app")", "")),
              "origin");
    // The origin is kept as it comes; an unfamiliar word is not an error.
    EXPECT_EQ(json::decode<InteractionSubmission>(
                  replaced(submission, R"("origin":"app")", R"("origin":"carrier pigeon")"))
                  .origin,
              "carrier pigeon");

    InteractionResponse recorded = roundTrip<InteractionResponse>(response);
    EXPECT_EQ(json::encode(recorded).find("outcomeText"), std::string::npos);
    EXPECT_EQ(json::decode<InteractionResponse>(replaced(
                  response, R"("status":"accepted")", R"("status":"accepted","outcomeText":null)")),
              recorded);
    // requestDigest may stand in the text but does not come out again: the response is written as
    // if it had not been there.
    std::string withDigest =
        replaced(response, R"("status":"accepted")", R"("status":"accepted","requestDigest":"ab")");
    EXPECT_EQ(json::encode(json::decode<InteractionResponse>(withDigest)), json::encode(recorded));
    // Values compare as a map with numeric equality, so neither the order of a and b nor 1 against
    // 1.0 makes a difference.
    EXPECT_EQ(json::decode<InteractionResponse>(
                  replaced(response, R"({"a":1,"b":"x"})", R"({"b":"x","a":1.0})")),
              recorded);
    for (std::string bad : {"1.5", "\"1700000000000\""}) {
        EXPECT_EQ(failurePath<InteractionResponse>(replaced(response, "1700000000000", bad)),
                  "acceptedUnixMilliseconds");
    }
}

TEST(InteractionResult, KeepsPresentMembersOnlyAndInOrder) {
    InteractionResult empty = roundTrip<InteractionResult>("{}");
    EXPECT_EQ(empty, InteractionResult{});
    EXPECT_EQ(json::encode(empty), "{}");
    // An empty list is a present member and is written, whereas null in the next line reads as
    // absent.
    EXPECT_EQ(json::encode(roundTrip<InteractionResult>(R"({"pending":[]})")), R"({"pending":[]})");
    EXPECT_EQ(json::encode(json::decode<InteractionResult>(R"({"pending":null})")), "{}");

    const std::string refused =
        R"({"snapshot":)" + bareSnapshot +
        R"(,"error":{"code":"revision_conflict","pointer":"/revision",)"
        R"("message":"The agent updated this interaction; review the latest version"}})";
    InteractionResult conflict = roundTrip<InteractionResult>(refused);
    // Stops the test here if the error is missing, since the next lines dereference it.
    ASSERT_TRUE(conflict.error);
    EXPECT_EQ(conflict.error->pointer, "/revision");
    // what() gives the message, without the code or the pointer; EXPECT_STREQ compares the
    // characters, not the addresses.
    EXPECT_STREQ(conflict.error->what(),
                 "The agent updated this interaction; review the latest version");

    const std::string other = replaced(response, R"("responseID":"r1")", R"("responseID":"r2")");
    auto first = roundTrip<InteractionResult>(R"({"responses":[)" + response + "," + other +
                                              R"(],"nextCursor":"2"})");
    auto swapped = json::decode<InteractionResult>(R"({"responses":[)" + other + "," + response +
                                                   R"(],"nextCursor":"2"})");
    // Both hold the same two responses and cursor, so it is their order that makes them unequal.
    EXPECT_NE(first, swapped);

    roundTrip<InteractionPending>(R"({"snapshot":)" + bareSnapshot + "}");
    roundTrip<InteractionPending>(R"({"snapshot":)" + bareSnapshot + R"(,"responses":[)" +
                                  response + "]}");
    EXPECT_EQ(failurePath<InteractionPending>(R"({"responses":[]})"), "snapshot");
    // Inside a result the same error gets the list name and index in front of it.
    EXPECT_EQ(failurePath<InteractionResult>(R"({"pending":[{"responses":[]}]})"),
              "pending[0].snapshot");
}

TEST(InteractionRequest, WritesOnlyWhatIsPresent) {
    InteractionRequest request;
    request.id = "i1";
    EXPECT_EQ(json::encode(request), R"({"id":"i1"})");
    // The outer responseID r0 stands apart from the submission's own r1; neither replaces the
    // other.
    auto both = roundTrip<InteractionRequest>(
        R"({"id":"i1","submission":{"interactionID":"i1","responseID":"r1","revision":1,)"
        R"("actionID":"send","values":{"x":true},"origin":"watch"},"responseID":"r0"})");
    EXPECT_TRUE(both.submission);
    EXPECT_EQ(both.responseID, "r0");
    EXPECT_EQ(failurePath<InteractionRequest>(R"({"responseID":"r0"})"), "id");
}

// Drops the result so that instances for different record types share one signature and fit in one
// table.
template <class T>
void decodeAs(const std::string& text) {
    (void)json::decode<T>(text);
}

// Every record that can carry answers or keyed maps refuses an object that holds one key twice,
// in one spelling or in two, wherever the object sits; with two different keys the text reads.
TEST(InteractionRecords, RefuseAnObjectThatRepeatsAKey) {
    using test_spellings::composedE;
    using test_spellings::decomposedE;
    // A placeholder for the second key. It stands once in each text of the table, which matters
    // because replaced changes one occurrence.
    const std::string secondKey = "%second%";
    const std::string values = "{\"" + composedE + "\":1,\"" + secondKey + "\":2}";
    // The texts are nested in steps: the values object goes into a condition and a submission, the
    // submission into a request, and the document with two fields into a snapshot. The repeated
    // key thus lies at different depths.
    const std::string condition = R"({"op":"eq","field":"f","value":)" + values + "}";
    const std::string documentWithFields =
        R"({"schemaVersion":1,"title":"Pick","fields":{")" + composedE +
        R"(":{"type":"text","label":"A"},")" + secondKey +
        R"(":{"type":"text","label":"B"}},"body":{"type":"text","id":"t"}})";
    const std::string submission =
        R"({"interactionID":"i1","responseID":"r1","revision":3,"actionID":"send","values":)" +
        values + R"(,"origin":"app"})";
    const std::string request = R"({"id":"i1","submission":)" + submission + "}";
    const std::string snapshot = replaced(bareSnapshot, minimalDocument, documentWithFields);
    struct Case {
        const char* record;
        void (*decode)(const std::string&);
        std::string text;
    };
    const Case cases[] = {
        {"value", decodeAs<InteractionValue>, values},
        {"answers", decodeAs<InteractionValues>, values},
        {"condition", decodeAs<InteractionCondition>, condition},
        {"field", decodeAs<InteractionField>,
         R"({"type":"text","label":"L","initial":)" + values + "}"},
        {"node", decodeAs<InteractionNode>,
         R"({"type":"text","id":"t","visibleWhen":)" + condition + "}"},
        {"action", decodeAs<InteractionAction>,
         R"({"type":"submit","label":"Send","enabledWhen":)" + condition + "}"},
        {"document fields", decodeAs<InteractionDocument>, documentWithFields},
        {"document actions", decodeAs<InteractionDocument>,
         replaced(minimalDocument, R"("body")",
                  R"("actions":{")" + composedE + R"(":{"type":"dismiss","label":"A"},")" +
                      secondKey + R"(":{"type":"dismiss","label":"B"}},"body")")},
        {"snapshot", decodeAs<InteractionSnapshot>, snapshot},
        {"submission", decodeAs<InteractionSubmission>, submission},
        {"response", decodeAs<InteractionResponse>,
         replaced(response, R"({"a":1,"b":"x"})", values)},
        {"request", decodeAs<InteractionRequest>, request},
        {"pending", decodeAs<InteractionPending>, R"({"snapshot":)" + snapshot + "}"},
        {"result", decodeAs<InteractionResult>, R"({"pending":[{"snapshot":)" + snapshot + "}]}"},
        {"sync message", decodeAs<NotificationsExchange>,
         R"({"type":"notification-sync","acknowledgedIDs":[],"interaction":)" + request + "}"},
    };
    for (const Case& c : cases) {
        // Shows first that the text reads with the keys é and b. Without this, a mistake elsewhere
        // in the text would make the two checks below pass for the wrong reason.
        EXPECT_NO_THROW(c.decode(replaced(c.text, secondKey, "b"))) << c.record;
        EXPECT_THROW(c.decode(replaced(c.text, secondKey, composedE)), json::DecodeError)
            << c.record << ": one spelling";
        // The keys differ in bytes here but are equal canonically, so a check of raw bytes would
        // let them through.
        EXPECT_THROW(c.decode(replaced(c.text, secondKey, decomposedE)), json::DecodeError)
            << c.record << ": two spellings";
    }
    // The whole text is read strictly, so a record's own member cannot come twice either.
    EXPECT_THROW(decodeAs<InteractionDocument>(
                     replaced(minimalDocument, R"("id":"t")", R"("id":"t","id":"u")")),
                 json::DecodeError);
}

// Whether T reads the template with "%e%" as the composed é and as the decomposed one as equal.
template <class T>
bool equalInBothSpellings(const std::string& text) {
    return json::decode<T>(replaced(text, "%e%", test_spellings::composedE)) ==
           json::decode<T>(replaced(text, "%e%", test_spellings::decomposedE));
}

// Texts shown to the user compare canonically; kind words, addresses and identifiers that the
// Mac or the phone assigns compare byte for byte.
TEST(InteractionRecords, ShownTextsCompareCanonically) {
    struct Case {
        bool (*equal)(const std::string&);
        std::string text;
        bool equivalent;
    };
    const std::string snapshotWithId = replaced(bareSnapshot, R"("i1")", R"("%e%")");
    // Titles, texts, list items, table cells, labels, option details, help, placeholders and
    // messages come out equal. Role, type, selection, validFor and code do not, nor does an id in
    // a destination, although a node's id compares canonically.
    const Case cases[] = {
        {equalInBothSpellings<InteractionNode>, R"({"type":"text","id":"t","title":"%e%"})", true},
        {equalInBothSpellings<InteractionNode>, R"({"type":"text","id":"t","text":"%e%"})", true},
        {equalInBothSpellings<InteractionNode>, R"({"type":"list","id":"l","items":["%e%"]})",
         true},
        {equalInBothSpellings<InteractionNode>, R"({"type":"table","id":"t","rows":[["a","%e%"]]})",
         true},
        {equalInBothSpellings<InteractionNode>, R"({"type":"text","id":"t","role":"%e%"})", false},
        {equalInBothSpellings<InteractionNode>, R"({"type":"%e%","id":"t"})", false},
        {equalInBothSpellings<InteractionAction>, R"({"type":"dismiss","label":"%e%"})", true},
        {equalInBothSpellings<InteractionOption>, R"({"id":"a","label":"%e%"})", true},
        {equalInBothSpellings<InteractionOption>, R"({"id":"a","label":"l","detail":"%e%"})", true},
        {equalInBothSpellings<InteractionField>, R"({"type":"text","label":"%e%"})", true},
        {equalInBothSpellings<InteractionField>, R"({"type":"text","label":"l","help":"%e%"})",
         true},
        {equalInBothSpellings<InteractionField>,
         R"({"type":"text","label":"l","placeholder":"%e%"})", true},
        {equalInBothSpellings<InteractionField>,
         R"({"type":"choice","label":"l","selection":"%e%"})", false},
        {equalInBothSpellings<InteractionDocument>, replaced(minimalDocument, "Pick", "%e%"), true},
        {equalInBothSpellings<InteractionDocument>,
         replaced(minimalDocument, R"("body")", R"("validFor":"%e%","body")"), false},
        {equalInBothSpellings<InteractionFailure>, R"({"code":"c","message":"%e%"})", true},
        {equalInBothSpellings<InteractionFailure>, R"({"code":"%e%","message":"m"})", false},
        {equalInBothSpellings<InteractionResponse>,
         replaced(response, R"("status":"accepted")", R"("status":"accepted","outcomeText":"%e%")"),
         true},
        {equalInBothSpellings<InteractionResponse>, replaced(response, R"("r1")", R"("%e%")"),
         false},
        {equalInBothSpellings<InteractionDestination>, R"({"type":"url","url":"https://a/%e%"})",
         false},
        {equalInBothSpellings<InteractionDestination>, R"({"type":"artifact","id":"%e%"})", false},
        {equalInBothSpellings<InteractionSnapshot>, snapshotWithId, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.equal(c.text), c.equivalent) << c.text;
}

TEST(InteractionCapabilities, AdvertisesEveryKindInOrder) {
    InteractionCapabilities own(std::nullopt);
    // Pins the whole written text, including the order within the lists, so adding a component
    // kind or changing a limit has to be repeated here.
    EXPECT_EQ(json::encode(own),
              R"({"schemaVersion":1,"components":["stack","row","grid","section","disclosure",)"
              R"("steps","text","markdown","code","diff","facts","list","table","status",)"
              R"("progress","input","actions"],"fields":["text","number","choice","toggle",)"
              R"("range"],"actions":["submit","open","step","dismiss"],)"
              R"("notification":"unverified","maxDocumentBytes":65536,"maxNesting":32,)"
              R"("maxWaitMilliseconds":0})");
    EXPECT_EQ(own, InteractionCapabilities{});
    InteractionCapabilities built("2026.4 (812)");
    // Whatever the given string adds to the record must come back from the written form.
    EXPECT_EQ(roundTrip<InteractionCapabilities>(json::encode(built)), built);

    // schemaVersion comes first and maxWaitMilliseconds last, so one is cut out with the comma
    // after it and the other with the comma before it; the rest stays valid JSON.
    std::string text = json::encode(own);
    EXPECT_EQ(
        failurePath<InteractionCapabilities>(replaced(text, R"(,"maxWaitMilliseconds":0)", "")),
        "maxWaitMilliseconds");
    EXPECT_EQ(failurePath<InteractionCapabilities>(replaced(text, R"("schemaVersion":1,)", "")),
              "schemaVersion");
    // The same kinds in another order still read but are not equal, so component order is part of
    // the value.
    auto reordered = json::decode<InteractionCapabilities>(
        replaced(text, R"("stack","row")", R"("row","stack")"));
    EXPECT_NE(reordered, own);
}

}  // namespace
}  // namespace corvane::core
