// The crash breadcrumb, driven in a child process of its own (the library's breadcrumb is
// process-wide and cannot be unconfigured).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file. The check on
// the second log below therefore holds whether or not that file was created.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the breadcrumb child with `steps`; its standard output.
std::string runBreadcrumbChild(const std::vector<std::string>& steps) {
    std::string command = corvane::process::besideThisProgram(CORVANE_BREADCRUMB_CHILD);
    // The quotes make the shell pass a step with spaces as one argument; a step must not contain a
    // single quote itself.
    for (const std::string& step : steps)
        command += " '" + step + "'";
    FILE* child = ::popen(command.c_str(), "r");
    EXPECT_NE(child, nullptr);
    std::string output;
    char buffer[256];
    // Reads to the end of the output before closing. A line longer than 255 characters arrives in
    // pieces, which the appending joins again.
    while (std::fgets(buffer, sizeof buffer, child))
        output += buffer;
    // pclose gives the child's wait status, so 0 means a normal exit with code 0, and a crash
    // fails here too.
    EXPECT_EQ(::pclose(child), 0) << output;
    return output;
}

TEST(TransportCrashBreadcrumbTest, LinesGoToTheFirstFileConfigured) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("bridge-breadcrumb-" + std::to_string(::getpid()));
    // The process id keeps parallel runs apart, but ids are reused, so an earlier run's leftovers
    // are cleared first.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto first = folder / "first.log";
    const auto second = folder / "second.log";

    // Only the three configure steps print. The first fails because its folder is absent, and the
    // third reports true although the lines keep going to the first file.
    const std::string output = runBreadcrumbChild({
        "write", "too early",                                  //
        "configure", (folder / "missing" / "x.log").string(),  //
        "write", "still too early",                            //
        "configure", first.string(),                           //
        "write", "hello",                                      //
        "write", "ends in a line feed\\n",                     //
        "configure", second.string(),                          //
        "write", "after the second",                           //
    });
    EXPECT_EQ(output, "configure false\nconfigure true\nconfigure true\n");

    const std::string lines = readAll(first);
    // The whole file has to match, so a line from either early write, or a doubled line feed,
    // would fail the test.
    EXPECT_TRUE(std::regex_match(lines, std::regex("[0-9]+\\.[0-9]{3} hello\n"
                                                   "[0-9]+\\.[0-9]{3} ends in a line feed\n"
                                                   "[0-9]+\\.[0-9]{3} after the second\n")))
        << lines;
    EXPECT_EQ(readAll(second), "");
    struct stat info {};
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    std::filesystem::remove_all(folder);
}

}  // namespace
