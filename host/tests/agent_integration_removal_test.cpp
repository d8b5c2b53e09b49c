#include "corvane/host/agent_integration_removal.hpp"

#include <gtest/gtest.h>

#include "corvane/core/agent_integration_installer.hpp"
#include "corvane/host/agent_integration_model.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "lifecycle_support.hpp"
#include "run_python.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace lifecycle_testing;
namespace state = core::agent_integration_state;

// The agent programs scripts/install-deps installs.
const fs::path agentPrograms = "/usr/local/lib/corvane-agent-clis/bin";

// The real Codex and Claude Code, offline in a network namespace of their own, in a sandbox home;
// the tool and skill are this build tree's.
class AgentIntegrationRemovalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(agentPrograms / "codex") || !fs::exists(agentPrograms / "claude"))
            GTEST_SKIP() << "the codex and claude programs are not installed";
        fs::create_directories(home);
        for (const char* name : {"codex", "claude"})
            writeText(agents / name,
                      "#!/bin/sh\nexec /usr/bin/unshare -rn " + (agentPrograms / name).string() +
                          " \"$@\"\n",
                      fs::perms(0755));
        ASSERT_TRUE(fs::exists(helper)) << helper;
        ASSERT_TRUE(fs::exists(skill)) << skill;
    }

    core::AgentIntegrationInstaller installer() const { return {home, environment}; }
    // Turns the integrations on, as the app does while installed, the owner having agreed that
    // Codex runs Corvane's hooks.
    void enable() {
        bool hooksTrusted = false;
        for (const auto& status :
             runAgentIntegrations(home, environment, false, true, true, helper, skill)) {
            if (status.provider == "codex" || status.provider == "claude") {
                ASSERT_NE(status.state, state::conflict)
                    << status.provider << ": " << status.detail;
            }
            if (status.provider == "codex-hooks") hooksTrusted = status.state == state::installed;
        }
        ASSERT_TRUE(hooksTrusted);
        ASSERT_EQ(linkTarget(toolLink()), helper.string());
    }
    std::vector<std::string> removal() const {
        return AgentIntegrationRemoval{home, environment, helper, skill}.run();
    }
    // The MCP servers Codex lists for the configuration folder `codexHome`.
    std::string codexServers(const fs::path& codexHome) const {
        process::RunOptions options;
        options.environment = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                               "CODEX_HOME=" + codexHome.string()};
        const process::RunResult listed =
            process::run({(agents / "codex").string(), "mcp", "list", "--json"}, options);
        EXPECT_TRUE(listed.status.succeeded()) << listed.errorOutput;
        return testing_support::runPython(
            "import json,sys\nprint(sorted(s.get('name') for s in json.loads(sys.argv[1])))",
            {listed.output});
    }
    fs::path toolLink() const { return home / ".local/bin/corvane-terminal"; }
    fs::path stateFolder() const { return root / "data/Corvane/AgentIntegrations"; }

    ScratchFolder root;
    fs::path home = root / "home";
    fs::path agents = root / "agents";
    fs::path helper = programs::programPath(programs::Program::terminal);
    fs::path skill = programs::installPrefix() / "share/corvane/AgentSkills/corvane-phone";
    std::map<std::string, std::string> environment{{"HOME", home.string()},
                                                   {"PATH", agents.string() + ":/usr/bin:/bin"},
                                                   {"XDG_DATA_HOME", (root / "data").string()}};
};

TEST_F(AgentIntegrationRemovalTest, TakesEverythingOutAndKeepsALinkToAnotherCopy) {
    enable();
    ASSERT_EQ(codexServers(home / ".codex"), "['corvane']");

    ASSERT_NE(readText(home / ".codex/config.toml").find("[hooks.state."), std::string::npos);
    EXPECT_EQ(removal(), std::vector<std::string>{});
    EXPECT_EQ(codexServers(home / ".codex"), "[]");
    EXPECT_EQ(readText(home / ".codex/config.toml").find("hooks.state"), std::string::npos);
    EXPECT_FALSE(entryThere(toolLink()));
    EXPECT_FALSE(entryThere(stateFolder()));
    // ~/.local/bin was there when the removal began (the installer made it): it stays.
    EXPECT_TRUE(fs::is_directory(home / ".local/bin"));

    // A link to another copy's tool is not ours to remove, nor worth a sentence.
    const fs::path otherCopy = "/opt/Elsewhere/Corvane/bin/corvane-terminal";
    fs::create_symlink(otherCopy, toolLink());
    EXPECT_EQ(removal(), std::vector<std::string>{});
    EXPECT_EQ(linkTarget(toolLink()), otherCopy.string());
}

TEST_F(AgentIntegrationRemovalTest, NamesEachAgentStillHoldingAnEntryAndKeepsTheRecords) {
    const fs::path codexHome = root / "cx";
    fs::create_directories(codexHome);
    environment["CODEX_HOME"] = codexHome.string();
    enable();
    ASSERT_EQ(codexServers(codexHome), "['corvane']");

    // Another reconcile holds the lock, so the installer can change nothing.
    const auto held = files::tryLockExclusively(stateFolder() / "reconcile.lock");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(
        removal(),
        (std::vector<std::string>{
            "Codex still has a Corvane entry in " + (codexHome / "config.toml").string() + ".",
            "Claude Code still has a Corvane entry in ~/.claude.json.",
            "Codex still trusts Corvane's hooks in " + (codexHome / "config.toml").string() + ".",
            "Corvane's integration records could not be updated."}));
    EXPECT_EQ(codexServers(codexHome), "['corvane']");
    EXPECT_TRUE(entryThere(stateFolder() / "ownership.json"));
    // The tool link goes regardless: the registrations it serves are reported above.
    EXPECT_FALSE(entryThere(toolLink()));
}

}  // namespace
}  // namespace corvane::host
