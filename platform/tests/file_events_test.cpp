#include "corvane/platform/file_events.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/test_executor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class FileEventsFolder {
  public:
    FileEventsFolder() {
        std::string pattern = (fs::temp_directory_path() / "file-events-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~FileEventsFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The events a watch received, in order.
struct Received {
    std::vector<std::uint32_t> events;
    bool any(std::uint32_t mask) const {
        for (std::uint32_t event : events)
            if (event & mask) return true;
        return false;
    }
};

// Runs the executor until `done` holds; events come from the event thread, so this waits for
// them to arrive. The bound only keeps a broken test from hanging.
template <typename Done>
bool driveUntil(TestExecutor& test, Done done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (test.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::chrono::steady_clock::now() > giveUp) return false;
    }
    return true;
}

std::optional<FileWatch> watchInto(TestExecutor& test, const fs::path& path, std::uint32_t mask,
                                   Received& received) {
    return watchFile(path, mask, test.executor(),
                     [&received](std::uint32_t events) { received.events.push_back(events); });
}

TEST(FileEvents, AnOpenFileIsFollowedThroughItsDescriptor) {
    FileEventsFolder folder;
    const fs::path log = folder.path() / "log.jsonl";
    std::ofstream(log) << "first\n";
    const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TestExecutor test;
    Received received;
    std::optional<FileWatch> watch =
        watchInto(test, "/proc/self/fd/" + std::to_string(fd),
                  IN_MODIFY | IN_MOVE_SELF | IN_ATTRIB | IN_UNMOUNT, received);
    ASSERT_TRUE(watch);

    std::ofstream(log, std::ios::app) << "second\n";
    EXPECT_TRUE(driveUntil(test, [&] { return received.any(IN_MODIFY); }));

    // The inode is followed under its new name; the name's old place is not.
    const fs::path renamed = folder.path() / "renamed.jsonl";
    fs::rename(log, renamed);
    EXPECT_TRUE(driveUntil(test, [&] { return received.any(IN_MOVE_SELF); }));
    std::ofstream(log) << "a new file under the old name\n";

    // The open file's last name goes: its link count changes.
    received.events.clear();
    fs::remove(renamed);
    EXPECT_TRUE(driveUntil(test, [&] { return received.any(IN_ATTRIB); }));
    EXPECT_FALSE(received.any(IN_MODIFY));  // the new file under the old name was not seen
    close(fd);
}

TEST(FileEvents, AFolderReportsEntriesComingAndGoing) {
    FileEventsFolder folder;
    TestExecutor test;
    Received received;
    std::optional<FileWatch> watch = watchInto(
        test, folder.path(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO, received);
    ASSERT_TRUE(watch);

    const struct {
        const char* what;
        std::function<void()> change;
        std::uint32_t expected;
    } cases[] = {
        {"create", [&] { std::ofstream(folder.path() / "a") << "x"; }, IN_CREATE},
        {"move away", [&] { fs::rename(folder.path() / "a", folder.path() / "b"); }, IN_MOVED_FROM},
        {"move in", [&] {}, IN_MOVED_TO},  // the same rename's other half
        {"delete", [&] { fs::remove(folder.path() / "b"); }, IN_DELETE},
    };
    for (const auto& each : cases) {
        each.change();
        EXPECT_TRUE(driveUntil(test, [&] { return received.any(each.expected); })) << each.what;
    }
}

TEST(FileEvents, WatchesOfOneFolderAreCountedAndEndOnTheirOwn) {
    FileEventsFolder folder;
    TestExecutor test;
    Received first;
    Received second;
    std::optional<FileWatch> one = watchInto(test, folder.path(), IN_CREATE, first);
    std::optional<FileWatch> two = watchInto(test, folder.path(), IN_DELETE, second);
    ASSERT_TRUE(one && two);

    std::ofstream(folder.path() / "a") << "x";
    fs::remove(folder.path() / "a");
    EXPECT_TRUE(driveUntil(test, [&] { return first.any(IN_CREATE) && second.any(IN_DELETE); }));
    EXPECT_FALSE(first.any(IN_DELETE));  // each gets only what it asked for
    EXPECT_FALSE(second.any(IN_CREATE));

    // Ending the first leaves the kernel watch to the second.
    one->cancel();
    first.events.clear();
    second.events.clear();
    std::ofstream(folder.path() / "b") << "x";
    fs::remove(folder.path() / "b");
    EXPECT_TRUE(driveUntil(test, [&] { return second.any(IN_DELETE); }));
    EXPECT_TRUE(first.events.empty());

    // An event already posted is dropped once the watch ends on the handler's executor. A watch
    // on another executor shows when the event thread has handed the deletion out.
    TestExecutor elsewhere;
    Received witness;
    std::optional<FileWatch> three = watchInto(elsewhere, folder.path(), IN_DELETE, witness);
    ASSERT_TRUE(three);
    second.events.clear();
    std::ofstream(folder.path() / "c") << "x";
    fs::remove(folder.path() / "c");
    EXPECT_TRUE(driveUntil(elsewhere, [&] { return witness.any(IN_DELETE); }));
    two.reset();
    test.runReady();
    EXPECT_TRUE(second.events.empty());
}

TEST(FileEvents, APathThatCannotBeWatchedIsRefused) {
    FileEventsFolder folder;
    TestExecutor test;
    Received received;
    EXPECT_FALSE(watchInto(test, folder.path() / "missing", IN_CREATE, received));
}

}  // namespace
}  // namespace corvane
