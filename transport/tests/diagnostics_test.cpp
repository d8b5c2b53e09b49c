// Session diagnostics: the telemetry log and problem reports in a temporary folder, first through
// SessionDiagnostics itself, then through the "client-telemetry" and "mark-problem" control
// requests of a real host on 127.0.0.1. Clocks are manual, so the once-a-second flush runs only
// when a test moves time on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/server.hpp"
#include "test_client.hpp"

namespace corvane::transport {
namespace {

namespace fs = std::filesystem;
using namespace test;

using TemporaryFolder = testing_support::TemporaryFolder;

// A missing file gives no lines rather than an error; the tests that poll for the log rely on this
// before it exists.
std::vector<std::string> linesOfFile(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Reads the bytes whole, so a test can check the final newline that linesOfFile would drop.
std::string readDiagnosticsFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the file is complete before the
// caller's next step reads it.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// lstat reports on the entry itself, not on a link's target, and the mask leaves the nine
// permission bits, so results compare with values such as 0600.
mode_t permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

// The keys of the outermost object of a JSON text, in the order they are written.
std::vector<std::string> topLevelKeys(std::string_view text) {
    // Scans the text instead of parsing it, to keep the order in which the keys stand. It expects
    // well-formed JSON with no space before a colon. For {"a":{"b":1},"c":"d"} it returns a and c:
    // b lies at depth 2, and no colon follows "d".
    std::vector<std::string> keys;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c != '"') continue;
        std::size_t end = i + 1;
        // A backslash takes the byte after it along, so an escaped quote does not end the string.
        while (text[end] != '"')
            end += text[end] == '\\' ? 2 : 1;
        if (depth == 1 && text[end + 1] == ':') keys.emplace_back(text.substr(i + 1, end - i - 1));
        // Continues after the closing quote. Braces inside strings are thus not counted, and the
        // closing quote is not taken for an opening one.
        i = end;
    }
    return keys;
}

json::Document parse(const std::string& text) {
    return json::Document::parse(text);
}

// Unix milliseconds at which every manual clock starts.
const std::int64_t startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 ManualClock::defaultWallStart.time_since_epoch())
                                 .count();

// Valid as built, so a test changes one field to get its case. The characters <, > and & in the
// note show whether the JSON writer escapes them.
DiagnosticReport report(std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301") {
    DiagnosticReport report;
    report.id = std::move(id);
    report.occurredAt = startMs;
    report.note = "video froze <after> a & b";
    report.telemetry.route = "home-tunnel";
    return report;
}

class SessionDiagnosticsTest : public ::testing::Test {
  protected:
    fs::path folder() const { return temporary_.path() / "Diagnostics"; }
    fs::path log() const { return folder() / "telemetry.jsonl"; }

    TemporaryFolder temporary_;
    ManualClock clock_;
    // Must stay below temporary_ and clock_: members are built in declaration order, and this one
    // uses both. For the same reason it is destroyed before them.
    SessionDiagnostics diagnostics_{folder(), clock_};
    const int connection_ = 0;  // its address names the connection
    const int otherConnection_ = 0;
};

