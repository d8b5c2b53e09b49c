// The crash breadcrumb, watched from outside: each case runs a child that configures it and then
// fails for real. The sanitizers' own signal handlers are turned off in the child so that the
// breadcrumb's handler sees the signal and the child dies by it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"

namespace {

namespace fs = std::filesystem;

// Each test works in a folder named after the process and the test, so runs side by side do not
// share files. The folder is also removed before it is made, because an earlier process with the
// same id may have left one behind.
struct BreadcrumbTest : ::testing::Test {
    fs::path folder;

    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("corvane-breadcrumb-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // The first argument picks how the child fails, and the rest are the paths of its breadcrumb
    // files. The result holds both outputs and how the child ended.
    corvane::process::RunResult runChild(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {corvane::process::besideThisProgram(CORVANE_CRASH_CHILD)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        corvane::process::RunOptions options;
        // Leak detection is off as well, since a leak report at exit would change the exit status
        // that the tests check.
        options.environment = {
            "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:"
            "handle_sigfpe=0:detect_leaks=0",
            "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:"
            "handle_sigfpe=0"};
        return corvane::process::run(argv, options);
    }

    // Reads at most 1 MiB, so a runaway file cannot fill the memory of the test.
    std::string contents(const fs::path& path) {
        return std::string(corvane::asText(corvane::files::readFileBounded(path, 1 << 20)));
    }
};

// The line feeds are dropped, and one at the very end adds no empty line: "a\n" gives one line,
// and so does "a".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        out.push_back(line);
    return out;
}

// One signal line: time, signal, code and address, thread, registers, frames and the main image.
const std::regex signalLine(
    R"(\d+\.\d{3} signal (SIG[A-Z]+) code (-?\d+) address (0x[0-9a-f]+) thread (main|bg) tid \d+)"
    R"( pc (\S+) lr \S+ frames( \S+){0,24})"
    R"( image [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} at 0x[0-9a-f]+)");

TEST_F(BreadcrumbTest, FatalSignalLeavesOneLineAndStillKillsTheProcess) {
    struct Case {
        std::string mode;
        int signal;
        std::string name;
        std::string thread;
    };
    const std::vector<Case> cases = {
        {"raise", SIGSEGV, "SIGSEGV", "main"},
        {"fault", SIGSEGV, "SIGSEGV", "main"},
        {"thread-abort", SIGABRT, "SIGABRT", "bg"},
    };
    for (const Case& c : cases) {
        fs::path file = folder / (c.mode + ".breadcrumb");
        corvane::process::RunResult result = runChild({c.mode, file.string()});
        // The child has to die by the signal itself. A handler that wrote its line and then exited
        // normally would show signal 0 here.
        EXPECT_EQ(result.status.signal, c.signal) << c.mode << ": " << result.errorOutput;

        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0) << c.mode;
        // The mask strips the file type and leaves the permissions: only the owner may read and
        // write the file.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.mode;
        std::vector<std::string> written = lines(contents(file));
        ASSERT_EQ(written.size(), 1u) << c.mode << ": " << contents(file);
        std::smatch match;
        // The whole line has to match. The groups used below are 1 for the signal, 2 for its code,
        // 3 for the address, 4 for the thread and 5 for the pc.
        ASSERT_TRUE(std::regex_match(written[0], match, signalLine)) << written[0];
        EXPECT_EQ(match[1], c.name);
        EXPECT_EQ(match[4], c.thread);
        if (c.mode == "fault") {
            // A fault by the kernel: its code and the faulting address, and a pc inside the
            // child's own image, written as an offset in it.
            EXPECT_EQ(match[2], "2");  // SEGV_ACCERR
            // The child prints the address that it is about to touch as its first output line, and
            // the handler must report the same one.
            EXPECT_EQ(match[3].str(), lines(result.output).at(0));
            EXPECT_EQ(match[5].str().rfind("transport_crash_child+0x", 0), 0u) << written[0];
        }
        if (c.mode == "raise") {
            EXPECT_EQ(match[2], "-6");  // SI_TKILL
        }
    }
}

TEST_F(BreadcrumbTest, RecoveredFailuresAreWrittenWithTheirRaisingStack) {
    fs::path file = folder / "breadcrumb";
    corvane::process::RunResult result = runChild({"recover", file.string()});
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    // Both failures come back to the caller as ordinary error replies, and the third reply shows
    // that the process still works after them.
    EXPECT_EQ(result.output,
              R"({"ok":false,"error":"CorvaneStopClientSession failed inside the transport: )"
              R"(source index 7 is out of range","errorCode":"bridge-panic"})"
              "\n"
              R"({"ok":false,"error":"CorvaneHostStatus failed inside the transport: )"
              R"(invariant broken: no route","errorCode":"bridge-panic"})"
              "\n"
              R"({"ok":true})"
              "\n");

    std::string written = contents(file);
    // Group 4 is the function that recovered, 5 the message and 6 the whole stack, one numbered
    // frame to a line. An empty line ends each entry, which is how two entries are told apart.
    const std::regex entry(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)) transport recovered a )"
        R"(panic in (\w+): ([^\n]*)\n((#\d+ [^\n]*\n)+)\n)");
    std::vector<std::smatch> entries;
    // The matches point into the text and hold no copy of it, so that text must stay unchanged
    // until the last check.
    for (std::sregex_iterator it(written.begin(), written.end(), entry), end; it != end; ++it)
        entries.push_back(*it);
    ASSERT_EQ(entries.size(), 2u) << written;
    EXPECT_EQ(entries[0][4], "CorvaneStopClientSession");
    EXPECT_EQ(entries[0][5], "source index 7 is out of range");
    // The function that failed is in the stack, so the stack was taken where the failure was
    // raised and not where it was caught.
    EXPECT_NE(entries[0][6].str().find("crash_child::failWhileHoldingState()"), std::string::npos);
    EXPECT_EQ(entries[1][4], "CorvaneHostStatus");
    EXPECT_NE(entries[1][6].str().find("crash_child::panicDeepInside()"), std::string::npos);
    // A stack is cut off at 2048 characters at most.
    for (const std::smatch& each : entries)
        EXPECT_LE(each[6].length(), 2048);
}

