/*
 * Checks how the tools a terminal needs are found, inspected, approved and cleared of their
 * download mark before a launch. Small shell scripts in a temporary folder stand in for the
 * programs, and PATH is limited to folders of the fixture in most tests, so the machine's own
 * tools do not interfere. That same folder is where the approval store is written, which links
 * approving, inspecting and preflight across calls. Signature checks go through a fake that
 * records its arguments, while the later tests run real child processes to check time limits and
 * cleanup.
 */
#include "corvane/terminal/tool_preparation.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

// Base of most tests here. bin is built from folder, so folder has to stay declared first; it also
// outlives bin and removes the files at the end.
struct ToolPreparationFixture : ::testing::Test {
    testing::TempFolder folder;
    fs::path bin = folder / "bin";

    ToolPreparationFixture() { fs::create_directories(bin); }

    // An executable file standing in for a tool; the checks only look at the file.
    std::string tool(const std::string& name) {
        const fs::path path = bin / name;
        std::ofstream(path) << "#!/bin/sh\n";
        // A new file has no execute bit, and a tool without it would not count as installed.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    // With bin as the whole PATH, a tool exists for a test only after tool() has created it.
    TerminalToolPreparation::Environment environment() const { return {{"PATH", bin.string()}}; }

    // Returns the message of the failure, or a marker text that matches no real message when
    // preflight succeeds, so callers can compare with one EXPECT_EQ. The kind is checked on the
    // way.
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
    // tmux is left out here and must be found through PATH, while the shell is given by its path.
    auto tools = TerminalToolPreparation::preflight(TerminalProvider::shell, folder.path(),
                                                    environment(), shell, std::nullopt);
    // Codex, Claude and ripgrep were never created. Their absence must neither fail a plain shell
    // nor leave empty entries in the map.
    const std::map<TerminalToolRole, std::string> expected{{TerminalToolRole::tmux, tmux},
                                                           {TerminalToolRole::shell, shell},
                                                           {TerminalToolRole::git, git}};
    EXPECT_EQ(tools, expected);

    // A link is inspected as the file it leads to.
    tools = TerminalToolPreparation::preflight(TerminalProvider::shell, folder.path(), {},
                                               (bin / "git-link").string(), tmux);
    // The map holds the target's path and not the link's, so what was inspected is also what gets
    // launched.
    EXPECT_EQ(tools.at(TerminalToolRole::shell), git);
}

TEST_F(ToolPreparationFixture, TheFirstMissingRequiredToolInRoleOrderIsReported) {
    const std::string shell = tool("sh");
    // Both tmux and Codex are missing at this point; tmux comes first in role order and is the one
    // reported.
    EXPECT_EQ(preflightFailure(TerminalProvider::codex, shell, std::nullopt),
              TerminalToolPreparation::tmuxMissing);
    const std::string tmux = tool("tmux");
    EXPECT_EQ(preflightFailure(TerminalProvider::codex, shell, tmux),
              "Install Codex before using it in unattended terminals.");
    // Claude being present must not make up for the missing Codex.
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
    // The indexes below follow role order: 0 tmux, 1 shell, 2 codex, 3 claude, 4 ripgrep, 5 git. A
    // shorter list must stop the test before it is indexed.
    ASSERT_EQ(statuses.size(), 6u);
    EXPECT_EQ(statuses[0].state, TerminalToolStatus::State::missing);
    EXPECT_EQ(statuses[2].role, TerminalToolRole::codex);
    // Blocked differs from missing: Codex itself was found, and its detail repeats the sentence
    // that explains the tmux problem.
    EXPECT_EQ(statuses[2].state, TerminalToolStatus::State::blocked);
    EXPECT_EQ(statuses[2].detail, "Codex is installed, but its terminal requires tmux. " +
                                      std::string(TerminalToolPreparation::tmuxMissing));
    EXPECT_EQ(statuses[4].detail, "Install ripgrep before using it in unattended terminals.");
}

TEST_F(ToolPreparationFixture, FilesThatAreNoRegularFileAreNeverSnapshotted) {
    // Opening a FIFO for reading normally waits for a writer, so a snapshot that simply opened the
    // path would hang here instead of failing.
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    for (const fs::path& path : {fs::path(bin), fifo, folder / "missing"}) {
        try {
            TerminalToolPreparation::snapshot(path.string());
            // Reached only when no exception came, so each of the folder, the FIFO and the absent
            // path has to throw.
            ADD_FAILURE() << path << " was snapshotted";
        } catch (const TerminalFailure& failure) {
            EXPECT_TRUE(failure.errorDescription().starts_with("Could not safely inspect "));
        }
    }
    const TerminalToolSnapshot taken = TerminalToolPreparation::snapshot(tool("rg"));
    EXPECT_EQ(taken.fingerprint.path, (bin / "rg").string());
    EXPECT_FALSE(taken.quarantined);
    // A snapshot describes the file without hashing its contents; the tests below find the hash
    // after an approval.
    EXPECT_TRUE(taken.fingerprint.sha256.empty());
}

TEST_F(ToolPreparationFixture, AWorkingFolderMustBeAnAbsolutePathToAFolder) {
    // Takes the place of the real access probe, so the outcome depends on the path checks alone.
    const auto readable = [] { return DirectoryAccessProbe::readable; };
    EXPECT_NO_THROW(
        TerminalToolPreparation::preflightDirectory(bin.string(), folder.path(), readable));
    // A link to a folder is accepted as a working folder, just as a link to a file is accepted as
    // a tool.
    fs::create_directory_symlink(bin, folder / "link");
    EXPECT_NO_THROW(TerminalToolPreparation::preflightDirectory((folder / "link").string(),
                                                                folder.path(), readable));
    const std::string file = tool("plain");
    try {
        TerminalToolPreparation::preflightDirectory(file, folder.path(), readable);
        ADD_FAILURE();
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.errorDescription(), file + " is not a folder on the computer.");
    }
    try {
        // The folder is a proper one, so the denied answer of the probe is the sole cause of this
        // failure.
        TerminalToolPreparation::preflightDirectory(bin.string(), folder.path(),
                                                    [] { return DirectoryAccessProbe::denied; });
        ADD_FAILURE();
    } catch (const TerminalFailure& failure) {
        // No folder is prepared: without Full Disk Access nothing opens.
        EXPECT_EQ(failure.errorDescription(),
                  "Corvane on the computer has no access to " + bin.string() +
                      " yet. On the computer, open Corvane and allow Files.");
    }
    // The third path is 4097 characters long. The explicit length 4 keeps the NUL inside the last
    // one; without it the string would end after "/a" and test an ordinary absolute path.
    for (const std::string& path : {std::string("relative"), std::string(""),
                                    "/" + std::string(4096, 'a'), std::string("/a\0b", 4)}) {
        try {
            TerminalToolPreparation::preflightDirectory(path, folder.path(), readable);
            // The size tells the cases apart in the log, where the text itself may be empty, very
            // long or contain a NUL.
            ADD_FAILURE() << path.size();
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
        }
    }
}

