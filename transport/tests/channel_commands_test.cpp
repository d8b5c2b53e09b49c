// The command records of the request channels: their JSON forms and their shape checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/remote_files.hpp"

namespace corvane::transport {
namespace {

constexpr std::string_view id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Joins the pieces as plain text, without escaping, so `members` must already be valid JSON
// members with no leading comma. withID("rename", "\"lease\":1") gives an object with action, id
// and lease; with no members the object closes right after the id.
std::string withID(std::string_view action, std::string_view members = {}) {
    std::string text =
        R"({"action":")" + std::string(action) + R"(","id":")" + std::string(id) + "\"";
    if (!members.empty()) text += "," + std::string(members);
    return text + "}";
}

// A JSON string member whose raw text (quotes included) is `rawBytes` long.
std::string stringOfRawSize(std::string_view name, std::size_t rawBytes) {
    // The two quotes count towards the size but the member's name does not: for 4096 the value
    // holds 4094 x's. A `rawBytes` below 2 would wrap around, as the subtraction is unsigned.
    return "\"" + std::string(name) + "\":\"" + std::string(rawBytes - 2, 'x') + "\"";
}

// False means either gate refused the text, the decoder or the shape check, so a false row in the
// table below may be stopped by either one.
bool terminalValid(const std::string& text) {
    auto command = json::tryDecode<TerminalCommand>(text);
    return command && validTerminalCommand(*command);
}

TEST(TerminalCommandCheck, ShapeTable) {
    std::string many = R"({"action":"history","id":")" + std::string(id) + "\"";
    // Adds eight members to action and id, and leaves the object open; the table row appends the
    // closing brace. Each value is the number 1, even for anchorText, so the row shows that the
    // check looks at which members are present and not at their types.
    for (const char* name : {"epoch", "position", "blocks", "anchor", "anchorText", "anchorDepth",
                             "rows", "historyQuery"})
        many += ",\"" + std::string(name) + "\":1";
    // 1,048,576 bytes fill 349,526 groups of three, the last one padded, which gives 1,398,104
    // base64 characters. Sizes up to 1,048,578 encode to that same length, so the refused row
    // below uses 1,048,579 bytes, the first size whose text is longer (1,398,108 characters).
    const std::string oneMiB = base64Encode(Bytes(1'048'576, 1));
    struct Case {
        std::string command;
        bool valid;
    };
    const std::vector<Case> cases{
        {R"({"action":"list"})", true},
        {R"({"action":"models","id":"anything"})", true},
        {R"({"action":"directories","directory":"/tmp"})", true},
        {withID("rename", R"("name":"build")"), true},
        {withID("delete"), true},
        {withID(
             "input",
             R"("epoch":1,"lease":"l","requestID":"r","data":"aGk=","submit":true,"paste":false)"),
         true},
        {withID(
             "follow",
             R"("epoch":1,"position":2,"followVersion":2,"historyTail":3,"noRepair":true,"requestID":"r")"),
         true},
        {many + "}", true},
        {R"({"action":"unknown"})", false},
        {R"({"action":"LIST"})", false},
        {R"({})", false},
        // Member allowed only for another action, or not at all.
        {withID("rename", R"("lease":1)"), false},
        {withID("attach", R"("data":"aGk=")"), false},
        {withID("delete", R"("Name":"x")"), false},
        // Session ids are upper-case UUIDs except for list, directories and models.
        {R"({"action":"delete","id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})", false},
        {R"({"action":"delete","id":"0A1B2C3D4E5F-6071-8293-A4B5C6D7E8F9"})", false},
        {R"({"action":"delete"})", false},
        // Sizes of members: 4,096 bytes of raw JSON; "data" up to the base64 of 1 MiB.
        {withID("rename", stringOfRawSize("name", 4096)), true},
        {withID("rename", stringOfRawSize("name", 4097)), false},
        {withID("input", "\"data\":\"" + oneMiB + "\""), true},
        {withID("input", "\"data\":\"" + base64Encode(Bytes(1'048'579, 1)) + "\""), false},
    };
    for (const Case& c : cases) {
        // The trace is cut to 120 characters because the rows with "data" hold more than a
        // megabyte of text.
        SCOPED_TRACE(c.command.substr(0, 120));
        EXPECT_EQ(terminalValid(c.command), c.valid);
    }
}