TEST_F(BreadcrumbTest, SecondConfigurationMovesPanicsButNotSignalLines) {
    fs::path first = folder / "first";
    fs::path second = folder / "second";
    corvane::process::RunResult result = runChild({"reconfigure", first.string(), second.string()});
    EXPECT_EQ(result.status.signal, SIGSEGV) << result.errorOutput;
    std::vector<std::string> firstLines = lines(contents(first));
    // The first file holds nothing but the signal line, so the recovered panic did not go there as
    // well.
    ASSERT_EQ(firstLines.size(), 1u);
    EXPECT_TRUE(std::regex_match(firstLines[0], signalLine)) << firstLines[0];
    EXPECT_NE(contents(second).find("transport recovered a panic in CorvaneSecondFile: "),
              std::string::npos);
    EXPECT_EQ(contents(second).find(" signal SIGSEGV"), std::string::npos);
}

TEST_F(BreadcrumbTest, UncaughtExceptionIsReportedBeforeTheAbort) {
    fs::path file = folder / "breadcrumb";
    corvane::process::RunResult result = runChild({"uncaught", file.string()});
    EXPECT_EQ(result.status.signal, SIGABRT);
    EXPECT_NE(result.errorOutput.find("nobody catches this"), std::string::npos);
    std::string written = contents(file);
    // The message and its stack come directly after one another, with frame 0 on the line below.
    EXPECT_TRUE(std::regex_search(
        written,
        std::regex(R"(^\S+ transport terminated: uncaught exception: nobody catches this\n#0 )")))
        << written;
    // The leading line feed shows that the signal line starts on a line of its own after earlier
    // text. The abort that follows the report is recorded too.
    EXPECT_TRUE(std::regex_search(written, std::regex(R"(\n\d+\.\d{3} signal SIGABRT code )")))
        << written;
}

TEST_F(BreadcrumbTest, AppLinesAreTimeStampedAndEndWithOneLineFeed) {
    fs::path file = folder / "breadcrumb";
    corvane::process::RunResult result = runChild({"write", file.string()});
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    // Covers a plain text, one that says it brings its own line feed, and an empty one. Each ends
    // up as one stamped line, and the empty one keeps its time and the space after it.
    EXPECT_TRUE(std::regex_match(contents(file), std::regex("\\d+\\.\\d{3} abc\n"
                                                            "\\d+\\.\\d{3} ends with a line feed\n"
                                                            "\\d+\\.\\d{3} \n")))
        << contents(file);
}

TEST_F(BreadcrumbTest, UnopenablePathIsRefused) {
    // The folder "missing" is not created, so the file in it cannot be opened.
    corvane::process::RunResult result =
        runChild({"raise", (folder / "missing" / "file").string()});
    // The child reports the refusal with exit code 3 and leaves before it raises its signal.
    EXPECT_EQ(result.status.exitCode, 3);
    EXPECT_EQ(result.status.signal, 0);
}

}  // namespace
