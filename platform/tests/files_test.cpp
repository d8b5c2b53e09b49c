/*
 * Exercises the file functions against real files: folder creation, atomic and streamed writes,
 * bounded reads, moves, locks, and the sweep of leftover temporaries. The fixture gives each test
 * a folder of its own, and most checks compare content, mode and entry count afterwards, since a
 * stray temporary shows up as one entry too many. Failures are provoked for real, by links in the
 * way, by file size limits in a forked child, or by a child killed at a chosen system call. The
 * parent then inspects what that child left on disk. Tests that need root, seccomp or a second
 * file system skip themselves where those are missing.
 */
#include "corvane/platform/files.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "support/crash_at.hpp"

namespace corvane::files {
namespace {

using testing_support::crashAt;
using testing_support::CrashOutcome;

namespace fs = std::filesystem;

using TemporaryFolder = testing_support::TemporaryFolder;

// Follows links and reads in binary. A file that cannot be opened gives an empty string, just like
// an empty file, so a check against "" needs a second check that the file is there.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
mode_t permissionsOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Counts direct entries only, without "." and "..". Dot files and links count as one each, which
// is how a temporary left beside a target is noticed.
std::size_t entryCount(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// Gives nullopt when the operation succeeds. An empty optional equals no kind, so an EXPECT_EQ
// against a kind also fails when nothing was thrown. Exceptions other than FileError pass through
// and fail the test.
template <typename Operation>
std::optional<FileErrorKind> errorKindOf(Operation operation) {
    try {
        operation();
    } catch (const FileError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Every test runs under a umask of 0, so the modes seen are the modes asked for at creation.
class FilesTest : public ::testing::Test {
  protected:
    // The umask belongs to the whole process, so the old value is kept for TearDown to put back.
    // Forked children inherit the 0.
    void SetUp() override { previousUmask_ = ::umask(0); }
    void TearDown() override { ::umask(previousUmask_); }

    // GoogleTest builds a new fixture object for each test, so entry counts do not carry over from
    // one test to the next.
    TemporaryFolder temporary_;
    const fs::path& root() const { return temporary_.path(); }

  private:
    mode_t previousUmask_ = 0;
};

// The environment is process-wide state that other tests read too, so this test saves the
// variables it changes and restores them at its end.
TEST(ProductFoldersTest, FollowXdgVariablesAndIgnoreRelativeOnes) {
    const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"};
    // The optional keeps "unset" apart from "set to an empty string", so that the restore can
    // unset a variable that was not there before.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    struct Case {
        const char* value;  // nullptr: unset
        bool usesValue;
    };
    const Case cases[] = {
        {"/srv/xdg", true}, {"/srv/xdg/", true}, {nullptr, false}, {"", false}, {"relative", false},
    };
    ::setenv("HOME", "/home/tester", 1);
    // Only an absolute value counts. Unset, empty and relative values all fall back to the folder
    // below HOME, and a trailing slash makes no difference to the result.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Skips HOME, the first name, which must stay at /home/tester for the fallback paths to be
        // predictable.
        for (const char* name : std::span(names).subspan(1)) {
            if (c.value)
                ::setenv(name, c.value, 1);
            else
                ::unsetenv(name);
        }
        fs::path xdg = "/srv/xdg";
        EXPECT_EQ(dataFolder(),
                  c.usesValue ? xdg / "Corvane" : "/home/tester/.local/share/Corvane");
        EXPECT_EQ(configFolder(), c.usesValue ? xdg / "Corvane" : "/home/tester/.config/Corvane");
        EXPECT_EQ(cacheFolder(), c.usesValue ? xdg / "Corvane" : "/home/tester/.cache/Corvane");
        // The runtime folder is checked only where its variable is used, and its last part is
        // lower case, unlike the other three.
        if (c.usesValue) {
            EXPECT_EQ(runtimeFolder(), xdg / "corvane");
        }
        // Another home folder and environment follow the same rule.
        std::map<std::string, std::string> environment;
        // An unset variable is left out of the map, while an empty one is put in as empty. Both
        // must give the same folder as the process environment, whose HOME is the same
        // /home/tester.
        if (c.value) environment["XDG_DATA_HOME"] = c.value;
        EXPECT_EQ(dataFolder("/home/tester", environment), dataFolder());
    }

    // The checks above are EXPECTs, which let the test go on, so a failed one still reaches this
    // restore.
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

// A leading "~" names the home folder or, with a user name, that account's home folder.
TEST(UserAccountTest, ExpandingTildeFollowsTheShellsRule) {
    const std::string home = homeFolder().string();
    // Only a "~" at the very start is expanded, so "relative/~/x" stays as it is. An unknown user
    // name leaves the path unchanged instead of raising an error. The home folder comes from
    // homeFolder() itself, so these cases test the expansion and not the lookup.
    const std::pair<std::string_view, std::string> cases[] = {
        {"~", home},
        {"~/site/index.html", home + "/site/index.html"},
        {"~root", "/root"},
        {"~root/notes", "/root/notes"},
        {"~no-such-user-of-corvane/x", "~no-such-user-of-corvane/x"},
        {"relative/~/x", "relative/~/x"},
        {"/absolute", "/absolute"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(expandingTilde(path), expected) << path;
}

// The account entry agrees with what getent, a separate reader of the same database, prints.
TEST(UserAccountTest, MatchesTheAccountDatabaseEntryOfTheRealUser) {
    const std::string command = "getent passwd " + std::to_string(::getuid());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    // The result is kept and asserted only after pclose, so a failed read does not leave the pipe
    // and its child process behind.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read);
    std::vector<std::string> fields;
    std::stringstream entry(std::string(line).substr(0, std::string(line).find('\n')));
    // Splitting at each colon keeps empty fields in the middle, so an empty one still counts and
    // the shell stays at index 6 of the seven.
    for (std::string field; std::getline(entry, field, ':');)
        fields.push_back(field);
    ASSERT_EQ(fields.size(), 7u);

    const UserAccount account = userAccount();
    EXPECT_EQ(account.name, fields[0]);
    EXPECT_EQ(account.shell, fields[6]);
}

TEST_F(FilesTest, CreateFoldersMakesEachMissingFolderPrivate) {
    // Made by mkdir with a mode other than 0700, so that a change to an existing folder would
    // show.
    ASSERT_EQ(::mkdir((root() / "shared").c_str(), 0755), 0);
    fs::path deep = root() / "shared" / "a" / "b" / "c";
    createFolders(deep);
    for (fs::path folder : {root() / "shared" / "a", root() / "shared" / "a" / "b", deep})
        EXPECT_EQ(permissionsOf(folder), 0700u) << folder;
    EXPECT_EQ(permissionsOf(root() / "shared"), 0755u);  // existing folders are left as they are

    createFolders(deep);  // already there: nothing to do
    // With a base given, the folders below it are checked one by one, and existing real folders
    // are accepted on the way to the missing "d".
    createFolders(deep / "d", root());
    EXPECT_TRUE(fs::is_directory(deep / "d"));
}

TEST_F(FilesTest, CreateFoldersRefusesLinksAndFilesInTheWay) {
    fs::path elsewhere = root() / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (root() / "link").c_str()), 0);
    std::ofstream(root() / "file") << "x";

    // The deepest existing entry is the link itself.
    EXPECT_EQ(errorKindOf([&] { createFolders(root() / "link" / "new"); }),
              FileErrorKind::symbolicLink);
    // Below an explicit base, a link is refused even where folders beyond it already exist.
    ASSERT_EQ(::mkdir((elsewhere / "existing").c_str(), 0700), 0);
    EXPECT_EQ(errorKindOf([&] { createFolders(root() / "link" / "existing" / "new", root()); }),
              FileErrorKind::symbolicLink);
    // exists follows the link's target here, so these two lines show that neither refused call
    // made a folder on the far side of the link.
    EXPECT_FALSE(fs::exists(elsewhere / "new"));
    EXPECT_FALSE(fs::exists(elsewhere / "existing" / "new"));

    EXPECT_EQ(errorKindOf([&] { createFolders(root() / "file" / "new"); }),
              FileErrorKind::notFolder);
    // Three paths are refused for their form: a relative one, one with a ".." part, and one that
    // does not lie below the base it was given with.
    EXPECT_EQ(errorKindOf([&] { createFolders("relative/folder"); }), FileErrorKind::invalidPath);
    EXPECT_EQ(errorKindOf([&] { createFolders(root() / "a" / ".." / "b"); }),
              FileErrorKind::invalidPath);
    EXPECT_EQ(errorKindOf([&] { createFolders(root() / "a", root() / "other"); }),
              FileErrorKind::invalidPath);
}

TEST_F(FilesTest, AtomicWriteCreatesPrivateFileAndReplacesOldOne) {
    createFolders(root() / "records");
    fs::path record = root() / "records" / "session.json";

    writeFileAtomically(record, std::string_view("{\"first\":1}"));
    EXPECT_EQ(contentsOf(record), "{\"first\":1}");
    EXPECT_EQ(permissionsOf(record), 0600u);
    EXPECT_EQ(permissionsOf(root() / "records"), 0700u);

    writeFileAtomically(record, toBytes("second"));
    EXPECT_EQ(contentsOf(record), "second");
    // The mode asked for also applies when a file is replaced, so 0600 becomes 0640. Empty content
    // is valid and leaves an empty file, not a missing one.
    writeFileAtomically(record, std::string_view(""), 0640);
    EXPECT_EQ(contentsOf(record), "");
    EXPECT_EQ(permissionsOf(record), 0640u);
    EXPECT_EQ(entryCount(root() / "records"), 1u);
}

TEST_F(FilesTest, AtomicWriteSyncedLaterReplacesAtOnceAndSyncsWhatIsThere) {
    fs::path record = root() / "record";
    // With FileSync::later the new content is in place as soon as the call returns, and syncing is
    // left to a later syncWrittenFile.
    writeFileAtomically(record, std::string_view("first"), 0600, FileSync::later);
    EXPECT_EQ(contentsOf(record), "first");
    writeFileAtomically(record, std::string_view("second"), 0640, FileSync::later);
    EXPECT_EQ(contentsOf(record), "second");
    EXPECT_EQ(permissionsOf(record), 0640u);
    EXPECT_EQ(entryCount(root()), 1u);

    // A missing file is answered with false and not an exception, while a link at that path is an
    // error.
    EXPECT_TRUE(syncWrittenFile(record));
    EXPECT_FALSE(syncWrittenFile(root() / "missing"));
    fs::path link = root() / "link";
    ASSERT_EQ(::symlink(record.c_str(), link.c_str()), 0);
    EXPECT_EQ(errorKindOf([&] { syncWrittenFile(link); }), FileErrorKind::symbolicLink);
    EXPECT_EQ(errorKindOf([&] {
                  writeFileAtomically(link, std::string_view("new"), 0600, FileSync::later);
              }),
              FileErrorKind::symbolicLink);
    EXPECT_EQ(contentsOf(record), "second");
}

TEST_F(FilesTest, AtomicWriteRefusesLinkInPlaceOfTarget) {
    fs::path victim = root() / "victim";
    std::ofstream(victim) << "untouched";
    fs::path target = root() / "target";
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    // A dangling link needs its own case: a check that follows links would find nothing at this
    // path and take the name for free.
    fs::path dangling = root() / "dangling";
    ASSERT_EQ(::symlink((root() / "nowhere").c_str(), dangling.c_str()), 0);

    EXPECT_EQ(errorKindOf([&] { writeFileAtomically(target, std::string_view("new")); }),
              FileErrorKind::symbolicLink);
    EXPECT_EQ(errorKindOf([&] { writeFileAtomically(dangling, std::string_view("new")); }),
              FileErrorKind::symbolicLink);
    EXPECT_EQ(contentsOf(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_FALSE(fs::exists(root() / "nowhere"));
    // The victim and the two links. A fourth entry would be a temporary left by a refused write.
    EXPECT_EQ(entryCount(root()), 3u);
}

TEST_F(FilesTest, FailedAtomicWriteLeavesNoTemporaryFile) {
    ASSERT_EQ(::mkdir((root() / "folder").c_str(), 0700), 0);
    EXPECT_EQ(errorKindOf([&] { writeFileAtomically(root() / "folder", std::string_view("x")); }),
              FileErrorKind::notRegularFile);
    EXPECT_EQ(
        errorKindOf([&] { writeFileAtomically(root() / "missing" / "f", std::string_view("x")); }),
        FileErrorKind::notFound);

    // A write that fails halfway: the child may write at most 4 bytes to any file.
    fs::path target = root() / "limited";
    std::ofstream(target) << "old";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // By default SIGXFSZ kills a process that writes past its limit. Ignored, it lets the write
    // fail with an error, so the writer's own clean-up gets to run. The limit is set in the child
    // only, and _exit ends it without running the fixture's destructors, which belong to the
    // parent.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            4, 4
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The text is 12 bytes long, so at most its first 4 can reach the disk before the write
        // fails.
        std::optional<FileErrorKind> kind =
            errorKindOf([&] { writeFileAtomically(target, std::string_view("far too long")); });
        ::_exit(kind == FileErrorKind::io ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(contentsOf(target), "old");
    // The folder and the old file, without the child's half-written temporary.
    EXPECT_EQ(entryCount(root()), 2u);
}

TEST_F(FilesTest, StreamedAtomicWriteReplacesTheTargetOnlyOnCommit) {
    const fs::path target = root() / "checkpoint.json";
    writeFileAtomically(target, std::string_view("old"));
    {
        AtomicFileWriter writer(target, 0640);
        writer.append(std::string_view("{\"state\":"));
        writer.append(asBytes(std::string_view("\"AAAA\"}")));
        // Readers see the old file while the new one grows beside it.
        EXPECT_EQ(contentsOf(target), "old");
        // The target and the writer's temporary, which lies in the same folder.
        EXPECT_EQ(entryCount(root()), 2u);
        writer.commit();
        EXPECT_EQ(contentsOf(target), "{\"state\":\"AAAA\"}");
        EXPECT_EQ(permissionsOf(target), 0640u);
        EXPECT_EQ(entryCount(root()), 1u);
        // Done: nothing more goes in or out.
        EXPECT_EQ(errorKindOf([&] { writer.append(std::string_view("x")); }), FileErrorKind::io);
        EXPECT_EQ(errorKindOf([&] { writer.commit(); }), FileErrorKind::io);
    }
    {
        // The temporary passes to the writer moved into. Still two entries after the move means it
        // was neither removed nor doubled, and leaving the block without a commit removes it once.
        AtomicFileWriter abandoned(target, privateFileMode, FileSync::later);
        abandoned.append(std::string_view("never committed"));
        AtomicFileWriter moved = std::move(abandoned);
        EXPECT_EQ(entryCount(root()), 2u);
    }
    EXPECT_EQ(contentsOf(target), "{\"state\":\"AAAA\"}");
    EXPECT_EQ(entryCount(root()), 1u);

    // An append that fails (the child may write at most 4 bytes to any file) ends the writer:
    // later appends and the commit are refused, and the temporary file goes with it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            4, 4
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        AtomicFileWriter writer(target);
        writer.append(std::string_view("1234"));
        // "1234" fills the limit exactly, so "5" is the append that fails. An empty append would
        // write nothing and could not fail by itself, so its refusal shows that the writer
        // remembers the failure. The entry count is taken while the writer still lives, so the
        // temporary must go at the failure and not in the destructor.
        const bool refused =
            errorKindOf([&] { writer.append(std::string_view("5")); }) == FileErrorKind::io &&
            errorKindOf([&] { writer.append(std::string_view("")); }) == FileErrorKind::io &&
            errorKindOf([&] { writer.commit(); }) == FileErrorKind::io;
        ::_exit(refused && entryCount(root()) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(contentsOf(target), "{\"state\":\"AAAA\"}");
    EXPECT_EQ(entryCount(root()), 1u);
}

// How a child running `operation` ended when the kernel kills it at its first call of any of
// `syscalls`: a crash at exactly that point, with nothing in the code under test to arrange it.
const std::initializer_list<long> renameCalls = {SYS_rename, SYS_renameat, SYS_renameat2};
// Both calls are listed because a C library may use either one to remove a file.
const std::initializer_list<long> unlinkCalls = {SYS_unlink, SYS_unlinkat};

TEST_F(FilesTest, WriterKilledBeforeRenameLeavesOldFile) {
    fs::path target = root() / "state.json";
    writeFileAtomically(target, std::string_view("old contents"));

    // The kill comes at the first rename call, when the temporary is written but has not yet taken
    // the target's name.
    CrashOutcome outcome = crashAt(
        renameCalls, [&] { writeFileAtomically(target, std::string_view("new contents")); });
    if (outcome == CrashOutcome::unavailable) GTEST_SKIP() << "seccomp filters are unavailable";
    ASSERT_EQ(outcome, CrashOutcome::killed) << "the writer was not stopped at its rename";

    EXPECT_EQ(contentsOf(target), "old contents");
    // The new data had been written in full before the crash, to a file beside the target.
    std::size_t others = 0;
    for (const auto& entry : fs::directory_iterator(root())) {
        if (entry.path() == target) continue;
        ++others;
        EXPECT_EQ(contentsOf(entry.path()), "new contents");
    }
    EXPECT_EQ(others, 1u);

    // The next owner's sweep at start removes that temporary and nothing else: not a link named
    // like one, not another file's temporaries, not names that only look close.
    const std::vector<std::string> kept = {
        ".state.json.0123456789ab.tmp",  // a link, planted below
        ".other.json.0123456789ab.tmp",  ".x.tmp",
        ".state.json.0123456789AB.tmp",  ".state.json.0123456789a.tmp",
        ".state.json.0123456789abc.tmp", "state.json.0123456789ab.tmp",
        ".state.json.0123456789ab.tmp~",
    };
    // This name fits the pattern of the target's temporaries, with its twelve lower-case hex
    // digits, so being a link is all that keeps it. The other names differ in the text: another
    // file's name, upper case, eleven or thirteen digits, no leading dot, or a "~" at the end.
    fs::create_symlink(root() / "linked", root() / kept[0]);
    writeFileAtomically(root() / "linked", std::string_view("linked"));
    // Starts at 1 because writing to kept[0] would go through the link and overwrite "linked".
    for (std::size_t i = 1; i < kept.size(); ++i)
        std::ofstream(root() / kept[i]) << "kept";
    EXPECT_EQ(removeLeftoverTemporaries(target), 1u);
    EXPECT_EQ(contentsOf(target), "old contents");
    // symlink_status looks at the entry itself, so the link is checked and not the file it points
    // to.
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(fs::symlink_status(root() / name))) << name;
    EXPECT_EQ(contentsOf(root() / "linked"), "linked");
    // The target and "linked" stand beside the eight kept names, ten entries in all.
    EXPECT_EQ(entryCount(root()), 2 + kept.size());
    // A sweep with nothing to remove gives 0, and so does one in a folder that does not exist.
    EXPECT_EQ(removeLeftoverTemporaries(target), 0u);
    EXPECT_EQ(removeLeftoverTemporaries(root() / "missing" / "state.json"), 0u);

    writeFileAtomically(target, std::string_view("after restart"));
    EXPECT_EQ(contentsOf(target), "after restart");

    // A writer that names its own temporary by temporaryNameFor leaves one the sweep finds.
    const std::string named = temporaryNameFor(target);
    // Two calls for the same target give different names.
    EXPECT_NE(named, temporaryNameFor(target));
    std::ofstream(root() / named) << "half";
    EXPECT_EQ(removeLeftoverTemporaries(target), 1u);
    EXPECT_FALSE(fs::exists(root() / named));
}

TEST_F(FilesTest, SweepKeepsTemporariesOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const fs::path target = root() / "state.json";
    // The name fits the target's pattern, so only the owner can make the sweep pass it over. Root
    // could delete the file, so its survival is not due to a lack of permission.
    const fs::path foreign = root() / ".state.json.00112233aabb.tmp";
    std::ofstream(foreign) << "theirs";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(removeLeftoverTemporaries(target), 0u);
    EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(FilesTest, FoldersOthersCouldWriteAreMadePrivateAndForeignOnesRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        FolderAccess expected;
        mode_t modeAfter;
    };
    // Write permission for group or others is what triggers the change: 0770 and 0703 become 0700,
    // while 0755, which others can only read and enter, keeps its mode.
    const Case cases[] = {
        {"open", 0777, FolderAccess::tightened, 0700},
        {"group-writable", 0770, FolderAccess::tightened, 0700},
        {"other-writable", 0703, FolderAccess::tightened, 0700},
        {"readable", 0755, FolderAccess::privateAlready, 0755},
        {"private", 0700, FolderAccess::privateAlready, 0700},
    };
    for (const Case& c : cases) {
        const fs::path folder = root() / c.name;
        ASSERT_EQ(::mkdir(folder.c_str(), c.mode), 0);
        EXPECT_EQ(keepFolderPrivate(folder), c.expected) << c.name;
        EXPECT_EQ(permissionsOf(folder), c.modeAfter) << c.name;
    }
    EXPECT_EQ(keepFolderPrivate(root() / "missing"), FolderAccess::absent);

    ASSERT_EQ(::mkdir((root() / "real").c_str(), 0777), 0);
    fs::create_symlink(root() / "real", root() / "link");
    EXPECT_EQ(errorKindOf([&] { keepFolderPrivate(root() / "link"); }),
              FileErrorKind::symbolicLink);
    // The folder behind the link keeps its open mode, so the refusal came before any change was
    // made through the link.
    EXPECT_EQ(permissionsOf(root() / "real"), 0777u);
    std::ofstream(root() / "file") << "x";
    EXPECT_EQ(errorKindOf([&] { keepFolderPrivate(root() / "file"); }), FileErrorKind::notFolder);

    // Placed after the checks that need no root, so those run for every user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const fs::path foreign = root() / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(errorKindOf([&] { keepFolderPrivate(foreign); }), FileErrorKind::foreignOwner);
    EXPECT_EQ(permissionsOf(foreign), 0777u);
}

TEST_F(FilesTest, ExclusiveLockIsHeldUntilItsDescriptorCloses) {
    const fs::path path = root() / "owner.lock";
    std::optional<FileDescriptor> first = tryLockExclusively(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(permissionsOf(path), 0600u);
    // Refused within the same process as well, so a second attempt by the holder does not count as
    // already owning the lock.
    EXPECT_FALSE(tryLockExclusively(path).has_value());

    // Another process is refused too, and a process that dies gives the lock up.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(tryLockExclusively(path).has_value() ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The reset closes the parent's descriptor. The first child's inherited copy went when it
    // exited, so the lock is free for the next child.
    first.reset();
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The lock is still held when SIGKILL arrives, so no destructor runs and the kernel alone
        // closes the descriptor. A child that failed to get the lock exits with 1 and is caught by
        // the WIFSIGNALED check.
        auto held = tryLockExclusively(path);
        if (!held) ::_exit(1);
        ::kill(::getpid(), SIGKILL);
    }
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(tryLockExclusively(path).has_value());

    fs::create_symlink(root() / "elsewhere", root() / "linked.lock");
    EXPECT_EQ(errorKindOf([&] { tryLockExclusively(root() / "linked.lock"); }),
              FileErrorKind::symbolicLink);
    EXPECT_FALSE(fs::exists(root() / "elsewhere"));
}

TEST_F(FilesTest, AtomicWriteUnderTheCallersTemporaryName) {
    fs::path target = root() / "list.json";
    writeFileAtomicallyAs(target, asBytes(std::string_view("one")), ".chosen.tmp");
    EXPECT_EQ(contentsOf(target), "one");
    EXPECT_EQ(permissionsOf(target), 0600u);
    EXPECT_EQ(entryCount(root()), 1u);

    // A leftover of that name is never overwritten; the target keeps its content.
    { std::ofstream(root() / ".left.tmp") << "leftover"; }
    EXPECT_EQ(errorKindOf([&] {
                  writeFileAtomicallyAs(target, asBytes(std::string_view("two")), ".left.tmp");
              }),
              FileErrorKind::exists);
    EXPECT_EQ(contentsOf(root() / ".left.tmp"), "leftover");
    EXPECT_EQ(contentsOf(target), "one");
    // A temporary name must be a single plain part: not empty, without a slash, not "..", and not
    // the target's own name.
    for (std::string name : {"", "a/b", "list.json", ".."})
        EXPECT_EQ(errorKindOf(
                      [&] { writeFileAtomicallyAs(target, asBytes(std::string_view("x")), name); }),
                  FileErrorKind::invalidPath)
            << name;

    ASSERT_EQ(::symlink((root() / ".left.tmp").c_str(), (root() / "link.json").c_str()), 0);
    EXPECT_EQ(errorKindOf([&] {
                  writeFileAtomicallyAs(root() / "link.json", asBytes(std::string_view("x")),
                                        ".t.tmp");
              }),
              FileErrorKind::symbolicLink);
    EXPECT_FALSE(files::exists(root() / ".t.tmp"));
}

TEST_F(FilesTest, BoundedReadRefusesLargeFilesLinksAndNonFiles) {
    fs::path file = root() / "file";
    writeFileAtomically(file, std::string_view("12345"));
    // The limit is inclusive: five bytes pass with a limit of 5 and are refused with 4.
    EXPECT_EQ(readFileBounded(file, 5), toBytes("12345"));
    EXPECT_EQ(errorKindOf([&] { readFileBounded(file, 4); }), FileErrorKind::tooLarge);

    // Far too large to be read in a test: the refusal must come from the size alone.
    fs::path huge = root() / "huge";
    {
        FileDescriptor fd(::open(huge.c_str(), O_WRONLY | O_CREAT, 0600));
        // Extends the file to 1 TiB without writing data, so it takes almost no space on file
        // systems with sparse files.
        ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
    }
    EXPECT_EQ(errorKindOf([&] { readFileBounded(huge, 1024 * 1024); }), FileErrorKind::tooLarge);

    ASSERT_EQ(::symlink(file.c_str(), (root() / "link").c_str()), 0);
    // A plain open of a FIFO for reading waits for a writer, and there is none here, so a read
    // that waited would hang the test.
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(errorKindOf([&] { readFileBounded(root() / "link", 100); }),
              FileErrorKind::symbolicLink);
    EXPECT_EQ(errorKindOf([&] { readFileBounded(root() / "fifo", 100); }),
              FileErrorKind::notRegularFile);
    EXPECT_EQ(errorKindOf([&] { readFileBounded(root(), 100); }), FileErrorKind::notRegularFile);
    EXPECT_EQ(errorKindOf([&] { readFileBounded(root() / "missing", 100); }),
              FileErrorKind::notFound);
    // A path that goes through a regular file is reported as notFound, the same as a missing name.
    EXPECT_EQ(errorKindOf([&] { readFileBounded(file / "below", 100); }), FileErrorKind::notFound);
}

// A pipe read to its end within a limit: the limit itself is read whole, one byte more is
// refused having taken just that byte, and a limit with no end reads everything.
TEST(FilesReadToEnd, APipeIsReadWithinItsLimitAndLeftAfterTheFirstByteTooMany) {
    // More than a pipe usually holds, so the write blocks until someone reads and has to run on
    // its own thread.
    const std::string sent(200'000, 'x');
    struct Case {
        std::size_t limit;
        bool whole;
        std::size_t leftUnread;
    };
    // One byte past the limit is taken to learn that there is more. With 70,000 that is 70,001
    // bytes read and 129,999 left; with 199,999 the extra byte is the last one, so nothing is
    // left.
    for (const Case& c :
         {Case{200'000, true, 0}, Case{199'999, false, 0}, Case{70'000, false, 200'000 - 70'001},
          Case{std::numeric_limits<std::size_t>::max(), true, 0}}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        FileDescriptor readEnd(ends[0]);
        // The thread's closure owns the write end and closes it when the thread finishes. Without
        // that close the reader would never see the end of the pipe.
        std::thread writer([&, writeEnd = FileDescriptor(ends[1])] {
            (void)!::write(writeEnd.get(), sent.data(), sent.size());
        });
        const std::optional<Bytes> got = files::readToEndBounded(readEnd.get(), c.limit);
        std::size_t left = 0;
        // Draining the rest counts it and also frees the writer, which may still be blocked in its
        // write; otherwise the join below would not return.
        if (!got) {
            std::vector<char> rest(sent.size());
            for (ssize_t n; (n = ::read(readEnd.get(), rest.data(), rest.size())) > 0;)
                left += static_cast<std::size_t>(n);
        }
        writer.join();
        EXPECT_EQ(got.has_value(), c.whole) << c.limit;
        if (got) {
            EXPECT_EQ(*got, toBytes(sent)) << c.limit;
        }
        EXPECT_EQ(left, c.leftUnread) << c.limit;
    }
}

TEST_F(FilesTest, MoveNeverReplacesAnExistingTarget) {
    fs::path from = root() / "from";
    fs::path to = root() / "to";
    writeFileAtomically(from, std::string_view("moving"));
    writeFileAtomically(to, std::string_view("already here"));

    EXPECT_EQ(errorKindOf([&] { moveNoReplace(from, to); }), FileErrorKind::exists);
    EXPECT_EQ(contentsOf(from), "moving");
    EXPECT_EQ(contentsOf(to), "already here");

    ASSERT_TRUE(removeFile(to));
    EXPECT_FALSE(removeFile(to));
    moveNoReplace(from, to);
    EXPECT_FALSE(files::exists(from));
    EXPECT_EQ(contentsOf(to), "moving");

    ASSERT_EQ(::symlink(to.c_str(), (root() / "link").c_str()), 0);
    EXPECT_TRUE(files::exists(root() / "link"));
    // moveNoReplace refuses a link as its source, whereas moveItemNoReplace moves the link itself.
    EXPECT_EQ(errorKindOf([&] { moveNoReplace(root() / "link", root() / "moved"); }),
              FileErrorKind::symbolicLink);
    EXPECT_EQ(errorKindOf([&] { moveNoReplace(root() / "missing", root() / "moved"); }),
              FileErrorKind::notFound);
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesThenRemoves) {
    TemporaryFolder other("/dev/shm/corvane-files-XXXXXX");
    struct stat here {
    }, there{};
    ASSERT_EQ(::stat(root().c_str(), &here), 0);
    ASSERT_EQ(::stat(other.path().c_str(), &there), 0);
    // On one file system a rename would be enough, and the copying path would not be tested.
    if (here.st_dev == there.st_dev) GTEST_SKIP() << "/tmp and /dev/shm share a file system";

    fs::path from = root() / "recording";
    std::string contents(300 * 1024, 'r');  // more than one copy chunk
    writeFileAtomically(from, contents, 0640);
    // The first entry is the access time and the second the modification time. Only the second is
    // checked after the move, and being far in the past it cannot be mistaken for the time of the
    // copy.
    struct timespec times[2] = {{1'000'000'000, 0}, {1'100'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

    fs::path to = other.path() / "recording";
    moveNoReplace(from, to);
    EXPECT_FALSE(files::exists(from));
    EXPECT_EQ(contentsOf(to), contents);
    EXPECT_EQ(permissionsOf(to), 0640u);
    struct stat moved {};
    ASSERT_EQ(::stat(to.c_str(), &moved), 0);
    EXPECT_EQ(moved.st_mtim.tv_sec, 1'100'000'000);
    EXPECT_EQ(entryCount(other.path()), 1u);

    writeFileAtomically(from, std::string_view("second"));
    EXPECT_EQ(errorKindOf([&] { moveNoReplace(from, to); }), FileErrorKind::exists);
    EXPECT_EQ(contentsOf(from), "second");
    EXPECT_EQ(contentsOf(to), contents);
    // The refused move leaves no partial copy beside the file that was already there.
    EXPECT_EQ(entryCount(other.path()), 1u);

    // Killed just before removing the source: the copy is complete and the source still there.
    fs::path second = other.path() / "second";
    // The child is killed at its first unlink call, so the checks below also show that the copy
    // already had its final name by then.
    CrashOutcome outcome = crashAt(unlinkCalls, [&] { moveNoReplace(from, second); });
    if (outcome == CrashOutcome::unavailable) GTEST_SKIP() << "seccomp filters are unavailable";
    ASSERT_EQ(outcome, CrashOutcome::killed);
    EXPECT_EQ(contentsOf(from), "second");
    EXPECT_EQ(contentsOf(second), "second");
    // The earlier "recording" and the new "second", with no temporary from the killed child.
    EXPECT_EQ(entryCount(other.path()), 2u);
}

}  // namespace
}  // namespace corvane::files
