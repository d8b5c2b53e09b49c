// The service's terminals as a paired phone uses them: the host service on 127.0.0.1 with its
// folders in a temporary place, a phone signed in through the library's client exports, and a
// login shell in a real tmux session.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "../../transport/tests/test_client.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/service/host_service.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalReply;
using Action = TerminalCommand::Action;
using transport_bridge::TransportController;

// Whether the terminal output has a line that reads exactly `text` once its control sequences
// (ESC "[" parameters and a final byte) and carriage returns are left out.
bool hasLine(const std::string& output, const std::string& text) {
    std::string line;
    for (std::size_t at = 0; at < output.size(); ++at) {
        const char c = output[at];
        if (c == '\x1b' && at + 1 < output.size() && output[at + 1] == '[') {
            at += 2;
            while (at < output.size() && (output[at] < 0x40 || output[at] > 0x7e))
                ++at;
        } else if (c == '\n') {
            if (line == text) return true;
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    return false;
}

template <class T>
T onController(asio::awaitable<T> operation) {
    return runBlocking(TransportController::shared().executor(), std::move(operation));
}

// The service running with its data, configuration, cache and runtime folders in a temporary
// folder, and a phone paired with it through its first invitation.
class TerminalEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-service-terminals-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (folder_ / name).c_str(), 1);
        fs::create_directories(folder_ / "run");
        fs::permissions(folder_ / "run", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        ::unsetenv("TMUX");
        fs::create_directories(work());

        host_ = std::make_unique<HostService>(defaultIdentityPath(), 0);
        runner_ = std::thread([this] {
            host_->run(stop_.context, [this](std::string_view pin, std::string_view token) {
                std::call_once(shown_, [&] {
                    invitation_.set_value({std::string(pin), std::string(token)});
                });
            });
        });
        auto shown = invitation_.get_future();
        ASSERT_EQ(shown.wait_for(30s), std::future_status::ready);
        const auto [pin, token] = shown.get();
        pin_ = pin;
        pair(token);
    }

    void TearDown() override {
        if (!pin_.empty())
            transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        stop_.cancel();
        if (runner_.joinable()) runner_.join();
        log::CaptureSink stopping;
        host_.reset();
        // The stop ends the terminals' work by itself instead of abandoning it after its limit.
        for (const log::Entry& entry : stopping.entries())
            EXPECT_EQ(entry.message.find("abandoned"), std::string::npos) << entry.message;
        // A session a failed test left running.
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        process::run({"/usr/bin/tmux", "-S", terminal::TerminalFiles::shortTmuxSocketPath(id_),
                      "kill-server"},
                     options);
        fs::remove_all(folder_);
    }

    fs::path work() const { return folder_ / "work"; }

    // Signs the phone in with the invitation's token; the service stores the pairing itself.
    void pair(const std::string& token) {
        const std::uint64_t attempt =
            *transport_bridge::decodeOperation(
                 CorvaneBeginHostAttempt("127.0.0.1", static_cast<int32_t>(host_->port()),
                                         pin_.c_str(), 0, 1))
                 .attempt;
        transport::AuthenticateRequest request = json::decode<transport::AuthenticateRequest>(
            phone_.request(pin_, transport::test::nonceAt(transport::test::unixMs()), token));
        const std::string nonce(request.nonce.view());
        const std::string signature(request.signature.view());
        ASSERT_TRUE(
            transport_bridge::decodeOperation(
                CorvaneAuthenticateHostAttempt(
                    attempt, token.c_str(), request.clientID.c_str(), request.clientName.c_str(),
                    request.publicKey.c_str(), nonce.c_str(), signature.c_str(), 0, "1.0", 1))
                .authentication);
    }

    // The phone's command through the client exports; a refusal throws with its sentence.
    TerminalReply send(const TerminalCommand& command) {
        return onController(TransportController::shared().terminalCommand(command, pin_));
    }
    TerminalCommand leased(Action action) const {
        TerminalCommand command(action, id_);
        command.lease = lease_;
        command.epoch = epoch_;
        return command;
    }

    fs::path folder_;
    std::unique_ptr<HostService> host_;
    ContextAndCancel stop_ = withCancel(Context::background());
    std::thread runner_;
    // The first invitation the service shows (later ones follow each pairing).
    std::promise<std::pair<std::string, std::string>> invitation_;
    std::once_flag shown_;
    std::string pin_;
    transport::test::TestPhone phone_;
    std::string id_ = Uuid::random().text();
    std::string lease_;
    std::string epoch_;
};

TEST_F(TerminalEndToEnd, APairedPhoneRunsAShellFromCreationToDeletion) {
    TerminalCommand create(Action::create, id_);
    create.provider = terminal::TerminalProvider::shell;
    create.size = terminal::TerminalSize{80, 24};
    create.directory = work().string();
    const TerminalReply created = send(create);
    ASSERT_TRUE(created.session);
    EXPECT_EQ(created.session->state, terminal::TerminalSession::State::running);
    EXPECT_EQ(created.session->owner, phone_.clientID);
    epoch_ = created.session->epoch;
    EXPECT_TRUE(fs::exists(folder_ / "XDG_DATA_HOME" / "Corvane" / terminalsFolderName / id_ /
                           "session.json"));

    lease_ = send(TerminalCommand(Action::attach, id_)).lease.value_or("");
    ASSERT_FALSE(lease_.empty());

    TerminalCommand input = leased(Action::input);
    input.requestID = Uuid::random().text();
    const std::string typed = "echo hi";
    input.data = Bytes(typed.begin(), typed.end());
    input.submit = true;
    const TerminalReply delivered = send(input);
    ASSERT_TRUE(delivered.receipt);
    EXPECT_EQ(delivered.receipt->state, terminal::TerminalReceipt::State::delivered);

    // The command's output is the line "hi"; the typed text comes back as "… echo hi".
    std::string output;
    std::uint64_t position = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!hasLine(output, "hi") && std::chrono::steady_clock::now() < giveUp) {
        TerminalCommand read(Action::read, id_);
        read.epoch = epoch_;
        read.position = position;
        const TerminalReply reply = send(read);
        ASSERT_TRUE(reply.events);
        for (const terminal::TerminalEvent& event : *reply.events) {
            position = event.position;
            if (event.data) output.append(event.data->begin(), event.data->end());
        }
        if (reply.events->empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(hasLine(output, "hi")) << output;

    const TerminalReply ended = send(leased(Action::end));
    ASSERT_TRUE(ended.session);
    EXPECT_EQ(ended.session->state, terminal::TerminalSession::State::exited);
    EXPECT_TRUE(send(TerminalCommand(Action::delete_, id_)).accepted);
    EXPECT_FALSE(fs::exists(folder_ / "XDG_DATA_HOME" / "Corvane" / terminalsFolderName / id_));
    const TerminalReply listed = send(TerminalCommand(Action::list));
    ASSERT_TRUE(listed.sessions);
    EXPECT_TRUE(listed.sessions->empty());
}

}  // namespace
}  // namespace corvane::service
