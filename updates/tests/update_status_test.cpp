/*
 * Checks how the update status is written and read back, and how the choice about automatic
 * updates reaches other processes. Python scripts act as the other process, so files, locks and
 * notifications are tested across a real process boundary. Each script prints a line once it is
 * ready or done, and the test reads that line before going on; a script that must stay alive waits
 * for its input to close. All paths lie in a temporary folder, and the last test also points
 * XDG_RUNTIME_DIR there.
 */
#include "corvane/updates/update_status.hpp"

#include <stdlib.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/platform/files.hpp"
#include "corvane/platform/notify.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;

// Runs python3 with `script` and `arguments`; its standard input is a pipe the caller may hold.
process::Child startPython(const std::string& script, std::vector<std::string> arguments) {
    process::SpawnOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    // After -c, Python numbers the extra arguments from sys.argv[1], which is where the scripts
    // look for their paths.
    std::vector<std::string> command{"python3", "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return process::Child::spawn(command, options);
}

// Reads one byte at a time so that nothing after the newline is taken, and a second call gets the
// next line. It blocks until a line is there; at the end of output it returns what it has, perhaps
// nothing.
std::string readLine(process::Child& child) {
    std::string line;
    char c;
    while (::read(child.output().get(), &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// For scripts that print a single line and end. Their input is closed first, so a script that read
// it would see its end, and further output would not be collected.
std::string runPython(const std::string& script, std::vector<std::string> arguments) {
    process::Child child = startPython(script, std::move(arguments));
    child.input().reset();
    std::string line = readLine(child);
    EXPECT_TRUE(child.wait().succeeded());
    return line;
}

// Writes raw text past encodeStatus(), so that a test can store what the program itself would not.
// The parent folder must exist.
void writeStatusText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The "Corvane" folder is not made here: saveStatus() creates it, and a test that writes the file
// by hand has to make it first.
class UpdateStatusTest : public ::testing::Test {
  protected:
    testing::TempFolder temp;
    fs::path statusFile = temp / "Corvane/update-status.json";
    fs::path lockFile = temp / "Corvane/update.lock";
};

TEST_F(UpdateStatusTest, ReadsTheEmptyStatusForMissingOrIncompleteFiles) {
    fs::create_directories(statusFile.parent_path());
    // Each text is missing a required member, has one of the wrong kind (1 is not taken for true),
    // holds a time out of range or is no JSON. None may be half used: `available` is true in
    // several, yet the whole status comes back empty.
    const std::string texts[] = {
        "",  // no file
        R"({"available":true,"needsAuthorization":false})",
        R"({"available":true,"message":"m"})",
        R"({"needsAuthorization":true,"message":"m"})",
        R"({"available":1,"needsAuthorization":false,"message":"m"})",
        R"({"available":true,"needsAuthorization":false,"message":"m","lastCheck":1e300})",
        "not json",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Removed on each round, so the case without a file does not read the text of an earlier
        // one.
        fs::remove(statusFile);
        if (!text.empty()) writeStatusText(statusFile, text);
        const UpdateStatus status = readStatus(statusFile, lockFile, "7");
        EXPECT_EQ(status, UpdateStatus{});
        EXPECT_EQ(status.message, "Updates have not been checked yet.");
    }
}

TEST_F(UpdateStatusTest, ReportsAnUpdateSinceTheCheckAndKeepsOtherRecordsAsStored) {
    UpdateStatus stored;
    stored.lastCheck = 100.5;
    stored.available = true;
    stored.needsAuthorization = true;
    stored.checkedBuild = "6";
    stored.message = "An update is available.";
    saveStatus(stored, statusFile);

    // The check was made by build 6 and build 7 now runs, so the update it offered has been
    // installed: both flags are cleared and the message changes, while the time and checkedBuild
    // stay. With build 6, or no known build, the record is returned as stored.
    const UpdateStatus updated = readStatus(statusFile, lockFile, "7");
    EXPECT_FALSE(updated.available);
    EXPECT_FALSE(updated.needsAuthorization);
    EXPECT_EQ(updated.message, "Corvane has been updated.");
    EXPECT_EQ(updated.lastCheck, 100.5);
    EXPECT_EQ(updated.checkedBuild, "6");
    EXPECT_EQ(readStatus(statusFile, lockFile, "6"), stored);
    EXPECT_EQ(readStatus(statusFile, lockFile, std::nullopt), stored);

    // Absent members are left out, `working` is written as true or not at all.
    EXPECT_EQ(
        encodeStatus(UpdateStatus{}),
        R"({"available":false,"needsAuthorization":false,"message":"Updates have not been checked yet."})");
    UpdateStatus notWorking;
    notWorking.working = false;
    EXPECT_EQ(encodeStatus(notWorking), encodeStatus(UpdateStatus{}));
    UpdateStatus working;
    working.working = true;
    EXPECT_NE(encodeStatus(working).find(R"("working":true)"), std::string::npos);
}

TEST_F(UpdateStatusTest, WritesPrivatelyWithUnixTimesAnotherReaderAgreesWith) {
    const WallTime checked = std::chrono::system_clock::now();
    UpdateStatus status;
    status.lastCheck = referenceSeconds(checked);
    saveStatus(status, statusFile);
    // Nothing made the folder beforehand, so both modes come from saveStatus(): the owner alone
    // can read the file or enter its folder.
    EXPECT_EQ(fs::status(statusFile).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(statusFile.parent_path()).permissions(), fs::perms(0700));

    // Adding 978307200 turns the stored seconds into Unix seconds, so a stored 0 would be Unix
    // time 978307200. Python does the sum to show that the file can be read without this library.
    const std::string unix =
        runPython("import json, sys\nprint(json.load(open(sys.argv[1]))['lastCheck'] + 978307200)",
                  {statusFile.string()});
    const double unixSeconds = std::chrono::duration<double>(checked.time_since_epoch()).count();
    EXPECT_NEAR(std::stod(unix), unixSeconds, 1e-3);
    // The round trip is not compared exactly: a double of this size moves in steps of about 0.1
    // microseconds, coarser than the clock's own ticks may be.
    EXPECT_LT(std::chrono::abs(wallTimeOfReferenceSeconds(*status.lastCheck) - checked),
              std::chrono::microseconds(1));

    // A link in the file's place is neither followed nor replaced.
    fs::remove(statusFile);
    writeStatusText(temp / "elsewhere", "kept");
    fs::create_symlink(temp / "elsewhere", statusFile);
    saveStatus(status, statusFile);
    EXPECT_TRUE(fs::is_symlink(statusFile));
    std::ifstream kept(temp / "elsewhere");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

TEST_F(UpdateStatusTest, WorkingCountsOnlyWhileTheLockIsHeld) {
    UpdateStatus status;
    status.message = "Checking for updates…";
    status.working = true;
    // Besides storing `working`, this creates the folder in which the script below opens its lock
    // file.
    saveStatus(status, statusFile);

    // The script reports only after flock() has succeeded, flushed so that the line is not left in
    // a buffer, and then holds the lock until its input ends. Mode 'a' creates the lock file if it
    // is missing.
    const std::string holdLock =
        "import fcntl, sys\n"
        "f = open(sys.argv[1], 'a')\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "print('locked', flush=True)\n"
        "sys.stdin.read()\n";
    process::Child holder = startPython(holdLock, {lockFile.string()});
    ASSERT_EQ(readLine(holder), "locked");
    EXPECT_EQ(readStatus(statusFile, lockFile, std::nullopt).working, true);
    holder.input().reset();  // the holder exits, and its lock with it
    EXPECT_TRUE(holder.wait().succeeded());
    // The file still says true, as it would after a process died during its work. The free lock
    // overrules it, while the message is returned as stored.
    EXPECT_EQ(readStatus(statusFile, lockFile, std::nullopt).working, std::nullopt);
    EXPECT_EQ(readStatus(statusFile, lockFile, std::nullopt).message, "Checking for updates…");
}

TEST_F(UpdateStatusTest, TheChoiceIsStoredForOtherProcessesAndAnnounced) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv(), which may make the pointer from getenv() invalid.
    const std::optional<std::string> savedRuntime =
        runtime ? std::optional<std::string>(runtime) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", (temp / "run").c_str(), 1);
    fs::create_directories(temp / "run");
    asio::io_context context;
    // The announcements arrive from the file-event thread; the guard keeps the context waiting.
    auto guard = asio::make_work_guard(context);
    // Needs no lock: the callback is run by the context, and only this thread runs the context.
    int announced = 0;
    auto watch =
        notify::observe(UpdatePreferences::changed, context.get_executor(), [&] { ++announced; });
    ASSERT_TRUE(watch);
    EXPECT_EQ(fs::status(notify::notificationFolder()).permissions(), fs::perms(0700));

    const fs::path defaultsFile = temp / "config/defaults.json";
    const auto defaults = UserDefaults::file(defaultsFile);
    // 0 means that nothing has been chosen; the cases below show 1 for on and 2 for off.
    EXPECT_EQ(UpdatePreferences::automaticUpdatesChoice(*defaults), 0);
    const std::string readChoice =
        "import json, sys\nprint(json.load(open(sys.argv[1]))['automaticUpdatesChoice'])";
    const struct {
        bool on;
        const char* stored;
        int choice;
    } cases[] = {{true, "1", 1}, {false, "2", 2}};
    // A watcher in another process, on the same notification file.
    const std::string watchScript =
        "import ctypes, os, struct, sys\n"
        "libc = ctypes.CDLL('libc.so.6', use_errno=True)\n"
        "fd = libc.inotify_init()\n"
        "libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x8)\n"  // IN_CLOSE_WRITE
        "print('watching', flush=True)\n"
        "mask = struct.unpack('iIII', os.read(fd, 4096)[:16])[1]\n"
        "print('notified' if mask & 0x8 else 'other', flush=True)\n";
    process::Child watcher = startPython(
        watchScript,
        {(notify::notificationFolder() / std::string(UpdatePreferences::changed)).string()});
    // The choice may be made only once the watch is in place, since a write before that would go
    // unseen and leave the script blocked in its read.
    ASSERT_EQ(readLine(watcher), "watching");
    for (const auto& c : cases) {
        const int before = announced;
        UpdatePreferences::choose(c.on, *defaults);
        // The watcher reports one event and exits, so it can serve only the first case.
        if (c.on) {
            EXPECT_EQ(readLine(watcher), "notified");
            EXPECT_TRUE(watcher.wait().succeeded());
        }
        EXPECT_EQ(runPython(readChoice, {defaultsFile.string()}), c.stored);
        // Asks the file by its path again and not through `defaults`, as a process starting later
        // would.
        EXPECT_EQ(UpdatePreferences::automaticUpdatesChoice(*UserDefaults::file(defaultsFile)),
                  c.choice);
        // Each turn runs at most one handler, and the loop ends when the count rises or 30 seconds
        // pass without one. The check after it expects exactly one announcement for one choice.
        while (announced == before && context.run_one_for(std::chrono::seconds(30))) {
        }
        EXPECT_EQ(announced, before + 1);
    }

    // A post from another process reaches this one.
    const int before = announced;
    // Opening the notification file for writing and closing it is the whole post; no content is
    // needed.
    runPython("import sys\nopen(sys.argv[1], 'w').close()\nprint('posted')",
              {(notify::notificationFolder() / std::string(UpdatePreferences::changed)).string()});
    while (announced == before && context.run_one_for(std::chrono::seconds(30))) {
    }
    EXPECT_EQ(announced, before + 1);
    // Names become files in the notification folder, so one that would lead out of it, or an empty
    // one, is refused.
    EXPECT_FALSE(notify::post("../escape"));
    EXPECT_FALSE(notify::post(""));
    // The environment belongs to the whole process, and later tests must not be left with a folder
    // that is removed when this test ends.
    if (savedRuntime)
        ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace corvane::updates
