/*
 * Tests how the words of a command line become content commands, and what a run of the tool sends
 * to its helper and prints. The first tests call the parsing and formatting functions directly and
 * compare whole encoded strings, so the order of JSON members is part of what they fix. The last
 * one runs the tool in a ToolLayout with prepared answers and matches the recorded requests to the
 * runs by position.
 */
#include <gtest/gtest.h>

#include "corvane/service-protocol/snapshot.hpp"
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal-cli/requests.hpp"
#include "corvane/terminal/model.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;
namespace fs = std::filesystem;

// Given as the surrounding session, so it is expected in "sessionID" where the words name no
// other.
constexpr std::string_view terminalSession = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

// Turns a TerminalFailure into its text so that a table of cases can compare it. "no failure"
// equals none of the expected usages, so words accepted by mistake fail the comparison; other
// exceptions escape and fail the test.
std::string failureOf(const Arguments& arguments) {
    try {
        contentCommandOf(arguments, std::string(terminalSession));
    } catch (const terminal::TerminalFailure& failure) {
        return failure.errorDescription();
    }
    return "no failure";
}

// The device is expected beside the object, not in it. The session ID is added to message, link
// and show, but not to cancel, history, list or open.
TEST(TerminalCliContentCommand, WordsBecomeTheCommandObject) {
    const std::string session(terminalSession);
    struct Case {
        Arguments arguments;
        std::string object;
        std::string device;
    };
    // Cases worth keeping: --session-id replaces the surrounding session; "not a url" passes
    // unchanged; 18446744073709551615, the largest unsigned 64-bit value, must come through
    // exactly, which a double could not do; and "/srv/site/../site/./build/" becomes
    // "/srv/site/build", with the dots resolved and the final slash gone.
    const std::vector<Case> cases{
        {{"content", "message", "hi", "--title", "T"},
         R"({"action":"message","body":"hi","title":"T","sessionID":")" + session + R"("})",
         ""},
        {{"content", "message", "hi", "--session-id", "X", "--device", "Phone"},
         R"({"action":"message","body":"hi","sessionID":"X"})",
         "Phone"},
        {{"content", "message", "hi", "--valid-for", "3d", "--image", "p.png", "--event-id", "e",
          "--source", "s", "--project-id", "p", "--category", "custom_message", "--entry", "x"},
         R"({"action":"message","body":"hi","validFor":"3d","imagePath":"p.png","eventID":"e",)"
         R"("source":"s","projectID":"p","category":"custom_message","entry":"x","sessionID":")" +
             session + R"("})",
         ""},
        {{"content", "link", "not a url", "--valid-for", "never"},
         R"({"action":"link","url":"not a url","validFor":"never","sessionID":")" + session +
             R"("})",
         ""},
        {{"content", "cancel", "d1", "--if-revision", "3"},
         R"({"action":"cancel","id":"d1","ifRevision":3})",
         ""},
        {{"content", "cancel", "d1", "--if-revision", "18446744073709551615"},
         R"({"action":"cancel","id":"d1","ifRevision":18446744073709551615})",
         ""},
        {{"content", "history", "--device", "ID-1"}, R"({"action":"history"})", "ID-1"},
        {{"content", "list"}, R"({"action":"list"})", ""},
        {{"content", "open", "site-1"}, R"({"action":"open","id":"site-1"})", ""},
        {{"content", "show", "/srv/site/../site/./build/", "--entry", "main.html"},
         R"({"action":"show","source":"/srv/site/build","entry":"main.html","sessionID":")" +
             session + R"("})",
         ""},
    };
    // The action is printed with a mismatch, which is why each case needs at least two words.
    for (const Case& c : cases) {
        const ContentCommand command = contentCommandOf(c.arguments, session);
        EXPECT_EQ(command.object.encode(), c.object) << c.arguments[1];
        EXPECT_EQ(command.device, c.device) << c.arguments[1];
    }
    // Outside a terminal no session is added.
    EXPECT_EQ(contentCommandOf({"content", "link", "u"}, std::nullopt).object.encode(),
              R"({"action":"link","url":"u"})");
}

