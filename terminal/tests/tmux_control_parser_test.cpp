/*
 * Feeds tmux control mode text to a parser and compares the messages that come back. The table
 * test gives each case a new parser and one or more chunks, while other tests keep one parser
 * across calls to see what survives a failure or an unfinished line. Refused input arrives as a
 * TerminalFailure, which a helper turns into a bool. The static unescape step is also checked
 * alone, for every byte value.
 */
#include "corvane/terminal/tmux_control_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

using Message = TmuxControlParser::Message;
using Output = TmuxControlParser::Output;
using Begin = TmuxControlParser::Begin;
using End = TmuxControlParser::End;
using Line = TmuxControlParser::Line;

std::vector<Message> feedText(TmuxControlParser& parser, std::string_view text) {
    return parser.feed(asBytes(text));
}

// Answers false both when nothing is thrown and when the failure has another kind, so a true
// result proves the kind as well. Exceptions of other types pass through and fail the test.
bool failsInvalid(TmuxControlParser& parser, std::string_view text) {
    try {
        parser.feed(asBytes(text));
    } catch (const TerminalFailure& failure) {
        return failure.kind() == TerminalFailure::Kind::invalid;
    }
    return false;
}

struct ParserCase {
    std::string name;
    std::vector<std::string> chunks;  // fed one after the other to one parser
    std::vector<Message> expected;    // all messages of all chunks, in order
};

TEST(TmuxControlParserTest, ClassifiesLinesAndBlocks) {
    // The doubled backslash is one character of input, so the first value is the six characters a,
    // \, 0, 3, 3, b and yields the three bytes 61 1B 62. In a %begin line the second word after
    // the command names the block: "%begin 1 12 1" gives Begin 12, and "%end 1 13 1" inside it
    // comes back as plain text because 13 is not 12.
    const std::vector<ParserCase> cases = {
        {"output with an escape", {"%output %3 a\\033b\n"}, {Output{"%3", {0x61, 0x1B, 0x62}}}},
        {"output with an empty value", {"%output %1 \n"}, {Output{"%1", {}}}},
        {"extended output", {"%extended-output %2 100 : data\n"}, {Output{"%2", toBytes("data")}}},
        {"extended output without words",
         {"%extended-output %2 : x\n"},
         {Output{"%2", toBytes("x")}}},
        {"a line split over chunks",
         {"%outp", "ut %1 hel", "lo\n"},
         {Output{"%1", toBytes("hello")}}},
        {"a chunk ending mid-line", {"plain\nunfinish"}, {Line{"plain"}}},
        {"a lone line feed", {"\n"}, {Line{""}}},
        {"a carriage return stays", {"a\r\n"}, {Line{"a\r"}}},
        {"invalid UTF-8 is replaced", {"x\xff y\n"}, {Line{"x\xEF\xBF\xBD y"}}},
        {"a reply block",
         {"%begin 1700000000 12 1\nsome text\n%end 1700000000 12 1\n"},
         {Begin{"12"}, Line{"some text"}, End{"12", false}}},
        {"a failed block", {"%begin 1 7 1\n%error 1 7 1\n"}, {Begin{"7"}, End{"7", true}}},
        {"runs of spaces separate words",
         {"%begin  1   5  0\n%end 1 5 0\n"},
         {Begin{"5"}, End{"5", false}}},
        {"inside a block only its own closing line counts",
         {"%begin 1 12 1\n%end 1 13 1\n%output %1 x\n%begin 2 3 4\n%end 1 12 1\n"},
         {Begin{"12"}, Line{"%end 1 13 1"}, Line{"%output %1 x"}, Line{"%begin 2 3 4"},
          End{"12", false}}},
        {"a closing line needs all its words",
         {"%begin 1 12 1\n%end 1 12\n%end 1 12 1 x\n"},
         {Begin{"12"}, Line{"%end 1 12"}, Line{"%end 1 12 1 x"}}},
        {"stray closing lines",
         {"%end 1 9\n%error 1 8 0\n%end 1\n"},
         {End{"9", false}, End{"8", true}, Line{"%end 1"}}},
        {"begin with other than four words",
         {"%begin 1 2\n%begin 1 2 3 4\n"},
         {Line{"%begin 1 2"}, Line{"%begin 1 2 3 4"}}},
        {"words compare exactly",
         {"%END 1 2 3\n%Begin 1 2 3\n"},
         {Line{"%END 1 2 3"}, Line{"%Begin 1 2 3"}}},
        {"a notification", {"%session-changed $1 cv\n"}, {Line{"%session-changed $1 cv"}}},
    };
    for (const ParserCase& testCase : cases) {
        // Block state and unfinished text live in the parser, so sharing one would let an unclosed
        // block or the leftover "unfinish" change the next case.
        TmuxControlParser parser;
        std::vector<Message> messages;
        for (const std::string& chunk : testCase.chunks) {
            std::vector<Message> more = feedText(parser, chunk);
            // A chunk may complete no line and add nothing: of "%outp", "ut %1 hel" and "lo\n" the
            // last alone yields a message.
            messages.insert(messages.end(), more.begin(), more.end());
        }
        EXPECT_EQ(messages, testCase.expected) << testCase.name;
    }
}

