/*
 * Runs the installer against a throwaway home folder and checks what it leaves there: the agents'
 * configuration files, the links, the ownership record and the returned statuses. The fixture lays
 * out an app, a data folder and a PATH below one temporary folder; a test chooses real or fake
 * agents or none, arranges files and then calls reconcile(), connect() or inspect(). Real agents
 * show how Codex itself reads the written file, and those tests skip when the programs are
 * missing. Fake ones are steered by small files in the home folder and supply hangs, odd answers
 * and failures. Statuses are compared in order, with codex ahead of claude.
 */
#include "corvane/core/agent_integration_installer.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/process.hpp"
#include "python.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
namespace outcome = agent_integration_outcome;
using namespace std::chrono_literals;
using Statuses = std::vector<AgentIntegrationStatus>;

// The agent programs scripts/install-deps installs.
const fs::path agentPrograms = "/usr/local/lib/corvane-agent-clis/bin";

AgentIntegrationStatus status(const std::string& provider, AgentIntegrationOutcome outcome) {
    return AgentIntegrationStatus::make(provider, outcome);
}

// Reads in binary, so CRLF and a missing final newline survive for the byte comparisons. A file
// that cannot be opened gives an empty string instead of an error.
std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file and makes its parent folders. The temporary stream is closed at the end
// of its statement, so the text is on file before the mode is set; setting the mode explicitly
// makes it independent of the umask and of the mode an older file had.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// Follows links and keeps the permission, set-ID and sticky bits without the file type. A failed
// stat is reported but does not stop the test; the zeroed struct then yields mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Gives the link's text as stored, so a relative or dangling target can be compared too. A missing
// entry, a plain file and a real folder all read as "(no link)".
std::string linkText(const fs::path& path) {
    std::error_code error;
    fs::path target = fs::read_symlink(path, error);
    return error ? "(no link)" : target.string();
}

// A Corvane tool that answers the probe as the mode file beside it says, and keeps what it read.
constexpr std::string_view helperScript = R"(#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
received = sys.stdin.buffer.read()
with open(os.path.join(here, "probe-input"), "ab") as out:
    out.write(received)
mode = open(os.path.join(here, "mode")).read().strip() if os.path.exists(os.path.join(here, "mode")) else "ok"
tools = ["corvane_notify", "corvane_ask", "corvane_task", "corvane_pending", "corvane_responses"]
if mode == "four":
    tools = tools[:4]
print(json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05"}}))
print(json.dumps({"jsonrpc": "2.0", "id": 2, "result": {"tools": [{"name": n} for n in tools]}}))
print("starting", file=sys.stderr)
if mode == "extra":
    print("one more line")
sys.exit(1 if mode == "fail" else 0)
)";

// Fake agents, named so: each logs its command line; "codex" keeps its registration in
// CODEX_HOME as the real one does and misbehaves as "agent-behaviour" in the home folder says; its
// app-server fails, answers what is no JSON-RPC or answers nothing.
constexpr std::string_view fakeCodexScript = R"SH(#!/bin/sh
echo "codex $*" >> "$HOME/agent-calls"
behaviour=$(cat "$HOME/agent-behaviour" 2>/dev/null)
case "$*" in
"mcp list --json") echo '[]' ;;
"mcp get corvane --json")
    grep -q '^\[mcp_servers\.corvane\]' "$CODEX_HOME/config.toml" 2>/dev/null || exit 1
    case "$behaviour" in
    hang) exec sleep 30 ;;
    rewrite) printf 'user = "edit"\n' > "$HOME/.codex/config.toml" ;;
    signal) echo $$ > "$HOME/agent-started"; exec sleep 30 ;;
    esac
    command=$(sed -n 's/^command = "\(.*\)"$/\1/p' "$CODEX_HOME/config.toml")
    printf '{"transport":{"command":"%s","args":["mcp"],"env_vars":["XDG_RUNTIME_DIR"]}}' "$command" ;;
"app-server "*|"app-server")
    case "$behaviour" in
    garbage) read -r greeting; echo 'not an answer' ;;
    silent) exec sleep 30 ;;
    *) exit 1 ;;
    esac ;;
*) exit 1 ;;
esac
)SH";
// Being found on PATH but failing each call, this agent cannot be registered; its log line still
// shows whether it was contacted.
constexpr std::string_view fakeClaudeScript = R"(#!/bin/sh
echo "claude $*" >> "$HOME/agent-calls"
exit 1
)";

