/*
 * Checks how the app judges the folder it runs from and how it hands over to another copy. The
 * path tests build real folders and links, because the answers depend on where a path resolves and
 * not just on its spelling. The relaunch tests start real processes: the fixture takes the
 * instance lock, relaunch runs on an io_context of its own, and the result is read from the
 * callback that ran and from who holds the lock afterwards.
 */
#include "corvane/host/application_location.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "corvane/host/adoption.hpp"
#include "corvane/platform/files.hpp"
#include "lifecycle_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace lifecycle_testing;
using LocationKind = ApplicationLocationError::Kind;

// A folder counts only if it resolves to exactly /opt/Corvane or Applications/Corvane in the given
// home. Parents, subfolders and longer names such as /opt/Corvane2 do not.
TEST(ApplicationLocationInstalled, OnlyTheTwoInstalledFoldersInAnyOfTheirForms) {
    ScratchFolder root;
    const fs::path home = root / "home";
    const fs::path installed = home / "Applications/Corvane";
    fs::create_directories(installed / "bin");
    fs::create_directories(root / "Downloads/Corvane");
    // The links pull both ways: link-to-installed lies outside Applications but leads to the
    // installed folder, while Corvane-link lies inside it and leads to Downloads.
    fs::create_directory_symlink(installed, root / "link-to-installed");
    fs::create_directory_symlink(home, root / "home-link");
    fs::create_directory_symlink(root / "Downloads/Corvane", home / "Applications/Corvane-link");

    struct Case {
        fs::path folder;
        fs::path home;
        bool installed;
    };
    const Case cases[] = {
        {"/opt/Corvane", home, true},
        {"/opt/Corvane/", home, true},
        {installed, home, true},
        {home / "Applications/./Corvane", home, true},
        {root / "link-to-installed", home, true},
        // The home folder given through a link still names the same installed folder.
        {installed, root / "home-link", true},
        {root / "home-link/Applications/Corvane", home, true},
        {"/opt", home, false},
        {"/opt/Corvane/bin", home, false},
        {"/opt/Corvane2", home, false},
        {installed / "bin", home, false},
        {home / "Applications", home, false},
        {root / "Downloads/Corvane", home, false},
        // Named like the installed folder's sibling, resolving elsewhere.
        {home / "Applications/Corvane-link", home, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isInstalled(c.folder, c.home), c.installed) << c.folder << " in " << c.home;
}

TEST(ApplicationLocationPaths, VariantsAreTheStandardAndTheResolvedFormOnce) {
    ScratchFolder root;
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    // Both forms of this path come to root/real, so it is listed once. That needs the scratch root
    // itself to be free of links, or the resolved form would differ.
    EXPECT_EQ(pathVariants(root / "real/../real/"),
              std::vector<std::string>{(root / "real").string()});
    EXPECT_EQ(pathVariants(root / "link"),
              (std::vector<std::string>{(root / "link").string(), (root / "real").string()}));
}

// The relaunch against real started programs: a fake app that takes the instance lock as the
// real one does, and one that exits at once.
class RelaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // relaunch starts from a lock this process holds, as a running app would.
        lock.emplace(root / "runtime/host.lock");
        ASSERT_TRUE(lock->take());
    }
    // The held() check matters: once a failed relaunch has given the lock back, the holder is this
    // test process, and the kill would end it.
    void TearDown() override {
        // The fake app is no child of ours: end it through the lock it holds.
        if (const auto holder = files::lockHolder(root / "runtime/host.lock"))
            if (!lock->held()) ::kill(*holder, SIGKILL);
    }
    void installFakeApp(const std::string& script) {
        writeText(root / "Corvane/bin/corvane", script, fs::perms(0755));
    }
    // Relaunches and runs until a callback ran.
    std::string relaunch() {
        // run returns once no work is left, so "(none)" in the result means that neither callback
        // was called.
        asio::io_context context;
        std::string outcome = "(none)";
        ApplicationLocation::relaunch(
            context.get_executor(), root / "Corvane", *lock, [&] { outcome = "quit"; },
            [&](const ApplicationLocationError& error) {
                EXPECT_EQ(error.kind(), LocationKind::relaunchFailed);
                outcome = error.what();
            });
        context.run();
        return outcome;
    }

    ScratchFolder root;
    // Declared after root, so the lock is destroyed before the folder that contains its file.
    std::optional<HostInstanceLock> lock;
};

TEST_F(RelaunchTest, QuitsOnceTheNewCopyHoldsTheLock) {
    // flock blocks until this process lets go of the lock, so the fake gets it only through the
    // handover. Append mode leaves the file's content alone, and the long sleep keeps the lock
    // held while the checks below run.
    installFakeApp(
        "#!/usr/bin/python3\n# A fake app: takes the instance lock and keeps it.\n"
        "import fcntl, time\nf = open('" +
        (root / "runtime/host.lock").string() +
        "', 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\ntime.sleep(120)\n");
    EXPECT_EQ(relaunch(), "quit");
    // Not held here yet held by some process: together the two checks show that the fake app has
    // it.
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(HostInstanceLock::heldByAnyProcess(lock->path()));
}

// One script starts and exits without taking the lock; the other file is executable by mode only.
// Both must give the same sentence.
TEST_F(RelaunchTest, ACopyThatDoesNotStartGivesTheLockBack) {
    for (const std::string& script :
         {std::string("#!/bin/sh\n# A fake app that exits at once.\nexit 0\n"),
          std::string("not a program\n")}) {
        installFakeApp(script);
        EXPECT_EQ(relaunch(),
                  "Corvane was copied to Applications but could not be opened. Open it from the "
                  "Applications folder.");
        // The lock must be back for the old copy to carry on, and the next round's relaunch needs
        // it held too.
        EXPECT_TRUE(lock->held());
    }
}

}  // namespace
}  // namespace corvane::host