TEST(RemoteFileCommandCheck, ShapeTable) {
    // The five members here are accepted together on a list command; other rows leave some of them
    // out, so they are optional.
    const std::string everyListMember =
        withID("list", R"("path":"/","offset":0,"hidden":true,"query":"q","sort":"name")");
    struct Case {
        std::string command;
        bool valid;
    };
    // The info row with a long id has 8191 x's plus two quotes, 8193 raw bytes. It is refused for
    // its size, although info takes ids that are not UUIDs.
    const std::vector<Case> cases{
        {R"({"action":"locations"})", true},
        {R"({"action":"list","path":"/Users","offset":200})", true},
        {R"({"action":"info","path":"/a","id":"any text"})", true},
        {everyListMember, true},
        {withID("download", R"("path":"/a")"), true},
        {withID("prepareSave",
                R"("path":"/a","expectedRevision":"r","resolvedPath":"/a","bytes":3,"sha256":"s")"),
         true},
        {withID("commit"), true},
        {withID("receipt"), true},
        {withID("move", R"("path":"/a","destination":"/b")"), true},
        {withID("trash", R"("path":"/a")"), true},
        // Members of another action.
        {R"({"action":"list","path":"/","destination":"/b"})", false},
        {withID("trash", R"("path":"/a","destination":"/b")"), false},
        {withID("commit", R"("path":"/a")"), false},
        {R"({"action":"remove"})", false},
        {R"({"action":"Download"})", false},
        // Ids: upper-case UUIDs for everything but locations, list and info.
        {R"({"action":"download","path":"/a"})", false},
        {R"({"action":"download","id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})", false},
        // Raw member size: 8,192 bytes, quotes included.
        {withID("info", stringOfRawSize("path", 8192)), true},
        {withID("info", stringOfRawSize("path", 8193)), false},
        {R"({"action":"info","id":")" + std::string(8191, 'x') + "\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.substr(0, 120));
        auto command = json::tryDecode<RemoteFileCommand>(c.command);
        // Decoding has to succeed even for the refused rows, so a false result here comes from the
        // shape check itself. A row whose text cannot be decoded belongs with the checks after the
        // loop.
        ASSERT_TRUE(command);
        EXPECT_EQ(validRemoteFileCommand(*command), c.valid);
    }
    // Decoding: a non-string action or id fails, a missing id reads as empty.
    EXPECT_FALSE(json::tryDecode<RemoteFileCommand>(R"({"action":1})"));
    // The same wrong id would read as empty if the decoder treated it like a missing one; a
    // present id of another type has to fail instead.
    EXPECT_FALSE(json::tryDecode<RemoteFileCommand>(R"({"action":"info","id":2})"));
    EXPECT_FALSE(json::tryDecode<RemoteFileCommand>(R"(["info"])"));
    EXPECT_EQ(json::tryDecode<RemoteFileCommand>(R"({"action":"info"})")->id, "");
}

