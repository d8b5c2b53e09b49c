/*
 * Drives the exported host-attempt calls, by which a phone reaches a host over a direct route (0)
 * or a tunnel route (1). Gated test doubles come first, then a real server on loopback, and last a
 * server behind a WireGuard peer. An attempt begins with a token; the dial runs in the background,
 * and authenticating turns the first route to succeed into the pin's client session. Attempts,
 * sessions and upgrades live in the process-wide state() under its mutex, so tests lock it only to
 * look or to plant an entry. Fixtures swap the process-wide attemptOperations() table, and before
 * restoring it they stop the pin's session and wait for the dials begun, which still use the
 * fixture.
 */
#include "corvane/transport/host_attempts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "../tarnwick/tests/home_peer.hpp"
#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/media.hpp"
#include "corvane/transport/packet_route.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/route_upgrade.hpp"
#include "corvane/transport/tarnwick/tunnel.hpp"
#include "corvane/transport/tunnel_exports.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

// Key of state().clients in the scripted tests. They share it, so a session left behind by one
// test would make the next one's begin fail with errClientAlreadyRunning; the fixture's TearDown
// stops it.
const std::string pin = "host-pin-of-the-test-mac";

// Polls until `condition` holds; the states polled for are reached within milliseconds.
template <class Condition>
void waitUntil(Condition condition) {
    // There is no deadline, so a condition that never holds hangs the test. No lock is held here,
    // which lets a condition take state().mutex itself, as isAuthenticating does.
    while (!condition())
        std::this_thread::sleep_for(1ms);
}

// The parts of a result envelope these tests read.
struct AttemptEnvelope {
    bool ok = false;
    std::string error;
    std::string errorCode;
    // Zero means that no token was handed out: a probe's result reads as 0, and tests treat 0 from
    // begin as a refusal.
    std::uint64_t attempt = 0;
    // The nested results stay raw JSON, so a test can compare their exact text or decode them into
    // a type of its own.
    std::optional<json::RawValue> probe;
    std::optional<json::RawValue> authentication;
    std::optional<json::RawValue> tunnel;

    static constexpr auto jsonFields() {
        using S = AttemptEnvelope;
        return std::tuple{json::field("ok", &S::ok),
                          json::field("error", &S::error, json::omitEmpty),
                          json::field("errorCode", &S::errorCode, json::omitEmpty),
                          json::field("attempt", &S::attempt, json::omitEmpty),
                          json::field("probe", &S::probe),
                          json::field("authentication", &S::authentication),
                          json::field("tunnel", &S::tunnel)};
    }
};

// Takes ownership of an export's result. The text is freed before the envelope is returned, so the
// envelope has to own everything it decoded, and the caller must not touch the pointer again.
AttemptEnvelope takeAttemptEnvelope(char* result) {
    EXPECT_NE(result, nullptr);
    AttemptEnvelope envelope = json::decode<AttemptEnvelope>(result);
    CorvaneFreeResult(result);
    return envelope;
}

// Looks the token up with at(), which throws for one that is not registered, so call it while the
// attempt is still in the map. The shared pointer then keeps the attempt readable after its token
// is gone.
std::shared_ptr<HostAttempt> attemptOf(std::uint64_t token) {
    std::lock_guard lock(state().mutex);
    return state().attempts.at(token);
}

// Begins attempts through the export and keeps each one begun, so that a fixture can outlive every
// dial task: a dial nobody awaits (a cancelled or superseded attempt's) can still be running, on
// the fixture's clock and routes, when the test body ends.
class BegunAttempts {
  public:
    AttemptEnvelope begin(const char* host, int port, const std::string& forPin, int route,
                          int localNetwork = 1) {
        // Starts the attempt through the export and returns at once, while the dial goes on in the
        // background. The list has no lock of its own, so begin attempts from one thread.
        AttemptEnvelope begun = takeAttemptEnvelope(
            CorvaneBeginHostAttempt(host, port, forPin.c_str(), route, localNetwork));
        // A refused begin has no token to look up, and at() would throw. An accepted one is looked
        // up right away, before anything can end it and drop the token.
        if (begun.ok) attempts_.push_back(attemptOf(begun.attempt));
        return begun;
    }

    // Call after the attempts were ended, for instance by stopping their client session.
    void waitForDials() { EXPECT_TRUE(waitForAttempts(attempts_, 10s)); }

  private:
    std::vector<std::shared_ptr<HostAttempt>> attempts_;
};

// No real session exists behind these; a distinct pointer is all the bookkeeping needs.
std::shared_ptr<ClientSession> attemptStandInSession() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<ClientSession>(owner, reinterpret_cast<ClientSession*>(owner.get()));
}

// A route object that stands for the running home tunnel.
class StandInTunnel final : public PacketRoute {
  public:
    // The scripted dial and probe never call into this route; the dial looks only at whether the
    // pointer is null. A fixed address and null sockets are therefore enough.
    std::string resolve(std::string_view) override { return "192.0.2.1"; }
    std::shared_ptr<quic::DatagramSocket> packetConnection(const std::string&) override {
        return nullptr;
    }
    std::unique_ptr<https::ByteStream> dialTcp(const Context&, std::string_view,
                                               std::uint16_t) override {
        return nullptr;
    }
};

// Test double of one route's dial and authentication exchange. Each step waits until the test
// lets it go and, like the real steps, gives up when its context ends.
struct ScriptedRoute {
    // A completed gate stays open: later dials in the same test pass it without waiting, and
    // completing it again changes nothing. Tests that begin several attempts on one route depend
    // on this.
    Gate<bool> dialGo;
    Gate<bool> exchangeGo;
    // Run when the dial is let go; returns normally for a connection.
    std::function<void()> dialOutcome = [] {};
    // Makes the dial end without an error and without a connection, a third outcome beside success
    // and an exception.
    bool dialReturnsNothing = false;
    // With this set only dialGo ends the dial, so a test can let a connection arrive after its
    // attempt was cancelled.
    bool dialIgnoresCancellation = false;
    // The same for the exchange: it can still deliver a session after the other route has won.
    bool exchangeIgnoresCancellation = false;
    std::function<void()> exchangeOutcome = [] {};
    // Handed out by a successful exchange. Setting it to null plays an exchange that succeeds
    // without giving a session.
    std::shared_ptr<ClientSession> session = attemptStandInSession();

    std::atomic<int> dials{0};
    // Counts the closes of every connection this route made, not of one connection. Dials and
    // exchanges run on other threads than the test, hence the atomic.
    std::atomic<int> closes{0};
    // Completed on entry to the first exchange and open from then on, so waiting for it says
    // nothing about a later exchange on the same route.
    Gate<bool> exchangeStarted;
    // Guards the request, which the exchange's thread writes and the test's thread reads.
    std::mutex mutex;
    std::optional<AuthenticateRequest> request;
};

// Connection returned by a scripted dial. It holds only a reference to its route's script, so the
// fixture must outlive it, and every connection of one route shares the same gates and counters.
class ScriptedConnection final : public HostConnection {
  public:
    explicit ScriptedConnection(ScriptedRoute& route) : route_(route) {}

    // Records the request, signals that the exchange has begun, then waits at its gate before it
    // returns or throws. The request is stored before the signal, so a test woken by
    // exchangeStarted can already read it. After a failure the connection closes itself; after
    // success it stays open, because the session takes over from there.
    Authentication authenticate(const Context& ctx, AuthenticateRequest request) override {
        {
            std::lock_guard lock(route_.mutex);
            route_.request = std::move(request);
        }
        route_.exchangeStarted.complete(true);
        if (route_.exchangeIgnoresCancellation) {
            // The background context never ends, so the exchange goes on to its outcome even if
            // the attempt is over, and may return a session nobody wants any more.
            route_.exchangeGo.wait(Context::background());
        } else if (!route_.exchangeGo.wait(ctx)) {
            // The context ended before the gate opened. Closing before the throw mirrors the
            // failure path below, so either way one failed exchange counts one close.
            close();
            throw Error("exchange cut off by the test's cancellation");
        }
        try {
            route_.exchangeOutcome();
        } catch (...) {
            close();
            throw;
        }
        return {route_.session, json::RawValue{R"({"authenticated":true})"}};
    }

    void close() override { ++route_.closes; }

  private:
    ScriptedRoute& route_;
};

