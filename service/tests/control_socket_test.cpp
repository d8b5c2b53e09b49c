#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/host/service_client.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/service-protocol/protocol.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using host::CorvaneServiceClient;
using host::CorvaneServiceClientError;

// A real corvane-service on a home folder of its own, and a client thread.
class ControlSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-ctl-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        home = name;
        socketPath = home / "run/corvane/net.halberk.corvane.service.control";
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        if (service) service->terminate(std::chrono::seconds(5));
        work.reset();
        io.stop();
        runner.join();
        fs::remove_all(home);
    }

    void startService(std::string_view protocol) {
        std::vector<std::string> environment{"HOME=" + home.string(),
                                             "XDG_DATA_HOME=" + (home / "data").string(),
                                             "XDG_RUNTIME_DIR=" + (home / "run").string()};
        for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"})
            if (const char* value = std::getenv(variable))
                environment.push_back(std::string(variable) + "=" + value);
        process::SpawnOptions options;
        options.environment = environment;
        options.output = process::Stream::pipe;
        service = process::Child::spawn(
            {programs::programPath(programs::Program::service).string(), "--port", "0",
             "--allow-peer", std::string(protocol), fs::canonical("/proc/self/exe").string()},
            options);
        // The socket listens before the first line is printed.
        std::string line;
        char c = 0;
        while (::read(service->output().get(), &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ASSERT_TRUE(line.starts_with("Corvane host listening")) << line;
    }

    CorvaneServiceClient client() {
        return CorvaneServiceClient(
            io.get_executor(),
            {socketPath,
             local_ipc::acceptExecutables({programs::programPath(programs::Program::service)})});
    }

    template <class T>
    T await(asio::awaitable<T> operation) {
        return asio::co_spawn(io, std::move(operation), asio::use_future).get();
    }

    fs::path home;
    fs::path socketPath;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    std::optional<process::Child> service;
};

TEST_F(ControlSocketTest, TheHostAppGetsTheSnapshotWithItsInvitation) {
    startService("CorvaneServiceControl");
    auto control = client();
    const auto snapshot = await(control.fetchSnapshot());
    EXPECT_EQ(snapshot.phase, service_protocol::ServicePhase::ready);
    EXPECT_TRUE(snapshot.pairingToken);
    EXPECT_TRUE(snapshot.invitationExpiresUnix);
    EXPECT_TRUE(snapshot.publicKeyPin && !snapshot.publicKeyPin->empty());
    EXPECT_EQ(snapshot.helperAppPath, programs::installPrefix().string());
    ASSERT_TRUE(snapshot.accessReadiness);
    EXPECT_EQ(snapshot.accessReadiness->at(0).id, "service-identity");
    EXPECT_EQ(snapshot.screenSharingState, service_protocol::ScreenSharingState::unavailable);

    // Cancelling the invitation takes its token out of the snapshot; a new one brings it back.
    EXPECT_FALSE(await(control.cancelPairingInvitation()).pairingToken);
    const auto reopened = await(control.createPairingInvitation());
    ASSERT_TRUE(reopened.pairingToken);
    EXPECT_NE(reopened.pairingToken, snapshot.pairingToken);

    struct Refusal {
        asio::awaitable<service_protocol::ServiceSnapshot> operation;
        const char* sentence;
    };
    Refusal refusals[] = {
        {control.revokeAuthorizedClient("someone"), "That phone is not paired with this computer."},
        {control.setAdvertisedAddress("10.0.0.5"), "This Corvane service cannot do that yet."},
    };
    for (Refusal& refusal : refusals) {
        try {
            await(std::move(refusal.operation));
            ADD_FAILURE() << "answered: " << refusal.sentence;
        } catch (const CorvaneServiceClientError& error) {
            EXPECT_EQ(error.kind(), CorvaneServiceClientError::Kind::service);
            EXPECT_STREQ(error.what(), refusal.sentence);
        }
    }
}

TEST_F(ControlSocketTest, AnAgentGetsItsOwnSelectorsOnlyAndNoInvitationSecret) {
    startService("CorvaneAgentControl");
    auto control = client();
    local_ipc::Request agentSnapshot{std::string(service_protocol::selector::fetchAgentSnapshot),
                                     {}};
    const auto payload = await(control.request(std::move(agentSnapshot), std::chrono::seconds(10)));
    const auto snapshot = json::decode<service_protocol::ServiceSnapshot>(payload);
    EXPECT_FALSE(snapshot.pairingToken);
    EXPECT_FALSE(snapshot.invitationExpiresUnix);
    EXPECT_EQ(payload.find("pairingToken"), std::string::npos);
    EXPECT_TRUE(snapshot.publicKeyPin);

    // Hook events: the four events of a well-formed session id are taken; anything else is not.
    struct Notification {
        std::string session, event, eventID;
        bool taken;
    };
    const std::string session = "0C6B3A5E-2F4D-4B8E-9A1C-3D5E7F9B1A2C";
    const Notification notifications[] = {
        {session, "stop", "turn-1", true},
        {session, "attention", std::string(128, 'e'), true},
        {session, "finished", "turn-1", false},
        {"0c6b3a5e-2f4d-4b8e-9a1c-3d5e7f9b1a2c", "stop", "turn-1", false},
        {session, "stop", std::string(129, 'e'), false},
        {session, "stop", "line\nbreak", false},
        {session, "working", "bell\a", false},
    };
    for (const Notification& n : notifications) {
        local_ipc::Request notify{
            std::string(service_protocol::selector::submitTerminalNotification), {}};
        notify.arguments.emplace_back(n.session);
        notify.arguments.emplace_back(n.event);
        notify.arguments.emplace_back(n.eventID);
        try {
            EXPECT_EQ(await(control.request(std::move(notify), std::chrono::seconds(10))), "{}");
            EXPECT_TRUE(n.taken) << n.event << " " << n.eventID;
        } catch (const CorvaneServiceClientError& error) {
            EXPECT_FALSE(n.taken) << n.event << " " << n.eventID;
            EXPECT_STREQ(error.what(), "The terminal notification is not valid.");
        }
    }

    // A service selector from an agent gets no reply at all.
    try {
        await(control.fetchSnapshot());
        ADD_FAILURE() << "an agent was answered a service selector";
    } catch (const CorvaneServiceClientError& error) {
        EXPECT_EQ(error.kind(), CorvaneServiceClientError::Kind::connectionInvalidated);
    }
}

TEST_F(ControlSocketTest, OtherProgramsAndOtherUsersGetNoReply) {
    startService("CorvaneServiceControl");
    const std::string script = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except OSError:
    print('refused')
    sys.exit(0)
body = b'{"selector":"fetchSnapshotWithReply:","arguments":[]}'
try:
    s.sendall(struct.pack('>I', len(body)) + body)
except OSError:
    pass
received = b''
while True:
    try:
        chunk = s.recv(4096)
    except OSError:
        break
    if not chunk:
        break
    received += chunk
print(len(received))
)";
    struct Case {
        std::vector<std::string> prefix;
        std::string expected;
    };
    std::vector<Case> cases = {{{"python3"}, "0\n"}};
    if (::getuid() == 0 && fs::exists("/usr/bin/python3"))
        cases.push_back(
            {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"},
             "refused\n"});
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.prefix;
        argv.insert(argv.end(), {"-c", script, socketPath.string()});
        process::SpawnOptions options;
        options.searchPath = true;
        options.output = process::Stream::pipe;
        options.environment = process::currentEnvironment();
        auto child = process::Child::spawn(argv, options);
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(child.output().get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        EXPECT_TRUE(child.wait().succeeded()) << c.prefix[0];
        EXPECT_EQ(out, c.expected) << c.prefix[0];
    }
}

}  // namespace
}  // namespace corvane::service
