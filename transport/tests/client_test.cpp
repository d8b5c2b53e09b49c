// The client half against the real host over QUIC on 127.0.0.1: probe, dial checks, pairing and
// sign-in, the control exchange and its limits, and the pending connection's redial rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/datagram_payload.hpp"
#include "corvane/transport/dispatch.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

// The direct route, remembering every socket it opened; its resolve can be held until released.
class RecordingRoute final : public PacketRoute {
  public:
    // Announces that resolving has begun, then waits if held, and counts only afterwards. A test
    // can thus act while a dial is known to be inside this call.
    std::string resolve(std::string_view host) override {
        resolving.complete(true);
        // The background context has no deadline, so a test that sets hold must complete released
        // or the dialling thread never returns.
        if (hold) released.wait(Context::background());
        ++resolves;
        return direct.resolve(host);
    }
    std::shared_ptr<quic::DatagramSocket> packetConnection(const std::string& ip) override {
        auto socket = direct.packetConnection(ip);
        std::lock_guard lock(mutex);
        sockets.push_back(socket);
        return socket;
    }
    std::unique_ptr<https::ByteStream> dialTcp(const Context& ctx, std::string_view host,
                                               std::uint16_t port) override {
        return direct.dialTcp(ctx, host, port);
    }
    // Sends one byte from the newest socket to its own address and takes a true result, a failed
    // send, as proof that it was closed. With no socket recorded the answer is false, so a passing
    // check also shows that one was opened.
    bool lastSocketClosed() {
        std::lock_guard lock(mutex);
        return !sockets.empty() &&
               sockets.back()->sendTo(asBytes("x"), sockets.back()->localAddress());
    }