// Fixture that puts scripted steps in place of dialling, probing, closing a session and finding
// the tunnel, while the exports and their bookkeeping stay real. Tests decide the order of events
// by opening gates, not by sleeping for a guessed time.
class HostAttempts : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = attemptOperations();
        AttemptOperations& operations = attemptOperations();
        operations.dialHostConnection =
            [this](const Context& ctx, AttemptRoute route,
                   const std::shared_ptr<PacketRoute>& tunnelRoute, const std::string&,
                   std::uint16_t, const std::string&, bool) -> std::shared_ptr<HostConnection> {
            // A tunnel dial must be handed the running tunnel's route and a direct dial must be
            // handed none. The check covers each scripted dial of each test.
            EXPECT_EQ(tunnelRoute != nullptr, route == AttemptRoute::tunnel);
            ScriptedRoute& scripted = route == AttemptRoute::direct ? direct : tunnel;
            ++scripted.dials;
            // Picks the context to wait on. A dial that honours its own context is cut off by a
            // cancel; the other kind goes on to its outcome once the gate opens, whatever happened
            // to the attempt.
            if (scripted.dialIgnoresCancellation) {
                scripted.dialGo.wait(Context::background());
            } else if (!scripted.dialGo.wait(ctx)) {
                throw Error("dial cut off by the test's cancellation");
            }
            // An outcome that throws ends the dial here, so the two kinds of failure, an exception
            // and a missing connection, cannot mix.
            scripted.dialOutcome();
            if (scripted.dialReturnsNothing) return nullptr;
            return std::make_shared<ScriptedConnection>(scripted);
        };
        operations.closeClientSession = [this](const std::shared_ptr<ClientSession>& session) {
            if (!session) return;
            std::lock_guard lock(closedMutex_);
            closedSessions_.push_back(session);
        };
        // Answers by the token alone and ignores the address. Waiting at probeGo lets a test look
        // at the tunnel slot while the probe holds it.
        operations.probeHost = [this](const Context& ctx, const std::shared_ptr<PacketRoute>&,
                                      const std::string&, std::uint16_t, const std::string&,
                                      std::string_view token) {
            probeStarted.complete(true);
            if (!probeGo.wait(ctx)) throw Error("probe cut off by the test's cancellation");
            if (token != "pairing-token")
                throw Error("The computer did not accept the pairing code.");
            return json::RawValue{R"({"authenticated":true,"roundTripMS":4,"serverUnix":9})"};
        };
        // A null route plays a home tunnel that is not running; the flag is read at each call, so
        // a test can switch the tunnel off and on between attempts.
        operations.runningTunnelLocked = [this] { return tunnelRunning ? tunnelRoute : nullptr; };
    }

    void TearDown() override {
        attemptOperations().clock = saved_.clock;  // a test's own clock ends with its body
        // The gates open before the session is stopped, because a dial that ignores cancellation
        // can end only through its gate, and the stop and the wait below would otherwise have to
        // sit out their limits.
        direct.dialGo.complete(true);
        tunnel.dialGo.complete(true);
        direct.exchangeGo.complete(true);
        tunnel.exchangeGo.complete(true);
        probeGo.complete(true);
        // Ends whatever the test left running: stopping the pin cancels its open attempts and
        // removes its session, which is what waitForDials needs to have happened.
        stopClientSession(pin);
        begun_.waitForDials();  // a dial can still be inside this fixture's scripted steps
        // Restored last, because until the dials are over a background task may still be inside
        // lambdas that capture this fixture.
        attemptOperations() = saved_;
    }

    // Tokens count on across the tests of one process, so tests compare against this value and not
    // against fixed numbers.
    std::uint64_t lastToken() {
        std::lock_guard lock(state().mutex);
        return state().lastAttemptToken;
    }

    AttemptEnvelope begin(int route, int port = 4433, const std::string& forPin = pin) {
        return begun_.begin("127.0.0.1", port, forPin, route);
    }

    // Authenticates on a thread of its own, because the export blocks until the dial and the
    // exchange have ended. The version pointer is captured, not the text, so it must stay valid
    // until the call is over; literals do.
    std::future<AttemptEnvelope> authenticateLater(std::uint64_t token,
                                                   const char* clientVersion = "1.4") {
        return std::async(std::launch::async, [token, clientVersion] {
            return takeAttemptEnvelope(CorvaneAuthenticateHostAttempt(
                token, "pairing-token", "client-1", "Phone", "public-key", "nonce", "signature", 0,
                clientVersion, 7));
        });
    }

    // Blocks until the attempt is decided, so the gates it needs must be open already or be opened
    // by another thread.
    AttemptEnvelope authenticate(std::uint64_t token) { return authenticateLater(token).get(); }

    bool wasClosed(const std::shared_ptr<ClientSession>& session) {
        std::lock_guard lock(closedMutex_);
        return std::find(closedSessions_.begin(), closedSessions_.end(), session) !=
               closedSessions_.end();
    }

    // True once an authenticate call has taken up the attempt. Tests wait for this before they
    // cancel or let the other route win, so that the call is known to be waiting. A token already
    // gone gives false.
    bool isAuthenticating(std::uint64_t token) {
        std::lock_guard lock(state().mutex);
        auto entry = state().attempts.find(token);
        return entry != state().attempts.end() && entry->second->authenticating;
    }

    // Null both when the pin has no entry and when its entry holds only attempts and no session
    // yet.
    std::shared_ptr<ClientSession> installedClient() {
        std::lock_guard lock(state().mutex);
        auto entry = state().clients.find(pin);
        return entry == state().clients.end() ? nullptr : entry->second.client;
    }

    ScriptedRoute direct;
    ScriptedRoute tunnel;
    Gate<bool> probeGo;
    Gate<bool> probeStarted;
    std::shared_ptr<PacketRoute> tunnelRoute = std::make_shared<StandInTunnel>();
    // Read by runningTunnelLocked above; it starts true so that tunnel attempts are accepted
    // unless a test says otherwise.
    bool tunnelRunning = true;

  private:
    AttemptOperations saved_;
    BegunAttempts begun_;
    // Guards the list below, since sessions may be closed from threads other than the test's.
    std::mutex closedMutex_;
    std::vector<std::shared_ptr<ClientSession>> closedSessions_;
};

TEST_F(HostAttempts, TokensCountEveryAttemptAndRefusalsConsumeNone) {
    const std::uint64_t base = lastToken();
    // Routes 2 and -1 are neither direct nor tunnel, and ports 0, 65536 and -5 lie outside 1 to
    // 65535. Each pair has one bad value, so each check is exercised by itself.
    for (auto [route, port] : {std::pair{2, 4433}, {-1, 4433}, {0, 0}, {1, 65536}, {0, -5}}) {
        AttemptEnvelope refused = begin(route, port);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, errAttemptInvalid) << route << " " << port;
        EXPECT_EQ(refused.errorCode, "");
    }
    AttemptEnvelope refusedProbe =
        takeAttemptEnvelope(CorvaneProbeHost("192.0.2.1", 0, pin.c_str(), "pairing-token"));
    EXPECT_EQ(refusedProbe.error, errAttemptInvalid);
    // None of the six refusals, five begins and one probe, moved the counter.
    EXPECT_EQ(lastToken(), base);

    AttemptEnvelope first = begin(0);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.attempt, base + 1);
    // Holds only when no attempt was begun earlier in the process. The first token is then 1,
    // which leaves 0 free to mean no token.
    if (base == 0) {
        EXPECT_EQ(first.attempt, 1u);
    }

    probeGo.complete(true);
    AttemptEnvelope probe =
        takeAttemptEnvelope(CorvaneProbeHost("192.0.2.1", 4433, pin.c_str(), "pairing-token"));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.attempt, 0u);  // the probe's token is never handed out
    EXPECT_EQ(probe.probe->text, R"({"authenticated":true,"roundTripMS":4,"serverUnix":9})");

    AttemptEnvelope third = begin(1);
    ASSERT_TRUE(third.ok) << third.error;
    // The first attempt took base + 1 and the probe base + 2, although its token is never shown,
    // so this one is base + 3.
    EXPECT_EQ(third.attempt, base + 3);

    // Both slots are taken now; a probe needs the tunnel slot too.
    EXPECT_EQ(begin(0).error, "A direct connection attempt to the computer is already running");
    EXPECT_EQ(begin(1).error, "A tunnel connection attempt to the computer is already running");
    EXPECT_EQ(takeAttemptEnvelope(CorvaneProbeHost("192.0.2.1", 4433, pin.c_str(), "pairing-token"))
                  .error,
              "A tunnel connection attempt to the computer is already running");

    // With the tunnel gone, a pin that has no attempts of its own shows that the missing tunnel is
    // what refuses both the begin and the probe.
    tunnelRunning = false;
    EXPECT_EQ(begin(1, 4433, "another pin").error, errTunnelNotRunning);
    EXPECT_EQ(
        takeAttemptEnvelope(CorvaneProbeHost("192.0.2.1", 4433, "another pin", "pairing-token"))
            .error,
        errTunnelNotRunning);
    // Refusals for a taken slot or a missing tunnel leave the counter alone, just like those for
    // bad arguments.
    EXPECT_EQ(lastToken(), base + 3);
    {
        std::lock_guard lock(state().mutex);
        // A refused begin must not leave an empty entry behind for a pin that nobody is using.
        EXPECT_EQ(state().clients.count("another pin"), 0u);
    }

    // A pin with a client session refuses new attempts and probes.
    direct.dialGo.complete(true);
    direct.exchangeGo.complete(true);
    // The win installs a client session and supersedes the tunnel attempt that is still dialling.
    AttemptEnvelope won = authenticate(first.attempt);
    ASSERT_TRUE(won.ok) << won.error;
    // With the tunnel running again and the third attempt cancelled, the client session is the one
    // reason left to refuse, so the expected error cannot come from the tunnel or the slot.
    tunnelRunning = true;
    CorvaneCancelHostAttempt(third.attempt);
    EXPECT_EQ(begin(0).error, errClientAlreadyRunning);
    EXPECT_EQ(takeAttemptEnvelope(CorvaneProbeHost("192.0.2.1", 4433, pin.c_str(), "pairing-token"))
                  .error,
              errClientAlreadyRunning);
}

