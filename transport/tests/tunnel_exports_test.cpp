// The tunnel exports: refusals, the caller's and the library's copies of the configuration, a stop
// that meets a start or a blocked rebind, what a stop ends, and freshness against a real
// WireGuard peer (wireguard-go in namespaces of the test's own).
#include "corvane/transport/tunnel_exports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "../tarnwick/tests/home_peer.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/wireguard/crypto.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using tarnwick::Status;
using tarnwick::testing::eventually;

// What the tests read from an export's JSON reply. The status is optional, so a test has to know
// that a reply carries one before it dereferences the field.
struct TunnelEnvelope {
    bool ok = false;
    std::string error;
    std::optional<Status> tunnel;
    static constexpr auto jsonFields() {
        using S = TunnelEnvelope;
        return std::tuple{json::field("ok", &S::ok),
                          json::field("error", &S::error, json::omitEmpty),
                          json::field("tunnel", &S::tunnel)};
    }
};

// Takes ownership of `result`: the text is copied out first, because the pointer is dead after the
// free. A null result records a failure and yields a default envelope, whose false `ok` also fails
// a caller that expects success.
TunnelEnvelope takeTunnelEnvelope(char* result) {
    EXPECT_NE(result, nullptr);
    if (result == nullptr) return {};
    std::string text(result);
    CorvaneFreeResult(result);
    return json::decode<TunnelEnvelope>(text);
}

// For calls that must be refused. A reply that reports success is recorded as a failure here,
// before the caller compares the text.
std::string errorOf(char* result) {
    TunnelEnvelope envelope = takeTunnelEnvelope(result);
    EXPECT_FALSE(envelope.ok);
    return envelope.error;
}

std::string key() {
    return base64Encode(wireguard::publicKeyOf(wireguard::generatePrivateKey()));
}

// A configuration whose peer (a closed port on loopback) never answers.
Bytes silentPeerConfiguration() {
    // Each call generates new keys, so two configurations differ. A test that compares bytes must
    // keep a copy of one result instead of calling this again.
    return toBytes("[Interface]\nPrivateKey = " + key() +
                   "\nAddress = 192.0.2.2/32\n[Peer]\nPublicKey = " + key() +
                   "\nAllowedIPs = 192.0.2.0/24\nEndpoint = 127.0.0.1:9\n");
}

// Also true for an empty span, so a zeroing check means something only for a buffer that held text
// before the call.
bool allZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Both operation tables outlive a single test, so the fixture puts the standard entries back.
// TearDown runs before the destructor, which means the final stop still finds the harmless
// closeClientSession.
class TunnelExports : public ::testing::Test {
  protected:
    // The sessions here are stand-ins, which cannot be closed.
    TunnelExports() {
        attemptOperations().closeClientSession = [](const auto&) {};
    }
    ~TunnelExports() override { attemptOperations() = standardAttemptOperations(); }

    void TearDown() override {
        takeTunnelEnvelope(CorvaneStopTunnel());
        // Replaced operations capture locals of the test body by reference. Left in place, a later
        // test would call into variables that are gone.
        tunnelOperations() = defaultTunnelOperations();
    }
};

TEST_F(TunnelExports, RefusalsAndTheZeroStatus) {
    TunnelEnvelope none = takeTunnelEnvelope(CorvaneTunnelStatus());
    EXPECT_TRUE(none.ok);
    ASSERT_TRUE(none.tunnel);
    EXPECT_EQ(*none.tunnel, Status{});
    char* text = CorvaneTunnelStatus();
    // Comparing the raw text pins what decoding would not notice: the field names, their order,
    // and that a zero last handshake time is left out.
    EXPECT_STREQ(text, R"({"ok":true,"tunnel":{"running":false,"handshakeCompleted":false,)"
                       R"("receivedBytes":0,"transmittedBytes":0}})");
    CorvaneFreeResult(text);

    EXPECT_EQ(errorOf(CorvaneInitiateTunnelHandshake()), errTunnelNotRunning);
    EXPECT_EQ(errorOf(CorvaneRebindTunnel()), errTunnelNotRunning);
    // Stopping with no tunnel succeeds, unlike a handshake or rebind. TearDown relies on this
    // after tests that have already stopped theirs.
    EXPECT_TRUE(takeTunnelEnvelope(CorvaneStopTunnel()).ok);

    const std::uint8_t byte = 0;
    // A negative length, or a null pointer with a positive length, is a malformed request. Length
    // 0 is a well-formed but empty configuration with either pointer, so it gets the configuration
    // error instead.
    EXPECT_EQ(errorOf(CorvaneStartTunnel(&byte, -1)), errRequestInvalid);
    EXPECT_EQ(errorOf(CorvaneStartTunnel(nullptr, 5)), errRequestInvalid);
    EXPECT_EQ(errorOf(CorvaneStartTunnel(nullptr, 0)), tarnwick::errConfigurationRejected);
    EXPECT_EQ(errorOf(CorvaneStartTunnel(&byte, 0)), tarnwick::errConfigurationRejected);
}

