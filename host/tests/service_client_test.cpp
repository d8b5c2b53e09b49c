/*
 * Runs a CorvaneServiceClient against a local_ipc server in the same process, on a manual clock,
 * and checks what callers get back and what the server was sent. Each fixture test sets the raw
 * reply text, spawns a client operation as a future, then drives both ends through the one
 * executor before reading that future. Decoded requests pile up in the fixture, so a test can
 * count them and look at their arguments. The last test needs no socket and drives XPCReplyGate
 * directly.
 */
#include "corvane/host/service_client.hpp"

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include <gtest/gtest.h>

#include "corvane/platform/test_executor.hpp"
#include "corvane/service-protocol/protocol.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using Kind = CorvaneServiceClientError::Kind;
using service_protocol::ServiceSnapshot;

constexpr std::string_view clientTestSnapshot =
    R"({"phase":"ready","summary":"Ready","clients":[],"screenSharingState":"disabled",)"
    R"("screenSharingSourceCount":0,"screenSharingDetail":"d","motionEncodingState":"checking",)"
    R"("motionEncodingDetail":"m","remoteInputState":"unavailable","remoteInputDetail":"r",)"
    R"("clipboardSharingState":"disabled","clipboardSharingDetail":"c","later":{"x":[1]}})";

SecureBuffer clientTestText(std::string_view text) {
    return SecureBuffer(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A scripted service in this process: answers each request with `answer`'s payload, or never
// when it is nullopt, and keeps the requests it was sent.
class ServiceClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/corvane-client-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        socketPath = folder / "control";
        // Both ends live in this process, so each must accept this test binary; canonical turns
        // the /proc link into the binary's real path.
        const auto self = std::filesystem::canonical("/proc/self/exe");
        server = local_ipc::Server::listen(
            test.executor(), socketPath, local_ipc::acceptExecutables({self}),
            [this](local_ipc::Peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
                // Stored before the wait below, so a request that is left unanswered is recorded
                // too.
                received.push_back(local_ipc::decodeRequest(
                    request.view(),
                    service_protocol::signatures(service_protocol::Protocol::serviceControl)));
                // A day is far beyond the longest client limit tested here, 120 s, so the client's
                // own timer ends the request first.
                if (!answer) co_await sleepFor(24h);
                // `answer` is read when a reply is made, not when the server starts, so a test can
                // change it between requests.
                co_return clientTestText(*answer);
            });
        client = std::make_unique<CorvaneServiceClient>(
            test.executor(),
            CorvaneServiceClient::Options{socketPath, local_ipc::acceptExecutables({self})});
    }
    void TearDown() override {
        // The server goes first because its socket lies in the folder being removed.
        server.reset();
        std::filesystem::remove_all(folder);
    }

    template <class T>
    static bool isReady(std::future<T>& future) {
        // A zero wait only polls. Blocking here would hang, since this same thread has to run the
        // executor.
        return future.wait_for(0s) == std::future_status::ready;
    }

    // The error a finished request ended with; nullopt when it succeeded.
    template <class T>
    static std::optional<CorvaneServiceClientError> failure(std::future<T>& future) {
        // get() uses the future up, so this can be called once per reply. An exception of another
        // type is not caught and fails the test.
        try {
            future.get();
        } catch (const CorvaneServiceClientError& error) {
            return error;
        }
        return std::nullopt;
    }

    TestExecutor test;
    std::filesystem::path folder;
    std::filesystem::path socketPath;
    std::unique_ptr<local_ipc::Server> server;
    std::unique_ptr<CorvaneServiceClient> client;
    std::optional<std::string> answer;
    std::vector<local_ipc::Request> received;
};

