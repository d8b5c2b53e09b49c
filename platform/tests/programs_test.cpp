/*
 * Tests where the product's programs are looked up and which paths are accepted for them. The
 * first tests go from an install prefix to a program's path and back, then do the same from the
 * build tree this test runs in. The later ones check the list of accepted paths, whose last entry
 * belongs to the per-user install, against real folders and symbolic links made under `/tmp`.
 */
#include "corvane/platform/programs.hpp"

#include <stdlib.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace corvane::programs {
namespace {

namespace fs = std::filesystem;

TEST(ProgramLookup, ProgramsLiveInTheirFoldersOfTheProduct) {
    const fs::path prefix = "/opt/Corvane";
    EXPECT_EQ(programPath(Program::service, prefix),
              "/opt/Corvane/libexec/corvane/corvane-service");
    EXPECT_EQ(programPath(Program::terminal, prefix), "/opt/Corvane/bin/corvane-terminal");
    EXPECT_EQ(programPath(Program::app, prefix), "/opt/Corvane/bin/corvane");
    EXPECT_EQ(programPath(Program::diagram, prefix), "/opt/Corvane/bin/diagram");
    EXPECT_EQ(programPath(Program::audioHost, prefix),
              "/opt/Corvane/libexec/corvane/corvane-audio-host");
    EXPECT_EQ(programPath(Program::microphonePlugIn, prefix),
              "/opt/Corvane/libexec/corvane/libcorvane-microphone.so");
    EXPECT_EQ(programPath(Program::terminalDrawing, prefix),
              "/opt/Corvane/libexec/corvane/corvane-terminal-drawing");
    // The way back from program to prefix depends on the folder: two components are dropped for
    // `bin/corvane`, three for `libexec/corvane/corvane-service`.
    EXPECT_EQ(installPrefixOf("/opt/Corvane/bin/corvane"), prefix);
    EXPECT_EQ(installPrefixOf("/opt/Corvane/libexec/corvane/corvane-service"), prefix);
}

TEST(ProgramLookup, ATestProgramFindsTheBuildTreeAboveIt) {
    // This test program runs in a build tree laid out as the product folder.
    const fs::path prefix = installPrefix();
    ASSERT_FALSE(prefix.empty());
    EXPECT_TRUE(fs::is_directory(prefix / "libexec/corvane"));
    EXPECT_EQ(programPath(Program::service), prefix / "libexec/corvane/corvane-service");

    // `mkdtemp` writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/corvane-programs-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path loose = name;
    // `tool` lies in neither a `bin` nor a `libexec/corvane` folder, so no prefix can be derived
    // and the result is an empty path.
    EXPECT_EQ(installPrefixOf(loose / "tool"), fs::path());
    fs::remove_all(loose);
}

TEST(ProgramLookup, AcceptedPathsAreThisProductAndTheTwoInstalledFolders) {
    const auto paths = acceptedPaths(Program::service, "/home/someone");
    ASSERT_EQ(paths.size(), 3u);
    // `weakly_canonical` resolves the part of the path that exists and keeps the rest, so the
    // comparison also works when the service has not been built.
    EXPECT_EQ(paths[0], fs::weakly_canonical(programPath(Program::service)));
    EXPECT_EQ(paths[1], "/opt/Corvane/libexec/corvane/corvane-service");
    EXPECT_EQ(paths[2], "/home/someone/Applications/Corvane/libexec/corvane/corvane-service");
}

// A file standing for a program at `path`, its folders made.
void placeProgram(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "program";
}

// The per-user folder's program is accepted where its links lead, whichever part of its path is a
// link, and as written where nothing is there to resolve.
TEST(ProgramLookup, AcceptedPathsFollowEveryLinkOnTheWay) {
    char name[] = "/tmp/corvane-accepted-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    // Made canonical first, because the expected paths are built from it: if `/tmp` were itself a
    // link, the resolved paths would otherwise differ from them.
    const fs::path root = fs::canonical(name);
    const auto service = [](const fs::path& product) {
        return product / helpersFolder / "corvane-service";
    };
    struct Case {
        const char* name;
        // Lays out the home folder `home` below `root` (`home` may be made a link); returns where
        // the service must be accepted, or empty when that is its path as written.
        std::function<fs::path(const fs::path& root, const fs::path& home)> layOut;
    };
    const Case cases[] = {
        {"the product folder is a link",
         [&](const fs::path& root, const fs::path& home) {
             const fs::path real = root / "elsewhere/Corvane";
             placeProgram(service(real));
             // Only the parent is created, since the link made next has to take the name `Corvane`
             // itself.
             fs::create_directories(home / "Applications");
             fs::create_directory_symlink(real, userInstallFolder(home));
             return service(real);
         }},
        {"the program is a relative link",
         [&](const fs::path& root, const fs::path& home) {
             const fs::path target = root / "programs/service";
             placeProgram(target);
             const fs::path link = service(userInstallFolder(home));
             fs::create_directories(link.parent_path());
             // A relative link is resolved from the folder holding it, here
             // `home/Applications/Corvane/libexec/corvane`. Five steps up pass `libexec`,
             // `Corvane`, `Applications` and `home` and end at `root`, giving
             // `root/programs/service`.
             fs::create_symlink("../../../../../programs/service", link);
             return target;
         }},
        {"the home folder is a link",
         [&](const fs::path& root, const fs::path& home) {
             const fs::path real = root / "real-home";
             placeProgram(service(userInstallFolder(real)));
             // Works because the loop below creates only the case's root and leaves `home` to the
             // layout.
             fs::create_directory_symlink(real, home);
             return service(userInstallFolder(real));
         }},
        {"nothing is there", [](const fs::path&, const fs::path&) { return fs::path(); }},
        {"a link that leads nowhere",
         [](const fs::path& root, const fs::path& home) {
             fs::create_directories(home / "Applications");
             // Creating a link does not require its target to exist. The empty result then says
             // that the path through the link is expected as written, not `missing`.
             fs::create_directory_symlink(root / "missing", userInstallFolder(home));
             return fs::path();
         }},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so links and files laid out by one cannot affect the
        // next.
        const fs::path caseRoot = root / c.name;
        fs::create_directories(caseRoot);
        const fs::path home = caseRoot / "home";
        fs::path expected = c.layOut(caseRoot, home);
        if (expected.empty()) expected = service(userInstallFolder(home));
        const auto paths = acceptedPaths(Program::service, home);
        ASSERT_FALSE(paths.empty()) << c.name;
        // The per-user path is the last entry, so `back()` picks it however many come before it.
        EXPECT_EQ(paths.back(), expected) << c.name;
    }
    // `remove_all` removes symbolic links themselves without following them.
    fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::programs