TEST_F(TunnelExports, TheCallersBufferStaysAndTheLibrarysCopiesAreZeroed) {
    // The export hands the start its own copy and leaves the caller's bytes alone.
    Bytes callers = silentPeerConfiguration();
    const Bytes original = callers;
    Bytes seen;
    const std::uint8_t* seenAt = nullptr;
    tunnelOperations().startTunnelSession = [&](std::span<std::uint8_t> copy) {
        // The contents must be recorded before the real start runs, since the copy is due to be
        // zeroed. The address is kept only for comparison and is not read through later.
        seen.assign(copy.begin(), copy.end());
        seenAt = copy.data();
        return tarnwick::Session::start(copy);
    };
    TunnelEnvelope started = takeTunnelEnvelope(
        CorvaneStartTunnel(callers.data(), static_cast<std::int32_t>(callers.size())));
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(started.tunnel->running);
    EXPECT_FALSE(started.tunnel->handshakeCompleted);
    EXPECT_EQ(callers, original);
    EXPECT_EQ(seen, original);
    EXPECT_NE(seenAt, callers.data());

    // Every way out of a start zeroes the copy it was given: refused while running, ...
    Bytes copy = silentPeerConfiguration();
    // The tunnel started through the export is still running, which causes this refusal. Calling
    // startTunnel directly lets the test inspect the very buffer it passed; the export's own copy
    // is out of reach.
    EXPECT_THROW(startTunnel(copy), Error);
    EXPECT_TRUE(allZero(copy));
    // Without this stop the next starts would be refused as already running and would not reach
    // the replaced operation.
    takeTunnelEnvelope(CorvaneStopTunnel());

    // ... a start that failed without zeroing, and one that threw something unexpected.
    tunnelOperations().startTunnelSession =
        [](std::span<std::uint8_t>) -> std::shared_ptr<tarnwick::Session> {
        throw Error("WireGuard endpoint hostname could not be resolved");
    };
    // The buffer has to be filled again, or the zeroes left by the previous case would satisfy the
    // check below.
    copy = silentPeerConfiguration();
    EXPECT_THROW(startTunnel(copy), Error);
    EXPECT_TRUE(allZero(copy));
    tunnelOperations().startTunnelSession =
        [](std::span<std::uint8_t>) -> std::shared_ptr<tarnwick::Session> {
        throw std::logic_error("broken");
    };
    copy = silentPeerConfiguration();
    EXPECT_THROW(startTunnel(copy), std::logic_error);
    EXPECT_TRUE(allZero(copy));
    // ... and that one did not leave a start under way.
    tunnelOperations() = defaultTunnelOperations();
    copy = silentPeerConfiguration();
    EXPECT_TRUE(startTunnel(copy).running);
    EXPECT_TRUE(allZero(copy));
}

