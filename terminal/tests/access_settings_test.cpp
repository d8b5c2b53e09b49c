/*
 * Checks how terminal access settings are stored in access-settings.json and how they decide which
 * folders a terminal may open. The tests write the file by hand or through the preparation calls,
 * then read it back through the loader, the two lenient readers or the preflight check. A fixture
 * gives each test its own settings folder and its own HOME, because the protected folders are
 * derived from HOME. A prepared folder is stored with its device and inode, so several tests move
 * a folder away and make a new one at the same path to see the old approval lapse.
 */
#include "corvane/terminal/access_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "corvane/platform/process.hpp"
#include "corvane/terminal/tool_preparation.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Preparation = TerminalToolPreparation;
using Mode = TerminalProviderAccessMode;

struct AccessSettingsFixture : ::testing::Test {
    // Declared first because the paths below are built from it, and members are initialised in the
    // order of declaration.
    testing::TempFolder folder;
    fs::path root = folder / "Terminals";
    fs::path settings = root / "access-settings.json";
    fs::path home = folder / "home";
    std::optional<std::string> savedHome;

    // The protected folders lie in the home folder, which the tests move into their own folder.
    AccessSettingsFixture() {
        if (const char* value = ::getenv("HOME")) savedHome = value;
        ::setenv("HOME", home.c_str(), 1);
        // Only the folder is made, not the settings file, so each test starts with no settings at
        // all.
        fs::create_directories(root);
        // The names project, projects and projects-old begin alike, so a comparison by plain text
        // prefix would mix them up. Desktop and Downloads are left out on purpose of no test
        // needing them on disk.
        for (const char* name : {"Documents/report", "project/src", "projects", "projects-old"})
            fs::create_directories(home / name);
    }
    // HOME belongs to the whole process, so it is put back for the tests that run afterwards. An
    // empty savedHome means it was not set before, which differs from being set to an empty value.
    ~AccessSettingsFixture() override {
        if (savedHome)
            ::setenv("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next read.
    void writeSettings(const std::string& text) { std::ofstream(settings) << text; }

    // Returns the sentence of the failure, or "(passed)" when the folder may be opened. The lambda
    // stands in for the real disk access check, so the result does not depend on the rights of the
    // process running the tests. Exceptions of other types are not caught and fail the test.
    std::string preflightFailure(const fs::path& directory,
                                 DirectoryAccessProbe probe = DirectoryAccessProbe::denied) {
        try {
            Preparation::preflightDirectory(directory.string(), root, [probe] { return probe; });
        } catch (const TerminalFailure& failure) {
            return failure.errorDescription();
        }
        return "(passed)";
    }
    static std::string fullDiskAccessSentence(const fs::path& path) {
        return "Corvane on the computer has no access to " + path.string() +
               " yet. On the computer, open Corvane and allow Files.";
    }
};

TEST_F(AccessSettingsFixture, AMissingOrDamagedFileReadsAsStandardWithNothingPrepared) {
    EXPECT_EQ(Preparation::providerAccessMode(root), Mode::standard);
    EXPECT_EQ(Preparation::preparedDirectoryPaths(root), std::vector<std::string>{});
    EXPECT_EQ(Preparation::loadSettings(root), TerminalAccessSettings{});

    // Either key may be missing: here the folder list reads as empty, and further down a file
    // without a mode reads as standard.
    writeSettings(R"({"providerMode":"unattended"})");
    EXPECT_EQ(Preparation::providerAccessMode(root), Mode::unattended);
    EXPECT_EQ(Preparation::preparedDirectoryPaths(root), std::vector<std::string>{});

    const std::string prepared =
        R"({"preparedDirectories":[{"path":"/b","device":1,"inode":2},{"path":"/a","device":1,"inode":3}]})";
    writeSettings(prepared);
    EXPECT_EQ(Preparation::providerAccessMode(root), Mode::standard);
    // Reading keeps the order of the file, /b before /a. Sorting happens when a folder is
    // prepared.
    EXPECT_EQ(Preparation::preparedDirectoryPaths(root), (std::vector<std::string>{"/b", "/a"}));

    // In order: no JSON, an unknown mode, an entry without an inode, a negative device number, and
    // well-formed JSON whose padding alone takes 65,536 bytes.
    const std::vector<std::string> damaged{
        "not json",
        R"({"providerMode":"careful"})",
        R"({"providerMode":"unattended","preparedDirectories":[{"path":"/a","device":1}]})",
        R"({"providerMode":"unattended","preparedDirectories":[{"path":"/a","device":-1,"inode":2}]})",
        R"({"providerMode":"unattended","pad":")" + std::string(65536, 'x') + "\"}",
    };
    // The loader throws, while the two readers fall back to standard and an empty list. The last
    // three texts name the unattended mode, so they also show that a damaged file is not used in
    // part.
    for (const std::string& text : damaged) {
        writeSettings(text);
        EXPECT_ANY_THROW(Preparation::loadSettings(root)) << text.substr(0, 80);
        EXPECT_EQ(Preparation::providerAccessMode(root), Mode::standard) << text.substr(0, 80);
        EXPECT_EQ(Preparation::preparedDirectoryPaths(root), std::vector<std::string>{});
    }
    // A link or a folder in the file's place is no settings file either.
    fs::remove(settings);
    // The target holds valid settings, so reading standard shows that the link was not followed.
    std::ofstream(folder / "elsewhere.json") << R"({"providerMode":"unattended"})";
    fs::create_symlink(folder / "elsewhere.json", settings);
    EXPECT_ANY_THROW(Preparation::loadSettings(root));
    EXPECT_EQ(Preparation::providerAccessMode(root), Mode::standard);
    fs::remove(settings);
    fs::create_directory(settings);
    EXPECT_EQ(Preparation::providerAccessMode(root), Mode::standard);
}

TEST_F(AccessSettingsFixture, SettingTheModeKeepsPreparedFoldersOfAReadableFileOnly) {
    // The returned path is the one stored, so it is kept for comparing with the list below.
    const std::string project =
        Preparation::prepareDirectoryAccess((home / "project").string(), root);
    Preparation::setProviderAccessMode(Mode::unattended, root);
    EXPECT_EQ(Preparation::providerAccessMode(root), Mode::unattended);
    EXPECT_EQ(Preparation::preparedDirectoryPaths(root), std::vector<std::string>{project});

    // Another program reads the file as plain JSON; it is private to the user.
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    // Prints the mode, the list of paths, and whether each device and inode is a whole number
    // rather than text.
    const std::string script =
        "import json,sys; d=json.load(open(sys.argv[1])); "
        "print(d['providerMode'], [e['path'] for e in d['preparedDirectories']], "
        "all(isinstance(e['device'], int) and isinstance(e['inode'], int) "
        "for e in d['preparedDirectories']))";
    process::RunResult read =
        process::run({"/usr/bin/python3", "-c", script, settings.string()}, options);
    EXPECT_EQ(read.output, "unattended ['" + project + "'] True\n");
    struct stat status {};
    ASSERT_EQ(::stat(settings.c_str(), &status), 0);
    // The mask leaves the permission bits: 0600 lets the owner read and write and gives group and
    // others nothing.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Setting the mode on an unreadable file does not fail. It starts from empty settings, so the
    // project prepared above is gone afterwards.
    writeSettings("{damaged");
    Preparation::setProviderAccessMode(Mode::standard, root);
    read = process::run({"/usr/bin/python3", "-c", script, settings.string()}, options);
    // Python's all() is True for an empty list, hence True beside [].
    EXPECT_EQ(read.output, "standard [] True\n");
}

TEST_F(AccessSettingsFixture, PreparingKeepsOneCanonicalEntryPerFolderSortedByPath) {
    // The expected paths below are the resolved ones: the link turns into the folder it leads to,
    // and "/./project/src/.." into project.
    fs::create_directory_symlink(home / "projects", folder / "link");
    const std::string projects = (home / "projects").string();
    EXPECT_EQ(Preparation::prepareDirectoryAccess((home / "projects-old").string(), root),
              (home / "projects-old").string());
    EXPECT_EQ(Preparation::prepareDirectoryAccess((folder / "link").string(), root), projects);
    EXPECT_EQ(Preparation::prepareDirectoryAccess(home.string() + "/./project/src/..", root),
              (home / "project").string());
    // Prepared again after it was made anew: the entry takes the new identity.
    const TerminalPreparedDirectory first = Preparation::directoryIdentity(projects);
    // Moved rather than deleted: the old folder keeps its inode in use, so the new one cannot be
    // given the same number.
    fs::rename(home / "projects", folder / "old-projects");
    fs::create_directory(home / "projects");
    EXPECT_EQ(Preparation::prepareDirectoryAccess(projects + "/", root), projects);

    const TerminalAccessSettings stored = Preparation::loadSettings(root);
    std::vector<std::string> paths;
    for (const auto& entry : stored.preparedDirectories)
        paths.push_back(entry.path);
    // Three entries, although projects was prepared twice, first through the link and then with a
    // trailing slash. They were prepared in another order than the sorted one stored.
    EXPECT_EQ(paths, (std::vector<std::string>{(home / "project").string(), projects,
                                               (home / "projects-old").string()}));
    // Index 1 is projects in the sorted list. Its identity must be that of the folder there now,
    // not of the one moved away.
    EXPECT_EQ(stored.preparedDirectories[1], Preparation::directoryIdentity(projects));
    EXPECT_NE(stored.preparedDirectories[1], first);

    // A damaged file is replaced by one holding the new folder.
    writeSettings("[]");
    EXPECT_EQ(Preparation::prepareDirectoryAccess(projects, root), projects);
    EXPECT_EQ(Preparation::preparedDirectoryPaths(root), std::vector<std::string>{projects});
}

TEST_F(AccessSettingsFixture, AFolderThatCannotBeIdentifiedIsNotPrepared) {
    std::ofstream(home / "file");
    // A well-formed path that is missing or is no folder gets a sentence naming it; a relative
    // path or one with a zero byte is refused as a request. The length 7 is needed because a plain
    // literal would end at the zero byte and become /tmp.
    const std::vector<std::pair<std::string, std::string>> cases{
        {(home / "missing").string(),
         "Open " + (home / "missing").string() +
             " on the computer and prepare it for terminal access first."},
        {(home / "file").string(),
         "Open " + (home / "file").string() +
             " on the computer and prepare it for terminal access first."},
        {"relative/folder", "The terminal request is invalid."},
        {std::string("/tmp\0/x", 7), "The terminal request is invalid."},
    };
    for (const auto& [path, sentence] : cases) {
        try {
            Preparation::prepareDirectoryAccess(path, root);
            ADD_FAILURE() << path;
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), sentence);
        }
    }
    // A refused folder must leave no trace, not even an empty settings file.
    EXPECT_FALSE(fs::exists(settings));
}

