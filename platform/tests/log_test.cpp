/*
 * Exercises logging from the Logger call to where an entry ends up. The LogTest cases read entries
 * back from a CaptureSink, or fork a child and look at its redirected output files. The
 * JournalTest cases skip Logger and hand fields to sendToJournal, with a private JournalSocket as
 * the receiver whose datagrams are compared byte for byte. That socket reads without waiting, so
 * each send has to come before its read.
 */
#include "corvane/platform/log.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
    // Format escapes are resolved even when no arguments follow, so the doubled braces come out as
    // a single pair.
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
        // While inner lives it takes the entries alone, so "two" must not show up in outer. The
        // end of this block destroys it, and "three" then reaches outer again.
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
    // Joining before the entries are read makes sure each thread has finished logging.
    for (auto& thread : threads)
        thread.join();

    // next[t] is the number thread t should log next. Entries of different threads may interleave
    // freely, but those of one thread must keep their order.
    std::vector<int> next(threadCount, 0);
    for (const Entry& entry : capture.entries()) {
        // The prefix "thread-" has 7 characters, so "thread-3" leaves "3".
        int t = std::stoi(entry.category.substr(7));
        EXPECT_EQ(entry.message, std::to_string(next[t])) << entry.category;
        ++next[t];
    }
    // Catches entries lost at a thread's end, which the loop can't see: with the last one missing,
    // the count would stay at 499.
    EXPECT_EQ(next, std::vector<int>(threadCount, entriesPerThread));
}

// Gives an empty string for an empty file and also for one that can't be opened.
std::string logFileContents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LogTest, ProcessSinkNeverWritesToStandardOutput) {
    // mkstemp writes the chosen name over the X's, so these must be writable arrays; the names are
    // needed later to read and unlink the files.
    char outPath[] = "/tmp/corvane-log-out-XXXXXX";
    char errPath[] = "/tmp/corvane-log-err-XXXXXX";
    int out = ::mkstemp(outPath);
    int err = ::mkstemp(errPath);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    // The descriptors are redirected in a child so that the test runner keeps its own output. The
    // child leaves through _exit, which doesn't flush stdio buffers copied from the parent;
    // otherwise pending test output could land in the file that must stay empty.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        Logger("net.halberk.corvane", "terminal").error("session {} ended", 7);
        ::_exit(0);
    }
    int status = 0;
    // Waiting for the child to end means its writes are in the files before they are read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out);
    ::close(err);
    std::string written = logFileContents(outPath);
    std::string errors = logFileContents(errPath);
    ::unlink(outPath);
    ::unlink(errPath);

    EXPECT_EQ(written, "");
    // The struct keyword is required because stat also names a function. The check of standard
    // output comes before the skip, so it holds with or without a journal.
    struct stat journal {};
    if (::stat("/run/systemd/journal/socket", &journal) == 0)
        GTEST_SKIP() << "entries go to the journal here";
    EXPECT_NE(errors.find(" error net.halberk.corvane[terminal]: session 7 ended\n"),
              std::string::npos)
        << errors;
}

// A datagram socket bound in a folder of its own, standing where the journal's socket would.
class JournalSocket {
  public:
    JournalSocket() {
        char pattern[] = "/tmp/corvane-journal-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        path_ = folder_ / "socket";
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path is 34 characters long with its terminator still to come, well within sun_path.
        std::strcpy(address.sun_path, path_.c_str());
        // The outcome is stored because ASSERT macros can't be used in a constructor; tests check
        // bound() before they send.
        bound_ = ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~JournalSocket() {
        ::close(socket_);
        // With an error_code, remove_all reports failure there instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    bool bound() const { return bound_; }
    const std::filesystem::path& path() const { return path_; }

    // Whoever receives a passedFile owns it and has to close it.
    struct Received {
        std::string bytes;
        int passedFile = -1;  // a descriptor that came along, or -1
    };
    // The next datagram, without waiting (the sender has sent it before this is called).
    Received next() const {
        // Larger than the 3 MiB message used below, so that even if it came as a plain datagram it
        // wouldn't be cut short.
        std::string buffer(4 * 1024 * 1024, '\0');
        iovec vector{buffer.data(), buffer.size()};
        // The control macros read cmsghdr structures in place, hence the alignment. There is room
        // for one descriptor.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(socket_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        Received received;
        // With nothing queued the result is empty bytes and -1. A datagram of length 0 is no error
        // and goes on, since it may still carry a descriptor.
        if (count < 0) return received;
        buffer.resize(static_cast<std::size_t>(count));
        received.bytes = std::move(buffer);
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header))
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&received.passedFile, CMSG_DATA(header), sizeof(int));
        return received;
    }

  private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
    int socket_ = -1;
    bool bound_ = false;
};