TEST(TerminalCliContentCommand, RefusedWordsNameTheActionsUsage) {
    // Without a known action there is no single usage to name, so two usage lines are joined by "
    // | ".
    const std::string general =
        "Usage: corvane-terminal content show|send SOURCE [--entry index.html] [--title TITLE] "
        "[--device NAME_OR_ID] | Usage: corvane-terminal content list|open|delete [CONTENT_ID] "
        "[--device NAME_OR_ID]";
    const std::string u2 =
        "Usage: corvane-terminal content list|open|delete [CONTENT_ID] [--device NAME_OR_ID]";
    const std::string u5 = "Usage: corvane-terminal deliveries [--device NAME_OR_ID]";
    const std::string u6 =
        "Usage: corvane-terminal deliveries cancel ID [--if-revision N] [--device NAME_OR_ID]";
    // The rows cover a missing ID, a stray word, an option that belongs to another action and a
    // repeated option. A revision must be a whole decimal number from 1 to 18446744073709551615,
    // so 0, "3a", "-3" and the number one above that maximum are refused.
    const std::vector<std::pair<Arguments, std::string>> cases{
        {{"content"}, general},
        {{"content", "frob"}, general},
        {{"content", "open"}, u2},
        {{"content", "list", "site-1"}, u2},  // the id reads as an option without a value
        {{"content", "link", "u", "stray"}, std::string(openURLUsage)},
        {{"content", "link", "u", "--title", "T"}, std::string(openURLUsage)},
        {{"content", "message", "hi", "--device", "a", "--device", "b"}, std::string(notifyUsage)},
        {{"content", "message", "hi", "--if-revision", "3"}, std::string(notifyUsage)},
        {{"content", "history", "--valid-for", "1d"}, u5},
        {{"content", "cancel", "d1", "--if-revision", "0"}, u6},
        {{"content", "cancel", "d1", "--if-revision", "3a"}, u6},
        {{"content", "cancel", "d1", "--if-revision", "-3"}, u6},
        {{"content", "cancel", "d1", "--if-revision", "18446744073709551616"}, u6},
        {{"content", "cancel", "d1", "--valid-for", "1d"}, u6},
    };
    for (const auto& [arguments, usage] : cases)
        EXPECT_EQ(failureOf(arguments), usage) << arguments.back();
}

// An image on a link is refused as a whole, whereas a message whose "imagePath" is no string is
// still accepted.
TEST(TerminalCliContentCommand, OnlyMessagesCarryAnImage) {
    json::MutableValue link = json::MutableValue::object();
    link.set("action", "link");
    link.set("imagePath", "/nonexistent/never-opened.jpg");
    try {
        contentCommandText(link);
        // Reached only if nothing was thrown; without it an accepted link would pass the test
        // silently.
        FAIL() << "an image went with a link";
    } catch (const terminal::TerminalFailure& failure) {
        EXPECT_EQ(failure.errorDescription(), "The terminal request is invalid.");
    }
    json::MutableValue message = json::MutableValue::object();
    message.set("action", "message");
    // The number 7 cannot be a path, so the member is left out of the encoded command and the
    // message goes without an image.
    message.set("imagePath", json::MutableValue::integer(7));
    EXPECT_EQ(contentCommandText(message), R"({"action":"message"})");
}

TEST(TerminalCliContentCommand, DeviceLinesShowEachPhone) {
    // Members of the wrong type count as absent. The third device has no ID, a number as name and
    // a string for "connected", so two empty fields with two spaces after each give the four
    // spaces before "offline".
    EXPECT_EQ(deviceLines(R"([{"id":"A","name":"Ann's iPhone","connected":true},)"
                          R"({"id":"B","name":"Spare","connected":false},)"
                          R"({"name":7,"connected":"yes"}])"),
              "A  Ann's iPhone  connected\nB  Spare  offline\n    offline\n");
    EXPECT_EQ(deviceLines("[]"), "");
    // A reply that is not an array gives no lines. One element that is not an object empties the
    // whole result, so even the valid device A before the 3 is not shown.
    EXPECT_EQ(deviceLines(R"({"id":"A"})"), "");
    EXPECT_EQ(deviceLines(R"([{"id":"A"},3])"), "");
}