TEST_F(SessionDiagnosticsTest, EachChangedSampleIsWrittenOncePerFlushWithItsEventAndKeysInOrder) {
    diagnostics_.connected(&connection_, "client-a");
    diagnostics_.flush();
    clock_.advance(2s);
    diagnostics_.observe(&connection_, [](DiagnosticSample& sample) { sample.datagrams += 3; });
    diagnostics_.flush();
    diagnostics_.flush();  // nothing changed since
    diagnostics_.observe(&connection_, [](DiagnosticSample&) {});
    diagnostics_.flush();  // an update that changes nothing writes nothing
    clock_.advance(1s);
    // The request at 3000 ms is the last activity. The end comes 500 ms later, which gives idleMS
    // 500 and sessionMS 2000 + 1000 + 500 = 3500.
    diagnostics_.request(&connection_);
    clock_.advance(500ms);
    diagnostics_.disconnected(&connection_, "phone-closed 0 bye");
    diagnostics_.disconnected(&connection_, "mac-stopped");  // the first reason stays
    // Comes after the end, so it must not count: the last line still has 3 datagrams, and the two
    // flushes below write that line once.
    diagnostics_.observe(&connection_, [](DiagnosticSample& sample) { sample.datagrams = 99; });
    diagnostics_.flush();
    diagnostics_.flush();

    const auto written = linesOfFile(log());
    ASSERT_EQ(written.size(), 3u);
    // The counters are written even at zero, while endReason, idleMS and sessionMS, which the last
    // line has, are absent here.
    EXPECT_EQ(topLevelKeys(written[0]),
              (std::vector<std::string>{"serverRun",       "at",           "client",
                                        "connection",      "event",        "motionStarts",
                                        "targetFPS",       "directives",   "modeChanges",
                                        "targetBitrate",   "datagrams",    "datagramBytes",
                                        "sendFailures",    "exactBatches", "exactReplays",
                                        "exactGeneration", "exactBytes",   "exactSendMS",
                                        "typedCharacters", "keys",         "pointerMoves",
                                        "clicks",          "scrolls",      "windowActions",
                                        "systemActions",   "inputPosted",  "inputRejected",
                                        "clientSample",    "decodedFrame", "presentedExact",
                                        "incompleteFrames"}));
    // A log line names its client by the first 16 hex digits of the SHA-256 of the client ID, not
    // by the ID itself.
    const std::string tag = diagnosticClientTag("client-a");
    EXPECT_EQ(tag.size(), 16u);
    EXPECT_EQ(tag, sha256Hex(asBytes("client-a")).substr(0, 16));
    const std::int64_t start = startMs;
    // rfind with position 0 matches only at the start of the line. Run and sample time are equal
    // because the clock had not moved before the first flush.
    EXPECT_EQ(written[0].rfind("{\"serverRun\":" + std::to_string(start) +
                                   ",\"at\":" + std::to_string(start) + ",\"client\":\"" + tag +
                                   "\",\"connection\":1,\"event\":\"connected\"",
                               0),
              0u)
        << written[0];
    auto sample = json::decode<DiagnosticSample>(written[1]);
    EXPECT_EQ(sample.event, "sample");
    EXPECT_EQ(sample.datagrams, 3u);
    EXPECT_EQ(sample.at, start + 2000);
    auto last = json::decode<DiagnosticSample>(written[2]);
    EXPECT_EQ(last.event, "disconnected");
    EXPECT_EQ(last.endReason, "phone-closed 0 bye");
    EXPECT_EQ(last.datagrams, 3u);
    EXPECT_EQ(last.idleMS, 500);
    EXPECT_EQ(last.sessionMS, 3500);
    EXPECT_EQ(permissions(folder()), 0700u);
    EXPECT_EQ(permissions(log()), 0600u);
}

TEST_F(SessionDiagnosticsTest, AConnectionEndedBeforeTheFirstFlushWritesOnlyItsEnd) {
    diagnostics_.connected(&connection_, "client-a");
    diagnostics_.connected(&otherConnection_, "client-b");
    diagnostics_.observe(&connection_, [](DiagnosticSample& sample) { sample.clicks = 2; });
    diagnostics_.disconnected(&connection_, "idle-timeout");
    diagnostics_.flush();
    const auto written = linesOfFile(log());
    ASSERT_EQ(written.size(), 2u);
    // Looked up by connection number, so the test does not depend on the order of the lines within
    // one flush. Numbers count up from 1 in the order of the connected() calls.
    std::map<std::uint64_t, DiagnosticSample> byConnection;
    for (const std::string& line : written) {
        auto sample = json::decode<DiagnosticSample>(line);
        byConnection[sample.connection] = sample;
    }
    // One event per connection is pending at a time: the end replaces the unwritten "connected",
    // while the clicks counted in between are kept.
    EXPECT_EQ(byConnection[1].event, "disconnected");
    EXPECT_EQ(byConnection[1].clicks, 2u);
    EXPECT_EQ(byConnection[2].event, "connected");
    EXPECT_EQ(byConnection[1].serverRun, byConnection[2].serverRun);
}

