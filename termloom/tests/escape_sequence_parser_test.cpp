/*
 * Drives the escape sequence parser with byte strings and compares the calls it makes on its
 * terminal with expected lists of text lines. RecordingTerminal turns the callbacks into lines,
 * and the ParserTest fixture joins a parser to such a terminal and collects parse errors. Several
 * tests parse one stream twice, whole and split or original and restored from a checkpoint, and
 * demand equal records. The parser keeps its state between feeds, and a reset itself records a
 * line, so tests that compare unfiltered events clear them after the reset.
 */
#include "corvane/termloom/escape_sequence_parser.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/platform/log.hpp"

namespace corvane::termloom {
namespace {

using ::testing::ElementsAre;

// The events without the print-state resets, which most cases do not care about.
std::vector<std::string> withoutPrintStateResets(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e != "reset-print") out.push_back(e);
    return out;
}

// Records every call of the parser as one line of text, in order.
class RecordingTerminal : public ParserTerminal {
  public:
    std::vector<std::string> events;
    bool textOnlyFlag = false;
    bool tmux = false;
    // Answer of the CSI, ESC and OSC callbacks. With false the parser passes the sequence on to
    // its fallback handler.
    bool recognise = true;

    // Writes into the events of the terminal that made it, so that hook, put and unhook lines
    // stand in their true order among the other calls. It holds a reference, so the terminal must
    // outlive it.
    class Dcs : public DcsHandler {
      public:
        Dcs(RecordingTerminal& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        // An empty collect still leaves its separating space: `ESC P 1;2q` records as "hook sixel
        // 1,2 q", with two spaces before the parameters.
        void hook(ByteView collect, std::span<const int> parameters, std::uint8_t flag) override {
            owner_.events.push_back(fmt::format("hook {} {} {} {}", name_, asText(collect),
                                                fmt::join(parameters, ","), char(flag)));
        }
        void put(ByteView data) override {
            owner_.events.push_back(fmt::format("put {}", asText(data)));
        }
        void unhook() override { owner_.events.push_back("unhook " + name_); }

      private:
        RecordingTerminal& owner_;
        std::string name_;
    };

    void handlePrint(ByteView run, bool printableAscii) override {
        events.push_back(fmt::format("print [{}]", asText(run)));
        // The parser's claim is checked here, not recorded: whole and split feeds find the
        // same text in runs of different kinds.
        for (const std::uint8_t byte : run) {
            // Only a true flag is a claim that can fail; a run passed with false may still be
            // plain ASCII. The cast makes a failure print the byte as a number instead of a
            // character.
            if (printableAscii) {
                EXPECT_TRUE(byte >= 0x20 && byte <= 0x7E) << int(byte);
            }
        }
    }
    void handlePrintStateReset() override { events.push_back("reset-print"); }
    void handleExecute(std::uint8_t code) override {
        events.push_back(fmt::format("exec {}", int(code)));
    }
    // Collected bytes are written before the final byte, so `ESC [ ? 25 h` becomes "csi ?h 25". A
    // parameter left out shows as 0, as in "csi H 0,5" for `ESC [ ; 5 H`.
    bool handleCsi(std::uint8_t final, std::span<const int> parameters, ByteView collect) override {
        events.push_back(
            fmt::format("csi {}{} {}", asText(collect), char(final), fmt::join(parameters, ",")));
        return recognise;
    }
    bool handleEsc(ByteView collect, std::uint8_t final) override {
        events.push_back(fmt::format("esc {}{}", asText(collect), char(final)));
        return recognise;
    }
    bool handleOsc(int code, ByteView data) override {
        events.push_back(fmt::format("osc {} [{}]", code, asText(data)));
        return recognise;
    }
    // The leading G that selects this callback is not part of the data: `ESC _ G a=T;data` arrives
    // as "a=T;data". There is no result to return, so a terminal cannot decline the string.
    void handleKittyGraphics(ByteView data) override {
        events.push_back(fmt::format("kitty [{}]", asText(data)));
    }
    std::unique_ptr<DcsHandler> makeStatusStringHandler() override {
        return std::make_unique<Dcs>(*this, "decrqss");
    }
    std::unique_ptr<DcsHandler> makeSixelHandler() override {
        return std::make_unique<Dcs>(*this, "sixel");
    }
    bool textOnly() const override { return textOnlyFlag; }
    bool namesItselfTmux() const override { return tmux; }
};

class ParserTest : public ::testing::Test {
  protected:
    // Declared before the parser, which is built with its address, and therefore destroyed after
    // it.
    RecordingTerminal terminal;
    EscapeSequenceParser parser{&terminal};
    std::vector<std::string> errors;