    DirectPacketRoute direct;
    // A plain bool, so it has to be set before another thread starts dialling.
    bool hold = false;
    Gate<bool> resolving;
    Gate<bool> released;
    std::atomic<int> resolves{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<quic::DatagramSocket>> sockets;
};

SecureBuffer request(std::string_view json) {
    return SecureBuffer(asBytes(json));
}

// What `work` threw: the sentence, or "no error".
template <typename Work>
std::string failure(Work work) {
    // Catches by the standard base class, so transport errors, refusals and ended contexts are all
    // compared by their text.
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class ClientTest : public ClientFixture {
  protected:
    void SetUp() override {
        ServerRoutes routes;
        // {"type":"reply-of","size":N} answers exactly N bytes, written past the host's own limit.
        routes.controls["reply-of"] = [](ControlRequest& call) -> std::optional<Bytes> {
            json::Document document = json::Document::parse(asText(call.bytes));
            Bytes reply(document.root().find("size")->asUInt64(), 'r');
            // The handler writes the reply itself and returns no value, so a test can ask for more
            // bytes than a returned reply may have.
            writeAll(call.call.ctx, call.call.stream, reply);
            return std::nullopt;
        };
        // Never answers; stays until the connection or the host ends.
        routes.controls["stall"] = [stalled =
                                        stalled_](ControlRequest& call) -> std::optional<Bytes> {
            // Tells the test that the request has arrived. The handler holds a copy of the gate
            // while the test waits on stalled_, which works because copies share one state.
            stalled.complete(true);
            auto [wait, stop] = withCancel(call.call.ctx);
            // The wait ends through two paths: the call's own context, which is the parent of this
            // one, or the end of the QUIC connection, which calls stop. The registration must stay
            // alive until wait returns, or the second path is lost.
            DoneRegistration ended = call.call.connection.quic().context().onDone(stop);
            wait.wait();
            return std::nullopt;
        };
        startHost(std::move(routes));
    }

    Gate<bool> stalled_;
};

// Each application code the host closes a sign-in with is told as its refusal, with what
// happened: a sign-in the computer could not save names why, so that the phone knows whether
// trying again at once can help.
TEST(AuthenticationRefusal, EachCloseCodeIsToldWithItsReason) {
    // A null sentence means that only the refusal code is checked for that row.
    struct Case {
        std::uint64_t code;
        const char* refusal;
        const char* sentence;
    };
    for (const Case c : {
             Case{closeAuthenticationFailed, "authentication-rejected", nullptr},
             Case{closeClientRevoked, "client-revoked",
                  "This iPhone was removed on the computer. Add it again."},
             Case{closeBusy, "connection-busy",
                  "The computer is busy with connection attempts. Try again."},
             Case{closeSaveTooSlow, "disk-slow",
                  "The computer's disk is slow: it did not finish saving this sign-in in time. "
                  "Try again."},
             Case{closeDiskFull, "disk-full",
                  "The computer's disk is full: Corvane could not save this sign-in. Make room on "
                  "the computer's disk, then connect again."},
             Case{closeSaveFailed, "save-failed",
                  "The computer could not save this sign-in. Try again."},
         }) {
        SCOPED_TRACE(c.refusal);
        quic::ConnectionEnd end;
        // Only a close sent by the peer's application is built here, the form in which the host's
        // refusals arrive.
        end.cause = quic::ConnectionEnd::Cause::applicationClose;
        end.side = quic::Side::peer;
        end.code = c.code;
        const std::optional<AuthenticationRefusalError> refusal = authenticationRefusal(end);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->code(), c.refusal);
        if (c.sentence) EXPECT_STREQ(refusal->what(), c.sentence);
    }
    // A code outside the table gives no refusal at all, rather than a wrong reason shown to the
    // user.
    quic::ConnectionEnd unknown;
    unknown.cause = quic::ConnectionEnd::Cause::applicationClose;
    unknown.side = quic::Side::peer;
    unknown.code = 8;
    EXPECT_FALSE(authenticationRefusal(unknown));
}

TEST_F(ClientTest, ProbeAnswersOnlyForTheOpenInvitation) {
    const std::string token = openInvitation();
    DirectPacketRoute route;
    ProbeResult result = probe(clientContext(), route, "127.0.0.1", port_, pin_, token);
    EXPECT_TRUE(result.authenticated);
    // The host clock is read in milliseconds and the probe answers in whole seconds, so the
    // division drops the remainder.
    EXPECT_EQ(result.serverUnix, test::unixMs(hostClock_) / 1000);
    EXPECT_GE(result.roundTripMS, 0);
    EXPECT_EQ(json::encode(ProbeResult{true, 7, 9}),
              "{\"authenticated\":true,\"roundTripMS\":7,\"serverUnix\":9}");

    // The token has the right form, 32 encoded bytes, but belongs to no open invitation.
    EXPECT_EQ(failure([&] {
                  probe(clientContext(), route, "127.0.0.1", port_, pin_,
                        base64UrlEncode(Bytes(32, 3)));
              }),
              errPairingCodeRefused);
}

TEST_F(ClientTest, PairingCompletesOnlyOnceTheMacHasSavedIt) {
    auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
    // Runs on its own thread because authenticate blocks until the pairing is acknowledged, and
    // this test is what acknowledges it.
    auto signingIn = std::async(std::launch::async, [&] {
        return pending->authenticate(clientContext(), signedRequest(phone_, openInvitation()));
    });
    const std::uint64_t revision = test::awaitPendingRevision(*server_);
    // The pending revision proves that the host has taken the request, so a result within these
    // 300 ms would mean that success was reported before the save. Acknowledging exactly that
    // revision then lets get return.
    EXPECT_EQ(signingIn.wait_for(300ms), std::future_status::timeout);
    test::acknowledge(*server_, revision);
    auto [session, result] = signingIn.get();

    EXPECT_TRUE(result.registered);
    EXPECT_EQ(result.clientID, phone_.clientID);
    EXPECT_EQ(result.resumptionVersion, 1);
    EXPECT_EQ(result.serverUnix, test::unixMs(hostClock_) / 1000);
    EXPECT_EQ(result.sessionIdleSeconds, 600);
    EXPECT_EQ(result.todosVersion, 1);
    EXPECT_EQ(result.contentVersion, 2);
    // The round trip includes the dial, so it can equal dialMS but not be smaller.
    EXPECT_GE(result.roundTripMS, result.dialMS);
    // Both sides measured the same loopback path.
    EXPECT_GE(result.safeDatagramPayload, 1000);
    // The result, the session and a fresh calculation from the connection must agree, since
    // senders may take the limit from either of the first two.
    EXPECT_EQ(session->safeDatagramPayload(), result.safeDatagramPayload);
    EXPECT_EQ(result.safeDatagramPayload, datagramPayloadLimit(session->connection()));
    EXPECT_EQ(session->expectedHostPin(), pin_);
    ASSERT_EQ(server_->status().clients.size(), 1u);
    EXPECT_TRUE(server_->status().clients[0].connected);

    // The same phone again: a returning client, not newly registered.
    session->close();
    auto again = dialDirect(clientContext(), "127.0.0.1", port_, pin_, false);
    hostClock_.advance(1ms);  // a fresh nonce time
    // No invitation token is passed this time: the saved pairing alone admits the phone.
    EXPECT_FALSE(signIn(*again, signedRequest(phone_)).second.registered);
}

TEST_F(ClientTest, TheResultKeepsItsKeyOrderAndLeavesOutEmptyFields) {
    AuthenticationResult result;
    result.registered = true;
    result.clientID = "id";
    result.roundTripMS = 12;
    result.dialMS = 5;
    result.serverUnix = 1700000000;
    result.safeDatagramPayload = 1180;
    result.terminalsVersion = 1;
    EXPECT_EQ(json::encode(result),
              "{\"authenticated\":true,\"registered\":true,\"clientID\":\"id\",\"roundTripMS\":12,"
              "\"dialMS\":5,\"serverUnix\":1700000000,\"safeDatagramPayload\":1180,"
              "\"inputAvailable\":false,\"clipboardAvailable\":false,\"recordingsVersion\":0,"
              "\"terminalsVersion\":1,\"urlOpenVersion\":0,\"contentVersion\":0,"
              "\"filesVersion\":0}");
}

TEST_F(ClientTest, DialRefusesBadTargetsAndAnotherHostsKey) {
    const std::string otherPin = parseIdentity(asText(generateIdentity().view())).publicKeyPin;
    struct Case {
        std::string name;
        std::string host;
        std::string pin;
        std::string error;
        // Shows how far the dial got. A bad address is refused before a socket exists, while a bad
        // pin is noticed only after one was opened.
        bool socketOpened;
    } cases[] = {
        {"public address", "8.8.8.8", pin_, "direct host is not a private address", false},
        {"host name", "localhost", pin_, "direct host is not a private address", false},
        {"pin of 42 characters", "127.0.0.1", pin_.substr(0, 42), "host public key pin is invalid",
         true},
        {"another host's key", "127.0.0.1", otherPin, std::string(errSecureConnectionFailed), true},
    };
    for (const Case& c : cases) {
        // A new route for each case, so the socket count belongs to this dial alone.
        RecordingRoute route;
        EXPECT_EQ(failure([&] { dial(clientContext(), route, c.host, port_, c.pin, true, 3s); }),
                  c.error)
            << c.name;
        EXPECT_EQ(route.sockets.size(), c.socketOpened ? 1u : 0u) << c.name;
        if (c.socketOpened) {
            // A dial that fails after opening its socket must close it, or each failed attempt
            // would leak one.
            EXPECT_TRUE(route.lastSocketClosed()) << c.name;
        }
    }
    for (std::string_view host :
         {"10.1.2.3", "172.31.0.1", "192.168.1.1", "fd00::1", "::1", "::ffff:192.168.0.1"})
        EXPECT_EQ(DirectPacketRoute().resolve(host), host);
    // Link-local addresses of both families are refused too, although they are not public.
    for (std::string_view host : {"172.32.0.1", "169.254.1.1", "fe80::1", "2001:db8::1"})
        EXPECT_THROW(DirectPacketRoute().resolve(host), Error) << host;
    EXPECT_EQ(failure([&] { dialDirect(clientContext(), "8.8.8.8", port_, pin_, true); }),
              "direct host is not a private address");
}

TEST_F(ClientTest, RepliesUpToTwoMebibytesAreAccepted) {
    auto session = pairedSession();
    // 2097152 is 2 * 1024 * 1024, the largest reply accepted; the next request asks for one byte
    // more.
    SecureBuffer reply =
        session->exchange(clientContext(), request("{\"type\":\"reply-of\",\"size\":2097152}"));
    EXPECT_EQ(reply.size(), 2097152u);
    EXPECT_EQ(failure([&] {
                  session->exchange(clientContext(),
                                    request("{\"type\":\"reply-of\",\"size\":2097153}"));
              }),
              "session response failed");
    // The session carries on.
    EXPECT_EQ(
        session->exchange(clientContext(), request("{\"type\":\"reply-of\",\"size\":3}")).size(),
        3u);
}

TEST_F(ClientTest, AnExchangeEndsWithItsContext) {
    auto session = pairedSession();
    // This deadline follows the test's client clock, so it passes only when the clock is advanced
    // and not through a slow machine.
    auto [deadline, unusedCancel] = withTimeout(Context::background(clientClock_), 5s);
    auto timedOut = std::async(std::launch::async, [&, ctx = deadline] {
        return failure([&] { session->exchange(ctx, request("{\"type\":\"stall\"}")); });
    });
    // Moving the clock before the request reached the host could end the exchange early and test
    // something else. The 10 s limit runs in real time and only keeps a broken test from hanging.
    ASSERT_TRUE(stalled_.wait(withTimeout(Context::background(), 10s).context));
    // Advancing by exactly the timeout is enough: the deadline counts as passed once it is
    // reached.
    clientClock_.advance(5s);
    EXPECT_EQ(timedOut.get(), errConnectionTimedOut);

    auto [cancellable, cancel] = withCancel(Context::background());
    auto cancelled = std::async(std::launch::async, [&, ctx = cancellable] {
        try {
            session->exchange(ctx, request("{\"type\":\"stall\"}"));
        } catch (const ContextEndedError& error) {
            // The reason is added to the text so that a cancellation cannot be mistaken for a
            // timeout.
            return std::string(error.what()) +
                   (error.reason() == ContextError::cancelled ? " (cancelled)" : "");
        }
        return std::string("not ended by the context");
    });
    // The first stall already completed stalled_, so the gate cannot announce this second request.
    // The short sleep gives the exchange time to be under way before it is cancelled.
    std::this_thread::sleep_for(50ms);
    cancel();
    EXPECT_EQ(cancelled.get(), "context canceled (cancelled)");
}

TEST_F(ClientTest, ClosingWhileDiallingDiscardsTheNewConnection) {
    auto route = std::make_shared<RecordingRoute>();
    // Keeps the dial inside resolve, before a socket exists, so that the close below is certain to
    // fall in the middle of it.
    route->hold = true;
    PendingConnection pending(route, "127.0.0.1", port_, pin_, 10s);
    auto dialling = std::async(std::launch::async, [&] {
        try {
            pending.dial(clientContext());
        } catch (const ContextEndedError& error) {
            return error.reason() == ContextError::cancelled;
        }
        return false;
    });
    ASSERT_TRUE(route->resolving.wait(withTimeout(Context::background(), 10s).context));
    // Order matters here: close runs while the dial is held, and only then is the dial let go. It
    // still goes on to open a socket, and must notice the close and discard what it made.
    pending.close();
    route->released.complete(true);
    EXPECT_TRUE(dialling.get());
    EXPECT_TRUE(route->lastSocketClosed());
    // A closed pending connection stays closed: authenticate reports the ended context instead of
    // dialling afresh, as it would for a connection that merely died.
    EXPECT_THROW(pending.authenticate(clientContext(), signedRequest(phone_)), ContextEndedError);
    EXPECT_EQ(route->resolves.load(), 1);  // no redial once closed
}

TEST_F(ClientTest, AConnectionThatDiedWhileSigningIsDialledAgain) {
    auto route = std::make_shared<RecordingRoute>();
    auto pending = dialPending(clientContext(), route, "127.0.0.1", port_, pin_, 10s);
    // The host gives up on a connection that sends no first request within 5 s.
    for (int i = 0; i < 500 && !pending->heldConnectionEnded(); ++i) {
        // Host time moves a second per turn, while the real sleep lets the host's close travel to
        // the client. The loop stops as soon as the end is seen, and 500 turns bound it to about 5
        // s of sleeping.
        hostClock_.advance(1s);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pending->heldConnectionEnded());
    // Authenticate finds the held connection ended and dials again before sending the request,
    // which the second resolve below confirms.
    auto [session, result] = signIn(*pending, signedRequest(phone_, openInvitation()));
    EXPECT_EQ(route->resolves.load(), 2);
    // No wait for a signature is reported after a redial, and a value of 0 is left out of the
    // JSON.
    EXPECT_EQ(result.signatureWaitMS, 0);
    EXPECT_EQ(json::encode(result).find("signatureWaitMS"), std::string::npos);
    EXPECT_TRUE(result.registered);
}

TEST_F(ClientTest, RefusalsOfTheRealHostMapToTheirErrors) {
    // A wrong pairing token: the host closes with code 4.
    auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
    // An invitation is open, so the refusal below is caused by the token and not by the lack of an
    // invitation.
    openInvitation();
    try {
        pending->authenticate(clientContext(),
                              signedRequest(phone_, base64UrlEncode(Bytes(32, 9))));
        ADD_FAILURE() << "authenticated with a wrong token";
    } catch (const AuthenticationRefusalError& error) {
        EXPECT_EQ(error.code(), "pairing-invitation-unavailable");
    }
    // A name too long for one request never reaches the host.
    AuthenticateRequest tooLong = signedRequest(phone_);
    // 4000 characters do not fit into one sign-in request, and the client reports this with its
    // own error before sending.
    tooLong.clientName = std::string(4000, 'n');
    auto second = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
    EXPECT_EQ(failure([&] { second->authenticate(clientContext(), std::move(tooLong)); }),
              errClientNameTooLong);
}

// A stand-in host whose authenticate handler answers with a scripted reply.
class ScriptedHostTest : public ClientFixture {
  protected:
    void SetUp() override {
        FirstRequestHandlers handlers;
        handlers.authenticate = [this](FirstRequest& first) -> std::optional<std::string> {
            std::string reply;
            {
                // Copies the reply under the lock and writes it after releasing it, so a slow
                // stream does not hold up the test body.
                std::lock_guard lock(mutex_);
                reply = reply_;
            }
            // The connection must be registered before the acceptance goes out. If the host
            // declines it, nothing is written and no client id is returned.
            if (!first.server.registerConnection(first.connection, "scripted")) return {};
            writeAll(first.ctx, first.stream, asBytes(reply));
            // Ends the stream after the reply, so the client sees where the reply stops.
            first.stream.closeWrite();
            return "scripted";
        };
        startHost({}, std::move(handlers));
    }