// The roots are passed in, so this rule is tested on path text alone, without HOME or a settings
// file.
TEST(AccessSettings, APreparedFolderCoversItselfAndBelowButNoProtectedRootUnderIt) {
    const std::vector<std::string> roots{"/u/Desktop", "/u/Documents", "/u/Downloads"};
    struct Case {
        std::string requested;
        std::string prepared;
        bool covered;
    };
    // Paths are compared by whole components, so /u/projects does not cover /u/projects-old. A
    // protected root below the prepared folder cuts off its own subtree: /u covers /u/projects/a
    // but not /u/Documents/report. Preparing /u/Documents itself, or a folder inside it, does
    // cover what lies there.
    const std::vector<Case> cases{
        {"/u/projects", "/u/projects", true},
        {"/u/projects/a/b", "/u/projects", true},
        {"/u/projects-old", "/u/projects", false},
        {"/u", "/u/projects", false},
        {"/u/projects/a", "/u", true},
        {"/u/Documents/report", "/u", false},
        {"/u/Documents", "/u", false},
        {"/u/Documents/report", "/u/Documents", true},
        {"/u/Documents/report/x", "/u/Documents/report", true},
        {"/u/Documents", "/u/Documents/report", false},
        {"/u/Documents-old/x", "/u", true},
        {"/u/Downloads/x", "/", false},
        {"/etc", "/", true},
    };
    for (const Case& test : cases)
        EXPECT_EQ(Preparation::covers(test.requested, test.prepared, roots), test.covered)
            << test.requested << " by " << test.prepared;
}