TEST_F(HostAttempts, ProbeFreesTheTunnelSlotAndReportsItsFailureWithoutCode) {
    std::size_t attemptsBefore;
    {
        // Entries from elsewhere in the process may be in the map, so the test compares sizes
        // before and after and does not expect a fixed one.
        std::lock_guard lock(state().mutex);
        attemptsBefore = state().attempts.size();
    }
    // The probe blocks at probeGo, so it runs on another thread while this one tries to take the
    // same slot.
    std::future<AttemptEnvelope> probe = std::async(std::launch::async, [] {
        return takeAttemptEnvelope(CorvaneProbeHost("192.0.2.1", 4433, pin.c_str(), "wrong-token"));
    });
    // Once the scripted probe has started, its slot is certainly taken; without this wait the
    // begin below could get there first and succeed.
    probeStarted.wait(Context::background());
    EXPECT_EQ(begin(1).error, "A tunnel connection attempt to the computer is already running");
    probeGo.complete(true);
    AttemptEnvelope failed = probe.get();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "The computer did not accept the pairing code.");
    EXPECT_EQ(failed.errorCode, "");
    // Succeeds only if the failed probe gave the tunnel slot back.
    AttemptEnvelope next = begin(1);
    EXPECT_TRUE(next.ok) << next.error;
    std::lock_guard lock(state().mutex);
    EXPECT_EQ(state().attempts.size(), attemptsBefore + 1);  // the probe's token is gone
}

// Where the losing route was when the other route won.
enum class LoserAt { dialling, exchanging, exchangeSucceedsLater, callsAfterTheEnd };

// Gives each parameter a readable test name. The array is indexed by the enumerator's value, so
// dialling (0) gives Dialling; a new enumerator needs its name at the same position.
std::string loserAtName(const ::testing::TestParamInfo<LoserAt>& info) {
    constexpr const char* names[] = {"Dialling", "Exchanging", "ExchangeSucceedsLater",
                                     "CallsAfterTheEnd"};
    return names[static_cast<int>(info.param)];
}

// Runs the scripted fixture once for each stage at which the losing tunnel attempt can be
// overtaken.
class HostAttemptRace : public HostAttempts, public ::testing::WithParamInterface<LoserAt> {};

// The first route to authenticate becomes the client session; the other route's attempt reports
// "superseded" wherever it was, and a session it still obtained is closed.
TEST_P(HostAttemptRace, TheFirstRouteToAuthenticateWinsAndTheOtherIsSuperseded) {
    const LoserAt loserAt = GetParam();
    // In this one case the tunnel exchange ignores being superseded and ends with a session of its
    // own. In the others it would stop as soon as its context ends.
    tunnel.exchangeIgnoresCancellation = loserAt == LoserAt::exchangeSucceedsLater;
    std::uint64_t directToken = begin(0).attempt;
    std::uint64_t tunnelToken = begin(1).attempt;
    ASSERT_NE(directToken, 0u);
    ASSERT_NE(tunnelToken, 0u);

    std::future<AttemptEnvelope> loser;
    // The tunnel gate stays shut, so the losing call waits for its dial. Waiting for the flag
    // makes sure the call is in progress when the direct route wins, and does not arrive
    // afterwards.
    if (loserAt == LoserAt::dialling) {
        loser = authenticateLater(tunnelToken);
        waitUntil([&] { return isAuthenticating(tunnelToken); });
    } else {
        // From here the tunnel dial succeeds. Either an exchange is brought to its gate, or, for
        // callsAfterTheEnd, no call is made until the race is over.
        tunnel.dialGo.complete(true);
        if (loserAt != LoserAt::callsAfterTheEnd) {
            loser = authenticateLater(tunnelToken);
            tunnel.exchangeStarted.wait(Context::background());
        }
    }

    direct.dialGo.complete(true);
    direct.exchangeGo.complete(true);
    // Returns once the direct session is installed, so everything below happens after the race is
    // decided.
    AttemptEnvelope winner = authenticate(directToken);
    ASSERT_TRUE(winner.ok) << winner.error;
    EXPECT_EQ(winner.authentication->text, R"({"authenticated":true})");
    EXPECT_EQ(installedClient(), direct.session);

    // Opened only after the win, so the tunnel exchange succeeds too late and its session has to
    // be dropped.
    if (loserAt == LoserAt::exchangeSucceedsLater) tunnel.exchangeGo.complete(true);
    if (loserAt == LoserAt::callsAfterTheEnd) {
        // The first call after the end is an await, and the authenticate after it must still learn
        // the reason: asking once does not use up the token.
        AttemptEnvelope awaited = takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(tunnelToken));
        EXPECT_EQ(awaited.errorCode, "superseded");
        EXPECT_EQ(awaited.error, errAttemptSuperseded);
        loser = authenticateLater(tunnelToken);
    }
    AttemptEnvelope lost = loser.get();
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.errorCode, "superseded");
    EXPECT_EQ(lost.error, errAttemptSuperseded);
    EXPECT_EQ(wasClosed(tunnel.session), loserAt == LoserAt::exchangeSucceedsLater);
    EXPECT_FALSE(wasClosed(direct.session));
    EXPECT_EQ(installedClient(), direct.session);
    std::lock_guard lock(state().mutex);
    // The direct route won, so the entry is marked direct, both slots are free again, and the
    // losing token is gone once its authenticate has reported the result.
    EXPECT_TRUE(state().clients[pin].direct);
    EXPECT_FALSE(state().clients[pin].attempts[0]);
    EXPECT_FALSE(state().clients[pin].attempts[1]);
    EXPECT_EQ(state().attempts.count(tunnelToken), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, HostAttemptRace,
                         ::testing::Values(LoserAt::dialling, LoserAt::exchanging,
                                           LoserAt::exchangeSucceedsLater,
                                           LoserAt::callsAfterTheEnd),
                         loserAtName);

TEST_F(HostAttempts, CancelUnknownTokensAndLateCallsSayCanceled) {
    // Cancelling a token that was never issued does nothing, and awaiting or authenticating it
    // gives the same answer as for a cancelled attempt.
    CorvaneCancelHostAttempt(987654321);
    for (AttemptEnvelope result :
         {takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(987654321)), authenticate(987654321)}) {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, errAttemptCanceled);
        EXPECT_EQ(result.errorCode, "");
    }

    // Authenticate before the dial has finished waits for it; a cancel during the wait ends it.
    std::uint64_t token = begin(0).attempt;
    std::future<AttemptEnvelope> waiting = authenticateLater(token);
    std::future<AttemptEnvelope> awaiting = std::async(std::launch::async, [token] {
        return takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(token));
    });
    // Only the authenticate call shows when it has begun to wait. The await may arrive before or
    // after the cancel, and reads the same error either way.
    waitUntil([&] { return isAuthenticating(token); });
    CorvaneCancelHostAttempt(token);
    EXPECT_EQ(waiting.get().error, errAttemptCanceled);
    EXPECT_EQ(awaiting.get().error, errAttemptCanceled);

    // The slot is free again; a second authenticate after the first finished finds no token.
    std::uint64_t next = begin(0).attempt;
    direct.dialGo.complete(true);
    // Awaiting the dial reports success but leaves the attempt in place, ready for the
    // authenticate that follows.
    EXPECT_TRUE(takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(next)).ok);
    std::future<AttemptEnvelope> first = authenticateLater(next);
    // Holding the first exchange at its gate keeps the attempt authenticating, so the second call
    // meets it and is refused without disturbing it.
    direct.exchangeStarted.wait(Context::background());
    EXPECT_EQ(authenticate(next).error, errAlreadyAuthenticating);
    direct.exchangeGo.complete(true);
    EXPECT_TRUE(first.get().ok);
    // The finished authenticate took the token with it, so this call is answered like one for an
    // unknown token, not with errAlreadyAuthenticating.
    EXPECT_EQ(authenticate(next).error, errAttemptCanceled);
}

TEST_F(HostAttempts, AConnectionDialledAfterTheCancelIsClosed) {
    direct.dialIgnoresCancellation = true;
    std::uint64_t token = begin(0).attempt;
    // Taken before the cancel, so that the test can watch the dial end without needing the token
    // to be registered still.
    std::shared_ptr<HostAttempt> attempt = attemptOf(token);
    CorvaneCancelHostAttempt(token);
    direct.dialGo.complete(true);
    // Waits for the dial task itself, which goes on after the cancel and receives a connection
    // that nobody will use.
    attempt->running.wait();
    EXPECT_EQ(direct.closes, 1);
    std::lock_guard lock(attempt->mutex);
    // The late connection was closed once and not stored, so nothing can authenticate over it
    // later.
    EXPECT_FALSE(attempt->connection);
}