    ParserTest() {
        // Notes the offending byte in hex and its position, such as "0x3a@2" for a colon that is
        // the third byte of the input. Returning the state unchanged leaves the recovery to the
        // parser.
        parser.errorHandler = [this](ParsingState state) {
            errors.push_back(fmt::format("{:#x}@{}", int(state.code), state.position));
            return state;
        };
    }

    // One call is one parse, so splitting the input over several calls tests what the parser
    // carries across. A plain literal ends at its first zero byte when it converts to string_view;
    // input with NULs must come as a std::string of explicit length.
    void feed(std::string_view text) { parser.parse(toBytes(text)); }
    std::vector<std::string> calls() const { return withoutPrintStateResets(terminal.events); }
};

struct Case {
    std::string input;
    std::vector<std::string> expected;
};

// Covers the parser's main paths by example. A parameter of 99999999 is capped at 65535. CAN
// (0x18) aborts a CSI, so the following `m` prints, while EM (0x19) executes and lets the sequence
// finish. The byte 0x9B opens a CSI after an ESC but is text in the ground state. A string closed
// by `ESC \` gives two lines, since the ESC ends the string and the backslash is then dispatched
// as an escape of its own.
TEST_F(ParserTest, SequencesReachTheirHandlers) {
    // Some literals are split in two because a hex escape takes all hex digits that follow it:
    // "\x1b7" would be a single escape, not ESC and then 7.
    const std::vector<Case> cases = {
        {"a\x1b[1mb", {"print [a]", "csi m 1", "print [b]"}},
        {"\x1b[;5H", {"csi H 0,5"}},
        {"\x1b[H", {"csi H 0"}},
        {"\x1b[38:2:1:2:3m", {"csi m 38,2,1,2,3"}},
        {"\x1b[99999999C", {"csi C 65535"}},
        {"\x1b[?25h", {"csi ?h 25"}},
        {"\x1b[1?hX", {"print [X]"}},
        {"\x1b[1\x18m", {"exec 24", "print [m]"}},
        {"\x1b[1\x19m", {"exec 25", "csi m 1"}},
        {"\x1b(B", {"esc (B"}},
        {"\x1b"
         "7",
         {"esc 7"}},
        {"\x1b\x9b"
         "2J",
         {"csi J 2"}},
        {"\x80\x9b"
         "1m",
         {"print [\x80\x9b"
          "1m]"}},
        {"\x1b]0;title\x07", {"osc 0 [title]"}},
        {"\x1b]0;title\x1b\\", {"osc 0 [title]", "esc \\"}},
        {"\x1b]2;a\x01\x9c\xff"
         "b\x07",
         {"osc 2 [a\x9c\xff"
          "b]"}},
        {"\x1b]0;a\x18z", {"print [z]"}},
        {"\x1b]0;a\x1az", {"print [z]"}},
        {"\x1b]x;y\x07", {}},
        {"\x1b]\x9c", {}},
        {"\x1b]52\x07", {"osc 52 []"}},
        {"\x1b_Ga=T;data\x1b\\", {"kitty [a=T;data]", "esc \\"}},
        {"\x1bP$qm\x1b\\", {"hook decrqss $ 0 q", "put m", "unhook decrqss", "esc \\"}},
        {"\x1bP1;2q#0\x9c", {"hook sixel  1,2 q", "put #0", "unhook sixel"}},
        {"\x1bXsos text\x9cok", {"print [ok]"}},
        {"\x1bk title\x1b\\", {"esc k", "print [ title]", "esc \\"}},
        // NUL between text ends the run and is passed over; inside a sequence it executes.
        {std::string("ab\0\0\0cd\0", 8), {"print [ab]", "print [cd]"}},
        {std::string("\0\x07\0\0\x08", 5), {"exec 7", "exec 8"}},
        {std::string("\x1b[1\0m", 5), {"exec 0", "csi m 1"}},
    };
    for (const auto& c : cases) {
        terminal.events.clear();
        // Keeps a row from depending on what the previous one left open. The print-state reset
        // recorded here comes after the clear, but calls() filters it out.
        parser.reset();
        feed(c.input);
        EXPECT_EQ(calls(), c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST_F(ParserTest, PrintStateResetsFollowOnlyTextBeyondAscii) {
    // These checks read the raw events, since calls() would remove the very lines under test.
    parser.reset();
    EXPECT_THAT(terminal.events, ElementsAre("reset-print"));
    terminal.events.clear();
    // The runs "ab" and "cd" are followed directly by the next sequence. The run with é and the
    // one with the lone lead byte 0xC3 are each followed by a reset before the next sequence is
    // dispatched, so half a character cannot join text printed later.
    feed("ab\x1b[1m\xc3\xa9\x1b[2m\xc3\x1b]0;t\x07\x1b[3mcd\x1b[4m\x1b(0");
    EXPECT_THAT(terminal.events,
                ElementsAre("print [ab]", "csi m 1", "print [\xc3\xa9]", "reset-print", "csi m 2",
                            "print [\xc3]", "reset-print", "osc 0 [t]", "csi m 3", "print [cd]",
                            "csi m 4", "esc (0"));
}

TEST_F(ParserTest, ColonInCsiEntryIsAnErrorThatPrintsTheRest) {
    // Directly after the bracket a colon is not accepted, and the parser falls back to ground,
    // where `1m` is ordinary text. After a digit the same colon would be a separator.
    feed("\x1b[:1m");
    EXPECT_THAT(calls(), ElementsAre("print [1m]"));
    EXPECT_THAT(errors, ElementsAre("0x3a@2"));
}

TEST_F(ParserTest, TmuxTitleStringIsSwallowed) {
    terminal.tmux = true;
    // Without the tmux answer, `ESC k` is dispatched and the title prints as text, as in the table
    // of cases above. Here both are gone and only the backslash of the terminator is still
    // dispatched.
    feed("\x1bkmy title\x1b\\after");
    EXPECT_THAT(calls(), ElementsAre("esc \\", "print [after]"));
}

TEST_F(ParserTest, TwentyFourParametersDispatchAndATwentyFifthDropsTheSequence) {
    std::string params24;
    for (int i = 1; i <= 24; ++i)
        params24 += (i > 1 ? ";" : "") + std::to_string(i);
    feed("\x1b[" + params24 + "m");
    feed("\x1b[" + params24 + ";25m");
    // Shows that the dropped sequence leaves nothing behind: this one arrives with 7 as its sole
    // parameter.
    feed("\x1b[7m");
    auto events = calls();
    // Stops the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(events.size(), 2u);
    std::string listed = params24;
    std::replace(listed.begin(), listed.end(), ';', ',');
    EXPECT_EQ(events[0], "csi m " + listed);
    EXPECT_EQ(events[1], "csi m 7");
}

TEST_F(ParserTest, ParameterSeparatorsAreVisibleDuringDispatch) {
    std::vector<std::string> seen;
    // Asks the parser for its separators from inside the callback, when they must already describe
    // the sequence being dispatched. It needs the parser's address for that, and it records into
    // its own list instead of events.
    class Probe : public RecordingTerminal {
      public:
        EscapeSequenceParser* parser = nullptr;
        std::vector<std::string>* seen = nullptr;
        bool handleCsi(std::uint8_t, std::span<const int>, ByteView) override {
            seen->emplace_back(asText(parser->parameterSeparators()));
            seen->back() += parser->separatorsAreSemicolons() ? " plain" : " colons";
            return true;
        }
    } probe;
    probe.parser = &parser;
    probe.seen = &seen;
    parser.setTerminal(&probe);
    // Sequences of plain parameters and sequences with colons, each after the other kind.
    feed("\x1b[38:2;1m\x1b[1;2;3m\x1b[5m\x1b[4:3m\x1b[m\x1b[7;8H");
    // There is one separator between neighbouring parameters, so `38:2;1` gives ":;" and a single
    // parameter gives none. The second and fifth sequences follow one with colons; a flag left
    // over from it would turn their "plain" into "colons".
    EXPECT_THAT(seen,
                ElementsAre(":; colons", ";; plain", " plain", ": colons", " plain", "; plain"));
}

TEST_F(ParserTest, CheckpointAfterPlainSequenceKeepsItsSeparators) {
    feed("\x1b[1;2;3m");
    RecordingTerminal other;
    EscapeSequenceParser restored(&other);
    // The sequence has already been dispatched, yet its parameters and separators stay in the
    // parser until later input replaces them, and the checkpoint has to carry them.
    restored.restoreCheckpoint(parser.checkpointState());
    EXPECT_EQ(asText(restored.parameterSeparators()), ";;");
    EXPECT_EQ(restored.parameters(), (std::vector<int>{1, 2, 3}));
}

TEST_F(ParserTest, RegisteredOscHandlerReplacesBuiltInHandling) {
    std::string got;
    // The handler gets the data after the code and its semicolon, and the terminal is not asked:
    // the record below holds no line for code 7.
    parser.oscHandlers[7] = [&](ByteView data) { got = std::string(asText(data)); };
    feed("\x1b]7;file:///tmp\x07\x1b]8;;x\x07");
    EXPECT_EQ(got, "file:///tmp");
    // The first semicolon alone splits the code from the data, so `8;;x` arrives as ";x".
    EXPECT_THAT(calls(), ElementsAre("osc 8 [;x]"));
}

TEST_F(ParserTest, UnrecognisedSequencesGoToFallbacks) {
    // Makes the CSI, ESC and OSC callbacks decline, which sends those sequences on to the
    // fallbacks set below.
    terminal.recognise = false;
    std::vector<std::string> fallbacks;
    parser.csiHandlerFallback = [&](std::span<const int> p, ByteView c, std::uint8_t f) {
        fallbacks.push_back(fmt::format("csi {}{} {}", asText(c), char(f), fmt::join(p, ",")));
    };
    parser.escHandlerFallback = [&](ByteView c, std::uint8_t f) {
        fallbacks.push_back(fmt::format("esc {}{}", asText(c), char(f)));
    };
    parser.oscHandlerFallback = [&](int code, ByteView d) {
        fallbacks.push_back(fmt::format("osc {} {}", code, asText(d)));
    };
    // Receives the first byte of the string apart from the rest: `Xyz` comes as 'X' and "yz".
    parser.apcHandlerFallback = [&](std::uint8_t f, ByteView d) {
        fallbacks.push_back(fmt::format("apc {} {}", char(f), asText(d)));
    };
    feed("\x1b[5z\x1b#9\x1b]999;q\x07\x1b_Xyz\x1b\\");
    EXPECT_THAT(fallbacks, ElementsAre("csi z 5", "esc #9", "osc 999 q", "apc X yz", "esc \\"));

    // Without a terminal every sequence goes to its fallback and controls vanish.
    fallbacks.clear();
    parser.setTerminal(nullptr);
    // Emptied so that the last check proves the detached terminal gets no further calls.
    terminal.events.clear();
    // The carriage return disappears. The G string, which a terminal would get as kitty graphics,
    // now reaches the APC fallback. The device control string has no fallback, so only its
    // terminator's backslash shows.
    feed(
        "\r\x1b[2J\x1b"
        "c\x1b_Gq\x1b\\\x1bP$qm\x1b\\");
    EXPECT_THAT(fallbacks, ElementsAre("csi J 2", "esc c", "apc G q", "esc \\", "esc \\"));
    EXPECT_THAT(calls(), ElementsAre());
}

TEST_F(ParserTest, TextOnlyRefusesGraphics) {
    terminal.textOnlyFlag = true;
    // Both strings are still read to their end: their payload is neither printed nor handed over,
    // and just the two terminators are dispatched. A parser that merely stopped at the refusal
    // would print the payload as text.
    feed("\x1b_Gimage\x1b\\\x1bPq#0;2;0;0;0\x1b\\");
    EXPECT_THAT(calls(), ElementsAre("esc \\", "esc \\"));
    EXPECT_FALSE(parser.hasActiveDcsHandler());
}

TEST_F(ParserTest, CancelledDcsLeavesNoDataDeliveredAndNextStringParses) {
    // CAN arrives before the string is complete. The hook has already been called, but "ab" is not
    // passed to put and unhook is not called, so a handler must not count on unhook to follow each
    // hook.
    feed(
        "\x1bP$qab\x18"
        "c\x1b[?1$p");
    // The private marker and the intermediate are collected into one string, giving "?$" before
    // the final `p`.
    EXPECT_THAT(calls(), ElementsAre("hook decrqss $ 0 q", "exec 24", "print [c]", "csi ?$p 1"));
    // A later string that no handler takes does not feed the cancelled one.
    terminal.events.clear();
    // No handler exists for the final byte z. Were the cancelled handler still held, "data" would
    // appear as a put line.
    feed("\x1bPzdata\x1b\\");
    EXPECT_THAT(calls(), ElementsAre("esc \\"));
    EXPECT_FALSE(parser.hasActiveDcsHandler());
}

TEST_F(ParserTest, FedWholeOrByteByByteGivesTheSameCalls) {
    const std::string stream =
        "ab\x1b[1;31mred\x1b[0m\r\n\x1b]0;t\xc3\xa9tle\x1b\\\x1bP$qm\x1b\\\x1b[?1049h"
        "\x1b_Gx\x07\x1b(0q\x1b(B\x1b[38:2:10:20:30mX\xe2\x82\xac";
    // The reset comes before the clear because it records a print-state reset, which would
    // otherwise head the list compared below.
    parser.reset();
    terminal.events.clear();
    feed(stream);
    auto whole = terminal.events;
    terminal.events.clear();
    parser.reset();
    terminal.events.clear();
    for (char c : stream)
        feed(std::string_view(&c, 1));

    // Printed text arrives in more runs; everything else arrives identically.
    auto merge = [](const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            // Joins neighbouring text lines. For "print [a]" and "print [b]", inserting at size -
            // 1 lands before the closing bracket, and substr(7, 9 - 8) is "b", which gives "print
            // [ab]". A reset or any other line in between keeps two runs apart, so the order of
            // calls is still compared.
            if (e.rfind("print [", 0) == 0 && !out.empty() && out.back().rfind("print [", 0) == 0)
                out.back().insert(out.back().size() - 1, e.substr(7, e.size() - 8));
            else if (e.rfind("put ", 0) == 0 && !out.empty() && out.back().rfind("put ", 0) == 0)
                out.back() += e.substr(4);
            else
                out.push_back(e);
        }
        return out;
    };
    // The whole feed is merged too, since it may also deliver neighbouring runs, one of ASCII and
    // one beyond it.
    EXPECT_EQ(merge(terminal.events), merge(whole));
}

// Control sequences of plain parameters whole in one feed take a shorter way than those split
// byte by byte; both must give the same calls and leave the same state behind, up to the
// parameter limit and at both ends of the final bytes.
TEST_F(ParserTest, ControlSequencesWholeOrSplitLeaveTheSameState) {
    // The leading 1 and 23 times ";1" make 24 parameters, the most that are dispatched. The
    // further ";2" makes 25, which drops the sequence.
    std::string separators23 = "\x1b[1";
    for (int i = 0; i < 23; ++i)
        separators23 += ";1";
    const std::string separators24 = separators23 + ";2";
    for (const std::string& sequence : {std::string("\x1b[m"),
                                        std::string("\x1b[;;m"),
                                        std::string("\x1b[38;5;196m"),
                                        std::string("\x1b[38;2;1;99999;3m"),
                                        separators23 + "m",
                                        separators24 + "m",
                                        std::string("\x1b[4:3m"),
                                        std::string("\x1b[?1m"),
                                        std::string("\x1b[1\x08m"),
                                        std::string("\x1b[1 m"),
                                        std::string("\x1b[5;10H"),
                                        std::string("\x1b[K"),
                                        std::string("\x1b[2L"),
                                        std::string("\x1b[@"),
                                        std::string("\x1b[3~"),
                                        separators23 + "H",
                                        separators24 + "H",
                                        std::string("\x1b[?25h"),
                                        std::string("\x1b[1;2:3H"),
                                        std::string("\x1b[1\x7fH"),
                                        std::string("\x1b[>c")}) {
        SCOPED_TRACE(sequence);
        // The letters around the sequence show that it starts from ground and that text prints
        // again after it, also where the sequence itself is dropped.
        const std::string stream = "a" + sequence + "b";
        parser.reset();
        terminal.events.clear();
        feed(stream);
        const auto whole = terminal.events;
        // Compares what the events cannot show, such as parameters and separators kept after the
        // dispatch. A difference here would surface later, in a restored checkpoint.
        const auto wholeState = parser.checkpointState();
        parser.reset();
        terminal.events.clear();
        for (char c : stream)
            feed(std::string_view(&c, 1));
        EXPECT_EQ(terminal.events, whole);
        EXPECT_EQ(parser.checkpointState(), wholeState);
    }
}

TEST_F(ParserTest, OversizedStringsAndIntermediatesAreDroppedWithoutDispatch) {
    std::string huge(EscapeSequenceParser::maxStringBytes + 1, 'x');
    // The string is left open while its size is checked, so the bound must hold during collection
    // and not just at the terminator.
    feed("\x1b]0;");
    feed(huge);
    EXPECT_LE(parser.oscData().size(), EscapeSequenceParser::maxStringBytes);
    // Ends the oversized string: no OSC call comes, and the text after it prints. The literal is
    // split because `a` is a hex digit.
    feed(
        "\x07"
        "after");
    feed("\x1b_G" + huge + "\x1b\\");
    // With the prefix "0;" the string is exactly maxStringBytes long, 2 + (maxStringBytes - 2),
    // and is still dispatched in full.
    std::string exactly(EscapeSequenceParser::maxStringBytes - 2, 'y');
    feed("\x1b]0;" + exactly + "\x07");
    EXPECT_THAT(calls(), ElementsAre("print [after]", "esc \\", "osc 0 [" + exactly + "]"));

    terminal.events.clear();
    std::string intermediates(EscapeSequenceParser::maxCollectBytes + 1, ' ');
    // A space is an intermediate byte both after ESC and within a CSI, so each of the first two
    // sequences exceeds the limit by one and is dropped at its final byte. The `ESC 7` at the end
    // shows that the parser has recovered.
    feed("\x1b" + intermediates + "F\x1b[" + intermediates +
         "q\x1b"
         "7");
    EXPECT_LE(parser.collected().size(), EscapeSequenceParser::maxCollectBytes);
    EXPECT_THAT(calls(), ElementsAre("esc 7"));
}

TEST_F(ParserTest, CheckpointRestoresMidSequenceState) {
    feed("\x1b]0;half of a ti");
    auto archive = parser.checkpointState();
    // Goes through the property list form and back, so that a field lost or altered in storage
    // fails the test as well.
    archive = TerminalCheckpointArchive::fromPropertyList(archive.toPropertyList());

    RecordingTerminal other;
    EscapeSequenceParser restored(&other);
    restored.restoreCheckpoint(archive);
    EXPECT_EQ(restored.currentState(), ParserState::oscString);
    restored.parse(toBytes(std::string_view("tle\x07")));
    EXPECT_THAT(withoutPrintStateResets(other.events), ElementsAre("osc 0 [half of a title]"));

    // The parser is still inside the title string; the ESC ends that and opens a CSI, which is
    // then cut in the middle of its third parameter.
    feed("\x1b[1;2:3");
    RecordingTerminal third;
    EscapeSequenceParser again(&third);
    again.restoreCheckpoint(parser.checkpointState());
    again.parse(toBytes(std::string_view("4m")));
    // The restored parser holds 3 as the unfinished parameter, so the digit 4 makes it 34 and does
    // not start a new one.
    EXPECT_THAT(withoutPrintStateResets(third.events), ElementsAre("csi m 1,2,34"));
    EXPECT_EQ(asText(again.parameterSeparators()), ";:");
}

TEST_F(ParserTest, CheckpointRestoreRefusesOversizedOrMalformedFields) {
    auto good = parser.checkpointState();
    // Changes one field in a copy of a valid archive, so that a refusal can be put down to that
    // field alone.
    auto with = [&](const std::string& key, auto value) {
        auto archive = good;
        archive.store(key, value);
        return archive;
    };
    std::vector<int> pars25(25, 0);
    // Each archive breaks one rule. 25 parameters are one too many, and an empty list is refused
    // because even a bare `ESC [ H` has one parameter, 0. 70000 is above the cap of 65535, and 256
    // does not fit in a byte.
    std::vector<TerminalCheckpointArchive> bad = {
        with("_pars", pars25),
        with("_pars", std::vector<int>{}),
        with("_pars", std::vector<int>{70000}),
        with("_collect", std::vector<int>(65, 32)),
        with("_osc", std::vector<int>(EscapeSequenceParser::maxStringBytes + 1, 65)),
        with("_osc", std::vector<int>{256}),
        with("currentState", 15),
    };
    auto missing = good;
    // An absent field must be refused too, not filled with a default.
    missing.values.erase("_apc");
    bad.push_back(missing);

    // A refused archive leaves the parser as it was, mid-string included.
    EscapeSequenceParser target;
    // Puts the target inside an OSC string holding the bytes 65 and 66. If a restore wrote some
    // fields before it met the bad one, the comparison with this state would show it.
    auto midString = with("_osc", std::vector<int>{65, 66});
    midString.store("currentState", static_cast<int>(ParserState::oscString));
    target.restoreCheckpoint(midString);
    const auto before = target.checkpointState();
    for (const auto& archive : bad) {
        EXPECT_THROW(target.restoreCheckpoint(archive), TerminalCheckpointError);
        EXPECT_EQ(target.checkpointState(), before);
    }
}

// Streams built to push every bound: long parameter lists, runs of intermediates, OSC and APC
// strings past their limit, DCS strings cut by CAN, C1 introducers inside sequences.
std::string adversarialStream(std::size_t size, std::uint32_t seed) {
    const std::vector<std::string> pieces = {"\x1b[",
                                             "\x1b]",
                                             "\x1b_G",
                                             "\x1bP$q",
                                             "\x1bPq",
                                             "\x1bX",
                                             "\x9b",
                                             "\x9d",
                                             "\x90",
                                             "\x1b\\",
                                             "\x07",
                                             "\x18",
                                             ";",
                                             ":",
                                             "99999",
                                             "?",
                                             " ",
                                             "$",
                                             "m",
                                             "q",
                                             "text",
                                             "\xe2\x82",
                                             "\x9c",
                                             std::string(70, ' '),
                                             std::string(40, ';'),
                                             std::string(300000, 'o')};
    std::string out;
    std::uint32_t state = seed;
    while (out.size() < size) {
        // Unsigned arithmetic wraps at 32 bits by definition, so a given seed yields the same
        // stream on each platform and a failure can be repeated.
        state = state * 1664525u + 1013904223u;
        // The shift skips the weak low bits. Multiplier and increment are both odd, so the lowest
        // bit flips at each step; with 26 pieces, an even number, unshifted indices would
        // alternate between odd and even.
        out += pieces[(state >> 8) % pieces.size()];
    }
    return out;
}

TEST(EscapeSequenceParserCheckpoints, RestoredParserContinuesLikeTheOriginal) {
    constexpr std::size_t chunk = 128 * 1024;
    // The longest piece, 300000 bytes, spans more than two chunks of 131072, so checkpoints also
    // fall inside strings that are still open.
    const std::string stream = adversarialStream(24 * chunk, 7);
    RecordingTerminal original;
    EscapeSequenceParser parser(&original);
    std::unique_ptr<RecordingTerminal> copy;
    std::unique_ptr<EscapeSequenceParser> restored;
    std::size_t compared = 0;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        const ByteView piece(reinterpret_cast<const std::uint8_t*>(stream.data()) + offset, chunk);
        original.events.clear();
        parser.parse(piece);
        if (restored != nullptr) {
            // The copy was restored at the end of the previous round, so each comparison covers
            // one restore followed by one chunk of input.
            restored->parse(piece);
            // A restored parser resets the print state once more: it cannot know that its
            // terminal holds no partial character.
            EXPECT_EQ(withoutPrintStateResets(copy->events),
                      withoutPrintStateResets(original.events))
                << offset;
            ++compared;
        }
        EXPECT_LE(parser.oscData().size(), EscapeSequenceParser::maxStringBytes);
        EXPECT_LE(parser.collected().size(), EscapeSequenceParser::maxCollectBytes);

        auto archive =
            TerminalCheckpointArchive::fromPropertyList(parser.checkpointState().toPropertyList());
        copy = std::make_unique<RecordingTerminal>();
        restored = std::make_unique<EscapeSequenceParser>(copy.get());
        // Whatever state the stream has led to, a checkpoint the parser wrote must pass the bounds
        // that restoring enforces.
        ASSERT_NO_THROW(restored->restoreCheckpoint(archive)) << offset;
        // A restore drops an open DCS handler, so the two would differ by design.
        if (parser.hasActiveDcsHandler()) restored.reset();
    }
    // Rounds that follow an open DCS handler are skipped; this keeps the test from passing with
    // hardly any comparison made.
    EXPECT_GE(compared, 5u);
}

TEST(EscapeSequenceParserStatics, ParseDecimal) {
    auto parse = [](std::string_view text) {
        return EscapeSequenceParser::parseDecimal(toBytes(text));
    };
    EXPECT_EQ(parse("0"), 0);
    EXPECT_EQ(parse("133"), 133);
    EXPECT_EQ(parse("9223372036854775807"), INT64_MAX);
    // One above the largest 64-bit value gives no result instead of wrapping. The parse is also
    // strict about form: empty text, a sign or a trailing letter is refused as a whole, with no
    // partial number.
    EXPECT_EQ(parse("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse(""), std::nullopt);
    EXPECT_EQ(parse("+1"), std::nullopt);
    EXPECT_EQ(parse("1a"), std::nullopt);
}

TEST(EscapeSequenceParserStatics, TableEntriesForBytesAboveA0AndNamedCorners) {
    const auto& table = EscapeSequenceParser::sharedVt500Table();
    // Both calls must return the same object, not equal copies.
    EXPECT_EQ(&table, &EscapeSequenceParser::sharedVt500Table());
    struct Entry {
        ParserState state;
        std::uint8_t byte;
        TransitionAction action;
        ParserState next;
    };
    using S = ParserState;
    using A = TransitionAction;
    // The same byte can act differently by state: a colon (0x3A) is an error in csiEntry, a
    // parameter byte in csiParam, and sends dcsEntry to dcsIgnore. Bytes from 0xA0 up are an error
    // after ESC but data in an OSC string, where UTF-8 text needs them.
    const std::vector<Entry> entries = {
        {S::ground, 0x41, A::print, S::ground},
        {S::ground, 0x1B, A::clear, S::escape},
        {S::escape, 0x5B, A::clear, S::csiEntry},
        {S::escape, 0x50, A::clear, S::dcsEntry},
        {S::escape, 0x58, A::ignore, S::sosPmApcString},
        {S::escape, 0xA0, A::error, S::ground},
        {S::csiEntry, 0x3A, A::error, S::ground},
        {S::csiParam, 0x3A, A::param, S::csiParam},
        {S::oscString, 0xFF, A::stringPut, S::oscString},
        {S::oscString, 0x9C, A::stringEnd, S::ground},
        {S::oscString, 0x9B, A::clear, S::csiEntry},
        {S::sosPmApcString, 0xC3, A::ignore, S::sosPmApcString},
        {S::dcsEntry, 0x3A, A::ignore, S::dcsIgnore},
        {S::dcsPassthrough, 0x7F, A::ignore, S::dcsPassthrough},
        {S::dcsPassthrough, 0x9C, A::dcsUnhook, S::ground},
        {S::dcsIntermediate, 0x71, A::dcsHook, S::dcsPassthrough},
        {S::csiIgnore, 0x1A, A::execute, S::ground},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(::testing::Message() << int(e.state) << " " << int(e.byte));
        EXPECT_EQ(table.action(e.state, e.byte), e.action);
        EXPECT_EQ(table.next(e.state, e.byte), e.next);
    }
}

TEST(EscapeSequenceParserStatics, UnhandledCsiDiagnosticGoesToTheLog) {
    log::CaptureSink capture;
    // Has neither a terminal nor a CSI fallback, which leaves the log as the place for the
    // sequence. The sink above must exist before the parse to capture the entry.
    EscapeSequenceParser parser;
    parser.parse(toBytes(std::string_view("\x1b[5z")));
    ASSERT_EQ(capture.entries().size(), 1u);
    // 122 is the decimal code of the final byte `z`; the parameter 5 is not part of the message.
    EXPECT_EQ(capture.entries()[0].message, "Cannot handle ESC-122");
}

}  // namespace
}  // namespace corvane::termloom