TEST_F(TunnelExports, AStopDuringTheStartWins) {
    // Holds a start between creating its session and returning it, so that the stop falls inside
    // that window every time.
    Gate<std::monostate> proceed;
    std::shared_ptr<tarnwick::Session> created;
    tunnelOperations().startTunnelSession = [&](std::span<std::uint8_t> copy) {
        created = tarnwick::Session::start(copy);
        proceed.wait(Context::background());
        return created;
    };
    Bytes text = silentPeerConfiguration();
    std::string startError;
    std::thread starter([&] {
        startError =
            errorOf(CorvaneStartTunnel(text.data(), static_cast<std::int32_t>(text.size())));
    });
    // The stop must not come before the start is registered: it would find nothing to end, and the
    // start would then succeed.
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(state().mutex);
        return state().tunnelStarting;
    }));
    Bytes second = silentPeerConfiguration();
    // A start under way already blocks a second one, with the same error as a running tunnel.
    EXPECT_EQ(errorOf(CorvaneStartTunnel(second.data(), static_cast<std::int32_t>(second.size()))),
              errTunnelAlreadyRunning);
    EXPECT_TRUE(takeTunnelEnvelope(CorvaneStopTunnel()).ok);
    // Opened only after the stop has returned, which also shows that a stop does not wait for the
    // start it overrides.
    proceed.complete({});
    starter.join();

    EXPECT_EQ(startError, errTunnelStoppedWhileStarting);
    EXPECT_FALSE(takeTunnelEnvelope(CorvaneTunnelStatus()).tunnel->running);
    // The test's own pointer keeps the session object alive, so it can still be asked after the
    // library let go of it. Reading it here is ordered by the join.
    EXPECT_THROW(created->status(), Error);  // the new tunnel was closed
}

TEST_F(TunnelExports, AStopDoesNotWaitForeverForARebind) {
    Gate<std::monostate> rebindEntered;
    Gate<std::monostate> releaseRebind;
    tunnelOperations().rebindTunnelSession = [&](tarnwick::Session&) {
        rebindEntered.complete({});
        releaseRebind.wait(Context::background());
    };
    Bytes text = silentPeerConfiguration();
    ASSERT_TRUE(startTunnel(text).running);
    std::shared_ptr<tarnwick::Session> session;
    {
        std::lock_guard lock(state().mutex);
        // A second owner taken under the state's mutex: the stop drops the library's tunnel, and
        // the status check below still needs the object.
        session = state().tunnel->session;
    }
    std::thread rebinder([] { takeTunnelEnvelope(CorvaneRebindTunnel()); });
    // Ensures the rebind is already using the session when the stop begins; otherwise the stop
    // could win and the rebind would merely be refused.
    rebindEntered.wait(Context::background());

    EXPECT_TRUE(
        takeTunnelEnvelope(CorvaneStopTunnel()).ok);  // after tunnelUseWaitLimit at the latest
    EXPECT_THROW(session->status(), Error);  // closed although the rebind still holds a use
    // Released only after the checks, so the stop cannot have succeeded just because the rebind
    // finished.
    releaseRebind.complete({});
    rebinder.join();
}

TEST_F(TunnelExports, AStopEndsWhatRunsOverTheTunnelAndKeepsDirectSessions) {
    auto standIn = [] {
        auto owner = std::make_shared<int>(0);
        // The aliasing constructor shares ownership of the int while pointing at it as a
        // ClientSession. The pointer serves only as a distinct non-null address and must not be
        // dereferenced.
        return std::shared_ptr<ClientSession>(owner, reinterpret_cast<ClientSession*>(owner.get()));
    };
    auto direct = standIn();
    auto overTunnel = standIn();
    {
        std::lock_guard lock(state().mutex);
        state().clients["direct pin"].client = direct;
        state().clients["direct pin"].direct = true;
        state().clients["tunnel pin"].client = overTunnel;
        // Indexing alone creates the entry, leaving it without a client. It must go with the stop
        // as well, since it is not marked direct.
        state().clients["attempts only pin"];
    }
    const std::string kept(36, 'k');
    const std::string ended(36, 'e');
    ASSERT_TRUE(takeTunnelEnvelope(CorvaneBeginClientOperation("direct pin", kept.c_str())).ok);
    ASSERT_TRUE(takeTunnelEnvelope(CorvaneBeginClientOperation("tunnel pin", ended.c_str())).ok);
    // Looked up before the stop, because afterwards the lookup throws and the cancelled signal
    // could not be read.
    auto endedOperation = registeredClientOperation(ended);

    EXPECT_TRUE(takeTunnelEnvelope(CorvaneStopTunnel()).ok);
    EXPECT_EQ(endedOperation->signal.context.err(), ContextError::cancelled);
    EXPECT_THROW(registeredClientOperation(ended), Error);
    EXPECT_EQ(registeredClientOperation(kept)->signal.context.err(), ContextError::none);
    {
        std::lock_guard lock(state().mutex);
        EXPECT_TRUE(state().clients.contains("direct pin"));
        EXPECT_FALSE(state().clients.contains("tunnel pin"));
        EXPECT_FALSE(state().clients.contains("attempts only pin"));
        EXPECT_FALSE(state().borrowed.contains(overTunnel.get()));
        EXPECT_TRUE(state().borrowed.contains(direct.get()));
    }
    // Removes the direct entry, which the tunnel stop deliberately spares, so that it does not
    // stay in the shared state for later tests.
    stopClientSession("direct pin");
}