TEST(TerminalToolRoleTest, ListsTheSixToolsWithTheirTitles) {
    std::vector<std::string> raw;
    std::vector<std::string> titles;
    // Raw texts are the names used in JSON, titles the ones shown in messages. The two lists are
    // compared in full, so a new role, or a changed order, has to be entered in both.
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

// The standard output of a command run by /bin/sh, trimmed at its end.
std::string commandOutput(const std::string& command) {
    process::RunOptions options;
    // The commands need the real PATH to find programs such as python3 and sha256sum.
    options.environment = process::currentEnvironment();
    const process::RunResult result = process::run({"/bin/sh", "-c", command}, options);
    // A failing command is recorded but does not stop the caller, which then compares whatever
    // output there was.
    EXPECT_TRUE(result.status.succeeded()) << command << ": " << result.errorOutput;
    std::string output = result.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

// The path must contain no single quote of its own, since that would end the quoting.
std::string shellQuoted(const std::string& path) {
    return "'" + path + "'";
}

// Marks the file as downloaded; false when the folder's file system keeps no user attributes.
bool quarantine(const std::string& path) {
    files::FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string value = "0081;00000000;Browser;";
    if (::fsetxattr(descriptor.get(), "user.com.apple.quarantine", value.data(), value.size(), 0) ==
        0)
        return true;
    // A file system without user attributes is the one accepted reason for failing. Another error
    // marks the test as failed, even though the caller then skips it.
    EXPECT_EQ(errno, ENOTSUP);
    return false;
}

bool quarantined(const std::string& path) {
    // With size 0 getxattr copies nothing and returns the length of the value, or -1 when the
    // attribute is absent.
    return ::getxattr(path.c_str(), "user.com.apple.quarantine", nullptr, 0) >= 0;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro: inside a helper
// function it would leave the helper and the test would carry on.
#define REQUIRE_QUARANTINE(path)                                         \
    if (!quarantine(path)) {                                             \
        GTEST_SKIP() << "the temporary folder keeps no user attributes"; \
    }

// Stands in for a signature checker, which Linux programs have no use for: it records what it was
// asked and accepts the paths it was told to.
struct FakeSignatureVerifier {
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> accepted;
    // The returned function keeps a pointer to this object, so the object must outlive it and must
    // not be moved meanwhile. The path to judge is expected as the last argument, and paths not
    // listed in accepted are refused.
    CodeSignatureVerifier verifier() {
        return [this](const std::vector<std::string>& arguments) {
            calls.push_back(arguments);
            return std::find(accepted.begin(), accepted.end(), arguments.back()) != accepted.end();
        };
    }
};

// The result refers into the given vector. When that vector is a temporary, the caller has to copy
// the status or read its field within the same expression, as the callers below do.
const TerminalToolStatus& statusOf(const std::vector<TerminalToolStatus>& statuses,
                                   TerminalToolRole role) {
    for (const TerminalToolStatus& status : statuses)
        if (status.role == role) return status;
    throw std::logic_error("no status of that role");
}

TEST(TerminalToolStatusTest, EncodesInFieldOrderAndLeavesAnAbsentPathOut) {
    TerminalToolStatus status{TerminalToolRole::codex,
                              "/bin/codex",
                              TerminalToolStatus::State::blocked,
                              "No.",
                              true,
                              false};
    EXPECT_EQ(json::encode(status),
              R"({"role":"codex","path":"/bin/codex","state":"blocked","detail":"No.",)"
              R"("approved":true,"quarantined":false})");
    status.path.reset();
    // An absent path leaves its key out altogether instead of writing null, and decoding accepts
    // that. The missing "quarantined" key below is refused.
    EXPECT_EQ(json::encode(status), R"({"role":"codex","state":"blocked","detail":"No.",)"
                                    R"("approved":true,"quarantined":false})");
    EXPECT_EQ(json::decode<TerminalToolStatus>(json::encode(status)), status);
    EXPECT_THROW(json::decode<TerminalToolStatus>(R"({"role":"git","state":"ready","detail":"",)"
                                                  R"("approved":true})"),
                 json::DecodeError);

    // The largest unsigned 64-bit number and a negative one must survive the round trip exactly;
    // passing through a double would change the first.
    const TerminalToolFingerprint fingerprint{"/x", 1, 2, 18446744073709551615u, -3, 4, 5, 6, "ab"};
    EXPECT_EQ(json::decode<TerminalToolFingerprint>(json::encode(fingerprint)), fingerprint);
    EXPECT_THROW(json::decode<TerminalToolFingerprint>(R"({"path":"/x"})"), json::DecodeError);
}

TEST_F(ToolPreparationFixture, AFolderGivenAsTmuxIsBlockedAndBlocksTheAgents) {
    tool("codex");
    const auto statuses = TerminalToolPreparation::inspectKnownTools(folder.path(), environment(),
                                                                     tool("sh"), bin.string());
    // A path was given but leads to a folder, so the state is blocked, with the path kept, and not
    // missing.
    EXPECT_EQ(statuses[0].state, TerminalToolStatus::State::blocked);
    EXPECT_EQ(statuses[0].path, bin.string());
    EXPECT_EQ(statuses[0].detail, "Corvane could not safely inspect tmux at " + bin.string() + ".");
    // The agent's detail ends with tmux's own sentence, so the user reads the actual cause and not
    // advice to install tmux.
    EXPECT_EQ(statusOf(statuses, TerminalToolRole::codex).detail,
              "Codex is installed, but its terminal requires tmux. " + statuses[0].detail);
    for (const TerminalToolStatus& status : statuses)
        EXPECT_FALSE(status.quarantined);
}

TEST_F(ToolPreparationFixture, ApprovalStoresEachToolsHashAndTracksLaterChanges) {
    const std::string tmux = tool("tmux");
    const std::string shell = tool("sh");
    std::ofstream(bin / "git", std::ios::app) << std::string(200000, 'g');  // several chunks
    tool("git");
    auto statuses =
        TerminalToolPreparation::inspectKnownTools(folder.path(), environment(), shell, tmux);
    // Inspecting alone must not approve anything; this is the state to compare with after
    // approveKnownTools.
    EXPECT_FALSE(statusOf(statuses, TerminalToolRole::git).approved);

    statuses =
        TerminalToolPreparation::approveKnownTools(folder.path(), environment(), shell, tmux);
    for (TerminalToolRole role :
         {TerminalToolRole::tmux, TerminalToolRole::shell, TerminalToolRole::git})
        EXPECT_TRUE(statusOf(statuses, role).approved) << json::rawText(role);
    // Approving everything known does not approve a tool that is not there.
    EXPECT_FALSE(statusOf(statuses, TerminalToolRole::codex).approved);

    const fs::path store = folder / "tool-approvals.json";
    struct stat storeStatus {};
    ASSERT_EQ(::stat(store.c_str(), &storeStatus), 0);
    // The owner alone may read or write the store, whatever the umask of the process is.
    EXPECT_EQ(storeStatus.st_mode & 0777, 0600u);
    // Python and sha256sum check the store independently of the code under test. The sorted keys
    // "git shell tmux" also show that absent tools get no entry, and cut keeps the 64 hex digits
    // that make up a SHA-256 hash.
    EXPECT_EQ(
        commandOutput("python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))[\"tools\"];"
                      " print(\" \".join(sorted(t)), t[\"git\"][\"sha256\"])' " +
                      shellQuoted(store.string())),
        "git shell tmux " +
            commandOutput("sha256sum " + shellQuoted(bin / "git") + " | cut -c1-64"));
    EXPECT_EQ(commandOutput("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))"
                            "[\"tools\"][\"tmux\"][\"sha256\"])' " +
                            shellQuoted(store.string())),
              commandOutput("sha256sum " + shellQuoted(tmux) + " | cut -c1-64"));

    // Reading and running leave the approval; a permission or an added attribute ends it.
    commandOutput("cat " + shellQuoted(bin / "git") + " >/dev/null && " + shellQuoted(tmux));
    // Each call inspects afresh, so it compares the stored approval with the file as it is at that
    // moment.
    auto approvedAgain = [&](TerminalToolRole role) {
        return statusOf(TerminalToolPreparation::inspectKnownTools(folder.path(), environment(),
                                                                   shell, tmux),
                        role)
            .approved;
    };
    EXPECT_TRUE(approvedAgain(TerminalToolRole::git));
    EXPECT_TRUE(approvedAgain(TerminalToolRole::tmux));
    // Taking the bit away and giving it back leaves the mode as it was, and the approval must end
    // all the same. Comparing contents or mode bits alone would miss this.
    fs::permissions(bin / "git", fs::perms::owner_exec, fs::perm_options::remove);
    fs::permissions(bin / "git", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_FALSE(approvedAgain(TerminalToolRole::git));
    {
        files::FileDescriptor descriptor(::open(tmux.c_str(), O_RDONLY | O_CLOEXEC));
        // Checked only where the file system keeps user attributes; elsewhere the step is passed
        // over without failing.
        if (::fsetxattr(descriptor.get(), "user.note", "x", 1, 0) == 0) {
            EXPECT_FALSE(approvedAgain(TerminalToolRole::tmux));
        }
    }
}

TEST_F(ToolPreparationFixture, ADamagedStoreApprovesNothingAndIsRewrittenByTheNextApproval) {
    const std::string tmux = tool("tmux");
    const std::string shell = tool("sh");
    const fs::path store = folder / "tool-approvals.json";
    // Four ways a store can be unusable: text that is not JSON, 65537 blanks, which is one byte
    // more than 64 KiB, JSON without the expected content, and a link that leads nowhere.
    const std::vector<std::function<void()>> damages{
        [&] { std::ofstream(store) << "not json"; },
        [&] { std::ofstream(store) << std::string(65537, ' '); },
        [&] { std::ofstream(store) << R"({"other":{}})"; },
        [&] { fs::create_symlink(folder / "nowhere", store); },
    };
    for (std::size_t index = 0; index < damages.size(); ++index) {
        // Every round starts from a valid approval, so the false answer below comes from the
        // damage and not from a store that never held one.
        TerminalToolPreparation::approveKnownTools(folder.path(), environment(), shell, tmux);
        // The good store has to go first, because create_symlink fails when the name is already
        // taken.
        fs::remove(store);
        damages[index]();
        const auto inspected =
            TerminalToolPreparation::inspectKnownTools(folder.path(), environment(), shell, tmux);
        EXPECT_FALSE(statusOf(inspected, TerminalToolRole::tmux).approved) << index;
        const auto approved =
            TerminalToolPreparation::approveKnownTools(folder.path(), environment(), shell, tmux);
        EXPECT_TRUE(statusOf(approved, TerminalToolRole::tmux).approved) << index;
        // The link to nowhere must have been replaced by a real file. A link to an existing file
        // is treated differently below: approving fails and the target keeps its contents.
        EXPECT_FALSE(fs::is_symlink(store)) << index;
    }

    // A link to a file is never written through.
    fs::remove(store);
    const fs::path target = folder / "elsewhere.json";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, store);
    EXPECT_FALSE(statusOf(TerminalToolPreparation::inspectKnownTools(folder.path(), environment(),
                                                                     shell, tmux),
                          TerminalToolRole::tmux)
                     .approved);
    try {
        TerminalToolPreparation::approveKnownTools(folder.path(), environment(), shell, tmux);
        ADD_FAILURE() << "approved through a link";
    } catch (const TerminalFailure& failure) {
        // The kind is storage, not command: the tools are fine and it is the approval that cannot
        // be saved.
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage);
    }
    EXPECT_EQ(commandOutput("cat " + shellQuoted(target.string())), "keep");
}

// A Codex installation laid out as the npm package lays it out.
struct CodexLayoutFixture : ToolPreparationFixture {
    // Members are initialized in this order, and place() uses base, so base has to come before the
    // files. The base fixture is complete by then, so tool() finds its bin folder.
    fs::path base = folder / "codex";
    std::string codex = place("bin/codex");
    std::string rg = place("codex-path/rg");
    std::string zsh = place("codex-resources/zsh/bin/zsh");
    std::string tmux = tool("tmux");
    std::string shell = tool("sh");
    FakeSignatureVerifier fake;

    // Like tool(), but below base and with any parent folders created, since helpers sit in
    // folders beside bin.
    std::string place(const std::string& below) {
        const fs::path path = base / below;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    TerminalToolPreparation::Environment codexEnvironment() const {
        // The package's bin folder comes first and supplies codex; the fixture's own bin supplies
        // the rest.
        return {{"PATH", (base / "bin").string() + ":" + bin.string()}};
    }
    TerminalToolStatus codexStatus() {
        // Returned by value: the list of statuses is a temporary and ends with this statement.
        return statusOf(TerminalToolPreparation::inspectKnownTools(folder.path(),
                                                                   codexEnvironment(), shell, tmux),
                        TerminalToolRole::codex);
    }
};

TEST_F(CodexLayoutFixture, HelpersLoseTheirMarkOnlyThroughAPassingSignatureCheck) {
    REQUIRE_QUARANTINE(rg);
    fake.accepted = {};
    // Nothing is accepted yet, so rg is offered for checking and refused.
    TerminalToolPreparation::approveKnownTools(folder.path(), codexEnvironment(), shell, tmux,
                                               fake.verifier());
    // One call, because rg is the one file that carries the mark; unmarked files are not checked.
    ASSERT_EQ(fake.calls.size(), 1u);
    // The whole requirement is a single argument that starts with "=", and the path comes last,
    // which is where the fake looks for it.
    EXPECT_EQ(fake.calls[0],
              (std::vector<std::string>{
                  "--verify", "--strict", "-R",
                  "=anchor apple generic and identifier \"com.openai.codex.rg\" and certificate "
                  "1[field.1.2.840.113635.100.6.2.6] exists and certificate "
                  "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] "
                  "= \"2DC432GLL2\"",
                  rg}));
    // A refused helper keeps its mark, yet Codex stays ready and approved. The remaining mark
    // shows up in the flag and the detail text.
    EXPECT_TRUE(quarantined(rg));
    TerminalToolStatus status = codexStatus();
    EXPECT_EQ(status.state, TerminalToolStatus::State::ready);
    EXPECT_TRUE(status.quarantined);
    EXPECT_TRUE(status.approved);
    EXPECT_EQ(status.detail,
              "Available for launch. Its bundled rg is still quarantined: Corvane prepares it "
              "after checking the signature when a session starts.");

    // A second marked helper changes the wording to the plural, so both forms of the sentence are
    // covered.
    ASSERT_TRUE(quarantine(zsh));
    status = codexStatus();
    EXPECT_EQ(status.detail,
              "Available for launch. Its bundled rg and zsh are still quarantined: Corvane "
              "prepares them after checking the signature when a session starts.");

    // Only rg passes now, which shows that helpers are judged one by one: zsh keeps its mark, and
    // the sentence returns to the singular.
    fake.accepted = {rg};
    TerminalToolPreparation::approveKnownTools(folder.path(), codexEnvironment(), shell, tmux,
                                               fake.verifier());
    EXPECT_FALSE(quarantined(rg));
    EXPECT_TRUE(quarantined(zsh));
    EXPECT_TRUE(codexStatus().detail.find("bundled zsh is") != std::string::npos);
}

TEST_F(CodexLayoutFixture, AMainExecutableIsUnquarantinedByApprovalWithoutASignatureCheck) {
    REQUIRE_QUARANTINE(codex);
    EXPECT_EQ(codexStatus().detail,
              "Available for launch. It is quarantined as a download; approving it clears "
              "the mark.");
    // No verifier is passed: here the user's approval itself clears the mark. Removing the
    // attribute leaves the contents alone, so the hash still agrees with sha256sum afterwards.
    const TerminalToolFingerprint approved = TerminalToolPreparation::approve(codex);
    EXPECT_FALSE(quarantined(codex));
    EXPECT_EQ(approved.sha256, commandOutput("sha256sum " + shellQuoted(codex) + " | cut -c1-64"));
    EXPECT_TRUE(fake.calls.empty());
}

TEST(ToolHelpersTest, ListsCodexHelpersOnlyBesideABinFolder) {
    const std::string npm =
        "/usr/local/lib/corvane-agent-clis/node_modules/@openai/"
        "codex-linux-x64/vendor/x86_64-unknown-linux-musl";
    // Needs the real package, so the test is skipped on machines without it.
    if (!fs::exists(npm + "/bin/codex")) GTEST_SKIP() << "the Codex package is not installed";
    std::vector<std::string> listed;
    for (const auto& helper :
         TerminalToolPreparation::providerHelpers(TerminalToolRole::codex, npm + "/bin/codex"))
        listed.push_back(helper.path.substr(npm.size() + 1) + " " + helper.identifier);
    EXPECT_EQ(
        listed,
        (std::vector<std::string>{
            "bin/codex-code-mode-host codex-code-mode-host", "codex-path/rg com.openai.codex.rg",
            "codex-resources/voice/bin/codex-voice-host com.openai.codex.voice-host"}));
    EXPECT_TRUE(
        TerminalToolPreparation::providerHelpers(TerminalToolRole::claude, npm + "/bin/codex")
            .empty());
    // The same package with the executable outside a bin folder yields no helpers, since they are
    // located relative to that folder.
    EXPECT_TRUE(
        TerminalToolPreparation::providerHelpers(TerminalToolRole::codex, npm + "/codex").empty());
}

TEST_F(CodexLayoutFixture, PreflightPreparesASignedAgentAndLaunchesARefusedOneQuarantined) {
    REQUIRE_QUARANTINE(codex);
    // Captures by reference and asks for the verifier on each call, so a later change to
    // fake.accepted affects the next run.
    const auto preflight = [&] {
        return TerminalToolPreparation::preflight(TerminalProvider::codex, folder.path(),
                                                  codexEnvironment(), shell, tmux, fake.verifier());
    };
    // A refused signature does not stop the launch: preflight still returns the path and leaves
    // the mark in place.
    EXPECT_EQ(preflight().at(TerminalToolRole::codex), codex);  // refused
    EXPECT_TRUE(quarantined(codex));
    ASSERT_FALSE(fake.calls.empty());
    // Argument 3 is the requirement text. It names the identifier "codex" for the main program,
    // where the helper above had its own.
    EXPECT_TRUE(fake.calls[0][3].find("identifier \"codex\" ") != std::string::npos);
    fake.accepted = {codex};
    EXPECT_EQ(preflight().at(TerminalToolRole::codex), codex);
    EXPECT_FALSE(quarantined(codex));
    // Preflight may clear a mark, but it records no approval; the store is written by approving.
    EXPECT_FALSE(fs::exists(folder / "tool-approvals.json"));
}

TEST_F(ToolPreparationFixture, PrepareRequiresAnExecutableItCanInspect) {
    EXPECT_NO_THROW(TerminalToolPreparation::prepare(tool("codex")));
    // A bare name is not looked up in PATH, so it counts as missing just like an absolute path
    // without a file.
    for (const std::string& path : {std::string("codex"), (bin / "absent").string()}) {
        try {
            TerminalToolPreparation::prepare(path);
            ADD_FAILURE() << path;
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), TerminalToolPreparation::toolMissing);
        }
    }
    try {
        // The folder exists, so the answer is that it cannot be inspected, and the message names
        // only the last part of the path.
        TerminalToolPreparation::prepare(bin.string());
        ADD_FAILURE();
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.errorDescription(),
                  "Could not safely inspect bin. Check its file permissions on the computer.");
    }
}

