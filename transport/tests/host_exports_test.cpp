// The host control exports driven as the app side drives them, through the C functions, with
// test phones signing in over real QUIC on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/host_exports.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/server.hpp"
#include "test_client.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using test::TestPhone;

// The members of a result envelope that these exports fill.
struct Reply {
    bool ok = false;
    std::string error;
    std::string errorCode;
    // Absent from some replies, such as those that only report success or an error, so a test
    // checks it before reading through it unless it already relies on a running host.
    std::optional<HostStatus> host;
    // Three states matter here: absent when the export says nothing about an update, false when
    // sealing was refused, true when it was done.
    std::optional<bool> appUpdateReady;
    Bytes identity;

    static constexpr auto jsonFields() {
        using S = Reply;
        return std::tuple{json::field("ok", &S::ok),
                          json::field("error", &S::error, json::omitEmpty),
                          json::field("errorCode", &S::errorCode, json::omitEmpty),
                          json::field("host", &S::host),
                          json::field("appUpdateReady", &S::appUpdateReady),
                          json::field("identity", &S::identity, json::omitEmpty)};
    }
};

// The text of a result, which is freed.
std::string takeHostResult(char* result) {
    // EXPECT records the failure but does not leave the function, so the null check below is still
    // needed before the pointer is read.
    EXPECT_NE(result, nullptr);
    if (result == nullptr) return {};
    // The length comes from the library, not from a terminator. It must be asked for, and the
    // bytes copied, before the result is freed.
    std::string text(result, static_cast<std::size_t>(CorvaneResultLength(result)));
    CorvaneFreeResult(result);
    return text;
}

// Frees `result` through takeHostResult, so a pointer may be handed in once and not used
// afterwards.
Reply decodeReply(char* result) {
    return json::decode<Reply>(takeHostResult(result));
}

// The result is the bare record, not an envelope, so it is kept as text and does not go through
// decodeReply.
std::string newIdentity() {
    return takeHostResult(CorvaneGenerateHostIdentity());
}

// Starts the host with `identity` as the app side does; the decoded result.
Reply startHost(const std::string& identity, std::int32_t minimumCompatibility = 0,
                const char* uploadFolder = nullptr, std::int32_t port = 0) {
    // The identity travels as pointer and length. The default port 0 lets the system pick a free
    // one, so tests read the real port from the status.
    return decodeReply(CorvaneStartHost(reinterpret_cast<const uint8_t*>(identity.data()),
                                        static_cast<int32_t>(identity.size()), port, 1,
                                        uploadFolder, nullptr, minimumCompatibility));
}

// For use only while a host should be running: a failed reply fails the test, yet an empty status
// is returned so that the caller can go on. Tests that expect no host call CorvaneHostStatus
// themselves.
HostStatus hostStatus() {
    Reply reply = decodeReply(CorvaneHostStatus());
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.host.value_or(HostStatus{});
}

