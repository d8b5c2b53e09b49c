/*
 * Checks that readProcessRecord identifies a live process by pid, start time and effective user,
 * gives the same record when asked again, and returns none for a process that has gone or a pid
 * that cannot name one.
 */
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "corvane/platform/process.hpp"

namespace corvane::process {
namespace {

TEST(ProcessRecord, ReadsPidStartAndEffectiveUser) {
    const ProcessRecordRead self = readProcessRecord(::getpid());
    ASSERT_TRUE(self.record);
    EXPECT_EQ(self.record->pid, ::getpid());
    EXPECT_EQ(self.record->effectiveUid, ::geteuid());
    EXPECT_GT(self.record->startSeconds, 0);
    EXPECT_GE(self.record->startMicroseconds, 0);
    EXPECT_LT(self.record->startMicroseconds, 1'000'000);
    EXPECT_GT(self.bytes, 0);
    EXPECT_EQ(self.errorNumber, 0);

    // A child started later has a start no earlier than ours, and the same one when read again.
    Child child = Child::spawn({"/usr/bin/sleep", "100"}, SpawnOptions{});
    const ProcessRecordRead first = readProcessRecord(child.pid());
    const ProcessRecordRead again = readProcessRecord(child.pid());
    ASSERT_TRUE(first.record);
    EXPECT_EQ(first.record, again.record);
    // Seconds and microseconds are joined into one number, since the microseconds alone may be
    // smaller in a later second.
    EXPECT_GE(first.record->startSeconds * 1'000'000 + first.record->startMicroseconds,
              self.record->startSeconds * 1'000'000 + self.record->startMicroseconds);
}

TEST(ProcessRecord, NoRecordForAMissingOrInvalidProcess) {
    Child child = Child::spawn({"/bin/true"}, SpawnOptions{});
    const pid_t gone = child.pid();
    // Reaping is needed first: an ended child that nobody has waited for keeps its entry in /proc.
    child.wait();
    const ProcessRecordRead missing = readProcessRecord(gone);
    EXPECT_FALSE(missing.record);
    EXPECT_EQ(missing.bytes, 0);
    EXPECT_EQ(missing.errorNumber, ENOENT);
    for (const pid_t invalid : {0, -1}) {
        const ProcessRecordRead read = readProcessRecord(invalid);
        EXPECT_FALSE(read.record);
        // An error number of 0 tells an invalid pid from a missing process, which gives ENOENT.
        EXPECT_EQ(read.errorNumber, 0);
    }
}

}  // namespace
}  // namespace corvane::process