// The hook overrides of a Codex launch whose hooks run `helper`, in the launcher's form: the two
// session hooks and, with `notifying`, the three that notify.
std::vector<std::string> launchHooks(const fs::path& helper, bool notifying) {
    // Writes a TOML basic string: a quote or backslash gets a backslash in front, so
    // \"$CORVANE_SESSION_ID\" reaches Codex with its shell quotes intact.
    auto literal = [](const std::string& command) {
        std::string quoted = "\"";
        for (char c : command) {
            if (c == '"' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        return quoted + "\"";
    };
    // Single quotes keep the helper's path one shell word even with spaces in it; the path must
    // not contain a single quote itself.
    const std::string quotedHelper = "'" + helper.string() + "'";
    const std::string session = literal(quotedHelper + " hook \"$CORVANE_SESSION_ID\"");
    const std::string notify = literal(quotedHelper + " notification-hook \"$CORVANE_SESSION_ID\"");
    // A matcher is spliced in directly before hooks=, so it has to bring its own trailing comma;
    // without one the table starts at hooks=.
    auto value = [](const std::string& command, const std::string& matcher = {}) {
        return "[{" + matcher + "hooks=[{type=\"command\",command=" + command + ",timeout=3}]}]";
    };
    // Each override takes two arguments, the flag and a key=value text, so the list can follow
    // "app-server" on the command line unchanged.
    std::vector<std::string> overrides{"--config", "hooks.SessionStart=" + value(session),
                                       "--config", "hooks.UserPromptSubmit=" + value(session)};
    if (notifying)
        overrides.insert(
            overrides.end(),
            {"--config", "hooks.Stop=" + value(notify), "--config",
             "hooks.PermissionRequest=" + value(notify), "--config",
             "hooks.PreToolUse=" + value(notify, "matcher=\"^(request_user_input)$\",")});
    return overrides;
}

// Codex's own view of the hooks, through its app-server started with the overrides the input
// names: one line "source key trustStatus" per hook, sorted, the keys' configuration folder
// written as "~".
constexpr std::string_view hookListScript = R"(
import json, signal, subprocess, sys
signal.alarm(60)
spec = json.load(sys.stdin)
server = subprocess.Popen([spec["codex"], "app-server"] + spec["overrides"], cwd=spec["home"],
                          env=spec["environment"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
def ask(id, method, params):
    line = json.dumps({"jsonrpc": "2.0", "id": id, "method": method, "params": params})
    server.stdin.write((line + "\n").encode())
    server.stdin.flush()
    while True:
        message = json.loads(server.stdout.readline())
        if message.get("id") == id:
            return message["result"]
ask(1, "initialize", {"clientInfo": {"name": "test", "version": "1"}})
hooks = ask(2, "hooks/list", {"cwds": [spec["home"]]})["data"][0]["hooks"]
server.stdin.close()
server.wait(30)
lines = [h["source"] + " " + h["key"].replace(spec["codexHome"], "~") + " " + h["trustStatus"]
         for h in hooks]
print("\n".join(sorted(lines)))
)";

// Gives each test its own home, agent folder, app and data folder. Tests steer the installer
// through `environment` and `limits`, which they change before a call, and through files they
// write below `home` or beside the helper.
class AgentIntegrationInstallerTest : public ::testing::Test {
  protected:
    // The agents folder starts out empty, so a test that calls neither useFakeAgents() nor
    // useRealAgents() sees both agents as missing, provided /usr/bin and /bin hold none.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(agents);
        writeFile(helper, std::string(helperScript), fs::perms(0755));
        writeFile(skill / "SKILL.md", "---\nname: corvane-phone\n---\n");
        limits.commandTimeout = 10s;
    }

    // Built anew for each call, so a change a test has just made to `environment` or `limits`
    // takes effect in the next one.
    AgentIntegrationInstaller installer() const {
        return AgentIntegrationInstaller(home, environment, limits);
    }
    // Passes no hook trust, so this stands for an owner who has not agreed to the hooks; connect()
    // is the counterpart with consent.
    Statuses reconcile(bool enabled) { return installer().reconcile(helper, skill, enabled); }
    Statuses inspect() const { return installer().inspect(helper, skill); }

    // Lies below the XDG_DATA_HOME of the fixture's environment, not below `home`. A test that
    // wipes the home folder therefore has to remove the data folder too if it wants to start
    // without a record.
    fs::path stateFolder() const { return temp / "data" / "Corvane" / "AgentIntegrations"; }
    fs::path link() const { return home / ".local/bin/corvane-terminal"; }
    fs::path codexSkillLink() const { return home / ".agents/skills/corvane-phone"; }
    fs::path claudeSkillLink() const { return home / ".claude/skills/corvane-phone"; }

    // The ownership record's keys, sorted.
    std::string recordKeys() const {
        // Iterating a JSON object in Python yields its keys, so the result is one line such as
        // "codex-skill helper" that says what Corvane currently claims as its own.
        return testing::runPython("import json,sys\nprint(' '.join(sorted(json.load(sys.stdin))))",
                                  textOf(stateFolder() / "ownership.json"));
    }
    // What the state folder holds besides the lock file and the record (scratch folders).
    std::vector<std::string> strayStateEntries() const {
        std::vector<std::string> names;
        // The iterator throws when the folder does not exist, so this is for use after something
        // has made it. Its order is unspecified, which is why callers compare with an empty list
        // or a count.
        for (const auto& entry : fs::directory_iterator(stateFolder())) {
            std::string name = entry.path().filename().string();
            if (name != "reconcile.lock" && name != "ownership.json") names.push_back(name);
        }
        return names;
    }

    // Both scripts go into the first folder on the fixture's PATH, so they win over any agent
    // installed in /usr/bin.
    void useFakeAgents() {
        writeFile(agents / "codex", std::string(fakeCodexScript), fs::perms(0755));
        writeFile(agents / "claude", std::string(fakeClaudeScript), fs::perms(0755));
    }
    // The real agents, offline in a network namespace of their own.
    bool useRealAgents() {
        // Both programs are needed, since the tests that call this check codex and claude together
        // or rely on their positions in the result.
        if (!fs::exists(agentPrograms / "codex") || !fs::exists(agentPrograms / "claude"))
            return false;
        // A wrapper script, so that each start passes through unshare. The -r option maps the user
        // to root in a new user namespace, which is what lets an ordinary user have the separate
        // network namespace of -n. exec keeps the process ID, so a signal meant for the agent
        // reaches it, and "$@" keeps the arguments apart.
        for (const char* name : {"codex", "claude"})
            writeFile(agents / name,
                      "#!/bin/sh\nexec /usr/bin/unshare -rn " + (agentPrograms / name).string() +
                          " \"$@\"\n",
                      fs::perms(0755));
        return true;
    }
    // Runs the real Codex on the configuration folder `codexHome`; its standard output.
    std::string codex(const std::vector<std::string>& arguments, const fs::path& codexHome) {
        process::RunOptions options;
        options.environment = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                               "CODEX_HOME=" + codexHome.string()};
        std::vector<std::string> argv{(agents / "codex").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process::RunResult result = process::run(argv, options);
        // A failed run is reported with its error output, and the output is returned all the same,
        // so the caller's own comparison usually fails as well.
        EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
        return result.output;
    }

    // Allowed trust of the hooks a launch running `hookHelper` passes.
    static AgentIntegrationHookTrust trustOf(const fs::path& hookHelper, bool notifying = true) {
        // The first member is the owner's consent, the second supplies the overrides of a launch.
        // The lambda captures by value because it is called after this function has returned, when
        // the reference parameter may be gone.
        return {true, [hookHelper, notifying](const std::string&,
                                              const AgentIntegrationInstaller::Environment&) {
                    return launchHooks(hookHelper, notifying);
                }};
    }
    // Connects as an owner who agrees to the hooks; the same helper serves for the registration
    // and for the hook commands.
    Statuses connect() { return installer().reconcile(helper, skill, true, trustOf(helper)); }
    // How Codex lists the hooks of a launch running `hookHelper` with the user's file.
    std::string hooksAsCodexSees(const fs::path& hookHelper, bool notifying = true) {
        // Writes the JSON object that hookListScript reads from standard input. Each key has to be
        // followed by its value, so the calls stay in pairs.
        std::string spec;
        json::Writer writer(spec);
        writer.beginObject();
        writer.key("codex");
        writer.string((agents / "codex").string());
        writer.key("home");
        writer.string(home.string());
        writer.key("codexHome");
        writer.string((home / ".codex").string());
        writer.key("overrides");
        json::encodeInto(writer, launchHooks(hookHelper, notifying));
        writer.key("environment");
        // Python's Popen uses this as the server's whole environment. Without a CODEX_HOME in it,
        // Codex falls back to .codex below HOME, the file the installer writes by default.
        json::encodeInto(writer, AgentIntegrationInstaller::Environment{{"HOME", home.string()},
                                                                        {"PATH", "/usr/bin:/bin"}});
        writer.endObject();
        return testing::runPython(hookListScript, spec);
    }

    // Has to stay the first member: the paths below are built from it, and `environment` in turn
    // from them, in the order of declaration. It is also destroyed last.
    testing::TempFolder temp;
    fs::path home = temp / "home";
    fs::path agents = temp / "agents";
    fs::path helper = temp / "app" / "bin" / "corvane-terminal";
    fs::path skill = temp / "app" / "share" / "corvane" / "AgentSkills" / "corvane-phone";
    AgentIntegrationInstaller::Environment environment{{"HOME", home.string()},
                                                       {"PATH", agents.string() + ":/usr/bin:/bin"},
                                                       {"XDG_DATA_HOME", (temp / "data").string()}};
    AgentIntegrationInstaller::Limits limits;
};

// Follows one registration through its whole life with the real programs: made, found again
// unchanged, inspected and removed. After each step both the files and the agents' own reading of
// them are checked.
TEST_F(AgentIntegrationInstallerTest, RealAgentsAreRegisteredKeptAndUnregistered) {
    if (!useRealAgents()) GTEST_SKIP() << "the agent programs of scripts/install-deps are missing";
    const fs::path claudeFile = home / ".claude.json";
    const fs::path codexFile = home / ".codex/config.toml";
    // The two foreign settings have to survive registration and removal, and mode 0644 differs
    // from the 0600 a newly made file gets.
    writeFile(claudeFile, R"({"numStartups":3,"userKept":"yes"})", fs::perms(0644));

    EXPECT_EQ(reconcile(true), (Statuses{status("codex", outcome::registeredNow),
                                         status("claude", outcome::registeredNow)}));
    // Without the owner's consent to the hooks, Corvane's tools keep Codex's own approval.
    EXPECT_EQ(testing::runPython("import tomllib,sys\n"
                                 "s=tomllib.loads(sys.stdin.read())['mcp_servers']['corvane']\n"
                                 "print(s['command'], s['args'], s['env_vars'],"
                                 " 'default_tools_approval_mode' in s)",
                                 textOf(codexFile)),
              link().string() + " ['mcp'] ['XDG_RUNTIME_DIR'] False");
    EXPECT_EQ(testing::runPython("import json,sys\nt=json.load(sys.stdin)['transport']\n"
                                 "print(t['command'], t['args'])",
                                 codex({"mcp", "get", "corvane", "--json"}, home / ".codex")),
              link().string() + " ['mcp']");
    EXPECT_EQ(testing::runPython("import json,sys\nd=json.load(sys.stdin)\n"
                                 "s=d['mcpServers']['corvane']\n"
                                 "print(s['command'], s['args'], d['numStartups'], d['userKept'])",
                                 textOf(claudeFile)),
              link().string() + " ['mcp'] 3 yes");
    // Codex's file did not exist before and is made private, while Claude's keeps the 0644 it had.
    EXPECT_EQ(modeOf(codexFile), 0600u);
    EXPECT_EQ(modeOf(claudeFile), 0644u);
    EXPECT_EQ(recordKeys(), "claude claude-skill codex codex-skill helper");
    EXPECT_EQ(linkText(link()), helper.string());
    EXPECT_EQ(linkText(codexSkillLink()), skill.string());
    EXPECT_EQ(linkText(claudeSkillLink()), skill.string());
    EXPECT_TRUE(fs::exists(codexSkillLink() / "SKILL.md"));

    const std::string codexBytes = textOf(codexFile);
    const std::string claudeBytes = textOf(claudeFile);
    // Equal bytes would not reveal a file rewritten with the same content, so the write times are
    // compared as well.
    const auto codexTime = fs::last_write_time(codexFile);
    const auto claudeTime = fs::last_write_time(claudeFile);
    // registered instead of registeredNow: the second run finds everything in place and has
    // nothing to write.
    EXPECT_EQ(reconcile(true), (Statuses{status("codex", outcome::registered),
                                         status("claude", outcome::registered)}));
    EXPECT_EQ(textOf(codexFile), codexBytes);
    EXPECT_EQ(textOf(claudeFile), claudeBytes);
    EXPECT_EQ(fs::last_write_time(codexFile), codexTime);
    EXPECT_EQ(fs::last_write_time(claudeFile), claudeTime);
    EXPECT_EQ(inspect(), (Statuses{status("codex", outcome::registered),
                                   status("claude", outcome::registered)}));

    EXPECT_EQ(reconcile(false), (Statuses{status("codex", outcome::registrationRemoved),
                                          status("claude", outcome::registrationRemoved)}));
    EXPECT_EQ(testing::runPython("import json,sys\nprint(json.load(sys.stdin))",
                                 codex({"mcp", "list", "--json"}, home / ".codex")),
              "[]");
    EXPECT_EQ(testing::runPython("import json,sys\nd=json.load(sys.stdin)\n"
                                 "print('corvane' in d.get('mcpServers', {}), d['userKept'])",
                                 textOf(claudeFile)),
              "False yes");
    // Turning off gives up the agents and their skills but keeps the helper link, so "helper"
    // stays in the record and the link still points at the app.
    EXPECT_EQ(recordKeys(), "helper");
    // symlink_status looks at the link itself. A plain exists() would follow it and also report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(codexSkillLink())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(claudeSkillLink())));
    EXPECT_EQ(linkText(link()), helper.string());
    EXPECT_EQ(strayStateEntries(), std::vector<std::string>{});
}

// The user switches Corvane off in Claude's own settings. A further reconcile reports that and
// does not override it; turning the integration off then clears both the server entry and the
// opt-out.
TEST_F(AgentIntegrationInstallerTest, ClaudesOwnOptOutIsHonouredAndCleanedWhenTurnedOff) {
    if (!useRealAgents()) GTEST_SKIP() << "the agent programs of scripts/install-deps are missing";
    const fs::path claudeFile = home / ".claude.json";
    // The keys are out of order at two levels, so the sorted form expected at the end can come
    // only from a rewrite of the whole file.
    writeFile(claudeFile, R"({"zeta":1,"alpha":{"b":1,"a":[2,{"y":0,"x":0}]}})");
    ASSERT_EQ(reconcile(true)[1], status("claude", outcome::registeredNow));
    // The path travels over standard input and Python writes the file back, as an edit made
    // outside Corvane would.
    testing::runPython(
        "import json,sys\np=sys.stdin.read()\nd=json.load(open(p))\n"
        "d['disabledMcpServers']=['corvane']\njson.dump(d,open(p,'w'))",
        claudeFile.string());

    EXPECT_EQ(reconcile(true)[1], status("claude", outcome::providerDisablesCorvane));
    // The record still claims Claude's registration, which is what lets the next call remove it.
    EXPECT_EQ(recordKeys(), "claude claude-skill codex codex-skill helper");
    EXPECT_EQ(reconcile(false)[1], status("claude", outcome::registrationRemoved));
    const std::string text = textOf(claudeFile);
    // The file must equal Python's own dump of it: sorted keys, two-space indent and characters
    // outside ASCII written as they are.
    EXPECT_EQ(testing::runPython("import json,sys\nd=json.loads(sys.stdin.read())\n"
                                 "print(json.dumps(d,indent=2,sort_keys=True,ensure_ascii=False))",
                                 text),
              text);
    // The opt-out list is gone altogether, while mcpServers stays behind as an empty object.
    EXPECT_EQ(testing::runPython("import json,sys\nd=json.load(sys.stdin)\n"
                                 "print('disabledMcpServers' in d, d.get('mcpServers'), d['zeta'])",
                                 text),
              "False {} 1");
}

TEST_F(AgentIntegrationInstallerTest, TheConfigurationFolderVariablesMoveTheFilesAndClaudesSkill) {
    if (!useRealAgents()) GTEST_SKIP() << "the agent programs of scripts/install-deps are missing";
    const fs::path claudeFolder = temp / "claude-config";
    const fs::path codexFolder = temp / "codex-home";
    // Set before the first call, because installer() takes the environment as it is at that
    // moment.
    environment["CLAUDE_CONFIG_DIR"] = claudeFolder.string();
    environment["CODEX_HOME"] = codexFolder.string();
    EXPECT_EQ(reconcile(true), (Statuses{status("codex", outcome::registeredNow),
                                         status("claude", outcome::registeredNow)}));
    EXPECT_TRUE(fs::is_regular_file(claudeFolder / ".claude.json"));
    EXPECT_TRUE(fs::is_regular_file(codexFolder / "config.toml"));
    // Nothing may appear at the default places, or an agent's settings would exist twice.
    EXPECT_FALSE(fs::exists(home / ".claude.json"));
    EXPECT_FALSE(fs::exists(home / ".codex"));
    // Claude's skill moves with its configuration folder, while Codex's skill stays in ~/.agents
    // whatever CODEX_HOME says.
    EXPECT_EQ(linkText(claudeFolder / "skills/corvane-phone"), skill.string());
    EXPECT_EQ(linkText(codexSkillLink()), skill.string());
}

TEST_F(AgentIntegrationInstallerTest, ARegistrationNotProvablyOursIsLeftAsItIs) {
    if (!useRealAgents()) GTEST_SKIP() << "the agent programs of scripts/install-deps are missing";
    const fs::path codexFile = home / ".codex/config.toml";
    // The table has Corvane's name and argument, but its command is not the helper link and no
    // record claims it. The name alone therefore does not make it Corvane's.
    const std::string foreign =
        "[mcp_servers.corvane]\ncommand = \"/usr/bin/other\"\n"
        "args = [\"mcp\"]\n";
    writeFile(codexFile, foreign);
    EXPECT_EQ(inspect()[0], status("codex", outcome::configurationPreserved));
    // Turning off must spare the table just as turning on does, so both directions are tried on
    // the same file.
    for (bool enabled : {true, false}) {
        EXPECT_EQ(reconcile(enabled)[0], status("codex", outcome::configurationPreserved));
        EXPECT_EQ(textOf(codexFile), foreign);
    }
}

TEST_F(AgentIntegrationInstallerTest, AFileChangedOrAnAgentHangingLeavesTheUsersFileAndNoScratch) {
    useFakeAgents();
    const fs::path codexFile = home / ".codex/config.toml";
    limits.terminationGrace = 200ms;
    // Only the hanging agent waits for the limit; the other agent calls of the reconcile (a
    // shell script each) must finish within it however loaded the machine is.
    struct Case {
        std::string behaviour;
        std::string fileAfter;
        std::chrono::milliseconds commandTimeout;
    };
    // With "rewrite" the fake edits the user's file while it answers about the copy in CODEX_HOME,
    // so the installer must notice the edit and keep it instead of putting its own version on top.
    // With "hang" it sleeps 30 seconds against a limit of 2, and the file keeps its first text.
    const std::vector<Case> cases = {{"rewrite", "user = \"edit\"\n", 10s},
                                     {"hang", "model = \"x\"\n", 2s}};
    for (const Case& each : cases) {
        limits.commandTimeout = each.commandTimeout;
        writeFile(codexFile, "model = \"x\"\n");
        writeFile(home / "agent-behaviour", each.behaviour);
        // The fake misbehaves only once the registration is in the file CODEX_HOME points to, so
        // both cases fail late, after the scratch folder has been made.
        EXPECT_EQ(reconcile(true)[0], status("codex", outcome::configurationPreserved))
            << each.behaviour;
        EXPECT_EQ(textOf(codexFile), each.fileAfter);
        EXPECT_EQ(strayStateEntries(), std::vector<std::string>{});
    }
}

TEST_F(AgentIntegrationInstallerTest, ScratchFoldersLeftByACrashAreRemovedByTheNextReconcile) {
    // In upper case, the form in which the cleanup recognises a scratch folder by its name.
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const fs::path elsewhere = temp / "elsewhere";
    writeFile(stateFolder() / uuid / ".claude.json", "{}");
    writeFile(elsewhere / "kept", "kept");
    // Two near misses that have to stay: the same name in lower case, and a link with a fitting
    // name that leads to a folder elsewhere.
    fs::create_directories(stateFolder() / "0f8fad5b-d9cb-469f-a165-70867728950e");
    fs::create_directory_symlink(elsewhere, stateFolder() / "1F8FAD5B-D9CB-469F-A165-70867728950E");
    reconcile(true);
    // Of the three entries made above just the real upper-case folder goes; the other two remain.
    EXPECT_EQ(strayStateEntries().size(), 2u);
    EXPECT_FALSE(fs::exists(stateFolder() / uuid));
    EXPECT_TRUE(fs::exists(stateFolder() / "0f8fad5b-d9cb-469f-a165-70867728950e"));
    // Shows that the cleanup did not reach through the link and empty the folder behind it.
    EXPECT_EQ(textOf(elsewhere / "kept"), "kept");
}

TEST_F(AgentIntegrationInstallerTest, AReconcileKilledWhileTheAgentWorksLeavesNoScratchForLong) {
    useFakeAgents();
    writeFile(home / "agent-behaviour", "signal");
    // A named pipe instead of a file: the fake's write and the test's read each block until the
    // other side opens it, so no polling or sleeping is needed.
    ASSERT_EQ(::mkfifo((home / "agent-started").c_str(), 0600), 0);
    const pid_t reconciling = ::fork();
    ASSERT_GE(reconciling, 0);
    if (reconciling == 0) {
        // The child gets a copy of the fixture and leaves through _exit, so it neither removes the
        // temporary folder the parent still uses nor runs the remaining tests.
        reconcile(true);
        ::_exit(0);
    }
    // The fake agent names itself once it runs inside the scratch folder's reconcile.
    std::string agentPid;
    {
        // Opening waits until the fake has reached its "signal" branch. The number read is the
        // shell's process ID, which the sleep keeps because it replaces the shell through exec.
        std::ifstream started(home / "agent-started");
        std::getline(started, agentPid);
    }
    ::kill(reconciling, SIGKILL);
    ::waitpid(reconciling, nullptr, 0);
    ::kill(std::stoi(agentPid), SIGKILL);
    // SIGKILL leaves the child no chance to tidy up, so its scratch folder is still there. This
    // confirms that there is something for the next run to remove.
    EXPECT_EQ(strayStateEntries().size(), 1u);

    // Without these files the fake answers normally again, and the second reconcile can run to its
    // end.
    fs::remove(home / "agent-behaviour");
    fs::remove(home / "agent-started");
    reconcile(true);
    EXPECT_EQ(strayStateEntries(), std::vector<std::string>{});
}

// Links and record do not depend on an agent being installed, so one that arrives later finds the
// helper and the skills in place.
TEST_F(AgentIntegrationInstallerTest, WithoutAgentsTheLinksAndRecordAreStillMade) {
    EXPECT_EQ(reconcile(true), (Statuses{status("codex", outcome::providerMissing),
                                         status("claude", outcome::providerMissing)}));
    // No "codex" or "claude" key: a missing program has no registration to claim, but both skill
    // links are recorded.
    EXPECT_EQ(recordKeys(), "claude-skill codex-skill helper");
    EXPECT_EQ(linkText(link()), helper.string());
    // The helper appends what it reads, so exactly 94 bytes also means it was probed once; a
    // second probe would make the file longer.
    EXPECT_EQ(textOf(helper.parent_path() / "probe-input").size(), 94u);
    EXPECT_EQ(modeOf(stateFolder()), 0700u);
    EXPECT_EQ(modeOf(stateFolder() / "reconcile.lock"), 0600u);
}

TEST_F(AgentIntegrationInstallerTest, LocksLetOneReconcileRunAtATime) {
    // Another process holding the lock file: refused at once.
    fs::create_directories(stateFolder());
    process::SpawnOptions options;
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    // flock holds the lock for as long as its command runs. The echo tells the test that the lock
    // is taken, and cat keeps the shell alive until its input is closed.
    process::Child holder =
        process::Child::spawn({"/usr/bin/flock", (stateFolder() / "reconcile.lock").string(),
                               "/bin/sh", "-c", "echo locked; cat >/dev/null"},
                              options);
    std::string line;
    char c = 0;
    // Reads one byte at a time and stops at the newline; the end of the output stops it too, and
    // the assertion then fails instead of the test hanging.
    while (::read(holder.output().get(), &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ASSERT_EQ(line, "locked");
    // One status for Corvane itself and none for the agents, as the refused run does not get as
    // far as them.
    EXPECT_EQ(reconcile(true), Statuses{status("corvane", outcome::refreshRunning)});
    // Closing the pipe ends cat and with it flock. Waiting for the process makes sure that the
    // lock is free before the next reconcile starts.
    holder.input().reset();
    EXPECT_TRUE(holder.wait().succeeded());
    // The refused run must not have made the link either.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link())));

    // In one process the second waits: as the lock file is locked per open file, it would
    // otherwise be refused.
    std::future<Statuses> first = std::async(std::launch::async, [&] { return reconcile(true); });
    Statuses second = reconcile(true);
    const Statuses missing{status("codex", outcome::providerMissing),
                           status("claude", outcome::providerMissing)};
    // Whichever call came first, both must give a full result and neither may report
    // refreshRunning.
    EXPECT_EQ(first.get(), missing);
    EXPECT_EQ(second, missing);

    // A plain file where the state folder goes changes nothing.
    fs::remove_all(temp / "data");
    // The earlier runs made this link. It has to go first, so that its absence below shows that
    // the failing run made nothing.
    fs::remove(link());
    writeFile(stateFolder(), "");
    EXPECT_EQ(reconcile(true), Statuses{status("corvane", outcome::stateUnwritable)});
    EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
}

TEST_F(AgentIntegrationInstallerTest, OnlyLinksProvablyOursAreChanged) {
    // A target at the standard install place counts as Corvane's even without a record, as one of
    // the cases below shows.
    const std::string standardSkill = "/opt/Corvane/share/corvane/AgentSkills/corvane-phone";
    const AgentIntegrationStatus codexSkillConflict =
        status("codex-skill", outcome::userEntryPreserved);
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool conflict;  // else replaced by a link to the skill, and removed when turned off
    };
    // Each case puts something else where Codex's skill link belongs. What decides is whether the
    // entry is a link whose target is recorded or is the standard skill, not whether the target
    // exists.
    const std::vector<Case> cases = {
        {"a real folder", [&] { writeFile(codexSkillLink() / "mine", "mine"); }, true},
        {"a link elsewhere",
         [&] {
             fs::create_directories(codexSkillLink().parent_path());
             fs::create_directory_symlink(temp.path(), codexSkillLink());
         },
         true},
        {"a relative link",
         [&] {
             fs::create_directories(codexSkillLink().parent_path());
             fs::create_symlink("../../app", codexSkillLink());
         },
         true},
        {"a recorded relative link",
         [&] {
             fs::create_directories(codexSkillLink().parent_path());
             fs::create_symlink("../../app", codexSkillLink());
             // The link is the same as in the case before. The recorded text "../../app", equal to
             // the link's own, is what turns a conflict into a link that may be replaced.
             writeFile(stateFolder() / "ownership.json", R"({"codex-skill":"../../app"})");
         },
         false},
        {"the standard installed skill",
         [&] {
             fs::create_directories(codexSkillLink().parent_path());
             fs::create_symlink(standardSkill, codexSkillLink());
         },
         false},
        {"a recorded dangling link",
         [&] {
             fs::create_directories(codexSkillLink().parent_path());
             // Nothing exists at old-app, so ownership has to be judged by the link's text and not
             // by following it.
             fs::create_symlink(temp / "old-app", codexSkillLink());
             writeFile(stateFolder() / "ownership.json",
                       R"({"codex-skill":")" + (temp / "old-app").string() + "\"}");
         },
         false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The entry is arranged afresh for each direction, because the first run may replace it
        // and would leave the second a different start.
        for (bool enabled : {true, false}) {
            fs::remove_all(home);
            fs::remove_all(temp / "data");
            each.arrange();
            // For the real folder this is "(no link)", so the later comparison shows that it was
            // not swapped for a link.
            const std::string before = linkText(codexSkillLink());
            const Statuses conflicts = each.conflict ? Statuses{codexSkillConflict} : Statuses{};
            // Conflicts come ahead of the two agents: 1 + 2 = 3 statuses with a conflict, 0 + 2 =
            // 2 without.
            EXPECT_EQ(inspect().size(), conflicts.size() + 2);
            Statuses statuses = reconcile(enabled);
            // Cuts off the two agents' statuses at the end, which leaves the conflicts to compare.
            EXPECT_EQ(Statuses(statuses.begin(), statuses.end() - 2), conflicts);
            if (each.conflict)
                EXPECT_EQ(linkText(codexSkillLink()), before);
            else if (enabled)
                EXPECT_EQ(linkText(codexSkillLink()), skill.string());
            else
                EXPECT_FALSE(fs::exists(fs::symlink_status(codexSkillLink())));
        }
    }

    // A linked ~/.agents is followed.
    fs::remove_all(home);
    fs::create_directories(home);
    fs::create_directories(temp / "agents-elsewhere");
    // Here the parent folder is the link, not the skill entry, and the skill must appear in the
    // folder it leads to.
    fs::create_directory_symlink(temp / "agents-elsewhere", home / ".agents");
    reconcile(true);
    EXPECT_EQ(linkText(temp / "agents-elsewhere/skills/corvane-phone"), skill.string());

    // After the app moved, the recorded links follow it.
    const fs::path movedHelper = temp / "moved" / "bin" / "corvane-terminal";
    const fs::path movedSkill = temp / "moved" / "skill";
    fs::create_directories(temp / "moved");
    // Moves the script's whole folder, so the links made just before now dangle and the record
    // names their old targets.
    fs::rename(temp / "app" / "bin", movedHelper.parent_path());
    fs::rename(skill, movedSkill);
    // Called on installer() directly, as reconcile() would pass the fixture's old helper and skill
    // paths.
    EXPECT_EQ(installer().reconcile(movedHelper, movedSkill, true),
              (Statuses{status("codex", outcome::providerMissing),
                        status("claude", outcome::providerMissing)}));
    EXPECT_EQ(linkText(link()), movedHelper.string());
    EXPECT_EQ(linkText(claudeSkillLink()), movedSkill.string());
}

// The helper comes before the agents: while its link is blocked or its answer to the probe is
// wrong, no agent program may be started, and the statuses leave codex and claude out.
TEST_F(AgentIntegrationInstallerTest, AHelperInConflictOrFailingTheProbeContactsNoAgent) {
    useFakeAgents();
    const fs::path probeInput = helper.parent_path() / "probe-input";
    // A plain file sits where the helper link belongs, and a real folder where Claude's skill link
    // belongs, so both are reported as the user's.
    writeFile(link(), "a file of the user's own");
    writeFile(claudeSkillLink() / "mine", "mine");
    EXPECT_EQ(reconcile(true), (Statuses{status("helper", outcome::userEntryPreserved),
                                         status("claude-skill", outcome::userEntryPreserved)}));
    // With the link blocked, the helper is not even probed.
    EXPECT_FALSE(fs::exists(probeInput));
    EXPECT_FALSE(fs::exists(home / "agent-calls"));
    EXPECT_EQ(textOf(link()), "a file of the user's own");

    fs::remove(link());
    // Each mode spoils one thing in an otherwise good answer: "extra" prints a third line, "four"
    // leaves out the last of the five tools, and "fail" exits with 1 after printing both answers.
    for (const std::string mode : {"extra", "four", "fail"}) {
        writeFile(helper.parent_path() / "mode", mode);
        // The helper appends to this file, so it is removed each time to make 94 the count of one
        // run.
        fs::remove(probeInput);
        // The conflict over Claude's skill is still listed, ahead of the failed handshake, so one
        // problem does not hide the other.
        EXPECT_EQ(reconcile(true), (Statuses{status("claude-skill", outcome::userEntryPreserved),
                                             status("corvane", outcome::handshakeFailed)}))
            << mode;
        EXPECT_EQ(textOf(probeInput).size(), 94u);
        EXPECT_FALSE(fs::exists(home / "agent-calls"));
    }
}

// Inspecting must work from the files alone: it makes no data folder and starts no agent, even
// when agents are installed.
TEST_F(AgentIntegrationInstallerTest, InspectingAMachineNeverSetUpCreatesNothing) {
    useFakeAgents();
    EXPECT_EQ(inspect(),
              (Statuses{status("codex", outcome::notSetUp), status("claude", outcome::notSetUp)}));
    EXPECT_FALSE(fs::exists(temp / "data"));
    EXPECT_FALSE(fs::exists(home / "agent-calls"));
    writeFile(home / ".codex/config.toml", "[mcp_servers.corvane]\ncommand = \"/other\"\n");
    // Without any record, a command that is the helper's own path is enough to count as
    // registered, while "/other" in Codex's file is not.
    writeFile(home / ".claude.json",
              R"({"mcpServers":{"corvane":{"command":")" + helper.string() + "\"}}}");
    EXPECT_EQ(inspect(), (Statuses{status("codex", outcome::configurationPreserved),
                                   status("claude", outcome::registered)}));
}

// The user's own Codex configuration: settings with their comments, a project's trust and a hook
// of the user's own.
std::string usersCodexConfiguration(const fs::path& home) {
    // Comments, odd spacing and the order of the tables are there to expose any rewrite of the
    // file as a whole. The Stop hook must keep its own untrusted state while Corvane's hook for
    // the same event becomes trusted.
    return "# my settings\n"
           "model = \"o4-mini\"   # kept as written\n"
           "\n"
           "[projects.\"" +
           (home / "work").string() +
           "\"]\n"
           "trust_level = \"trusted\"\n"
           "\n"
           "[[hooks.Stop]]\n"
           "[[hooks.Stop.hooks]]\n"
           "type = \"command\"\n"
           "command = \"echo mine\"\n";
}

// Goes from registration without consent through consent and a repeat to disconnection, asking
// Codex itself each time which hooks it trusts.
TEST_F(AgentIntegrationInstallerTest, CodexTrustsExactlyCorvanesHooksOnceAllowedUntilDisconnected) {
    if (!useRealAgents()) GTEST_SKIP() << "the agent programs of scripts/install-deps are missing";
    const fs::path codexFile = home / ".codex/config.toml";
    const std::string users = usersCodexConfiguration(home);
    writeFile(codexFile, users, fs::perms(0644));
    // Builds the list hookListScript should print: the launch's five hooks with the given state,
    // in sorted order, then the user's own hook, which sorts last because "user" follows
    // "sessionFlags". The last line has no newline.
    auto listed = [](const std::string& corvanes) {
        std::string lines;
        for (const char* event :
             {"permission_request", "pre_tool_use", "session_start", "stop", "user_prompt_submit"})
            lines += "sessionFlags /<session-flags>/config.toml:" + std::string(event) + ":0:0 " +
                     corvanes + "\n";
        return lines + "user ~/config.toml:stop:0:0 untrusted";
    };

    // Not allowed yet: registered, and nothing trusted.
    EXPECT_EQ(reconcile(true), (Statuses{status("codex", outcome::registeredNow),
                                         status("claude", outcome::registeredNow)}));
    // Registering alone writes no trust entry; that needs the owner's consent.
    EXPECT_EQ(textOf(codexFile).find("hooks.state"), std::string::npos);
    EXPECT_EQ(hooksAsCodexSees(helper), listed("untrusted"));

    // Allowed: each of the launch's hooks reads trusted, the user's own still asks for review,
    // and the registration approves Corvane's own tools from now on.
    const Statuses trusted{status("codex", outcome::registered),
                           status("codex-hooks", outcome::hooksTrusted),
                           status("claude", outcome::registered)};
    // Codex is registeredNow a second time because consent adds the approval of Corvane's tools to
    // a table that already existed. Claude has nothing to change.
    EXPECT_EQ(connect(), (Statuses{status("codex", outcome::registeredNow),
                                   status("codex-hooks", outcome::hooksTrusted),
                                   status("claude", outcome::registered)}));
    EXPECT_EQ(hooksAsCodexSees(helper), listed("trusted"));
    EXPECT_EQ(recordKeys(), "claude claude-skill codex codex-hooks codex-skill helper");
    EXPECT_EQ(modeOf(codexFile), 0644u);
    EXPECT_EQ(inspect(), trusted);

    // Asked again, nothing is written.
    const std::string connected = textOf(codexFile);
    // Taken together with the bytes, so that even a rewrite with equal content would be noticed.
    const auto writtenAt = fs::last_write_time(codexFile);
    EXPECT_EQ(connect(), trusted);
    EXPECT_EQ(textOf(codexFile), connected);
    EXPECT_EQ(fs::last_write_time(codexFile), writtenAt);

    // Disconnected: every byte is the user's again.
    EXPECT_EQ(reconcile(false), (Statuses{status("codex", outcome::registrationRemoved),
                                          status("codex-hooks", outcome::hooksTrustRemoved),
                                          status("claude", outcome::registrationRemoved)}));
    // Compared with the whole original text, so leftover blank lines or trust tables would show up
    // here.
    EXPECT_EQ(textOf(codexFile), users);
    EXPECT_EQ(recordKeys(), "helper");
    EXPECT_EQ(inspect(),
              (Statuses{status("codex", outcome::notSetUp), status("claude", outcome::notSetUp)}));
    EXPECT_EQ(strayStateEntries(), std::vector<std::string>{});
}

// Connecting Codex (registration, trust of the hooks and approval of Corvane's tools) and
// disconnecting it leave every byte of config.toml that is not Corvane's as it was: CRLF line
// ends and a missing final newline included. Codex reads the registration as meant: the helper
// link with "mcp", XDG_RUNTIME_DIR passed through by name, Corvane's own tools approved.
TEST_F(AgentIntegrationInstallerTest, CodexsFileKeepsItsBytesThroughConnectAndDisconnect) {
    if (!useRealAgents()) GTEST_SKIP() << "the agent programs of scripts/install-deps are missing";
    const fs::path codexFile = home / ".codex/config.toml";
    // Between them these cover CRLF and LF, with and without a final newline, and an empty file,
    // where no separating blank line is due.
    const std::vector<std::string> originals{
        "# the user's own\r\nmodel = \"m\"\r\n\r\n[tui]\r\nanimations = false\r\n",
        "model = \"m\"\n\n[tui]\nanimations = false",
        "# CRLF and no final newline\r\n[tui]\r\nanimations = false",
        "",
    };
    for (const std::string& original : originals) {
        SCOPED_TRACE(original);
        writeFile(codexFile, original);
        const Statuses connected = connect();
        ASSERT_GE(connected.size(), 2u);
        EXPECT_EQ(connected[0], status("codex", outcome::registeredNow));
        EXPECT_EQ(connected[1], status("codex-hooks", outcome::hooksTrusted));
        const std::string text = textOf(codexFile);
        // All that Corvane adds comes after the user's text, so the original is an unbroken
        // prefix.
        EXPECT_TRUE(text.starts_with(original)) << text;
        EXPECT_EQ(testing::runPython("import tomllib,sys\n"
                                     "s=tomllib.loads(sys.stdin.read())['mcp_servers']['corvane']\n"
                                     "print(s['command'], s['args'], s['env_vars'],"
                                     " s['default_tools_approval_mode'])",
                                     text),
                  link().string() + " ['mcp'] ['XDG_RUNTIME_DIR'] approve");
        EXPECT_EQ(testing::runPython("import json,sys\nt=json.load(sys.stdin)['transport']\n"
                                     "print(t['env_vars'])",
                                     codex({"mcp", "get", "corvane", "--json"}, home / ".codex")),
                  "['XDG_RUNTIME_DIR']");
        // These files have no hooks of the user's, so not one listed hook may be untrusted.
        EXPECT_EQ(hooksAsCodexSees(helper).find("untrusted"), std::string::npos);

        EXPECT_EQ(reconcile(false)[0], status("codex", outcome::registrationRemoved));
        EXPECT_EQ(textOf(codexFile), original);
    }

    // A registration of an earlier version, which passed no variable and approved nothing, gets
    // what this one adds in its own table, and nothing else changes.
    const std::string earlier = "model = \"m\"\r\n\r\n[mcp_servers.corvane]\r\ncommand = \"" +
                                link().string() + "\"\r\nargs = [\"mcp\"]\r\n\r\n[tui]\r\n";
    writeFile(codexFile, earlier);
    // After the loop the record no longer claims Codex's table. It is taken as Corvane's all the
    // same, because its command is the helper link, and so it is brought up to date instead of
    // preserved.
    EXPECT_EQ(installer().reconcile(helper, skill, true)[0],
              status("codex", outcome::registeredNow));
    // env_vars goes below args and above the blank line, with the file's CRLF. No approval line is
    // added, because this call carries no consent.
    const std::string passing = "model = \"m\"\r\n\r\n[mcp_servers.corvane]\r\ncommand = \"" +
                                link().string() +
                                "\"\r\nargs = [\"mcp\"]\r\nenv_vars = [\"XDG_RUNTIME_DIR\"]\r\n\r\n"
                                "[tui]\r\n";
    EXPECT_EQ(textOf(codexFile), passing);
    // A second run finds the variable in place and leaves the file alone.
    EXPECT_EQ(installer().reconcile(helper, skill, true)[0], status("codex", outcome::registered));
    EXPECT_EQ(textOf(codexFile), passing);
}

// Trust belongs to the exact hook commands. When the helper's path or the set of hooks changes,
// the old entries must give way to new ones and not pile up beside them.
TEST_F(AgentIntegrationInstallerTest, ChangedHooksReplaceTheTrustCorvaneRecordedBefore) {
    if (!useRealAgents()) GTEST_SKIP() << "the agent programs of scripts/install-deps are missing";
    const fs::path codexFile = home / ".codex/config.toml";
    const std::string users = usersCodexConfiguration(home);
    writeFile(codexFile, users);
    ASSERT_EQ(connect()[1], status("codex-hooks", outcome::hooksTrusted));

    // The app moved, and its Codex passes only the two session hooks.
    const fs::path moved = temp / "moved" / "bin" / "corvane-terminal";
    writeFile(moved, std::string(helperScript), fs::perms(0755));
    // Passes the moved helper for both the registration and the hooks; with `notifying` false the
    // launch has two hooks instead of five.
    const Statuses after = installer().reconcile(moved, skill, true, trustOf(moved, false));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], status("codex-hooks", outcome::hooksTrusted));
    EXPECT_EQ(hooksAsCodexSees(moved, false),
              "sessionFlags /<session-flags>/config.toml:session_start:0:0 trusted\n"
              "sessionFlags /<session-flags>/config.toml:user_prompt_submit:0:0 trusted\n"
              "user ~/config.toml:stop:0:0 untrusted");
    // Asks about the old helper's launch. The session hooks have the same keys but another command
    // than the one now trusted, so they read "modified"; the three notifying hooks lost their
    // entries and read "untrusted".
    EXPECT_EQ(hooksAsCodexSees(helper),
              "sessionFlags /<session-flags>/config.toml:permission_request:0:0 untrusted\n"
              "sessionFlags /<session-flags>/config.toml:pre_tool_use:0:0 untrusted\n"
              "sessionFlags /<session-flags>/config.toml:session_start:0:0 modified\n"
              "sessionFlags /<session-flags>/config.toml:stop:0:0 untrusted\n"
              "sessionFlags /<session-flags>/config.toml:user_prompt_submit:0:0 modified\n"
              "user ~/config.toml:stop:0:0 untrusted");
    const std::string text = textOf(codexFile);
    std::size_t entries = 0;
    // The step past each match is needed, or find would return the same position for ever.
    for (std::size_t at = 0; (at = text.find("trusted_hash", at)) != std::string::npos; ++at)
        ++entries;
    EXPECT_EQ(entries, 2u) << text;
    // Inspect compares the helper the trust was recorded for.
    EXPECT_EQ(installer().inspect(moved, skill)[1], status("codex-hooks", outcome::hooksTrusted));
    // For the old helper the hooks' status is left out altogether, which leaves just codex and
    // claude.
    EXPECT_EQ(inspect().size(), 2u);

    installer().reconcile(moved, skill, false);
    EXPECT_EQ(textOf(codexFile), users);
}

