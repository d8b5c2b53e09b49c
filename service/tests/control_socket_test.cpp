/*
 * Runs the real service program as a child process in a temporary home folder and checks, over its
 * control socket, what it answers, refuses and stores on disk. The base fixture keeps one thread
 * on an io_context for the client's coroutines, while the test thread starts the service, blocks
 * on replies and reads files. Requests come from this program through the C++ client, and from
 * other processes, chiefly python3, that speak the raw frames: a four-byte big-endian length, then
 * a JSON body. A test prepares files and extra environment, starts the service, and then connects.
 * Derived fixtures add a deck for diagrams, an environment for memory measurements, or an
 * installed folder with a fake updater and app.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../../platform/tests/support/resident_memory.hpp"
#include "../../platform/tests/support/socket_holders.hpp"
#include "../../transport/tests/test_client.hpp"
#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/core/presentation_wire.hpp"
#include "corvane/host/notification_records.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/service-protocol/diagram.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/service/presentation_service.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_runtime.hpp"
#include "corvane/service/service_settings.hpp"
#include "corvane/service/todo_service.hpp"
#include "corvane/todos/agent_records.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/updates/update_engine.hpp"
#include "corvane/updates/update_status.hpp"
#include "paired_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using host::CorvaneServiceClient;
using host::CorvaneServiceClientError;

// A real corvane-service on a home folder of its own, and a client thread.
class ControlSocketTest : public ::testing::Test {
  protected:
    // The home sits directly under /tmp, which keeps the socket path within the 108 bytes Linux
    // allows for a Unix socket address: 23 characters of folder, 13 of "/run/corvane/" and 35 of
    // socket name make 71. mkdtemp fills in the X's in place and creates the folder with mode
    // 0700, so other users cannot reach what lies in it.
    void SetUp() override {
        char name[] = "/tmp/corvane-ctl-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        home = name;
        socketPath = home / "run/corvane/net.halberk.corvane.service.control";
        // The work guard keeps run() from returning while no operation is pending, so this thread
        // is still there when a test awaits its first request.
        runner = std::thread([this] { io.run(); });
    }
    // The order matters. The service ends first, so nothing writes into the home while it is being
    // removed. Stopping the context makes run() return even with operations pending, and the join
    // has to come before io is destroyed, because the thread works inside it.
    void TearDown() override {
        // The optional is empty when the test has already stopped the service itself or did not
        // get as far as starting it.
        if (service) service->terminate(std::chrono::seconds(5));
        work.reset();
        io.stop();
        runner.join();
        fs::remove_all(home);
    }

    fs::path dataFolder() const { return home / "data/Corvane"; }

    // Builds the child's environment from nothing instead of inheriting it. HOME and the XDG
    // folders point into the temporary home, so data, settings and socket land there and tests
    // running side by side share none of them. The sanitizer options and PATH are carried over
    // when this program has them.
    std::vector<std::string> serviceEnvironment() const {
        std::vector<std::string> environment{"HOME=" + home.string(),
                                             "XDG_DATA_HOME=" + (home / "data").string(),
                                             "XDG_RUNTIME_DIR=" + (home / "run").string()};
        for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"}) {
            const std::string prefix = std::string(variable) + "=";
            // A variable the test has put into extraEnvironment is not inherited as well.
            // Otherwise the child would get two entries of the same name, and which one counts
            // would depend on how it reads its environment.
            const bool given =
                std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                            [&](const std::string& entry) { return entry.starts_with(prefix); });
            if (const char* value = std::getenv(variable); value && !given)
                environment.push_back(prefix + value);
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        return environment;
    }
    std::vector<std::string> extraEnvironment;  // set by a test before it starts the service

    // Starts the program (the build's service unless given) letting this test program in with
    // `protocol`, and returns the first line it prints: the socket listens before it.
    std::string startService(std::string_view protocol, std::vector<std::string> arguments = {},
                             fs::path program = {}) {
        if (program.empty()) program = programs::programPath(programs::Program::service);
        // Port 0 lets the system choose a free port, so parallel tests do not collide; tests that
        // need the number read it from the snapshot. --allow-peer takes a protocol name and an
        // executable path, and resolving /proc/self/exe gives the real path of this test program.
        std::vector<std::string> argv{program.string(),
                                      "--port",
                                      "0",
                                      "--allow-peer",
                                      std::string(protocol),
                                      fs::canonical("/proc/self/exe").string()};
        // The extra arguments follow the first --allow-peer group, so a test can append a second
        // group that admits another program, such as python3, under the other protocol.
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process::SpawnOptions options;
        options.environment = serviceEnvironment();
        options.output = process::Stream::pipe;
        service = process::Child::spawn(argv, options);
        std::string line;
        char c = 0;
        // Reads one byte at a time so that nothing behind the newline is taken from the pipe;
        // waitForInvitation goes on from exactly there. If the service ends early, read returns 0
        // and the line comes back short or empty, which is why callers assert on its contents.
        while (::read(service->output().get(), &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    // Reads the service's output up to the line that opens its first pairing invitation: the
    // snapshot carries the invitation from then on (it opens after the host listens).
    void waitForInvitation() {
        // Goes on behind the line startService consumed, so it must be called after it. Other
        // lines are collected and dropped one by one; the end of the output before the wanted line
        // means the service has ended.
        std::string line;
        char c = 0;
        while (::read(service->output().get(), &c, 1) == 1) {
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line.starts_with("Pairing invitation")) return;
            line.clear();
        }
        FAIL() << "the service ended before it opened an invitation";
    }

    // Stops the running service with SIGTERM; true when it ended cleanly.
    bool stopService() {
        const auto status = service->terminate(std::chrono::seconds(30));
        // With the optional emptied, TearDown does not terminate the child a second time, and a
        // test can call startService again on the same home folder to see what outlived the
        // restart.
        service.reset();
        return status.succeeded();
    }

    // A client that accepts the build's service, or the listeners `accept` takes.
    CorvaneServiceClient client(local_ipc::PeerFilter accept = {}) {
        // An empty filter stands for the default, which takes a listener running the build's
        // service program. A test whose service runs from another path has to pass its own filter.
        if (!accept)
            accept =
                local_ipc::acceptExecutables({programs::programPath(programs::Program::service)});
        return CorvaneServiceClient(io.get_executor(), {socketPath, std::move(accept)});
    }

    // The sentence a refused request ends with; "answered" when it was answered.
    std::string refusalOf(asio::awaitable<service_protocol::ServiceSnapshot> operation) {
        try {
            await(std::move(operation));
            return "answered";
        } catch (const CorvaneServiceClientError& error) {
            // An error of another kind, such as a dropped connection, is recorded as a failure
            // here although its text is still returned, so a transport problem does not pass for a
            // refusal. Exceptions of other types go through to the test.
            EXPECT_EQ(error.kind(), CorvaneServiceClientError::Kind::service) << error.what();
            return error.what();
        }
    }

    // Runs a coroutine on the io thread and blocks the calling thread until it ends; an exception
    // thrown in the coroutine is rethrown by get(). Call it from the test thread: on the io thread
    // it would wait for work which that same blocked thread has to do.
    template <class T>
    T await(asio::awaitable<T> operation) {
        return asio::co_spawn(io, std::move(operation), asio::use_future).get();
    }

    fs::path home;
    fs::path socketPath;
    // Declared before the work guard and the thread, and so destroyed after both, which refer to
    // it.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    // The running child, empty before the first start and after stopService.
    std::optional<process::Child> service;
};

TEST_F(ControlSocketTest, TheHostAppGetsTheSnapshotWithItsInvitation) {
    ASSERT_TRUE(startService("CorvaneServiceControl").starts_with("Corvane host listening"));
    waitForInvitation();
    auto control = client();
    const auto snapshot = await(control.fetchSnapshot());
    EXPECT_EQ(snapshot.phase, service_protocol::ServicePhase::ready);
    EXPECT_TRUE(snapshot.pairingToken);
    EXPECT_TRUE(snapshot.invitationExpiresUnix);
    EXPECT_TRUE(snapshot.publicKeyPin && !snapshot.publicKeyPin->empty());
    EXPECT_EQ(snapshot.helperAppPath, programs::installPrefix().string());
    EXPECT_TRUE(snapshot.helperBuild && !snapshot.helperBuild->empty());
    EXPECT_FALSE(snapshot.helperInertReason);
    ASSERT_TRUE(snapshot.accessReadiness);
    // at(0) also fixes the order: the identity item comes first in the readiness list.
    EXPECT_EQ(snapshot.accessReadiness->at(0).id, "service-identity");
    EXPECT_EQ(snapshot.screenSharingState, service_protocol::ScreenSharingState::unavailable);

    // Cancelling the invitation takes its token out of the snapshot; a new one brings it back.
    EXPECT_FALSE(await(control.cancelPairingInvitation()).pairingToken);
    // The new invitation must carry a different token from the first snapshot's, so a cancelled
    // token is not handed out again.
    const auto reopened = await(control.createPairingInvitation());
    ASSERT_TRUE(reopened.pairingToken);
    EXPECT_NE(reopened.pairingToken, snapshot.pairingToken);

    // An awaitable is move-only and does not run until it is spawned. Filling the array therefore
    // sends nothing yet, and the loop takes its entries by non-const reference in order to move
    // each operation out.
    struct Refusal {
        asio::awaitable<service_protocol::ServiceSnapshot> operation;
        const char* sentence;
    };
    Refusal refusals[] = {
        {control.revokeAuthorizedClient("someone"), "That phone is not paired with this computer."},
        // A service of the build tree, started by hand, leaves updates to the host app.
        {control.requestAppUpdate(false), updatesNotHereSentence.data()},
    };
    for (Refusal& refusal : refusals) {
        try {
            // A request that is answered against expectation is recorded without ending the loop,
            // so the other refusal is checked as well.
            await(std::move(refusal.operation));
            ADD_FAILURE() << "answered: " << refusal.sentence;
        } catch (const CorvaneServiceClientError& error) {
            EXPECT_EQ(error.kind(), CorvaneServiceClientError::Kind::service);
            EXPECT_STREQ(error.what(), refusal.sentence);
        }
    }
}

TEST_F(ControlSocketTest, AnAgentGetsItsOwnSelectorsOnlyAndNoInvitationSecret) {
    // This program is admitted under the agents' protocol here, so the same C++ client now has the
    // rights of an agent.
    ASSERT_TRUE(startService("CorvaneAgentControl").starts_with("Corvane host listening"));
    auto control = client();
    local_ipc::Request agentSnapshot{std::string(service_protocol::selector::fetchAgentSnapshot),
                                     {}};
    const auto payload = await(control.request(std::move(agentSnapshot), std::chrono::seconds(10)));
    const auto snapshot = json::decode<service_protocol::ServiceSnapshot>(payload);
    EXPECT_FALSE(snapshot.pairingToken);
    EXPECT_FALSE(snapshot.invitationExpiresUnix);
    // The raw text is searched too, because the empty optional alone would not show whether the
    // key itself was sent.
    EXPECT_EQ(payload.find("pairingToken"), std::string::npos);
    EXPECT_TRUE(snapshot.publicKeyPin);

    // Hook events: the four events of a well-formed session id are taken; anything else is not.
    struct Notification {
        std::string session, event, eventID;
        bool taken;
    };
    const std::string session = "0C6B3A5E-2F4D-4B8E-9A1C-3D5E7F9B1A2C";
    // The rows come in pairs around a rule. An event id of 128 characters is taken and one of 129
    // is refused; the session id is taken in upper case, and the same id in lower case is refused.
    // The line break and the bell are control characters inside otherwise short ids.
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
            // Both directions are checked in one pass: a row to be refused that is answered fails
            // on the line after the request, and a row to be taken that throws fails in the
            // handler.
            EXPECT_EQ(await(control.request(std::move(notify), std::chrono::seconds(10))), "{}");
            EXPECT_TRUE(n.taken) << n.event << " " << n.eventID;
        } catch (const CorvaneServiceClientError& error) {
            EXPECT_FALSE(n.taken) << n.event << " " << n.eventID;
            EXPECT_STREQ(error.what(), "The terminal notification is not valid.");
        }
    }

    // A service selector from an agent gets no reply at all.
    try {
        // The connection is closed instead of answered, so the client reports
        // connectionInvalidated and not the kind service that a refusal with a sentence has.
        await(control.fetchSnapshot());
        ADD_FAILURE() << "an agent was answered a service selector";
    } catch (const CorvaneServiceClientError& error) {
        EXPECT_EQ(error.kind(), CorvaneServiceClientError::Kind::connectionInvalidated);
    }
}

TEST_F(ControlSocketTest, OtherProgramsAndOtherUsersGetNoReply) {
    ASSERT_TRUE(startService("CorvaneServiceControl").starts_with("Corvane host listening"));
    // Speaks the protocol by hand and prints "refused" when it cannot connect, otherwise the
    // number of bytes it got back. An error in sendall is passed over because the service may
    // close the connection before the body arrives; an error or an end in recv just finishes the
    // count.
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
    // The same user's python3 can connect, since it may enter the folder, but its executable is
    // not an admitted peer, so it reads 0 bytes.
    std::vector<Case> cases = {{{"python3"}, "0\n"}};
    // Changing to another user needs root, so this case is added only then. User 65534 cannot
    // enter the home folder of mode 0700, so connect itself fails and the script prints "refused"
    // instead of a count.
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
        // The output is read to its end before the wait: a child blocked on a full pipe would not
        // exit.
        for (ssize_t n; (n = ::read(child.output().get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        EXPECT_TRUE(child.wait().succeeded()) << c.prefix[0];
        EXPECT_EQ(out, c.expected) << c.prefix[0];
    }
}

using service_protocol::ServicePhase;
using service_protocol::ServiceSnapshot;

// The readiness item `id` of a snapshot; none when it has none.
std::optional<service_protocol::HostAccessReadinessItem> readinessItem(
    const ServiceSnapshot& snapshot, std::string_view id) {
    // A snapshot without a readiness list and a list without the id both give nullopt, so callers
    // check the result before they use it.
    if (!snapshot.accessReadiness) return std::nullopt;
    for (const auto& item : *snapshot.accessReadiness)
        if (item.id == id) return item;
    return std::nullopt;
}

// lstat looks at the path itself and does not follow a link. The mask drops the file type and
// keeps the permission bits with setuid, setgid and sticky: a regular file's 0100600 becomes 0600.
// If lstat fails, the failure is recorded and the zeroed struct gives 0.
mode_t fileModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string fileText(const fs::path& path) {
    // The read is bounded at 1 MiB, which is ample for the records the tests compare.
    const Bytes bytes = files::readFileBounded(path, 1 << 20);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(ControlSocketTest, TheIdentityLockComesFirstAndAHeldOneEndsTheStart) {
    files::createFolders(dataFolder());
    // This process plays the part of a running host. The lock stays held until the end of the
    // test, through both starts below, and its folder has to exist before the file can be opened.
    auto lock = files::tryLockExclusively(dataFolder() / "host-identity.lock");
    ASSERT_TRUE(lock);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--background"}}) {
        // The service is started directly and not through startService, because its error output
        // is needed and no line on the standard output is expected.
        std::vector<std::string> argv{programs::programPath(programs::Program::service).string(),
                                      "--port", "0"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        process::SpawnOptions options;
        options.environment = serviceEnvironment();
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::pipe;
        auto child = process::Child::spawn(argv, options);
        // The result is empty if the service still runs after 60 seconds, so the assertion below
        // separates a hang from a wrong exit code.
        const auto status =
            child.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->exitCode, 1);
        std::string errors;
        char buffer[4096];
        // Safe to read after the exit because the pipe keeps what was written; the loop ends when
        // the closed write end gives 0.
        for (ssize_t n; (n = ::read(child.errorOutput().get(), buffer, sizeof buffer)) > 0;)
            errors.append(buffer, static_cast<std::size_t>(n));
        // Only the ending is compared, so earlier lines on the error output do not matter.
        EXPECT_TRUE(
            errors.ends_with("error: another Corvane host is already running on the data "
                             "folder " +
                             dataFolder().string() + "\n"))
            << errors;
        // It never reached the socket.
        EXPECT_FALSE(fs::exists(socketPath));
    }
}

TEST_F(ControlSocketTest, ABackgroundHostThatCannotStartIsReportedAndRetried) {
    files::createFolders(dataFolder());
    // An empty object is valid JSON but no identity, so the start fails on the record's contents
    // and not on reading the file.
    files::writeFileAtomically(dataFolder() / "host-identity.json", std::string_view("{}"));
    EXPECT_EQ(startService("CorvaneServiceControl", {"--background"}),
              "The Corvane host could not start: host identity is invalid");
    auto control = client();
    // A braced list is evaluated from left to right before the loop body runs, so the retry is
    // sent after the plain fetch. It meets the same bad record and must give the same failed
    // state, which shows that the process stays up and reachable after a failed start.
    for (const ServiceSnapshot& failed : {await(control.fetchSnapshot()), await(control.retry())}) {
        EXPECT_EQ(failed.phase, ServicePhase::failed);
        EXPECT_EQ(failed.detail, "host identity is invalid");
        EXPECT_FALSE(failed.publicKeyPin);
        EXPECT_FALSE(failed.port);
        EXPECT_TRUE(failed.clients.empty());
    }
    EXPECT_EQ(refusalOf(control.createPairingInvitation()),
              "The Corvane host is not running. Choose Retry to start it again.");
    // Nor does provisioning replace the record it cannot read.
    const SecureBuffer offered = transport::generateIdentity();
    EXPECT_EQ(
        refusalOf(control.provision(offered.view())),
        "A protected Corvane identity already exists and cannot be replaced by provisioning.");
    // Neither the retry nor the refused provisioning has touched the file; replacing it would lose
    // whatever identity it once held.
    EXPECT_EQ(fileText(dataFolder() / "host-identity.json"), "{}");

    // With the bad record gone the retry makes a new identity and the host runs; in the
    // background no invitation opens until one is asked for.
    fs::remove(dataFolder() / "host-identity.json");
    // The same process recovers: nothing is restarted and the client made before the failure is
    // still in use.
    const ServiceSnapshot started = await(control.retry());
    EXPECT_EQ(started.phase, ServicePhase::ready);
    EXPECT_FALSE(started.detail);
    EXPECT_TRUE(started.publicKeyPin);
    EXPECT_FALSE(started.pairingToken);
    EXPECT_FALSE(await(control.fetchSnapshot()).pairingToken);
    const ServiceSnapshot invited = await(control.createPairingInvitation());
    EXPECT_TRUE(invited.pairingToken);
    EXPECT_TRUE(invited.invitationExpiresUnix);
    EXPECT_TRUE(stopService());
}

TEST_F(ControlSocketTest, SwitchesAndTheChosenAddressAreStoredAndOutliveARestart) {
    ASSERT_FALSE(startService("CorvaneServiceControl", {"--background"}).empty());
    auto control = client();
    const ServiceSnapshot initial = await(control.fetchSnapshot());
    // Comparing with false also fails on an empty optional, whereas EXPECT_FALSE on the optional
    // would merely test that it is empty. The form is used throughout for switches that must be
    // reported.
    EXPECT_EQ(initial.screenSharingRequested, false);
    EXPECT_EQ(initial.remoteInputRequested, false);
    EXPECT_EQ(initial.clipboardSharingState, service_protocol::ClipboardSharingState::disabled);
    EXPECT_EQ(initial.terminalAccessRequested, true);
    EXPECT_FALSE(initial.advertisedAddress);
    ASSERT_TRUE(initial.addressCandidates);
    const auto candidates = *initial.addressCandidates;
    // An address from a range reserved for documentation, which no real interface should have. The
    // loop makes sure of it, because otherwise the refusal below would prove nothing.
    std::string unknown = "198.51.100.77";
    for (const auto& candidate : candidates)
        ASSERT_NE(candidate.address, unknown);

    await(control.setScreenSharingEnabled(true));
    await(control.setRemoteInputEnabled(true));
    await(control.setTerminalAccessEnabled(false));
    // Every one of these requests answers a snapshot, so the last answer must show the three
    // switches set before it as well as its own.
    const ServiceSnapshot switched = await(control.setClipboardSharingEnabled(true));
    EXPECT_EQ(refusalOf(control.setAdvertisedAddress(unknown)),
              "That address is not one of this computer's addresses.");
    // A computer without a usable network has no candidates. The address part is then skipped,
    // here and after the restart, and the switches are still checked.
    if (!candidates.empty()) {
        const ServiceSnapshot chosen = await(control.setAdvertisedAddress(candidates[0].address));
        EXPECT_EQ(chosen.advertisedAddress, candidates[0].address);
        EXPECT_EQ(chosen.advertisedAddressMissing, false);
        EXPECT_EQ(chosen.host, candidates[0].address);
    }

    // Reported as switched, the features themselves not available here.
    auto expectSwitched = [](const ServiceSnapshot& snapshot) {
        EXPECT_EQ(snapshot.screenSharingRequested, true);
        EXPECT_EQ(snapshot.screenSharingState, service_protocol::ScreenSharingState::unavailable);
        EXPECT_EQ(snapshot.screenSharingDetail,
                  "Screen sharing is not available on this computer yet.");
        EXPECT_EQ(snapshot.remoteInputRequested, true);
        EXPECT_EQ(snapshot.remoteInputState, service_protocol::RemoteInputState::unavailable);
        EXPECT_EQ(snapshot.clipboardSharingState,
                  service_protocol::ClipboardSharingState::unavailable);
        EXPECT_EQ(snapshot.clipboardSharingDetail,
                  "Clipboard sharing is not available on this computer yet.");
        EXPECT_EQ(snapshot.terminalAccessRequested, false);
        // The readiness list must hold no items for features that are not available, although
        // their switches are on.
        for (const char* absent :
             {"screen-recording", "event-posting", "application-menus", "clipboard"})
            EXPECT_FALSE(readinessItem(snapshot, absent)) << absent;
    };
    expectSwitched(switched);

    const fs::path settingsPath = dataFolder() / "service-settings.json";
    EXPECT_EQ(fileModeOf(settingsPath), 0600u);
    // Decoded with the service's own settings type, so the file on disk is checked against the
    // same keys the service reads at its next start.
    const auto stored = json::decode<ServiceSettings>(fileText(settingsPath));
    EXPECT_TRUE(stored.screenSharingRequested && stored.remoteInputRequested &&
                stored.clipboardSharingRequested && !stored.terminalAccessRequested);

    // A clean stop is required before the second start, which uses the same data folder and takes
    // the identity lock in it.
    ASSERT_TRUE(stopService());
    ASSERT_FALSE(startService("CorvaneServiceControl", {"--background"}).empty());
    const ServiceSnapshot restarted = await(control.fetchSnapshot());
    expectSwitched(restarted);
    if (!candidates.empty()) {
        EXPECT_EQ(restarted.advertisedAddress, candidates[0].address);
    }
    // nullopt takes the chosen address back. Together with the clipboard switch this shows that
    // stored choices can also be undone after a restart.
    EXPECT_FALSE(await(control.setAdvertisedAddress(std::nullopt)).advertisedAddress);
    EXPECT_EQ(await(control.setClipboardSharingEnabled(false)).clipboardSharingState,
              service_protocol::ClipboardSharingState::disabled);
    ASSERT_TRUE(stopService());

    // A stored address this computer no longer has is reported missing; an unreadable file
    // gives the defaults.
    struct Case {
        std::string stored;
        std::optional<std::string> advertised;
        std::optional<bool> screenSharing;
    };
    // The last three rows store screenSharingRequested as true yet expect false. One absent key,
    // one byte too many or one bad address discards the whole record, not just the offending part.
    const Case cases[] = {
        {R"({"screenSharingRequested":true,"remoteInputRequested":false,)"
         R"("clipboardSharingRequested":false,"terminalAccessRequested":true,)"
         R"("advertisedAddress":"198.51.100.77"})",
         unknown, true},
        {R"({"screenSharingRequested":true})", std::nullopt, false},
        // A whole record, but one byte above the limit.
        {[] {
             std::string text =
                 R"({"screenSharingRequested":true,"remoteInputRequested":false,)"
                 R"("clipboardSharingRequested":false,"terminalAccessRequested":true})";
             // Trailing spaces leave the JSON itself valid and bring the text to exactly the limit
             // plus one byte, so the size alone is what makes this row fail.
             return text + std::string(maximumServiceSettingsBytes + 1 - text.size(), ' ');
         }(),
         std::nullopt, false},
        {R"({"screenSharingRequested":true,"remoteInputRequested":false,)"
         R"("clipboardSharingRequested":false,"terminalAccessRequested":true,)"
         R"("advertisedAddress":"not an address"})",
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The service is stopped at this point, so the file is not overwritten before the next
        // start reads it.
        files::writeFileAtomically(settingsPath, c.stored);
        ASSERT_FALSE(startService("CorvaneServiceControl", {"--background"}).empty());
        const ServiceSnapshot read = await(control.fetchSnapshot());
        EXPECT_EQ(read.advertisedAddress, c.advertised) << c.stored;
        // The flag must be present in each row: true for the stored address that is gone, false
        // where no address is taken over. The line below makes sure the lost address is not used
        // as the host either.
        EXPECT_EQ(read.advertisedAddressMissing, c.advertised.has_value()) << c.stored;
        EXPECT_NE(read.host, unknown);
        EXPECT_EQ(read.screenSharingRequested, c.screenSharing) << c.stored;
        ASSERT_TRUE(stopService());
    }
}

TEST_F(ControlSocketTest, TerminalToolsFoldersAndTerminalSwitchesAnswerTheSnapshot) {
    ASSERT_FALSE(startService("CorvaneServiceControl").empty());
    auto control = client();
    const ServiceSnapshot snapshot = await(control.fetchSnapshot());
    // These three items are expected to be ready without any action by the user.
    for (const char* id : {"service-identity", "full-disk-access", "local-network"}) {
        const auto item = readinessItem(snapshot, id);
        ASSERT_TRUE(item) << id;
        EXPECT_EQ(item->state, service_protocol::HostAccessReadinessState::ready) << id;
    }
    // Every tool has its item; tmux is installed here.
    for (const char* role : {"tmux", "shell", "codex", "claude", "ripgrep", "git"})
        EXPECT_TRUE(readinessItem(snapshot, std::string("terminal-tool-") + role)) << role;
    // The answer to the refresh must carry the tool items itself, so no second fetch is needed
    // after it.
    const auto tmux = readinessItem(await(control.refreshTerminalTools()), "terminal-tool-tmux");
    ASSERT_TRUE(tmux);
    EXPECT_EQ(tmux->state, service_protocol::HostAccessReadinessState::ready);
    EXPECT_EQ(snapshot.runningTerminalSessions, 0);
    EXPECT_EQ(snapshot.terminalsFromEarlierHelper, 0);

    const std::string pathRefusal = "Choose a folder by its absolute path of at most 4096 bytes.";
    // The third path is 4097 bytes long, a slash and 4096 letters, and so one above the limit. The
    // fourth is given with its length of 8, because a string built from the bare literal would
    // stop at the embedded null byte and become an ordinary path.
    for (const std::string& path : {std::string("relative/folder"), std::string(),
                                    "/" + std::string(4096, 'a'), std::string("/tmp/a\0b", 8)})
        EXPECT_EQ(refusalOf(control.prepareFolder(path)), pathRefusal) << path.size();
    // A well-formed path of a folder that does not exist passes the check of its form and is
    // refused for another reason, so the sentence must differ.
    const std::string missing = refusalOf(control.prepareFolder((home / "absent").string()));
    EXPECT_NE(missing, "answered");
    EXPECT_NE(missing, pathRefusal);

    fs::create_directories(home / "Project");
    // The item's id contains the folder's path, so the path is resolved first and the comparison
    // does not depend on links above the home.
    const std::string project = fs::canonical(home / "Project").string();
    // The second request names no folder. It finds the one prepared just before, so the pair must
    // run in this order, which the braced list guarantees.
    for (const ServiceSnapshot& prepared :
         {await(control.prepareFolder(project)), await(control.recheckPreparedFolders())}) {
        const auto item = readinessItem(prepared, "folder-" + project);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->title, "Project Folder: Project");
        EXPECT_EQ(item->state, service_protocol::HostAccessReadinessState::ready);
    }

    EXPECT_EQ(await(control.setUnattendedTerminalsEnabled(true)).unattendedTerminalsEnabled, true);
    EXPECT_EQ(await(control.setUnattendedTerminalsEnabled(false)).unattendedTerminalsEnabled,
              false);
    EXPECT_EQ(await(control.reloadTerminalsFromEarlierHelper()).terminalsFromEarlierHelper, 0);
    const ServiceSnapshot reset = await(control.resetAuthenticationReplayState());
    EXPECT_EQ(reset.phase, ServicePhase::ready);
    EXPECT_FALSE(reset.authenticationClockIssue);
    // Nothing of these needs a grant here: each answers the snapshot as it stands.
    EXPECT_EQ(await(control.prepareAccess()).phase, ServicePhase::ready);
    EXPECT_EQ(await(control.probeLocalNetwork()).phase, ServicePhase::ready);
    EXPECT_TRUE(stopService());
}

TEST_F(ControlSocketTest, ProvisioningTakesItsOwnIdentityOnly) {
    ASSERT_FALSE(startService("CorvaneServiceControl").empty());
    auto control = client();
    // Read from the file the running service made at its start, so it is the identity in use.
    const std::string own = fileText(dataFolder() / "host-identity.json");
    const std::string pin = transport::parseIdentity(own).publicKeyPin;
    // Offering the identity already in place is accepted and changes nothing, so provisioning can
    // be repeated.
    EXPECT_EQ(await(control.provision(asBytes(own))).publicKeyPin, pin);
    const SecureBuffer other = transport::generateIdentity();
    const std::string sentence =
        "A protected Corvane identity already exists and cannot be replaced by provisioning.";
    // A valid foreign identity and plain garbage get the same sentence, and the pin read back from
    // the file afterwards must still be the first one.
    EXPECT_EQ(refusalOf(control.provision(other.view())), sentence);
    EXPECT_EQ(refusalOf(control.provision(asBytes(std::string_view("not an identity")))), sentence);
    EXPECT_EQ(transport::parseIdentity(fileText(dataFolder() / "host-identity.json")).publicKeyPin,
              pin);
}

TEST_F(ControlSocketTest, ABuildWithoutRelayAddressesReportsPushAsNotConfigured) {
    ASSERT_TRUE(startService("CorvaneServiceControl").starts_with("Corvane host listening"));
    auto control = client();
    // Read as the settings window reads it: every key is required.
    const auto status = json::decode<host::NotificationProviderSettingsStatus>(
        await(control.notificationProviderStatus()));
    EXPECT_FALSE(status.configured);
    EXPECT_FALSE(status.enabledSandbox);
    EXPECT_FALSE(status.enabledProduction);
    EXPECT_EQ(status.detail,
              "Push is not configured in this build. Remote access and Inbox delivery remain "
              "available.");
}

// The response frame of one request.
struct TodoSocketResponse {
    // The data is JSON text inside a JSON string, so callers decode twice: the frame into this
    // type, then the data into the reply's own type. Both fields are optional because an answer
    // carries the data and a refusal the error.
    std::optional<std::string> data;
    std::optional<std::string> error;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("data", &TodoSocketResponse::data),
                          json::field("error", &TodoSocketResponse::error)};
    }
};

// One request of an agent program: python3 on the socket, printing the response frame's JSON.
std::string agentTodoCommand(const fs::path& socketPath, const std::string& command,
                             const std::string& selector = "todoCommand:reply:") {
    // The script reads until the service closes the connection and then cuts the body out by its
    // length: with a length of 2 it prints bytes 4 and 5. If nothing arrives, unpack raises,
    // python3 exits with an error and the caller's expectation reports its error output.
    const std::string script = R"(
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
body = json.dumps({"selector": sys.argv[3], "arguments": [sys.argv[2]]}).encode()
s.sendall(struct.pack('>I', len(body)) + body)
received = b''
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    received += chunk
(length,) = struct.unpack('>I', received[:4])
print(received[4:4 + length].decode())
)";
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    // python3 is found through the PATH here and in python3Program, so the interpreter that
    // connects is the one the tests admit. The output keeps print's newline, which callers hand to
    // json::decode as it is.
    const process::RunResult result =
        process::run({"python3", "-c", script, socketPath.string(), command, selector}, options);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    return result.output;
}

// Asks the interpreter for its own path and resolves the links, since python3 is often a link to a
// file with a longer name. The result is the executable a test passes to --allow-peer.
fs::path python3Program() {
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    const process::RunResult result =
        process::run({"python3", "-c", "import sys; print(sys.executable)"}, options);
    std::string path = result.output;
    while (!path.empty() && path.back() == '\n')
        path.pop_back();
    return fs::canonical(path);
}

TEST_F(ControlSocketTest, AgentsAndTheHostAppSendTodoCommands) {
    // Two peers are admitted: this program as the host app and python3 as an agent. The same
    // arrangement returns in the later tests that need both sides.
    ASSERT_FALSE(startService("CorvaneServiceControl",
                              {"--allow-peer", "CorvaneAgentControl", python3Program().string()})
                     .empty());
    // The caller chooses the item's id, so the test can look for it in the reply, in the stored
    // file and after the stop.
    const std::string id = Uuid::random().text();
    const auto created = json::decode<TodoSocketResponse>(agentTodoCommand(
        socketPath, R"({"action":"create","id":")" + id + R"(","text":"Ship it"})"));
    ASSERT_TRUE(created.data) << created.error.value_or("");
    const auto reply = json::decode<todos::TodoAgentReply>(*created.data);
    ASSERT_TRUE(reply.item);
    EXPECT_EQ(reply.item->id, id);
    EXPECT_EQ(reply.item->origins, std::vector<std::string>{"MCP"});
    EXPECT_NE(fileText(dataFolder() / "Todos/todos.json").find(id), std::string::npos);

    // A refusal is one fixed sentence; the list stays as it was.
    const auto refused = json::decode<TodoSocketResponse>(
        agentTodoCommand(socketPath, R"({"action":"create","id":")" + id + R"(","text":"Other"})"));
    EXPECT_FALSE(refused.data);
    EXPECT_EQ(refused.error, todoInvalidChangeSentence);
    // Valid JSON but not an object, and so refused with a different sentence from the well-formed
    // change above.
    const auto invalid = json::decode<TodoSocketResponse>(agentTodoCommand(socketPath, "[1]"));
    EXPECT_EQ(invalid.error, todoInvalidSentence);

    // The host app's Add Todo window, through its own protocol.
    auto control = client();
    local_ipc::Request list{std::string(service_protocol::selector::todoCommand), {}};
    list.arguments.emplace_back(std::string(R"({"action":"list"})"));
    // The client returns the data of the response and throws on an error, so only one decoding is
    // left to do here.
    const std::string listed = await(control.request(std::move(list), std::chrono::seconds(10)));
    const auto page = json::decode<todos::TodoAgentReply>(listed);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].texts, std::vector<std::string>{"Ship it"});
    EXPECT_TRUE(stopService());
    EXPECT_NE(fileText(dataFolder() / "Todos/todos.json").find(id), std::string::npos);
}

// The decks and the diagrams, each in a suite of their own, whose tests run beside the other
// cases.
using ControlSocketDeckTest = ControlSocketTest;

TEST_F(ControlSocketDeckTest, AgentsAndTheAudienceWindowReachTheDecksAndTheShow) {
    ASSERT_FALSE(startService("CorvaneServiceControl",
                              {"--allow-peer", "CorvaneAgentControl", python3Program().string()})
                     .empty());
    const auto agent = [&](const std::string& request) {
        return json::decode<TodoSocketResponse>(
            agentTodoCommand(socketPath, request, "presentationCommand:reply:"));
    };
    // The folder is not created here; presentation-create is given a path that does not exist yet.
    const fs::path folder = home / "talk";
    const auto created = agent(R"({"action":"presentation-create","path":")" + folder.string() +
                               R"(","title":"Quarterly"})");
    ASSERT_TRUE(created.data) << created.error.value_or("");
    const auto decks = json::decode<core::PresentationWireReply>(*created.data).decks;
    ASSERT_TRUE(decks && decks->size() == 1);
    EXPECT_EQ(decks->front().title, "Quarterly");

    // A deck named by its folder's path.
    const auto manifest =
        agent(R"({"action":"presentation-manifest","deck":")" + folder.string() + R"("})");
    ASSERT_TRUE(manifest.data) << manifest.error.value_or("");
    const auto read = json::decode<core::PresentationWireReply>(*manifest.data).manifest;
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, decks->front().id);
    EXPECT_NE(read->text.find("Quarterly"), std::string::npos);

    // The audience window, through the host app's client: a wait asked far beyond the callers'
    // limit is taken and held (PresentationServiceWaits shows it is held to 25 s; the bound below
    // is only a safety net). The agent's requests below, which change nothing the window waits
    // for, are answered while it is held.
    auto window = client();
    // Taken before the long wait is sent, so the bound checked at the end covers its whole
    // duration.
    const auto started = std::chrono::steady_clock::now();
    // Spawned without waiting, so the request is held on the io thread while this thread sends the
    // agent's requests. The wait asked for is 10,000,000 ms, nearly 2 h 47 min. The client's own
    // limit of 120 s is above the 90 s checked below, so it would not hide a late answer.
    std::future<std::string> events = asio::co_spawn(
        io,
        window.presentation(
            R"({"action":"presentation-events","after":1,"reportsAfter":0,"waitMilliseconds":10000000})",
            std::chrono::seconds(120)),
        asio::use_future);
    EXPECT_EQ(agent(R"({"action":"presentation-show"})").error,
              "No iPhone reports a running presentation. Start it on the iPhone first.");
    // The save names the right deck and base but carries no text, so the refusal is about the
    // empty save and not about an outdated base.
    EXPECT_EQ(agent(R"({"action":"presentation-save","deck":")" + read->id + R"(","base":")" +
                    read->textHash + R"("})")
                  .error,
              emptySaveSentence);
    // Each protocol has its own requests.
    EXPECT_EQ(agent(R"({"action":"presentation-mac-report","receipts":[]})").error,
              presentationRequestInvalidSentence);
    // A zero wait only polls. Being still pending at this point shows that none of the three
    // refused requests woke the window.
    EXPECT_EQ(events.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // A change ends the wait: another deck.
    const auto other = agent(R"({"action":"presentation-create","path":")" +
                             (home / "other").string() + R"(","title":"Other"})");
    ASSERT_TRUE(other.data) << other.error.value_or("");
    // The request asked for changes after generation 1, the first deck's. Creating the second deck
    // makes it 2, which ends the wait; the report count stays at 0.
    EXPECT_EQ(events.get(), R"({"generation":2,"reports":0})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(90));
    // A wait of 0 ms answers at once, here with nothing to hand over.
    EXPECT_EQ(
        await(window.presentation(R"({"action":"presentation-mac-events","waitMilliseconds":0})",
                                  std::chrono::seconds(30))),
        R"({"macControls":[],"takeback":false})");
    EXPECT_TRUE(stopService());
}

TEST_F(ControlSocketDeckTest, AnAudienceWindowOfTheAgentsProtocolGetsTheWindowsRequestsOnly) {
    // python3 as the audience window: the window's requests only.
    ASSERT_FALSE(startService("CorvaneAgentControl",
                              {"--allow-peer", "CorvaneServiceControl", python3Program().string()})
                     .empty());
    const auto agent = [&](const std::string& request) {
        return json::decode<TodoSocketResponse>(
            agentTodoCommand(socketPath, request, "presentationCommand:reply:"));
    };
    // The roles are exchanged against the test before: python3 now connects under the protocol of
    // the host app and this program under the agents'. What was refused to an agent is answered
    // here, and the agents' listing is refused.
    EXPECT_EQ(agent(R"({"action":"presentation-mac-events","waitMilliseconds":0})").data,
              R"({"macControls":[],"takeback":false})");
    EXPECT_EQ(agent(R"({"action":"presentation-list"})").error, presentationRequestInvalidSentence);
    EXPECT_TRUE(stopService());
}

// The reply of a diagram request.
struct DiagramSocketReply {
    // Empty when the reply has no diagram, which the fixture's helper reports as a failure.
    std::optional<service_protocol::Diagram> diagram;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("diagram", &DiagramSocketReply::diagram)};
    }
};

// The first page's width and height in points, as pdfinfo reads them.
std::optional<std::pair<double, double>> pdfPageSize(const fs::path& pdf) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    const process::RunResult result = process::run({"/usr/bin/pdfinfo", pdf.string()}, options);
    // The count must be exactly 1, matched with pdfinfo's column spacing and the newline, so that
    // 10 or 12 pages do not pass. A file that pdfinfo cannot read gives nullopt the same way.
    if (!result.status.succeeded() ||
        result.output.find("Pages:           1\n") == std::string::npos)
        return std::nullopt;
    const std::size_t at = result.output.find("Page size:");
    if (at == std::string::npos) return std::nullopt;
    double width = 0, height = 0;
    // A space in the format matches any run of blanks, so "Page size:       612 x 792 pts" gives
    // 612 and 792. Anything but two numbers read counts as no size.
    if (std::sscanf(result.output.c_str() + at, "Page size: %lf x %lf", &width, &height) != 2)
        return std::nullopt;
    return std::pair{width, height};
}

// A service with a deck in the `technical` theme. Each drawing starts the diagram program and
// Node, so the cases are tests of their own and run beside each other.
class ControlSocketDiagramTest : public ControlSocketTest {
  protected:
    void SetUp() override {
        // The base part comes first because it sets the home from which the deck's folder and the
        // service's environment are built.
        ControlSocketTest::SetUp();
        folder = home / "talk";
        ASSERT_FALSE(startService("CorvaneServiceControl", {"--allow-peer", "CorvaneAgentControl",
                                                            python3Program().string()})
                         .empty());
        // python3 creates the deck as an agent, so the diagram requests below can name it by its
        // folder.
        const auto created = json::decode<TodoSocketResponse>(agentTodoCommand(
            socketPath,
            R"({"action":"presentation-create","path":")" + folder.string() + R"(","title":"Q"})",
            "presentationCommand:reply:"));
        ASSERT_TRUE(created.data) << created.error.value_or("");
    }

    // The diagram a diagram request answers.
    service_protocol::Diagram diagram(const std::string& request) {
        const auto response = json::decode<TodoSocketResponse>(
            agentTodoCommand(socketPath, request, "presentationCommand:reply:"));
        EXPECT_TRUE(response.data) << response.error.value_or("");
        // When the response is a refusal, an empty object is decoded in its place, so the test
        // fails on the expectations with the refusal's text instead of on a decoding exception.
        const auto reply = json::decode<DiagramSocketReply>(response.data.value_or("{}"));
        EXPECT_TRUE(reply.diagram);
        return reply.diagram.value_or(service_protocol::Diagram{});
    }

    fs::path folder;  // the deck's
    // The expected names and colours are taken from the themes themselves, so a change of a
    // theme's colours does not break these tests.
    const core::PresentationTheme& technical = core::PresentationTheme::technical();
    const core::PresentationTheme& light = core::PresentationTheme::light();
};

TEST_F(ControlSocketDiagramTest, CheckingOnlyAnswersTheThemeAndTheProblemsAndDrawsNothing) {
    // The deck's theme, its problems, nothing drawn.
    const auto checked = diagram(R"({"action":"diagram-validate","source":"a -> b","deck":")" +
                                 folder.string() + R"("})");
    EXPECT_EQ(checked.theme, technical.name);
    EXPECT_EQ(checked.background, technical.colors.background);
    EXPECT_TRUE(checked.problems.empty());
    // Even without drawing, the check measures the smallest text; value_or(0) makes an absent
    // value fail as well.
    EXPECT_GT(checked.smallestText.value_or(0), 0);
    EXPECT_FALSE(checked.pdf || checked.svg || checked.layout || checked.labelsOnSlide);
    const auto broken =
        diagram(R"({"action":"diagram-validate","source":"a -> b\nc\nd: {\n","theme":")" +
                light.name + R"("})");
    EXPECT_EQ(broken.theme, light.name);
    ASSERT_EQ(broken.problems.size(), 1u);
    EXPECT_EQ(broken.problems[0].line, 3);
    EXPECT_EQ(broken.problems[0].column, 4);
    EXPECT_NE(broken.problems[0].message.find("maps must be terminated with }"), std::string::npos);
    EXPECT_FALSE(broken.pdf);
    EXPECT_TRUE(stopService());
}

TEST_F(ControlSocketDiagramTest, ANamedThemeWinsOverTheDecksAndAnUnknownNameIsTechnical) {
    // Deck and theme are both given; the deck's own theme is technical, so an answer in the light
    // theme shows which of the two counts.
    const auto drawn = diagram(R"({"action":"diagram-render","source":"a -> b","deck":")" +
                               folder.string() + R"(","theme":")" + light.name + R"("})");
    EXPECT_EQ(drawn.theme, light.name);
    EXPECT_EQ(drawn.background, light.colors.background);
    EXPECT_TRUE(drawn.problems.empty());
    EXPECT_EQ(drawn.layout, "dagre down");
    ASSERT_TRUE(drawn.pdf && drawn.svg && drawn.smallestText && drawn.labelsOnSlide);
    // The paths in the answer are files on this computer, so the drawing itself can be opened
    // here.
    EXPECT_TRUE(fileText(*drawn.svg).starts_with("<svg"));
    const auto page = pdfPageSize(*drawn.pdf);
    ASSERT_TRUE(page);
    // A pixel a point: the page is the diagram's size, placed into the wide deck's content area
    // at most twice its size.
    const core::PresentationArea area = light.contentArea(core::PresentationAspect::wide);
    // The tightest of three limits counts. A page of 100 by 200 points in an area of 800 by 300,
    // for instance, would give 2, 8 and 1.5, so a factor of 1.5, and a smallest text of 16 would
    // come out as 24 on the slide.
    const double scale = std::min({2.0, area.width / page->first, area.height / page->second});
    EXPECT_EQ(*drawn.labelsOnSlide, std::llround(double(*drawn.smallestText) * scale));
    EXPECT_EQ(diagram(R"({"action":"diagram-render","source":"a -> b","theme":"none such"})").theme,
              technical.name);
    EXPECT_TRUE(stopService());
}

TEST_F(ControlSocketDiagramTest, NoSourceDrawsTheEmptyDiagram) {
    // With no source, deck or theme the request is still answered: the technical theme applies and
    // the PDF has one page.
    const auto empty = diagram(R"({"action":"diagram-render"})");
    EXPECT_EQ(empty.theme, technical.name);
    EXPECT_TRUE(empty.problems.empty());
    EXPECT_TRUE(empty.pdf && pdfPageSize(*empty.pdf));
    EXPECT_TRUE(stopService());
}

TEST_F(ControlSocketDiagramTest, ADecksOwnDiagramIsDrawnIntoItsManifestUnderItsSourcesDigest) {
    const auto command = [&](const std::string& request) {
        const auto response = json::decode<TodoSocketResponse>(
            agentTodoCommand(socketPath, request, "presentationCommand:reply:"));
        EXPECT_TRUE(response.data) << response.error.value_or("");
        return json::decode<core::PresentationWireReply>(response.data.value_or("{}"));
    };
    const auto before =
        command(R"({"action":"presentation-manifest","deck":")" + folder.string() + R"("})");
    ASSERT_TRUE(before.manifest);
    // The slide is appended to the manifest text just read, so the save keeps the existing deck
    // and adds one diagram.
    const std::string deckSource = before.manifest->text + "\n---\n\n```d2\nx -> y\n```\n";
    // Encoded from a map and not pasted together as elsewhere, because the manifest's line breaks
    // and quotes have to be escaped. The base is the hash of the text read before, which ties the
    // save to that state of the deck.
    const auto saved =
        command(json::encode(std::map<std::string, std::string>{{"action", "presentation-save"},
                                                                {"deck", folder.string()},
                                                                {"base", before.manifest->textHash},
                                                                {"text", deckSource}}));
    ASSERT_TRUE(saved.manifest && saved.manifest->rendered);
    ASSERT_EQ(saved.manifest->rendered->size(), 1u);
    const auto& entry = saved.manifest->rendered->front();
    // The digest covers the source without the line break before the closing fence: "x -> y", six
    // characters.
    EXPECT_EQ(entry.key, "d2:" + sha256Hex(asBytes(std::string_view("x -> y"))));
    EXPECT_EQ(entry.smallestText, 16);
    EXPECT_TRUE(pdfPageSize(entry.file));
    EXPECT_TRUE(stopService());
}

TEST_F(ControlSocketTest, ADamagedTodoListIsLeftAsItIsAndTheRestIsServed) {
    const fs::path list = dataFolder() / "Todos/todos.json";
    fs::create_directories(list.parent_path());
    // Well-formed JSON with the expected keys but an id that is not a UUID, so the list fails on
    // its contents.
    const std::string damaged = R"({"version":1,"listID":"not a uuid","records":[],)"
                                R"("savedRevisions":{}})";
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the service starts.
    std::ofstream(list, std::ios::binary) << damaged;
    ASSERT_FALSE(startService("CorvaneServiceControl",
                              {"--allow-peer", "CorvaneAgentControl", python3Program().string()})
                     .empty());
    const auto refused =
        json::decode<TodoSocketResponse>(agentTodoCommand(socketPath, R"({"action":"list"})"));
    EXPECT_EQ(refused.error, todoUnavailableSentence);
    EXPECT_EQ(await(client().fetchSnapshot()).phase, service_protocol::ServicePhase::ready);
    EXPECT_TRUE(stopService());
    // Compared after the stop, so that a save made while the service ends would be noticed too.
    EXPECT_EQ(fileText(list), damaged);
}

TEST_F(ControlSocketTest, TheAdoptionRecordAndADeletedProgramMakeItInert) {
    ASSERT_FALSE(startService("CorvaneServiceControl", {"--background"}).empty());
    auto control = client();
    const fs::path record = dataFolder() / "helper-adoption.json";
    const std::string here = fs::canonical(programs::installPrefix()).string();
    // The folder is put into the JSON as it is, without escaping, so it must not contain quotes or
    // backslashes.
    auto recordNaming = [](const std::string& folder) {
        return R"({"appPath":")" + folder + R"(","build":"1","state":"adopted"})";
    };
    struct Case {
        const char* name;
        std::string contents;  // none written when empty
        mode_t mode;
        bool throughLink;
        std::optional<std::string> reason;
    };
    // The record naming another folder counts at mode 0600. The same contents at mode 0644, or
    // reached through a link, are ignored and give no reason. The folder is compared as text: "/."
    // at the end names the same folder and still counts as another copy.
    const Case cases[] = {
        {"no record", "", 0600, false, std::nullopt},
        {"another folder", recordNaming("/opt/Corvane"), 0600, false, "otherCopy"},
        {"this folder", recordNaming(here), 0600, false, std::nullopt},
        {"this folder spelt otherwise", recordNaming(here + "/."), 0600, false, "otherCopy"},
        {"a record others may write", recordNaming("/opt/Corvane"), 0644, false, std::nullopt},
        {"a link to a record", recordNaming("/opt/Corvane"), 0600, true, std::nullopt},
        {"not a record", R"({"appPath":"/opt/Corvane"})", 0600, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // Removing a link leaves its target, so both paths are cleared before the next case.
        fs::remove(record);
        fs::remove(home / "elsewhere.json");
        if (!c.contents.empty()) {
            const fs::path target = c.throughLink ? home / "elsewhere.json" : record;
            files::writeFileAtomically(target, std::string_view(c.contents), c.mode);
            if (c.throughLink) fs::create_symlink(target, record);
        }
        // One service process runs through all the cases, so each snapshot must reflect the record
        // as it is at that moment and not as it was at the start.
        EXPECT_EQ(await(control.fetchSnapshot()).helperInertReason, c.reason) << c.name;
    }
    ASSERT_TRUE(stopService());

    // A copy of the program whose folder is moved away while it runs (trashed).
    const fs::path copy = home / "Copy" / "libexec" / "corvane" / "corvane-service";
    fs::create_directories(copy.parent_path());
    fs::copy_file(programs::programPath(programs::Program::service), copy);
    fs::remove(record);
    ASSERT_FALSE(startService("CorvaneServiceControl", {"--background"}, copy).empty());
    fs::create_directories(home / "Trash");
    // A rename within the same file system does not disturb the running program, while its path
    // stops existing.
    fs::rename(home / "Copy", home / "Trash" / "Copy");
    // The copy is not the build's program and has just been moved, so the default filter would not
    // fit; this client takes any listener.
    auto anyListener = client([](const local_ipc::Peer&) { return true; });
    const ServiceSnapshot removed = await(anyListener.fetchSnapshot());
    EXPECT_EQ(removed.helperInertReason, "appRemoved");
    // The old location is reported, the place the program was started from, not the one in the
    // trash.
    EXPECT_EQ(removed.helperAppPath, (home / "Copy").string());
}

TEST_F(ControlSocketTest, ItIsDegradedWhileTheIdentityCannotBeSaved) {
    ASSERT_FALSE(startService("CorvaneServiceControl", {"--background"}).empty());
    auto control = client();
    const fs::path identity = dataFolder() / "host-identity.json";
    EXPECT_EQ(await(control.fetchSnapshot()).phase, ServicePhase::ready);
    // A folder in the file's place fails every save; opening an invitation needs one. A save the
    // service began before may still put the file back in between: the folder goes in again.
    const auto placed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The pass is repeated until the path is a directory. If the service puts its file back
    // between the two calls, create_directory fails, is_directory stays false and the next pass
    // removes the file again. The error_code overloads keep these expected failures from throwing.
    for (std::error_code error; !fs::is_directory(identity);) {
        fs::remove(identity, error);
        fs::create_directory(identity, error);
        ASSERT_LT(std::chrono::steady_clock::now(), placed) << error.message();
    }
    await(control.createPairingInvitation());
    // Polls every 100 ms for up to 30 s, since the phase need not have changed when the request is
    // answered. It returns the last snapshot either way, so on a timeout the expectation prints
    // the phase actually reached.
    auto phaseBecomes = [&](ServicePhase wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        ServiceSnapshot snapshot = await(control.fetchSnapshot());
        while (snapshot.phase != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            snapshot = await(control.fetchSnapshot());
        }
        return snapshot;
    };
    const ServiceSnapshot degraded = phaseBecomes(ServicePhase::degraded);
    EXPECT_EQ(degraded.phase, ServicePhase::degraded);
    EXPECT_EQ(degraded.summary, "Corvane cannot save its host identity.");
    // Removes the empty folder. From here on the test only fetches snapshots, so the return to
    // ready and the new file must come from the service saving again by itself.
    fs::remove(identity);
    EXPECT_EQ(phaseBecomes(ServicePhase::ready).phase, ServicePhase::ready);
    EXPECT_TRUE(fs::is_regular_file(identity));
    EXPECT_TRUE(stopService());
}

// An agent's communication-rule request, python3 on the socket: the reply's data.
std::string agentCommunicationRule(const fs::path& socketPath, const std::string& session) {
    // The session id is sent as plain text in the request's one argument. A refusal becomes "no
    // data", which equals neither expected answer.
    return json::decode<TodoSocketResponse>(
               agentTodoCommand(socketPath, session, "communicationRule:reply:"))
        .data.value_or("no data");
}

TEST_F(ControlSocketTest, AgentsAreToldWhetherOnlyUrgentNotificationsReachThePhones) {
    ASSERT_FALSE(startService("CorvaneServiceControl",
                              {"--allow-peer", "CorvaneAgentControl", python3Program().string()})
                     .empty());
    waitForInvitation();
    const std::string session = Uuid::random().text();
    auto control = client();
    const auto snapshot = await(control.fetchSnapshot());
    ASSERT_TRUE(snapshot.pairingToken && snapshot.publicKeyPin && snapshot.port);

    // A paired phone whose device record mutes finished agents in this session only.
    const transport::test::TestPhone phone;
    // The phone signs in with the token of the invitation, which is why the test waits for it and
    // asserts token, pin and port before using them.
    testing::signInThroughClient(static_cast<std::uint16_t>(*snapshot.port), *snapshot.publicKeyPin,
                                 *snapshot.pairingToken, phone);
    // The folder is named by the SHA-256 digest of the host's pin in hexadecimal.
    const fs::path deliveries =
        dataFolder() / "Deliveries" / sha256Hex(asBytes(*snapshot.publicKeyPin));
    fs::create_directories(deliveries);
    fs::permissions(deliveries, fs::perms::owner_all);
    {
        // The block closes the stream, so the record is complete on disk before the first rule
        // request reads it.
        std::ofstream out(deliveries / ".notification-devices");
        out << "{\"" << phone.clientID
            << R"(":{"policy":{"version":1,"enabled":true,"categories":{},"overrides":[)"
            << R"({"scope":"session","id":")" << session
            << R"(","category":"agent_finished","level":"off"}]}}})";
    }
    // The override switches finished agents off for this one session on the only paired phone, so
    // just urgent notifications would arrive. Another random session has no override and gets
    // false.
    EXPECT_EQ(agentCommunicationRule(socketPath, session), R"({"urgentOnly":true})");
    EXPECT_EQ(agentCommunicationRule(socketPath, Uuid::random().text()), R"({"urgentOnly":false})");
    // Stops the client session held under this host's pin before the fixture ends the service.
    transport_bridge::decodeOperation(CorvaneStopClientSession(snapshot.publicKeyPin->c_str()));
}

TEST_F(ControlSocketTest, ATestNotificationIsQueuedOnceForAPairedPhone) {
    ASSERT_FALSE(startService("CorvaneServiceControl").empty());
    waitForInvitation();
    auto control = client();
    const auto snapshot = await(control.fetchSnapshot());
    ASSERT_TRUE(snapshot.pairingToken && snapshot.publicKeyPin && snapshot.port);
    const transport::test::TestPhone phone;
    testing::signInThroughClient(static_cast<std::uint16_t>(*snapshot.port), *snapshot.publicKeyPin,
                                 *snapshot.pairingToken, phone);
    const fs::path deliveries =
        dataFolder() / "Deliveries" / sha256Hex(asBytes(*snapshot.publicKeyPin));
    // Counts the .json files that carry the test's source text, so other files in the folder do
    // not matter. A folder that does not exist yet counts as 0.
    auto testRecords = [&] {
        std::size_t count = 0;
        if (!fs::exists(deliveries)) return count;
        for (const auto& entry : fs::directory_iterator(deliveries))
            if (entry.path().extension() == ".json" &&
                fileText(entry.path()).find(R"("source":"corvane-test")") != std::string::npos)
                ++count;
        return count;
    };

    // The second round repeats the request for the same phone. Both are answered without an error
    // text, but a single record must exist afterwards.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto status = json::decode<host::NotificationProviderSettingsStatus>(
            await(control.testNotification(phone.clientID)));
        EXPECT_EQ(status.detail, "");
        EXPECT_FALSE(status.configured);
    }
    EXPECT_EQ(testRecords(), 1u);
    // An unknown phone is refused in the status text and not as a service error, so the answer
    // decodes as usual; the count must stay at 1.
    const auto refused = json::decode<host::NotificationProviderSettingsStatus>(
        await(control.testNotification("not-a-paired-phone")));
    EXPECT_EQ(refused.detail, "The iPhone is not paired");
    EXPECT_EQ(testRecords(), 1u);
    transport_bridge::decodeOperation(CorvaneStopClientSession(snapshot.publicKeyPin->c_str()));
}

// Starts a tmux server on `socket` running a long sleep; true when it runs.
bool startTmuxServer(const fs::path& socket) {
    // An environment of its own, with a fixed search path and home, so that the tmux server does
    // not depend on the account that runs the tests.
    process::RunOptions run;
    run.searchPath = true;
    run.environment = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
    // -f /dev/null keeps a personal tmux configuration out, and -d starts the session detached, so
    // no terminal is needed. The server goes on after this command returns and lives as long as
    // its session, at most the 600 s of the sleep.
    return process::run({"tmux", "-S", socket.string(), "-f", "/dev/null", "new-session", "-d",
                         "sleep", "600"},
                        run)
        .status.succeeded();
}

// has-session fails when no server listens on the socket, so the exit status tells whether the
// server is alive.
bool tmuxServerRuns(const fs::path& socket) {
    process::RunOptions run;
    run.searchPath = true;
    run.environment = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
    return process::run({"tmux", "-S", socket.string(), "has-session"}, run).status.succeeded();
}

TEST_F(ControlSocketTest, PreparingTheUninstallEndsTheTerminalServersOfThisUserOnly) {
    ASSERT_TRUE(startService("CorvaneServiceControl").starts_with("Corvane host listening"));
    // The servers are started by the test, not by the service, so they can be found only by where
    // their sockets lie: one in a session's folder below Terminals, one beside the control socket
    // with a name of the form t-UUID.sock. The third lies outside both places and must survive.
    const fs::path sessionFolder = dataFolder() / "Terminals" / Uuid::random().text();
    fs::create_directories(sessionFolder);
    fs::permissions(sessionFolder, fs::perms::owner_all);
    const fs::path shortSocket = home / "run/corvane" / ("t-" + Uuid::random().text() + ".sock");
    const fs::path sessionSocket = sessionFolder / "tmux.sock";
    const fs::path elsewhere = home / "elsewhere.sock";
    for (const fs::path& socket : {shortSocket, sessionSocket, elsewhere})
        ASSERT_TRUE(startTmuxServer(socket)) << socket;

    auto control = client();
    // The servers are looked at right after the answer, without polling, so the request must not
    // be answered before they have ended.
    EXPECT_EQ(refusalOf(control.prepareUninstall()), "answered");
    EXPECT_FALSE(tmuxServerRuns(shortSocket));
    EXPECT_FALSE(tmuxServerRuns(sessionSocket));
    EXPECT_TRUE(tmuxServerRuns(elsewhere));

    // The surviving server is ended here, since it is no child of this program and would outlast
    // the test and its home folder.
    process::RunOptions run;
    run.searchPath = true;
    run.environment = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
    process::run({"tmux", "-S", elsewhere.string(), "kill-server"}, run);
}

// The service with this program as the host app and python3 as an agent, whose processes flood
// the control socket.
class ControlSocketFloodTest : public ControlSocketTest {
  protected:
    void SetUp() override {
        ControlSocketTest::SetUp();
        // AddressSanitizer keeps the memory a program frees resident in its quarantine (256 MiB
        // by default); without one the service's resident size counts only what it holds.
        const char* options = std::getenv("ASAN_OPTIONS");
        // An entry in extraEnvironment replaces the inherited variable, so the options already set
        // are copied in front. With "detect_leaks=0" the result is
        // "detect_leaks=0:quarantine_size_mb=0"; the later option counts if both name the same
        // thing. It has to be set before startService.
        extraEnvironment.push_back(
            "ASAN_OPTIONS=" + (options ? std::string(options) + ":" : std::string()) +
            "quarantine_size_mb=0");
        // The helper program that opens the flood connections is admitted as an agent, so its
        // connections take the places agents share.
        ASSERT_TRUE(startService("CorvaneServiceControl",
                                 {"--allow-peer", "CorvaneAgentControl",
                                  testing_support::SocketHolders::program().string()})
                        .starts_with("Corvane host listening"));
    }

    std::string servicePid() const { return std::to_string(service->pid()); }

    // The host app's largest request: a snapshot request padded with white space to the largest
    // frame. True when it is answered with the snapshot.
    void expectTheLargestRequestAnswered() {
        std::string request = R"({"selector":"fetchSnapshotWithReply:","arguments":[])";
        // The opening text has no closing brace yet. Filling with spaces up to one byte below the
        // limit and adding the brace gives a body of exactly maxFrameBytes that is still valid
        // JSON.
        request.append(local_ipc::maxFrameBytes - request.size() - 1, ' ');
        request.push_back('}');
        // Sent through exchange and not through the client, which would encode a request of its
        // own without the padding. The time limit turns a hanging service into a failure.
        const SecureBuffer reply = await(withTimeout(
            local_ipc::exchange(
                socketPath,
                local_ipc::acceptExecutables({programs::programPath(programs::Program::service)}),
                SecureBuffer(asBytes(request))),
            std::chrono::seconds(30)));
        const local_ipc::Response response = local_ipc::decodeResponse(reply.view());
        ASSERT_TRUE(response.data) << response.error.value_or("");
        EXPECT_EQ(json::decode<ServiceSnapshot>(*response.data).helperAppPath,
                  programs::installPrefix().string());
    }
};

// Connections that only name a frame's length cost the service nothing until the bytes arrive,
// and a whole frame of the largest size is still read and answered.
TEST_F(ControlSocketFloodTest, FrameLengthsWithoutTheirBytesHoldNoMemory) {
    auto control = client();
    // One request is answered before the measurement, so memory the service takes for its first
    // connection counts as idle and not as the flood's.
    await(control.fetchSnapshot());
    const std::size_t idle = testing_support::residentBytes(servicePid());
    // Sets the recorded peak back, so that a higher peak during the start does not count against
    // the flood.
    testing_support::resetPeakResident(servicePid());
    {
        // The header alone, in big-endian order: 0x01000000 is 16,777,216 bytes, or 16 MiB.
        const std::uint8_t sixteenMiB[] = {0x01, 0x00, 0x00, 0x00};
        // 16 processes with 4 connections each make 64 connections. Buffers reserved on the word
        // of the header would come to 1 GiB, far above the 64 MiB allowed below.
        testing_support::SocketHolders holders(socketPath, 16, 4, ByteView(sixteenMiB));
        // The service reads the connections in turn: this one is answered after every header.
        await(control.fetchSnapshot());
        // Measured while the holders still exist. The end of the block closes their connections,
        // so the largest request afterwards meets a service without a flood.
        const std::size_t peak = testing_support::peakResidentBytes(servicePid());
        RecordProperty("idleResidentMiB", std::to_string(idle >> 20));
        RecordProperty("floodPeakResidentMiB", std::to_string(peak >> 20));
        EXPECT_LE(peak, idle + (64u << 20))
            << "idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
    }

    expectTheLargestRequestAnswered();
}

// Agent connections on every shared place, each naming the largest frame and sending half of it
// and a byte, hold no more memory in all than the shared limit for requests still arriving, from
// their first byte until the service drops them at the request limit; and the host app's largest
// request is answered beside such a flood.
// In a suite of its own, beside the other floods, each of its tests a CTest test of its own: each
// sends about 450 MiB.
using ControlSocketHalfSentFloodTest = ControlSocketFloodTest;

TEST_F(ControlSocketHalfSentFloodTest, HalfSentFramesHoldNoMoreThanTheSharedLimit) {
    auto control = client();
    await(control.fetchSnapshot());
    const std::size_t idle = testing_support::residentBytes(servicePid());
    testing_support::resetPeakResident(servicePid());
    const std::uint8_t sixteenMiB[] = {0x01, 0x00, 0x00, 0x00};
    const std::size_t halfAndAByte = (8u << 20) + 1;
    {
        // 7 processes with 8 connections each make 56 connections, and 56 times 8,388,609 bytes is
        // about 448 MiB. Held in full it would be several times the upper bound below.
        testing_support::SocketHolders holders(socketPath, 7, 8, ByteView(sixteenMiB),
                                               halfAndAByte);
        // Without this wait the peak could be read before the data has reached the service.
        holders.waitUntilSent();
        const std::size_t peak = testing_support::peakResidentBytes(servicePid());
        RecordProperty("idleResidentMiB", std::to_string(idle >> 20));
        RecordProperty("halfSentFloodPeakResidentMiB", std::to_string(peak >> 20));
        // The lower bound guards the test itself: if the service had taken in little or nothing of
        // the flood, the upper bound alone would pass without proving anything.
        EXPECT_GE(peak, idle + (48u << 20)) << "the flood was not read";
        EXPECT_LE(peak, idle + 100'000'000)
            << "idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
    }
}

TEST_F(ControlSocketHalfSentFloodTest, TheHostAppsLargestRequestIsAnsweredBesideAHalfSentFlood) {
    auto control = client();
    await(control.fetchSnapshot());
    const std::uint8_t sixteenMiB[] = {0x01, 0x00, 0x00, 0x00};
    const std::size_t halfAndAByte = (8u << 20) + 1;
    // The host app's request arrives while the service reads the flood.
    testing_support::SocketHolders holders(socketPath, 7, 8, ByteView(sixteenMiB), halfAndAByte);
    expectTheLargestRequestAnswered();
}

// Silent agent connections, all from one process or shared by many, leave the host app its
// requests, and one agent process leaves the other agents theirs; once every shared place is
// taken, another agent is told the service is busy.
TEST_F(ControlSocketFloodTest, SilentAgentConnectionsLeaveTheHostAppAndOtherAgentsIn) {
    auto control = client();
    struct Flood {
        int processes;
        int connectionsEach;
        bool otherAgentsGetIn;
    };
    // Both floods open 64 connections and differ in how they are spread. One process with all 64
    // must not take every place from the others; 16 processes with 4 each fill the shared places,
    // and another agent is turned away.
    for (const Flood& flood : {Flood{1, 64, true}, Flood{16, 4, false}}) {
        SCOPED_TRACE(::testing::Message() << flood.processes << " processes");
        testing_support::SocketHolders holders(socketPath, flood.processes, flood.connectionsEach);
        const auto asked = std::chrono::steady_clock::now();
        // The host app has to be answered in both cases, also when the agents' places are full.
        EXPECT_NO_THROW(await(control.fetchSnapshot()));
        const auto answeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        RecordProperty("answeredAfterMsWith" + std::to_string(flood.processes) + "Processes",
                       std::to_string(answeredAfter.count()));
        // Another agent is served, or told the service is busy while every shared place is
        // taken.
        process::RunOptions options;
        options.environment = serviceEnvironment();
        // The terminal program acts as the other agent. It runs in the service's environment, so
        // it looks for the socket in the same temporary home.
        const auto devices = process::run(
            {programs::programPath(programs::Program::terminal).string(), "devices"}, options);
        // The full case must end with exit code 1 and the busy sentence as the whole error output,
        // not with a hang or a general connection error.
        EXPECT_EQ(devices.status.exitCode, flood.otherAgentsGetIn ? 0 : 1) << devices.errorOutput;
        EXPECT_EQ(devices.errorOutput, flood.otherAgentsGetIn
                                           ? std::string()
                                           : std::string(service_protocol::busySentence) + "\n");
    }
}

// A fake updater standing in for the real one, which needs a feed server: it appends its
// arguments to "calls" beside the Corvane folder and finds an update ("probe-exit" 0); for an
// installation it announces the download and appends the answer it reads to "answers".
constexpr const char* fakeUpdater = R"sh(#!/bin/sh
state=$(dirname "$1")
echo "$*" >> "$state/calls"
case "$4" in
--probe) exit 0 ;;
--check-immediately)
  echo "CORVANE_UPDATE_DOWNLOADED"
  IFS= read -r answer || exit 9
  echo "$answer" >> "$state/answers"
  [ "$answer" = INSTALL ] || exit 9
  exit 0 ;;
esac
exit 1
)sh";

// A fake of the app the service starts after an installation: it writes its arguments to
// "finished" beside the Corvane folder.
constexpr const char* fakeApp = R"sh(#!/bin/sh
echo "$*" > "$(dirname "$0")/../../finished"
)sh";

// Another process turning automatic updates on, as the host app's choice does: the defaults
// file replaced, then the preference notification posted.
constexpr const char* chooseAutomaticUpdates = R"(
import json, os, sys
config, notify = sys.argv[1:3]
os.makedirs(config, exist_ok=True)
with open(os.path.join(config, "defaults.json.new"), "w") as out:
    json.dump({"automaticUpdatesChoice": 1}, out)
os.replace(os.path.join(config, "defaults.json.new"), os.path.join(config, "defaults.json"))
with open(os.path.join(notify, "net.halberk.corvane.updates.preferences"), "w"):
    pass
)";

// The service running from an installed Corvane folder ($HOME/Applications/Corvane, the
// program a hard link of the build's) as the background service, with a fake updater and app.
class InstalledServiceTest : public ControlSocketTest {
  protected:
    void SetUp() override {
        ControlSocketTest::SetUp();
        // The folder lies below the HOME given to the service. Everything made here has to exist
        // before start(), which the tests call themselves.
        app = home / "Applications/Corvane";
        for (const char* folder : {"bin", "libexec/corvane", "share/corvane"})
            fs::create_directories(app / folder);
        program = programs::programPath(programs::Program::service, app);
        std::error_code linked;
        // A hard link fails when the build lies on another file system than /tmp; a copy then
        // serves the same purpose.
        fs::create_hard_link(programs::programPath(programs::Program::service), program, linked);
        if (linked) fs::copy_file(programs::programPath(programs::Program::service), program);
        // The updater gets the app folder as its first argument and the mode as its fourth, so its
        // "calls" and "answers" files land in the Applications folder. After announcing the
        // download it blocks on reading a line, which lets the tests see how long the service
        // holds its answer back.
        writeScript(updates::AppUpdates::updaterPath(app), fakeUpdater);
        // The script goes two folders up from its own place, from Corvane/bin to Applications, and
        // writes "finished" there.
        writeScript(programs::programPath(programs::Program::app, app), fakeApp);
        // The service runs the updater only for a build whose channel names a feed; the fake
        // updater never reads it.
        std::ofstream(app / "share/corvane/info.json")
            << R"({"CFBundleVersion":"7","CorvaneUpdateChannel":"stable"})";
        extraEnvironment.push_back("CORVANE_UPDATER_FEED_URL=https://127.0.0.1:9/feed.json");
        fs::create_directories(home / ".config/Corvane");
        // Automatic updates start switched off: the choice 2 stands for off here, and the first
        // test changes it to 1 for on.
        std::ofstream(home / ".config/Corvane/defaults.json") << R"({"automaticUpdatesChoice":2})";
    }

    static void writeScript(const fs::path& path, const char* text) {
        // The temporary stream closes at the end of the statement. That has to happen before the
        // script is run, because Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms(0755));
    }

    std::string start() { return startService("CorvaneServiceControl", {"--background"}, program); }
    CorvaneServiceClient installedClient() {
        // The service runs from the installed folder here, so the client is told to accept the
        // program at that path.
        return client(local_ipc::acceptExecutables({program}));
    }

    // A file that does not exist gives an empty list, so it can be compared before anything has
    // been written.
    std::vector<std::string> lines(const fs::path& path) const {
        std::ifstream in(path);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }
    // Waits until `done` holds; the updater and the app are real processes, so this takes real
    // time, and the limit is only a safety net.
    static bool eventually(const std::function<bool()>& done) {
        // The condition is tested before the deadline in each pass, so it is tried at least once
        // and a success is not lost to a late look at the clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    updates::UpdateStatus status() const {
        // Read from the files in the data folder and not over the socket, so it shows what another
        // program would see of the update's progress.
        return updates::readStatus(dataFolder() / "update-status.json",
                                   dataFolder() / "update.lock", std::nullopt);
    }
    // The line the fake updater writes for one run: its arguments joined by spaces, that is the
    // app folder, the user agent's name and then the mode.
    std::string call(std::string_view mode) const {
        return app.string() + " --user-agent-name Corvane " + std::string(mode);
    }

    fs::path apps() const { return home / "Applications"; }
    fs::path app;  // $HOME/Applications/Corvane
    fs::path program;
};

TEST_F(InstalledServiceTest, TurningAutomaticUpdatesOnElsewhereMakesItCheckAndInstall) {
    ASSERT_TRUE(start().starts_with("Corvane host listening"));
    // Off: the engine started without scheduling a check.
    EXPECT_FALSE(fs::exists(apps() / "calls"));

    process::RunOptions run;
    run.searchPath = true;
    run.environment = process::currentEnvironment();
    // The script replaces the defaults file before it posts the notification, so the service finds
    // the new choice when it looks. It does not create the notify folder, which must exist by now;
    // that is why the service is started first.
    ASSERT_TRUE(
        process::run({"python3", "-c", chooseAutomaticUpdates, (home / ".config/Corvane").string(),
                      (home / "run/corvane/notify").string()},
                     run)
            .status.succeeded());
    // "finished" is the last trace of an update, so once it exists the calls and answers written
    // before it can be compared.
    ASSERT_TRUE(eventually([&] { return fs::exists(apps() / "finished"); }));
    EXPECT_EQ(lines(apps() / "calls"),
              (std::vector<std::string>{call("--probe"), call("--check-immediately")}));
    EXPECT_EQ(lines(apps() / "answers"), std::vector<std::string>{"INSTALL"});
    // The shell creates the file before echo writes into it, so it can exist while still empty;
    // hence a second wait, for its contents.
    EXPECT_TRUE(eventually([&] {
        return lines(apps() / "finished") == std::vector<std::string>{"--finish-background-update"};
    }));
}

TEST_F(InstalledServiceTest, TheOwnersRequestsCheckOnlyOrInstallEvenWithAutomaticUpdatesOff) {
    ASSERT_TRUE(start().starts_with("Corvane host listening"));
    auto control = installedClient();
    EXPECT_EQ(refusalOf(control.requestAppUpdate(false)), "answered");
    // The request is answered before the updater has run. Waiting for a recorded check with
    // nothing at work keeps the second request from overlapping the first.
    ASSERT_TRUE(eventually([&] {
        const updates::UpdateStatus now = status();
        return now.lastCheck && !now.working;
    }));
    EXPECT_EQ(lines(apps() / "calls"), std::vector<std::string>{call("--probe")});

    EXPECT_EQ(refusalOf(control.requestAppUpdate(true)), "answered");
    ASSERT_TRUE(eventually([&] { return fs::exists(apps() / "finished"); }));
    // The installing request looks for an update once more before it installs. The mode carries
    // --interactive here, unlike the installation that automatic updates started.
    EXPECT_EQ(lines(apps() / "calls"),
              (std::vector<std::string>{call("--probe"), call("--probe"),
                                        call("--check-immediately --interactive")}));
    EXPECT_EQ(lines(apps() / "answers"), std::vector<std::string>{"INSTALL"});
}

TEST_F(InstalledServiceTest, AConnectedPhoneHoldsTheInstallationBackUntilItLeaves) {
    ASSERT_TRUE(start().starts_with("Corvane host listening"));
    auto control = installedClient();
    const service_protocol::ServiceSnapshot invitation = await(control.createPairingInvitation());
    ASSERT_TRUE(invitation.pairingToken && invitation.publicKeyPin && invitation.port);
    transport::test::TestPhone phone;
    auto connection = transport::test::dialHost(static_cast<std::uint16_t>(*invitation.port));
    ASSERT_TRUE(connection);
    // The first request on the connection signs the phone in with the invitation's token. The
    // connection object stays open afterwards, and it is this open connection that counts as a
    // phone using the computer.
    const std::string reply = transport::test::sendFirstRequest(
        *connection,
        phone.request(*invitation.publicKeyPin, transport::test::nonceAt(transport::test::unixMs()),
                      *invitation.pairingToken));
    ASSERT_NE(reply.find("\"authenticate-ok\""), std::string::npos) << reply;

    EXPECT_EQ(refusalOf(control.requestAppUpdate(true)), "answered");
    ASSERT_TRUE(eventually([&] {
        return status().message ==
               "Update downloaded. Waiting until no Corvane terminals or iPhones are using this "
               "computer.";
    }));
    // The updater has announced its download and waits for an answer. No answers file yet means
    // the service has neither allowed nor declined the installation.
    EXPECT_FALSE(fs::exists(apps() / "answers"));

    // Closing the phone's connection is the only change made here, so the INSTALL that follows
    // must have been released by it, without a new request from the host app.
    connection->close(0, "client disconnected");
    ASSERT_TRUE(eventually([&] { return fs::exists(apps() / "finished"); }));
    EXPECT_EQ(lines(apps() / "answers"), std::vector<std::string>{"INSTALL"});
}

}  // namespace
}  // namespace corvane::service