// What a failed dial or exchange reports, and that the slot is free afterwards.
TEST_F(HostAttempts, FailuresOfTheDialAndTheExchange) {
    // One scripted failure with what each of the two calls reports. The closes field tells how
    // often the connection must have been closed by the end: 0 where none was made or the exchange
    // returned normally, 1 where the exchange threw.
    struct Case {
        const char* name;
        std::function<void(ScriptedRoute&)> script;
        std::string awaitError;  // empty: the await succeeds
        std::string authenticateError;
        int closes;
    };
    const std::vector<Case> cases = {
        {"dial error",
         [](ScriptedRoute& r) {
             // An Error carries a sentence meant for the user and is passed on unchanged, both by
             // the await and by the authenticate that follows.
             r.dialOutcome = [] { throw Error("direct host is not a private address"); };
         },
         "direct host is not a private address", "direct host is not a private address", 0},
        {"dial fault",
         [](ScriptedRoute& r) {
             // An exception of another type gets a prefix in front of its text, so broken
             // invariant becomes The connection attempt failed: broken invariant.
             r.dialOutcome = [] { throw std::logic_error("broken invariant"); };
         },
         "The connection attempt failed: broken invariant",
         "The connection attempt failed: broken invariant", 0},
        {"dial without connection", [](ScriptedRoute& r) { r.dialReturnsNothing = true; },
         std::string(errAttemptCanceled), std::string(errAttemptCanceled), 0},
        {"exchange refused",
         [](ScriptedRoute& r) {
             // The dial succeeded, so the await has no error; the refusal appears only when
             // authenticating, and the scripted connection closes itself once.
             r.exchangeOutcome = [] {
                 throw Error("The computer did not accept this iPhone's sign-in.");
             };
         },
         "", "The computer did not accept this iPhone's sign-in.", 1},
        {"success without a session", [](ScriptedRoute& r) { r.session = nullptr; }, "",
         std::string(errNoSessionEstablished), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one route script, so each setting is put back before the next case
        // changes its own part. The gates need no reset, as they stay open after the first round.
        direct.closes = 0;
        direct.dialOutcome = [] {};
        direct.dialReturnsNothing = false;
        direct.exchangeOutcome = [] {};
        direct.session = attemptStandInSession();
        c.script(direct);
        direct.dialGo.complete(true);
        direct.exchangeGo.complete(true);
        // From the second case on, a token here also proves that the failure before it gave the
        // direct slot back.
        std::uint64_t token = begin(0).attempt;
        ASSERT_NE(token, 0u);
        AttemptEnvelope awaited = takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(token));
        EXPECT_EQ(awaited.ok, c.awaitError.empty());
        EXPECT_EQ(awaited.error, c.awaitError);
        // A failed dial is reported a second time here: the await did not consume it, and only
        // this call removes the token.
        AttemptEnvelope authenticated = authenticate(token);
        EXPECT_FALSE(authenticated.ok);
        EXPECT_EQ(authenticated.error, c.authenticateError);
        EXPECT_EQ(authenticated.errorCode, "");
        EXPECT_EQ(direct.closes, c.closes);
        EXPECT_EQ(installedClient(), nullptr);
        std::lock_guard lock(state().mutex);
        EXPECT_EQ(state().attempts.count(token), 0u);
        EXPECT_FALSE(state().clients[pin].attempts[0]);
    }
}

TEST_F(HostAttempts, AuthenticateFillsTheRequestFieldForField) {
    direct.dialGo.complete(true);
    direct.exchangeGo.complete(true);
    std::uint64_t token = begin(0).attempt;
    // Null for the pairing token and the version must arrive as empty strings, and the flag 1 as
    // true.
    AttemptEnvelope plain = takeAttemptEnvelope(CorvaneAuthenticateHostAttempt(
        token, nullptr, "client-1", "Phone", "public-key", "nonce", "signature", 1, nullptr, 7));
    ASSERT_TRUE(plain.ok) << plain.error;
    {
        // Scoped so that the lock is released before the second exchange, which has to take it to
        // store its own request.
        std::lock_guard lock(direct.mutex);
        const AuthenticateRequest& request = *direct.request;
        EXPECT_EQ(request.pairingToken.view(), "");
        EXPECT_EQ(request.clientID, "client-1");
        EXPECT_EQ(request.clientName, "Phone");
        EXPECT_EQ(request.publicKey, "public-key");
        EXPECT_EQ(request.nonce.view(), "nonce");
        EXPECT_EQ(request.signature.view(), "signature");
        EXPECT_EQ(request.resumptionID, "");
        EXPECT_TRUE(request.debugBypass);
        EXPECT_EQ(request.clientVersion, "");
        EXPECT_EQ(request.clientCompatibility, 7);
    }
    // A pin with a session refuses new attempts, so the first session has to go before the second
    // begin.
    stopClientSession(pin);
    EXPECT_TRUE(wasClosed(direct.session));

    direct.session = attemptStandInSession();
    token = begin(0).attempt;
    // This export takes one argument more, the resumption ID after the signature. The plain one
    // above leaves that field empty. The negative compatibility number must pass through
    // unchanged.
    AttemptEnvelope resumed = takeAttemptEnvelope(CorvaneAuthenticateHostAttemptWithResumption(
        token, "token", "client-1", "Phone", "public-key", "nonce", "signature", "resume-1", 0,
        "1.4", -3));
    ASSERT_TRUE(resumed.ok) << resumed.error;
    std::lock_guard lock(direct.mutex);
    EXPECT_EQ(direct.request->pairingToken.view(), "token");
    EXPECT_EQ(direct.request->resumptionID, "resume-1");
    EXPECT_FALSE(direct.request->debugBypass);
    EXPECT_EQ(direct.request->clientVersion, "1.4");
    EXPECT_EQ(direct.request->clientCompatibility, -3);
}

TEST_F(HostAttempts, StoppingTheSessionEndsItsAttemptsAndWaitsAtMostTheLimit) {
    // Time moves only when the test advances it, so the stop's limit passes without real waiting.
    ManualClock clock;
    attemptOperations().clock = &clock;
    // This dial does not give up when cancelled, so the stop can only wait for its limit.
    direct.dialIgnoresCancellation = true;
    std::uint64_t directToken = begin(0).attempt;
    std::uint64_t tunnelToken = begin(1).attempt;
    // Kept because the stop drops the token, while the dial behind it is still running and has to
    // be waited for at the end.
    std::shared_ptr<HostAttempt> directAttempt = attemptOf(directToken);
    std::future<AttemptEnvelope> waiting = authenticateLater(tunnelToken);

    // The stop blocks until its attempts are over or its limit has passed, so it runs on another
    // thread while this one moves the clock.
    std::future<void> stop = std::async(std::launch::async, [] { stopClientSession(pin); });
    // The tunnel attempt gives up at once, so its caller is answered even though the stop is still
    // waiting for the direct dial.
    EXPECT_EQ(waiting.get().error, errAttemptCanceled);
    // The stop may set its timer at any moment after it started. Advancing in steps of 100 ms
    // until it returns works whenever that happens, whereas a single jump could come before the
    // timer exists.
    while (stop.wait_for(5ms) == std::future_status::timeout)
        clock.advance(100ms);
    stop.get();
    EXPECT_EQ(takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(directToken)).error,
              errAttemptCanceled);
    EXPECT_EQ(authenticate(directToken).error, errAttemptCanceled);
    {
        std::lock_guard lock(state().mutex);
        EXPECT_EQ(state().clients.count(pin), 0u);
    }
    // The connection that the stubborn dial still returns is closed, not kept.
    direct.dialGo.complete(true);
    directAttempt->running.wait();
    EXPECT_EQ(direct.closes, 1);
    // The tunnel dial was cut off before it produced a connection, so there was nothing to close
    // on that route.
    EXPECT_EQ(tunnel.closes, 0);
}

TEST_F(HostAttempts, StoppingTheTunnelEndsOnlyTheTunnelAttemptOfARacingPin) {
    const std::uint64_t directToken = begin(0).attempt;
    const std::uint64_t tunnelToken = begin(1).attempt;
    // Succeeds although no real tunnel was started. It ends the tunnel attempt only; the direct
    // attempt of the same pin must go on and can still win.
    EXPECT_TRUE(takeAttemptEnvelope(CorvaneStopTunnel()).ok);
    EXPECT_EQ(takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(tunnelToken)).error,
              errAttemptCanceled);
    direct.dialGo.complete(true);
    EXPECT_TRUE(takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(directToken)).ok);
    direct.exchangeGo.complete(true);
    EXPECT_TRUE(authenticate(directToken).ok);
    EXPECT_NE(installedClient(), nullptr);
}

TEST(HostAttemptErrors, ClockSkewIsRoundedToTheNearestSecond) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Each row is now, server time and the expected whole seconds, whichever clock is ahead. A gap
    // of 1499 ms gives 1 and 1500 ms gives 2; 499 ms gives 0 and 500 ms gives 1. The last gap is
    // 2^64 - 1 ms, too large for a signed difference: divided by 1000 it leaves a remainder of
    // 615, so it rounds up by one.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases = {
        {10'000, 10'000, 0},
        {11'499, 10'000, 1},
        {11'500, 10'000, 2},
        {10'000, 11'500, 2},
        {10'000, 10'499, 0},
        {10'000, 10'500, 1},
        {0, -2'000, 2},
        {max, min, static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / 1000 + 1)},
    };
    for (auto [now, server, seconds] : cases)
        EXPECT_EQ(clockSkewSeconds(now, server), seconds) << now << " " << server;
}