TEST_F(AgentIntegrationInstallerTest, TrustNotRecordedLeavesCodexsFileAndSaysTheUserReviewsIt) {
    if (!useRealAgents()) GTEST_SKIP() << "the agent programs of scripts/install-deps are missing";
    // A trust entry at a hook's key that Corvane did not write is someone else's.
    const fs::path codexFile = home / ".codex/config.toml";
    // Sits at the key of one of Corvane's own hooks with a hash that Corvane did not record, so it
    // may be neither replaced nor removed.
    const std::string foreign =
        "[hooks.state.\"/<session-flags>/config.toml:session_start:0:0\"]\n"
        "trusted_hash = \"sha256:"
        "0000000000000000000000000000000000000000000000000000000000000000\"\n";
    writeFile(codexFile, foreign);
    EXPECT_EQ(connect(), (Statuses{status("codex", outcome::registeredNow),
                                   status("codex-hooks", outcome::hooksNeedReview),
                                   status("claude", outcome::registeredNow)}));
    const std::string text = textOf(codexFile);
    EXPECT_EQ(text.substr(0, foreign.size()), foreign);
    // Searches behind the foreign entry: with one hook's key taken, none of the other hooks gets a
    // trust entry either.
    EXPECT_EQ(text.find("trusted_hash", foreign.size()), std::string::npos) << text;
    EXPECT_EQ(recordKeys(), "claude claude-skill codex codex-skill helper");
    // Index 1 is claude here and not codex-hooks, because no trust was recorded and so none is
    // reported as removed.
    EXPECT_EQ(reconcile(false)[1], status("claude", outcome::registrationRemoved));
    EXPECT_EQ(textOf(codexFile), foreign);
}

