/*
 * Checks the JSON form of terminal commands and replies, and how the packed block hashes of a
 * history request are unpacked. Commands and replies are decoded from literal text and encoded
 * back, which fixes member names, member order and number ranges. A recurring rule is that an
 * absent member and an empty one differ: null or a missing member decodes to no value, while "" or
 * [] decodes to a value that is present and empty.
 */
#include "corvane/terminal/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/terminal/stored_history.hpp"

namespace corvane::terminal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TerminalCommandTest, DecodesEveryMember) {
    // The position is 2^64 - 1, which a double cannot hold exactly, so it has to be read as an
    // integer. "aGk=" is base64 for "hi".
    TerminalCommand command = json::decode<TerminalCommand>(R"({
        "action":"create","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestID":"r",
        "epoch":"e","lease":"l","position":18446744073709551615,
        "size":{"columns":80,"rows":24},"name":"n","provider":"claude","directory":"/d",
        "agent":{"model":"opus"},"data":"aGk=","submit":true,"takeControl":false,
        "resumeEnded":true,"checkpointOffset":-5,"paste":false,"followVersion":8,
        "historyTail":"AAAAAAAAAAE=","noRepair":true,"historyQuery":"e30=","blocks":"",
        "anchor":"AAAAAAAAAAI=","anchorText":"AAAAAAAAAAM=","anchorDepth":3,"rows":100,
        "color":"red"})");
    EXPECT_EQ(command.action, TerminalCommand::Action::create);
    EXPECT_EQ(command.position, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(command.size, (TerminalSize{80, 24}));
    EXPECT_EQ(command.provider, TerminalProvider::claude);
    EXPECT_EQ(command.agent->model, "opus");
    EXPECT_EQ(command.data, toBytes("hi"));
    // The empty string gives bytes that are present with length zero, not an absent member.
    EXPECT_EQ(command.blocks, Bytes{});
    EXPECT_EQ(command.checkpointOffset, -5);
    EXPECT_EQ(command.rows, 100);
    // The round trip compares whole commands, so it also covers members without a check of their
    // own, as far as decoding kept them.
    EXPECT_EQ(json::decode<TerminalCommand>(json::encode(command)), command);
}

// Each text breaks a single rule. 18446744073709551616 is 2^64, one past the unsigned range, and
// 9223372036854775808 is 2^63, one past the signed one. "aGk" is "aGk=" without its padding, and
// action names are case-sensitive, so "List" is refused.
TEST(TerminalCommandTest, RefusesWrongKinds) {
    for (const char* text : {
             R"({"id":"x"})",
             R"({"action":null})",
             R"({"action":"List"})",
             R"({"action":"stop"})",
             R"({"action":3})",
             R"({"action":"read","position":-1})",
             R"({"action":"read","position":18446744073709551616})",
             R"({"action":"read","position":1.5})",
             R"({"action":"read","checkpointOffset":9223372036854775808})",
             R"({"action":"input","data":"not base64"})",
             R"({"action":"input","data":"aGk"})",
             R"({"action":"input","submit":"true"})",
             R"({"action":"input","paste":1})",
             R"({"action":"create","size":{"columns":80}})",
             R"({"action":"create","provider":"bash"})",
             R"({"action":"create","agent":{"model":1}})",
             R"([])",
         }) {
        EXPECT_THROW(json::decode<TerminalCommand>(text), json::DecodeError) << text;
    }
}

// In the other direction absent members are left out of the text altogether, not written as null.
TEST(TerminalCommandTest, NullAndAbsentMembersAreAbsent) {
    TerminalCommand command =
        json::decode<TerminalCommand>(R"({"action":"input","id":"x","submit":null,"data":""})");
    EXPECT_EQ(command.submit, std::nullopt);
    EXPECT_EQ(command.data, Bytes{});
    EXPECT_EQ(json::encode(TerminalCommand(TerminalCommand::Action::delete_, "x")),
              R"({"action":"delete","id":"x"})");
    EXPECT_EQ(json::encode(TerminalCommand(TerminalCommand::Action::list)), R"({"action":"list"})");
}

