// Agents' content commands reach the phone's deliveries: the real corvane-service program runs
// from a temporary product folder with a phone paired over QUIC on 127.0.0.1, and the real
// corvane-terminal sends content and delivery commands over the control socket, naming the
// phone by its name, by its id or not at all.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "paired_service.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string refusedDevice =
    "Turn on Terminals and Files in Corvane on the Mac and select a paired iPhone";

class ContentEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvce-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        testing::placeProductProgram(programs::programPath(programs::Program::terminal),
                                     root_ / "bin/corvane-terminal");
        const fs::path service = root_ / "libexec/corvane/corvane-service";
        testing::placeProductProgram(programs::programPath(programs::Program::service), service);
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::create_directories(root_ / "home");

        environment_ = {"HOME=" + (root_ / "home").string(),
                        "XDG_DATA_HOME=" + (root_ / "data").string(),
                        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                        "PATH=/usr/bin:/bin",
                        "LANG=C.UTF-8"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = ::getenv(name))
                environment_.push_back(std::string(name) + "=" + value);
        process::SpawnOptions options;
        options.environment = environment_;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::inherit;
        host_.emplace(process::Child::spawn({service.string(), "--port", "0"}, options));
        const std::string url = testing::outputLineStartingWith(*host_, "corvane://");
        ASSERT_FALSE(url.empty());
        pin_ = testing::invitationValue(url, "pin");
        testing::signInThroughClient(
            static_cast<std::uint16_t>(std::stoi(testing::invitationValue(url, "port"))), pin_,
            testing::invitationValue(url, "token"), phone_);
    }

    void TearDown() override {
        if (!pin_.empty())
            transport_bridge::decodeOperation(CorvaneStopClientSession(pin_.c_str()));
        if (host_) {
            host_->sendSignal(SIGTERM);
            EXPECT_TRUE(host_->waitUntil(std::chrono::steady_clock::now() + 30s));
        }
        fs::remove_all(root_);
    }

    // Runs the product's corvane-terminal with `arguments` in the service's environment.
    process::RunResult terminal(std::vector<std::string> arguments,
                                std::optional<fs::path> directory = std::nullopt) {
        arguments.insert(arguments.begin(), (root_ / "bin/corvane-terminal").string());
        process::RunOptions options;
        options.environment = environment_;
        options.workingDirectory = std::move(directory);
        options.timeout = 60s;
        return process::run(arguments, options);
    }
    // The command's standard output; a failure is reported.
    std::string succeeded(std::vector<std::string> arguments) {
        const process::RunResult result = terminal(arguments);
        EXPECT_TRUE(result.status.succeeded()) << arguments.front() << ": " << result.errorOutput;
        return result.output;
    }

    fs::path root_;
    std::vector<std::string> environment_;
    std::optional<process::Child> host_;
    std::string pin_;
    transport::test::TestPhone phone_;
};

TEST_F(ContentEndToEnd, AgentsNameThePhoneByNameOrIdOrNotAtAll) {
    const std::string saved = transport::contentID();
    const std::string opened = succeeded({"content", "open", saved, "--device", "Anna"});
    EXPECT_NE(opened.find(R"("action":"open")"), std::string::npos) << opened;
    EXPECT_NE(opened.find(R"("status":"queued")"), std::string::npos) << opened;

    for (const std::string& device : {std::string("Anna"), phone_.clientID, std::string()}) {
        std::vector<std::string> arguments{"deliveries"};
        if (!device.empty()) arguments.insert(arguments.end(), {"--device", device});
        const std::string history = succeeded(arguments);
        EXPECT_NE(history.find(saved), std::string::npos) << device << ": " << history;
    }

    const process::RunResult nobody = terminal({"content", "open", saved, "--device", "nobody"});
    EXPECT_FALSE(nobody.status.succeeded());
    EXPECT_NE(nobody.errorOutput.find(refusedDevice), std::string::npos) << nobody.errorOutput;

    // A site is packed from the agent's folder and waits for the phone with its archive.
    fs::create_directories(root_ / "home/work/site");
    { std::ofstream(root_ / "home/work/site/index.html") << "<h1>Report</h1>"; }
    const process::RunResult shown = terminal({"content", "show", "./site"}, root_ / "home/work");
    ASSERT_TRUE(shown.status.succeeded()) << shown.errorOutput;
    EXPECT_NE(shown.output.find(R"("action":"show")"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find(R"("title":"site")"), std::string::npos) << shown.output;

    // A phone that does not poll for content cannot be listed.
    const process::RunResult listed = terminal({"content", "list"});
    EXPECT_FALSE(listed.status.succeeded());
    EXPECT_NE(listed.errorOutput.find("Open and unlock Corvane on the selected iPhone"),
              std::string::npos)
        << listed.errorOutput;
}

}  // namespace
}  // namespace corvane::service
