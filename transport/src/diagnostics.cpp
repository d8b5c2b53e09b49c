/*
 * Records what happens on each connection as samples in a rotating JSON-lines log, and stores a
 * problem report as its own JSON document together with the client's recent log lines. Connection
 * events change an in-memory state under mutex_, and a background thread copies the changed states
 * out and appends them to the log under disk_. Marking a problem reads that log back from disk, so
 * the log is also the source of a report's history. Where both locks are held at once, disk_ is
 * taken first. A connection must be announced through connected before its other events have any
 * effect.
 */
#include "corvane/transport/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

const log::Logger diagnosticsLogger("net.halberk.corvane", "session-diagnostics");

constexpr std::size_t clientTagBytes = 8;
constexpr std::size_t reportIDLength = 36;
constexpr std::size_t reportIDDigits = 32;
constexpr std::size_t maximumEndReasonBytes = 48;
// Oldest log first: contextBefore reads them in this order, so its samples come out in the order
// they were written and dropping from the front drops the oldest.
constexpr std::array<std::string_view, 4> olderTelemetryFiles{
    "telemetry.3.jsonl", "telemetry.2.jsonl", "telemetry.1.jsonl", "telemetry.jsonl"};

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The empty string is an accepted value here and in viewerModes and activities, but not in routes,
// where a client has to send "unknown" instead.
constexpr std::array<std::string_view, 4> recoveryReasons{"", "capture-ended", "receive-failed",
                                                          "start-failed"};
constexpr std::array<std::string_view, 3> routes{"unknown", "local-network", "home-tunnel"};
constexpr std::array<std::string_view, 4> viewerModes{"", "control", "auto-pan", "view"};
constexpr std::array<std::string_view, 13> activities{
    "",       "typing", "key",    "pointer", "scroll",    "click", "viewport",
    "source", "mode",   "resume", "menu",    "clipboard", "mark"};

// The cast cuts toward zero, so 1.9 ms becomes 1.
std::int64_t milliseconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string trimmed(std::string_view text) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The problem document: the report with the host's view of the minutes before it.
std::string encodeProblemDocument(const std::string& client, const DiagnosticReport& report,
                                  const DiagnosticSample& received,
                                  const std::deque<DiagnosticSample>& before,
                                  const std::vector<DiagnosticSample>& sessionEnds) {
    std::string out;
    json::Writer writer(out);
    writer.beginObject();
    writer.key("client");
    writer.string(client);
    writer.key("report");
    json::encodeInto(writer, report);
    writer.key("received");
    json::encodeInto(writer, received);
    writer.key("before");
    // No samples are written as an explicit null, while an empty sessionEnds leaves its key out
    // altogether.
    if (before.empty()) {
        writer.null();
    } else {
        writer.beginArray();
        for (const DiagnosticSample& sample : before)
            json::encodeInto(writer, sample);
        writer.endArray();
    }
    if (!sessionEnds.empty()) {
        writer.key("sessionEnds");
        json::encodeInto(writer, sessionEnds);
    }
    writer.endObject();
    return out;
}

// Whether `path` holds a problem document of `client` with exactly `report`.
std::optional<bool> storedDocumentMatches(const std::filesystem::path& path,
                                          const std::string& client,
                                          const DiagnosticReport& report) {
    Bytes stored;
    try {
        // The extra byte is for the newline that mark adds after its size check: a document of
        // exactly the maximum is one byte longer on disk and must still be readable here.
        stored = files::readFileBounded(path, maximumProblemDocumentBytes + 1);
    } catch (const files::FileError&) {
        return std::nullopt;  // nothing readable there
    }
    try {
        json::Document document = json::Document::parse(asText(stored));
        auto storedClient = document.root().find("client");
        auto storedReport = document.root().find("report");
        if (!storedClient || !storedReport) return false;
        return storedClient->asString() == client &&
               json::decodeValue<DiagnosticReport>(*storedReport) == report;
    } catch (const json::DecodeError&) {
        // A file that exists but does not decode counts as a different report, so mark refuses the
        // ID instead of writing over the file.
        return false;
    }
}

