/*
 * Checks how the telemetry and problem report records are written to and read from JSON. A
 * telemetry record with its starting values must match a fixed text, and that text is then edited
 * key by key to find what the decoder requires and which numbers fit. The report tests embed the
 * same telemetry record, so its required keys also apply inside a report. Optional fields are left
 * out while unset, but are written once they hold a value, even an empty one.
 */
#include "corvane/transport-bridge/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json_edit.hpp"

namespace corvane::transport_bridge {
namespace {

// The recovery keys are absent because a new record leaves them unset. The ages start at -1, not
// 0.
const std::string startingTelemetry =
    R"({"streamStarts":0,"route":"unknown","videoPresentations":0,"exactAssemblies":0,)"
    R"("exactVisible":false,"incompleteFrames":0,"decodeBatchFrames":0,"decodeMS":0,)"
    R"("feedbackMS":0,"feedbackFailures":0,"videoAgeMS":-1,"exactAgeMS":-1,)"
    R"("inputAckAgeMS":-1,"viewerMode":"","localActivity":0,"activity":""})";

TEST(TelemetryRecord, StartsWithTheStartingValues) {
    RemoteClientTelemetry telemetry;
    EXPECT_EQ(json::encode(telemetry), startingTelemetry);
    EXPECT_EQ(json::decode<RemoteClientTelemetry>(startingTelemetry), telemetry);

    // False, zero and the empty string still count as set. All three keys must now appear, ahead
    // of the others and in the record's order, not the order of assignment here.
    telemetry.recoveryActive = false;
    telemetry.recoveryFailures = 0;
    telemetry.recoveryReason = "";
    std::string text = json::encode(telemetry);
    // Takes everything before the first required key, which includes the opening brace and the
    // last comma.
    EXPECT_EQ(text.substr(0, text.find("\"streamStarts\"")),
              R"({"recoveryFailures":0,"recoveryActive":false,"recoveryReason":"",)");
    EXPECT_EQ(json::decode<RemoteClientTelemetry>(text), telemetry);
}

TEST(TelemetryRecord, EveryNonOptionalKeyIsRequired) {
    // The three recovery keys are left out of this list because they may be missing.
    const std::string keys[] = {
        "streamStarts",      "route",        "videoPresentations",
        "exactAssemblies",   "exactVisible", "incompleteFrames",
        "decodeBatchFrames", "decodeMS",     "feedbackMS",
        "feedbackFailures",  "videoAgeMS",   "exactAgeMS",
        "inputAckAgeMS",     "viewerMode",   "localActivity",
        "activity",
    };
    for (const std::string& key : keys) {
        EXPECT_THROW(
            json::decode<RemoteClientTelemetry>(json_edit::removed(startingTelemetry, "/" + key)),
            json::DecodeError)
            << key;
        EXPECT_THROW(json::decode<RemoteClientTelemetry>(
                         json_edit::replaced(startingTelemetry, "/" + key, "null")),
                     json::DecodeError)
            << key;
    }
}

// The pairs straddle the limits: decodeMS accepts 4294967295 but not one more, videoAgeMS takes
// the lowest signed 64-bit value but not one past the highest, and localActivity takes the full
// unsigned 64-bit range. Null is accepted for recoveryActive because it is optional.
TEST(TelemetryRecord, NumbersMustFitTheirWidths) {
    struct Case {
        std::string key, value;
        bool decodes;
    };
    // The library's value ranges (ages of -1 or more, batches up to 64, known routes) are not
    // the record's to check.
    const Case cases[] = {
        {"decodeMS", "4294967295", true},
        {"decodeMS", "4294967296", false},
        {"decodeMS", "-1", false},
        {"decodeMS", "1.5", false},
        {"videoAgeMS", "-9223372036854775808", true},
        {"videoAgeMS", "9223372036854775808", false},
        {"videoAgeMS", "-2", true},
        {"decodeBatchFrames", "65", true},
        {"localActivity", "18446744073709551615", true},
        {"localActivity", "-1", false},
        {"route", R"("satellite")", true},
        {"route", "1", false},
        {"exactVisible", R"("false")", false},
        {"recoveryFailures", "-1", false},
        {"recoveryActive", "null", true},
        {"recoveryReason", "0", false},
    };
    for (const Case& c : cases) {
        // The recovery keys are not in the starting text, so for them the edit has to add the key.
        std::string text = json_edit::replaced(startingTelemetry, "/" + c.key, c.value);
        if (c.decodes) {
            EXPECT_NO_THROW(json::decode<RemoteClientTelemetry>(text)) << text;
        } else {
            EXPECT_THROW(json::decode<RemoteClientTelemetry>(text), json::DecodeError) << text;
        }
    }
}

TEST(ProblemReportRecord, KeyboardTraceIsWrittenOnlyWhenSet) {
    RemoteClientTelemetry telemetry;
    telemetry.route = "home-tunnel";
    RemoteProblemReport report("6F9619FF-8B86-D011-B42D-00C04FC964FF", 1700000000000, "",
                               telemetry);
    EXPECT_FALSE(report.keyboardTrace.has_value());
    std::string text = json::encode(report);
    EXPECT_EQ(text.find("keyboardTrace"), std::string::npos) << text;
    EXPECT_EQ(json::decode<RemoteProblemReport>(text), report);

    // An empty trace is different from no trace: it is written, as the first key, and survives the
    // round trip.
    report.keyboardTrace = "";
    text = json::encode(report);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind(R"({"keyboardTrace":"","id":"6F9619FF-)", 0), 0u) << text;
    EXPECT_EQ(json::decode<RemoteProblemReport>(text), report);

    const std::string telemetryText = json::encode(telemetry);
    // The first four texts each lack one required key, and the fifth has a telemetry object
    // without its own required keys. The last is complete, but 1.0 is refused for an integer field
    // although its value is whole. The explicit strings give the list a single element type.
    for (const std::string& incomplete : {
             R"({"occurredAt":1,"note":"","telemetry":)" + telemetryText + "}",
             R"({"id":"x","note":"","telemetry":)" + telemetryText + "}",
             R"({"id":"x","occurredAt":1,"telemetry":)" + telemetryText + "}",
             std::string(R"({"id":"x","occurredAt":1,"note":""})"),
             std::string(R"({"id":"x","occurredAt":1,"note":"","telemetry":{}})"),
             R"({"id":"x","occurredAt":1.0,"note":"","telemetry":)" + telemetryText + "}",
         })
        EXPECT_THROW(json::decode<RemoteProblemReport>(incomplete), json::DecodeError)
            << incomplete;
}

}  // namespace
}  // namespace corvane::transport_bridge