TEST_F(SessionDiagnosticsTest, TheFlushTaskWritesEverySecondAndOnceMoreWhenStopped) {
    diagnostics_.connected(&connection_, "client-a");
    // The flush task may not yet be waiting when the clock moves, so the step is repeated, with 10
    // ms of real time after each for the write. 200 rounds bound the loop at about 2 s.
    for (int i = 0; i < 200 && !fs::exists(log()); ++i) {
        clock_.advance(1s);
        std::this_thread::sleep_for(10ms);
    }
    // However many seconds passed, the unchanged sample was written once.
    ASSERT_EQ(linesOfFile(log()).size(), 1u);
    diagnostics_.disconnected(&connection_, "mac-stopped");
    // No clock step follows the disconnect, so the second line comes from the last flush in
    // stop().
    diagnostics_.stop();
    const auto written = linesOfFile(log());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(json::decode<DiagnosticSample>(written[1]).event, "disconnected");
}

TEST_F(SessionDiagnosticsTest, TheLogRotatesBeforeItWouldPassTwoMebibytes) {
    fs::create_directories(folder());
    // Two mebibytes are 2097152 bytes, which leaves 152 free. A "connected" line is longer than
    // that, so the next flush has to rotate first.
    writeText(log(), std::string(2097000, 'x'));
    writeText(folder() / "telemetry.1.jsonl", "one");
    writeText(folder() / "telemetry.2.jsonl", "two");
    writeText(folder() / "telemetry.3.jsonl", "three");
    diagnostics_.connected(&connection_, "client-a");
    diagnostics_.flush();
    EXPECT_EQ(linesOfFile(log()).size(), 1u);
    // Each file moves up one number: the full log becomes 1, "one" goes to 2, "two" to 3, and
    // "three" is dropped.
    EXPECT_EQ(fs::file_size(folder() / "telemetry.1.jsonl"), 2097000u);
    EXPECT_EQ(readDiagnosticsFile(folder() / "telemetry.2.jsonl"), "one");
    EXPECT_EQ(readDiagnosticsFile(folder() / "telemetry.3.jsonl"), "two");

    // A line that still fits is appended.
    diagnostics_.observe(&connection_, [](DiagnosticSample& sample) { sample.keys = 1; });
    diagnostics_.flush();
    EXPECT_EQ(linesOfFile(log()).size(), 2u);
}

TEST_F(SessionDiagnosticsTest, AProblemReportIsStoredOnceWithTheMinutesBeforeIt) {
    diagnostics_.connected(&connection_, "client-a");
    // Writes "connected" while it is still the newest event. A pending event is replaced by a
    // later one, so without this flush the report's "before" list would lack it.
    diagnostics_.flush();
    clock_.advance(1s);
    const DiagnosticReport first = report();
    diagnostics_.mark(&connection_, first);
    diagnostics_.mark(&connection_, first);  // sent again: nothing new

    const fs::path file = folder() / ("problem-" + first.id + ".json");
    EXPECT_EQ(permissions(file), 0600u);
    const std::string text = readDiagnosticsFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("video froze <after> a & b"), std::string::npos);  // not escaped
    EXPECT_EQ(topLevelKeys(text),
              (std::vector<std::string>{"client", "report", "received", "before"}));
    auto document = parse(text);
    EXPECT_EQ(document.root().find("client")->asString(), diagnosticClientTag("client-a"));
    EXPECT_EQ(json::decodeValue<DiagnosticReport>(*document.root().find("report")), first);
    EXPECT_EQ(document.root().find("received")->find("event")->asString(), "problem-marked");
    ASSERT_EQ(document.root().find("before")->size(), 1u);
    EXPECT_EQ((*document.root().find("before"))[0].find("event")->asString(), "connected");

    const auto written = linesOfFile(log());
    ASSERT_EQ(written.size(), 2u);  // "connected", then one "problem-marked"
    EXPECT_EQ(json::decode<DiagnosticSample>(written[1]).event, "problem-marked");

    // An ID is bound to its first report. The same content again is accepted and ignored, as
    // above, but other content under that ID is refused and the stored file stays as it was.
    DiagnosticReport changed = first;
    changed.note = "another note";
    try {
        diagnostics_.mark(&connection_, changed);
        ADD_FAILURE() << "a used id was accepted";
    } catch (const DiagnosticReportRejected& error) {
        EXPECT_STREQ(error.what(), "problem report cannot be sent: report ID was already used");
    }
    EXPECT_EQ(readDiagnosticsFile(file), text);
}