// Keeps the newest problem documents by modification time. A file whose time cannot be read
// counts as the oldest, so the order stays a strict one.
void removeOldProblemReports(const std::filesystem::path& folder) {
    struct Entry {
        std::filesystem::path path;
        std::filesystem::file_time_type modified;
    };
    std::vector<Entry> entries;
    std::error_code error;
    // Given an error code, the iterator of a folder that cannot be opened equals the end, so the
    // loop finds no entries and nothing is removed.
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = item.path().filename().string();
        // The folder also holds the telemetry logs, which must neither count towards the limit nor
        // be deleted here.
        if (!name.starts_with("problem-") || !name.ends_with(".json")) continue;
        std::error_code timeError;
        auto modified = std::filesystem::last_write_time(item.path(), timeError);
        entries.push_back(
            {item.path(), timeError ? std::filesystem::file_time_type::min() : modified});
    }
    if (entries.size() <= retainedProblemReports) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    // Entries are sorted oldest first, so this removes just the surplus at the front: with two
    // files more than the limit, i takes the values 0 and 1. A file that cannot be removed is
    // logged and the loop goes on to the next.
    for (std::size_t i = 0; i + retainedProblemReports < entries.size(); ++i) {
        try {
            files::removeFile(entries[i].path);
        } catch (const files::FileError& removal) {
            diagnosticsLogger.error("old problem report could not be removed: {}", removal.what());
        }
    }
}

// Has to be called straight after the failing system call. It saves errno before anything else,
// because building the exception could change it.
[[noreturn]] void throwFileError(std::string_view operation, const std::filesystem::path& path) {
    const int number = errno;
    throw files::FileError(files::FileErrorKind::io, number, operation, path);
}

}  // namespace

// The text fields must match one of the fixed lists exactly, and -1 is the lowest value an age may
// have. handleDiagnostics applies this to every request, and validDiagnosticReport applies it
// again to the telemetry inside a report.
bool validClientTelemetry(const ClientTelemetry& telemetry) {
    return oneOf(telemetry.recoveryReason, recoveryReasons) && oneOf(telemetry.route, routes) &&
           telemetry.decodeBatchFrames <= maximumDecodeBatchFrames && telemetry.videoAgeMS >= -1 &&
           telemetry.exactAgeMS >= -1 && telemetry.inputAckAgeMS >= -1 &&
           oneOf(telemetry.viewerMode, viewerModes) && oneOf(telemetry.activity, activities);
}

// The ID becomes part of a file name in mark, so only hex digits and dashes pass, which keeps path
// separators and dots out. A length of 36 with 32 digits leaves exactly four dashes, wherever they
// stand.
bool validDiagnosticReport(const DiagnosticReport& report) {
    if (report.id.size() != reportIDLength) return false;
    std::size_t digits = 0;
    for (char c : report.id) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        ++digits;
    }
    return digits == reportIDDigits && report.occurredAt > 0 &&
           report.keyboardTrace.size() <= maximumKeyboardTraceBytes &&
           utf8::isValid(report.keyboardTrace) && utf8::isValid(report.note) &&
           validClientTelemetry(report.telemetry);
}

// The tag is the first 8 bytes of the SHA-256 of the ID, written as 16 hex digits. The same ID
// gives the same tag on every connection and in every run, which is what lets contextBefore find a
// client's earlier lines.
std::string diagnosticClientTag(std::string_view clientID) {
    const Sha256Digest digest = sha256(asBytes(clientID));
    return hexEncode(ByteView(digest.data(), clientTagBytes));
}