TEST_F(AgentIntegrationInstallerTest, AnAppServerThatFailsOrAnswersOddlyRecordsNoTrust) {
    useFakeAgents();
    limits.terminationGrace = 200ms;
    const fs::path codexFile = home / ".codex/config.toml";
    struct Case {
        std::string behaviour;
        std::chrono::milliseconds commandTimeout;
    };
    // Only the silent server waits for the limit; the fake's other calls must finish within it
    // however loaded the machine is.
    const std::vector<Case> cases = {{"fails", 10s}, {"garbage", 10s}, {"silent", 2s}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.behaviour);
        // The fake programs live outside the home folder, so they survive this; the registration,
        // the links and the behaviour file do not.
        fs::remove_all(home);
        fs::remove_all(temp / "data");
        writeFile(codexFile, "model = \"x\"\n");
        writeFile(home / "agent-behaviour", each.behaviour);
        limits.commandTimeout = each.commandTimeout;
        const Statuses statuses = connect();
        ASSERT_EQ(statuses.size(), 3u);
        // A failed hook listing does not undo the registration, which was made and checked without
        // the app-server.
        EXPECT_EQ(statuses[0], status("codex", outcome::registeredNow));
        EXPECT_EQ(statuses[1], status("codex-hooks", outcome::hooksNeedReview));
        // The registration stands, with Corvane's tools approved as the owner agreed.
        EXPECT_EQ(textOf(codexFile), "model = \"x\"\n\n[mcp_servers.corvane]\ncommand = \"" +
                                         link().string() +
                                         "\"\nargs = [\"mcp\"]\nenv_vars = [\"XDG_RUNTIME_DIR\"]\n"
                                         "default_tools_approval_mode = \"approve\"\n");
        // There is no "codex-hooks", as no trust was written, and no "claude", as the fake one
        // fails each call.
        EXPECT_EQ(recordKeys(), "claude-skill codex codex-skill helper");
        EXPECT_EQ(strayStateEntries(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace corvane::core