// A script standing in for a program; it notes its process id in `pid` first.
std::string script(const fs::path& path, const std::string& body) {
    // The process id is written before the body runs, so it is there even when the body never ends
    // or is killed. A body that uses exec keeps the same id.
    std::ofstream(path) << "#!/bin/sh\necho $$ > '" << path.string() << ".pid'\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

bool reaped(const fs::path& program) {
    std::ifstream in(program.string() + ".pid");
    pid_t pid = 0;
    in >> pid;
    // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH shows that it
    // was waited for and not merely killed. The test for pid > 0 matters because kill with 0
    // addresses the caller's own process group.
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether the process whose pid the file holds ends within a second. It is no child of this
// process: its new parent reaps it, so a zombie counts as ended.
bool endsWithin1s(const fs::path& pidFile) {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    // No readable id means that the script never wrote one, which counts as a failed check.
    if (pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        // Opened again in every round, since the state has to be read afresh.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The line looks like "123 (sleep) S 1 ...", with the state after the name. The name may
        // itself contain a parenthesis, hence the search for the last one. If the file is gone,
        // the process is too.
        if (!std::getline(stat, line) || line.compare(line.rfind(')'), 3, ") Z") == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);  // leaves nothing behind when the check fails
    return false;
}

TEST_F(ToolPreparationFixture, AProgramVerifierAnswersWithItsExitStatusWithinItsLimit) {
    const fs::path arguments = folder / "arguments";
    struct Case {
        std::string body;
        bool signedAnswer;
    };
    // The first body stores its arguments, each followed by "|". The second answers with a failing
    // status. The third ignores SIGTERM and loops forever, so it ends only if the verifier goes on
    // to a signal that cannot be ignored once its limit has passed.
    for (const Case& item : std::vector<Case>{
             {"printf '%s|' \"$@\" > '" + arguments.string() + "'; exit 0", true},
             {"exit 1", false},
             {"trap '' TERM; while :; do sleep 1; done", false},
         }) {
        const std::string program = script(folder / "verify", item.body);
        const ProgramSignatureVerifier verifier(program, std::chrono::milliseconds(300));
        EXPECT_EQ(verifier({"--verify", "a b", "/p"}), item.signedAnswer) << item.body;
        // The verifier must have waited for its child before returning, for the one it had to kill
        // as well.
        EXPECT_TRUE(reaped(folder / "verify")) << item.body;
    }
    // "a b" arrives as one argument, so the arguments reach the program without being split at
    // blanks.
    EXPECT_EQ(commandOutput("cat " + shellQuoted(arguments.string())), "--verify|a b|/p|");
    // A program that cannot be started answers false like a refused signature, and no exception
    // gets out.
    EXPECT_FALSE(ProgramSignatureVerifier(folder / "absent")({}));
    EXPECT_EQ(ProgramSignatureVerifier::defaultLimit, std::chrono::milliseconds(5000));
}

TEST_F(ToolPreparationFixture, TheFolderProbeListsWithTheShellAndKeepsThePathOutOfTheCommand) {
    const fs::path closed = folder / "closed";
    fs::create_directories(closed);
    fs::permissions(closed, fs::perms::none);
    // The unprivileged user below must be able to pass through the temporary folder; without this
    // bit even the readable folder would be denied.
    fs::permissions(folder.path(), fs::perms::others_exec, fs::perm_options::add);
    // The name holds both kinds of quotes and a command substitution. If the path were pasted into
    // the shell command, it would break the syntax or create a file named x, which the checks
    // after the loop look for.
    const fs::path odd = folder / "it's \"$(touch x)\"";
    fs::create_directories(odd);
    for (const std::string shell : {"/bin/bash", "/bin/dash"}) {
        if (!fs::exists(shell)) continue;
        const auto probe = [&](const std::string& path, const std::string& with) {
            return TerminalToolPreparation::probeDirectoryAccess(path, with,
                                                                 std::chrono::seconds(20));
        };
        EXPECT_EQ(probe(bin.string(), shell), DirectoryAccessProbe::readable) << shell;
        EXPECT_EQ(probe(odd.string(), shell), DirectoryAccessProbe::readable) << shell;
        // A folder that does not exist is reported as denied, not as unknown: the shell ran and
        // could not list it.
        EXPECT_EQ(probe((folder / "absent").string(), shell), DirectoryAccessProbe::denied);
        // Root reads every folder: the closed folder is probed as an unprivileged user.
        const std::string unprivileged =
            script(folder / "as-nobody",
                   "exec setpriv --reuid=65534 --regid=65534 --clear-groups " + shell + " \"$@\"");
        fs::permissions(folder / "as-nobody", fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        EXPECT_EQ(probe(bin.string(), unprivileged), DirectoryAccessProbe::readable) << shell;
        EXPECT_EQ(probe(closed.string(), unprivileged), DirectoryAccessProbe::denied) << shell;
    }
    // The three places where a stray "touch x" could have left its file: the current folder, the
    // temporary folder and the oddly named one.
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_FALSE(fs::exists(odd / "x"));

    // A shell that outlasts the limit, with a child of its own that ignores SIGTERM too: both
    // are gone once the probe has answered.
    const fs::path sleepingChild = folder / "sleepy.child";
    // An ignored signal stays ignored in child processes, so the sleep withstands SIGTERM as its
    // shell does. "$!" is the id of that child, stored for the check below.
    const std::string sleeping =
        script(folder / "sleepy", "trap '' TERM; sleep 30 & echo $! > '" + sleepingChild.string() +
                                      "'; while :; do sleep 1; done");
    EXPECT_EQ(TerminalToolPreparation::probeDirectoryAccess(bin.string(), sleeping,
                                                            std::chrono::seconds(1)),
              DirectoryAccessProbe::unknown);
    // The shell is a direct child and must have been waited for. The sleep is not, so it is only
    // required to end, which it would otherwise do after 30 seconds.
    EXPECT_TRUE(reaped(folder / "sleepy"));
    EXPECT_TRUE(endsWithin1s(sleepingChild));
    // A shell that cannot be started says nothing about access either, although the folder itself
    // is readable.
    EXPECT_EQ(TerminalToolPreparation::probeDirectoryAccess(
                  bin.string(), (folder / "none").string(), std::chrono::seconds(20)),
              DirectoryAccessProbe::unknown);
}

}  // namespace
}  // namespace corvane::terminal