TEST(HostAttemptErrors, TheEndReasonsAndOtherErrorsMapToTheirEnvelopes) {
    struct Case {
        std::exception_ptr error;
        std::string code;
        std::string sentence;
    };
    // Only a superseded attempt carries a code. A cancelled one and an ordinary error are told
    // apart by their sentences alone.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(AttemptSupersededError()), "superseded",
         std::string(errAttemptSuperseded)},
        {std::make_exception_ptr(AttemptCanceledError()), "", std::string(errAttemptCanceled)},
        {std::make_exception_ptr(Error("session response failed")), "", "session response failed"},
    };
    for (const Case& c : cases) {
        AttemptEnvelope envelope =
            takeAttemptEnvelope(attemptErrorResponse(c.error, WallTime{10'000ms}));
        EXPECT_FALSE(envelope.ok);
        EXPECT_EQ(envelope.errorCode, c.code);
        EXPECT_EQ(envelope.error, c.sentence);
    }
}

// The standard operations against a real host on 127.0.0.1. The tunnel leg stands on the loopback
// route here: the attempt machinery dials it through the tunnel path of the client (its pending
// dial with the remote handshake limit) exactly as it would a home tunnel.
class HostAttemptsEndToEnd : public ClientFixture {
  protected:
    void SetUp() override {
        saved_ = attemptOperations();
        // Starts from the real operations and replaces just two: the clock, so that the test
        // controls the deadlines, and the running tunnel, so that route 1 leads to loopback.
        attemptOperations() = standardAttemptOperations();
        attemptOperations().clock = &clientClock_;
        attemptOperations().runningTunnelLocked = [this] { return loopback_; };
        startHost();
        // The host completes every sign-in only once the app side has saved it: save each.
        saver_ = std::async(std::launch::async, [this] {
            // Runs beside the test because an authenticate call blocks the test's thread until its
            // sign-in has been saved. Revision 0 stands for nothing to save; the acknowledgement
            // is sent after withIdentity has returned, not from inside it.
            while (!stopSaving_) {
                std::uint64_t revision = server_->withIdentity([](IdentityKeeper& keeper) {
                    return keeper.persistencePending() ? keeper.revision() : 0;
                });
                if (revision != 0) test::acknowledge(*server_, revision);
                std::this_thread::sleep_for(1ms);
            }
        });
    }

    // The order matters: the session and the dials end first, while sign-ins can still be saved
    // and the clock still exists. Then the saver stops, before the base fixture is torn down, and
    // the operations are restored last.
    void TearDown() override {
        stopClientSession(pin_);
        begun_.waitForDials();  // their deadlines run on this fixture's clock
        stopSaving_ = true;
        saver_.get();
        ClientFixture::TearDown();
        attemptOperations() = saved_;
    }

    // For begins that must succeed: a refusal fails the test and returns 0. Tests that expect a
    // refusal call the export directly.
    std::uint64_t begin(int route, const std::string& forPin) {
        AttemptEnvelope begun = begun_.begin("127.0.0.1", port_, forPin, route);
        EXPECT_TRUE(begun.ok) << begun.error;
        return begun.attempt;
    }
    std::uint64_t begin(int route) { return begin(route, pin_); }

    // Authenticates through the export with the phone's freshly signed request.
    AttemptEnvelope authenticate(std::uint64_t token, const std::string& pairingToken = {}) {
        hostClock_.advance(1ms);  // each request gets a nonce time of its own
        AuthenticateRequest signed_ = signedRequest(phone_, pairingToken);
        // The export takes null-terminated text, which a view does not promise, so the nonce and
        // the signature are copied into strings that live until the call returns.
        std::string nonce(signed_.nonce.view());
        std::string signature(signed_.signature.view());
        return takeAttemptEnvelope(CorvaneAuthenticateHostAttempt(
            token, pairingToken.c_str(), signed_.clientID.c_str(), signed_.clientName.c_str(),
            signed_.publicKey.c_str(), nonce.c_str(), signature.c_str(), 0, "1.0", 1));
    }

    // Gives null where currentClient would throw, for tests that expect a refused sign-in to leave
    // no session.
    std::shared_ptr<ClientSession> currentClientOrNull() {
        std::lock_guard lock(state().mutex);
        auto entry = state().clients.find(pin_);
        return entry == state().clients.end() ? nullptr : entry->second.client;
    }

    std::shared_ptr<PacketRoute> loopback_ = std::make_shared<DirectPacketRoute>();

  private:
    AttemptOperations saved_;
    BegunAttempts begun_;
    // Set by TearDown while the saver's thread reads it, hence atomic.
    std::atomic<bool> stopSaving_{false};
    std::future<void> saver_;
};

TEST_F(HostAttemptsEndToEnd, ARaceOfBothRoutesInstallsOneWinnerAndTheOtherIsSuperseded) {
    // Pair over the direct route first, then reach the Mac again as a paired phone.
    std::uint64_t pairing = begin(0);
    EXPECT_TRUE(takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(pairing)).ok);
    AttemptEnvelope paired = authenticate(pairing, openInvitation());
    ASSERT_TRUE(paired.ok) << paired.error;
    AuthenticationResult result = json::decode<AuthenticationResult>(paired.authentication->text);
    EXPECT_TRUE(result.registered);
    EXPECT_EQ(result.clientID, phone_.clientID);
    std::shared_ptr<ClientSession> first = currentClient(pin_);
    ASSERT_TRUE(first);
    // The existing session refuses even the other route, so the pin has to be stopped before it
    // can race again.
    EXPECT_EQ(
        takeAttemptEnvelope(CorvaneBeginHostAttempt("127.0.0.1", port_, pin_.c_str(), 1, 1)).error,
        errClientAlreadyRunning);
    EXPECT_TRUE(takeAttemptEnvelope(CorvaneStopClientSession(pin_.c_str())).ok);
    // The context ends when the connection is closed, which shows that the stop closed the session
    // and did not merely forget it.
    EXPECT_TRUE(first->connectionContext().waitFor(10s)) << "the stopped session stays open";

    std::uint64_t direct = begin(0);
    std::uint64_t tunnel = begin(1);
    // Both sign-ins run at the same time over real connections, so either route may win.
    std::future<AttemptEnvelope> overTunnel =
        std::async(std::launch::async, [&] { return authenticate(tunnel); });
    AttemptEnvelope overDirect = authenticate(direct);
    AttemptEnvelope tunnelResult = overTunnel.get();

    // Results are sorted by outcome, not by route, and the checks below hold for both orders.
    const bool directWon = overDirect.ok;
    AttemptEnvelope& winner = directWon ? overDirect : tunnelResult;
    AttemptEnvelope& loser = directWon ? tunnelResult : overDirect;
    ASSERT_TRUE(winner.ok) << winner.error;
    EXPECT_FALSE(loser.ok);
    EXPECT_EQ(loser.errorCode, "superseded");
    EXPECT_EQ(loser.error, errAttemptSuperseded);
    // The phone was registered by the first sign-in, so the host recognises it now even without a
    // pairing token.
    EXPECT_FALSE(json::decode<AuthenticationResult>(winner.authentication->text).registered);

    std::shared_ptr<ClientSession> session = currentClient(pin_);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->connectionContext().done());
    std::lock_guard lock(state().mutex);
    EXPECT_EQ(state().clients[pin_].direct, directWon);
    EXPECT_FALSE(state().clients[pin_].attempts[0]);
    EXPECT_FALSE(state().clients[pin_].attempts[1]);
}

TEST_F(HostAttemptsEndToEnd, TheRealHostsRefusalsReachTheAppWithTheirCodes) {
    // Another Mac's pin: the handshake refuses the host, and the await reports it.
    std::string otherPin = base64UrlEncode(Bytes(32, 7));
    std::uint64_t other = begin(0, otherPin);
    AttemptEnvelope awaited = takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(other));
    EXPECT_EQ(awaited.error, errSecureConnectionFailed);
    EXPECT_EQ(awaited.errorCode, "");
    // The failed dial is reported by the authenticate too, with the same sentence the await gave.
    EXPECT_EQ(authenticate(other).error, errSecureConnectionFailed);
    // TearDown stops only the fixture's own pin, so this one has to be ended here.
    stopClientSession(otherPin);

    // A pairing code that is not the open invitation: the host closes the connection with its
    // refusal code, which reaches the app as the errorCode.
    std::string token = openInvitation();
    // The token has the right form but the wrong bytes, so it is the host that turns it down.
    AttemptEnvelope refused = authenticate(begin(0), base64UrlEncode(Bytes(32, 9)));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.errorCode, "pairing-invitation-unavailable") << refused.error;
    EXPECT_EQ(currentClientOrNull(), nullptr);

    // The probe reaches the host through the (loopback) tunnel route and checks the code.
    AttemptEnvelope probe =
        takeAttemptEnvelope(CorvaneProbeHost("127.0.0.1", port_, pin_.c_str(), token.c_str()));
    // The open invitation survived the refused sign-in, and the probe can still check against it.
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_TRUE(json::decode<ProbeResult>(probe.probe->text).authenticated);
    AttemptEnvelope wrongCode =
        takeAttemptEnvelope(CorvaneProbeHost("127.0.0.1", port_, pin_.c_str(), "not-it"));
    // A wrong code in a probe comes back as a plain sentence, unlike the sign-in above, which
    // carries the host's refusal code.
    EXPECT_EQ(wrongCode.error, errPairingCodeRefused);
    EXPECT_EQ(wrongCode.errorCode, "");
}

// ---- Route upgrade: the tunnel leg is the loopback stand-in above, the upgrade dials directly.

class RouteUpgrade : public HostAttemptsEndToEnd {
  protected:
    void SetUp() override {
        HostAttemptsEndToEnd::SetUp();
        // Pair on the direct route, then reach the Mac again over the tunnel leg.
        std::uint64_t pairing = begin(0);
        // The first sign-in registers the phone, and stopping its session frees the pin. The
        // tunnel sign-in below then needs no pairing token.
        ASSERT_TRUE(authenticate(pairing, openInvitation()).ok);
        ASSERT_TRUE(takeAttemptEnvelope(CorvaneStopClientSession(pin_.c_str())).ok);
        AttemptEnvelope overTunnel = authenticate(begin(1));
        ASSERT_TRUE(overTunnel.ok) << overTunnel.error;
        tunnel_ = currentClient(pin_);
        // The host needs a source on offer before a test can select display-1.
        SourceCatalog catalog;
        catalog.availability = "ready";
        catalog.sources = {{"display-1", "display", 2560, 1600, 2, "", "Display", false, {}}};
        server_->setSourceCatalog(catalog);
    }