TEST(TmuxControlParserTest, RefusesMalformedOutputLines) {
    // These must throw rather than come back as Line messages, unlike a malformed %begin or %end,
    // which the table above expects as text.
    const std::vector<std::string> malformed = {
        "%output %3\n",                    // no space after the pane
        "%output %3 a\\400\n",             // first digit above 3
        "%output %3 a\\08\n",              // not an octal digit
        "%output %3 a\\03\n",              // two digits only
        "%output %3 a\\\n",                // a lone backslash
        "%extended-output %2 100 data\n",  // no " : "
        "%extended-output %2\n",           // no space at all
    };
    for (const std::string& line : malformed) {
        TmuxControlParser parser;
        EXPECT_TRUE(failsInvalid(parser, line)) << line;
    }
}

TEST(TmuxControlParserTest, AFailingLineDiscardsTheWholeCallButKeepsLaterInput) {
    TmuxControlParser parser;
    EXPECT_TRUE(failsInvalid(parser, "first\n%output %3\nlast\n"));
    // The failing line and those before it are consumed; the rest is parsed on the next call.
    EXPECT_EQ(feedText(parser, "more\n"), (std::vector<Message>{Line{"last"}, Line{"more"}}));
}

TEST(TmuxControlParserTest, HoldsAtMostEightMebibytesOfAnUnfinishedLine) {
    TmuxControlParser parser;
    // Two halves fill the buffer to exactly the maximum and are accepted; the single byte after
    // them is the first one too many.
    const std::string half(TmuxControlParser::maximumPendingBytes / 2, 'x');
    EXPECT_TRUE(feedText(parser, half).empty());
    EXPECT_TRUE(feedText(parser, half).empty());
    EXPECT_TRUE(failsInvalid(parser, "y"));

    TmuxControlParser complete;
    // With its line feed this line is exactly the maximum long, and the message carries the text
    // without the line feed.
    std::string longest(TmuxControlParser::maximumPendingBytes - 1, 'z');
    longest.push_back('\n');
    std::vector<Message> messages = feedText(complete, longest);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<Line>(messages[0]).text.size(), TmuxControlParser::maximumPendingBytes - 1);
}

TEST(TmuxControlParserTest, UnescapesEveryByteValue) {
    std::string escaped;
    Bytes expected;
    for (int value = 0; value < 256; ++value) {
        // Room for the backslash, three octal digits and the closing NUL: 255 becomes \377.
        char digits[5];
        std::snprintf(digits, sizeof digits, "\\%03o", value);
        escaped += digits;
        expected.push_back(static_cast<std::uint8_t>(value));
    }
    // Bytes outside an escape pass through unchanged, even 0x80, which is not valid UTF-8 on its
    // own.
    escaped += "\x80plain";
    for (char c : std::string("\x80plain"))
        expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(TmuxControlParser::unescape(asBytes(escaped)), expected);
    EXPECT_TRUE(TmuxControlParser::unescape({}).empty());
}

}  // namespace
}  // namespace corvane::terminal