// Makes missing parent folders first, because an ofstream does not. The temporary stream is closed
// at the end of its statement, so the text is in the file when this returns.
void writeFileText(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A file that is missing reads as an empty string, so comparing with a non-empty text also proves
// that the file exists.
std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EarlierDiagnostics, AreTakenOverWithoutReplacingAndTheirFolderGoesOnceEmpty) {
    namespace fs = std::filesystem;
    // The process ID keeps test processes that run at the same time out of each other's folders.
    const fs::path root =
        fs::temp_directory_path() / ("corvane-earlier-diagnostics-" + std::to_string(::getpid()));
    const fs::path earlier = root / "config" / "Diagnostics";
    const fs::path folder = root / "data" / "Diagnostics";

    // Nothing earlier: nothing is made.
    adoptEarlierDiagnostics(earlier, folder);
    EXPECT_FALSE(fs::exists(folder));

    // Into a folder that does not exist yet: everything moves and the old folder goes.
    writeFileText(earlier / "telemetry.jsonl", "old samples");
    writeFileText(earlier / "problem-1.json", "first report");
    adoptEarlierDiagnostics(earlier, folder);
    EXPECT_EQ(readFileText(folder / "telemetry.jsonl"), "old samples");
    EXPECT_EQ(readFileText(folder / "problem-1.json"), "first report");
    EXPECT_FALSE(fs::exists(earlier));

    // A name already taken keeps the newer file, and the older one stays where it was until
    // nothing is left there.
    writeFileText(earlier / "telemetry.jsonl", "older samples");
    writeFileText(earlier / "problem-2.json", "second report");
    adoptEarlierDiagnostics(earlier, folder);
    EXPECT_EQ(readFileText(folder / "telemetry.jsonl"), "old samples");
    EXPECT_EQ(readFileText(folder / "problem-2.json"), "second report");
    EXPECT_EQ(readFileText(earlier / "telemetry.jsonl"), "older samples");
    EXPECT_FALSE(fs::exists(earlier / "problem-2.json"));
    // With the leftover gone the earlier folder is empty, and the next call has nothing to move.
    // It must still remove the folder and leave the adopted file alone.
    fs::remove(earlier / "telemetry.jsonl");
    adoptEarlierDiagnostics(earlier, folder);
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_EQ(readFileText(folder / "telemetry.jsonl"), "old samples");
    fs::remove_all(root);
}

