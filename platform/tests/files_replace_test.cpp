#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"
#include "support/sync_log.hpp"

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
    // Runs `body` in a child with a mount namespace of its own and a tmpfs of `size` ("1m") on
    // folder_/mount, and gives its exit code: 77 where this machine has no such namespace.
    int exitInSmallDisk(const char* size, const std::function<int()>& body) {
        fs::create_directory(folder_ / "mount");
        const std::string options = std::string("size=") + size;
        const pid_t child = ::fork();
        if (child < 0) return -1;
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
            if (::mount("tmpfs", (folder_ / "mount").c_str(), "tmpfs", 0, options.c_str()) != 0)
                ::_exit(77);
            try {
                ::_exit(body());
            } catch (...) {
                ::_exit(1);
            }
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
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
    const int exit = exitInSmallDisk("1m", [&] {
        moveItemNoReplace(folder_ / "tree", folder_ / "mount" / "tree");
        const fs::path moved = folder_ / "mount" / "tree";
        const bool whole =
            read(moved / "inner" / "file") == "content" && fs::is_symlink(moved / "link") &&
            fs::read_symlink(moved / "link") == "inner/file" && !files::exists(folder_ / "tree") &&
            !files::exists(folder_ / "mount" / ".corvane-move-tree");
        return whole ? 0 : 2;
    });
    if (exit == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(exit, 0);
}

// Files written together wait for the disk side by side: however many files and new folders,
// one wait for the temporaries and one for the folders, each folder synced once; a file's old
// contents stay until the commit, and a second commit of one batch has nothing left to do.
TEST_F(ReplaceFilesTest, ABatchReplacesEveryFileWithTwoWaitsInSeries) {
#ifndef CORVANE_TEST_BUILD
    GTEST_SKIP() << "only a test build can slow and log its syncs";
#endif
    const std::string log = (folder_ / "syncs.log").string();
    ::setenv("CORVANE_TEST_SYNC_DELAY_MS", "50", 1);
    ::setenv("CORVANE_TEST_SYNC_LOG", log.c_str(), 1);
    write(folder_ / "kept.json", "old");
    AtomicWriteBatch batch;
    batch.createFolders(folder_ / "new" / "inner");
    for (const fs::path& file : {folder_ / "kept.json", folder_ / "new" / "a.json",
                                 folder_ / "new" / "b.json", folder_ / "new" / "inner" / "c.json"})
        batch.write(file, asBytes(std::string_view("new")));
    EXPECT_EQ(read(folder_ / "kept.json"), "old");
    EXPECT_FALSE(fs::exists(folder_ / "new" / "a.json"));
    batch.commit();
    ::unsetenv("CORVANE_TEST_SYNC_DELAY_MS");
    ::unsetenv("CORVANE_TEST_SYNC_LOG");

    for (const fs::path& file : {folder_ / "kept.json", folder_ / "new" / "a.json",
                                 folder_ / "new" / "b.json", folder_ / "new" / "inner" / "c.json"})
        EXPECT_EQ(read(file), "new") << file;
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            leftovers.push_back(entry.path().string());
    EXPECT_TRUE(leftovers.empty());
    const std::vector<testing::SyncWait> waits =
        testing::loggedSyncWaits(log, [](const testing::SyncWait&) { return true; });
    // Four temporaries, then the three folders that gained entries.
    EXPECT_EQ(waits.size(), 7u);
    EXPECT_EQ(testing::waitsInSeries(waits), 2u);
}

// A file system without room fails the batch with a FileError that says so, and leaves every
// file as it was.
TEST_F(ReplaceFilesTest, ABatchOnAFullDiskSaysSoAndReplacesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const int exit = exitInSmallDisk("64k", [&] {
        const fs::path mount = folder_ / "mount";
        write(mount / "kept.json", "old");
        bool told = false;
        try {
            AtomicWriteBatch batch;
            batch.write(mount / "kept.json", asBytes(std::string_view("new")));
            batch.write(mount / "large.json", Bytes(128 * 1024, 'x'));
            batch.commit();
        } catch (const FileError& error) {
            told = error.diskFull() && isDiskFull(error);
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(mount))
            ++entries;
        return told && read(mount / "kept.json") == "old" && entries == 1 ? 0 : 1;
    });
    if (exit == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(exit, 0);
}

}  // namespace
}  // namespace corvane::files