    // Begins the upgrade and authenticates it: the new session, waiting as the standby.
    std::shared_ptr<ClientSession> standbyReady() {
        // Upgrading works beside an existing session, where an ordinary begin would be refused.
        // Only one may be under way, so the second call is turned down while the first still has
        // its token.
        AttemptEnvelope upgrade = takeAttemptEnvelope(
            CorvaneBeginHostUpgrade("127.0.0.1", static_cast<int32_t>(port_), pin_.c_str()));
        EXPECT_TRUE(upgrade.ok) << upgrade.error;
        EXPECT_EQ(takeAttemptEnvelope(CorvaneBeginHostUpgrade(
                                          "127.0.0.1", static_cast<int32_t>(port_), pin_.c_str()))
                      .error,
                  errUpgradeRunning);
        // Signing in does not replace the current session: the new one is stored as the standby
        // and the tunnel session stays the client until the promotion.
        AttemptEnvelope signedIn = authenticate(upgrade.attempt);
        EXPECT_TRUE(signedIn.ok) << signedIn.error;
        std::lock_guard lock(state().mutex);
        EXPECT_EQ(state().clients[pin_].client, tunnel_);
        return state().clients[pin_].standby;
    }

    // Registers a call under the given id and returns its record. It belongs to the session that
    // is current at this moment, so one begun before a promotion stays on the old session.
    std::shared_ptr<ClientOperation> operation(const std::string& id) {
        EXPECT_TRUE(takeAttemptEnvelope(CorvaneBeginClientOperation(pin_.c_str(), id.c_str())).ok);
        return registeredClientOperation(id);
    }

    // The session to be replaced, kept here so that tests can see when its connection ends after
    // state() has let go of it.
    std::shared_ptr<ClientSession> tunnel_;
};

TEST_F(RouteUpgrade, PromotionSelectsTheSourceMovesReceivesAndRetiresTheTunnelSession) {
    using channel_test::Envelope;
    EXPECT_EQ(Envelope(CorvaneBeginHostUpgrade("127.0.0.1", 0, pin_.c_str())).error(),
              errAttemptInvalid);
    EXPECT_EQ(Envelope(CorvanePromoteClientSession(pin_.c_str())).error(), errNoStandbySession);
    // Chosen on the tunnel session before the upgrade begins, so the promotion has to carry the
    // choice over to the new session.
    ASSERT_TRUE(Envelope(CorvaneSelectSource("display-1", pin_.c_str())).ok());
    std::shared_ptr<ClientSession> standby = standbyReady();
    ASSERT_TRUE(standby);

    // A call still runs on the tunnel session, and a receive waits on it.
    const std::string call = "00000000-0000-4000-8000-0000000000c1";
    std::shared_ptr<ClientOperation> onTunnel = operation(call);
    ASSERT_TRUE(
        Envelope(CorvaneBeginClientReceive(pin_.c_str(), "frames-1", "motion-datagram")).ok());
    // The receive blocks until something arrives or the session under it changes, so it waits on a
    // thread of its own while the promotion happens.
    auto waiting = std::async(std::launch::async, [&] {
        return Envelope(CorvaneReceiveMotionDatagram(pin_.c_str(), "frames-1"));
    });

    ASSERT_TRUE(Envelope(CorvanePromoteClientSession(pin_.c_str())).ok());
    EXPECT_EQ(currentClient(pin_), standby);
    // The watched source was selected on the direct session before it took over: the host files
    // an audio start for that source from it.
    auto audio = std::async(std::launch::async, [&] {
        return test::failureOf([&] { standby->startAudio(clientContext(), "display-1"); });
    });
    // The request reaching the host is the proof that the source is selected there. Failing it
    // then releases the blocked startAudio, which is why an error is the expected result.
    EXPECT_TRUE(channel_test::eventually([&] { return !server_->status().audioRequests.empty(); }));
    for (const AudioRequest& request : server_->status().audioRequests)
        server_->failAudio(request.requestID, 0);
    EXPECT_NE(audio.get(), "no error");
    Envelope moved = waiting.get();
    EXPECT_TRUE(moved.ok()) << moved.text();
    // The waiting receive ends without an error and without data, which tells the app to begin a
    // new one; the next receive is then accepted on the promoted session.
    EXPECT_EQ(moved.member("motionDatagram"), "");
    EXPECT_TRUE(
        Envelope(CorvaneBeginClientReceive(pin_.c_str(), "frames-2", "motion-datagram")).ok());
    EXPECT_EQ(
        Envelope(CorvaneBeginHostUpgrade("127.0.0.1", static_cast<int32_t>(port_), pin_.c_str()))
            .error(),
        errAlreadyDirect);
    EXPECT_EQ(Envelope(CorvanePromoteClientSession(pin_.c_str())).error(), errNoStandbySession);
    CorvaneDiscardStandbySession(pin_.c_str());  // nothing waits: nothing changes
    EXPECT_EQ(currentClient(pin_), standby);

    // 20 s on, the call on the tunnel session is cancelled; the session stays open until the call
    // gives its borrow back.
    clientClock_.advance(19s);
    // At 19 s the call is still allowed to run; one second more brings it to the limit of 20 s.
    // The cancellation happens on another thread, so the test polls for it.
    EXPECT_FALSE(onTunnel->signal.context.done());
    clientClock_.advance(1s);
    waitUntil([&] { return onTunnel->signal.context.done(); });
    EXPECT_FALSE(tunnel_->connectionContext().done());
    // Using the cancelled operation returns its canceled code and gives back the borrow that kept
    // the tunnel session open, so the retirement can finish.
    EXPECT_EQ(Envelope(CorvaneRenewAudio(call.c_str(), "renewed")).errorCode(), "canceled");
    EXPECT_TRUE(Envelope(CorvaneAwaitRetiredClientSession(pin_.c_str())).ok());
    EXPECT_TRUE(tunnel_->connectionContext().waitFor(10s));
    {
        std::lock_guard lock(state().mutex);
        // With the retirement over, neither the pin's flag nor the list of retiring sessions nor
        // the borrow table may still refer to the old session.
        EXPECT_FALSE(state().clients[pin_].retiring);
        EXPECT_TRUE(state().retiringSessions.empty());
        EXPECT_FALSE(state().borrowed.contains(tunnel_.get()));
    }
}

TEST_F(RouteUpgrade, ANeverReturnedBorrowHoldsTheTunnelSessionUntilTheHardLimit) {
    using channel_test::Envelope;
    std::shared_ptr<ClientSession> standby = standbyReady();
    ASSERT_TRUE(standby);
    // A waiting standby can be discarded; a new upgrade then begins.
    CorvaneDiscardStandbySession(pin_.c_str());
    // Discarding a standby closes its connection and leaves the tunnel session in use; after that
    // there is nothing to promote until a new upgrade has signed in.
    EXPECT_TRUE(standby->connectionContext().waitFor(10s));
    EXPECT_EQ(Envelope(CorvanePromoteClientSession(pin_.c_str())).error(), errNoStandbySession);
    standby = standbyReady();
    ASSERT_TRUE(standby);

    // A media stream started on the tunnel session, and a borrow that never comes back.
    {
        std::lock_guard lock(state().mutex);
        // Entered by hand, with no stream behind it. All that the stop below needs is an owner
        // that is no longer the pin's current session.
        state().mediaOwners["motion-on-tunnel"] = tunnel_;
    }
    // Borrowed before the promotion, so this holds the tunnel session, and keeping it stops the
    // retirement from ending early.
    BorrowedClient held = borrowClient(pin_);
    ASSERT_TRUE(Envelope(CorvanePromoteClientSession(pin_.c_str())).ok());
    auto awaited = std::async(std::launch::async, [&] {
        return Envelope(CorvaneAwaitRetiredClientSession(pin_.c_str())).ok();
    });

    // Its stop goes to the retiring session in the background and is answered at once.
    EXPECT_TRUE(Envelope(CorvaneStopMotion(pin_.c_str(), "motion-on-tunnel")).ok());
    {
        // The ownership is removed before the stop is answered, even though the stop itself goes
        // on in the background.
        std::lock_guard lock(state().mutex);
        EXPECT_FALSE(state().mediaOwners.contains("motion-on-tunnel"));
    }
    // One second before the hard limit the borrow still keeps the session open and the await is
    // still blocked. The final second ends both without the borrow being returned.
    clientClock_.advance(retiringHardLimit - 1s);
    EXPECT_FALSE(tunnel_->connectionContext().done());
    EXPECT_EQ(awaited.wait_for(0s), std::future_status::timeout);
    clientClock_.advance(1s);
    EXPECT_TRUE(awaited.get());
    EXPECT_TRUE(tunnel_->connectionContext().waitFor(10s));
    held.release();  // long after: changes nothing
    EXPECT_EQ(currentClient(pin_), standby);
}