TEST(JournalTest, EntriesGoAsNativeDatagramsWithTheirFields) {
    const std::string identifier =
        std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name;
    struct Case {
        Entry entry;
        std::string datagram;
    };
    // Priorities are syslog's, where a lower number is graver: debug 7, info 6, notice 5, error 3,
    // fault 2. In the case with two lines, "two\nlines" has 9 bytes, so the field takes 8 for the
    // name and newline, 8 for the length, 9 for the value and 1 for the last newline: 26. That
    // count is passed explicitly because the zero bytes would otherwise end the string early.
    const Case cases[] = {
        {{Level::debug, "net.halberk.corvane", "terminal", "created session 7"},
         "MESSAGE=created session 7\nPRIORITY=7\nSUBSYSTEM=net.halberk.corvane\n"
         "CATEGORY=terminal\n" +
             identifier + "\n"},
        {{Level::fault, "net.halberk.corvane.host", "adoption", "a=b stays whole"},
         "MESSAGE=a=b stays whole\nPRIORITY=2\nSUBSYSTEM=net.halberk.corvane.host\n"
         "CATEGORY=adoption\n" +
             identifier + "\n"},
        // A value over several lines goes as its length, 64-bit little-endian, then its bytes.
        {{Level::error, "s", "c", "two\nlines"},
         std::string("MESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\n", 26) +
             "PRIORITY=3\nSUBSYSTEM=s\nCATEGORY=c\n" + identifier + "\n"},
        {{Level::info, "s", "c", ""},
         "MESSAGE=\nPRIORITY=6\nSUBSYSTEM=s\nCATEGORY=c\n" + identifier + "\n"},
        {{Level::notice, "s", "c", "n"},
         "MESSAGE=n\nPRIORITY=5\nSUBSYSTEM=s\nCATEGORY=c\n" + identifier + "\n"},
    };
    JournalSocket journal;
    ASSERT_TRUE(journal.bound());
    for (const Case& item : cases) {
        SCOPED_TRACE(item.entry.message);
        // Each datagram is read before the next is sent, so a mismatch can't shift into later
        // cases.
        ASSERT_TRUE(sendToJournal(journal.path(), journalFields(item.entry)));
        const JournalSocket::Received received = journal.next();
        EXPECT_EQ(received.bytes, item.datagram);
        EXPECT_EQ(received.passedFile, -1);
    }
}

// An entry larger than one datagram may be travels as a sealed memory file of the same bytes.
TEST(JournalTest, AnEntryTooLargeForADatagramGoesAsASealedFile) {
    JournalSocket journal;
    ASSERT_TRUE(journal.bound());
    const std::string message(3 * 1024 * 1024, 'x');
    ASSERT_TRUE(sendToJournal(journal.path(), {{"MESSAGE", message}, {"PRIORITY", "6"}}));
    const JournalSocket::Received received = journal.next();
    // The datagram itself is empty; the entry is reached through the descriptor alone.
    EXPECT_EQ(received.bytes, "");
    ASSERT_GE(received.passedFile, 0);
    const int seals = ::fcntl(received.passedFile, F_GET_SEALS);
    // Masking lets further seals be present without failing the test. F_SEAL_SEAL means that the
    // set can't be changed any more.
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    std::string contents;
    char buffer[65536];
    // pread takes its own offset, the bytes gathered so far, because a passed descriptor shares
    // its file position with the sender's, which may stand at the end after writing.
    for (ssize_t count; (count = ::pread(received.passedFile, buffer, sizeof buffer,
                                         static_cast<off_t>(contents.size()))) > 0;)
        contents.append(buffer, static_cast<std::size_t>(count));
    ::close(received.passedFile);
    EXPECT_EQ(contents, "MESSAGE=" + message + "\nPRIORITY=6\n");
}

// Nothing listening, or no socket at all: the caller writes the entry to standard error instead.
TEST(JournalTest, NoJournalListeningIsAFailureToSend) {
    std::filesystem::path gone;
    {
        JournalSocket journal;
        // The path is kept past the block, whose end closes the socket and deletes its folder.
        gone = journal.path();
    }
    EXPECT_FALSE(sendToJournal(gone, {{"MESSAGE", "m"}}));
    // These 205 characters don't fit in sun_path, so the send must fail rather than use a
    // shortened path.
    EXPECT_FALSE(sendToJournal("/tmp/" + std::string(200, 'a'), {{"MESSAGE", "m"}}));
}

}  // namespace
}  // namespace corvane::log