TEST_F(SessionDiagnosticsTest, ReportsThatCannotBeStoredNameTheirReason) {
    diagnostics_.connected(&connection_, "client-a");
    DiagnosticReport huge = report();
    // The encoded size counts, here 50000 * 6 = 300000 bytes. The host test further down stores a
    // report with more plain text than this one has.
    huge.note = std::string(50000, '\x01');  // six bytes each once escaped
    DiagnosticReport invalid = report("not-a-uuid");
    // The third case has a valid report, but connected() was never called for its connection.
    struct Case {
        const void* connection;
        DiagnosticReport report;
        std::string sentence;
    } cases[] = {
        {&connection_, huge,
         "problem report cannot be sent: report exceeds the computer's storage limit"},
        {&connection_, invalid, "problem report is unavailable or invalid"},
        {&otherConnection_, report(), "problem report session ended"},
    };
    for (const Case& c : cases) {
        try {
            diagnostics_.mark(c.connection, c.report);
            ADD_FAILURE() << "stored: " << c.sentence;
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), c.sentence);
        }
    }
    // `huge` and the report of the third case share the default ID, so this one check covers both.
    EXPECT_FALSE(fs::exists(folder() / ("problem-" + huge.id + ".json")));
}

TEST_F(SessionDiagnosticsTest, OnlyTheTwentyNewestProblemReportsAreKept) {
    fs::create_directories(folder());
    // Two days back keeps all twenty older than the new report, and the minute steps make number 0
    // the oldest. The new report is the twenty-first, so exactly that one is removed.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (int i = 0; i < 20; ++i) {
        const fs::path path = folder() / ("problem-old-" + std::to_string(i) + ".json");
        writeText(path, "{}");
        fs::last_write_time(path, old + std::chrono::minutes(i));
    }
    diagnostics_.connected(&connection_, "client-a");
    diagnostics_.mark(&connection_, report());
    EXPECT_FALSE(fs::exists(folder() / "problem-old-0.json"));
    EXPECT_TRUE(fs::exists(folder() / "problem-old-1.json"));
    EXPECT_TRUE(fs::exists(folder() / ("problem-" + report().id + ".json")));
}

TEST_F(SessionDiagnosticsTest, TheContextHoldsTheNewestSamplesOfTheSameClient) {
    fs::create_directories(folder());
    const std::int64_t at = 1704153600000;
    auto line = [](std::string client, std::int64_t time, std::string event) {
        DiagnosticSample sample;
        sample.client = std::move(client);
        sample.at = time;
        sample.event = std::move(event);
        return json::encode(sample) + "\n";
    };
    // The ten ends run backwards in time, each a millisecond older than the one before. The extra
    // one is 90000000 ms, or 25 hours, old and falls outside the day that is searched.
    std::string older;
    for (int i = 0; i < 10; ++i)
        older += line("aaaa", at - 3600000 - i, "disconnected");  // an hour before
    older += line("aaaa", at - 90000000, "disconnected");         // more than a day before
    writeText(folder() / "telemetry.2.jsonl", older);
    std::string recent = std::string(70000, 'y') + "\n" + line("aaaa", at, "sample");
    writeText(folder() / "telemetry.1.jsonl", recent);  // an overlong line ends the file
    std::string current;
    // 150 samples, 100 ms apart, from 119 s to 104.1 s before `at`. The newest 120 are indexes 30
    // to 149, which gives the two times expected below.
    for (int i = 0; i < 150; ++i)
        current += line("aaaa", at - 119000 + i * 100, "sample");
    // Three lines that must be passed over: broken JSON, another client, and a sample later than
    // `at`.
    current += "not json\n" + line("bbbb", at - 10, "sample") + line("aaaa", at + 1, "sample");
    writeText(log(), current);

    auto [before, ends] = diagnostics_.contextBefore("aaaa", at);
    ASSERT_EQ(before.size(), 120u);
    EXPECT_EQ(before.front().at, at - 119000 + 30 * 100);
    EXPECT_EQ(before.back().at, at - 119000 + 149 * 100);
    // Eight of the ten ends remain, picked by their place in the file and not by time: i = 9 was
    // written last of the ten, so it comes last here although it is the oldest of them.
    ASSERT_EQ(ends.size(), 8u);
    EXPECT_EQ(ends.back().at, at - 3600000 - 9);
}

