// The helper's tool and access operations on the session service: tool statuses with and without
// a configured tmux, the access mode and the prepared folders in "access-settings.json".
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/platform/process.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

// What python3's own JSON reader finds in the settings file: the mode, then the folder paths.
std::string toolsSettingsAsPythonReadsThem(const fs::path& file) {
    process::RunOptions options;
    // A minimal environment keeps the caller's Python settings from changing the result.
    options.environment = {"PATH=/usr/bin:/bin"};
    // The path is passed as an argument, so it needs no quoting inside the script. json.dumps puts
    // a comma and a space between entries, which the expected strings must match exactly.
    const process::RunResult result = process::run(
        {"/usr/bin/python3", "-c",
         "import json, sys\n"
         "d = json.load(open(sys.argv[1]))\n"
         "print(d['providerMode'], json.dumps([e['path'] for e in d['preparedDirectories']]))",
         file.string()},
        options);
    // EXPECT rather than ASSERT, because ASSERT can be used only in functions returning void.
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    std::string output = result.output;
    // Strips the newline added by print, so that callers can compare the whole text.
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

TEST(SessionTools, StatusesKeepAConfiguredTmuxAndOtherwiseLookItUpOnThePathAgain) {
    TerminalSessionsTestAccess configured;
    const auto statuses = configured.drive(configured.service->terminalToolStatuses(false));
    ASSERT_EQ(statuses.size(), 6u);
    EXPECT_EQ(statuses[0].role, TerminalToolRole::tmux);
    EXPECT_EQ(statuses[0].path, std::string(testing::tmuxProgram));
    EXPECT_EQ(configured.tmux(), testing::tmuxProgram);

    // A login shell whose PATH holds no tmux.
    testing::TempFolder tools;
    const fs::path shell = tools / "login-shell-without-tmux";
    // The script replaces PATH with an empty folder and runs its second argument as the command,
    // so a tmux installed on the machine is not found. The temporary stream closes at the end of
    // the statement, which flushes the script before it is used.
    std::ofstream(shell) << "#!/bin/sh\nPATH=" << (tools / "empty").string()
                         << "; export PATH; exec /bin/sh -c \"$2\"\n";
    fs::permissions(shell, fs::perms::owner_all);
    fs::create_directory(tools / "empty");
    TerminalSessionsTestAccess looked([&](TerminalSessions::Configuration& configuration) {
        configuration.tmux.reset();
        configuration.shell = shell.string();
        configuration.environment = {{"PATH", (tools / "empty").string()}};
    });
    // Plants a path as if found earlier. The status call has to look again and clear it, since
    // nothing is configured.
    looked.setTmux(testing::tmuxProgram);
    const auto found = looked.drive(looked.service->terminalToolStatuses(false));
    EXPECT_EQ(looked.tmux(), "");
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[0].state, TerminalToolStatus::State::missing);
}

TEST(SessionTools, ApprovalThroughTheServiceStoresTheToolsFound) {
    TerminalSessionsTestAccess service;
    const auto statuses = service.drive(service.service->approveTerminalTools());
    ASSERT_EQ(statuses.size(), 6u);
    EXPECT_EQ(statuses[0].path, std::string(testing::tmuxProgram));
    EXPECT_TRUE(statuses[0].approved);
    // The approval is also written to disk, not just reported in the statuses.
    EXPECT_TRUE(fs::is_regular_file(service.folder / "Terminals" / "tool-approvals.json"));
}

TEST(SessionTools, TheAccessModeAndPreparedFoldersLiveInTheSettingsFile) {
    TerminalSessionsTestAccess access;
    const fs::path settings = access.folder / "Terminals" / "access-settings.json";
    // Asks the service anew each time, so edits made directly to the file below are noticed.
    auto mode = [&] { return access.drive(access.service->providerAccessMode()); };
    EXPECT_EQ(mode(), TerminalProviderAccessMode::standard);  // no file

    const fs::path first = access.folder / "b-first";
    const fs::path second = access.folder / "a-second";
    fs::create_directories(first);
    fs::create_directories(second);
    // The link points at the folder that holds both directories, so "link/a-second" is another
    // path to the second one.
    fs::create_directory_symlink(access.folder.path(), access.folder / "link");
    EXPECT_EQ(access.drive(access.service->prepareDirectoryAccess(first.string())), first.string());
    access.drive(access.service->prepareDirectoryAccess(second.string()));
    // Preparing the same folder again, directly or through the link, adds no entry: four calls
    // leave two paths.
    access.drive(access.service->prepareDirectoryAccess(second.string()));
    EXPECT_EQ(access.drive(access.service->prepareDirectoryAccess(
                  (access.folder / "link" / "a-second").string())),
              second.string());
    // The list does not follow the order of preparation, as b-first was prepared before a-second.
    EXPECT_EQ(access.drive(access.service->preparedDirectoryPaths()),
              (std::vector<std::string>{second.string(), first.string()}));

    access.drive(access.service->setProviderAccessMode(TerminalProviderAccessMode::unattended));
    EXPECT_EQ(mode(), TerminalProviderAccessMode::unattended);
    // Changing the mode keeps the prepared folders already in the file.
    EXPECT_EQ(toolsSettingsAsPythonReadsThem(settings),
              "unattended [\"" + second.string() + "\", \"" + first.string() + "\"]");

    // The closing brace is missing, so the text is not valid JSON. The mode falls back to standard
    // although "unattended" can still be read in it.
    std::ofstream(settings, std::ios::trunc) << "{\"providerMode\": \"unattended\"";
    EXPECT_EQ(mode(), TerminalProviderAccessMode::standard);  // damaged
    EXPECT_TRUE(access.drive(access.service->preparedDirectoryPaths()).empty());
    access.drive(access.service->setProviderAccessMode(TerminalProviderAccessMode::unattended));
    // Setting the mode replaces the damaged file with a readable one. The two earlier folders do
    // not come back.
    EXPECT_EQ(toolsSettingsAsPythonReadsThem(settings), "unattended []");
}

}  // namespace
}  // namespace corvane::terminal
