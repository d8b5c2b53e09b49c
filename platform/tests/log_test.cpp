#include "corvane/platform/log.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

TEST(LogTest, CaptureKeepsFormattedEntriesWithTheirNames) {
    CaptureSink capture;
    Logger terminal("net.halberk.corvane", "terminal");
    Logger adoption("net.halberk.corvane.host", "adoption");
    terminal.debug("created session {} with {} rows", "E621E1F8", 24);
    adoption.notice("adopted app={} build={}", "Corvane", 1234);
    terminal.fault("braces {{}} stay");

    std::vector<Entry> expected = {
        {Level::debug, "net.halberk.corvane", "terminal", "created session E621E1F8 with 24 rows"},
        {Level::notice, "net.halberk.corvane.host", "adoption", "adopted app=Corvane build=1234"},
        {Level::fault, "net.halberk.corvane", "terminal", "braces {} stay"},
    };
    EXPECT_EQ(capture.entries(), expected);
    capture.clear();
    EXPECT_TRUE(capture.entries().empty());
}

TEST(LogTest, NestedCapturesHandEntriesBack) {
    Logger logger("net.halberk.corvane", "terminal");
    CaptureSink outer;
    logger.info("one");
    {
        CaptureSink inner;
        logger.info("two");
        EXPECT_EQ(inner.entries().size(), 1u);
    }
    logger.info("three");
    ASSERT_EQ(outer.entries().size(), 2u);
    EXPECT_EQ(outer.entries()[0].message, "one");
    EXPECT_EQ(outer.entries()[1].message, "three");
}

TEST(LogTest, CaptureTakesEntriesFromManyThreads) {
    constexpr int threadCount = 8;
    constexpr int entriesPerThread = 500;
    CaptureSink capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([t] {
            Logger logger("net.halberk.corvane", "thread-" + std::to_string(t));
            for (int i = 0; i < entriesPerThread; ++i)
                logger.info("{}", i);
        });
    for (auto& thread : threads)
        thread.join();

    std::vector<int> next(threadCount, 0);
    for (const Entry& entry : capture.entries()) {
        int t = std::stoi(entry.category.substr(7));
        EXPECT_EQ(entry.message, std::to_string(next[t])) << entry.category;
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(threadCount, entriesPerThread));
}

std::string logFileContents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LogTest, ProcessSinkNeverWritesToStandardOutput) {
    char outPath[] = "/tmp/corvane-log-out-XXXXXX";
    char errPath[] = "/tmp/corvane-log-err-XXXXXX";
    int out = ::mkstemp(outPath);
    int err = ::mkstemp(errPath);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        Logger("net.halberk.corvane", "terminal").error("session {} ended", 7);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out);
    ::close(err);
    std::string written = logFileContents(outPath);
    std::string errors = logFileContents(errPath);
    ::unlink(outPath);
    ::unlink(errPath);

    EXPECT_EQ(written, "");
    struct stat journal {};
    if (::stat("/run/systemd/journal/socket", &journal) == 0)
        GTEST_SKIP() << "entries go to the journal here";
    EXPECT_NE(errors.find(" error net.halberk.corvane[terminal]: session 7 ended\n"),
              std::string::npos)
        << errors;
}

}  // namespace
}  // namespace corvane::log
