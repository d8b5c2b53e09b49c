// The client's diagnostics upload over real QUIC on 127.0.0.1: against the real host keeping a
// diagnostics folder (or none), and against a host with scripted replies that records what
// reached it, so that requests refused on the phone are seen never to leave it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/dispatch.hpp"

namespace corvane::transport {
namespace {

namespace fs = std::filesystem;

// What sendDiagnostics gave: "sent", the sentence, or "rejected: " and the sentence of a
// rejection of the report itself.
template <typename Work>
std::string outcomeOf(Work work) {
    // Handlers are tried in order, so the rejection stands before the general handler and keeps
    // its prefix. The tests rely on that prefix to tell a refused report from a failed upload.
    try {
        work();
    } catch (const DiagnosticReportRejected& rejection) {
        return std::string("rejected: ") + rejection.what();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "sent";
}

// The note holds "<", ">" and "&", which some JSON encoders escape; tests look for them unchanged
// in the request and in the stored file. The route differs from the one in someTelemetry, so the
// report's own telemetry cannot be confused with the telemetry sent beside it.
DiagnosticReport problemReport(std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301") {
    DiagnosticReport report;
    report.id = std::move(id);
    report.occurredAt = 1700000000000;
    report.note = "video froze <after> a & b";
    report.telemetry.route = "home-tunnel";
    return report;
}

ClientTelemetry someTelemetry() {
    ClientTelemetry telemetry;
    telemetry.route = "local-network";
    telemetry.streamStarts = 3;
    // The value -1 is accepted by the upload, while -2 is refused in a later test, so this sits
    // right on the lower bound.
    telemetry.videoAgeMS = -1;
    telemetry.activity = "mark";
    return telemetry;
}

// A report whose request, line feed included, is exactly `size` bytes.
DiagnosticReport reportOfRequestSize(std::size_t size, const ClientTelemetry& telemetry) {
    DiagnosticReport report = problemReport("00000000-0000-0000-0000-000000000064");
    // Measures the request with the unpadded note, adding 1 for the line feed, then fills the
    // difference with "n", which takes one byte each in JSON. With a base of 700, a size of 65536
    // would add 64836 characters. The size must not be below the base, since the unsigned
    // subtraction would wrap. The result holds only if the same telemetry is sent with the report.
    const std::size_t base =
        json::encode(DiagnosticRequest{"mark-problem", telemetry, report}).size() + 1;
    report.note += std::string(size - base, 'n');
    return report;
}

// Runs the upload against the real diagnostics routes. Each test calls start itself, because the
// choice of keeping a folder has to be made before the host starts.
class ClientDiagnosticsTest : public ClientFixture {
  protected:
    // The framework calls TearDown, which closes the server, before it destroys the fixture, so
    // the folder is deleted after the host was closed.
    ~ClientDiagnosticsTest() override {
        std::error_code ignored;
        fs::remove_all(temporary_, ignored);
    }

    void start(bool keepDiagnostics) {
        std::string name = "/tmp/corvane-client-diagnostics-XXXXXX";
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        temporary_ = name;
        ServerRoutes routes;
        addDiagnosticsRoutes(routes);
        ServerOptions options;
        // Without this option the host still has the diagnostics routes but no place to store
        // anything, which is the case the second test needs.
        if (keepDiagnostics) options.diagnosticsDirectory = folder().string();
        startHost(std::move(routes), authenticationHandlers(), std::move(options));
        // Pairing needs the running host's pin and port, which startHost has just set.
        session_ = pairedSession();
    }

    // The test creates just the parent directory. This subfolder is left for the host to make when
    // it stores something.
    fs::path folder() const { return temporary_ / "Diagnostics"; }
    // The stored file is named after the report's id, which is why a second report with the same
    // id meets the first one's file.
    fs::path problemFile(const DiagnosticReport& report) const {
        return folder() / ("problem-" + report.id + ".json");
    }

    fs::path temporary_;
    std::shared_ptr<ClientSession> session_;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(ClientDiagnosticsTest, TelemetryAndProblemReportsAreStoredByTheMac) {
    start(true);
    const ClientTelemetry telemetry = someTelemetry();
    // No report is passed, so this sends telemetry alone. It has to come before the report,
    // because the host's sample checked below must already contain it.
    EXPECT_EQ(outcomeOf([&] {
                  session_->sendDiagnostics(clientContext(), pin_, std::nullopt, telemetry);
              }),
              "sent");

    const DiagnosticReport report = problemReport();
    EXPECT_EQ(
        outcomeOf([&] { session_->sendDiagnostics(clientContext(), pin_, report, telemetry); }),
        "sent");
    const std::string document = readText(problemFile(report));
    json::Document parsed = json::Document::parse(document);
    // The stored document keeps the report as sent under "report" and the host's own sample under
    // "received".
    EXPECT_EQ(json::decodeValue<DiagnosticReport>(*parsed.root().find("report")), report);
    // The host's sample of the moment carries the telemetry sent before.
    EXPECT_EQ(json::decodeValue<DiagnosticSample>(*parsed.root().find("received")).clientSample,
              telemetry);
    // Searches the raw text, not the decoded value, so it also shows that "<", ">" and "&" were
    // stored without escapes.
    EXPECT_NE(document.find(report.note), std::string::npos);

    // The same report again is a repeated send; the same id with other content is refused.
    EXPECT_EQ(
        outcomeOf([&] { session_->sendDiagnostics(clientContext(), pin_, report, telemetry); }),
        "sent");
    DiagnosticReport changed = report;
    changed.note = "something else";
    EXPECT_EQ(
        outcomeOf([&] { session_->sendDiagnostics(clientContext(), pin_, changed, telemetry); }),
        "rejected: problem report cannot be sent: the computer rejected the report");
    // The refused change must leave the first document as it was, byte for byte.
    EXPECT_EQ(readText(problemFile(report)), document);

    // The request limit is the host's: 64 KiB with the line feed still goes through.
    const DiagnosticReport largest = reportOfRequestSize(65536, telemetry);
    EXPECT_EQ(
        outcomeOf([&] { session_->sendDiagnostics(clientContext(), pin_, largest, telemetry); }),
        "sent");
    EXPECT_TRUE(fs::exists(problemFile(largest)));
}

TEST_F(ClientDiagnosticsTest, AMacWithoutADiagnosticsFolderSavesNothing) {
    start(false);
    EXPECT_EQ(outcomeOf([&] {
                  session_->sendDiagnostics(clientContext(), pin_, std::nullopt, someTelemetry());
              }),
              "the computer could not save diagnostics");
    // The sentence has no "rejected: " prefix even with a report: the host failed to store it and
    // did not turn the report itself down.
    EXPECT_EQ(outcomeOf([&] {
                  session_->sendDiagnostics(clientContext(), pin_, problemReport(),
                                            someTelemetry());
              }),
              "the computer could not save diagnostics");
}

// A host whose diagnostics replies are scripted, recording every request that reached it.
class ScriptedDiagnosticsTest : public ClientFixture {
  protected:
    void SetUp() override {
        ServerRoutes routes;
        // One handler serves both request types, recording the bytes and then answering with the
        // current script. The lock is needed because the host calls it while the test thread may
        // use the same members.
        auto scripted = [this](ControlRequest& call) {
            std::lock_guard lock(mutex_);
            received_.emplace_back(asText(call.bytes));
            // An empty script still gives an optional that holds a value, with zero bytes in it.
            // That is what the "no reply" case sends back.
            return std::optional<Bytes>(toBytes(reply_));
        };
        routes.controls["client-telemetry"] = scripted;
        routes.controls["mark-problem"] = scripted;
        startHost(std::move(routes));
        session_ = pairedSession();
    }

    // The reply stays in force for later requests until it is replaced, so a test sets it before
    // it sends.
    void script(std::string reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Guards reply_ and received_, which the host's handler and the test thread share.
    std::mutex mutex_;
    std::string reply_;
    std::vector<std::string> received_;
    std::shared_ptr<ClientSession> session_;
};

TEST_F(ScriptedDiagnosticsTest, RequestsThatCannotBeRightNeverLeaveThePhone) {
    // The host would accept telemetry with this reply, so a telemetry request that slipped out
    // would show up as "sent" and not as the expected sentence.
    script("{\"type\":\"diagnostics-result\",\"accepted\":true}");
    // Encodes 32 bytes like a real pin would, so the refusal comes from the mismatch with the
    // session's host and not from a malformed text.
    const std::string otherPin = base64UrlEncode(Bytes(32, 1));
    ClientTelemetry tooManyFrames = someTelemetry();
    tooManyFrames.decodeBatchFrames = 65;
    ClientTelemetry tooOld = someTelemetry();
    tooOld.videoAgeMS = -2;
    // The trailing dash replaces the last digit, so the text keeps its 36 characters but has 31
    // hexadecimal digits. A check of the length alone would let it through.
    DiagnosticReport shortID = problemReport("3f2504e0-4f89-11d3-9a0c-0305e82c330-");
    DiagnosticReport badTelemetry = problemReport();
    badTelemetry.telemetry.route = "satellite";
    const ClientTelemetry telemetry = someTelemetry();
    // One byte more than the 65536 that the real host accepts in the test above, so the two
    // together fix the limit exactly.
    const DiagnosticReport tooLarge = reportOfRequestSize(65537, telemetry);

    // The expected sentences show where the blame goes. A wrong pin or bad accompanying telemetry
    // gives a plain error even when a good report is attached, as in "video age -2"; faults of the
    // report or its size give "rejected: ".
    struct Case {
        std::string name;
        std::string pin;
        std::optional<DiagnosticReport> report;
        ClientTelemetry telemetry;
        std::string outcome;
    } cases[] = {
        {"another computer", otherPin, std::nullopt, telemetry, "diagnostics host changed"},
        {"another computer for a report", otherPin, problemReport(), telemetry,
         "diagnostics host changed"},
        {"decode batch of 65", pin_, std::nullopt, tooManyFrames, "diagnostics request is invalid"},
        {"video age -2", pin_, problemReport(), tooOld, "diagnostics request is invalid"},
        {"report id of 31 digits", pin_, shortID, telemetry,
         "rejected: problem report cannot be sent: report fields are invalid"},
        {"report telemetry invalid", pin_, badTelemetry, telemetry,
         "rejected: problem report cannot be sent: report fields are invalid"},
        {"request one byte over 64 KiB", pin_, tooLarge, telemetry,
         "rejected: problem report cannot be sent: request exceeds the 64 KiB transport limit"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcomeOf([&] {
                      session_->sendDiagnostics(clientContext(), c.pin, c.report, c.telemetry);
                  }),
                  c.outcome)
            << c.name;
    // Checked after the whole table: a single request reaching the host in any of the cases would
    // leave an entry here.
    EXPECT_TRUE(received().empty());
}

TEST_F(ScriptedDiagnosticsTest, OnlyAMatchingAcceptedReplyCountsAsSaved) {
    const DiagnosticReport report = problemReport();
    // Left without its closing brace so that the cases can append further fields before they close
    // the object.
    const std::string result = "{\"type\":\"diagnostics-result\"";
    const std::string ofReport = ",\"id\":\"" + report.id + "\"";
    const std::string couldNotSave = "the computer could not save diagnostics";
    const std::string rejected =
        "rejected: problem report cannot be sent: the computer rejected the report";
    // With a report, the reply's id must match before either verdict counts: a missing or foreign
    // id gives the general failure, even with a rejection code. With a matching id, the code
    // "rejected" outweighs "accepted":true.
    struct Case {
        std::string name;
        bool withReport;
        std::string reply;
        std::string outcome;
    } cases[] = {
        {"telemetry accepted", false, result + ",\"accepted\":true}", "sent"},
        {"telemetry not accepted", false, result + ",\"accepted\":false}", couldNotSave},
        {"another type", false, "{\"type\":\"telemetry-result\",\"accepted\":true}", couldNotSave},
        {"no acceptance", false, result + "}", couldNotSave},
        {"not JSON", false, "accepted", couldNotSave},
        {"no reply", false, "", couldNotSave},
        {"report accepted", true, result + ",\"accepted\":true" + ofReport + "}", "sent"},
        {"report accepted without its id", true, result + ",\"accepted\":true}", couldNotSave},
        {"another report accepted", true,
         result + ",\"accepted\":true,\"id\":\"00000000-0000-0000-0000-000000000000\"}",
         couldNotSave},
        {"report rejected", true,
         result + ",\"accepted\":false" + ofReport + ",\"code\":\"rejected\"}", rejected},
        {"rejected although accepted", true,
         result + ",\"accepted\":true" + ofReport + ",\"code\":\"rejected\"}", rejected},
        {"another report rejected", true,
         result + ",\"accepted\":false,\"id\":\"x\",\"code\":\"rejected\"}", couldNotSave},
        {"report not stored", true, result + ",\"accepted\":false" + ofReport + "}", couldNotSave},
    };
    const ClientTelemetry telemetry = someTelemetry();
    for (const Case& c : cases) {
        // The script has to be in place before the send, since the handler reads it at the moment
        // the request arrives.
        script(c.reply);
        const std::optional<DiagnosticReport> sent =
            c.withReport ? std::optional(report) : std::nullopt;
        EXPECT_EQ(
            outcomeOf([&] { session_->sendDiagnostics(clientContext(), pin_, sent, telemetry); }),
            c.outcome)
            << c.name;
    }

    // What the host received: one line of JSON with "<", ">" and "&" as they are.
    const std::vector<std::string> requests = received();
    // Equal counts show that each case sent exactly one request, so an unusable reply does not
    // lead to a second attempt. It also guarantees that back() and front() have something to
    // return.
    ASSERT_EQ(requests.size(), std::size(cases));
    const std::string& last = requests.back();
    ASSERT_TRUE(last.ends_with("}\n"));
    // The first line feed found is the last character, so none occurs inside the JSON and the host
    // can read the request as one line.
    EXPECT_EQ(last.find('\n'), last.size() - 1);
    const auto decoded = json::decode<DiagnosticRequest>(last);
    EXPECT_EQ(decoded.type, "mark-problem");
    EXPECT_EQ(decoded.telemetry, telemetry);
    EXPECT_EQ(decoded.report, report);
    EXPECT_NE(last.find("<after> a & b"), std::string::npos);
    // The first case had no report, the last one did. The request type follows from that:
    // "client-telemetry" without a report, "mark-problem" with one.
    EXPECT_EQ(json::decode<DiagnosticRequest>(requests.front()).type, "client-telemetry");
    EXPECT_FALSE(json::decode<DiagnosticRequest>(requests.front()).report);
}

}  // namespace
}  // namespace corvane::transport
