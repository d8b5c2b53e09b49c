/*
 * Feeds one-line JSON records to TerminalSemanticParser and compares the working state it keeps in
 * context.activity after each one. Small builders splice stamps and content into Claude and Codex
 * records, and trackerState flattens the activity into a short text, so that a table row can hold
 * records and expected states side by side. One parser lives through a row, because the effect of
 * a record depends on the state left by those before it. A second test carries the context to a
 * new parser through JSON and goes on from there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvane/terminal/semantic_parser.hpp"

namespace corvane::terminal {
namespace {

// 2026-03-01 10:00:00 UTC, the base of the stamps below.
constexpr double trackerBaseUnixSeconds = 1'772'359'200;

std::string trackerSeconds(ReferenceDate date) {
    char text[32];
    // %g rounds to six significant digits and drops trailing zeros, so 1.25 prints as "1.25" and a
    // whole second as "1". The stamp 2.000000000001 seconds after the base therefore reads "2".
    std::snprintf(text, sizeof text, "%g", date.unixSeconds() - trackerBaseUnixSeconds);
    return text;
}

// The working state as "working at=<s>" or "stopped at=<s>", with " prompt=<s>" when a prompt
// start is known; seconds after the base. "none" before any deciding record.
std::string trackerState(const TerminalSemanticParser& parser) {
    const std::optional<TerminalNativeActivity>& activity = parser.context.activity;
    if (!activity) return "none";
    std::string state = std::string(activity->working ? "working" : "stopped") +
                        " at=" + trackerSeconds(activity->at);
    if (activity->promptStartedAt) state += " prompt=" + trackerSeconds(*activity->promptStartedAt);
    // Added only when set, so an expected text without it also asserts that the turn did not fail.
    // In the Codex error row an error object gives "stopped at=1 prompt=0 failed", while
    // "error":null gives no suffix.
    if (activity->failed) state += " failed";
    return state;
}

// content goes in as raw JSON, so a caller passes a string with its own quotes or a whole array.
// extra lands at the top level of the record, before "message", and must start with a comma to
// keep the object valid. Nothing is escaped here.
std::string claudeUser(std::string_view stamp, std::string_view content,
                       std::string_view extra = "") {
    return R"({"type":"user","uuid":"u","timestamp":")" + std::string(stamp) + R"(")" +
           std::string(extra) + R"(,"message":{"role":"user","content":)" + std::string(content) +
           "}}";
}

std::string claudeAssistant(std::string_view stamp, std::string_view stopReason) {
    return R"({"type":"assistant","uuid":"a","timestamp":")" + std::string(stamp) +
           R"(","message":{"role":"assistant","stop_reason":")" + std::string(stopReason) +
           R"(","content":[]}})";
}

// The event name sits in payload.type and the outer type is fixed; rows that vary the outer type
// or add an error write their JSON by hand.
std::string codexEvent(std::string_view stamp, std::string_view event) {
    return R"({"type":"event_msg","timestamp":")" + std::string(stamp) +
           R"(","payload":{"type":")" + std::string(event) + R"("}})";
}

struct TrackerCase {
    std::string name;
    TerminalProvider provider;
    std::vector<std::string> records;
    std::vector<std::string> states;  // after each record
};

TEST(TerminalSemanticParserTrackerTest, FollowsTheWorkingStateRecordByRecord) {
    using P = TerminalProvider;
    const std::string t0 = "2026-03-01T10:00:00Z";
    const std::string t1 = "2026-03-01T10:00:01Z";
    const std::string t2 = "2026-03-01T10:00:02Z";
    // Equal stamps are taken and earlier ones dropped: with the prompt at 1, an end_turn at 0
    // leaves "working at=1 prompt=1", and one at 1 gives "stopped at=1 prompt=1". Zone offsets are
    // applied first, so 12:00:01+0200 is 10:00:01 UTC and prints as 1. The prompt start stays
    // through tool calls and the end of the turn and moves with the next prompt or task_started,
    // as in the error row, where it goes from 0 to 2.
    const std::vector<TrackerCase> cases = {
        {"a tool call before any prompt",
         P::claude,
         {claudeAssistant(t0, "tool_use"), claudeAssistant(t1, "end_turn")},
         {"working at=0", "stopped at=1"}},
        {"a prompt, a tool call, the end of the turn",
         P::claude,
         {claudeUser(t0, R"("Fix it")"), claudeAssistant(t1, "tool_use"),
          claudeAssistant(t2, "max_tokens")},
         {"working at=0 prompt=0", "working at=1 prompt=0", "stopped at=2 prompt=0"}},
        {"other stop reasons decide nothing",
         P::claude,
         {claudeAssistant(t0, "pause_turn"), claudeAssistant(t1, "stop_sequence")},
         {"none", "stopped at=1"}},
        {"an interruption stops, unless it is meta",
         P::claude,
         {claudeUser(t0, R"("go")"),
          claudeUser(t1, R"("[Request interrupted by user]")", R"(,"isMeta":true)"),
          claudeUser(t2, R"([{"type":"text","text":"[Request interrupted by user]"}])")},
         {"working at=0 prompt=0", "working at=0 prompt=0", "stopped at=2 prompt=0"}},
        {"a tool result is no prompt, a single space is",
         P::claude,
         {claudeUser(t0, R"([{"type":"tool_result","content":"ok"}])"), claudeUser(t1, R"(" ")")},
         {"none", "working at=1 prompt=1"}},
        {"texts that are not prompts",
         P::claude,
         {claudeUser(t0, R"("x")", R"(,"origin":{"kind":"task-notification"})"),
          claudeUser(t0, R"("x")", R"(,"promptSource":"system")"),
          claudeUser(t0, R"("<command-name>/model</command-name>")"),
          claudeUser(t0, R"("<bash-input>ls</bash-input>")"),
          claudeUser(t0, R"("x")", R"(,"isSidechain":true)"),
          claudeUser(t0, R"("x")", R"(,"isCompactSummary":true)"),
          claudeUser(t0, R"("x")", R"(,"origin":{"kind":"human"})")},
         {"none", "none", "none", "none", "none", "none", "working at=0 prompt=0"}},
        {"the role must agree with the record type",
         P::claude,
         {R"({"type":"user","timestamp":")" + t0 +
              R"(","message":{"role":"assistant","stop_reason":"end_turn"}})",
          R"({"type":"assistant","timestamp":")" + t0 + R"(","message":{"content":"x"}})",
          R"({"type":"assistant","timestamp":")" + t0 +
              R"(","message":{"stop_reason":"end_turn"}})"},
         {"none", "none", "stopped at=0"}},
        {"an earlier stamp is ignored, an equal one taken",
         P::claude,
         {claudeUser(t1, R"("go")"), claudeAssistant(t0, "end_turn"),
          claudeAssistant(t1, "end_turn")},
         {"working at=1 prompt=1", "working at=1 prompt=1", "stopped at=1 prompt=1"}},
        {"stamps that are no dates, or none",
         P::claude,
         {claudeUser("yesterday", R"("go")"), claudeUser("2026-03-01 10:00:00Z", R"("go")"),
          R"({"type":"user","message":{"content":"go"}})",
          R"({"type":"user","timestamp":5,"message":{"content":"go"}})"},
         {"none", "none", "none", "none"}},
        {"stamps with and without fractions and with zone offsets",
         P::claude,
         {claudeUser("2026-03-01T10:00:00.5Z", R"("a")"),
          claudeUser("2026-03-01T12:00:01+0200", R"("b")"),
          claudeUser("2026-03-01T12:00:01.25+02:00", R"("c")"),
          claudeUser("2026-03-01T05:00:02.000000000001-05:00", R"("d")")},
         {"working at=0.5 prompt=0.5", "working at=1 prompt=1", "working at=1.25 prompt=1.25",
          "working at=2 prompt=2"}},
        {"a Codex turn",
         P::codex,
         {codexEvent(t0, "task_started"), codexEvent(t1, "agent_message"),
          codexEvent(t2, "task_complete")},
         {"working at=0 prompt=0", "working at=0 prompt=0", "stopped at=2 prompt=0"}},
        {"a Codex turn that ended in an error, then one that did not",
         P::codex,
         {codexEvent(t0, "task_started"),
          R"({"type":"event_msg","timestamp":")" + t1 +
              R"(","payload":{"type":"task_complete","error":{"message":"refused"}}})",
          codexEvent(t2, "task_started"),
          R"({"type":"event_msg","timestamp":")" + t2 +
              R"(","payload":{"type":"task_complete","error":null}})"},
         {"working at=0 prompt=0", "stopped at=1 prompt=0 failed", "working at=2 prompt=2",
          "stopped at=2 prompt=2"}},
        {"a Codex prompt, then an aborted turn",
         P::codex,
         {codexEvent(t0, "user_message"), codexEvent(t1, "turn_aborted")},
         {"working at=0 prompt=0", "stopped at=1 prompt=0"}},
        {"only Codex events count",
         P::codex,
         {R"({"type":"response_item","timestamp":")" + t0 +
              R"(","payload":{"type":"task_started"}})",
          R"({"type":"event_msg","timestamp":")" + t0 + R"(","payload":"task_started"})"},
         {"none", "none"}},
        {"a shell log never sets a state",
         P::shell,
         {codexEvent(t0, "task_started"), claudeUser(t0, R"("go")")},
         {"none", "none"}},
    };
    for (const TrackerCase& test : cases) {
        SCOPED_TRACE(test.name);
        TerminalSemanticParser parser(test.provider);
        // The loop indexes states by record, so a shorter list would be read past its end.
        // ASSERT_EQ leaves the whole test here, and later rows do not run.
        ASSERT_EQ(test.records.size(), test.states.size());
        for (std::size_t i = 0; i < test.records.size(); ++i) {
            parser.append(asBytes(test.records[i]), std::nullopt);
            EXPECT_EQ(trackerState(parser), test.states[i]) << "after record " << i;
        }
    }
}

TEST(TerminalSemanticParserTrackerTest, KeepsTheStateThroughTheStoredContext) {
    TerminalSemanticParser parser(TerminalProvider::claude);
    // Nine fractional digits give a time with no exact binary form, so a stored text with too few
    // digits would come back as another double.
    parser.append(asBytes(claudeUser("2026-03-01T10:00:00.123456789Z", R"("go")")), std::nullopt);
    const std::string stored = json::encode(parser.context);

    TerminalSemanticParser restarted(TerminalProvider::claude);
    restarted.context = json::decode<TerminalSemanticParser::Context>(stored);
    ASSERT_EQ(restarted.context, parser.context);  // the dates bit for bit
    // Has the same stamp as the prompt, the tightest case: equal stamps are taken and earlier ones
    // dropped, so a stored date that came back slightly later would make this record look old and
    // leave the state at working.
    restarted.append(asBytes(claudeAssistant("2026-03-01T10:00:00.123456789Z", "end_turn")),
                     std::nullopt);
    // parser has not seen the end_turn, so its activity still holds the time of the prompt,
    // expected here both as the time of the stop and as the prompt start.
    EXPECT_EQ(
        restarted.context.activity,
        (TerminalNativeActivity{false, parser.context.activity->at, parser.context.activity->at}));
}

}  // namespace
}  // namespace corvane::terminal