TEST_F(ServiceClientTest, RepliesBecomeRecordsOrTheirErrors) {
    // The snapshot travels as a JSON string inside a JSON object, so a reply is parsed twice:
    // first the envelope, then the text under `data`.
    const std::string snapshotData =
        std::string(R"({"data":)") + json::encode(std::string(clientTestSnapshot)) + "}";
    struct Case {
        std::string response;
        std::optional<Kind> error;
        std::string message;
    };
    // An `error` wins even when it is empty or stands beside `data`. The row holding only `phase`
    // is well-formed JSON at both levels but lacks the other snapshot fields, so it must count as
    // an invalid response.
    const Case cases[] = {
        {snapshotData, std::nullopt, ""},
        {R"({"error":""})", Kind::service, ""},
        {R"({"error":"Approve it first.","data":"{}"})", Kind::service, "Approve it first."},
        {R"({})", Kind::invalidResponse,
         "The Corvane background service returned an invalid status."},
        {R"({"data":"not json"})", Kind::invalidResponse, ""},
        {R"({"data":"{\"phase\":\"ready\"}"})", Kind::invalidResponse, ""},
        {R"([])", Kind::invalidResponse, ""},
        {R"(not a frame of JSON)", Kind::invalidResponse, ""},
    };
    for (const Case& c : cases) {
        answer = c.response;
        auto reply = asio::co_spawn(test.executor(), client->fetchSnapshot(), asio::use_future);
        test.runReady();
        ASSERT_TRUE(isReady(reply)) << c.response;
        if (!c.error) {
            EXPECT_EQ(reply.get().phase, service_protocol::ServicePhase::ready);
            continue;
        }
        auto error = failure(reply);
        ASSERT_TRUE(error) << c.response;
        EXPECT_EQ(error->kind(), *c.error) << c.response;
        // An empty expected message normally means the text is not checked. Service errors are
        // compared even then, because an empty `error` must come through as an empty text.
        if (!c.message.empty() || c.error == Kind::service) {
            EXPECT_EQ(error->what(), c.message);
        }
    }
    // One request per case: an unreadable reply is not asked for again.
    EXPECT_EQ(received.size(), std::size(cases));
}

TEST_F(ServiceClientTest, SilenceTimesOutAtEachOperationsLimit) {
    struct Case {
        const char* name;
        // An awaitable can be neither copied nor run twice, so each case holds a function that
        // makes one.
        std::function<asio::awaitable<ServiceSnapshot>()> operation;
        std::chrono::seconds limit;
    };
    const Case cases[] = {
        {"fetchSnapshot", [this] { return client->fetchSnapshot(); }, 10s},
        {"probeLocalNetwork", [this] { return client->probeLocalNetwork(); }, 20s},
        {"requestClipboardAccess", [this] { return client->requestClipboardAccess(); }, 30s},
        {"prepareUninstall", [this] { return client->prepareUninstall(); }, 60s},
        {"prepareFolder", [this] { return client->prepareFolder("/srv"); }, 120s},
    };
    answer.reset();
    for (const Case& c : cases) {
        auto reply = asio::co_spawn(test.executor(), c.operation(), asio::use_future);
        // The request must start and arm its timer before the clock moves, or its limit would be
        // counted from a later moment.
        test.runReady();
        // Pins the limit from both sides: fetchSnapshot is still pending at 9.999 s and has failed
        // at 10 s.
        test.advance(c.limit - 1ms);
        EXPECT_FALSE(isReady(reply)) << c.name;
        test.advance(1ms);
        ASSERT_TRUE(isReady(reply)) << c.name;
        auto error = failure(reply);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), Kind::timedOut) << c.name;
    }
}