TEST(TerminalCommandForm, TypedMembersWinAndRawMembersPassThrough) {
    // The epoch is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly,
    // so it survives only if the raw text of the member is kept. The nested paste value tests the
    // same for arrays, fractions and escapes.
    const std::string text =
        R"({"action":"input","id":")" + std::string(id) +
        R"(","data":"aGk=","paste":{"b":[1,2.5,"\u00e9"]},"epoch":18446744073709551615})";
    TerminalCommand command = json::decode<TerminalCommand>(text);
    EXPECT_EQ(command.action, "input");
    EXPECT_EQ(command.id, id);
    ASSERT_TRUE(command.data);
    EXPECT_EQ(std::string(command.data->begin(), command.data->end()), "hi");
    EXPECT_EQ(command.fields.size(), 5u);  // the typed members are in the raw map too
    EXPECT_EQ(command.fields.at("epoch"), "18446744073709551615");
    // Both sides are parsed and dumped again, so the comparison is between values in one common
    // form and not between spellings such as an escaped or a plain character.
    EXPECT_EQ(json::Document::parse(json::encode(command)).root().dump(),
              json::Document::parse(text).root().dump());

    // An empty id removes a stale raw "id"; present empty data still gives "data".
    command.id.clear();
    // Empty bytes and absent bytes are different states: Bytes{} encodes as "data":"", while a
    // reset optional drops the member, even though the raw map still holds the old "data" text
    // from decoding.
    command.data = Bytes{};
    command.action = "list";
    const std::string encoded = json::encode(command);
    auto again = json::Document::parse(encoded);
    EXPECT_FALSE(again.root().find("id"));
    EXPECT_EQ(again.root().find("data")->asString(), "");
    EXPECT_EQ(again.root().find("action")->asString(), "list");
    // Absent data removes the raw member.
    command.data.reset();
    EXPECT_FALSE(json::Document::parse(json::encode(command)).root().find("data"));

    // Decodes afresh because the steps above changed the record. Wiping has to reach both copies
    // of the data: the typed bytes become absent, and the raw text becomes empty while its key
    // stays in the map.
    command = json::decode<TerminalCommand>(text);
    command.wipeData();
    EXPECT_FALSE(command.data);
    EXPECT_EQ(command.fields.at("data"), "");

    // One failure for each decoding rule: not an object, an action that is no string, an id that
    // is no string, and data that is no base64, since a single character cannot encode a byte.
    for (const char* bad : {"[]", R"({"action":1})", R"({"action":"list","id":5})",
                            R"({"action":"input","data":"a"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json::tryDecode<TerminalCommand>(bad));
    }
}

