/*
 * Checks how terminal files are written and read back within a size limit, where the tmux socket
 * of a terminal goes, and which folders are accepted to hold sockets. Two flag files in the
 * terminal's folder select the path, XDG_RUNTIME_DIR supplies the short folder, and a recorded
 * folder takes precedence over later values of that variable. The variables belong to the whole
 * process, so ScopedVariable restores them at the end of a scope. Refusals are compared by their
 * TerminalFailure kind, and by their sentence where that is part of the behaviour.
 */
#include "corvane/terminal/terminal_files.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/log.hpp"
#include "corvane/terminal/model.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

// The upper-case form with hyphens is the one accepted; lower case and the form without hyphens
// are refused below. Its 36 characters enter the path lengths worked out in these tests.
constexpr const char* terminalID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// An empty result means that the operation returned normally. Exceptions other than
// TerminalFailure pass through and fail the test.
std::optional<TerminalFailure::Kind> fileFailureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TerminalFailure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// Sets an environment variable for one scope.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // no longer be valid after setenv.
        if (const char* old = getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // A variable that was missing before is removed again, not set to an empty string, since code
    // can tell the two apart.
    ~ScopedVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Just the pointer is kept, so the name has to outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TerminalFilesTest, ReplacesADanglingLinkButNotItsTarget) {
    testing::TempFolder temp;
    // The link's target does not exist. A write that followed the link would create it, which the
    // check on "nowhere" would show.
    fs::create_symlink(temp / "nowhere", temp / "state.json");
    TerminalFiles::writeData(asBytes("true"), temp / "state.json");
    EXPECT_FALSE(fs::is_symlink(temp / "state.json"));
    EXPECT_FALSE(fs::exists(temp / "nowhere"));
    // "true" has 4 bytes, so the limit is inclusive. With 3 the read is refused, not cut short.
    EXPECT_EQ(asText(TerminalFiles::readData(temp / "state.json", 4)), "true");
    EXPECT_EQ(fileFailureOf([&] { TerminalFiles::readData(temp / "state.json", 3); }),
              TerminalFailure::Kind::storage);
}

