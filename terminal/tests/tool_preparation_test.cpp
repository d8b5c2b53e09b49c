#include "corvane/terminal/tool_preparation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

struct ToolPreparationFixture : ::testing::Test {
    testing::TempFolder folder;
    fs::path bin = folder / "bin";

    ToolPreparationFixture() { fs::create_directories(bin); }

    // An executable file standing in for a tool; the checks only look at the file.
    std::string tool(const std::string& name) {
        const fs::path path = bin / name;
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    TerminalToolPreparation::Environment environment() const { return {{"PATH", bin.string()}}; }

    std::string preflightFailure(TerminalProvider provider, std::optional<std::string> shell,
                                 std::optional<std::string> tmux) {
        try {
            TerminalToolPreparation::preflight(provider, folder.path(), environment(), shell, tmux);
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::command);
            return failure.errorDescription();
        }
        return "(no failure)";
    }
};

TEST_F(ToolPreparationFixture, AShellNeedsOnlyTmuxAndTheShellAndTakesTheOptionalTools) {
    const std::string tmux = tool("tmux");
    const std::string shell = tool("sh");
    const std::string git = tool("git");
    fs::create_symlink(git, bin / "git-link");
    auto tools = TerminalToolPreparation::preflight(TerminalProvider::shell, folder.path(),
                                                    environment(), shell, std::nullopt);
    const std::map<TerminalToolRole, std::string> expected{{TerminalToolRole::tmux, tmux},
                                                           {TerminalToolRole::shell, shell},
                                                           {TerminalToolRole::git, git}};
    EXPECT_EQ(tools, expected);

    // A link is inspected as the file it leads to.
    tools = TerminalToolPreparation::preflight(TerminalProvider::shell, folder.path(), {},
                                               (bin / "git-link").string(), tmux);
    EXPECT_EQ(tools.at(TerminalToolRole::shell), git);
}

TEST_F(ToolPreparationFixture, TheFirstMissingRequiredToolInRoleOrderIsReported) {
    const std::string shell = tool("sh");
    EXPECT_EQ(preflightFailure(TerminalProvider::codex, shell, std::nullopt),
              TerminalToolPreparation::tmuxMissing);
    const std::string tmux = tool("tmux");
    EXPECT_EQ(preflightFailure(TerminalProvider::codex, shell, tmux),
              "Install Codex before using it in unattended terminals.");
    tool("claude");
    EXPECT_EQ(preflightFailure(TerminalProvider::codex, shell, tmux),
              "Install Codex before using it in unattended terminals.");
    EXPECT_EQ(preflightFailure(TerminalProvider::shell, (bin / "no-shell").string(), tmux),
              "Install Login shell before using it in unattended terminals.");
}

TEST_F(ToolPreparationFixture, AnAgentWithoutTmuxIsBlockedWithTheTmuxSentence) {
    tool("codex");
    const auto statuses = TerminalToolPreparation::inspectKnownTools(folder.path(), environment(),
                                                                     tool("sh"), std::nullopt);
    ASSERT_EQ(statuses.size(), 6u);
    EXPECT_EQ(statuses[0].state, TerminalToolStatus::State::missing);
    EXPECT_EQ(statuses[2].role, TerminalToolRole::codex);
    EXPECT_EQ(statuses[2].state, TerminalToolStatus::State::blocked);
    EXPECT_EQ(statuses[2].detail, "Codex is installed, but its terminal requires tmux. " +
                                      std::string(TerminalToolPreparation::tmuxMissing));
    EXPECT_EQ(statuses[4].detail, "Install ripgrep before using it in unattended terminals.");
}

TEST_F(ToolPreparationFixture, FilesThatAreNoRegularFileAreNeverSnapshotted) {
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    for (const fs::path& path : {fs::path(bin), fifo, folder / "missing"}) {
        try {
            TerminalToolPreparation::snapshot(path.string());
            ADD_FAILURE() << path << " was snapshotted";
        } catch (const TerminalFailure& failure) {
            EXPECT_TRUE(failure.errorDescription().starts_with("Could not safely inspect "));
        }
    }
    const TerminalToolSnapshot taken = TerminalToolPreparation::snapshot(tool("rg"));
    EXPECT_EQ(taken.fingerprint.path, (bin / "rg").string());
    EXPECT_FALSE(taken.quarantined);
    EXPECT_TRUE(taken.fingerprint.sha256.empty());
}

TEST_F(ToolPreparationFixture, AWorkingFolderMustBeAnAbsolutePathToAFolder) {
    const auto readable = [] { return DirectoryAccessProbe::readable; };
    EXPECT_NO_THROW(
        TerminalToolPreparation::preflightDirectory(bin.string(), folder.path(), readable));
    fs::create_directory_symlink(bin, folder / "link");
    EXPECT_NO_THROW(TerminalToolPreparation::preflightDirectory((folder / "link").string(),
                                                                folder.path(), readable));
    const std::string file = tool("plain");
    try {
        TerminalToolPreparation::preflightDirectory(file, folder.path(), readable);
        ADD_FAILURE();
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.errorDescription(), file + " is not a folder on this Mac.");
    }
    try {
        TerminalToolPreparation::preflightDirectory(bin.string(), folder.path(),
                                                    [] { return DirectoryAccessProbe::denied; });
        ADD_FAILURE();
    } catch (const TerminalFailure& failure) {
        // No folder is prepared: without Full Disk Access nothing opens.
        EXPECT_EQ(failure.errorDescription(), "Corvane on the Mac needs Full Disk Access to open " +
                                                  bin.string() +
                                                  ". On the Mac, open Corvane and allow Files.");
    }
    for (const std::string& path : {std::string("relative"), std::string(""),
                                    "/" + std::string(4096, 'a'), std::string("/a\0b", 4)}) {
        try {
            TerminalToolPreparation::preflightDirectory(path, folder.path(), readable);
            ADD_FAILURE() << path.size();
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
        }
    }
}

TEST(TerminalToolRoleTest, ListsTheSixToolsWithTheirTitles) {
    std::vector<std::string> raw;
    std::vector<std::string> titles;
    for (TerminalToolRole role : json::allCases<TerminalToolRole>()) {
        raw.emplace_back(json::rawText(role));
        titles.push_back(title(role));
    }
    EXPECT_EQ(raw,
              (std::vector<std::string>{"tmux", "shell", "codex", "claude", "ripgrep", "git"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"tmux", "Login shell", "Codex", "Claude", "ripgrep",
                                                "Git"}));
    EXPECT_EQ(json::decode<TerminalToolRole>(R"("ripgrep")"), TerminalToolRole::ripgrep);
    EXPECT_THROW(json::decode<TerminalToolRole>(R"("rg")"), json::DecodeError);
}

}  // namespace
}  // namespace corvane::terminal
