// Whether the agent is working, as its log shows it: a prompt starts work, a tool call keeps it
// going, the end of a turn or an interruption stops it.
#include <array>

#include "corvane/platform/iso8601.hpp"
#include "corvane/terminal/semantic_parser.hpp"
#include "semantic_parser_lookup.hpp"

namespace corvane::terminal {

namespace {

// What one record says about the work. With none the stored activity stays as it is; stopped and
// failed both end the work, and failed also sets the activity's last field.
enum class Outcome { none, promptStarted, stillWorking, stopped, failed };

// Converts the record's timestamp to seconds since the reference date. A missing or unreadable
// stamp gives nothing, and trackActivity then ignores the whole record.
std::optional<ReferenceDate> recordTime(json::Value record) {
    std::optional<std::string_view> stamp = record::string(record, "timestamp");
    if (!stamp) return std::nullopt;
    std::optional<iso8601::Instant> instant = iso8601::parse(*stamp);
    if (!instant) return std::nullopt;
    // The whole seconds are subtracted as integers before the conversion to double, and the
    // fraction is added last: 10 seconds past the reference with 500000000 nanoseconds gives 10.5.
    const auto seconds = static_cast<double>(
        instant->unixSeconds - static_cast<std::int64_t>(ReferenceDate::referenceUnixSeconds));
    return ReferenceDate{seconds + static_cast<double>(instant->nanoseconds) / 1e9};
}

// User texts that Claude Code writes itself, not typed by the user.
constexpr std::array<std::string_view, 4> claudeGeneratedPrefixes = {
    "<task-notification>", "<command-name>", "<local-command-", "<bash-"};

// Judges a record by its flags, then its role, then the stop reason or the user's text. Anything
// not recognised gives none, so a doubtful record leaves the state alone.
Outcome claudeOutcome(json::Value record) {
    if (record::isTrue(record, "isSidechain") || record::isTrue(record, "isMeta") ||
        record::isTrue(record, "isCompactSummary"))
        return Outcome::none;
    std::optional<json::Value> message = record::object(record, "message");
    if (!message) return Outcome::none;
    const std::optional<std::string_view> type = record::string(record, "type");
    std::optional<std::string_view> role = record::string(*message, "role");
    // The record's type stands in for a missing role. Further down role and type must agree, so a
    // record of type "user" with role "assistant" gives none.
    if (!role) role = type;
    if (!role) return Outcome::none;

    if (*role == "assistant") {
        if (type != "assistant") return Outcome::none;
        const std::optional<std::string_view> stop = record::string(*message, "stop_reason");
        if (stop == "end_turn" || stop == "stop_sequence" || stop == "max_tokens")
            return Outcome::stopped;
        // The model stopped just to have a tool run, so the turn goes on.
        if (stop == "tool_use") return Outcome::stillWorking;
        return Outcome::none;
    }
    if (*role != "user" || type != "user") return Outcome::none;
    const std::string text = TerminalSemanticParser::text(record::member(*message, "content"));
    // This comes before the checks of origin, source and prefix, so an interruption stops the work
    // even in a record that those checks would discard.
    if (text.starts_with("[Request interrupted")) return Outcome::stopped;
    if (text.empty()) return Outcome::none;
    if (std::optional<json::Value> origin = record::object(record, "origin")) {
        const std::optional<std::string_view> kind = record::string(*origin, "kind");
        // An origin without a string "kind" does not rule the prompt out; just a kind other than
        // "human" does.
        if (kind && *kind != "human") return Outcome::none;
    }
    if (record::string(record, "promptSource") == "system") return Outcome::none;
    for (std::string_view prefix : claudeGeneratedPrefixes) {
        if (text.starts_with(prefix)) return Outcome::none;
    }
    return Outcome::promptStarted;
}

// Reads event records alone; other record types give none even when they hold messages or tool
// calls.
Outcome codexOutcome(json::Value record) {
    if (record::string(record, "type") != "event_msg") return Outcome::none;
    std::optional<json::Value> payload = record::object(record, "payload");
    if (!payload) return Outcome::none;
    const std::optional<std::string_view> event = record::string(*payload, "type");
    // Both events count as a start, so when a user_message follows task_started, the prompt's
    // start moves to the later of the two stamps.
    if (event == "task_started" || event == "user_message") return Outcome::promptStarted;
    // A turn that ended in an error (a model request refused, say) records its error here; Codex
    // runs no hook for it.
    if (event == "task_complete" && record::object(*payload, "error")) return Outcome::failed;
    // A task_complete gets here when its "error" is missing or is not an object, for example null,
    // and counts as a normal end.
    if (event == "task_complete" || event == "turn_aborted") return Outcome::stopped;
    return Outcome::none;
}

}  // namespace

// Folds one record into context.activity. With a prompt at 100, a tool_use at 105 and an end_turn
// at 110, the state goes from {true, 100, 100} through {true, 105, 100} to {false, 110, 100}.
void TerminalSemanticParser::trackActivity(json::Value record) {
    if (provider == TerminalProvider::shell) return;
    const std::optional<ReferenceDate> at = recordTime(record);
    if (!at) return;
    std::optional<TerminalNativeActivity>& activity = context.activity;
    // Just strictly older records are dropped. Records with equal stamps still apply in the order
    // they arrive, so the last of them decides.
    if (activity && *at < activity->at) return;  // older records never change the state

    const Outcome outcome =
        provider == TerminalProvider::claude ? claudeOutcome(record) : codexOutcome(record);
    // Carried into the new activity so that a tool call or a stop keeps the prompt's start. It is
    // empty when no prompt has been seen yet.
    const std::optional<ReferenceDate> promptStartedAt =
        activity ? activity->promptStartedAt : std::nullopt;
    switch (outcome) {
        case Outcome::none:
            return;
        case Outcome::promptStarted:
            activity = TerminalNativeActivity{true, *at, *at};
            return;
        case Outcome::stillWorking:
            activity = TerminalNativeActivity{true, *at, promptStartedAt};
            return;
        case Outcome::stopped:
            activity = TerminalNativeActivity{false, *at, promptStartedAt};
            return;
        case Outcome::failed:
            activity = TerminalNativeActivity{false, *at, promptStartedAt, true};
            return;
    }
}

}  // namespace corvane::terminal