// A temporary folder with a name short enough for socket paths of dedicated servers.
class ShortTempFolder {
  public:
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the name
    // is taken over after the call. The resulting path has 13 bytes.
    ShortTempFolder() {
        std::string pattern = "/tmp/cvXXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ShortTempFolder() {
        // The overload with an error code reports a failure without throwing, which matters inside
        // a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

TEST(TerminalFilesTest, ChoosesTheSocketPathByTheServerFlags) {
    ShortTempFolder temp;
    // Stays set for the whole test. The folder "run" is not made here, so the check at the end
    // proves that the lookup made what it needed below it.
    ScopedVariable runtime("XDG_RUNTIME_DIR", (temp / "run").string());
    const fs::path folder = temp / terminalID;
    const std::string shortPath = (temp / "run" / "corvane" / "t-").string() + terminalID + ".sock";
    struct Case {
        std::optional<std::string> dedicated, shortFolder;  // flag file contents; none: absent
        std::optional<std::string> path;                    // none: refused as storage
    };
    // A missing flag counts like "false". The dedicated flag alone names the socket after the
    // terminal but keeps it in the terminal's folder; the short flag moves it to the runtime
    // folder and is refused unless the dedicated flag is also true.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, (folder / "tmux.sock").string()},
        {"false", "false", (folder / "tmux.sock").string()},
        {"true", std::nullopt, (folder / ("t-" + std::string(terminalID) + ".sock")).string()},
        {"true", "true", shortPath},
        {std::nullopt, "true", std::nullopt},
        {"false", "true", std::nullopt},
        {std::string(17, ' '), std::nullopt, std::nullopt},  // over the flag files' limit
    };
    for (const Case& testCase : cases) {
        // Clears the flag files of the previous case. writeData then has to make the terminal's
        // folder again.
        fs::remove_all(folder);
        if (testCase.dedicated)
            TerminalFiles::writeData(asBytes(*testCase.dedicated), folder / "dedicated-tmux.json");
        if (testCase.shortFolder)
            TerminalFiles::writeData(asBytes(*testCase.shortFolder), folder / "short-tmux.json");
        const std::string label =
            testCase.dedicated.value_or("-") + "/" + testCase.shortFolder.value_or("-");
        if (testCase.path) {
            EXPECT_EQ(TerminalFiles::tmuxSocketPath(terminalID, temp.path()), *testCase.path)
                << label;
        } else {
            EXPECT_EQ(
                fileFailureOf([&] { TerminalFiles::tmuxSocketPath(terminalID, temp.path()); }),
                TerminalFailure::Kind::storage)
                << label;
        }
    }
    struct stat status {};
    ASSERT_EQ(lstat((temp / "run" / "corvane").c_str(), &status), 0);
    // The mask 07777 keeps the set-id and sticky bits as well, so the comparison also fails if one
    // of those is set.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// A terminal's short socket goes to the runtime folder while its path fits there, else to the
// shared folder; the folder a terminal was given is recorded, and its server is found there
// whatever the runtime folder is later.
TEST(TerminalFilesTest, AShortSocketGoesWhereItFitsAndItsFolderIsKeptForLife) {
    ShortTempFolder temp;
    const fs::path root = temp / "T";
    const fs::path folder = root / terminalID;
    const std::string name = "t-" + std::string(terminalID) + ".sock";
    // 52 bytes: with "/corvane/" and the name, one byte past a socket address.
    const fs::path longRuntime =
        temp.path() / std::string(52 - temp.path().native().size() - 1, 'r');
    // The parts are 52 bytes, 9 for "/corvane/" and 43 for the name (2 + 36 + 5), which makes 104.
    // The longest accepted path has 103.
    ASSERT_EQ((longRuntime / "corvane" / name).native().size(), 104u);
    const fs::path shared = files::sharedSocketFolder();
    struct Case {
        const char* name;
        fs::path runtimeAtStart, runtimeLater;
        fs::path expectedFolder;
    };
    const std::vector<Case> cases{
        {"a short runtime folder, then another", temp / "run", temp / "other",
         temp / "run/corvane"},
        {"a long runtime folder, then a short one", longRuntime, temp / "run", shared},
        {"a short runtime folder, then a long one", temp / "run", longRuntime,
         temp / "run/corvane"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the record left by the previous case, which would otherwise decide the folder in
        // this one.
        fs::remove_all(root);
        std::string socket;
        {
            // The inner scope ends the first runtime folder before the later one is set; the
            // socket path is kept outside to compare against.
            ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtimeAtStart.string());
            socket = TerminalFiles::shortTmuxSocketPath(terminalID, root);
            EXPECT_EQ(socket, (c.expectedFolder / name).string());
            // Recording is a separate step after the path was chosen. The lookups below depend on
            // it, as the runtime folder has changed by then.
            TerminalFiles::recordShortTmuxServer(folder, socket);
        }
        ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtimeLater.string());
        EXPECT_EQ(TerminalFiles::tmuxSocketPath(terminalID, root), socket);
        EXPECT_EQ(TerminalFiles::shortTmuxSocketPath(terminalID, root), socket);
        const std::vector<fs::path> folders = TerminalFiles::shortSocketDirectories(root);
        // The recorded folder has to be listed exactly once, also where it might be found in more
        // than one way. The folder for the present environment comes first.
        EXPECT_EQ(std::count(folders.begin(), folders.end(), c.expectedFolder), 1);
        EXPECT_EQ(folders.front(), TerminalFiles::shortSocketDirectory());
    }

    // A recorded folder that went away is not made again by a lookup: no server listens there.
    fs::remove_all(root);
    const fs::path gone = temp / "gone/corvane";
    // This folder has not existed so far, so recording a path does not need its folder to be
    // there.
    TerminalFiles::recordShortTmuxServer(folder, (gone / name).string());
    EXPECT_EQ(TerminalFiles::tmuxSocketPath(terminalID, root), (gone / name).string());
    EXPECT_FALSE(fs::exists(gone));
    // The next server of the terminal gets it made again.
    EXPECT_EQ(TerminalFiles::shortTmuxSocketPath(terminalID, root), (gone / name).string());
    EXPECT_TRUE(fs::is_directory(gone));

    // Records that name no usable folder are refused.
    const fs::path record = folder / std::string(TerminalFiles::socketFolderFile);
    // The texts are a relative path, one with "..", one with a closing slash, a number instead of
    // a string, and two folders that are too long. The 81-byte folder plus a slash and the 43-byte
    // name comes to 125, over the 103 bytes that fit.
    for (const std::string& text :
         {std::string(R"("run/corvane")"), std::string(R"("/tmp/../tmp/x")"),
          std::string(R"("/tmp/x/")"), std::string("7"), "\"/" + std::string(80, 'd') + "\"",
          "\"/" + std::string(5000, 'd') + "\""}) {
        SCOPED_TRACE(text.substr(0, 40));
        TerminalFiles::writeData(asBytes(text), record);
        EXPECT_EQ(fileFailureOf([&] { TerminalFiles::tmuxSocketPath(terminalID, root); }),
                  TerminalFailure::Kind::storage);
        // A bad record is refused here too; it is not replaced by a newly chosen folder.
        EXPECT_EQ(fileFailureOf([&] { TerminalFiles::shortTmuxSocketPath(terminalID, root); }),
                  TerminalFailure::Kind::storage);
    }
    const fs::path file = temp / "a-file";
    // The temporary stream closes at the end of this statement, so the file exists before the
    // record names it. The path is well formed, but it leads to a file and not to a folder.
    std::ofstream(file) << "x";
    TerminalFiles::write(file.string(), record);
    EXPECT_EQ(fileFailureOf([&] { TerminalFiles::tmuxSocketPath(terminalID, root); }),
              TerminalFailure::Kind::storage);
}

// With the runtime folder too long and the shared folder not this user's, a socket path cannot be
// made short: refused with a sentence of its own, and the log names the path and its length. A
// child process under another user id finds a shared folder of root's in its place.
TEST(TerminalFilesTest, ASocketPathThatCannotBeMadeShortIsRefusedWithItsOwnSentence) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's shared folder needs root to make";
    constexpr uid_t otherUser = 54321;
    ShortTempFolder temp;
    // mkdtemp makes the folder with mode 0700. The child runs as another user and could not even
    // pass through it.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const fs::path shared = "/tmp/corvane-tmux-" + std::to_string(otherUser);
    fs::remove_all(shared);
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);  // root's, not the other user's
    // 13 bytes of temporary folder, a slash and 60 letters make 74; with "/corvane/" and the name
    // the socket path has 126 bytes.
    const fs::path longRuntime = temp / std::string(60, 'r');
    const fs::path expected = longRuntime / "corvane" / ("t-" + std::string(terminalID) + ".sock");

    // A process cannot take back giving up root in this way, so the change of user happens in a
    // child and the test itself stays root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through bits in its exit status, since GoogleTest's results would stay in
    // its own memory. It leaves with _exit, which runs no destructors, so the temporary folder is
    // not removed under the parent.
    if (child == 0) {
        int failed = 0;
        // The group has to change first: after setuid the process no longer has the right to do
        // so. Status 10 lies above 7, the sum of the three bits, and so cannot be mistaken for
        // them.
        if (::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) ::_exit(10);
        ScopedVariable runtime("XDG_RUNTIME_DIR", longRuntime.string());
        log::CaptureSink capture;
        try {
            TerminalFiles::shortTmuxSocketPath(terminalID, temp / "T");
            failed |= 1;
        } catch (const TerminalFailure& failure) {
            if (failure.errorDescription() != TerminalFiles::socketPathTooLong) failed |= 2;
        }
        bool logged = false;
        // The path and its length must stand in the same log entry; finding them in two different
        // ones does not count.
        for (const log::Entry& entry : capture.entries())
            logged |= entry.message.find(expected.string()) != std::string::npos &&
                      entry.message.find(std::to_string(expected.native().size()) + " bytes") !=
                          std::string::npos;
        if (!logged) failed |= 4;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Removed before the status is checked, because a failed ASSERT returns at once and would
    // leave root's folder behind.
    fs::remove_all(shared);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a path was given, 2: another sentence, 4: no log";
}

