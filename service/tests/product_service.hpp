// The real corvane-service program started from a temporary product folder (bin/corvane-terminal
// and its drawing half beside libexec/corvane/corvane-service, so that each accepts the other on
// the control socket), for the end-to-end tests that drive it as a separate process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../transport/tests/test_client.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "paired_service.hpp"
#include "product_programs.hpp"

namespace corvane::service::testing {

// The product folder in a temporary folder, its service started on a test port with the data,
// configuration, cache and runtime folders there, and `phone_` paired through its first
// invitation. The service's terminals are found through the same runtime folder from this
// process, and their tmux servers end with the test.
class ProductServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        char pattern[] = "/tmp/cvps-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        placeProductProgram(programs::programPath(programs::Program::terminal),
                            root_ / "bin/corvane-terminal");
        placeProductProgram(programs::programPath(programs::Program::terminalDrawing),
                            root_ / "libexec/corvane/corvane-terminal-drawing");
        const std::filesystem::path service = root_ / "libexec/corvane/corvane-service";
        placeProductProgram(programs::programPath(programs::Program::service), service);
        std::filesystem::create_directories(work());
        std::filesystem::create_directories(home() / "npm/bin");
        prepareHome();
        if (const char* value = ::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = value;
        startService(runtimeFolder());
        if (HasFatalFailure()) return;
        signInThroughClient(port_, pin_, invitationValue(invitation_, "token"), phone_);
    }

    void TearDown() override {
        using namespace std::chrono_literals;
        if (!pin_.empty())
            transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        // The service's sessions outlive it: their tmux servers end here.
        for (const std::string& id : sessions_)
            tmux(id, {"kill-server"});
        if (host_) {
            host_->sendSignal(SIGTERM);
            EXPECT_TRUE(host_->waitUntil(std::chrono::steady_clock::now() + 30s));
        }
        if (savedRuntime_)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(root_);
    }

    // The bytes of a file, or "" when it cannot be read.
    static std::string fileText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs before the service starts, with the home folder made.
    virtual void prepareHome() {}
    // The service's arguments after its port.
    virtual std::vector<std::string> serviceArguments() { return {}; }
    // The runtime folder the service starts with; empty: none, XDG_RUNTIME_DIR is unset.
    virtual std::filesystem::path runtimeFolder() const { return root_ / "run"; }
    // Whether the service's log (its standard error, without a journal here) goes to serviceLog().
    virtual bool keepsServiceLog() const { return false; }
    std::filesystem::path serviceLog() const { return root_ / "service.log"; }
    // The user the service runs as, when not this process's: a scratch user id with no account,
    // which owns the temporary folder (its programs aside). Starting it so needs root.
    virtual std::optional<uid_t> serviceUser() const { return std::nullopt; }

    // The command line that runs `arguments` as the service's user.
    std::vector<std::string> asServiceUser(std::vector<std::string> arguments) const {
        if (const std::optional<uid_t> user = serviceUser()) {
            const std::string id = std::to_string(*user);
            arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=" + id,
                                                 "--regid=" + id, "--clear-groups", "--"});
        }
        return arguments;
    }

    // Starts the service on the product folder with `runtime` as its runtime folder (made private
    // here), in this process's environment too; its pairing invitation is then `invitation_`.
    void startService(const std::filesystem::path& runtime) {
        environment_ = {"HOME=" + home().string(),
                        "XDG_DATA_HOME=" + (root_ / "data").string(),
                        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                        "PATH=" + (home() / "npm/bin").string() + ":/usr/bin:/bin",
                        "LANG=C.UTF-8"};
        if (runtime.empty()) {
            ::unsetenv("XDG_RUNTIME_DIR");
        } else {
            std::filesystem::create_directories(runtime);
            std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            environment_.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        }
        if (const std::optional<uid_t> user = serviceUser()) {
            giveToServiceUser(*user);
            if (!runtime.empty()) {
                ASSERT_EQ(::chown(runtime.c_str(), *user, *user), 0);
            }
        }
        environment_.insert(environment_.end(), extraEnvironment_.begin(), extraEnvironment_.end());
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = ::getenv(name))
                environment_.push_back(std::string(name) + "=" + value);
        process::SpawnOptions options;
        options.environment = environment_;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::inherit;
        if (keepsServiceLog()) {
            options.errorOutput = process::Stream::file;
            options.streamFile = serviceLog();
        }
        std::vector<std::string> arguments = {(root_ / "libexec/corvane/corvane-service").string(),
                                              "--port", "0"};
        for (std::string& argument : serviceArguments())
            arguments.push_back(std::move(argument));
        host_.emplace(process::Child::spawn(asServiceUser(std::move(arguments)), options));
        invitation_ = outputLineStartingWith(*host_, "corvane://");
        ASSERT_FALSE(invitation_.empty());
        pin_ = invitationValue(invitation_, "pin");
        port_ = static_cast<std::uint16_t>(std::stoi(invitationValue(invitation_, "port")));
    }
    // Stops the service and starts it again with `runtime` as its runtime folder; the phone signs
    // in again as the paired phone it is.
    void restartService(const std::filesystem::path& runtime) {
        stopService();
        if (HasFatalFailure()) return;
        startAgain(runtime);
    }
    // Stops the service with SIGTERM, the phone's client session first.
    void stopService() {
        using namespace std::chrono_literals;
        transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        host_->sendSignal(SIGTERM);
        ASSERT_TRUE(host_->waitUntil(std::chrono::steady_clock::now() + 30s));
        host_.reset();
    }
    // Starts the stopped service with `runtime` as its runtime folder; the phone signs in again
    // as the paired phone it is.
    void startAgain(const std::filesystem::path& runtime) {
        startService(runtime);
        if (HasFatalFailure()) return;
        signInThroughClient(port_, pin_, "", phone_);
    }

    // Kills the service as kill -9 does and starts it again, with `extraEnvironment_` as it is
    // then; the phone signs in again as the paired phone it is.
    // With `alreadyEnded`, the service ended by itself and is only started again.
    void killAndRestartService(bool alreadyEnded = false) {
        using namespace std::chrono_literals;
        transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        if (!alreadyEnded) host_->sendSignal(SIGKILL);
        ASSERT_TRUE(host_->waitUntil(std::chrono::steady_clock::now() + 30s));
        host_.reset();
        startService(runtimeFolder());
        if (HasFatalFailure()) return;
        signInThroughClient(port_, pin_, "", phone_);
    }
    // The service's process, while it runs.
    process::Child& serviceProcess() { return *host_; }

    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path work() const { return root_ / "work"; }

    // Pairs `phone` through the invitation the service shows after the last pairing; this
    // process's client session is then `phone`'s (one runs per host).
    void pairAnotherPhone(const transport::test::TestPhone& phone) {
        const std::string url = outputLineStartingWith(*host_, "corvane://");
        ASSERT_FALSE(url.empty());
        transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        signInThroughClient(port_, pin_, invitationValue(url, "token"), phone);
    }

    // Runs the product's corvane-terminal with `arguments` in the service's environment.
    process::RunResult terminal(std::vector<std::string> arguments,
                                std::optional<std::filesystem::path> directory = std::nullopt,
                                std::optional<std::string> input = std::nullopt) {
        arguments.insert(arguments.begin(), (root_ / "bin/corvane-terminal").string());
        process::RunOptions options;
        options.environment = environment_;
        options.workingDirectory = std::move(directory);
        options.input = std::move(input);
        options.timeout = std::chrono::seconds(60);
        return process::run(arguments, options);
    }
    // The command's standard output; a failure is reported.
    std::string succeeded(std::vector<std::string> arguments) {
        const process::RunResult result = terminal(arguments);
        EXPECT_TRUE(result.status.succeeded()) << arguments.front() << ": " << result.errorOutput;
        return result.output;
    }

    // The phone's terminal command through the client exports; a refusal throws.
    terminal::TerminalReply send(const terminal::TerminalCommand& command) {
        return onController(
            transport_bridge::TransportController::shared().terminalCommand(command, pin_));
    }

    // A session of `size` the phone creates in `directory` (work() when none) and holds the
    // lease of.
    struct Session {
        std::string id;
        std::string epoch;
        std::string lease;
    };
    Session create(terminal::TerminalProvider provider,
                   std::optional<std::filesystem::path> directory = std::nullopt,
                   terminal::TerminalSize size = {120, 40}) {
        using Action = terminal::TerminalCommand::Action;
        Session session{Uuid::random().text(), {}, {}};
        endsWithTheTest(session.id);
        terminal::TerminalCommand create(Action::create, session.id);
        create.provider = provider;
        create.size = size;
        create.directory = directory.value_or(work()).string();
        const terminal::TerminalReply created = send(create);
        if (!created.session) throw std::runtime_error("the session was not created");
        session.epoch = created.session->epoch;
        session.lease =
            send(terminal::TerminalCommand(Action::attach, session.id)).lease.value_or("");
        if (session.lease.empty()) throw std::runtime_error("the phone got no lease");
        return session;
    }

    // Types `line` and Return into the session under the phone's lease.
    void type(const Session& session, const std::string& line) {
        terminal::TerminalCommand input(terminal::TerminalCommand::Action::input, session.id);
        input.lease = session.lease;
        input.epoch = session.epoch;
        input.requestID = Uuid::random().text();
        input.data = Bytes(line.begin(), line.end());
        input.submit = true;
        const terminal::TerminalReply delivered = send(input);
        ASSERT_TRUE(delivered.receipt);
        EXPECT_EQ(delivered.receipt->state, terminal::TerminalReceipt::State::delivered);
    }

    // One notification exchange of the phone; its result as JSON.
    json::Document exchange(const std::string& request) {
        const std::string operation = Uuid::random().text();
        transport_bridge::decodeOperation(
            CorvaneBeginClientOperation(pin_.c_str(), operation.c_str()));
        const auto answered = transport_bridge::decodeOperation(
            CorvaneNotificationExchange(operation.c_str(), request.c_str()));
        if (!answered.notificationResult) throw std::runtime_error("the exchange gave no result");
        return json::Document::parse(json::encode(*answered.notificationResult));
    }

    // The id of the interaction the phone was asked `question` in, once it is there (within 90
    // s; else throws).
    std::string questionAsked(const std::string& question) {
        using namespace std::chrono_literals;
        const auto giveUp = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < giveUp) {
            const json::Document synced = exchange("{}");
            if (const auto messages = synced.root().find("messages")) {
                for (std::size_t index = 0; index < messages->size(); ++index) {
                    const json::Value message = (*messages)[index];
                    const auto body = message.find("body");
                    if (message.find("interactionRevision") && body && body->asString() == question)
                        return std::string(message.find("id")->asString());
                }
            }
            std::this_thread::sleep_for(20ms);  // polling the phone's exchange, not timing
        }
        throw std::runtime_error("never asked the phone " + question);
    }

    // Where the interaction wants its answer, as the phone reads it.
    std::string replyTarget(const std::string& interaction) {
        const json::Document read = exchange(R"({"interaction":{"id":")" + interaction + R"("}})");
        return read.root().find("interaction")->find("snapshot")->find("replyTo")->dump();
    }

    // The phone's answer to an interaction made by corvane_ask: the choice `option`.
    void answer(const std::string& interaction, const std::string& responseID,
                const std::string& option) {
        const json::Document answered =
            exchange(R"({"interaction":{"id":")" + interaction +
                     R"(","submission":{"interactionID":")" + interaction + R"(","responseID":")" +
                     responseID + R"(","revision":1,"actionID":"answer","values":{"choice":")" +
                     option + R"("},"origin":"app"}}})");
        const json::Value result = *answered.root().find("interaction");
        ASSERT_FALSE(result.find("error")) << result.dump();
        EXPECT_EQ(result.find("response")->find("status")->asString(), "accepted");
    }

    // Ends the tmux server of a session made some other way than by create() with the test.
    void endsWithTheTest(const std::string& session) { sessions_.push_back(session); }

    // Runs tmux on the session's own server; its output, empty when the session has none.
    std::string tmux(const std::string& session, std::vector<std::string> arguments) const {
        std::string socket;
        try {
            socket =
                terminal::TerminalFiles::tmuxSocketPath(session, root_ / "data/Corvane/Terminals");
        } catch (const std::exception&) {
            return {};  // a session deleted, or never made
        }
        arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket});
        process::RunOptions quiet;
        quiet.environment = {"PATH=/usr/bin:/bin"};
        return process::run(arguments, quiet).output;
    }

    std::filesystem::path root_;
    std::vector<std::string> environment_;
    // Entries added to the service's environment when it starts.
    std::vector<std::string> extraEnvironment_;
    std::optional<process::Child> host_;
    std::string invitation_;
    std::string pin_;
    std::uint16_t port_ = 0;
    transport::test::TestPhone phone_;

  private:
    // Gives the temporary folder and everything in it but the programs to `user`.
    void giveToServiceUser(uid_t user) const {
        ASSERT_EQ(::geteuid(), 0u) << "only root starts the service as another user";
        ASSERT_EQ(::chown(root_.c_str(), user, user), 0);
        for (auto entry = std::filesystem::recursive_directory_iterator(root_);
             entry != std::filesystem::recursive_directory_iterator(); ++entry) {
            const std::string name = entry->path().filename().string();
            if (entry.depth() == 0 && (name == "bin" || name == "libexec")) {
                entry.disable_recursion_pending();
                continue;
            }
            ASSERT_EQ(::lchown(entry->path().c_str(), user, user), 0) << entry->path();
        }
    }

    std::optional<std::string> savedRuntime_;
    std::vector<std::string> sessions_;
};

}  // namespace corvane::service::testing
