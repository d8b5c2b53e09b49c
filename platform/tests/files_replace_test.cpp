#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

class ReplaceFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = "/tmp/corvane-replace-XXXXXX";
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        folder_ = name;
    }
    void TearDown() override {
        setHardLinksRefusedForTesting(false);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path folder_;
};

TEST_F(ReplaceFilesTest, ReplacementKeepsTheOldVersionByLinkOrExchange) {
    for (const bool refused : {false, true}) {
        setHardLinksRefusedForTesting(refused);
        const fs::path target = folder_ / "doc";
        const fs::path replacement = folder_ / "new";
        const fs::path backup = folder_ / "old";
        write(target, "old text");
        write(replacement, "new text");
        replaceKeepingBackup(replacement, target, backup);
        EXPECT_EQ(read(target), "new text") << refused;
        EXPECT_EQ(read(backup), "old text") << refused;
        EXPECT_FALSE(files::exists(replacement)) << refused;

        // An entry at the backup name is never replaced; the target stays as it was.
        write(replacement, "third");
        EXPECT_THROW(replaceKeepingBackup(replacement, target, backup), FileError) << refused;
        EXPECT_EQ(read(target), "new text") << refused;
        EXPECT_EQ(read(backup), "old text") << refused;
        fs::remove(backup);
        fs::remove(replacement);
    }
}

TEST_F(ReplaceFilesTest, MoveItemNeverReplacesAndMovesLinksAsThemselves) {
    fs::create_directory(folder_ / "a");
    write(folder_ / "a" / "file", "x");
    fs::create_symlink("a/file", folder_ / "link");
    fs::create_symlink(folder_ / "nowhere", folder_ / "dangling");

    EXPECT_THROW(moveItemNoReplace(folder_ / "a", folder_ / "dangling"), FileError);
    EXPECT_TRUE(fs::is_symlink(folder_ / "dangling"));
    EXPECT_TRUE(fs::is_directory(folder_ / "a"));

    moveItemNoReplace(folder_ / "link", folder_ / "moved");
    EXPECT_TRUE(fs::is_symlink(folder_ / "moved"));
    EXPECT_EQ(fs::read_symlink(folder_ / "moved"), "a/file");
    EXPECT_FALSE(files::exists(folder_ / "link"));
}

// A folder, with a link inside it, moved onto a tmpfs mounted in the child's own mount namespace.
TEST_F(ReplaceFilesTest, MoveItemCarriesAFolderAcrossFileSystems) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    fs::create_directories(folder_ / "tree" / "inner");
    write(folder_ / "tree" / "inner" / "file", "content");
    fs::create_symlink("inner/file", folder_ / "tree" / "link");
    fs::create_directory(folder_ / "mount");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("tmpfs", (folder_ / "mount").c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
        try {
            moveItemNoReplace(folder_ / "tree", folder_ / "mount" / "tree");
        } catch (...) {
            ::_exit(1);
        }
        const fs::path moved = folder_ / "mount" / "tree";
        const bool whole =
            read(moved / "inner" / "file") == "content" && fs::is_symlink(moved / "link") &&
            fs::read_symlink(moved / "link") == "inner/file" && !files::exists(folder_ / "tree") &&
            !files::exists(folder_ / "mount" / ".corvane-move-tree");
        ::_exit(whole ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::files