TEST_F(RouteUpgrade, StoppingTheTunnelKeepsTheDirectSessionAndEndsTheRetirementAtOnce) {
    using channel_test::Envelope;
    std::shared_ptr<ClientSession> standby = standbyReady();
    ASSERT_TRUE(standby);
    std::shared_ptr<ClientOperation> onTunnel = operation("00000000-0000-4000-8000-0000000000c2");
    // The retirement's limits run on a clock of their own here, which goes as soon as the
    // retirement is over: its task, however late it runs, must not use it.
    auto retirementClock = std::make_unique<ManualClock>();
    // The promotion takes the clock that is set at this moment. Switching back straight after it
    // leaves the retirement's limits as the only timers on the separate clock.
    attemptOperations().clock = retirementClock.get();
    ASSERT_TRUE(Envelope(CorvanePromoteClientSession(pin_.c_str())).ok());
    attemptOperations().clock = &clientClock_;
    // A pending timer shows that the limits really run on this clock; without this check, finding
    // none later would prove nothing.
    EXPECT_TRUE(retirementClock->nextTimer());
    EXPECT_FALSE(onTunnel->signal.context.done());

    EXPECT_TRUE(takeAttemptEnvelope(CorvaneStopTunnel()).ok);
    // Checked without waiting: the call is already cancelled when the stop returns, and no clock
    // had to move.
    EXPECT_TRUE(onTunnel->signal.context.done());
    EXPECT_TRUE(Envelope(CorvaneAwaitRetiredClientSession(pin_.c_str())).ok());
    EXPECT_EQ(retirementClock->nextTimer(), std::nullopt) << "a limit outlived the retirement";
    // Destroyed while the tunnel connection may still be closing, so a late task that touched the
    // clock would be using freed memory.
    retirementClock.reset();
    EXPECT_TRUE(tunnel_->connectionContext().waitFor(10s));
    EXPECT_EQ(currentClient(pin_), standby);
    EXPECT_FALSE(standby->connectionContext().done());
}

// The Mac's network behind a real WireGuard peer (wireguard-go in namespaces the test makes): the
// host listens inside the peer's namespace, reachable only at the peer's tunnel address, and the
// phone side reaches it through the home tunnel that the tunnel exports start.
class HostAttemptsThroughTheTunnel : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip leaves SetUp before the peer exists, and TearDown uses the empty optional to
        // see that there is nothing to undo.
        if (auto why = tarnwick::testing::HomePeer::unavailable()) GTEST_SKIP() << *why;
        peer_.emplace();
        saved_ = attemptOperations();
        attemptOperations() = standardAttemptOperations();
        // The tunnel export starts a real session, but with its packets sent through the peer's
        // own sockets.
        tunnelOperations().startTunnelSession = [this](std::span<std::uint8_t> copy) {
            tarnwick::SessionOptions options;
            options.openBind = peer_->bindFactory();
            return tarnwick::Session::start(copy, options);
        };
        // A socket belongs to the network namespace in which it is made, so the server is started
        // inside the peer's and cannot be reached from ours except through the peer.
        server_ = tarnwick::testing::inNamespace(peerNamespace(), [&] {
            return Server::start(generateIdentity(hostClock_), 0, {},
                                 {authenticationHandlers(), {}, {}}, hostClock_);
        });
        pin_ = server_->status().publicKeyPin;
        // The host finishes a sign-in only after its new identity state is acknowledged, so a
        // background loop does this while the test's thread is blocked in the sign-in.
        saver_ = std::async(std::launch::async, [this] {
            while (!stopSaving_) {
                std::uint64_t revision = server_->withIdentity([](IdentityKeeper& keeper) {
                    return keeper.persistencePending() ? keeper.revision() : 0;
                });
                if (revision != 0) test::acknowledge(*server_, revision);
                std::this_thread::sleep_for(1ms);
            }
        });
        std::string configuration = peer_->configuration();
        AttemptEnvelope started = takeAttemptEnvelope(
            CorvaneStartTunnel(reinterpret_cast<const std::uint8_t*>(configuration.data()),
                               static_cast<std::int32_t>(configuration.size())));
        ASSERT_TRUE(started.ok) << started.error;
    }

    // Goes from the outside in: the tunnel and the session end first, then the dials are waited
    // for, then the saver and the server stop, and the peer goes last since all the traffic ran
    // over it. The checks on the saver and the server allow for a SetUp that failed halfway.
    void TearDown() override {
        if (!peer_) return;
        takeAttemptEnvelope(CorvaneStopTunnel());
        stopClientSession(pin_);
        begun_.waitForDials();  // they run over this fixture's peer
        stopSaving_ = true;
        if (saver_.valid()) saver_.get();
        if (server_) server_->close();
        tunnelOperations() = defaultTunnelOperations();
        attemptOperations() = saved_;
        peer_.reset();
    }

    // The peer's own namespace, which the peer names after this process.
    static std::string peerNamespace() { return "cvtn" + std::to_string(::getpid()) + "b"; }

    ManualClock hostClock_;
    std::optional<tarnwick::testing::HomePeer> peer_;
    std::shared_ptr<Server> server_;
    std::string pin_;
    test::TestPhone phone_;
    BegunAttempts begun_;

  private:
    AttemptOperations saved_;
    std::atomic<bool> stopSaving_{false};
    std::future<void> saver_;
};

TEST_F(HostAttemptsThroughTheTunnel, APhoneProbesAndSignsInThroughTheHomeTunnel) {
    const char* mac = tarnwick::testing::peerTunnelAddress;
    const auto port = static_cast<std::int32_t>(server_->port());
    SecretText invitation = generateInvitationToken();
    // Copied before the invitation is moved into the keeper, because the test still has to present
    // the same text as the phone.
    std::string token(invitation.view());
    server_->withIdentity(
        [&](IdentityKeeper& keeper) { keeper.openInvitation(std::move(invitation)); });

    EXPECT_TRUE(takeAttemptEnvelope(CorvaneInitiateTunnelHandshake()).ok);
    // The handshake runs in the background after it was initiated, so the status is polled until
    // it reports completion; dialling begins only then.
    ASSERT_TRUE(tarnwick::testing::eventually([] {
        AttemptEnvelope status = takeAttemptEnvelope(CorvaneTunnelStatus());
        return status.tunnel &&
               status.tunnel->text.find(R"("handshakeCompleted":true)") != std::string::npos;
    })) << "no handshake with the peer";
    AttemptEnvelope probe =
        takeAttemptEnvelope(CorvaneProbeHost(mac, port, pin_.c_str(), token.c_str()));
    // The probe checks the invitation without using it up: the sign-in below registers the phone
    // with the same token.
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_TRUE(json::decode<ProbeResult>(probe.probe->text).authenticated);

    // Route 1 with the local-network argument 0, unlike the loopback tests, which leave that
    // argument at 1.
    AttemptEnvelope begun = begun_.begin(mac, port, pin_, 1, 0);
    ASSERT_TRUE(begun.ok) << begun.error;
    AttemptEnvelope dialled = takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(begun.attempt));
    ASSERT_TRUE(dialled.ok) << dialled.error;
    // The phone signs over the host's pin and a nonce taken from the host's clock. Its request
    // comes as JSON and is split into the separate arguments of the export.
    AuthenticateRequest request = json::decode<AuthenticateRequest>(
        phone_.request(pin_, test::nonceAt(test::unixMs(hostClock_)), token));
    std::string nonce(request.nonce.view());
    std::string signature(request.signature.view());
    AttemptEnvelope signedIn = takeAttemptEnvelope(CorvaneAuthenticateHostAttempt(
        begun.attempt, token.c_str(), request.clientID.c_str(), request.clientName.c_str(),
        request.publicKey.c_str(), nonce.c_str(), signature.c_str(), 0, "1.0", 1));
    ASSERT_TRUE(signedIn.ok) << signedIn.error;
    EXPECT_TRUE(json::decode<AuthenticationResult>(signedIn.authentication->text).registered);
    std::shared_ptr<ClientSession> session = currentClient(pin_);
    {
        std::lock_guard lock(state().mutex);
        EXPECT_FALSE(state().clients[pin_].direct);
    }

    // Stopping the tunnel ends the session that runs over it.
    EXPECT_TRUE(takeAttemptEnvelope(CorvaneStopTunnel()).ok);
    // The pin has no session any more, and currentClient throws for that. The shared pointer taken
    // earlier still lets the test see the connection end.
    EXPECT_THROW(currentClient(pin_), Error);
    EXPECT_TRUE(session->connectionContext().waitFor(10s));
}

// The route upgrade with the Mac behind the real WireGuard peer: the tunnel session runs through
// the home tunnel, and the upgrade dials the host at its private address on the direct leg, from
// our side's namespace as the phone's own network. The retirement's limits run on a manual clock.
class RouteUpgradeFromTheHomeTunnel : public HostAttemptsThroughTheTunnel {
  protected:
    void SetUp() override {
        HostAttemptsThroughTheTunnel::SetUp();
        // A skip or a failed assertion returns only from the base SetUp, so it has to be checked
        // here before the peer is used.
        if (IsSkipped() || HasFatalFailure()) return;
        attemptOperations().clock = &clientClock_;
        // Copied before the slot is overwritten: the wrapper calls this copy, whereas looking the
        // operation up again would call the wrapper itself without end.
        DialHostConnection standardDial = attemptOperations().dialHostConnection;
        attemptOperations().dialHostConnection = [this, standardDial](
                                                     const Context& ctx, AttemptRoute route,
                                                     const std::shared_ptr<PacketRoute>& tunnel,
                                                     const std::string& host, std::uint16_t port,
                                                     const std::string& pin, bool localNetwork) {
            // Tunnel dials go through the tunnel's own sockets and need no change of namespace.
            if (route == AttemptRoute::tunnel)
                return standardDial(ctx, route, tunnel, host, port, pin, localNetwork);
            // The direct route's socket is made in the namespace of the thread that dials.
            return tarnwick::testing::inNamespace(peer_->ourNamespace(), [&] {
                return standardDial(ctx, route, tunnel, host, port, pin, localNetwork);
            });
        };
        // The receive exports on the host side find their server through state(), which the base
        // fixture does not fill in.
        std::lock_guard lock(state().mutex);
        state().host = server_;  // the host app's receive exports reach it
    }

