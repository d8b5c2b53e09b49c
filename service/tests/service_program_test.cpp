// Runs the real service program as a child with its own home folder.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/transport/identity.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto startLimit = 60s;  // sanitizer builds start slowly
constexpr auto stopLimit = 30s;

// Query items of a URL in their order, for values that need no decoding.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> items;
    std::string query = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        const std::size_t equals = item.find('=');
        items.emplace_back(item.substr(0, equals),
                           equals == std::string::npos ? "" : item.substr(equals + 1));
        start = end + 1;
    }
    return items;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class ServiceProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-service-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path dataHome() const { return home_ / "data"; }
    fs::path identityPath() const { return dataHome() / "Corvane" / "host-identity.json"; }

    process::Child start(std::vector<std::string> arguments) {
        std::vector<std::string> environment{"HOME=" + home_.string(),
                                             "XDG_DATA_HOME=" + dataHome().string()};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        arguments.insert(arguments.begin(), CORVANE_SERVICE_PROGRAM);
        process::SpawnOptions options;
        options.environment = environment;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::pipe;
        return process::Child::spawn(arguments, options);
    }

    // Reads the child's standard output until a line starting with `prefix`; empty when the
    // child ends or the limit passes first. Everything read is kept in `output_`.
    std::string readLineStartingWith(process::Child& child, const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + startLimit;
        std::string pending;
        while (std::chrono::steady_clock::now() < deadline) {
            for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                output_ += line + "\n";
                if (line.starts_with(prefix)) return line;
            }
            pollfd poll_fd{child.output().get(), POLLIN, 0};
            if (poll(&poll_fd, 1, 200) <= 0) continue;
            char buffer[4096];
            const ssize_t count = read(child.output().get(), buffer, sizeof buffer);
            if (count <= 0) return {};
            pending.append(buffer, static_cast<std::size_t>(count));
        }
        return {};
    }

    // One run up to its invitation and its stop by SIGTERM: the URL's query items.
    std::map<std::string, std::string> runUntilInvitationThenStop() {
        process::Child child = start({"--port", "0"});
        const std::string url = readLineStartingWith(child, "corvane://");
        EXPECT_FALSE(url.empty()) << "no invitation in:\n" << output_;
        EXPECT_TRUE(url.starts_with("corvane://pair?")) << url;
        const auto items = queryItems(url);
        std::vector<std::string> names;
        for (const auto& item : items)
            names.push_back(item.first);
        EXPECT_EQ(names, (std::vector<std::string>{"version", "host", "port", "pin", "token"}));
        std::map<std::string, std::string> byName(items.begin(), items.end());
        EXPECT_EQ(byName["version"], "1");
        EXPECT_NE(output_.find("UDP port " + byName["port"] + " "), std::string::npos) << output_;
        EXPECT_NE(byName["port"], "0");

        // The record holding the invitation is stored before the URL is shown.
        EXPECT_EQ(modeOf(identityPath().parent_path()), 0700u);
        EXPECT_EQ(modeOf(identityPath()), 0600u);
        const Bytes stored = files::readFileBounded(identityPath(), 1 << 20);
        const transport::Identity identity = transport::parseIdentity(
            std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
        EXPECT_EQ(identity.publicKeyPin, byName["pin"]);
        EXPECT_EQ(identity.invitationToken.view(), byName["token"]);
        EXPECT_TRUE(transport::validInvitationToken(byName["token"]));

        child.sendSignal(SIGTERM);
        const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
        EXPECT_TRUE(status.has_value()) << "still running after SIGTERM";
        if (status) {
            EXPECT_TRUE(status->succeeded()) << status->exitCode << " " << status->signal;
        }
        return byName;
    }

    fs::path home_;
    std::string output_;
};

TEST_F(ServiceProgramTest, ShowsAStoredInvitationStopsCleanlyAndKeepsItsIdentity) {
    const auto first = runUntilInvitationThenStop();
    ASSERT_FALSE(HasFailure());
    output_.clear();
    const auto second = runUntilInvitationThenStop();
    EXPECT_EQ(second.at("pin"), first.at("pin"));
    EXPECT_NE(second.at("token"), first.at("token"));
}

TEST_F(ServiceProgramTest, SigintStopsItToo) {
    process::Child child = start({"--port=0"});
    ASSERT_FALSE(readLineStartingWith(child, "corvane://").empty()) << output_;
    child.sendSignal(SIGINT);
    const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded());
}

// Reads standard error to its end (the child has ended).
std::string readAll(files::FileDescriptor& fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

TEST_F(ServiceProgramTest, FailuresPrintOneErrorLineAndExitOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::string storedIdentity;  // written before the start when not empty
        std::string error;
    };
    const std::vector<Case> cases{
        {{"--port", "65536"}, "", "error: --port needs a number from 0 to 65535\n"},
        {{"--port", "-1"}, "", "error: --port needs a number from 0 to 65535\n"},
        {{"--port"}, "", "error: --port needs a number from 0 to 65535\n"},
        {{"--port", "12a"}, "", "error: --port needs a number from 0 to 65535\n"},
        {{"--verbose"},
         "",
         "error: unknown argument \"--verbose\" (usage: corvane-service [--port N])\n"},
        {{"--port", "0"}, "{\"version\":2}", "error: host identity is invalid\n"},
        // A whole record with more after a zero byte.
        {{"--port", "0"},
         [] {
             const SecureBuffer record = transport::generateIdentity();
             std::string text(reinterpret_cast<const char*>(record.view().data()),
                              record.view().size());
             return text + std::string("\0garbage", 8);
         }(),
         "error: host identity is invalid\n"},
    };
    for (const Case& c : cases) {
        if (!c.storedIdentity.empty()) {
            files::createFolders(identityPath().parent_path());
            files::writeFileAtomically(identityPath(), c.storedIdentity);
        }
        process::Child child = start(c.arguments);
        const auto status = child.waitUntil(std::chrono::steady_clock::now() + stopLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->exitCode, 1);
        const std::string errors = readAll(child.errorOutput());
        EXPECT_TRUE(errors.ends_with(c.error)) << errors << "expected: " << c.error;
        EXPECT_EQ(readAll(child.output()), "");
        if (!c.storedIdentity.empty()) {
            // A record that cannot be used is never replaced.
            const Bytes kept = files::readFileBounded(identityPath(), 1 << 20);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), c.storedIdentity);
        }
    }
}

}  // namespace
}  // namespace corvane::service
