// The host service running on 127.0.0.1 with its data, configuration, cache and runtime folders in
// a temporary folder, and a phone paired with it through its first invitation, signed in through
// the library's client exports; each test drives one terminal session, `id_`, in a real tmux.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../transport/tests/test_client.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/service/host_service.hpp"
#include "corvane/service/todo_service.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "phone_sign_in.hpp"

namespace corvane::service::testing {

template <class T>
T onController(asio::awaitable<T> operation) {
    return runBlocking(transport_bridge::TransportController::shared().executor(),
                       std::move(operation));
}

// Signs `phone` in to the host on 127.0.0.1 at `port` with the invitation's pin and token
// through the library's client exports; the service stores the pairing itself.
inline void signInThroughClient(std::uint16_t port, const std::string& pin,
                                const std::string& token, const transport::test::TestPhone& phone) {
    ASSERT_TRUE(phoneSignsIn(port, pin, token, phone));
}

class PairedService : public ::testing::Test {
  protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        char pattern[] = "/tmp/corvane-service-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (folder_ / name).c_str(), 1);
        std::filesystem::create_directories(folder_ / "run");
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        ::unsetenv("TMUX");
        std::filesystem::create_directories(work());

        prepareDataFolder();
        todos_ = std::make_shared<TodoService>(todoListPathBeside(defaultIdentityPath()));
        HostServiceOptions options;
        options.todos = todos_;
        prepareOptions(options);
        host_ = std::make_unique<HostService>(defaultIdentityPath(), 0, std::move(options));
        runner_ = std::thread([this] {
            host_->run(stop_.context, [this](std::string_view pin, std::string_view token) {
                std::call_once(shown_, [&] {
                    invitation_.set_value({std::string(pin), std::string(token)});
                });
            });
        });
        auto shown = invitation_.get_future();
        ASSERT_EQ(shown.wait_for(60s), std::future_status::ready);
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
        todos_.reset();
        // The stop ends the terminals' work by itself instead of abandoning it after its limit.
        for (const log::Entry& entry : stopping.entries())
            EXPECT_EQ(entry.message.find("abandoned"), std::string::npos) << entry.message;
        tmux({"kill-server"});  // a session a failed test left running
        std::filesystem::remove_all(folder_);
    }

    // Runs before the service starts on the data folder.
    virtual void prepareDataFolder() {}
    // Changes the options the service starts with.
    virtual void prepareOptions(HostServiceOptions&) {}

    std::filesystem::path work() const { return folder_ / "work"; }

    // The phone's command through the client exports; a refusal throws with its sentence.
    terminal::TerminalReply send(const terminal::TerminalCommand& command) {
        return onController(
            transport_bridge::TransportController::shared().terminalCommand(command, pin_));
    }

    // Runs tmux on the session's server; its output, empty when the session has none.
    std::string tmux(std::vector<std::string> arguments) const {
        std::string socket;
        try {
            socket =
                terminal::TerminalFiles::tmuxSocketPath(id_, terminal::TerminalFiles::hostRoot());
        } catch (const std::exception&) {
            return {};  // a session deleted, or never made
        }
        arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket});
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        return process::run(arguments, options).output;
    }

    std::filesystem::path folder_;
    std::shared_ptr<TodoService> todos_;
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

  private:
    void pair(const std::string& token) {
        signInThroughClient(static_cast<std::uint16_t>(host_->port()), pin_, token, phone_);
    }
};

}  // namespace corvane::service::testing
