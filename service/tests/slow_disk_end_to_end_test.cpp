// The real service on a slow disk and through a crash: every sync of the service made slower by a
// test build's stand-in (files::syncToDisk), and the service killed at each step of a create.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "../../platform/tests/support/sync_log.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "phone_process.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalReply;
using terminal::TerminalSession;
using Action = TerminalCommand::Action;
using Clock = std::chrono::steady_clock;

// The service with its syncs made slower by the milliseconds in `delay_` (none at first) and
// logged in `syncLog_`.
class SlowDiskEndToEnd : public testing::ProductServiceTest {
  protected:
    void prepareHome() override {
        setDelay(std::chrono::milliseconds(0));
        extraEnvironment_ = {"CORVANE_TEST_SYNC_DELAY_MS=" + delay().string(),
                             "CORVANE_TEST_SYNC_LOG=" + syncLog().string()};
    }
    std::filesystem::path delay() const { return root_ / "sync-delay"; }
    std::filesystem::path syncLog() const { return root_ / "syncs.log"; }
    void setDelay(std::chrono::milliseconds milliseconds) {
        std::ofstream(delay(), std::ios::trunc) << milliseconds.count();
    }
    std::filesystem::path terminalsRoot() const { return root_ / "data/Corvane/Terminals"; }

    // The phone's create of a shell in work() under `id`.
    TerminalCommand createCommand(const std::string& id) {
        TerminalCommand create(Action::create, id);
        create.provider = terminal::TerminalProvider::shell;
        create.size = terminal::TerminalSize{80, 24};
        create.directory = work().string();
        endsWithTheTest(id);
        return create;
    }
};

