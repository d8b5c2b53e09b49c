#include "corvane/service/host_service.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

transport::Identity storedIdentity(const fs::path& path) {
    const Bytes stored = files::readFileBounded(path, maximumIdentityFileBytes);
    return transport::parseIdentity(
        std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
}

// The host service run on its own thread, with a manual wall clock for the invitation's expiry.
class HostServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-host-service-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        host_ = std::make_unique<HostService>(identityPath(), 0, clock_);
        runner_ = std::thread([this] {
            host_->run(stop_.context, [this](std::string_view pin, std::string_view token) {
                std::lock_guard lock(mutex_);
                pins_.emplace_back(pin);
                tokens_.emplace_back(token);
                changed_.notify_all();
            });
        });
    }
    void TearDown() override {
        stopRunning();
        host_.reset();
        fs::remove_all(folder_);
    }

    void stopRunning() {
        stop_.cancel();
        if (runner_.joinable()) runner_.join();
    }
    fs::path identityPath() const { return folder_ / "Corvane" / "host-identity.json"; }

    // The token of the `count`-th invitation shown, waiting for it up to ten seconds.
    std::string invitation(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return tokens_.size() >= count; });
        return tokens_.size() >= count ? tokens_[count - 1] : std::string();
    }

    // An identity change that waits for its revision to be saved, as an authentication does.
    transport::PersistenceWaiter changeAwaitingSave() {
        auto waiter = host_->server().withIdentity([](transport::IdentityKeeper& keeper) {
            keeper.raiseRevision();
            return keeper.awaitPersistence(keeper.revision());
        });
        host_->server().statusWake().notify();
        return waiter;
    }

    ManualClock clock_;
    fs::path folder_;
    std::unique_ptr<HostService> host_;
    ContextAndCancel stop_ = withCancel(Context::background());
    std::thread runner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> pins_;
    std::vector<std::string> tokens_;
};