TEST(TerminalFilesTest, RefusesLongSocketPathsAndOtherIDForms) {
    testing::TempFolder temp;
    // "/" + 36 + "/tmux.sock" follows the root: pad the root so the path is 103, then 104 bytes.
    const std::size_t tail = 1 + 36 + 10;
    for (std::size_t length : {std::size_t{103}, std::size_t{104}}) {
        fs::path root = temp.path();
        // The extra 1 is the slash before the padding. For a temp path of 20 bytes and a length of
        // 103 this gives 103 - 47 - 20 - 1 = 35. The temp path has to be under 55 bytes, or there
        // is no room left for padding.
        const std::size_t padding = length - tail - root.string().size() - 1;
        root /= std::string(padding, 'r');
        if (length == 103) {
            EXPECT_EQ(TerminalFiles::tmuxSocketPath(terminalID, root).size(), 103u);
        } else {
            EXPECT_EQ(fileFailureOf([&] { TerminalFiles::tmuxSocketPath(terminalID, root); }),
                      TerminalFailure::Kind::storage);
        }
    }
    // These are refused as invalid and not as storage: the form of the id is at fault, not the
    // resulting path. "../x" would otherwise lead out of the root.
    for (std::string id : {std::string("0f8fad5b-d9cb-469f-a165-70867728950e"),
                           std::string("0F8FAD5BD9CB469FA16570867728950E"), std::string("../x")}) {
        EXPECT_EQ(fileFailureOf([&] { TerminalFiles::tmuxSocketPath(id, temp.path()); }),
                  TerminalFailure::Kind::invalid)
            << id;
        EXPECT_EQ(fileFailureOf([&] { TerminalFiles::shortTmuxSocketPath(id, temp.path()); }),
                  TerminalFailure::Kind::invalid)
            << id;
    }
}