TEST(TerminalCommandTest, ActionRawValues) {
    // Walks the table of names, so an action added there is checked both ways without a new line
    // here; the count below then has to be raised.
    for (const auto& [action, name] : jsonEnumValues(TerminalCommand::Action{})) {
        EXPECT_EQ(json::rawText(action), name);
        EXPECT_EQ(json::fromRawText<TerminalCommand::Action>(name), action);
    }
    // The underscore belongs only to the C++ name, needed because delete is a keyword; the text
    // form is "delete".
    EXPECT_EQ(json::fromRawText<TerminalCommand::Action>("delete_"), std::nullopt);
    EXPECT_EQ(jsonEnumValues(TerminalCommand::Action{}).size(), 18u);
}

TEST(TerminalReplyTest, Encoding) {
    EXPECT_EQ(json::encode(TerminalReply()), R"({"accepted":true})");
    EXPECT_EQ(json::encode(TerminalReply::failed(TerminalFailure::notFound().errorDescription())),
              R"({"accepted":false,"error":"The terminal session no longer exists."})");

    TerminalReply list;
    // An empty list has to appear as "sessions":[], unlike the default reply above, which leaves
    // the member out.
    list.sessions = std::vector<TerminalSession>{};
    list.providers = std::vector(allTerminalProviders.begin(), allTerminalProviders.end());
    list.followVersion = TerminalPolicy::followVersion;
    list.events = {{3, TerminalEvent::Kind::gap, {}, {}, {}}};
    list.history = Bytes{0, 1, 2};
    std::string text = json::encode(list);
    // The member order is the encoder's and not that of the assignments: followVersion is set
    // before events but written after it. The literal 8 also pins TerminalPolicy::followVersion,
    // and "AAEC" is base64 for the bytes 0, 1, 2.
    EXPECT_EQ(text,
              R"({"accepted":true,"sessions":[],"providers":["codex","claude","shell"],)"
              R"("events":[{"position":3,"kind":"gap"}],"followVersion":8,"history":"AAEC"})");
    EXPECT_EQ(json::decode<TerminalReply>(text), list);
}

TEST(TerminalReplyTest, Decoding) {
    EXPECT_EQ(json::decode<TerminalReply>(R"({"accepted":true,"sessions":[]})").sessions,
              std::vector<TerminalSession>{});
    EXPECT_EQ(json::decode<TerminalReply>(R"({"accepted":true,"sessions":null})").sessions,
              std::nullopt);
    // One bad element refuses the whole reply: "codex" is valid, but "bash" next to it makes
    // decoding fail.
    for (const char* text : {R"({"error":"x"})", R"({"accepted":"true"})",
                             R"({"accepted":true,"providers":["codex","bash"]})",
                             R"({"accepted":true,"sessions":[{"id":"x"}]})",
                             R"({"accepted":true,"events":[{"position":1,"kind":"stdout"}]})"}) {
        EXPECT_THROW(json::decode<TerminalReply>(text), json::DecodeError) << text;
    }
}

// Eight bytes make one hash, highest byte first: 0,0,0,0,0,0,0,1 gives 1, and a leading 0x80 lands
// in the top bit of the unsigned value. Nine bytes are no whole number of hashes, so the result is
// empty rather than holding the first one.
TEST(TerminalHistoryBlocksTest, Hashes) {
    EXPECT_THAT(
        TerminalHistoryBlocks::hashes(Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0x80, 2, 3, 4, 5, 6, 7, 8}),
        ElementsAre(1u, 0x8002030405060708u));
    EXPECT_THAT(TerminalHistoryBlocks::hashes(std::nullopt), IsEmpty());
    EXPECT_THAT(TerminalHistoryBlocks::hashes(Bytes(9, 0)), IsEmpty());
    EXPECT_THAT(TerminalHistoryBlocks::hashes(Bytes{}), IsEmpty());
}

}  // namespace
}  // namespace corvane::terminal