TEST_F(HostServiceTest, StoresEachInvitationBeforeShowingItAndRenewsItWhenItsTimeIsUp) {
    const std::string first = invitation(1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(storedIdentity(identityPath()).invitationToken.view(), first);

    clock_.advance(transport::invitationLifetime);
    const std::string second = invitation(2);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    const transport::Identity stored = storedIdentity(identityPath());
    EXPECT_EQ(stored.invitationToken.view(), second);
    EXPECT_EQ(pins_.at(0), stored.publicKeyPin);
    EXPECT_EQ(pins_.at(1), stored.publicKeyPin);
}

TEST_F(HostServiceTest, AcknowledgesARevisionOnlyAfterStoringIt) {
    ASSERT_FALSE(invitation(1).empty());
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    EXPECT_EQ(changeAwaitingSave().wait(ctx), std::optional(transport::PersistenceResult::saved));

    // A record that can no longer be stored is acknowledged as not saved.
    fs::remove(identityPath());
    fs::create_directory(identityPath());
    EXPECT_EQ(changeAwaitingSave().wait(ctx),
              std::optional(transport::PersistenceResult::notSaved));
    stopRunning();
    EXPECT_THROW(host_->close(), files::FileError);
}

// Every sign-in raises the revision, so a save that keeps failing is told once, not per revision.
TEST_F(HostServiceTest, AFailingSaveIsLoggedOnceAndOnceMoreWhenSavingWorksAgain) {
    ASSERT_FALSE(invitation(1).empty());
    stopRunning();  // the polls below are the run loop's, made one by one
    log::CaptureSink log;
    fs::remove(identityPath());
    fs::create_directory(identityPath());
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);

    auto first = changeAwaitingSave();
    const std::uint64_t revision = host_->server().status().identityRevision;
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_FALSE(host_->persist());
    EXPECT_EQ(first.wait(ctx), std::optional(transport::PersistenceResult::notSaved));
    auto second = changeAwaitingSave();
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_FALSE(host_->persist());
    EXPECT_EQ(second.wait(ctx), std::optional(transport::PersistenceResult::notSaved));

    fs::remove(identityPath());
    for (int poll = 0; poll < 2; ++poll)
        EXPECT_TRUE(host_->persist());
    EXPECT_EQ(storedIdentity(identityPath()).publicKeyPin, pins_.at(0));

    std::vector<std::string> lines;
    for (const log::Entry& entry : log.entries())
        lines.push_back(std::string(log::levelName(entry.level)) + " " +
                        entry.message.substr(0, entry.message.find(':')));
    const std::vector<std::string> expected{
        fmt::format("error host identity revision {} could not be saved", revision),
        fmt::format("notice host identity revision {} saved; saving works again", revision + 1),
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(HostServiceTest, StopSavesTheRecordAndARestartKeepsTheIdentity) {
    ASSERT_FALSE(invitation(1).empty());
    stopRunning();
    const std::string pin = pins_.at(0);
    host_->close();
    EXPECT_TRUE(host_->server().closing());
    host_ = std::make_unique<HostService>(identityPath(), 0, clock_);
    EXPECT_EQ(host_->server().status().publicKeyPin, pin);
    // An invitation never survives a restart.
    EXPECT_FALSE(host_->server().status().invitationAvailable);
}

// The terminal loop's receive, waiting since the start, is timed on the host's clock, which never
// moves here: only the host's stop can end it, and the terminals' work then drains by itself,
// abandoning nothing.
TEST_F(HostServiceTest, StopEndsTheTerminalLoopsWaitingReceiveAndAbandonsNoWork) {
    ASSERT_FALSE(invitation(1).empty());
    stopRunning();
    log::CaptureSink log;
    host_->close();
    std::vector<std::string> errors;
    for (const log::Entry& entry : log.entries())
        if (entry.level >= log::Level::error) errors.push_back(entry.message);
    EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST_F(HostServiceTest, OneHostAtATimeOnAFolderAndLeftoverSavesAreRemovedAtStart) {
    ASSERT_FALSE(invitation(1).empty());
    EXPECT_THROW(HostService second(identityPath(), 0, clock_), transport::Error);
    stopRunning();
    host_->close();

    const fs::path leftover = identityPath().parent_path() / ".host-identity.json.00aa11bb22cc.tmp";
    files::writeFileAtomically(leftover, std::string_view("half a record"));
    host_ = std::make_unique<HostService>(identityPath(), 0, clock_);
    EXPECT_FALSE(fs::exists(leftover));
}

// A stored terminal whose tmux server is stopped (SIGSTOP) cannot be restored until it goes on:
// the host still starts, listens and shows its invitation, and the terminal is restored behind
// it once its server runs again. A start that waited for the restore would give the terminal up
// as ended when its attach timed out.
TEST(HostServiceRestoreTest, TheHostStartsWhileAStoredTerminalIsStillBeingRestored) {
    char pattern[] = "/tmp/corvane-host-restore-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path identity = folder / "Corvane" / "host-identity.json";
    const fs::path root = folder / "Corvane" / std::string(terminalsFolderName);

    terminal::TerminalSession session = terminal::TerminalSession::make(
        Uuid::random().text(), "owner", "Stored", terminal::TerminalProvider::shell, "/",
        terminal::TerminalSize{80, 24});
    session.state = terminal::TerminalSession::State::running;
    terminal::TerminalFiles::directory(root / session.id);
    terminal::TerminalFiles::write(session, root / session.id / "session.json");
    const std::string socket = terminal::TerminalFiles::tmuxSocketPath(session.id, root);
    process::RunOptions tmux;
    tmux.environment = {"PATH=/usr/bin:/bin", "HOME=" + folder.string()};
    ASSERT_TRUE(process::run({"/usr/bin/tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d",
                              "-s", session.tmuxName(), "-x", "80", "-y", "24"},
                             tmux)
                    .status.succeeded());
    const pid_t server = std::stoi(
        process::run({"/usr/bin/tmux", "-S", socket, "display-message", "-p", "#{pid}"}, tmux)
            .output);

    ManualClock clock;
    std::optional<HostService> host;
    {
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        std::future<void> started;
        // Declared after the start, so that it resumes the server first on every way out and a
        // start that waits for the restore can end.
        struct Resume {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{server};
        started = std::async(std::launch::async, [&] { host.emplace(identity, 0, clock); });
        // The bound only keeps a start that waits for the stopped server from hanging the test.
        ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
        started.get();
        EXPECT_NE(host->port(), 0);
        host->createInvitation();
        EXPECT_TRUE(host->server().status().invitationAvailable);
    }
    // Once its server runs again, the terminal is restored and shown running.
    using Sessions = terminal::TerminalSessions;
    host->withTerminals<void>([](Sessions& sessions) { return sessions.restoresFinished(); });
    const terminal::TerminalSessionCounts counts =
        host->withTerminals<terminal::TerminalSessionCounts>(
            [](Sessions& sessions) { return sessions.sessionCounts(); });
    EXPECT_EQ(counts.running, 1);
    host->close();
    process::run({"/usr/bin/tmux", "-S", socket, "kill-server"}, tmux);
    fs::remove_all(folder);
}

TEST(HostServiceRelayTest, TheHostStartsWithTheRelayItIsGivenOrWithPushOffWhenRefused) {
    struct Case {
        std::string name;
        transport::NotificationProviderConfig relay;
        bool configured;
        bool sandbox;
        bool production;
    };
    const std::vector<Case> cases{
        {"sandbox", {"https://127.0.0.1:8443/", "", true, false}, true, true, false},
        {"production", {"", "https://relay.test", false, true}, true, false, true},
        {"refused address", {"http://relay.test", "", true, false}, false, false, false},
        {"none", {}, false, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        char pattern[] = "/tmp/corvane-host-relay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path folder = pattern;
        {
            HostServiceOptions options;
            options.pushRelay = test.relay;
            HostService host(folder / "Corvane" / "host-identity.json", 0, std::move(options));
            const transport::NotificationProviderStatus status =
                host.server().notificationStatus().provider;
            EXPECT_EQ(status.configured, test.configured);
            EXPECT_EQ(status.enabledSandbox, test.sandbox);
            EXPECT_EQ(status.enabledProduction, test.production);
            host.close();
        }
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace corvane::service