class TunnelExportsAgainstWireguardGo : public TunnelExports {
  protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs and has to cope with an
        // empty `peer`.
        if (auto why = tarnwick::testing::HomePeer::unavailable()) GTEST_SKIP() << *why;
        peer.emplace();
        // The tunnel's socket lives in the test's namespace; its handshake times and the
        // exports' freshness both follow the manual clock.
        tunnelOperations().startTunnelSession = [this](std::span<std::uint8_t> copy) {
            tarnwick::SessionOptions options;
            options.openBind = peer->bindFactory();
            options.clock = &clock;
            return tarnwick::Session::start(copy, options);
        };
        tunnelOperations().tunnelNow = [this] { return clock.wallNow(); };
    }
    void TearDown() override {
        // The tunnel is stopped first because its socket factory comes from `peer`, which must
        // outlive the session.
        TunnelExports::TearDown();
        peer.reset();
    }

    Status status() { return *takeTunnelEnvelope(CorvaneTunnelStatus()).tunnel; }

    // Asks for a handshake until the status shows one. The device's own retries follow the manual
    // clock, so a lost datagram is retried here, past the device's limit on repeated initiations.
    bool handshake() {
        // Waits up to 3 s of real time per attempt. Each miss moves the manual clock 6 s, so three
        // misses move it 18 s; a success leaves it where it is.
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_TRUE(takeTunnelEnvelope(CorvaneInitiateTunnelHandshake()).ok);
            if (eventually([&] { return status().handshakeCompleted; }, 3s)) return true;
            clock.advance(6s);
        }
        return false;
    }

    ManualClock clock{std::chrono::system_clock::now()};
    std::optional<tarnwick::testing::HomePeer> peer;
};

TEST_F(TunnelExportsAgainstWireguardGo, HandshakesCountOnlySinceTheStartOrRebind) {
    std::string text = peer->configuration();
    TunnelEnvelope started =
        takeTunnelEnvelope(CorvaneStartTunnel(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              static_cast<std::int32_t>(text.size())));
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_FALSE(started.tunnel->handshakeCompleted);

    ASSERT_TRUE(handshake()) << "no handshake";
    Status first = status();
    // The test sends no traffic of its own, so the handshake messages alone must raise both
    // counters.
    EXPECT_GT(first.receivedBytes, 0u);
    EXPECT_GT(first.transmittedBytes, 0u);

    // Past the device's limit on repeated initiations; then a rebind: the old handshake no longer
    // counts until a new one completes.
    clock.advance(6s);
    // If the first handshake was at T, the rebind comes at T+6 s. The status still reports T as
    // the last handshake, but T is older than the rebind and so no longer counts as completed.
    EXPECT_TRUE(takeTunnelEnvelope(CorvaneRebindTunnel()).ok);
    Status rebound = status();
    EXPECT_TRUE(rebound.running);
    EXPECT_FALSE(rebound.handshakeCompleted);
    EXPECT_EQ(rebound.lastHandshakeUnix, first.lastHandshakeUnix);

    ASSERT_TRUE(handshake()) << "no new handshake";
    // Strictly greater holds only because the manual clock moved between the two handshakes.
    EXPECT_GT(status().lastHandshakeUnix, first.lastHandshakeUnix);

    EXPECT_TRUE(takeTunnelEnvelope(CorvaneStopTunnel()).ok);
    EXPECT_FALSE(status().running);
}

}  // namespace
}  // namespace corvane::transport
