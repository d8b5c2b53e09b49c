/*
 * Drives the writing and quarantining of session records through the test access class, then
 * checks the result on the real file system. The persist tests add a runtime, write it and read
 * the JSON back, comparing it with what memory holds and checking the file mode. Waiters are
 * futures that progress when the test executor runs, so runReady comes before and after the write
 * under test. The quarantine tests work from a folder alone, with no runtime added, and look for
 * it under Terminals/Damaged afterwards. One test forks and kills its child to show what a write
 * leaves behind when the process dies.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <string>

#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

using namespace std::chrono_literals;
using RecordSessions = TerminalSessionsTestAccess;

// Uses lstat so that a symlink put in place of the record would be judged itself, not its target.
// The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// also fails if one of those is set. When lstat fails, the zeroed status makes this return 0.
mode_t recordFileMode(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Builds a receipt that differs from others in its random ids and in the two values a test picks.
// The receipt id serves as the key in the runtime's map, so a fresh one each time keeps entries
// from replacing each other.
StoredReceipt storedReceiptOf(TerminalReceipt::State state, double recordedAt) {
    StoredReceipt stored;
    stored.epoch = Uuid::random().text();
    stored.lease = Uuid::random().text();
    stored.digest = Bytes(32, 1);
    stored.receipt.id = Uuid::random().text();
    stored.receipt.state = state;
    stored.action = TerminalCommand::Action::input;
    stored.recordedAt = ReferenceDate{recordedAt};
    return stored;
}

// Binds a Unix socket at `path` and closes it, leaving the socket file behind.
void leaveSocketFile(const std::string& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    // string::copy adds no terminator. The value-initialised address supplies it, and the strict
    // size check above leaves room for at least one zero byte.
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(descriptor);
}

TEST(SessionRecordsTest, PersistWritesThePrivateRecordAndWakesTheOwnersWatchers) {
    RecordSessions sessions;
    auto& runtime = sessions.addRuntime(RecordSessions::sessionRecord());
    runtime.session.name = "Build";
    std::future<void> watcher = sessions.waitForChange(runtime.session.id, 1h);
    // Lets the waiter start before the write, so that the persist below is what has to complete
    // it. The one-hour limit keeps a timeout from being mistaken for a wake.
    sessions.test.runReady();

    sessions.persist(runtime);
    sessions.test.runReady();

    const auto file = sessions.sessionFolder(runtime.session.id) / "session.json";
    EXPECT_EQ(TerminalFiles::read<TerminalSession>(file, TerminalFiles::sessionRecordLimit),
              runtime.session);
    EXPECT_EQ(recordFileMode(file), 0600u);
    EXPECT_EQ(watcher.wait_for(0s), std::future_status::ready);
}

TEST(SessionRecordsTest, AFailedPersistWakesNobody) {
    RecordSessions sessions;
    auto& runtime = sessions.addRuntime(RecordSessions::sessionRecord());
    const auto file = sessions.sessionFolder(runtime.session.id) / "session.json";
    // A directory under the record's name makes the write fail even for root, whom file modes
    // would not stop.
    std::filesystem::create_directory(file);  // a folder where the record belongs
    std::future<void> watcher = sessions.waitForChange(runtime.session.id, 1h);
    sessions.test.runReady();

    EXPECT_ANY_THROW(sessions.persist(runtime));
    sessions.test.runReady();
    EXPECT_NE(watcher.wait_for(0s), std::future_status::ready);

    // Joined to the Terminals folder, this id would resolve to "escape" directly under the
    // fixture's folder, which is where the last check looks.
    runtime.session.id = "../escape";
    EXPECT_THROW(sessions.persist(runtime), TerminalFailure);
    EXPECT_FALSE(std::filesystem::exists(sessions.folder / "escape"));
}

TEST(SessionRecordsTest, ReceiptsArePrunedToTheNewestResolvedOnesBeforeTheyAreWritten) {
    RecordSessions sessions;
    auto& runtime = sessions.addRuntime(RecordSessions::sessionRecord());
    std::string oldest;
    // The times run from 1000 to 1200, so index 0 is the oldest delivered receipt and the one that
    // must go.
    for (int index = 0; index < 201; ++index) {
        StoredReceipt stored = storedReceiptOf(TerminalReceipt::State::delivered, 1000 + index);
        if (index == 0) oldest = stored.receipt.id;
        runtime.receipts[stored.receipt.id] = stored;
    }
    // Times 1 and 2 make these older than all the delivered ones. Pruning by age alone would drop
    // them first, so their survival shows that unresolved receipts are exempt.
    const StoredReceipt pending = storedReceiptOf(TerminalReceipt::State::pending, 1);
    const StoredReceipt unknown = storedReceiptOf(TerminalReceipt::State::unknown, 2);
    runtime.receipts[pending.receipt.id] = pending;
    runtime.receipts[unknown.receipt.id] = unknown;

    sessions.persistReceipts(runtime);

    // 203 went in: 201 delivered, one pending and one unknown. The 200 newest delivered ones stay
    // beside the two unresolved, which makes 202.
    EXPECT_EQ(runtime.receipts.size(), 202u);
    EXPECT_FALSE(runtime.receipts.contains(oldest));
    EXPECT_TRUE(runtime.receipts.contains(pending.receipt.id));
    EXPECT_TRUE(runtime.receipts.contains(unknown.receipt.id));
    const auto file = sessions.sessionFolder(runtime.session.id) / "receipts.json";
    // Pruning changes the runtime's own map as well as the file, so the two must be equal.
    EXPECT_EQ(TerminalFiles::read<StoredReceipts>(file, TerminalFiles::receiptsLimit),
              runtime.receipts);
    EXPECT_EQ(recordFileMode(file), 0600u);
}

TEST(SessionRecordsTest, WrittenReceiptsOutliveTheServiceDyingAtOnce) {
    // A receipt stored before typing must be found by the next service even when this one is
    // killed right after the write, before the disk sync that follows on another thread.
    RecordSessions sessions;
    auto& runtime = sessions.addRuntime(RecordSessions::sessionRecord());
    const StoredReceipt delivered = storedReceiptOf(TerminalReceipt::State::delivered, 1000);
    runtime.receipts[delivered.receipt.id] = delivered;
    sessions.persistReceipts(runtime);
    const StoredReceipt pending = storedReceiptOf(TerminalReceipt::State::pending, 1001);
    // From here the pending receipt is in memory only. The parent does not persist again, so
    // finding it in the file proves that the child wrote it.
    runtime.receipts[pending.receipt.id] = pending;
    // The first write's sync runs on a pool thread; the child of a fork taken while that thread
    // holds a lock would wait for it for ever, so the fork waits until the pool is done.
    TerminalFiles::awaitLaterSyncs();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);  // a safety net: a child stuck here dies and the file check fails
        // An exception must not unwind into the child's copy of the test runner. _exit ends the
        // child without running destructors or exit handlers that belong to the parent.
        try {
            sessions.persistReceipts(runtime);
        } catch (...) {
            ::_exit(1);
        }
        ::raise(SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only death by SIGKILL means the write returned. A throw exits with 1, and a stuck child dies
    // of SIGALRM, so both stop the test here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    const auto file = sessions.sessionFolder(runtime.session.id) / "receipts.json";
    const auto read = TerminalFiles::read<StoredReceipts>(file, TerminalFiles::receiptsLimit);
    EXPECT_EQ(read, runtime.receipts);
    EXPECT_EQ(read.at(pending.receipt.id).receipt.state, TerminalReceipt::State::pending);
    TerminalFiles::awaitLaterSyncs();
}

TEST(SessionRecordsTest, QuarantineStopsTheServerAndMovesTheFolder) {
    RecordSessions sessions;
    const TerminalSession session = RecordSessions::sessionRecord();
    const auto folder = sessions.sessionFolder(session.id);
    TerminalFiles::directory(folder);
    const std::string socket = TerminalFiles::tmuxSocketPath(session.id, sessions.service->root());
    testing::TmuxServer environment;
    process::RunOptions options;
    options.environment = environment.environmentEntries();
    // The empty configuration keeps the machine's own tmux settings out, and -d lets the server
    // start without a terminal. The long sleep keeps the session alive, so only the quarantine can
    // end it.
    ASSERT_TRUE(process::run({testing::tmuxProgram, "-S", socket, "-f", "/dev/null", "new-session",
                              "-d", "-s", session.tmuxName(), "sleep 3600"},
                             options)
                    .status.succeeded());
    ASSERT_TRUE(std::filesystem::exists(socket));

    sessions.quarantineUnreadable(folder);

    EXPECT_FALSE(std::filesystem::exists(folder));
    const auto moved = sessions.folder / "Terminals" / "Damaged" / session.id;
    EXPECT_TRUE(std::filesystem::is_directory(moved));
    EXPECT_FALSE(std::filesystem::exists(moved / "tmux.sock"));
    EXPECT_FALSE(process::run({testing::tmuxProgram, "-S", socket, "has-session"}, options)
                     .status.succeeded());
}

TEST(SessionRecordsTest, QuarantineOfAFolderThatNamesNoSessionOnlyMovesIt) {
    RecordSessions sessions;
    const auto root = sessions.folder / "Terminals";
    const auto folder = root / "not-a-session";
    TerminalFiles::directory(folder);
    leaveSocketFile((folder / "tmux.sock").string());

    sessions.quarantineUnreadable(folder);
    EXPECT_TRUE(std::filesystem::exists(root / "Damaged" / "not-a-session" / "tmux.sock"))
        << "no tmux is asked and nothing inside is removed";

    // A later folder of that name stays where it is.
    TerminalFiles::directory(folder);
    // Damaged already holds a folder of this name from the first call, and that earlier one must
    // not be replaced or merged into.
    sessions.quarantineUnreadable(folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(SessionRecordsTest, QuarantineLeavesASocketOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs root";
    RecordSessions sessions;
    const TerminalSession session = RecordSessions::sessionRecord();
    const auto folder = sessions.sessionFolder(session.id);
    TerminalFiles::directory(folder);
    const auto elsewhere = sessions.folder / "elsewhere.sock";
    leaveSocketFile(elsewhere.string());
    constexpr uid_t nobody = 65534;
    ASSERT_EQ(::chown(elsewhere.c_str(), nobody, nobody), 0);
    const std::string socket = TerminalFiles::tmuxSocketPath(session.id, sessions.service->root());
    // A rename keeps the owner, so the session's socket path now holds a socket that belongs to a
    // user other than the one running the test.
    std::filesystem::rename(elsewhere, socket);

    sessions.quarantineUnreadable(folder);

    // The socket moves along with its folder, whereas the quarantine of a session with the user's
    // own server leaves no tmux.sock behind.
    EXPECT_TRUE(std::filesystem::exists(sessions.folder / "Terminals" / "Damaged" / session.id /
                                        "tmux.sock"));
}

}  // namespace
}  // namespace corvane::terminal
