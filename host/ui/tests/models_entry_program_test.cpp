// The corvane program's maintenance options as real processes: a copy of the program in a
// product folder of the test's own, beside a scripted service program on the control socket of a
// runtime folder of the test's own, for a home folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A hard link where the file system allows one (the copy of a sanitizer build is large), else a
// copy; either way /proc/PID/exe names the place in the product folder.
void placeProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code linkError;
    fs::create_hard_link(from, to, linkError);
    if (linkError) fs::copy_file(from, to);
}

class EntryProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvane-entry-program-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        folder = root / "Corvane";
        program = folder / "bin/corvane";
        placeProgram(CORVANE_APP_PROGRAM, program);
        placeProgram(CORVANE_SCRIPTED_SERVICE, folder / "libexec/corvane/corvane-service");
        fs::create_directories(root / "home");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        environment = {"HOME=" + (root / "home").string(),
                       "XDG_RUNTIME_DIR=" + (root / "run").string(),
                       "XDG_DATA_HOME=" + (root / "home/data").string(),
                       "XDG_CONFIG_HOME=" + (root / "home/config").string(),
                       "XDG_CACHE_HOME=" + (root / "home/cache").string()};
        for (const char* variable : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(variable))
                environment.push_back(std::string(variable) + "=" + value);
    }
    void TearDown() override {
        service.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Starts the scripted service with `script` (pairs of an option and its values) and waits
    // until its socket is there.
    void startService(std::vector<std::string> script) {
        std::vector<std::string> arguments{(folder / "libexec/corvane/corvane-service").string(),
                                           "--peer", program.string(), "--log",
                                           (root / "received").string()};
        arguments.insert(arguments.end(), script.begin(), script.end());
        process::SpawnOptions options;
        options.environment = environment;
        options.errorOutput = process::Stream::inherit;
        service = std::make_unique<process::Child>(process::Child::spawn(arguments, options));
        const fs::path socket = root / "run/corvane/net.halberk.corvane.service.control";
        // A minute only as a safety net.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(socket));
    }

    process::RunResult corvane(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program.string());
        process::RunOptions options;
        options.environment = environment;
        options.timeout = 120'000ms;
        return process::run(arguments, options);
    }

    std::string received() const {
        std::ifstream log(root / "received");
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    static std::string invitationJson() {
        service_protocol::ServiceSnapshot snapshot;
        snapshot.host = "192.168.1.20";
        snapshot.port = 47815;
        snapshot.publicKeyPin = "sha256/AbC+d=";
        snapshot.pairingToken = "t0k#n%";
        return json::encode(snapshot);
    }

    fs::path root;
    fs::path folder;
    fs::path program;
    std::vector<std::string> environment;
    std::unique_ptr<process::Child> service;
};

TEST_F(EntryProgramTest, PrintsThePairingInvitationAsOneLineOfFiveQueryItems) {
    const std::string selector(service_protocol::selector::createPairingInvitation);
    ASSERT_NO_FATAL_FAILURE(startService({"--answer", selector, invitationJson()}));
    const process::RunResult printed =
        corvane({"--pairing-invitation", "--pairing-host", "h&token=x"});
    ASSERT_TRUE(printed.status.succeeded()) << printed.errorOutput;
    ASSERT_EQ(std::count(printed.output.begin(), printed.output.end(), '\n'), 1);
    const std::string url = printed.output.substr(0, printed.output.size() - 1);

    // Python's own reading of the query.
    process::RunOptions python;
    python.searchPath = true;
    python.environment = environment;
    const process::RunResult items = process::run(
        {"python3", "-c",
         "import json, sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); "
         "print(p.scheme, p.netloc, json.dumps(u.parse_qsl(p.query, keep_blank_values=True, "
         "strict_parsing=True)))",
         url},
        python);
    ASSERT_TRUE(items.status.succeeded()) << items.errorOutput;
    EXPECT_EQ(items.output,
              "corvane pair [[\"version\", \"1\"], [\"host\", \"h&token=x\"], [\"port\", "
              "\"47815\"], [\"pin\", \"sha256/AbC+d=\"], [\"token\", \"t0k#n%\"]]\n");
    EXPECT_EQ(received(), selector + "\n");

    // An empty override is no host, whatever the service has.
    const process::RunResult empty = corvane({"--pairing-invitation", "--pairing-host", ""});
    EXPECT_EQ(empty.status.exitCode, 1);
    EXPECT_EQ(empty.output, "");
    EXPECT_EQ(empty.errorOutput,
              "error: the background service has no address or invitation to offer\n");
}

TEST_F(EntryProgramTest, ReportsTheServicesRefusalAndTheJobsOfAnUnregisteredService) {
    const std::string selector(service_protocol::selector::createPairingInvitation);
    ASSERT_NO_FATAL_FAILURE(startService({"--refuse", selector, "Pairing is paused."}));
    const process::RunResult refused = corvane({"--pairing-invitation"});
    EXPECT_EQ(refused.status.exitCode, 1);
    EXPECT_EQ(refused.errorOutput, "error: pairing invitation failed (Pairing is paused.)\n");

    const process::RunResult unregistered = corvane({"--unregister-service"});
    EXPECT_TRUE(unregistered.status.succeeded()) << unregistered.errorOutput;
    EXPECT_EQ(unregistered.output, "ok\n");

    const process::RunResult refresh = corvane({"--refresh-service-registration"});
    EXPECT_EQ(refresh.status.exitCode, 1);
    EXPECT_EQ(refresh.output, "");
    EXPECT_EQ(refresh.errorOutput, "error: background service is not registered\n");

    // Finishing an update with the service off asks it nothing.
    const process::RunResult finish = corvane({"--finish-background-update"});
    EXPECT_TRUE(finish.status.succeeded()) << finish.errorOutput;
    EXPECT_EQ(finish.output, "");
    EXPECT_EQ(received(), selector + "\n");
}

}  // namespace
}  // namespace corvane::host::ui
