// Session diagnostics: the host's own record of how each authenticated connection went, kept so
// that a problem the user marks on the phone can be looked at later beside the host's view of the
// same minutes. Each connection has one running sample of counters; a background task appends
// every changed sample once a second as one JSON line to "telemetry.jsonl" (rotated at 2 MiB,
// four files in all), and a problem report is stored as "problem-<id>.json" with the host's
// samples of the two minutes before it. Nothing leaves the machine.
//
// The records are shared with the phone side; SessionDiagnostics and the control handler are the
// host's. Lock order: the diagnostics' state lock and disk lock are never held together, and
// neither is held while the server lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::quic {
struct ConnectionEnd;
}

namespace corvane::transport {

class Server;
class ServerConnection;
struct ServerRoutes;

inline constexpr std::uint32_t maximumDecodeBatchFrames = 64;
inline constexpr std::size_t maximumKeyboardTraceBytes = 48000;
inline constexpr std::size_t maximumTelemetryFileBytes = 2097152;
inline constexpr std::size_t maximumProblemDocumentBytes = 262144;
inline constexpr std::size_t retainedProblemReports = 20;
inline constexpr std::int64_t problemContextMilliseconds = 120000;
inline constexpr std::size_t maximumContextSamples = 120;
inline constexpr std::int64_t sessionEndContextMilliseconds = 86400000;
inline constexpr std::size_t maximumContextSessionEnds = 8;
inline constexpr std::size_t maximumContextLineBytes = 65536;
inline constexpr std::chrono::seconds diagnosticsFlushInterval{1};

inline constexpr std::string_view telemetryFileName = "telemetry.jsonl";

// A failure caused by the problem report itself; its text begins with
// errDiagnosticReportRejected, such as "problem report cannot be sent: report ID was already used".
class DiagnosticReportRejected : public Error {
  public:
    explicit DiagnosticReportRejected(std::string_view detail)
        : Error(std::string(errDiagnosticReportRejected) + ": " + std::string(detail)) {}
};

// The phone's own counters and states, stored as received once they pass the checks of
// validClientTelemetry.
struct ClientTelemetry {
    std::uint64_t recoveryFailures = 0;
    bool recoveryActive = false;
    std::string recoveryReason;  // "", "capture-ended", "receive-failed", "start-failed"
    std::uint64_t streamStarts = 0;
    std::string route = "unknown";  // "unknown", "local-network", "home-tunnel"
    std::uint64_t videoPresentations = 0;
    std::uint64_t exactAssemblies = 0;
    bool exactVisible = false;
    std::uint32_t incompleteFrames = 0;
    std::uint32_t decodeBatchFrames = 0;  // at most 64
    std::uint32_t decodeMS = 0;
    std::uint32_t feedbackMS = 0;
    std::uint32_t feedbackFailures = 0;
    std::int64_t videoAgeMS = 0;     // at least -1
    std::int64_t exactAgeMS = 0;     // at least -1
    std::int64_t inputAckAgeMS = 0;  // at least -1
    std::string viewerMode;          // "", "control", "auto-pan", "view"
    std::uint64_t localActivity = 0;
    std::string activity;  // "" or one of the activity names

