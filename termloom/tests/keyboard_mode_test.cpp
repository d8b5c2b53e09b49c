/*
 * Checks the keyboard flags that CSI u sequences push, pop, set and query, and the reports and
 * stored forms of the related input modes. Most keyboard tests call the protocol handler directly
 * with a state that persists between calls, collecting its replies through a callback. A later
 * test sends escape text through a whole terminal, where the normal and alternate screens have
 * separate states. The remaining tests cover focus reports, mouse mode queries and the JSON form
 * of the enumerations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/termloom/keyboard.hpp"
#include "corvane/termloom/mouse.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {
namespace {

// One CSI u sequence: the collected intermediate and the parameters.
struct Step {
    char intermediate;
    std::vector<int> parameters;
};

// Runs the steps and returns what queries answered, concatenated.
std::string run(KeyboardModeState& state, const std::vector<Step>& steps, CC cc = {}) {
    std::string replies;
    for (const Step& step : steps) {
        const std::uint8_t collect[] = {static_cast<std::uint8_t>(step.intermediate)};
        // The handler must claim each sequence run here, even one it ignores, such as an unknown
        // set mode.
        EXPECT_TRUE(
            handleKittyKeyboardProtocol(state, step.parameters, collect, cc,
                                        [&](ByteView bytes) { replies.append(asText(bytes)); }));
    }
    return replies;
}

TEST(KeyboardModeState, SequencesChangeFlagsAndStack) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::int64_t flags;
        std::vector<std::int64_t> stack;
    };
    // A push saves the flags in force and installs new ones, so the first push leaves 0 on the
    // stack. After pushes of 1, 2 and 4 the stack is 0, 1, 2; popping two restores 1 and leaves 0.
    // A pop count of 0 means one. For "=", the second parameter picks the operation: replace when
    // absent, 2 to add (4 | 1 = 5), 3 to remove (5 without 4 = 1).
    const std::vector<Case> cases = {
        {"push", {{'>', {1}}}, 1, {0}},
        {"push masks to the known bits", {{'>', {255}}}, 31, {0}},
        {"pop restores", {{'>', {1}}, {'>', {2}}, {'<', {0}}}, 1, {0}},
        {"pop of two", {{'>', {1}}, {'>', {2}}, {'>', {4}}, {'<', {2}}}, 1, {0}},
        {"pop beyond the stack clears", {{'>', {1}}, {'>', {2}}, {'<', {5}}}, 0, {}},
        {"pop on an empty stack clears", {{'=', {3}}, {'<', {0}}}, 0, {}},
        {"set replaces", {{'=', {4}}, {'=', {1}}}, 1, {}},
        {"set adds", {{'=', {4}}, {'=', {1, 2}}}, 5, {}},
        {"set removes", {{'=', {5}}, {'=', {4, 3}}}, 1, {}},
        {"unknown set mode is ignored", {{'=', {1}}, {'=', {8, 9}}}, 1, {}},
        {"set masks", {{'=', {0x7F}}}, 31, {}},
    };
    for (const Case& c : cases) {
        KeyboardModeState state;
        run(state, c.steps);
        std::vector<std::int64_t> stack;
        for (auto entry : state.stack)
            stack.push_back(entry.rawValue);
        EXPECT_EQ(state.flags.rawValue, c.flags) << c.name;
        EXPECT_EQ(stack, c.stack) << c.name;
    }
}

TEST(KeyboardModeState, SeventeenPushesDropTheOldestEntry) {
    KeyboardModeState state;
    state.flags = {7};  // in force before the first push: the entry that is dropped
    for (int i = 1; i <= 17; ++i)
        run(state, {{'>', {i}}});
    // The pushes save 7, 1, 2 and so on up to 16, which is 17 entries for 16 places. The 7 at the
    // front goes, and the last pushed value, 17, is in the flags rather than on the stack.
    ASSERT_EQ(state.stack.size(), KeyboardModeState::maxStackEntries);
    EXPECT_EQ(state.stack.front().rawValue, 1);
    EXPECT_EQ(state.stack.back().rawValue, 16);
    EXPECT_EQ(state.flags.rawValue, 17 & 31);
}

TEST(KeyboardModeState, QueryAnswersFlagsIn7And8BitForm) {
    KeyboardModeState state;
    // Queries answer at their place in the sequence: 1 after the push, then 0 once the pop has
    // restored the initial flags.
    EXPECT_EQ(run(state, {{'>', {1}}, {'?', {0}}, {'<', {0}}, {'?', {0}}}), "\x1b[?1u\x1b[?0u");
    EXPECT_EQ(run(state, {{'=', {27}}, {'?', {0}}}, CC{true}), "\x9b?27u");
}

TEST(KeyboardModeState, OtherIntermediatesAreLeftToTheCaller) {
    // Starting from nonzero flags and a filled stack makes an unwanted change visible. A false
    // result must also mean that nothing was sent.
    KeyboardModeState state{{3}, {{1}}};
    const int parameters[] = {1};
    bool sent = false;
    auto send = [&](ByteView) { sent = true; };
    const std::uint8_t dollar[] = {'$'};
    const std::uint8_t two[] = {'>', '>'};
    EXPECT_FALSE(handleKittyKeyboardProtocol(state, parameters, dollar, {}, send));
    EXPECT_FALSE(handleKittyKeyboardProtocol(state, parameters, ByteView{}, {}, send));
    EXPECT_FALSE(handleKittyKeyboardProtocol(state, parameters, two, {}, send));
    EXPECT_EQ(state, (KeyboardModeState{{3}, {{1}}}));
    EXPECT_FALSE(sent);
}

TEST(KeyboardModeState, StoredFormRoundTrips) {
    KeyboardModeState state{{5}, {{0}, {1}, {31}}};
    const std::string text = json::encode(state);
    EXPECT_EQ(text, R"({"flags":5,"stack":[0,1,31]})");
    EXPECT_EQ(json::decode<KeyboardModeState>(text), state);
    // Flags must be whole numbers, and a missing stack is an error rather than an empty one.
    EXPECT_THROW(json::decode<KeyboardModeState>(R"({"flags":1.5,"stack":[]})"), json::DecodeError);
    EXPECT_THROW(json::decode<KeyboardModeState>(R"({"flags":1})"), json::DecodeError);
}

struct KeyboardRecordingDelegate : TerminalDelegate {
    std::string sent;
    void send(Terminal&, ByteView data) override { sent.append(asText(data)); }
};

TEST(KeyboardModeState, EachScreenKeepsItsOwnFlagsThroughTheTerminal) {
    auto delegate = std::make_shared<KeyboardRecordingDelegate>();
    TerminalOptions options;
    options.rows = 5;
    options.cols = 20;
    Terminal terminal(delegate, options);
    // The normal screen pushes 1. The alternate screen starts from its own 0, pushes 4 and adds 2,
    // so its query answers 6. Back on the normal screen the answer is 1, and the alternate state
    // outlives the switch.
    terminal.feed("\x1b[>1u\x1b[?1049h\x1b[>4u\x1b[=2;2u\x1b[?u\x1b[?1049l\x1b[?u");
    EXPECT_EQ(delegate->sent, "\x1b[?6u\x1b[?1u");
    EXPECT_EQ(terminal.keyboardModeNormal, (KeyboardModeState{{1}, {{0}}}));
    EXPECT_EQ(terminal.keyboardModeAlt, (KeyboardModeState{{6}, {{0}}}));

    // Without an intermediate CSI u restores the cursor; another intermediate does nothing.
    delegate->sent.clear();
    // Row 2, column 3 is saved, and the cursor moves away before the restore. Sequences count from
    // one and the buffer from zero, hence x 2 and y 1.
    terminal.feed("\x1b[2;3H\x1b[s\x1b[5;5H\x1b[$u\x1b[u");
    EXPECT_EQ(terminal.buffer().x(), 2);
    EXPECT_EQ(terminal.buffer().y(), 1);
    EXPECT_EQ(terminal.keyboardModeNormal, (KeyboardModeState{{1}, {{0}}}));
    EXPECT_EQ(delegate->sent, "");
}

TEST(FocusReport, IntroducerFollowsTheConformance) {
    EXPECT_EQ(asText(focusReport(true, {})), "\x1b[I");
    EXPECT_EQ(asText(focusReport(false, {})), "\x1b[O");
    EXPECT_EQ(asText(focusReport(false, CC{true})), "\x9bO");
}

TEST(MouseMode, QueriesFollowTheMode) {
    struct Case {
        MouseMode mode;
        bool motion;
        bool modifiers;
    };
    // Of these modes, motion is reported for anyEvent alone, while modifiers are withheld for off
    // and x10.
    for (const Case& c :
         {Case{MouseMode::off, false, false}, Case{MouseMode::x10, false, false},
          Case{MouseMode::vt200, false, true}, Case{MouseMode::buttonEventTracking, false, true},
          Case{MouseMode::anyEvent, true, true}}) {
        EXPECT_EQ(sendMotionEvent(c.mode), c.motion) << static_cast<int>(c.mode);
        EXPECT_EQ(sendsModifiers(c.mode), c.modifiers) << static_cast<int>(c.mode);
    }
}

TEST(ReportingEnumerations, StoredAsOneMemberObjects) {
    EXPECT_EQ(json::encode(MouseMode::anyEvent), R"({"anyEvent":{}})");
    EXPECT_EQ(json::encode(MouseProtocolEncoding::sgrPixel), R"({"sgrPixel":{}})");
    EXPECT_EQ(json::encode(TerminalConformance::vt500), R"({"vt500":{}})");
    // Unknown members are skipped whatever their value, so one known name is enough to decode.
    EXPECT_EQ(json::decode<MouseMode>(R"({"other":1,"buttonEventTracking":{}})"),
              MouseMode::buttonEventTracking);
    EXPECT_EQ(json::decode<MouseProtocolEncoding>(R"({"urxvt":{}})"), MouseProtocolEncoding::urxvt);
    EXPECT_EQ(json::decode<TerminalConformance>(R"({"vt100":{}})"), TerminalConformance::vt100);
    // The count of known names must be exactly one: these have none, two, and none beside an
    // unknown member.
    for (const char* bad : {R"({})", R"({"x10":{},"vt200":{}})", R"({"other":{}})"}) {
        try {
            json::decode<MouseMode>(bad);
            ADD_FAILURE() << bad;
        } catch (const json::DecodeError& error) {
            EXPECT_NE(std::string(error.what()).find(invalidCaseCountMessage), std::string::npos)
                << bad;
        }
    }
}

}  // namespace
}  // namespace corvane::termloom