// What the helper receives from a real run in a terminal, and what the tool prints.
TEST(TerminalCliContentCommands, TheHelperGetsTheCommandAndTheReplyIsPrintedUnchanged) {
    ToolLayout layout;
    service_protocol::ServiceSnapshot snapshot;
    // The two clients differ in the flag that decides between "connected" and "offline" in the
    // output of devices.
    snapshot.clients.push_back({"P1", "Phone", "f", 1, 2, true, std::nullopt});
    snapshot.clients.push_back({"P2", "Old phone", "g", 1, 2, false, std::nullopt});
    json::MutableValue answers = json::MutableValue::object();
    json::MutableValue contentAnswer = json::MutableValue::object();
    // The space after the colon would vanish if the tool parsed and encoded the reply again, and
    // the accented letter shows that other characters survive. The tool must print these bytes and
    // add only a newline.
    contentAnswer.set("data", "{\"queued\": \"\u00e9\"}");
    // Answers are keyed by the selector the helper is called with, so each must match the name the
    // tool uses. They are handed over encoded at startHelper() and have to be complete by then.
    answers.set("contentCommand:device:reply:", contentAnswer);
    json::MutableValue snapshotAnswer = json::MutableValue::object();
    snapshotAnswer.set("data", json::encode(snapshot));
    answers.set("fetchAgentSnapshotWithReply:", snapshotAnswer);
    layout.startHelper(answers.encode());
    const std::string session(terminalSession);
    fs::create_directories(layout.home() / "s");
    // The requests are compared by index further down, so the order of the runs from here on
    // matters.
    const auto notify =
        layout.run({"notify", "hi", "--title", "T"}, {"CORVANE_SESSION_ID=" + session});
    EXPECT_EQ(notify.exitCode, 0) << notify.errorOutput;
    EXPECT_EQ(notify.output, "{\"queued\": \"\xC3\xA9\"}\n");
    // Both the option and the environment name a session; the option is expected to win.
    layout.run({"notify", "hi", "--session-id", "X"}, {"CORVANE_SESSION_ID=" + session});
    // The path is relative to the working directory given last, so it is expected as "b" below the
    // layout's root. No session is in the environment passed, and none may appear in the command.
    layout.run({"content", "show", "./a/../b"}, {}, std::nullopt, layout.root());
    layout.run({"content", "send", "~/s", "--device", "Phone"});
    layout.run({"deliveries", "cancel", "d1", "--if-revision", "3"});
    const auto devices = layout.run({"devices"});
    // A word that is not UTF-8 travels with each ill-formed byte replaced.
    EXPECT_EQ(layout.run({"open-url", "https://example.com/\xFF"}).exitCode, 0);
    EXPECT_EQ(devices.output, "P1  Phone  connected\nP2  Old phone  offline\n")
        << devices.errorOutput;

    const auto requests = layout.requests();
    // Seven runs make one request each. This must be an ASSERT, because the indexing below would
    // go past the end if a request were missing.
    ASSERT_EQ(requests.size(), 7u);
    // Takes the first argument, the command's JSON. It does not suit index 5, the devices run,
    // whose request has no arguments and is checked by its selector instead.
    auto command = [&](std::size_t index) { return requests[index].arguments.at(0); };
    EXPECT_EQ(command(0),
              R"({"action":"message","body":"hi","title":"T","sessionID":")" + session + R"("})");
    EXPECT_EQ(command(1), R"({"action":"message","body":"hi","sessionID":"X"})");
    EXPECT_EQ(command(2),
              R"({"action":"show","source":")" + (layout.root() / "b").string() + R"("})");
    EXPECT_EQ(command(3),
              R"({"action":"send","source":")" + (layout.home() / "s").string() + R"("})");
    // The device travels as a second argument beside the command, so it does not show up in the
    // JSON above.
    EXPECT_EQ(requests[3].arguments.at(1), "Phone");
    EXPECT_EQ(command(4), R"({"action":"cancel","id":"d1","ifRevision":3})");
    EXPECT_EQ(requests[5].selector, "fetchAgentSnapshotWithReply:");
    EXPECT_TRUE(requests[5].arguments.empty());
    // The byte FF becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD. It stands
    // in an ordinary literal between the raw ones because raw strings do not process escapes.
    EXPECT_EQ(command(6), R"({"action":"link","url":"https://example.com/)"
                          "\xEF\xBF\xBD"
                          R"("})");
}

}  // namespace
}  // namespace corvane::terminal_cli