    std::mutex mutex_;
    std::string reply_;
};

TEST_F(ScriptedHostTest, RepliesOtherThanAMatchingAcceptanceAreRefusals) {
    // A complete acceptance with the phone's own id. The next row differs in naming another client
    // and must be refused, so a reply of type authenticate-ok alone is not enough.
    const std::string ok =
        "{\"type\":\"authenticate-ok\",\"clientID\":\"" + phone_.clientID +
        "\",\"registered\":false,\"serverUnix\":5,\"safeDatagramPayload\":999,"
        "\"inputAvailable\":true,\"clipboardAvailable\":false,\"recordingsVersion\":0,"
        "\"terminalsVersion\":1,\"urlOpenVersion\":1,\"contentVersion\":2,\"filesVersion\":1}";
    // Built from both sides: version 2.0 and compatibility 2 come from the request set up below,
    // and the 4 from the reply. The reply names no host version, hence the words unknown version.
    const std::string tooOld =
        "This iPhone app: 2.0, compatibility 2\nComputer: unknown version, requires compatibility "
        "4 "
        "or later\n\nInstall the current Corvane iPhone app, then connect again.";
    struct Case {
        std::string reply;
        std::string error;
    } cases[] = {
        {ok, "no error"},
        {"{\"type\":\"authenticate-ok\",\"clientID\":\"someone-else\",\"registered\":false,"
         "\"serverUnix\":5,\"safeDatagramPayload\":1200,\"inputAvailable\":true,"
         "\"clipboardAvailable\":false,\"recordingsVersion\":0,\"terminalsVersion\":1,"
         "\"urlOpenVersion\":1,\"contentVersion\":2,\"filesVersion\":1}",
         std::string(errSignInRefused)},
        {"{\"type\":\"authenticate-rejected\",\"reason\":\"client-too-old\","
         "\"minimumClientCompatibility\":4}",
         tooOld},
        {"{\"type\":\"authenticate-rejected\",\"reason\":\"clock-skew\","
         "\"serverUnixMilliseconds\":1234}",
         "the device clock differs too much from the computer's clock"},
        {"{\"type\":\"authenticate-rejected\",\"reason\":\"resumption-unavailable\"}",
         std::string(errResumptionUnavailable)},
        {"{\"type\":\"authenticate-rejected\",\"reason\":\"other\"}",
         std::string(errSignInRefused)},
        {"not json", std::string(errSignInRefused)},
    };
    for (const Case& c : cases) {
        {
            // Released before dialling, since the handler needs the same mutex to read the reply.
            std::lock_guard lock(mutex_);
            reply_ = c.reply;
        }
        auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
        AuthenticateRequest request = signedRequest(phone_);
        // Changed after signedRequest returned. That does not matter here, because the scripted
        // handler never looks at the request.
        request.clientVersion = "2.0";
        request.clientCompatibility = 2;
        // Declared outside the lambda and assigned only when authenticate returns, so a null
        // session below means that the sign-in was refused.
        std::shared_ptr<ClientSession> session;
        AuthenticationResult result;
        EXPECT_EQ(failure([&] {
                      std::tie(session, result) =
                          pending->authenticate(clientContext(), std::move(request));
                  }),
                  c.error)
            << c.reply;
        if (session) {
            // The host offered less than motion needs: no datagrams for this session.
            EXPECT_EQ(result.safeDatagramPayload, 0);
            // Only datagrams are given up: the offer of 999 becomes 0, while the other features
            // keep the values the host sent.
            EXPECT_TRUE(result.inputAvailable);
        }
    }
}

TEST_F(ClientTest, ASessionClosesOnceAndChecksTheHostPin) {
    auto session = pairedSession();
    // The last argument is the sentence thrown when the pins differ, as the next check shows; a
    // matching pin throws nothing.
    EXPECT_NO_THROW(session->verifyPeerHostPin(pin_, "no certificate", "another computer"));
    EXPECT_EQ(failure([&] {
                  session->verifyPeerHostPin(base64UrlEncode(Bytes(32, 1)), "no certificate",
                                             "another computer");
              }),
              "another computer");

    // Two threads close at once, and a third call follows after both are done. The connection must
    // still record a single end, made by this side with code 0 and the reason below.
    std::thread other([&] { session->close(); });
    session->close();
    other.join();
    session->close();
    auto end = session->connection().end();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->side, quic::Side::local);
    EXPECT_EQ(end->code, 0u);
    EXPECT_EQ(end->reason, "client disconnected");
    // An exchange on a closed session fails when opening its control stream, so it gets a
    // different sentence from a reply that fails to arrive.
    EXPECT_EQ(failure([&] { session->exchange(clientContext(), request("{\"type\":\"x\"}")); }),
              "session control stream failed");
}

}  // namespace
}  // namespace corvane::transport