// Turns the end of a connection into the short text kept in endReason. A close by the peer with
// code 0 and reason "bye" gives "phone-closed 0 bye"; any side other than the peer is written as
// "mac".
std::string sessionEndReason(const std::optional<quic::ConnectionEnd>& end) {
    if (!end) return "unknown";
    const char* side = end->side == quic::Side::peer ? "phone" : "mac";
    switch (end->cause) {
        case quic::ConnectionEnd::Cause::idleTimeout:
            return "idle-timeout";
        case quic::ConnectionEnd::Cause::statelessReset:
            return "stateless-reset";
        case quic::ConnectionEnd::Cause::applicationClose: {
            // A reason that is too long or not valid UTF-8 is left out whole, not shortened. The
            // format then ends in a space, which trimmed removes, so code 0 gives "phone-closed
            // 0".
            const bool showReason =
                end->reason.size() <= maximumEndReasonBytes && utf8::isValid(end->reason);
            return trimmed(fmt::format("{}-closed {} {}", side, end->code,
                                       showReason ? end->reason : std::string()));
        }
        case quic::ConnectionEnd::Cause::transportError:
            return fmt::format("{}-transport-error {}", side, end->code);
        case quic::ConnectionEnd::Cause::endpointClosed:
            return "mac-stopped";
        case quic::ConnectionEnd::Cause::handshakeTimeout:
            break;
    }
    return "other";
}

// ---- SessionDiagnostics ---------------------------------------------------------------------

SessionDiagnostics::SessionDiagnostics(std::filesystem::path directory, const Clock& clock)
    : clock_(clock),
      directory_(std::move(directory)),
      stopFlushing_(withCancel(Context::background(clock))) {
    // Started in the constructor's body, when all members are initialised, since run uses them at
    // once from the other thread.
    flusher_ = std::thread([this] { run(); });
}

// Destroying a thread object that is still joinable would terminate the process, so the flusher is
// joined here even if nobody called stop.
SessionDiagnostics::~SessionDiagnostics() {
    stop();
}

// Flushes after each interval until the context is cancelled. The flush after the loop writes what
// changed since the last interval, so the samples from just before a stop reach the log.
void SessionDiagnostics::run() {
    while (!stopFlushing_.context.waitFor(diagnosticsFlushInterval))
        flush();
    flush();
}

// Can be called repeatedly and from several threads: call_once lets the later callers return only
// after the first has joined the flusher, whose final flush is then done.
void SessionDiagnostics::stop() {
    std::call_once(stopped_, [this] {
        stopFlushing_.cancel();
        if (flusher_.joinable()) flusher_.join();
    });
}

// Wall-clock time, because sample times are compared with a report's occurredAt and have to make
// sense across runs. Durations use the monotonic clock instead, which clock changes do not affect.
std::int64_t SessionDiagnostics::nowUnixMilliseconds() const {
    return milliseconds(clock_.wallNow().time_since_epoch());
}

// Replaces any state held under the same key, so a new connection starts with fresh values.
// serverRun is the time of the first connection this object saw and is shared by all later ones,
// which groups the log lines of one run.
void SessionDiagnostics::connected(ConnectionKey key, std::string_view clientID) {
    const std::string tag = diagnosticClientTag(clientID);
    std::lock_guard lock(mutex_);
    ++nextConnection_;
    if (startedAt_ == 0) startedAt_ = nowUnixMilliseconds();
    State state;
    state.sample.client = tag;
    state.sample.connection = nextConnection_;
    state.sample.event = "connected";
    state.sample.serverRun = startedAt_;
    state.dirty = true;
    // With lastRequest starting at the connect time, a connection that never makes a request
    // reports an idleMS equal to its sessionMS.
    state.connectedAt = state.lastRequest = clock_.monotonicNow();
    states_.insert_or_assign(key, std::move(state));
}

// Only moves the time from which idleMS is measured. The state is not marked dirty, so requests
// alone add no lines to the log.
void SessionDiagnostics::request(ConnectionKey key) {
    std::lock_guard lock(mutex_);
    auto state = states_.find(key);
    if (state != states_.end()) state->second.lastRequest = clock_.monotonicNow();
}

