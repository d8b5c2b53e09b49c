#include "corvane/platform/programs.hpp"

#include <stdlib.h>

#include <fstream>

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
    EXPECT_EQ(installPrefixOf("/opt/Corvane/bin/corvane"), prefix);
    EXPECT_EQ(installPrefixOf("/opt/Corvane/libexec/corvane/corvane-service"), prefix);
}

TEST(ProgramLookup, ATestProgramFindsTheBuildTreeAboveIt) {
    // This test program runs in a build tree laid out as the product folder.
    const fs::path prefix = installPrefix();
    ASSERT_FALSE(prefix.empty());
    EXPECT_TRUE(fs::is_directory(prefix / "libexec/corvane"));
    EXPECT_EQ(programPath(Program::service), prefix / "libexec/corvane/corvane-service");

    char name[] = "/tmp/corvane-programs-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path loose = name;
    EXPECT_EQ(installPrefixOf(loose / "tool"), fs::path());
    fs::remove_all(loose);
}

TEST(ProgramLookup, AcceptedPathsAreThisProductAndTheTwoInstalledFolders) {
    const auto paths = acceptedPaths(Program::service, "/home/someone");
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], fs::weakly_canonical(programPath(Program::service)));
    EXPECT_EQ(paths[1], "/opt/Corvane/libexec/corvane/corvane-service");
    EXPECT_EQ(paths[2], "/home/someone/Applications/Corvane/libexec/corvane/corvane-service");
}

}  // namespace
}  // namespace corvane::programs