TEST(DiagnosticRecords, TelemetryAndReportRules) {
    // The untouched value is valid, so each refused case fails for the one field it changes. For
    // the video age, -1 is the lowest value allowed.
    const auto telemetry = [](auto change) {
        ClientTelemetry value;
        change(value);
        return validClientTelemetry(value);
    };
    EXPECT_TRUE(telemetry([](ClientTelemetry&) {}));
    EXPECT_TRUE(telemetry([](ClientTelemetry& t) { t.decodeBatchFrames = 64; }));
    EXPECT_FALSE(telemetry([](ClientTelemetry& t) { t.decodeBatchFrames = 65; }));
    EXPECT_TRUE(telemetry([](ClientTelemetry& t) { t.videoAgeMS = -1; }));
    EXPECT_FALSE(telemetry([](ClientTelemetry& t) { t.videoAgeMS = -2; }));
    EXPECT_FALSE(telemetry([](ClientTelemetry& t) { t.inputAckAgeMS = -2; }));
    EXPECT_FALSE(telemetry([](ClientTelemetry& t) { t.route = ""; }));
    EXPECT_FALSE(telemetry([](ClientTelemetry& t) { t.activity = "dance"; }));
    EXPECT_TRUE(telemetry([](ClientTelemetry& t) { t.activity = "clipboard"; }));
    EXPECT_FALSE(telemetry([](ClientTelemetry& t) { t.viewerMode = "View"; }));
    EXPECT_FALSE(telemetry([](ClientTelemetry& t) { t.recoveryReason = "unknown"; }));

    // The second ID has the right length of 36 and its first four dashes in place, so neither is
    // enough: all 32 hex digits are needed.
    struct Case {
        std::string id;
        bool valid;
    } ids[] = {{"3F2504E0-4F89-11D3-9A0C-0305E82C3301", true},
               {"3f2504e0-4f89-11d3-9a0c-0305e82c330-", false},  // five dashes, 31 digits
               {"3f2504e04f8911d39a0c0305e82c3301", false},
               {"3f2504e0-4f89-11d3-9a0c-0305e82c330g", false}};
    for (const Case& c : ids)
        EXPECT_EQ(validDiagnosticReport(report(c.id)), c.valid) << c.id;
    DiagnosticReport trace = report();
    // The limit is inclusive: 48000 bytes pass and one more fails.
    trace.keyboardTrace = std::string(48000, 'k');
    EXPECT_TRUE(validDiagnosticReport(trace));
    trace.keyboardTrace += 'k';
    EXPECT_FALSE(validDiagnosticReport(trace));
    DiagnosticReport never = report();
    never.occurredAt = 0;
    EXPECT_FALSE(validDiagnosticReport(never));
    ManualClock clock;
    // An empty folder name switches diagnostics off: no object is made, and callers must expect
    // the null pointer.
    EXPECT_EQ(newSessionDiagnostics("", clock), nullptr);
}