TEST(TerminalFilesTest, TrustsASharedFolderOnlyWhenItIsPlainlyOursAndPrivate) {
    testing::TempFolder temp;
    const fs::path made = temp / "made";
    TerminalFiles::trustedSharedFolder(made);
    struct stat status {};
    // lstat looks at the entry itself, so a link in the folder's place would not pass for a
    // folder.
    ASSERT_EQ(lstat(made.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_NO_THROW(TerminalFiles::trustedSharedFolder(made));  // found again as it was made

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* owner = nullptr;  // the owner the sentence names, when it names one
    };
    // The mode is captured by value because the inner function runs after this one has returned.
    auto folderWithMode = [](mode_t mode) {
        return [mode](const fs::path& path) {
            fs::create_directory(path);
            // chmod sets the exact mode, which the creation mask could have narrowed when the
            // folder was made.
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
        };
    };
    // Each entry breaks one condition. The link is refused even though its target is the folder
    // accepted above, so what it points to does not count.
    std::vector<Case> refused = {
        {"readable by others", folderWithMode(0755)},
        {"writable by others", folderWithMode(0777)},
        {"writable by its group", folderWithMode(0770)},
        {"writable by others with the sticky bit", folderWithMode(01777)},
        {"a link to a private folder of ours",
         [&](const fs::path& path) { fs::create_directory_symlink(made, path); }},
        {"a dangling link", [&](const fs::path& path) { fs::create_symlink(temp / "gone", path); }},
        {"a file", [](const fs::path& path) { std::ofstream(path) << "x"; }},
    };
    // Giving a folder to another user needs root, so this case is added just then.
    if (geteuid() == 0) {
        refused.push_back({"a private folder of another user",
                           [folderWithMode](const fs::path& path) {
                               // The mode is the accepted one, which leaves the owner as the
                               // reason for the refusal.
                               folderWithMode(0700)(path);
                               constexpr uid_t otherUser = 65534;
                               ASSERT_EQ(lchown(path.c_str(), otherUser, otherUser), 0);
                           },
                           "(uid 65534)"});
    }
    for (const Case& testCase : refused) {
        const fs::path folder = temp / testCase.name;
        testCase.prepare(folder);
        // Taken before the call and compared afterwards, to show that a refusal does not repair
        // the mode or take over the folder. st_mode includes the file type, so a link replaced by
        // a folder would show as well.
        struct stat before {};
        ASSERT_EQ(lstat(folder.c_str(), &before), 0) << testCase.name;
        try {
            TerminalFiles::trustedSharedFolder(folder);
            ADD_FAILURE() << testCase.name << " was trusted";
        } catch (const TerminalFailure& failure) {
            // Told as what is wrong with which folder, not as a history that could not be saved.
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::command) << testCase.name;
            EXPECT_TRUE(
                failure.errorDescription().starts_with("The terminal could not be started. "))
                << failure.errorDescription();
            EXPECT_NE(failure.errorDescription().find(folder.string()), std::string::npos)
                << failure.errorDescription();
            if (testCase.owner) {
                EXPECT_NE(failure.errorDescription().find(testCase.owner), std::string::npos)
                    << failure.errorDescription();
            }
        }
        struct stat after {};
        ASSERT_EQ(lstat(folder.c_str(), &after), 0) << testCase.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << testCase.name << " was changed";
        EXPECT_EQ(after.st_uid, before.st_uid) << testCase.name << " was changed";
    }
}

TEST(TerminalFilesTest, NamesItsFoldersAfterTheEnvironment) {
    testing::TempFolder temp;
    ScopedVariable data("XDG_DATA_HOME", temp.path().string());
    EXPECT_EQ(TerminalFiles::hostRoot(), temp / "Corvane" / "Terminals");
    {
        // Limited to this block so that the outer variable can then be unset. Without
        // XDG_RUNTIME_DIR the folder lies under /tmp and carries the user id, which keeps users
        // apart.
        ScopedVariable runtime("XDG_RUNTIME_DIR", (temp / "run").string());
        EXPECT_EQ(TerminalFiles::shortSocketDirectory(), temp / "run" / "corvane");
    }
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(TerminalFiles::shortSocketDirectory(),
              fs::path("/tmp/corvane-tmux-" + std::to_string(getuid())));
}

}  // namespace
}  // namespace corvane::terminal
