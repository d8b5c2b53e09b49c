#include "corvane/terminal/helper_launch.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "corvane/platform/process.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {
namespace {

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(TerminalHelperLaunchTest, DescribesThisProcessOnce) {
    const TerminalHelperLaunch& first = TerminalHelperLaunch::current();
    EXPECT_EQ(first, TerminalHelperLaunch::current());
    EXPECT_TRUE(TerminalSession::validID(first.launch));
    EXPECT_EQ(first.pid, getpid());
    EXPECT_LE(first.startedAtUnix, unixNow());
    EXPECT_EQ(json::decode<TerminalHelperLaunch>(json::encode(first)), first);
}

TEST(TerminalHelperLaunchTest, StartTimeAgreesWithPs) {
    // ps prints the start to the second, so the two agree within one second. It is asked for the
    // date, not for the elapsed time, which it has printed as about four billion seconds for a
    // process asked about just after it started.
    process::Child child = process::Child::spawn({"/bin/sleep", "30"}, {});
    const std::int64_t started = TerminalHelperLaunch::processStart(child.pid());
    process::RunOptions inUtc;
    inUtc.environment = {"TZ=UTC", "LC_ALL=C"};
    process::RunResult ps =
        process::run({"/bin/ps", "-o", "lstart=", "-p", std::to_string(child.pid())}, inUtc);
    std::tm date{};
    ASSERT_NE(strptime(ps.output.c_str(), "%a %b %d %H:%M:%S %Y", &date), nullptr) << ps.output;
    const std::int64_t expected = timegm(&date);
    EXPECT_LE(std::abs(started - expected), 1) << started << " vs " << expected;
    child.terminate(std::chrono::milliseconds(100));

    // A process that does not exist gives the current time.
    const std::int64_t before = unixNow();
    const std::int64_t missing = TerminalHelperLaunch::processStart(0x7ffffff0);
    EXPECT_GE(missing, before);
    EXPECT_LE(missing, unixNow());
}

TEST(TerminalHelperLaunchTest, RequiresEveryKey) {
    const std::string complete =
        R"({"launch":"0F8FAD5B-D9CB-469F-A165-70867728950E","pid":42,"startedAtUnix":1700000000})";
    TerminalHelperLaunch decoded = json::decode<TerminalHelperLaunch>(complete);
    EXPECT_EQ(decoded.pid, 42);
    EXPECT_EQ(decoded.startedAtUnix, 1700000000);
    for (const char* missing : {R"({"launch":"A","pid":42})", R"({"launch":"A","startedAtUnix":1})",
                                R"({"pid":42,"startedAtUnix":1})"})
        EXPECT_THROW(json::decode<TerminalHelperLaunch>(missing), json::DecodeError) << missing;
}

}  // namespace
}  // namespace corvane::terminal
