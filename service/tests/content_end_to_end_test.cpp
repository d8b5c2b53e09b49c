// Agents' content commands reach the phone: the real corvane-service program runs from a
// temporary product folder with a phone paired over QUIC on 127.0.0.1 through the library's client
// exports, and the real corvane-terminal sends content and delivery commands over the control
// socket, naming the phone by its name, by its id or not at all.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport/content_polls.hpp"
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

TEST_F(ContentEndToEnd, APhoneInstallsAShownSiteOpensALinkAndAnswersAList) {
    fs::create_directories(root_ / "home/work/site");
    { std::ofstream(root_ / "home/work/site/index.html") << "<h1>Report</h1>"; }
    ASSERT_TRUE(terminal({"content", "show", "./site"}, root_ / "home/work").status.succeeded());
    const fs::path saved = root_ / "phone";
    fs::create_directories(saved);
    // One content poll of the phone, as the app makes it: an operation, then the receive.
    auto receive = [&] {
        const std::string operation = Uuid::random().text();
        transport_bridge::decodeOperation(
            CorvaneBeginClientOperation(pin_.c_str(), operation.c_str()));
        const auto received = transport_bridge::decodeOperation(
            CorvaneReceiveContent(operation.c_str(), saved.c_str(), pin_.c_str()));
        return received.contentDelivery ? std::optional(json::decode<transport::ContentDelivery>(
                                              json::encode(*received.contentDelivery)))
                                        : std::nullopt;
    };

    const std::optional<transport::ContentDelivery> shown = receive();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->action, "show");
    EXPECT_TRUE(fs::is_regular_file(saved / shown->id / "files/index.html"));
    transport_bridge::decodeOperation(CorvaneCompleteContent(pin_.c_str(), shown->requestID.c_str(),
                                                             R"({"openRequested":true})"));
    const std::string history = succeeded({"deliveries"});
    EXPECT_NE(history.find(R"("status":"opening_requested")"), std::string::npos) << history;

    ASSERT_TRUE(terminal({"open-url", "https://example.com"}).status.succeeded());
    const auto link = transport_bridge::decodeOperation(CorvaneTakeURLOpen(pin_.c_str()));
    ASSERT_TRUE(link.urlOpen);
    EXPECT_EQ(link.urlOpen->url, "https://example.com");

    // "list" while the phone polls: the phone answers with its saved sites. A poll that brings
    // the changed history first is followed by the next, as the app polls on.
    std::future<std::optional<transport::ContentDelivery>> polling =
        std::async(std::launch::async, [&] {
            std::optional<transport::ContentDelivery> delivery;
            for (int poll = 0; poll < 3 && !delivery; ++poll)
                delivery = receive();
            return delivery;
        });
    std::future<process::RunResult> listing = std::async(std::launch::async, [&] {
        return terminal({"content", "list"});
    });
    const std::optional<transport::ContentDelivery> list = polling.get();
    if (!list) {
        const process::RunResult refused = listing.get();
        FAIL() << "no list reached the phone: " << refused.output << refused.errorOutput;
    }
    ASSERT_EQ(list->action, "list");
    const auto local = transport_bridge::decodeOperation(
        CorvaneLocalContent(saved.c_str(), R"({"action":"list"})"));
    ASSERT_TRUE(local.contentResult);
    transport_bridge::decodeOperation(CorvaneCompleteContent(
        pin_.c_str(), list->requestID.c_str(), json::encode(*local.contentResult).c_str()));
    const process::RunResult listed = listing.get();
    ASSERT_TRUE(listed.status.succeeded()) << listed.errorOutput;
    EXPECT_NE(listed.output.find(shown->id), std::string::npos) << listed.output;
}

}  // namespace
}  // namespace corvane::service