TEST(DiagnosticRecords, EndReasonsNameTheCause) {
    using Cause = quic::ConnectionEnd::Cause;
    // In a close or transport error the peer is "phone" and the local side "mac", followed by the
    // code. A close may add its phrase, trimmed from "bye \n" to "bye". The phrase is left out
    // whole, not cut, when it has 49 bytes or is the lone byte \xff. A transport error keeps the
    // code but takes no phrase.
    struct Case {
        std::optional<quic::ConnectionEnd> end;
        std::string reason;
    } cases[] = {
        {std::nullopt, "unknown"},
        {quic::ConnectionEnd{Cause::idleTimeout, quic::Side::local, 0, ""}, "idle-timeout"},
        {quic::ConnectionEnd{Cause::statelessReset, quic::Side::peer, 0, ""}, "stateless-reset"},
        {quic::ConnectionEnd{Cause::applicationClose, quic::Side::peer, 0, "bye \n"},
         "phone-closed 0 bye"},
        {quic::ConnectionEnd{Cause::applicationClose, quic::Side::local, 2, ""}, "mac-closed 2"},
        {quic::ConnectionEnd{Cause::applicationClose, quic::Side::peer, 1, std::string(49, 'r')},
         "phone-closed 1"},
        {quic::ConnectionEnd{Cause::applicationClose, quic::Side::peer, 1, "\xff"},
         "phone-closed 1"},
        {quic::ConnectionEnd{Cause::transportError, quic::Side::local, 10, "x"},
         "mac-transport-error 10"},
        {quic::ConnectionEnd{Cause::endpointClosed, quic::Side::local, 0, ""}, "mac-stopped"},
        {quic::ConnectionEnd{Cause::handshakeTimeout, quic::Side::local, 0, ""}, "other"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sessionEndReason(c.end), c.reason);
}

// ---- Over the network ------------------------------------------------------------------------

ServerRoutes diagnosticsRoutes() {
    ServerRoutes routes;
    addDiagnosticsRoutes(routes);
    return routes;
}

std::string telemetryRequest(std::string_view type, const ClientTelemetry& telemetry,
                             const std::optional<DiagnosticReport>& report = std::nullopt) {
    // Without a report a "mark-problem" request is still encoded, which lets a test send one that
    // the host must reject.
    DiagnosticRequest request{std::string(type), telemetry, report};
    return json::encode(request);
}

// Each test calls start() first. Pairing and authentication use separate connections, so the log
// numbers the pairing's 1 and connection_ 2.
class DiagnosticsHostTest : public ::testing::Test, protected TestHost {
  protected:
    fs::path folder() const { return temporary_.path() / "Corvane" / "Diagnostics"; }

    void start(bool keepDiagnostics) {
        ServerOptions options;
        // Otherwise the option keeps its default and the host has no diagnostics at all.
        if (keepDiagnostics) options.diagnosticsDirectory = folder().string();
        startServer(std::move(options), diagnosticsRoutes());
        pair(phone_);
        std::shared_ptr<quic::Connection> connection;
        const std::string reply =
            authenticate(connection, phone_.request(pin_, nonceAt(unixMs(clock_))));
        ASSERT_NE(reply.find("authenticate-ok"), std::string::npos) << reply;
        connection_ = connection;
    }

    // The log's lines once the flush task has written at least `count` of them.
    std::vector<std::string> awaitLines(std::size_t count) {
        // Each round moves the manual clock by a second for the flush task and then gives it 10 ms
        // of real time. When the limit passes, whatever was found is returned, so callers check
        // the size themselves.
        std::vector<std::string> written;
        const auto deadline = std::chrono::steady_clock::now() + realTimeLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            written = linesOfFile(folder() / "telemetry.jsonl");
            if (written.size() >= count) break;
            clock_.advance(1s);
            std::this_thread::sleep_for(10ms);
        }
        return written;
    }

    // How long the network and the flush task may take under load before a test gives up; a
    // passing test returns as soon as the lines are there.
    static constexpr std::chrono::seconds realTimeLimit{60};

    TemporaryFolder temporary_;
    TestPhone phone_;
    std::shared_ptr<quic::Connection> connection_;
};