std::int64_t micros(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// With every sync of the service 2 s slower (CORVANE_TEST_SLOW_DISK_MS sets another delay): a
// phone's create is answered (running, or starting and then found by the same create sent
// again), never "reply invalid"; it waits for the disk at most four times one after another; and
// meanwhile another phone's list and input of its running terminal are answered within a second.
TEST_F(SlowDiskEndToEnd, ACreateWaitsForTheDiskAFewTimesAndHoldsUpNoOtherTerminal) {
    const char* chosen = std::getenv("CORVANE_TEST_SLOW_DISK_MS");
    const std::chrono::milliseconds slow{chosen ? std::atoll(chosen) : 2000};

    // The other phone, with a running terminal it controls, made while the disk is fast.
    const std::string url = testing::outputLineStartingWith(*host_, "corvane://");
    ASSERT_FALSE(url.empty());
    PhoneProcess other(port_, pin_);
    other.tell("pair " + testing::invitationValue(url, "token"));
    ASSERT_EQ(other.answer(), "signed-in");
    const std::string otherID = Uuid::random().text();
    other.tell("send " + json::encode(createCommand(otherID)));
    const std::string created = other.answer();
    ASSERT_TRUE(created.starts_with("reply ")) << created;
    const std::string epoch = json::decode<TerminalReply>(created.substr(6)).session->epoch;
    other.tell("send " + json::encode(TerminalCommand(Action::attach, otherID)));
    const std::string attached = other.answer();
    ASSERT_TRUE(attached.starts_with("reply ")) << attached;
    const std::string lease = json::decode<TerminalReply>(attached.substr(6)).lease.value_or("");
    ASSERT_FALSE(lease.empty());

    setDelay(slow);
    const std::string id = Uuid::random().text();
    const Clock::time_point sent = Clock::now();
    auto answered = std::async(std::launch::async, [&] {
        std::string failure;
        for (int attempt = 0; attempt < 5; ++attempt) {
            try {
                TerminalReply reply = send(createCommand(id));
                if (reply.session && reply.session->state == TerminalSession::State::running)
                    return std::pair{reply, failure};
                failure += "starting; ";
            } catch (const std::exception& error) {
                // Told that the computer is still working on it: the same create again.
                failure += std::string(error.what()) + "; ";
            }
        }
        return std::pair{TerminalReply(), failure};
    });

    // Once the create is at its disk work (its folder made), the other phone is answered.
    while (!std::filesystem::exists(terminalsRoot() / id) &&
           answered.wait_for(10ms) == std::future_status::timeout) {
    }
    const Clock::time_point listing = Clock::now();
    other.tell("send " + json::encode(TerminalCommand(Action::list)));
    const std::string listed = other.answer();
    const Clock::time_point typing = Clock::now();
    TerminalCommand input(Action::input, otherID);
    input.epoch = epoch;
    input.lease = lease;
    input.requestID = Uuid::random().text();
    input.data = Bytes{'e', 'c', 'h', 'o'};
    other.tell("send " + json::encode(input));
    const std::string typed = other.answer();
    const Clock::time_point done = Clock::now();
    const bool stillCreating = answered.wait_for(0s) == std::future_status::timeout;

    const auto [reply, failures] = answered.get();
    const Clock::time_point replied = Clock::now();
    setDelay(std::chrono::milliseconds(0));

    // The waits of the create's own files and folders, from its send to its answer.
    const std::string folder = (terminalsRoot() / id).string();
    const std::string root = terminalsRoot().string();
    const std::vector<corvane::testing::SyncWait> waits = corvane::testing::loggedSyncWaits(
        syncLog().string(), [&](const corvane::testing::SyncWait& wait) {
            return wait.start >= micros(sent) && wait.end <= micros(replied) &&
                   (wait.path.starts_with(folder) || wait.path == root ||
                    wait.path == root + "/tmux.conf");
        });
    const std::size_t inSeries = corvane::testing::waitsInSeries(waits);
    std::printf(
        "create with syncs %lld ms slower: %.1f s, %zu waits (%zu in series); the other "
        "phone's list %.2f s, input %.2f s\n",
        static_cast<long long>(slow.count()), secondsBetween(sent, replied), waits.size(), inSeries,
        secondsBetween(listing, typing), secondsBetween(typing, done));

    EXPECT_EQ(failures.find("reply invalid"), std::string::npos) << failures;
    ASSERT_TRUE(reply.session) << failures;
    EXPECT_EQ(reply.session->state, TerminalSession::State::running);
    ASSERT_TRUE(listed.starts_with("reply ")) << listed;
    EXPECT_EQ(json::decode<TerminalReply>(listed.substr(6)).sessions->size(), 1u);
    ASSERT_TRUE(typed.starts_with("reply ")) << typed;
    ASSERT_TRUE(json::decode<TerminalReply>(typed.substr(6)).receipt);
    EXPECT_TRUE(stillCreating) << "the create ended before the other phone was answered";
    EXPECT_LT(secondsBetween(listing, typing), 1.0);
    EXPECT_LT(secondsBetween(typing, done), 1.0);
    EXPECT_FALSE(waits.empty());
    EXPECT_LE(inSeries, 4u);
}

// Where a create is cut short: at a step the service is killed at (then it is started with
// CORVANE_TEST_KILL_AT_CREATE_STEP set to it), or, without one, after the create's answer by
// `signal`.
struct CreateCut {
    const char* step;
    int signal;
    const char* name;  // the case's test name
};

// SlowDiskEndToEnd's service, killed at the cut's step: its first start already has the step
// set, so that the cut needs no restart before the create.
class SlowDiskCreateCut : public SlowDiskEndToEnd, public ::testing::WithParamInterface<CreateCut> {
  protected:
    void prepareHome() override {
        SlowDiskEndToEnd::prepareHome();
        if (GetParam().step)
            extraEnvironment_.push_back(std::string("CORVANE_TEST_KILL_AT_CREATE_STEP=") +
                                        GetParam().step);
    }
};

// The service killed at each step of a create, and the neighbours: a create that was answered
// and then killed, and one answered and then stopped cleanly. After the restart every terminal
// is running or has exited, never left starting, and each can be ended and deleted. Each case is
// a test of its own with a home of its own, so that the cases run beside each other.
TEST_P(SlowDiskCreateCut, ACreateCutShortAtAnyStepIsSettledAtTheNextStart) {
    const CreateCut c = GetParam();
    SCOPED_TRACE(c.step
                     ? c.step
                     : (c.signal == SIGKILL ? "answered, then killed" : "answered, then stopped"));
    const std::string id = Uuid::random().text();
    if (c.step) {
        const TerminalCommand create = createCommand(id);
        auto unanswered = std::async(std::launch::async, [&] { return send(create); });
        // The service ends at the step; the phone's session ends with the restart.
        ASSERT_TRUE(serviceProcess().waitUntil(Clock::now() + 60s));
        extraEnvironment_.pop_back();
        killAndRestartService(true);
        EXPECT_THROW(unanswered.get(), std::exception);
    } else {
        const TerminalReply reply = send(createCommand(id));
        ASSERT_TRUE(reply.session);
        EXPECT_EQ(reply.session->state, TerminalSession::State::running);
        if (c.signal == SIGKILL)
            killAndRestartService();
        else
            restartService(runtimeFolder());
    }
    ASSERT_FALSE(HasFatalFailure());

    const TerminalReply listed = send(TerminalCommand(Action::list));
    ASSERT_TRUE(listed.sessions);
    for (const TerminalSession& session : *listed.sessions) {
        SCOPED_TRACE(session.id);
        const bool running = session.state == TerminalSession::State::running;
        EXPECT_TRUE(running || session.state == TerminalSession::State::exited)
            << json::encode(session);
        if (!c.step && session.id == id) {
            EXPECT_TRUE(running) << "an answered create was lost";
        }
        if (running) {
            const TerminalReply attached = send(TerminalCommand(Action::attach, session.id));
            ASSERT_TRUE(attached.lease && attached.session);
            TerminalCommand end(Action::end, session.id);
            end.epoch = attached.session->epoch;
            end.lease = attached.lease;
            EXPECT_NO_THROW(send(end));
        }
        // The end is seen once its server is gone.
        bool deleted = false;
        for (int attempt = 0; attempt < 100 && !deleted; ++attempt) {
            try {
                send(TerminalCommand(Action::delete_, session.id));
                deleted = true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(100ms);
            }
        }
        EXPECT_TRUE(deleted);
    }
    EXPECT_TRUE(send(TerminalCommand(Action::list)).sessions->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, SlowDiskCreateCut,
    ::testing::Values(CreateCut{"files written", SIGKILL, "KilledWithItsFilesWritten"},
                      CreateCut{"files in place", SIGKILL, "KilledWithItsFilesInPlace"},
                      CreateCut{"server started", SIGKILL, "KilledWithItsServerStarted"},
                      CreateCut{"running recorded", SIGKILL, "KilledWithItsRunningRecorded"},
                      CreateCut{nullptr, SIGKILL, "AnsweredThenKilled"},
                      CreateCut{nullptr, SIGTERM, "AnsweredThenStopped"}),
    [](const ::testing::TestParamInfo<CreateCut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::service