// Runs update with mutex_ held, so update should be short. The sample is compared with a copy
// taken before, and an update that sets the same values again causes no log line. Once a sample
// says "disconnected" it is frozen until flush has taken it.
void SessionDiagnostics::observe(ConnectionKey key, const Update& update) {
    std::lock_guard lock(mutex_);
    auto found = states_.find(key);
    if (found == states_.end() || found->second.sample.event == "disconnected") return;
    State& state = found->second;
    const DiagnosticSample before = state.sample;
    update(state.sample);
    state.dirty = state.dirty || !(state.sample == before);
}

// Works out the durations first and then records the end through observe, which ignores unknown
// keys and a second disconnect, so the first reason stays. A connection with its last request at
// 50 s and its end at 60 s gets an idleMS of 10000.
void SessionDiagnostics::disconnected(ConnectionKey key, std::string_view reason) {
    std::int64_t idle = 0;
    std::int64_t session = 0;
    {
        std::lock_guard lock(mutex_);
        auto state = states_.find(key);
        if (state != states_.end()) {
            const MonotonicTime now = clock_.monotonicNow();
            idle = milliseconds(now - state->second.lastRequest);
            session = milliseconds(now - state->second.connectedAt);
        }
    }
    observe(key, [&](DiagnosticSample& sample) {
        sample.event = "disconnected";
        sample.endReason = std::string(reason);
        sample.idleMS = idle;
        sample.sessionMS = session;
    });
}

void SessionDiagnostics::flush() {
    // The disk lock is taken first, so a flush that returns has written every sample taken before
    // it, also those a concurrent flush took.
    std::lock_guard disk(disk_);
    // Samples are copied out so that mutex_ is free again during the slow file writes and
    // connection events do not wait for the disk.
    std::vector<DiagnosticSample> taken;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t now = nowUnixMilliseconds();
        for (auto it = states_.begin(); it != states_.end();) {
            State& state = it->second;
            if (!state.dirty) {
                ++it;
                continue;
            }
            state.sample.at = now;
            taken.push_back(state.sample);
            state.dirty = false;
            // A final sample leaves the map as it is taken, so it is logged once. For the others
            // the event becomes "sample", which keeps "connected" to a connection's first line.
            if (state.sample.event == "disconnected") {
                it = states_.erase(it);
            } else {
                state.sample.event = "sample";
                ++it;
            }
        }
    }
    if (taken.empty()) return;
    for (const DiagnosticSample& sample : taken) {
        try {
            // The exception is caught for each sample, so the remaining ones are still tried. It
            // must not escape either, since an exception leaving run would terminate the process.
            appendSample(sample);
        } catch (const std::exception& error) {
            diagnosticsLogger.error("telemetry line could not be written: {}", error.what());
        }
    }
}