// Gives each test its own configuration and data folders by pointing the two XDG variables at
// them, and ends any host the test left running. The exports act on one host per process, so a
// host that outlived its test would make the next start fail as already running.
class HostExportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        configFolder_ = std::filesystem::temp_directory_path() /
                        ("corvane-host-exports-" + std::to_string(::getpid()));
        // Lies inside the configuration folder, so the single remove_all in TearDown clears both.
        dataFolder_ = configFolder_ / "data";
        for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", configFolder_},
                                           std::pair{"XDG_DATA_HOME", dataFolder_}}) {
            const char* previous = ::getenv(name);
            // The old value is copied into a string before setenv runs, since setenv may
            // invalidate the pointer from getenv. An unset variable is kept as nullopt, which is
            // not the same as one set to an empty text.
            previous_.emplace_back(name,
                                   previous ? std::optional<std::string>(previous) : std::nullopt);
            ::setenv(name, folder.c_str(), 1);
        }
    }
    void TearDown() override {
        // Comes first, so that the host is stopped before its folders are deleted. Stopping
        // succeeds without a host too, so tests that started none, or stopped theirs, need no
        // special case.
        takeHostResult(CorvaneStopHost());
        for (const auto& [name, previous] : previous_) {
            // A variable that was unset before is unset again; setting it to an empty text would
            // leave the environment changed.
            if (previous)
                ::setenv(name.c_str(), previous->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::filesystem::remove_all(configFolder_);
    }

    // Starts a host from a new identity; its status.
    HostStatus start() {
        Reply reply = startHost(newIdentity());
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.host.value_or(HostStatus{});
    }

    // Opens an invitation through the export; its token.
    static std::string invite() {
        Reply reply = decodeReply(CorvaneCreatePairingInvitation());
        EXPECT_TRUE(reply.ok) << reply.error;
        // A reply without a host gives an empty token, which signIn passes on just as it does when
        // no token is given.
        return reply.host ? reply.host->invitationToken : std::string();
    }

    // Signs `phone` in on a new connection and does what the app side does while it waits:
    // waits for the status to change, exports the record, checks that it holds the phone and
    // acknowledges the revision with `saved`. The host's reply to the phone.
    static std::string signIn(const TestPhone& phone, std::shared_ptr<quic::Connection>& connection,
                              const std::string& token = {}, int32_t stored = 1) {
        // Read before dialing, because the revision in it is the baseline for noticing the
        // sign-in. Anything that raises the revision, such as an invitation, must be finished by
        // now.
        const HostStatus before = hostStatus();
        connection = test::dialHost(static_cast<std::uint16_t>(before.port));
        // This text differs from the empty reply of a refused sign-in, so a failed dial cannot
        // pass for a refusal.
        if (!connection) return "no connection";
        const std::string request =
            phone.request(before.publicKeyPin, test::nonceAt(test::unixMs()), token);
        // The request runs on its own thread because the host's answer depends on the
        // acknowledgment made further down; waiting for it here would block both sides. The lambda
        // borrows `request` and `connection`. The future is declared after `request`, so on every
        // way out it is destroyed first, which waits for the thread.
        auto reply = std::async(std::launch::async,
                                [&] { return test::sendFirstRequest(*connection, request); });
        HostStatus now = before;
        // At most 20 waits of 500 ms, about ten seconds. The revision decides, not the end of a
        // wait: a signal still pending from an earlier change, such as opening the invitation, can
        // end the first wait before the phone has signed in.
        for (int i = 0; i < 20 && now.identityRevision == before.identityRevision; ++i) {
            takeHostResult(CorvaneWaitHostStatusChange(500));
            now = hostStatus();
        }
        // Catches both a loop that ran out, where the revision is unchanged, and a sign-in that
        // raised it more than once.
        EXPECT_EQ(now.identityRevision, before.identityRevision + 1);
        Reply exported = decodeReply(CorvaneExportHostIdentity());
        EXPECT_TRUE(exported.ok) << exported.error;
        const Identity record = parseIdentity(asText(exported.identity));
        // The phone is already in the exported record before the acknowledgment, since this is the
        // record that the app side has to store.
        EXPECT_TRUE(std::any_of(record.clients.begin(), record.clients.end(),
                                [&](const AuthorizedClient& c) { return c.id == phone.clientID; }));
        // Names the revision just seen. `stored` is 1 for saved, 0 for a failed store and 2 for a
        // full disk. The call itself is expected to succeed for all three; the outcome shows on
        // the phone's connection.
        EXPECT_TRUE(decodeReply(CorvaneAcknowledgeHostIdentity(now.identityRevision, stored)).ok);
        return reply.get();
    }

    // Waits until the status shows the phone with `connected`.
    static bool awaitConnected(const std::string& clientID, bool connected) {
        // Up to 40 waits of 250 ms, about ten seconds, with the status read before each wait so
        // that a state already reached returns at once.
        for (int i = 0; i < 40; ++i) {
            // Binding to a member of the returned temporary keeps the whole status alive for the
            // loop. The phone must be listed even when `connected` is false: one missing from the
            // list does not count as disconnected.
            for (const AuthorizedClientStatus& client : hostStatus().clients)
                if (client.id == clientID && client.connected == connected) return true;
            takeHostResult(CorvaneWaitHostStatusChange(250));
        }
        return false;
    }

    std::filesystem::path configFolder_;
    std::filesystem::path dataFolder_;
    // The variables as SetUp found them, with nullopt for one that was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

TEST(HostIdentityExport, TheGeneratedIdentityIsTheRecordItselfNotAnEnvelope) {
    const std::string text = newIdentity();
    const Identity identity = parseIdentity(text);
    EXPECT_EQ(identity.version, 2);
    EXPECT_EQ(identity.publicKeyPin.size(), 43u);
    // An envelope would carry "ok" at its root. Its absence means the text can be handed back to
    // CorvaneStartHost as it is.
    EXPECT_FALSE(json::Document::parse(text).root().find("ok"));
}

TEST(HostStatusWait, TheLimitIsTheTimeoutFromOneToFiveThousandMillisecondsElseFiveSeconds) {
    // Both ends of the range are tried with the values just outside. Those outside are not moved
    // to the nearest end: -1 gives 5000 ms, not 1 ms.
    const std::pair<std::int32_t, std::chrono::milliseconds> cases[] = {
        {1, 1ms},     {250, 250ms},   {5000, 5000ms},      {0, 5000ms},
        {-1, 5000ms}, {5001, 5000ms}, {INT32_MIN, 5000ms}, {INT32_MAX, 5000ms}};
    for (const auto& [timeout, limit] : cases)
        EXPECT_EQ(statusWaitLimit(timeout), limit) << timeout;
}

TEST_F(HostExportsTest, WithoutAHostOnlyTheStopSucceeds) {
    // The revoke case passes null on purpose: the missing host must be reported, not the bad
    // argument.
    const std::pair<const char*, std::function<char*()>> exports[] = {
        {"status", [] { return CorvaneHostStatus(); }},
        {"prepare", [] { return CorvanePrepareHostAppUpdate(); }},
        {"stop preserving", [] { return CorvaneStopHostPreservingIdentity(); }},
        {"wait", [] { return CorvaneWaitHostStatusChange(1); }},
        {"export", [] { return CorvaneExportHostIdentity(); }},
        {"acknowledge", [] { return CorvaneAcknowledgeHostIdentity(1, 1); }},
        {"invite", [] { return CorvaneCreatePairingInvitation(); }},
        {"cancel", [] { return CorvaneCancelPairingInvitation(); }},
        {"reset", [] { return CorvaneResetAuthenticationReplayState(); }},
        {"revoke", [] { return CorvaneRevokeAuthorizedClient(nullptr); }},
    };
    // The whole text is compared, so an extra member in the envelope would fail as well.
    for (const auto& [name, call] : exports)
        EXPECT_EQ(takeHostResult(call()),
                  R"({"ok":false,"error":"The Corvane host session is not running"})")
            << name;
    EXPECT_EQ(takeHostResult(CorvaneStopHost()), R"({"ok":true})");
}

TEST_F(HostExportsTest, StartUsesTheLibrarySettingsAndASecondStartLeavesTheFirstHostRunning) {
    // Diagnostics that an earlier version kept in the configuration folder.
    const std::filesystem::path earlierDiagnostics = configFolder_ / "Corvane" / "Diagnostics";
    // Written before the start, because the host start is what takes these files over into the
    // data folder.
    writeFileText(earlierDiagnostics / "telemetry.jsonl", "{}\n");
    const std::string identity = newIdentity();
    Reply started = startHost(identity, -7);
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(started.host);
    EXPECT_TRUE(started.host->running);
    EXPECT_GT(started.host->port, 0);
    EXPECT_EQ(started.host->publicKeyPin, parseIdentity(identity).publicKeyPin);
    // A new host begins at revision 1, the value from which the other tests count their changes.
    EXPECT_EQ(started.host->identityRevision, 1u);
    EXPECT_FALSE(started.host->invitationAvailable);

    const std::shared_ptr<Server> first = currentHost();
    // A reference into the server, valid because `first` shares ownership of it for the rest of
    // the test.
    const ServerOptions& options = first->options();
    EXPECT_EQ(options.minimumClientCompatibility, 0);  // raised from -7
    EXPECT_FALSE(options.enableFileUploads);           // no upload folder given
    EXPECT_TRUE(options.allowDebugAuthentication);
    EXPECT_EQ(options.debugClientID, debugClientID);
    EXPECT_EQ(options.debugClientName, debugClientName);
    const std::filesystem::path diagnostics = dataFolder_ / "Corvane" / "Diagnostics";
    EXPECT_EQ(options.diagnosticsDirectory, diagnostics.string());
    EXPECT_EQ(readFileText(diagnostics / "telemetry.jsonl"), "{}\n");
    EXPECT_FALSE(std::filesystem::exists(earlierDiagnostics));
    EXPECT_EQ(options.hostVersion, "");

    // The null identity would be refused by itself. Getting the other error shows that the running
    // host is checked for before the arguments are.
    EXPECT_EQ(takeHostResult(CorvaneStartHost(nullptr, 0, 0, 0, nullptr, nullptr, 0)),
              R"({"ok":false,"error":"The Corvane host session is already running"})");
    EXPECT_EQ(currentHost(), first);
    const HostStatus after = hostStatus();
    EXPECT_EQ(after.port, started.host->port);
    EXPECT_EQ(after.publicKeyPin, started.host->publicKeyPin);
    EXPECT_FALSE(first->closing());
}

TEST_F(HostExportsTest, RefusedStartsLeaveNoHost) {
    const std::string identity = newIdentity();
    // An upload folder below a plain file cannot be made.
    const std::filesystem::path blocker = configFolder_ / "not-a-folder";
    // SetUp only names the folder. It has to exist before the blocking file can be written into
    // it.
    std::filesystem::create_directories(configFolder_);
    { std::ofstream(blocker) << "x"; }
    const std::string blockedUploads = (blocker / "FileUploads").string();
    const char* uploads = blockedUploads.c_str();
    struct Case {
        const char* name;
        std::function<char*()> call;
        std::string error;
    } cases[] = {
        {"negative length",
         [&] {
             // The pointer is good, so the negative length is the only thing wrong with this call.
             return CorvaneStartHost(reinterpret_cast<const uint8_t*>(identity.data()), -1, 0, 0,
                                     nullptr, nullptr, 0);
         },
         "The request is invalid"},
        {"not an identity",
         [] {
             // Well-formed JSON of two bytes that holds none of a record's members, so parsing
             // succeeds and the identity check has to refuse it.
             return CorvaneStartHost(reinterpret_cast<const uint8_t*>("{}"), 2, 0, 0, nullptr,
                                     nullptr, 0);
         },
         "host identity is invalid"},
        {"null identity", [] { return CorvaneStartHost(nullptr, 5, 0, 0, nullptr, nullptr, 0); },
         "host identity is invalid"},
        {"upload folder",
         [&] {
             return CorvaneStartHost(reinterpret_cast<const uint8_t*>(identity.data()),
                                     static_cast<int32_t>(identity.size()), 0, 0, uploads, nullptr,
                                     0);
         },
         "file upload directory unavailable: Not a directory"},
        {"port above 65535",
         [&] {
             // 65536 + 4000 is 69536, which cut to 16 bits would be 4000, a usable port. The start
             // must therefore fail on the full value instead of listening on the wrong port.
             return CorvaneStartHost(reinterpret_cast<const uint8_t*>(identity.data()),
                                     static_cast<int32_t>(identity.size()), 65536 + 4000, 0,
                                     nullptr, nullptr, 0);
         },
         "session UDP listener could not start"},
    };
    for (const Case& c : cases) {
        Reply reply = decodeReply(c.call());
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.error, c.error) << c.name;
        // Each refusal must leave nothing behind, or the next case would be answered with "already
        // running" instead of its own error.
        EXPECT_FALSE(decodeReply(CorvaneHostStatus()).ok) << c.name;
    }
    // An empty upload folder means no upload server, as a null one does.
    EXPECT_TRUE(startHost(identity, 0, "").ok);
}

TEST_F(HostExportsTest, InvitationsShowInTheStatusAndEachChangeRaisesTheRevisionOnce) {
    start();
    const std::int64_t now = test::unixMs() / 1000;
    Reply created = decodeReply(CorvaneCreatePairingInvitation());
    ASSERT_TRUE(created.host);
    EXPECT_TRUE(created.host->invitationAvailable);
    EXPECT_TRUE(validInvitationToken(created.host->invitationToken));
    // An invitation lasts 600 seconds. The tolerance of 2 covers the clock moving on between
    // reading `now` and creating it, and the rounding to whole seconds.
    EXPECT_NEAR(static_cast<double>(created.host->invitationExpiresUnix),
                static_cast<double>(now + 600), 2);
    EXPECT_EQ(created.host->identityRevision, 2u);

    // Replacing an open invitation drops the old token and makes a new one, yet counts as one
    // change: the revision goes from 2 to 3, not to 4.
    Reply replaced = decodeReply(CorvaneCreatePairingInvitation());
    ASSERT_TRUE(replaced.host);
    EXPECT_NE(replaced.host->invitationToken, created.host->invitationToken);
    EXPECT_EQ(replaced.host->identityRevision, 3u);

    // Looked at as raw text, because after decoding a missing token and an empty one would look
    // alike.
    const std::string cancelled = takeHostResult(CorvaneCancelPairingInvitation());
    EXPECT_EQ(cancelled.find("invitationToken"), std::string::npos);
    const HostStatus status = json::decode<Reply>(cancelled).host.value();
    EXPECT_FALSE(status.invitationAvailable);
    EXPECT_EQ(status.identityRevision, 4u);
    // With no invitation left to cancel the call still returns the host, but nothing changed, so
    // the revision stays at 4.
    EXPECT_EQ(decodeReply(CorvaneCancelPairingInvitation()).host->identityRevision, 4u);

    EXPECT_EQ(decodeReply(CorvaneResetAuthenticationReplayState()).host->identityRevision, 5u);
}

TEST_F(HostExportsTest, TheStatusWaitEndsAtOnceAfterChangesAndOtherwiseByItsLimit) {
    start();
    const std::shared_ptr<Server> host = currentHost();
    // Two changes leave one pending signal, which the wait with the default limit takes at once.
    takeHostResult(CorvaneCreatePairingInvitation());
    takeHostResult(CorvaneCancelPairingInvitation());
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(takeHostResult(CorvaneWaitHostStatusChange(0)), R"({"ok":true})");
    // Four seconds lies below the default limit of five, so a wait that missed the pending signal
    // and ran to its limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
    EXPECT_FALSE(host->waitForStatusChange(1ms));  // consumed

    // Nothing pending: a 1 ms wait ends by its own limit, not the default one.
    begun = std::chrono::steady_clock::now();
    EXPECT_EQ(takeHostResult(CorvaneWaitHostStatusChange(1)), R"({"ok":true})");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
}

TEST_F(HostExportsTest, APhonePairsOnceTheAppSideHasStoredTheRecord) {
    start();
    TestPhone phone;
    const std::string token = invite();
    std::shared_ptr<quic::Connection> connection;
    const std::string reply = signIn(phone, connection, token);
    EXPECT_NE(reply.find(R"("registered":true)"), std::string::npos) << reply;
    // The phone can have its reply before the status shows it as connected, so this is waited for,
    // not read once.
    ASSERT_TRUE(awaitConnected(phone.clientID, true));
    const HostStatus status = hostStatus();
    ASSERT_EQ(status.clients.size(), 1u);
    EXPECT_EQ(status.clients[0].name, "Anna");
    EXPECT_EQ(status.clients[0].fingerprint, phone.clientID.substr(0, 12));
    EXPECT_FALSE(status.invitationAvailable);  // consumed by the pairing

    // A sign-in whose record could not be stored is refused with why: the store failed (0), or
    // there was no room on the disk (2). The phone may try again.
    std::shared_ptr<quic::Connection> unsaved;
    // The phone is paired already and needs no token, but its sign-in still raises the revision
    // and still waits for the record to be stored. The empty reply means the host closed the
    // connection without answering.
    EXPECT_EQ(signIn(phone, unsaved, {}, 0), "");
    EXPECT_EQ(test::closedByHost(*unsaved), "7 save failed");
    std::shared_ptr<quic::Connection> full;
    EXPECT_EQ(signIn(phone, full, {}, 2), "");
    EXPECT_EQ(test::closedByHost(*full), "6 disk full");
}

TEST_F(HostExportsTest, SealingWaitsForConnectedPhonesAndAStopKeepsTheRecord) {
    start();
    TestPhone phone;
    std::shared_ptr<quic::Connection> connection;
    // `invite()` is evaluated before signIn's body runs, so the revision raised by the invitation
    // is already part of the baseline read there.
    ASSERT_NE(signIn(phone, connection, invite()).find("authenticate-ok"), std::string::npos);
    ASSERT_TRUE(awaitConnected(phone.clientID, true));

    Reply refused = decodeReply(CorvanePrepareHostAppUpdate());
    EXPECT_TRUE(refused.ok);
    // Compared as an optional, so a reply without the member fails too. A refusal is a successful
    // call with the answer false, not an error.
    EXPECT_EQ(refused.appUpdateReady, false);
    EXPECT_FALSE(currentHost()->closing());

    connection->close(0, "client disconnected");
    // The host learns of the close some time after the phone makes it. Sealing before the status
    // shows the phone as gone could be refused again.
    ASSERT_TRUE(awaitConnected(phone.clientID, false));
    Reply sealed = decodeReply(CorvanePrepareHostAppUpdate());
    EXPECT_EQ(sealed.appUpdateReady, true);
    // Sealed: still the running host, but no new sign-in.
    const HostStatus status = hostStatus();
    // The listener still accepts the connection after sealing; the refusal comes only at the
    // sign-in.
    auto late = test::dialHost(static_cast<std::uint16_t>(status.port));
    ASSERT_TRUE(late);
    EXPECT_EQ(test::sendFirstRequest(
                  *late, phone.request(status.publicKeyPin, test::nonceAt(test::unixMs()))),
              "");
    EXPECT_EQ(test::closedByHost(*late), "1 authentication failed");

    Reply stopped = decodeReply(CorvaneStopHostPreservingIdentity());
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_FALSE(decodeReply(CorvaneHostStatus()).ok);
    // The stored record starts the host again, with the phone still paired.
    const std::string record(asText(stopped.identity));
    Reply restarted = startHost(record);
    ASSERT_TRUE(restarted.ok) << restarted.error;
    // The same pin as before the stop shows that the host kept its key, so the paired phone still
    // meets the host it knows.
    EXPECT_EQ(restarted.host->publicKeyPin, status.publicKeyPin);
    ASSERT_EQ(restarted.host->clients.size(), 1u);
    EXPECT_EQ(restarted.host->clients[0].id, phone.clientID);
}

TEST_F(HostExportsTest, RevokingClosesEveryConnectionOfThePhoneWithCodeTwo) {
    start();
    TestPhone phone;
    TestPhone other;
    std::shared_ptr<quic::Connection> first;
    std::shared_ptr<quic::Connection> second;
    std::shared_ptr<quic::Connection> bystander;
    ASSERT_NE(signIn(phone, first, invite()).find("authenticate-ok"), std::string::npos);
    // No token is needed here because the phone was paired by the first sign-in. The other phone
    // below needs a new invitation, since pairing consumed the first one.
    ASSERT_NE(signIn(phone, second).find("authenticate-ok"), std::string::npos);
    ASSERT_NE(signIn(other, bystander, invite()).find("authenticate-ok"), std::string::npos);
    ASSERT_TRUE(awaitConnected(phone.clientID, true));
    const std::uint64_t revision = hostStatus().identityRevision;

    Reply revoked = decodeReply(CorvaneRevokeAuthorizedClient(phone.clientID.c_str()));
    ASSERT_TRUE(revoked.ok) << revoked.error;
    ASSERT_EQ(revoked.host->clients.size(), 1u);
    EXPECT_EQ(revoked.host->clients[0].id, other.clientID);
    // One revocation is one change, although it closes two connections.
    EXPECT_EQ(revoked.host->identityRevision, revision + 1);
    EXPECT_EQ(test::closedByHost(*first), "2 client revoked");
    EXPECT_EQ(test::closedByHost(*second), "2 client revoked");
    // No end is recorded for the other phone's connection, so only the revoked phone's connections
    // were closed.
    EXPECT_EQ(bystander->end(), std::nullopt);
    EXPECT_TRUE(awaitConnected(other.clientID, true));

    // 32 bytes make a well-formed identifier that belongs to no phone here. The 31-byte one below
    // decodes just as well but is refused for its form, before any lookup. The revoked phone's own
    // identifier is now treated like an unknown one.
    const std::string unknown = base64UrlEncode(Bytes(32, 9));
    const std::pair<std::string, std::string> refusals[] = {
        {"", "authorized client identifier is invalid"},
        {"not base64url!", "authorized client identifier is invalid"},
        {base64UrlEncode(Bytes(31, 9)), "authorized client identifier is invalid"},
        {unknown, "authorized client was not found"},
        {phone.clientID, "authorized client was not found"},
    };
    for (const auto& [id, error] : refusals)
        EXPECT_EQ(decodeReply(CorvaneRevokeAuthorizedClient(id.c_str())).error, error) << id;
    // Still the value from the one successful revocation: the five refusals changed nothing.
    EXPECT_EQ(hostStatus().identityRevision, revision + 1);
}

}  // namespace
}  // namespace corvane::transport