TEST_F(DiagnosticsHostTest, TelemetryAndProblemReportsReachTheFolder) {
    start(true);
    ClientTelemetry telemetry;
    telemetry.route = "local-network";
    telemetry.streamStarts = 4;
    EXPECT_EQ(send(*connection_, telemetryRequest(clientTelemetryType, telemetry)),
              "{\"type\":\"diagnostics-result\",\"accepted\":true}");
    const std::string tag = diagnosticClientTag(phone_.clientID);
    std::vector<std::string> written = awaitLines(2);  // the pairing's and this connection's
    ASSERT_GE(written.size(), 2u);
    // The test does not rely on which line holds the telemetry, so all are searched.
    bool sawTelemetry = false;
    for (const std::string& line : written) {
        auto sample = json::decode<DiagnosticSample>(line);
        EXPECT_EQ(sample.client, tag);
        sawTelemetry = sawTelemetry || sample.clientSample == telemetry;
    }
    EXPECT_TRUE(sawTelemetry);

    const DiagnosticReport problem = report();
    EXPECT_EQ(send(*connection_, telemetryRequest(markProblemType, telemetry, problem)),
              "{\"type\":\"diagnostics-result\",\"accepted\":true,\"id\":\"" + problem.id + "\"}");
    const fs::path file = folder() / ("problem-" + problem.id + ".json");
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_EQ(permissions(folder()), 0700u);

    // A problem report may be far longer than other control requests.
    DiagnosticReport traced = report("00000000-0000-0000-0000-000000000001");
    // Together the two texts push the request past 4096 * 14 = 57344 bytes. The new ID is needed
    // because `problem` has already used the first one.
    traced.keyboardTrace = std::string(maximumKeyboardTraceBytes, 'k');
    traced.note = std::string(10000, 'n');
    const std::string longRequest = telemetryRequest(markProblemType, telemetry, traced);
    ASSERT_GT(longRequest.size(), 4096u * 14);
    EXPECT_NE(send(*connection_, longRequest).find("\"accepted\":true"), std::string::npos);

    // A refused report is still answered, with the code "rejected" and with its ID if it has one.
    // That differs from the invalid requests below, which get no reply.
    DiagnosticReport changed = problem;
    changed.note = "different";
    EXPECT_EQ(send(*connection_, telemetryRequest(markProblemType, telemetry, changed)),
              "{\"type\":\"diagnostics-result\",\"accepted\":false,\"id\":\"" + problem.id +
                  "\",\"code\":\"rejected\"}");
    EXPECT_EQ(send(*connection_, telemetryRequest(markProblemType, telemetry)),
              "{\"type\":\"diagnostics-result\",\"accepted\":false,\"code\":\"rejected\"}");

    // Requests that are not valid get no reply; the sentence goes to the log.
    log::CaptureSink capture;
    // The second request carries a good report with bad telemetry, and the third has no telemetry:
    // either makes the whole request invalid.
    ClientTelemetry invalid = telemetry;
    invalid.decodeBatchFrames = 65;
    ClientTelemetry stale = telemetry;
    stale.videoAgeMS = -2;
    EXPECT_EQ(send(*connection_, telemetryRequest(clientTelemetryType, invalid)), "");
    EXPECT_EQ(send(*connection_, telemetryRequest(markProblemType, stale, problem)), "");
    EXPECT_EQ(send(*connection_, "{\"type\":\"client-telemetry\"}"), "");
    // The sink was made after the earlier requests, so exactly one entry per invalid request is
    // expected.
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 3u);
    for (const log::Entry& entry : entries)
        EXPECT_NE(entry.message.find(": diagnostics request is invalid"), std::string::npos)
            << entry.message;

    // The host's stop records the end and writes it before close returns.
    server_->close();
    written = linesOfFile(folder() / "telemetry.jsonl");
    ASSERT_FALSE(written.empty());
    auto last = json::decode<DiagnosticSample>(written.back());
    EXPECT_EQ(last.event, "disconnected");
    EXPECT_EQ(last.endReason, "mac-closed 0 server stopped");
}

TEST_F(DiagnosticsHostTest, APhoneThatClosesIsRecordedWithItsReason) {
    start(true);
    connection_->close(0, "client disconnected");
    // The pairing connection's end may be written before or after this one's.
    std::optional<DiagnosticSample> ended;
    // A line count cannot tell whose end was written, so this loop looks for the end of connection
    // 2 itself instead of using awaitLines.
    const auto deadline = std::chrono::steady_clock::now() + realTimeLimit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        clock_.advance(1s);
        std::this_thread::sleep_for(10ms);
        for (const std::string& line : linesOfFile(folder() / "telemetry.jsonl")) {
            auto sample = json::decode<DiagnosticSample>(line);
            if (sample.event == "disconnected" && sample.connection == 2) ended = sample;
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->endReason, "phone-closed 0 client disconnected");
}

TEST_F(DiagnosticsHostTest, WithoutAFolderNothingIsKept) {
    start(false);
    ClientTelemetry telemetry;
    // `accepted` false without a code is the answer of a host that keeps no diagnostics; a refused
    // report has the code "rejected".
    EXPECT_EQ(send(*connection_, telemetryRequest(clientTelemetryType, telemetry)),
              "{\"type\":\"diagnostics-result\",\"accepted\":false}");
    const DiagnosticReport problem = report();
    EXPECT_EQ(send(*connection_, telemetryRequest(markProblemType, telemetry, problem)),
              "{\"type\":\"diagnostics-result\",\"accepted\":false,\"id\":\"" + problem.id + "\"}");
    EXPECT_EQ(server_->diagnostics(), nullptr);
    // Checks the parent directory, so not even an empty folder may be left behind.
    EXPECT_FALSE(fs::exists(temporary_.path() / "Corvane"));
}

}  // namespace
}  // namespace corvane::transport