TEST(PresentationAndTodoCommandCheck, ShapeTable) {
    auto presentation = [](const std::string& text) {
        auto command = json::tryDecode<PresentationCommand>(text);
        return command && validPresentationCommand(*command);
    };
    auto todo = [](const std::string& text) {
        auto command = json::tryDecode<TodoCommand>(text);
        return command && validTodoCommand(*command);
    };
    // Eight members, counting action, is accepted. The next line cuts off the closing brace and
    // adds a ninth member, which is refused.
    const std::string eight =
        R"({"action":"ask","deck":1,"session":1,"slide":1,"revision":1,"text":1,"requestID":1,"block":1})";
    const std::string nine = eight.substr(0, eight.size() - 1) + R"(,"intent":1})";
    EXPECT_TRUE(presentation(eight));
    EXPECT_FALSE(presentation(nine));
    // The limit depends on the action and the member: 786,432 raw bytes for the text of a save,
    // 65,536 for the state of a handoff, and 4,096 for a deck. Quotes are included in each figure.
    EXPECT_TRUE(presentation(R"({"action":"save",)" + stringOfRawSize("text", 786'432) + "}"));
    EXPECT_FALSE(presentation(R"({"action":"save",)" + stringOfRawSize("text", 786'433) + "}"));
    EXPECT_TRUE(presentation(R"({"action":"handoff",)" + stringOfRawSize("state", 65'536) + "}"));
    EXPECT_FALSE(presentation(R"({"action":"handoff",)" + stringOfRawSize("state", 65'537) + "}"));
    EXPECT_FALSE(presentation(R"({"action":"save",)" + stringOfRawSize("deck", 4097) + "}"));
    EXPECT_FALSE(presentation(R"({"action":"decks","deck":"x"})"));
    EXPECT_FALSE(presentation(R"({"action":"dance"})"));
    EXPECT_FALSE(presentation("\"decks\""));

    EXPECT_TRUE(todo(R"({"action":"summary","generation":1,"after":2,"expectedListID":"L"})"));
    EXPECT_TRUE(todo(R"({"action":"merge","expectedListID":"L"})"));
    EXPECT_FALSE(todo(R"({"action":"merge","ids":[]})"));
    EXPECT_FALSE(todo(R"({"action":"delete"})"));

    // Encoding writes the members, then "action" from the typed field.
    PresentationCommand decks = json::decode<PresentationCommand>(R"({"action":"decks","z":[1]})");
    decks.action = "takeback";
    // The new action replaces the decoded one instead of appearing twice, and it comes last, after
    // the untouched raw member z.
    EXPECT_EQ(json::encode(decks), R"({"z":[1],"action":"takeback"})");
}

TEST(RecordingCommandCheck, LimitsTable) {
    const std::string rid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::string hash(64, 'a');
    // The command and its descriptor carry the same id. `descriptorMembers` goes in unescaped and
    // must not be empty, since a comma already stands before it.
    auto begin = [&](std::string_view descriptorMembers) {
        return R"({"action":"begin","id":")" + rid + R"(","descriptor":{"id":")" + rid +
               R"(","sha256":")" + hash + "\"," + std::string(descriptorMembers) + "}}";
    };
    // The payload is given in decoded bytes and filled with ones; base64 makes the text about a
    // third longer, so the rows count bytes before encoding.
    auto append = [&](std::int64_t offset, std::size_t bytes) {
        return R"({"action":"append","id":")" + rid + R"(","offset":)" + std::to_string(offset) +
               R"(,"data":")" + base64Encode(Bytes(bytes, 1)) + "\"}";
    };
    struct Case {
        std::string command;
        bool valid;
    };
    const std::vector<Case> cases{
        {begin(R"("createdUnix":1,"durationSeconds":902,"byteCount":2147483648)"), true},
        {begin(R"("createdUnix":1,"durationSeconds":902.5,"byteCount":1)"), false},
        {begin(R"("createdUnix":1,"durationSeconds":0,"byteCount":1)"), false},
        {begin(R"("createdUnix":1,"durationSeconds":1,"byteCount":2147483649)"), false},
        {begin(R"("createdUnix":253402300799,"durationSeconds":1,"byteCount":1)"), true},
        {begin(R"("createdUnix":253402300800,"durationSeconds":1,"byteCount":1)"), false},
        {begin(R"("createdUnix":0,"durationSeconds":1,"byteCount":1)"), false},
        {append(2'147'483'648 - 10, 10), true},
        {append(2'147'483'648 - 9, 10), false},
        {append(-1, 10), false},
        {append(0, 262'144), true},
        {append(0, 262'145), false},
        {R"({"action":"append","id":")" + rid + R"(","offset":0})", false},
        {R"({"action":"finish","id":")" + rid + "\"}", true},
        {R"({"action":"finish","id":")" + rid + R"(","note":"n"})", false},
        {R"({"action":"copy","id":")" + rid + R"(","note":")" + std::string(16'384, 'n') + "\"}",
         true},
        {R"({"action":"copy","id":")" + rid + R"(","note":")" + std::string(16'385, 'n') + "\"}",
         false},
        {R"({"action":"copy","id":")" + rid + R"(","note":"a\u0000b"})", false},
        {R"({"action":"status","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})", false},
        {R"({"action":"status","id":")" + rid + R"(","offset":0})", false},
        {R"({"action":"rewind","id":")" + rid + "\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.substr(0, 160));
        auto command = json::tryDecode<RecordingCommand>(c.command);
        // Decoding and checking are judged together, so a refused row may fail at either gate.
        EXPECT_EQ(command && validRecordingCommand(*command), c.valid);
    }
}

}  // namespace
}  // namespace corvane::transport