    void TearDown() override {
        {
            std::lock_guard lock(state().mutex);
            // Released before the base closes the server, and only if the entry is still this
            // fixture's own.
            if (state().host == server_) state().host.reset();
        }
        HostAttemptsThroughTheTunnel::TearDown();
    }

    // Authenticates the attempt through the export with the phone's freshly signed request.
    AttemptEnvelope authenticate(std::uint64_t token, const std::string& pairingToken = {}) {
        hostClock_.advance(1ms);  // each request gets a nonce time of its own
        // Signed after the clock moved, so the nonce differs from that of the sign-in before, as a
        // fixture that signs in twice needs.
        AuthenticateRequest request = json::decode<AuthenticateRequest>(
            phone_.request(pin_, test::nonceAt(test::unixMs(hostClock_)), pairingToken));
        std::string nonce(request.nonce.view());
        std::string signature(request.signature.view());
        return takeAttemptEnvelope(CorvaneAuthenticateHostAttempt(
            token, pairingToken.c_str(), request.clientID.c_str(), request.clientName.c_str(),
            request.publicKey.c_str(), nonce.c_str(), signature.c_str(), 0, "1.0", 1));
    }

    // Pairs through the home tunnel: the pin's session then runs over it.
    std::shared_ptr<ClientSession> pairedThroughTheTunnel() {
        SecretText invitation = generateInvitationToken();
        // The text is kept before the move, since the sign-in below has to present it.
        std::string token(invitation.view());
        server_->withIdentity(
            [&](IdentityKeeper& keeper) { keeper.openInvitation(std::move(invitation)); });
        EXPECT_TRUE(takeAttemptEnvelope(CorvaneInitiateTunnelHandshake()).ok);
        EXPECT_TRUE(tarnwick::testing::eventually([] {
            AttemptEnvelope status = takeAttemptEnvelope(CorvaneTunnelStatus());
            return status.tunnel &&
                   status.tunnel->text.find(R"("handshakeCompleted":true)") != std::string::npos;
        })) << "no handshake with the peer";
        AttemptEnvelope begun = begun_.begin(tarnwick::testing::peerTunnelAddress,
                                             static_cast<int>(server_->port()), pin_, 1, 0);
        EXPECT_TRUE(begun.ok) << begun.error;
        AttemptEnvelope signedIn = authenticate(begun.attempt, token);
        EXPECT_TRUE(signedIn.ok) << signedIn.error;
        // The checks above do not stop the helper when they fail, so a failed sign-in gives null
        // and the caller asserts on it.
        return signedIn.ok ? currentClient(pin_) : nullptr;
    }

    // Separate from the host's clock, so the retirement can be moved on by 20 s without moving the
    // time that the host sees.
    ManualClock clientClock_;
};

TEST_F(RouteUpgradeFromTheHomeTunnel, TheDirectLegTakesOverAndTheTunnelSessionRetires) {
    using channel_test::Envelope;
    std::shared_ptr<ClientSession> tunnel = pairedThroughTheTunnel();
    ASSERT_TRUE(tunnel);
    SourceCatalog catalog;
    catalog.availability = "ready";
    catalog.sources = {{"display-1", "display", 2560, 1600, 2, "", "Display", false, {}}};
    server_->setSourceCatalog(catalog);
    // Selected on the tunnel session; the audio request further down shows whether the promotion
    // repeated the choice on the direct one.
    ASSERT_TRUE(Envelope(CorvaneSelectSource("display-1", pin_.c_str())).ok());

    // The upgrade dials the Mac's private address and waits as the standby.
    const auto port = static_cast<std::int32_t>(server_->port());
    AttemptEnvelope upgrade = takeAttemptEnvelope(
        CorvaneBeginHostUpgrade(tarnwick::testing::peerDirectAddress, port, pin_.c_str()));
    ASSERT_TRUE(upgrade.ok) << upgrade.error;
    AttemptEnvelope dialled = takeAttemptEnvelope(CorvaneAwaitHostAttemptDial(upgrade.attempt));
    ASSERT_TRUE(dialled.ok) << dialled.error;
    AttemptEnvelope upgraded = authenticate(upgrade.attempt);
    ASSERT_TRUE(upgraded.ok) << upgraded.error;
    std::shared_ptr<ClientSession> standby;
    {
        // Before the promotion the direct session is only the standby, and the pin still counts as
        // connected through the tunnel.
        std::lock_guard lock(state().mutex);
        EXPECT_EQ(state().clients[pin_].client, tunnel);
        EXPECT_FALSE(state().clients[pin_].direct);
        standby = state().clients[pin_].standby;
    }
    ASSERT_TRUE(standby);
    // The host's private address shows that the new session really bypasses the tunnel, whose
    // sessions use the peer's tunnel address.
    EXPECT_EQ(standby->host(), tarnwick::testing::peerDirectAddress);

    // Still on the tunnel session: a todo command the Mac's app has taken and not answered, and
    // a motion-datagram receive.
    const std::string call = "00000000-0000-4000-8000-0000000000d1";
    ASSERT_TRUE(takeAttemptEnvelope(CorvaneBeginClientOperation(pin_.c_str(), call.c_str())).ok);
    const std::string summary = R"({"action":"summary","generation":1})";
    // The command waits for an answer that the host never gives, so it holds its borrow on the
    // tunnel session until it is cancelled.
    auto todo = std::async(std::launch::async, [&] {
        return Envelope(
            CorvaneTodoCommand(call.c_str(), reinterpret_cast<const std::uint8_t*>(summary.data()),
                               static_cast<std::int32_t>(summary.size()), pin_.c_str()));
    });
    // Returns once the command has reached the host, so it is certainly in flight on the tunnel
    // session before the promotion.
    ASSERT_TRUE(Envelope(CorvaneReceiveTodoRequest()).ok());
    ASSERT_TRUE(
        Envelope(CorvaneBeginClientReceive(pin_.c_str(), "frames-1", "motion-datagram")).ok());
    auto waiting = std::async(std::launch::async, [&] {
        return Envelope(CorvaneReceiveMotionDatagram(pin_.c_str(), "frames-1"));
    });

    ASSERT_TRUE(Envelope(CorvanePromoteClientSession(pin_.c_str())).ok());
    EXPECT_EQ(currentClient(pin_), standby);
    {
        std::lock_guard lock(state().mutex);
        // The entry switches to the direct route at once while the old session is still retiring,
        // because the command keeps it borrowed.
        EXPECT_TRUE(state().clients[pin_].direct);
        EXPECT_TRUE(state().clients[pin_].retiring);
    }
    // The watched source was selected on the direct session before it took over: the host files
    // an audio start for that source from it.
    auto audio = std::async(std::launch::async, [&] {
        // A limit in real time, so that startAudio cannot block for ever if the host never
        // receives the request.
        auto [ctx, cancel] = withTimeout(Context::background(), 30s);
        return test::failureOf([&, &ctx = ctx] { standby->startAudio(ctx, "display-1"); });
    });
    EXPECT_TRUE(channel_test::eventually([&] { return !server_->status().audioRequests.empty(); }));
    for (const AudioRequest& request : server_->status().audioRequests)
        server_->failAudio(request.requestID, 0);
    // The host failed the request on purpose, so an error is the expected end; the selection was
    // proved by the request arriving.
    EXPECT_NE(audio.get(), "no error");
    Envelope moved = waiting.get();
    EXPECT_TRUE(moved.ok()) << moved.text();
    EXPECT_EQ(moved.member("motionDatagram"), "");
    EXPECT_TRUE(
        Envelope(CorvaneBeginClientReceive(pin_.c_str(), "frames-2", "motion-datagram")).ok());

    // 20 s after the promotion the command still on the tunnel session is cancelled; its borrow
    // was the last, so the tunnel session then closes.
    clientClock_.advance(19s);
    // After 19 s the command is still waiting and the connection is open. The next second
    // completes the 20 s and ends the command with its canceled code.
    EXPECT_EQ(todo.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(tunnel->connectionContext().done());
    clientClock_.advance(1s);
    Envelope cancelled = todo.get();
    EXPECT_EQ(cancelled.errorCode(), "canceled") << cancelled.text();
    EXPECT_TRUE(Envelope(CorvaneAwaitRetiredClientSession(pin_.c_str())).ok());
    EXPECT_TRUE(tunnel->connectionContext().waitFor(10s));
    EXPECT_FALSE(standby->connectionContext().done());
    // The direct session goes on answering requests after the tunnel session has closed.
    EXPECT_TRUE(Envelope(CorvaneSourceCatalog(pin_.c_str())).ok());
}

}  // namespace
}  // namespace corvane::transport

// OpenSSL gives each thread that meets an error a record of its own, freed only as that thread
// ends; a pool thread still parked when the test program exits leaves it for LeakSanitizer to
// report, whatever the tests did.
extern "C" const char* __lsan_default_suppressions() {
    // The sanitizer matches the pattern against the functions in a leak's allocation stack, so
    // this hides whatever leak was allocated through that function, on any thread. Other leaks are
    // still reported.
    return "leak:CRYPTO_zalloc\n";
}
