// The workspace against a recording `xdg-open` stub: a real child found through the PATH of the
// workspace's environment, which writes each argument on a line of its own.
#include "corvane/platform/workspace.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvane-workspace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        fs::create_directory(folder_ / "bin");
    }
    void TearDown() override { fs::remove_all(folder_); }

    // An opener that records its arguments and exits with `exitCode`.
    void installOpener(int exitCode) {
        writeOpener("printf '%s\\n' \"$@\" >> '" + record().string() + "'\nexit " +
                    std::to_string(exitCode) + "\n");
    }
    void writeOpener(const std::string& body) {
        const fs::path opener = folder_ / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\n" << body;
        fs::permissions(opener, fs::perms::owner_all);
    }
    // A workspace with no session bus whose PATH holds only the stub's folder and /bin.
    Workspace workspace(std::chrono::milliseconds limit = 10s) const {
        Workspace::Options options;
        options.environment = {"PATH=relative:" + (folder_ / "bin").string() + ":/usr/bin:/bin"};
        options.openLimit = limit;
        return Workspace(options);
    }
    fs::path record() const { return folder_ / "argv"; }
    // Every argument the opener was run with, across its runs; empty when it never ran.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path folder_;
};

TEST_F(WorkspaceTest, OpenURLHandsTheAddressOverAsOneArgumentAndReportsTheExit) {
    installOpener(0);
    const std::string address = "x-apple.systempreferences:com.apple.preference.security?a b;$(x)";
    EXPECT_TRUE(workspace().openURL(address));
    EXPECT_EQ(recorded(), std::vector<std::string>{address});

    installOpener(4);
    EXPECT_FALSE(workspace().openURL("https://example.org/"));
    EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(WorkspaceTest, OpenURLRefusesAddressesAHandlerMustNotSeeWithoutRunningIt) {
    installOpener(0);
    const std::string refused[] = {
        "", "--help", "https://example.org/\nsecond", "https://example.org/\x7f",
        "https://example.org/" + std::string(Workspace::maxURLBytes, 'a')};
    for (const std::string& address : refused)
        EXPECT_FALSE(workspace().openURL(address)) << address;
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(workspace().openURL("https://example.org/" +
                                    std::string(Workspace::maxURLBytes - 20, 'a')));
}

TEST_F(WorkspaceTest, OpenURLFailsWithoutAnOpenerAndWhenTheOpenerOverrunsItsLimit) {
    EXPECT_FALSE(workspace().openURL("https://example.org/"));
    writeOpener("exec sleep 600\n");
    EXPECT_FALSE(workspace(100ms).openURL("https://example.org/"));
}

TEST_F(WorkspaceTest, RevealWithoutASessionBusOpensTheFolderHoldingThePath) {
    installOpener(0);
    const fs::path item = folder_ / "a folder" / "Corvane Service";
    EXPECT_TRUE(workspace().reveal(item));
    EXPECT_EQ(recorded(), std::vector<std::string>{(folder_ / "a folder").string()});

    installOpener(1);
    EXPECT_FALSE(workspace().reveal(item));
}

}  // namespace
}  // namespace corvane