    bool operator==(const ClientTelemetry&) const = default;
    static constexpr auto jsonFields() {
        using S = ClientTelemetry;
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

bool validClientTelemetry(const ClientTelemetry& telemetry);

// A problem the user marked on the phone.
struct DiagnosticReport {
    std::string id;  // a UUID: 36 characters, 32 hexadecimal digits once "-" are removed
    std::int64_t occurredAt = 0;  // Unix milliseconds, greater than 0
    std::string keyboardTrace;    // at most 48,000 bytes
    std::string note;
    ClientTelemetry telemetry;

    bool operator==(const DiagnosticReport&) const = default;
    static constexpr auto jsonFields() {
        using S = DiagnosticReport;
        return std::tuple{json::field("id", &S::id), json::field("occurredAt", &S::occurredAt),
                          json::field("keyboardTrace", &S::keyboardTrace, json::omitEmpty),
                          json::field("note", &S::note), json::field("telemetry", &S::telemetry)};
    }
};

bool validDiagnosticReport(const DiagnosticReport& report);

inline constexpr std::string_view clientTelemetryType = "client-telemetry";
inline constexpr std::string_view markProblemType = "mark-problem";

// The body of the "client-telemetry" and "mark-problem" control requests.
struct DiagnosticRequest {
    std::string type;
    ClientTelemetry telemetry;
    std::optional<DiagnosticReport> report;  // present exactly for "mark-problem"

    static constexpr auto jsonFields() {
        using S = DiagnosticRequest;
        return std::tuple{json::field("type", &S::type), json::field("telemetry", &S::telemetry),
                          json::field("report", &S::report)};
    }
};

struct DiagnosticResponse {
    std::string type = "diagnostics-result";
    bool accepted = false;
    std::string id;
    std::string code;  // "rejected" or empty

    static constexpr auto jsonFields() {
        using S = DiagnosticResponse;
        return std::tuple{json::field("type", &S::type), json::field("accepted", &S::accepted),
                          json::field("id", &S::id, json::omitEmpty),
                          json::field("code", &S::code, json::omitEmpty)};
    }
};

// One line of the telemetry log. Counters start at 0 and only grow; the media and input channels
// feed theirs through SessionDiagnostics::observe.
struct DiagnosticSample {
    std::int64_t serverRun = 0;
    std::int64_t at = 0;
    std::string client;  // first 8 bytes of SHA-256 of the client id, lower-case hexadecimal
    std::uint64_t connection = 0;
    std::string event;  // "connected", "sample", "source-selected", "motion-start",
                        // "disconnected" or "problem-marked"
    std::string sourceKind;
    std::string application;
    std::uint64_t motionStarts = 0;
    std::optional<json::RawValue> viewport;  // the viewport of the latest motion start
    std::string mode;
    std::string cause;
    std::uint32_t targetFPS = 0;
    std::uint64_t directives = 0;
    std::uint64_t modeChanges = 0;
    std::uint32_t targetBitrate = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t datagramBytes = 0;
    std::uint64_t sendFailures = 0;
    std::uint64_t exactBatches = 0;
    std::uint64_t exactReplays = 0;
    std::uint64_t exactGeneration = 0;
    std::uint64_t exactBytes = 0;
    std::int64_t exactSendMS = 0;
    std::uint64_t typedCharacters = 0;
    std::uint64_t keys = 0;
    std::uint64_t pointerMoves = 0;
    std::uint64_t clicks = 0;
    std::uint64_t scrolls = 0;
    std::uint64_t windowActions = 0;
    std::uint64_t systemActions = 0;
    std::uint64_t inputPosted = 0;
    std::uint64_t inputRejected = 0;
    ClientTelemetry clientSample;
    std::uint64_t decodedFrame = 0;
    std::uint64_t presentedExact = 0;
    std::uint32_t incompleteFrames = 0;
    std::string endReason;
    std::int64_t idleMS = 0;
    std::int64_t sessionMS = 0;

    bool operator==(const DiagnosticSample&) const = default;
    static constexpr auto jsonFields() {
        using S = DiagnosticSample;
        return std::tuple{json::field("serverRun", &S::serverRun),
                          json::field("at", &S::at),
                          json::field("client", &S::client),
                          json::field("connection", &S::connection),
                          json::field("event", &S::event),
                          json::field("sourceKind", &S::sourceKind, json::omitEmpty),
                          json::field("application", &S::application, json::omitEmpty),
                          json::field("motionStarts", &S::motionStarts),
                          json::field("viewport", &S::viewport),
                          json::field("mode", &S::mode, json::omitEmpty),
                          json::field("cause", &S::cause, json::omitEmpty),
                          json::field("targetFPS", &S::targetFPS),
                          json::field("directives", &S::directives),
                          json::field("modeChanges", &S::modeChanges),
                          json::field("targetBitrate", &S::targetBitrate),
                          json::field("datagrams", &S::datagrams),
                          json::field("datagramBytes", &S::datagramBytes),
                          json::field("sendFailures", &S::sendFailures),
                          json::field("exactBatches", &S::exactBatches),
                          json::field("exactReplays", &S::exactReplays),
                          json::field("exactGeneration", &S::exactGeneration),
                          json::field("exactBytes", &S::exactBytes),
                          json::field("exactSendMS", &S::exactSendMS),
                          json::field("typedCharacters", &S::typedCharacters),
                          json::field("keys", &S::keys),
                          json::field("pointerMoves", &S::pointerMoves),
                          json::field("clicks", &S::clicks),
                          json::field("scrolls", &S::scrolls),
                          json::field("windowActions", &S::windowActions),
                          json::field("systemActions", &S::systemActions),
                          json::field("inputPosted", &S::inputPosted),
                          json::field("inputRejected", &S::inputRejected),
                          json::field("clientSample", &S::clientSample),
                          json::field("decodedFrame", &S::decodedFrame),
                          json::field("presentedExact", &S::presentedExact),
                          json::field("incompleteFrames", &S::incompleteFrames),
                          json::field("endReason", &S::endReason, json::omitEmpty),
                          json::field("idleMS", &S::idleMS, json::omitEmpty),
                          json::field("sessionMS", &S::sessionMS, json::omitEmpty)};
    }
};

// The tag of a client in the diagnostics: the first 8 bytes of the SHA-256 of its id, as 16
// lower-case hexadecimal digits.
std::string diagnosticClientTag(std::string_view clientID);

// Names why a connection ended: "unknown" without an end, "idle-timeout", "stateless-reset",
// "phone-closed CODE REASON" / "mac-closed CODE REASON" (the reason only when it is valid UTF-8
// of at most 48 bytes), "phone-transport-error CODE" / "mac-transport-error CODE", "mac-stopped"
// when the host's endpoint went away under it, else "other".
std::string sessionEndReason(const std::optional<quic::ConnectionEnd>& end);

// The diagnostics of one server run. Connections are named by any address that stays unique
// while they live (the server uses its ServerConnection).
class SessionDiagnostics {
  public:
    using ConnectionKey = const void*;
    using Update = std::function<void(DiagnosticSample&)>;

    // Starts the flush task, which writes changed samples every second on `clock`.
    SessionDiagnostics(std::filesystem::path directory, const Clock& clock);
    // Stops (stop()).
    ~SessionDiagnostics();
    SessionDiagnostics(const SessionDiagnostics&) = delete;
    SessionDiagnostics& operator=(const SessionDiagnostics&) = delete;

    const std::filesystem::path& directory() const { return directory_; }

    // Ends the flush task after one last flush and waits for it. Safe to call more than once.
    void stop();

    // Records an authenticated connection of `clientID`, replacing any earlier state under `key`.
    void connected(ConnectionKey key, std::string_view clientID);
    // Notes that the client opened a stream.
    void request(ConnectionKey key);
    // Records the end of the connection; the first reason recorded is the one kept.
    void disconnected(ConnectionKey key, std::string_view reason);
    // Applies `update` to the connection's sample unless it is unknown or already disconnected.
    void observe(ConnectionKey key, const Update& update);

    // Appends every changed sample to the log; a failed append is dropped.
    void flush();

    // Stores a problem report of the connection with the samples around it. Throws Error "problem
    // report is unavailable or invalid", "problem report session ended",
    // DiagnosticReportRejected ("report ID was already used", "report exceeds the Mac storage
    // limit"), and files::FileError for the folder and files.
    void mark(ConnectionKey key, const DiagnosticReport& report);

    // The client's samples of the two minutes up to `occurredAt` (at most 120, the newest) and its
    // "disconnected" samples of the day before it (at most 8), oldest first.
    std::pair<std::vector<DiagnosticSample>, std::vector<DiagnosticSample>> contextBefore(
        std::string_view client, std::int64_t occurredAt) const;

  private:
    struct State {
        DiagnosticSample sample;
        bool dirty = false;
        MonotonicTime connectedAt{};
        MonotonicTime lastRequest{};
    };

    std::int64_t nowUnixMilliseconds() const;
    // Appends one line, rotating the log first when it would pass 2 MiB; the caller holds disk_.
    void appendSample(const DiagnosticSample& sample);
    void run();

    const Clock& clock_;
    const std::filesystem::path directory_;
    std::mutex mutex_;  // guards states_, nextConnection_, startedAt_
    std::map<ConnectionKey, State> states_;
    std::uint64_t nextConnection_ = 0;
    std::int64_t startedAt_ = 0;
    std::mutex disk_;  // one writer of the folder at a time
    ContextAndCancel stopFlushing_;
    std::once_flag stopped_;
    std::thread flusher_;
};

// The diagnostics kept in `directory`, or none when it is empty.
std::unique_ptr<SessionDiagnostics> newSessionDiagnostics(std::string_view directory,
                                                          const Clock& clock);

// Answers a "client-telemetry" or "mark-problem" request of `connection` (the whole request
// text). Throws Error errDiagnosticsRequestInvalid for a request that does not decode, carries
// invalid telemetry or has another type.
Bytes handleDiagnostics(Server& server, const ServerConnection& connection, ByteView payload);

// Adds the "client-telemetry" and "mark-problem" control requests.
void addDiagnosticsRoutes(ServerRoutes& routes);

}  // namespace corvane::transport
