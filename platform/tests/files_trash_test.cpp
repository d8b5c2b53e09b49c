/*
 * Exercises moveToTrash and liesInTrash on real folders: where an item lands, what its info file
 * says, how name clashes and refusals come out, and which paths count as trashed. The fixture
 * gives a test a fresh root and points XDG_DATA_HOME into it, so the home trash is
 * root/data/Trash; that process-wide variable is the state the tests depend on. Some results are
 * checked against gio and trash-list, run as child processes. The mount test runs this program a
 * second time in its own mount namespace, and an environment variable tells the two runs apart.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing info file shows up as a
// failed comparison in the test.
std::string trashFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeTrashFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    // lstat looks at the entry itself, so a link standing where a folder is expected is not
    // mistaken for its target. If the call fails, the zeroed status yields mode 0.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // Drops the file type but keeps the set-id and sticky bits: a folder with st_mode 040700 gives
    // 0700, and a stray sticky bit would give 01700.
    return status.st_mode & 07777;
}

// A fresh folder with XDG_DATA_HOME pointing into it, restored afterwards.
class TrashFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so the string must be writable and
        // holds the real path afterwards.
        std::string pattern = "/tmp/corvane-trash-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The data home is a parameter so that gio can fill a trash of its own while trash-list reads
    // the one moveToTrash filled.
    process::RunResult runTool(std::vector<std::string> arguments, const fs::path& dataHome) {
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin", "HOME=" + root.string(),
                               "XDG_DATA_HOME=" + dataHome.string(), "LC_ALL=C.UTF-8"};
        return process::run(arguments, options);
    }

    fs::path root;
    // Without a value the variable was unset before the test, which is not the same as set to an
    // empty string.
    std::optional<std::string> saved;
};

TEST_F(TrashFixture, MovesIntoTheHomeTrashAsTheDesktopToolsDo) {
    // The name needs escaping in the info file only: the space becomes %20, the percent sign %25
    // and é its two UTF-8 bytes %C3%A9, while slashes stay. The entry below "files" keeps the name
    // as it is.
    const fs::path deck = root / "decks" / "a b%é";
    writeTrashFile(deck / "deck.md", "text");
    const fs::path trashed = moveToTrash(deck);
    const fs::path trash = root / "data" / "Trash";
    EXPECT_EQ(trashed, trash / "files" / "a b%é");
    EXPECT_EQ(trashFileText(trashed / "deck.md"), "text");
    EXPECT_FALSE(fs::exists(deck));
    for (const fs::path& folder : {trash, trash / "files", trash / "info"})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    const fs::path info = trash / "info" / "a b%é.trashinfo";
    EXPECT_EQ(modeOf(info), 0600u);
    const std::string ours = trashFileText(info);
    EXPECT_TRUE(std::regex_match(
        ours,
        std::regex(
            "\\[Trash Info\\]\nPath=" + root.string() +
            "/decks/a%20b%25%C3%A9\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << ours;

    // gio writes the same info file for the same path, the date aside.
    writeTrashFile(deck, "again");
    ASSERT_TRUE(runTool({"/usr/bin/gio", "trash", deck.string()}, root / "gio").status.succeeded());
    const std::string theirs = trashFileText(root / "gio" / "Trash" / "info" / "a b%é.trashinfo");
    // The two dates may differ by seconds, so the text is compared up to that line; comparing the
    // sizes afterwards still catches a date of another length.
    auto withoutDate = [](const std::string& text) {
        return text.substr(0, text.find("DeletionDate="));
    };
    EXPECT_EQ(withoutDate(ours), withoutDate(theirs));
    EXPECT_EQ(ours.size(), theirs.size());

    EXPECT_TRUE(liesInTrash(trashed / "deck.md"));

    // trash-cli lists what we trashed, by its original path.
    process::RunResult listed = runTool({"/usr/bin/trash-list"}, root / "data");
    EXPECT_TRUE(listed.status.succeeded()) << listed.errorOutput;
    EXPECT_NE(listed.output.find(" " + deck.string() + "\n"), std::string::npos) << listed.output;
}

TEST_F(TrashFixture, ClashingNamesLinksAndRefusals) {
    const fs::path trash = root / "data" / "Trash";
    writeTrashFile(root / "one" / "notes.txt", "1");
    writeTrashFile(root / "two" / "notes.txt", "2");
    writeTrashFile(root / "three" / "notes.txt", "3");
    EXPECT_EQ(moveToTrash(root / "one" / "notes.txt"), trash / "files" / "notes.txt");
    // The number goes after the whole name, extension included, and starts at 2 for the second
    // item.
    EXPECT_EQ(moveToTrash(root / "two" / "notes.txt"), trash / "files" / "notes.txt.2");
    // An item left without its info file keeps its name: the next name is taken.
    writeTrashFile(trash / "files" / "notes.txt.3", "orphan");
    EXPECT_EQ(moveToTrash(root / "three" / "notes.txt"), trash / "files" / "notes.txt.4");
    // Trying the name .3 must leave no info file behind, or the orphan would appear to come from
    // "three".
    EXPECT_FALSE(fs::exists(trash / "info" / "notes.txt.3.trashinfo"));
    EXPECT_EQ(trashFileText(trash / "files" / "notes.txt.4"), "3");
    EXPECT_NE(trashFileText(trash / "info" / "notes.txt.2.trashinfo").find("/two/notes.txt\n"),
              std::string::npos);

    // A link is trashed itself; what it leads to stays.
    writeTrashFile(root / "target.txt", "kept");
    fs::create_symlink(root / "target.txt", root / "link");
    EXPECT_EQ(moveToTrash(root / "link"), trash / "files" / "link");
    EXPECT_TRUE(fs::is_symlink(trash / "files" / "link"));
    EXPECT_EQ(trashFileText(root / "target.txt"), "kept");

    // Turns a refusal into its kind. A return without an exception gives io, so the helper can
    // only tell cases apart where another kind is expected.
    auto kindOf = [](const fs::path& path) {
        try {
            moveToTrash(path);
        } catch (const FileError& error) {
            return error.kind();
        }
        return FileErrorKind::io;  // not refused
    };
    EXPECT_EQ(kindOf("relative/notes.txt"), FileErrorKind::invalidPath);
    EXPECT_EQ(kindOf(root / "missing"), FileErrorKind::notFound);
    // A link in place of the trash is refused, never followed.
    fs::remove_all(trash);
    // The link leads to a real, empty folder, so a move that followed it could succeed and would
    // leave something there for the last check to find.
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(root / "elsewhere", trash);
    writeTrashFile(root / "four.txt", "4");
    EXPECT_EQ(kindOf(root / "four.txt"), FileErrorKind::symbolicLink);
    EXPECT_TRUE(fs::exists(root / "four.txt"));
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

// As root: a tmpfs mounted in a mount namespace of the test's own (the program runs itself again
// under unshare) is another file system, whose top folder gets the trash.
// What a trashed item's path looks like is what counts: below a "files" folder of one of this
// user's trashes, and nowhere else.
TEST_F(TrashFixture, OnlyWhatLiesInThisUsersTrashCountsAsTrashed) {
    const std::string uid = std::to_string(::geteuid());
    const std::string other = std::to_string(::geteuid() + 1);
    const fs::path home = root / "data" / "Trash";
    // None of these paths exists when the loop runs, so the answer cannot depend on the item being
    // there. The ".." case is judged as files/Corvane/bin, and the "files" folder itself does not
    // count, only what lies below it.
    const std::pair<fs::path, bool> cases[] = {
        {home / "files" / "Corvane" / "libexec" / "corvane" / "corvane-service", true},
        {home / "files" / "Corvane", true},
        {home / "files" / "a" / ".." / "Corvane" / "bin", true},
        {home / "files", false},
        {home / "info" / "Corvane.trashinfo", false},
        {root / "data" / "files" / "Corvane", false},
        {root / "Applications" / "files" / "Corvane", false},
        {root / "other" / "Trash" / "files" / "Corvane", false},
        {root / "mnt" / (".Trash-" + uid) / "files" / "Corvane", true},
        {root / "mnt" / ".Trash" / uid / "files" / "Corvane", true},
        {root / "mnt" / (".Trash-" + other) / "files" / "Corvane", false},
        {root / "mnt" / ".Trash" / other / "files" / "Corvane", false},
        {root / "mnt" / uid / "files" / "Corvane", false},
        {"data/Trash/files/Corvane", false},
    };
    for (const auto& [path, trashed] : cases)
        EXPECT_EQ(liesInTrash(path), trashed) << path;

    // A data home reached through a link names the same trash.
    fs::create_directories(root / "real-data");
    fs::create_directory_symlink(root / "real-data", root / "linked-data");
    ::setenv("XDG_DATA_HOME", (root / "linked-data").c_str(), 1);
    // The variable names the link and this path the real folder, so comparing the two as plain
    // text would not match.
    EXPECT_TRUE(liesInTrash(root / "real-data" / "Trash" / "files" / "Corvane"));
    EXPECT_TRUE(liesInTrash(root / "linked-data" / "Trash" / "files" / "Corvane"));
}

TEST_F(TrashFixture, OnAnotherFileSystemTheTopFolderHoldsTheTrash) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    // Only the run started further down has this variable set; it does the mounting and the
    // checks.
    if (const char* mount = std::getenv("CORVANE_TRASH_TMPFS")) {
        const fs::path top = mount;
        ASSERT_EQ(::mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
        writeTrashFile(top / "decks" / "d" / "deck.md", "x");
        EXPECT_EQ(moveToTrash(top / "decks" / "d"), top / ".Trash-0" / "files" / "d");
        EXPECT_EQ(modeOf(top / ".Trash-0"), 0700u);
        const std::string info = trashFileText(top / ".Trash-0" / "info" / "d.trashinfo");
        // Here Path is relative to the top folder of the file system, "decks/d", where the home
        // trash writes an absolute path. rfind with position 0 tests for a prefix.
        EXPECT_EQ(info.rfind("[Trash Info]\nPath=decks/d\nDeletionDate=", 0), 0u) << info;

        // A real sticky ".Trash" takes the user's own folder inside it.
        fs::create_directory(top / ".Trash");
        // Set in a separate step because the umask would cut the mode given at creation; the
        // result is 01777.
        fs::permissions(top / ".Trash", fs::perms::all | fs::perms::sticky_bit);
        writeTrashFile(top / "e.txt", "e");
        EXPECT_EQ(moveToTrash(top / "e.txt"), top / ".Trash" / "0" / "files" / "e.txt");
        EXPECT_EQ(modeOf(top / ".Trash" / "0"), 0700u);
        EXPECT_TRUE(liesInTrash(top / ".Trash-0" / "files" / "d" / "deck.md"));
        EXPECT_TRUE(liesInTrash(top / ".Trash" / "0" / "files" / "e.txt"));
        ::umount(top.c_str());
        // Returning here keeps the second run from starting a third.
        return;
    }
    fs::create_directory(root / "mount");
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "CORVANE_TRASH_TMPFS=" + (root / "mount").string(),
                           "XDG_DATA_HOME=" + (root / "data").string()};
    // The link is read in this process, where it names the test program; inside unshare it would
    // name unshare. Private propagation keeps the mount from reaching the outer namespace.
    process::RunResult result =
        process::run({"/usr/bin/unshare", "--mount", "--propagation", "private",
                      fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=TrashFixture.OnAnotherFileSystemTheTopFolderHoldsTheTrash"},
                     options);
    EXPECT_TRUE(result.status.succeeded()) << result.output << result.errorOutput;
    // A skipped test also exits with success, so the output has to show that one test really
    // passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    EXPECT_TRUE(fs::is_empty(root / "mount"));  // the tmpfs lived in the other namespace only
}

}  // namespace
}  // namespace corvane::files