// The caller must hold disk_, as flush and mark do, because checking the size, rotating and
// appending have to happen as one step.
void SessionDiagnostics::appendSample(const DiagnosticSample& sample) {
    const std::string line = json::encode(sample) + "\n";
    files::createFolders(directory_);
    const std::filesystem::path current = directory_ / telemetryFileName;
    struct stat status {};
    // Rotates before the line that would pass the limit: with 100 bytes left, a line of 100 still
    // fits and one of 101 starts a new file. If lstat fails, for example because there is no log
    // yet, rotation is skipped.
    if (::lstat(current.c_str(), &status) == 0 &&
        static_cast<std::size_t>(status.st_size) + line.size() > maximumTelemetryFileBytes) {
        // The order matters: the oldest file goes first, then 2 becomes 3 and 1 becomes 2, so each
        // rename moves into a name that has just been freed. The other way round, the newer log
        // would replace the older ones.
        files::removeFile(directory_ / "telemetry.3.jsonl");
        for (const auto& [from, to] : {std::pair{"telemetry.2.jsonl", "telemetry.3.jsonl"},
                                       std::pair{"telemetry.1.jsonl", "telemetry.2.jsonl"}}) {
            // ENOENT is normal until enough rotations have filled all the names, so only other
            // errors are logged.
            if (::rename((directory_ / from).c_str(), (directory_ / to).c_str()) != 0 &&
                errno != ENOENT)
                diagnosticsLogger.error("telemetry log {} could not be rotated", from);
        }
        // Unlike the renames above, a failure here throws, because appending to the unmoved file
        // would take it past the limit.
        if (::rename(current.c_str(), (directory_ / "telemetry.1.jsonl").c_str()) != 0)
            throwFileError("rotate", current);
    }
    // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, and O_APPEND places
    // each write at the current end of the file. The mode applies only when the file is created.
    files::FileDescriptor file(::open(current.c_str(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                      files::privateFileMode));
    if (!file) throwFileError("open", current);
    std::size_t written = 0;
    while (written < line.size()) {
        // A write may take only part of the line or be interrupted by a signal, so the loop goes
        // on from the bytes already written.
        const ssize_t n = ::write(file.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throwFileError("write", current);
        written += static_cast<std::size_t>(n);
    }
    // release gives up ownership first, so the wrapper does not close the same descriptor a second
    // time. The result is checked because a file system may report a failed write only at close.
    if (::close(file.release()) != 0) throwFileError("close", current);
}

// Returns the client's samples shortly before occurredAt and its session ends, each with its own
// time window and count limit. A "disconnected" sample can appear in both lists. mark calls this
// with disk_ held, so no rotation moves the files during the reading.
std::pair<std::vector<DiagnosticSample>, std::vector<DiagnosticSample>>
SessionDiagnostics::contextBefore(std::string_view client, std::int64_t occurredAt) const {
    std::deque<DiagnosticSample> before;
    std::deque<DiagnosticSample> ends;
    for (std::string_view name : olderTelemetryFiles) {
        Bytes contents;
        try {
            contents = files::readFileBounded(directory_ / name, maximumTelemetryFileBytes);
        } catch (const files::FileError&) {
            continue;  // a log over the limit holds nothing but one overlong line
        }
        std::string_view text = asText(contents);
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            if (line.size() > maximumContextLineBytes) break;
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            auto sample = json::tryDecode<DiagnosticSample>(line);
            // Lines that do not decode, belong to another client or are later than the problem are
            // skipped one by one, and reading goes on.
            if (!sample || sample->client != client || sample->at > occurredAt) continue;
            if (sample->at >= occurredAt - problemContextMilliseconds) {
                before.push_back(*sample);
                if (before.size() > maximumContextSamples) before.pop_front();
            }
            if (sample->event == "disconnected" &&
                sample->at >= occurredAt - sessionEndContextMilliseconds) {
                // The sample is moved only here, at its last use; the copy into before has to be
                // made first.
                ends.push_back(std::move(*sample));
                if (ends.size() > maximumContextSessionEnds) ends.pop_front();
            }
        }
    }
    return {{before.begin(), before.end()}, {ends.begin(), ends.end()}};
}

// Stores a report once per ID. Sending the same report again succeeds without writing anything,
// while a different report under a used ID is rejected. DiagnosticReportRejected marks refusals
// that handleDiagnostics answers with a code; its other failures are only logged there.
void SessionDiagnostics::mark(ConnectionKey key, const DiagnosticReport& report) {
    if (!validDiagnosticReport(report)) throw Error("problem report is unavailable or invalid");
    DiagnosticSample received;
    {
        std::lock_guard lock(mutex_);
        auto state = states_.find(key);
        if (state == states_.end()) throw Error("problem report session ended");
        // Copied so that mutex_ is released before disk_ is taken. flush takes disk_ and then
        // mutex_, so holding them here in the opposite order could deadlock.
        received = state->second.sample;
    }
    received.at = nowUnixMilliseconds();
    received.event = "problem-marked";

    // Held to the end of the method, so two marks with the same ID cannot both find the file
    // absent.
    std::lock_guard disk(disk_);
    files::createFolders(directory_);
    const std::filesystem::path target = directory_ / ("problem-" + report.id + ".json");
    if (auto matches = storedDocumentMatches(target, received.client, report)) {
        if (*matches) return;  // the same report sent again
        throw DiagnosticReportRejected(errReportIDUsed);
    }

    auto [beforeSamples, sessionEnds] = contextBefore(received.client, report.occurredAt);
    std::deque<DiagnosticSample> before(beforeSamples.begin(), beforeSamples.end());
    std::string document =
        encodeProblemDocument(received.client, report, received, before, sessionEnds);
    // Drops the oldest sample and encodes again until the document fits. The report, the received
    // sample and the session ends are never shortened, so if they alone are too large the report
    // is refused.
    while (document.size() > maximumProblemDocumentBytes && !before.empty()) {
        before.pop_front();
        document = encodeProblemDocument(received.client, report, received, before, sessionEnds);
    }
    if (document.size() > maximumProblemDocumentBytes)
        throw DiagnosticReportRejected(errReportStorageFull);
    document += '\n';
    files::writeFileAtomically(target, document);
    removeOldProblemReports(directory_);
    // Comes last, so the log gets its "problem-marked" line only once the document is stored, and
    // that line cannot turn up in the document's own context.
    appendSample(received);
}

// An empty directory turns diagnostics off. The result is then null, which callers have to test
// before use.
std::unique_ptr<SessionDiagnostics> newSessionDiagnostics(std::string_view directory,
                                                          const Clock& clock) {
    if (directory.empty()) return nullptr;
    return std::make_unique<SessionDiagnostics>(std::filesystem::path(directory), clock);
}

// ---- Control requests -----------------------------------------------------------------------

Bytes handleDiagnostics(Server& server, const ServerConnection& connection, ByteView payload) {
    auto request = json::tryDecode<DiagnosticRequest>(asText(payload));
    // The exception leaves the request without any reply: handleControlRequest logs it and sends
    // nothing. An unknown type further down ends the same way.
    if (!request || !validClientTelemetry(request->telemetry))
        throw Error(std::string(errDiagnosticsRequestInvalid));
    SessionDiagnostics* diagnostics = server.diagnostics();
    DiagnosticResponse response;
    if (request->type == clientTelemetryType) {
        // The connection's address is the key, so it must be the same object that was passed to
        // connected. observe runs the lambda before it returns, which makes capturing by reference
        // valid.
        if (diagnostics)
            diagnostics->observe(&connection, [&](DiagnosticSample& sample) {
                sample.clientSample = request->telemetry;
            });
        response.accepted = diagnostics != nullptr;
    } else if (request->type == markProblemType) {
        // The ID is echoed before the report is checked, so the client can match a rejection to
        // its report too.
        if (request->report) response.id = request->report->id;
        if (!request->report || !validDiagnosticReport(*request->report)) {
            response.code = "rejected";
        } else if (diagnostics) {
            try {
                diagnostics->mark(&connection, *request->report);
                response.accepted = true;
            } catch (const DiagnosticReportRejected& error) {
                diagnosticsLogger.notice("problem report refused: {}", error.what());
                response.code = "rejected";
            } catch (const std::exception& error) {
                diagnosticsLogger.error("problem report not stored: {}", error.what());
            }
        }
    } else {
        throw Error(std::string(errDiagnosticsRequestInvalid));
    }
    return toBytes(json::encode(response));
}

// Both types go into controls and not into promptControls, so answerStream hands them to a task,
// where the disk work of mark may take its time.
void addDiagnosticsRoutes(ServerRoutes& routes) {
    auto handler = [](ControlRequest& request) -> std::optional<Bytes> {
        return handleDiagnostics(request.call.server, request.call.connection, request.bytes);
    };
    routes.controls[std::string(clientTelemetryType)] = handler;
    routes.controls[std::string(markProblemType)] = handler;
}

}  // namespace corvane::transport