TEST_F(ServiceClientTest, NoServiceOrAnotherProgramIsAnInvalidatedConnectionAtOnce) {
    // A request that did get through would end as Kind::service, which the checks below tell apart
    // from a failed connection.
    answer = R"({"error":"unused"})";
    CorvaneServiceClient elsewhere(
        test.executor(), {folder / "absent", local_ipc::acceptExecutables({"/proc/self/exe"})});
    // The socket is live here, but the client accepts only a different executable and so must turn
    // this server down.
    CorvaneServiceClient expectingAnother(
        test.executor(), {socketPath, local_ipc::acceptExecutables({"/bin/true"})});
    for (CorvaneServiceClient* each : {&elsewhere, &expectingAnother}) {
        auto reply = asio::co_spawn(test.executor(), each->fetchSnapshot(), asio::use_future);
        test.runReady();  // no time passes
        ASSERT_TRUE(isReady(reply));
        auto error = failure(reply);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::connectionInvalidated);
        EXPECT_STREQ(error->what(), "Corvane could not communicate with its background service.");
    }
    EXPECT_TRUE(received.empty());  // the refused service was sent nothing
}

TEST_F(ServiceClientTest, OperationsSendTheirSelectorAndArguments) {
    answer = R"({"error":"done"})";
    // The `done` error is dropped with the unread future, as only the sent request matters. A
    // failed ASSERT leaves just this lambda, so the count below is checked before indexing.
    auto send = [&](asio::awaitable<ServiceSnapshot> operation) {
        auto reply = asio::co_spawn(test.executor(), std::move(operation), asio::use_future);
        test.runReady();
        ASSERT_TRUE(isReady(reply));
    };
    send(client->setAdvertisedAddress(std::nullopt));
    send(client->setAdvertisedAddress("10.0.0.5"));
    send(client->setScreenSharingEnabled(false));
    send(client->setScreenSharingEnabled(true));
    // These bytes are not valid JSON, so they arrive unchanged only if the identity is passed on
    // unparsed.
    const Bytes identity = {'{', '"', 'k', '"', '}'};
    send(client->provision(identity));
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0].selector, service_protocol::selector::setAdvertisedAddress);
    // No address is sent as an empty string, not as a missing argument.
    EXPECT_EQ(std::get<std::string>(received[0].arguments.at(0)), "");
    EXPECT_EQ(std::get<std::string>(received[1].arguments.at(0)), "10.0.0.5");
    EXPECT_EQ(received[2].selector, received[3].selector);
    EXPECT_EQ(std::get<bool>(received[2].arguments.at(0)), false);
    EXPECT_EQ(std::get<bool>(received[3].arguments.at(0)), true);
    const SecureBuffer& sent = std::get<SecureBuffer>(received[4].arguments.at(0));
    EXPECT_EQ(Bytes(sent.data(), sent.data() + sent.size()), identity);
}

TEST(XPCReplyGateTest, OnlyTheFirstFinishResumesAndALateTimerDoesNothing) {
    TestExecutor test;
    Gate<ServiceReplyOutcome> continuation;
    int completions = 0;
    continuation.onComplete([&](const ServiceReplyOutcome&) { ++completions; });
    auto gate = std::make_shared<XPCReplyGate>(continuation);
    gate->armTimeout(test.executor(), 10s, {Kind::timedOut, {}});
    gate->armTimeout(test.executor(), 1s, {Kind::invalidResponse, {}});  // armed already: dropped
    test.runReady();
    gate->finish({std::nullopt, "payload"});
    gate->finish({Kind::connectionInvalidated, {}});
    // Passes both the 10 s and the 1 s limit, so either timer would have had its chance to
    // complete the gate a second time.
    test.advance(20s);
    EXPECT_EQ(completions, 1);
    ASSERT_TRUE(continuation.completed());
    EXPECT_EQ(continuation.wait(Context::background())->text, "payload");

    // A timer outliving its gate finds nothing to finish.
    Gate<ServiceReplyOutcome> dropped;
    auto shortLived = std::make_shared<XPCReplyGate>(dropped);
    shortLived->armTimeout(test.executor(), 1s, {Kind::timedOut, {}});
    test.runReady();
    // Drops the last owner while the timer is still due at 1 s; the 2 s advance then goes past it.
    shortLived.reset();
    test.advance(2s);
    EXPECT_FALSE(dropped.completed());
}

}  // namespace
}  // namespace corvane::host
