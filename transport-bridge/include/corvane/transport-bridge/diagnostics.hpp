// Diagnostics a phone reports about its viewing of a Mac: its current figures, and a problem
// its user marked, with a note and the figures of that moment.
//
// These records check the JSON shape only; the accepted values (routes, modes, activities,
// ages of -1 or more, report ids and times) are the transport library's to enforce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

// The phone's viewing figures. A record built with no arguments holds the starting values;
// decoding still requires every non-optional key.
struct RemoteClientTelemetry {
    std::optional<std::uint64_t> recoveryFailures;
    std::optional<bool> recoveryActive;
    std::optional<std::string> recoveryReason;
    std::uint64_t streamStarts = 0;
    std::string route = "unknown";
    std::uint64_t videoPresentations = 0;
    std::uint64_t exactAssemblies = 0;  // lossless images assembled
    bool exactVisible = false;
    std::uint32_t incompleteFrames = 0;
    std::uint32_t decodeBatchFrames = 0;
    std::uint32_t decodeMS = 0;
    std::uint32_t feedbackMS = 0;
    std::uint32_t feedbackFailures = 0;
    std::int64_t videoAgeMS = -1;  // -1: no frame yet
    std::int64_t exactAgeMS = -1;
    std::int64_t inputAckAgeMS = -1;
    std::string viewerMode;
    std::uint64_t localActivity = 0;
    std::string activity;

    bool operator==(const RemoteClientTelemetry&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteClientTelemetry;
        return std::tuple{json::field("recoveryFailures", &S::recoveryFailures),
                          json::field("recoveryActive", &S::recoveryActive),
                          json::field("recoveryReason", &S::recoveryReason),
                          json::field("streamStarts", &S::streamStarts),
                          json::field("route", &S::route),
                          json::field("videoPresentations", &S::videoPresentations),
                          json::field("exactAssemblies", &S::exactAssemblies),
                          json::field("exactVisible", &S::exactVisible),
                          json::field("incompleteFrames", &S::incompleteFrames),
                          json::field("decodeBatchFrames", &S::decodeBatchFrames),
                          json::field("decodeMS", &S::decodeMS),
                          json::field("feedbackMS", &S::feedbackMS),
                          json::field("feedbackFailures", &S::feedbackFailures),
                          json::field("videoAgeMS", &S::videoAgeMS),
                          json::field("exactAgeMS", &S::exactAgeMS),
                          json::field("inputAckAgeMS", &S::inputAckAgeMS),
                          json::field("viewerMode", &S::viewerMode),
                          json::field("localActivity", &S::localActivity),
                          json::field("activity", &S::activity)};
    }
};

// One problem the user marked.
struct RemoteProblemReport {
    std::optional<std::string> keyboardTrace;
    std::string id;               // a UUID in its 36-character text form
    std::int64_t occurredAt = 0;  // Unix time in milliseconds
    std::string note;             // may be empty
    RemoteClientTelemetry telemetry;

    RemoteProblemReport() = default;
    // A report without a keyboard trace.
    RemoteProblemReport(std::string id, std::int64_t occurredAt, std::string note,
                        RemoteClientTelemetry telemetry)
        : id(std::move(id)),
          occurredAt(occurredAt),
          note(std::move(note)),
          telemetry(std::move(telemetry)) {}

    bool operator==(const RemoteProblemReport&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteProblemReport;
        return std::tuple{json::field("keyboardTrace", &S::keyboardTrace),
                          json::field("id", &S::id), json::field("occurredAt", &S::occurredAt),
                          json::field("note", &S::note), json::field("telemetry", &S::telemetry)};
    }
};

}  // namespace corvane::transport_bridge