TEST_F(AccessSettingsFixture, WithoutFullDiskAccessOnlyAStillPreparedFolderOpens) {
    // Desktop and Downloads were not created, so the roots are listed whether or not they exist.
    EXPECT_EQ(Preparation::protectedDirectoryRoots(),
              (std::vector<std::string>{(home / "Desktop").string(), (home / "Documents").string(),
                                        (home / "Downloads").string()}));
    const fs::path report = home / "Documents" / "report";
    const fs::path source = home / "project" / "src";
    // An unknown probe result counts like a denied one: without a prepared folder neither opens
    // anything.
    for (DirectoryAccessProbe probe : {DirectoryAccessProbe::denied, DirectoryAccessProbe::unknown})
        EXPECT_EQ(preflightFailure(source, probe), fullDiskAccessSentence(source));

    // The home folder covers project/src from here on, but not Documents/report, which lies under
    // a protected root and needs its own approval.
    Preparation::prepareDirectoryAccess(home.string(), root);
    for (DirectoryAccessProbe probe : {DirectoryAccessProbe::denied, DirectoryAccessProbe::unknown})
        EXPECT_EQ(preflightFailure(source, probe), "(passed)");
    EXPECT_EQ(preflightFailure(home / "project" / ".." / "projects"), "(passed)");
    EXPECT_EQ(preflightFailure(report), fullDiskAccessSentence(report));
    Preparation::prepareDirectoryAccess(report.string(), root);
    EXPECT_EQ(preflightFailure(report), "(passed)");

    // A link inside a prepared folder to a folder outside it is refused by where it leads.
    const fs::path outside = folder / "outside";
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, home / "escape");
    // The sentence names the folder the link leads to, not the link, so the user is told which
    // folder is really meant.
    EXPECT_EQ(preflightFailure(home / "escape"), fullDiskAccessSentence(outside));
    // A missing folder below a prepared one cannot be opened.
    EXPECT_EQ(preflightFailure(home / "gone"),
              "Open " + (home / "gone").string() +
                  " on the computer and prepare it for terminal access first.");

    // Made anew, the prepared folder is another folder until it is prepared again.
    fs::rename(report, folder / "old-report");  // kept, so the new folder has another inode
    fs::create_directory(report);
    EXPECT_EQ(preflightFailure(report), fullDiskAccessSentence(report));
    Preparation::prepareDirectoryAccess(report.string(), root);
    EXPECT_EQ(preflightFailure(report), "(passed)");
    // The home folder made anew no longer opens what lies below it.
    const fs::path moved = folder / "old-home";
    // The settings lie beside the home folder, not in it, so the entry for home survives the move.
    // Its path matches the new folder, but its identity does not, and no other entry covers
    // project/src.
    fs::rename(home, moved);
    fs::create_directories(source);
    EXPECT_EQ(preflightFailure(source), fullDiskAccessSentence(source));

    for (const std::string& path : {std::string("/tmp\0/x", 7), std::string("relative")})
        EXPECT_EQ(preflightFailure(path), "The terminal request is invalid.");

    // A damaged file opens nothing; Full Disk Access opens any folder all the same.
    writeSettings("{");
    // The reader of the mode falls back quietly, but preflight reports an unreadable file with a
    // sentence of its own.
    EXPECT_EQ(preflightFailure(source), Preparation::folderApprovalsUnreadable);
    EXPECT_EQ(preflightFailure(source, DirectoryAccessProbe::readable), "(passed)");
}

}  // namespace
}  // namespace corvane::terminal
