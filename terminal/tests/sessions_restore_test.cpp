// Restore of stored sessions on the first setEnabled after construction or shutdown, against real
// tmux servers the service created, and against session folders written by the test.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "../../platform/tests/support/resident_memory.hpp"
#include "corvane/platform/heap.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/tmux_pane_replies.hpp"
#include "mixed_output.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Sessions = TerminalSessionsTestAccess;

std::string reloadOutcomeText(const TerminalHelperReloadOutcome& outcome) {
    using O = TerminalHelperReloadOutcome;
    if (auto* skipped = std::get_if<O::Skipped>(&outcome.outcome))
        return "skipped: " + skipped->reason;
    if (auto* failed = std::get_if<O::Failed>(&outcome.outcome))
        return "failed: " + failed->sentence;
    return "reloaded";
}

std::string restoreAskTmux(const std::string& socket, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {testing::tmuxProgram, "-S", socket});
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    process::RunResult result = process::run(arguments, options);
    return std::string(result.output.begin(), result.output.end());
}

void restoreWriteFile(const fs::path& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// While it lives, the calling thread (the one that drives the test executor) is subject to file
// permissions even as root: its effective capabilities lose the two that override them. Child
// processes and other threads keep theirs.
struct WithoutPermissionOverride {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3]{};

    WithoutPermissionOverride() {
        if (::syscall(SYS_capget, &header, saved) != 0)
            throw std::system_error(errno, std::system_category(), "capget");
        __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
        std::copy(std::begin(saved), std::end(saved), std::begin(reduced));
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &header, reduced) != 0)
            throw std::system_error(errno, std::system_category(), "capset");
    }
    ~WithoutPermissionOverride() { ::syscall(SYS_capset, &header, saved); }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
};

struct RestoredSessions : ::testing::Test {
    Sessions access;
    std::vector<std::string> sockets;
    fs::path root = access.folder / "Terminals";

    RestoredSessions() { access.turnOnAndRestore(); }
    ~RestoredSessions() override {
        for (const std::string& socket : sockets)
            restoreAskTmux(socket, {"kill-server"});
    }

    std::string create() {
        const std::string id = Uuid::random().text();
        sockets.push_back(TerminalFiles::shortTmuxSocketPath(id, access.service->root()));
        TerminalCommand command(TerminalCommand::Action::create);
        command.provider = TerminalProvider::shell;
        command.size = TerminalSize{80, 24};
        command.directory = "/";
        access.create(std::move(command), "owner-a", id);
        return id;
    }
    std::string tmux(const std::string& id, std::vector<std::string> arguments) {
        return restoreAskTmux(TerminalFiles::tmuxSocketPath(id, root), std::move(arguments));
    }
    void type(const std::string& id, const std::string& keys, const std::string& shown) {
        const std::string name = access.runtime(id)->session.tmuxName();
        tmux(id, {"send-keys", "-t", name, keys, "Enter"});
        access.driveUntil([&] {
            return access.runtime(id)->journal->emulator().text().find(shown) != std::string::npos;
        });
    }
    // Types `text` through the service under `lease`, expects it delivered, and returns the
    // request's id.
    std::string typeThroughService(const std::string& id, const std::string& lease,
                                   std::string_view text) {
        TerminalCommand key(TerminalCommand::Action::input, id);
        key.requestID = Uuid::random().text();
        key.epoch = access.runtime(id)->session.epoch;
        key.lease = lease;
        key.data = Bytes(text.begin(), text.end());
        const TerminalReply reply = access.handle(key);
        EXPECT_TRUE(reply.receipt && reply.receipt->state == TerminalReceipt::State::delivered)
            << reply.error.value_or("");
        return *key.requestID;
    }
    void restart() {
        access.drive(access.service->shutdown());
        EXPECT_EQ(access.runtimeCount(), 0u);
        access.turnOnAndRestore();
    }
    // A stored session folder of the test's own making.
    fs::path storedFolder(const TerminalSession& session) {
        const fs::path folder = root / session.id;
        TerminalFiles::directory(folder);
        TerminalFiles::write(session, folder / "session.json");
        return folder;
    }
};

// The restores of a full scrollback take many seconds each: suites of their own, so that CTest
// runs them beside the other restore tests and each other.
struct RestoredFullTerminal : RestoredSessions {};
struct RestoredLongScrollback : RestoredSessions {};

TEST_F(RestoredSessions, ALiveSessionComesBackAttachedInANewEpochWithItsScreen) {
    const std::string id = create();
    type(id, "echo be''fore-restart", "before-restart");
    // Bracketed paste is on in the pane; tmux 3.3a does not report it.
    type(id, "printf '\\033[?2004h'; echo pas''te-on", "paste-on");
    const std::string epoch = access.runtime(id)->session.epoch;
    const std::uint64_t generation = access.collectorGeneration();
    const Uuid oldCollector = access.runtime(id)->collectorID;

    restart();
    auto* runtime = access.runtime(id);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->session.state, TerminalSession::State::running);
    EXPECT_NE(runtime->session.epoch, epoch);
    EXPECT_FALSE(fs::exists(root / id / epoch));
    EXPECT_TRUE(runtime->session.historyGap);
    EXPECT_EQ(runtime->session.failure, std::string(TerminalSessions::serviceRestarted));
    EXPECT_FALSE(runtime->fromEarlierHelper);
    EXPECT_EQ(access.drive(access.service->sessionCounts()), (TerminalSessionCounts{1, 0}));
    const auto& events = runtime->journal->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, TerminalEvent::Kind::gap);
    EXPECT_EQ(events[1].kind, TerminalEvent::Kind::output);
    EXPECT_NE(runtime->journal->emulator().text().find("before-restart"), std::string::npos);
    EXPECT_TRUE(runtime->journal->emulator().terminal().bracketedPasteMode);
    EXPECT_TRUE(fs::exists(root / id / runtime->session.epoch / "checkpoint.json"));

    // Output of the collector from before the shutdown is dropped.
    const std::uint64_t position = runtime->session.position;
    access.receivedAs(*runtime, asBytes(std::string_view("stale")), generation, oldCollector);
    EXPECT_EQ(runtime->session.position, position);
    // The new collector carries the session on.
    type(id, "echo af''ter-restart", "after-restart");

    // A paste is still bracketed: the pane's program sees the opening sequence before the text.
    type(id, "cat -v", "cat -v");
    TerminalCommand paste(TerminalCommand::Action::input, id);
    paste.requestID = Uuid::random().text();
    paste.epoch = runtime->session.epoch;
    paste.lease = access.handle(TerminalCommand(TerminalCommand::Action::attach, id)).lease;
    paste.data = Bytes{'p', 'a', 's', 't', 'e', 'd', '\n'};
    paste.paste = true;
    const TerminalReply pasted = access.handle(paste);
    ASSERT_TRUE(pasted.receipt) << pasted.error.value_or("");
    EXPECT_EQ(pasted.receipt->state, TerminalReceipt::State::delivered);
    access.driveUntil([&] {
        return runtime->journal->emulator().text().find("^[[200~pasted") != std::string::npos;
    });
}

// A terminal whose scrollback is full, read whole by two phones at once and then restored by the
// next service, holds no more than a terminal's share of memory: 55 MB above the service without
// it, as the heap counts what the service uses, and, where the C library's allocator runs, as the
// system counts what the process keeps once its heap has been quiet.
TEST_F(RestoredFullTerminal, AFullTerminalReadByTwoPhonesAtOnceIsRestoredWithinItsShareOfMemory) {
    constexpr std::size_t share = 55'000'000;
    heap::returnFreedMemoryWhenQuiet();
    const std::size_t idleHeap = heap::bytesInUse();
    const std::size_t idleResident = testing_support::residentBytes();
    const std::string id = create();
    const fs::path printed = access.folder / "printed.txt";
    restoreWriteFile(printed, testing::mixedOutput(2'000'000));
    type(id, "stty -opost; cat '" + printed.string() + "'; echo fi''lled", "filled");
    const auto& history = access.runtime(id)->journal->emulator();
    ASSERT_EQ(history.historyRowCount(), history.terminal().options().scrollback);

    const auto readWhole = [&]() -> asio::awaitable<void> {
        TerminalCommand first(TerminalCommand::Action::read, id);
        first.position = 0;
        TerminalReply reply = co_await access.service->handle(first, "owner-a");
        EXPECT_TRUE(reply.checkpoint) << reply.error.value_or("");
        if (!reply.checkpoint) co_return;
        for (auto offset = static_cast<std::int64_t>(reply.checkpoint->size());
             reply.checkpoint && offset < reply.checkpointBytes.value_or(0);
             offset += static_cast<std::int64_t>(reply.checkpoint->size())) {
            TerminalCommand next(TerminalCommand::Action::read, id);
            next.position = reply.checkpointPosition;
            next.checkpointOffset = offset;
            reply = co_await access.service->handle(next, "owner-a");
            EXPECT_TRUE(reply.checkpoint) << reply.error.value_or("");
        }
    };
    std::future<void> firstPhone = access.spawn(readWhole());
    std::future<void> secondPhone = access.spawn(readWhole());
    testing::driveUntilReady(access.test, firstPhone);
    testing::driveUntilReady(access.test, secondPhone);

    restart();
    ASSERT_NE(access.runtime(id), nullptr);
    EXPECT_EQ(access.runtime(id)->session.state, TerminalSession::State::running);
    EXPECT_LE(heap::bytesInUse(), idleHeap + share);
    if (testing_support::sanitizerAllocator) return;
    // Given back within a few quiet times, however loaded the machine.
    const auto giveUp = std::chrono::steady_clock::now() + 20 * heap::quietTime;
    while (testing_support::residentBytes() > idleResident + share &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(heap::quietTime / 10);
    EXPECT_LE(testing_support::residentBytes(), idleResident + share);
}

// The records typing changes are written a moment after the reply. Without a crash they are on
// disk once that moment has passed. A kill before it leaves the receipt stored pending, as it was
// before the first byte was typed: the next service holds it as unknown and the session runs on.
// The pending receipt of the second input stands in the receipts journal alone.
TEST_F(RestoredSessions,
       RecordsChangedByTypingAreWrittenLaterAndACrashBeforeLeavesTheReceiptUnknown) {
    using State = TerminalReceipt::State;
    const std::string id = create();
    const std::string lease =
        access.handle(TerminalCommand(TerminalCommand::Action::attach, id)).lease.value_or("");
    const fs::path receiptsFile = root / id / "receipts.json";
    const fs::path journalFile = root / id / receiptsJournalFileName;
    const fs::path recordFile = root / id / "session.json";
    const auto storedState = [&](const std::string& requestID) {
        return readStoredReceipts(root / id).at(requestID).receipt.state;
    };
    const auto typed = [&](std::string_view text) { return typeThroughService(id, lease, text); };

    const std::string first = typed("echo fi''rst\r");
    access.driveUntil([&] {
        return access.runtime(id)->journal->emulator().text().find("first") != std::string::npos;
    });
    EXPECT_EQ(storedState(first), State::pending);
    access.test.advance(TerminalSessions::recordFlushDelay);
    access.test.runReady();
    EXPECT_EQ(storedState(first), State::delivered);

    const std::string second = typed("echo sec''ond\r");
    access.driveUntil([&] {
        return access.runtime(id)->journal->emulator().text().find("second") != std::string::npos;
    });
    // The folder's records as a kill at this moment leaves them.
    std::ostringstream receiptsAtKill, journalAtKill, recordAtKill;
    receiptsAtKill << std::ifstream(receiptsFile, std::ios::binary).rdbuf();
    journalAtKill << std::ifstream(journalFile, std::ios::binary).rdbuf();
    recordAtKill << std::ifstream(recordFile, std::ios::binary).rdbuf();
    EXPECT_EQ(storedState(second), State::pending);
    EXPECT_FALSE(json::decode<StoredReceipts>(receiptsAtKill.str()).contains(second));

    access.drive(access.service->shutdown());
    EXPECT_EQ(storedState(second), State::delivered);  // a shutdown writes what is due
    restoreWriteFile(receiptsFile, receiptsAtKill.str());
    restoreWriteFile(journalFile, journalAtKill.str());
    restoreWriteFile(recordFile, recordAtKill.str());
    access.turnOnAndRestore();

    auto* runtime = access.runtime(id);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->session.state, TerminalSession::State::running);
    ASSERT_TRUE(runtime->receipts.contains(first) && runtime->receipts.contains(second));
    EXPECT_EQ(runtime->receipts.at(first).receipt.state, State::delivered);
    EXPECT_EQ(runtime->receipts.at(second).receipt.state, State::unknown);
    EXPECT_NE(runtime->journal->emulator().text().find("second"), std::string::npos);
}

// The receipts journal grows by the receipts that change, and the flush after it passes its
// compaction size writes the receipts whole and empties it. At every step the folder reads back
// as the receipts the service holds, pruned alike; a receipts file alone, as an earlier service
// left it, is read without a journal.
TEST_F(RestoredSessions, TheReceiptsJournalReadsBackAsTheHeldReceiptsBeforeAndAfterCompaction) {
    using State = TerminalReceipt::State;
    const std::string id = create();
    const std::string lease =
        access.handle(TerminalCommand(TerminalCommand::Action::attach, id)).lease.value_or("");
    auto* runtime = access.runtime(id);
    const fs::path folder = root / id;
    const fs::path journalFile = folder / receiptsJournalFileName;
    const auto typed = [&](std::string_view text) { return typeThroughService(id, lease, text); };
    const auto flushed = [&] {
        access.test.advance(TerminalSessions::recordFlushDelay);
        access.test.runReady();
    };

    const std::string first = typed("x");
    flushed();
    EXPECT_EQ(readStoredReceipts(folder), runtime->receipts);
    EXPECT_EQ(readStoredReceipts(folder).at(first).receipt.state, State::delivered);

    // Three hundred resolved receipts older than the first, journalled one by one: together they
    // pass the limit of resolved receipts kept, so the oldest go.
    const double firstAt = runtime->receipts.at(first).recordedAt->secondsSinceReference;
    for (int n = 0; n < 300; ++n) {
        StoredReceipt stored;
        stored.epoch = runtime->session.epoch;
        stored.lease = lease;
        stored.digest = Bytes(32, static_cast<std::uint8_t>(n));
        const std::string requestID = Uuid::random().text();
        stored.receipt = TerminalReceipt{requestID, State::delivered, {}};
        stored.recordedAt = ReferenceDate{firstAt - 1000.0 + n};
        runtime->receipts[requestID] = stored;
        runtime->changedReceipts.insert(requestID);
        access.journalReceipts(*runtime);
    }
    const auto journalBytes = fs::file_size(journalFile);
    ASSERT_GE(journalBytes, TerminalSessions::receiptsJournalCompactionBytes);
    EXPECT_EQ(readStoredReceipts(folder), runtime->receipts);

    const std::string second = typed("y");
    EXPECT_GT(fs::file_size(journalFile), journalBytes);  // the pending receipt is appended
    EXPECT_EQ(readStoredReceipts(folder).at(second).receipt.state, State::pending);
    flushed();
    EXPECT_EQ(
        TerminalFiles::read<StoredReceipts>(folder / "receipts.json", TerminalFiles::receiptsLimit),
        runtime->receipts);
    EXPECT_EQ(fs::file_size(journalFile),
              receiptsJournalHeader(
                  TerminalFiles::readData(folder / "receipts.json", TerminalFiles::receiptsLimit))
                  .size());
    EXPECT_EQ(readStoredReceipts(folder), runtime->receipts);
    EXPECT_EQ(readStoredReceipts(folder).at(second).receipt.state, State::delivered);

    // Without a journal the receipts file is read alone.
    fs::remove(journalFile);
    EXPECT_EQ(readStoredReceipts(folder), runtime->receipts);
}

TEST_F(RestoredSessions, AnotherLaunchOrAServerGoneWhileAwayIsShown) {
    const std::string earlier = create();
    const std::string ended = create();
    TerminalHelperLaunch other = TerminalHelperLaunch::current();
    other.launch = Uuid::random().text();
    TerminalFiles::write(other, root / earlier / "helper.json");
    const testing::ProcessEnd endedServer(
        tmux(ended,
             {"display-message", "-p", "-t", access.runtime(ended)->session.tmuxName(), "#{pid}"}));
    access.drive(access.service->shutdown());
    tmux(ended, {"kill-server"});
    endedServer.wait();
    access.turnOnAndRestore();

    EXPECT_TRUE(access.runtime(earlier)->fromEarlierHelper);
    EXPECT_EQ(access.runtime(earlier)->session.failure,
              std::string(TerminalSessions::earlierHelperNotice));
    EXPECT_EQ(access.drive(access.service->sessionCounts()), (TerminalSessionCounts{1, 1}));
    EXPECT_EQ(access.drive(access.service->sessionsFromEarlierHelper()),
              (std::vector<std::string>{earlier}));
    auto* gone = access.runtime(ended);
    EXPECT_EQ(gone->session.state, TerminalSession::State::exited);
    EXPECT_EQ(gone->session.failure, std::string(TerminalSessions::previousProcessEnded));
    EXPECT_FALSE(gone->session.controller);
    // Closing sends the control client SIGTERM; under load it may take a moment to end.
    access.driveUntil([&] { return !access.drive(gone->client->isRunning()); });
    EXPECT_EQ(TerminalFiles::read<TerminalSession>(root / ended / "session.json", 1 << 20).state,
              TerminalSession::State::exited);
}

TEST_F(RestoredSessions, FoldersAreRestoredIgnoredQuarantinedOrSkipped) {
    access.drive(access.service->shutdown());
    TerminalFiles::directory(root / "Damaged");
    restoreWriteFile(root / "access-settings.json", "{}");
    const std::string lower = [] {
        std::string text = Uuid::random().text();
        for (char& character : text)
            character = static_cast<char>(std::tolower(character));
        return text;
    }();
    fs::create_directory(root / lower);

    const TerminalSession valid = Sessions::sessionRecord();
    storedFolder(valid);
    TerminalSession exited = Sessions::sessionRecord();
    exited.state = TerminalSession::State::exited;
    storedFolder(exited);
    StoredReceipts receipts;
    receipts["R"].receipt = TerminalReceipt{"R", TerminalReceipt::State::pending, {}};
    TerminalFiles::write(receipts, root / exited.id / "receipts.json");

    std::vector<std::string> quarantined;
    const auto damaged = [&](std::function<void(const fs::path&)> make) {
        const TerminalSession session = Sessions::sessionRecord();
        const fs::path folder = root / session.id;
        fs::create_directory(folder);
        make(folder);
        quarantined.push_back(session.id);
    };
    damaged([](const fs::path&) {});  // no session.json
    damaged([](const fs::path& folder) {
        std::string big = json::encode(Sessions::sessionRecord());
        big.resize(TerminalFiles::sessionRecordLimit + 1, ' ');
        restoreWriteFile(folder / "session.json", big);
    });
    damaged([&](const fs::path& folder) {
        fs::create_symlink(root / valid.id / "session.json", folder / "session.json");
    });
    damaged([](const fs::path& folder) {
        TerminalFiles::write(Sessions::sessionRecord(), folder / "session.json");  // another id
    });
    damaged([](const fs::path& folder) { restoreWriteFile(folder / "session.json", "{"); });

    access.turnOnAndRestore();

    EXPECT_TRUE(fs::exists(root / lower));
    EXPECT_TRUE(fs::exists(root / "access-settings.json"));
    for (const std::string& id : quarantined) {
        EXPECT_FALSE(fs::exists(root / id)) << id;
        EXPECT_TRUE(fs::exists(root / "Damaged" / id)) << id;
        EXPECT_EQ(access.runtime(id), nullptr);
    }
    // A live record without a server ends; an exited one is listed with its receipts unknown,
    // the file still saying pending.
    ASSERT_NE(access.runtime(valid.id), nullptr);
    EXPECT_EQ(access.runtime(valid.id)->session.state, TerminalSession::State::exited);
    ASSERT_NE(access.runtime(exited.id), nullptr);
    EXPECT_EQ(access.runtime(exited.id)->receipts.at("R").receipt.state,
              TerminalReceipt::State::unknown);
    EXPECT_EQ(TerminalFiles::read<StoredReceipts>(root / exited.id / "receipts.json", 1 << 20)
                  .at("R")
                  .receipt.state,
              TerminalReceipt::State::pending);
    EXPECT_EQ(access.runtimeCount(), 2u);
}

// A record that cannot be read for want of permission says nothing about the folder: restore
// leaves it where it is this time (quarantine would end its server) and takes it up once it can
// be read.
TEST_F(RestoredSessions, AFolderDeniedByPermissionsIsSkippedAndRestoredLater) {
    access.drive(access.service->shutdown());
    struct Denied {
        std::string id;
        fs::path entry;  // whose mode denies the read
        fs::perms deniedMode;
        fs::perms usualMode;
    };
    std::vector<Denied> denied;
    for (const bool folderDenied : {false, true}) {
        TerminalSession session = Sessions::sessionRecord();
        session.state = TerminalSession::State::exited;
        const fs::path folder = storedFolder(session);
        // An unreadable record, or a folder that can be changed but not searched.
        if (folderDenied)
            denied.push_back({session.id, folder, fs::perms::owner_read | fs::perms::owner_write,
                              fs::perms::owner_all});
        else
            denied.push_back({session.id, folder / "session.json", fs::perms::none,
                              fs::perms::owner_read | fs::perms::owner_write});
    }
    {
        const WithoutPermissionOverride guard;
        for (const Denied& entry : denied) {
            fs::permissions(entry.entry, entry.deniedMode);
            const fs::path record = root / entry.id / "session.json";
            ASSERT_LT(::open(record.c_str(), O_RDONLY | O_CLOEXEC), 0) << record;
            ASSERT_EQ(errno, EACCES) << record;
        }
        access.turnOnAndRestore();
        std::error_code moved;  // by a restore that quarantined the folder
        for (const Denied& entry : denied)
            fs::permissions(entry.entry, entry.usualMode, moved);
    }
    for (const Denied& entry : denied) {
        EXPECT_EQ(access.runtime(entry.id), nullptr) << entry.entry;
        EXPECT_TRUE(fs::exists(root / entry.id / "session.json")) << entry.entry;
        EXPECT_FALSE(fs::exists(root / "Damaged" / entry.id)) << entry.entry;
    }
    restart();
    for (const Denied& entry : denied)
        EXPECT_NE(access.runtime(entry.id), nullptr) << entry.entry;
}

TEST_F(RestoredSessions, AnUnreadableJournalStartsANewEpochAndArchivesAreRemovedOnce) {
    access.drive(access.service->shutdown());
    TerminalSession exited = Sessions::sessionRecord();
    exited.state = TerminalSession::State::exited;
    const fs::path folder = storedFolder(exited);
    restoreWriteFile(folder / exited.epoch, "not a journal folder");
    const std::string olderEpoch = Uuid::random().text();
    fs::create_directory(folder / olderEpoch);
    fs::create_directory(folder / "history");
    restoreWriteFile(folder / "history" / "original.sqlite", "db");
    restoreWriteFile(folder / "history" / "original.sqlite-wal", "wal");

    const TerminalSession linked = Sessions::sessionRecord();
    storedFolder(linked);
    fs::create_directory(root / linked.id / "history");
    fs::create_symlink(folder / "history" / "original.sqlite",
                       root / linked.id / "history" / "original.sqlite");

    log::CaptureSink sink;
    access.turnOnAndRestore();

    auto* runtime = access.runtime(exited.id);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->session.state, TerminalSession::State::exited);
    EXPECT_NE(runtime->session.epoch, exited.epoch);
    EXPECT_TRUE(runtime->session.historyGap);
    EXPECT_EQ(runtime->session.failure, TerminalFailure::storage().errorDescription());
    EXPECT_FALSE(fs::exists(folder / exited.epoch));
    EXPECT_FALSE(fs::exists(folder / olderEpoch));
    EXPECT_EQ(TerminalFiles::read<TerminalSession>(folder / "session.json", 1 << 20).epoch,
              runtime->session.epoch);
    EXPECT_FALSE(fs::exists(folder / "history" / "original.sqlite"));
    EXPECT_FALSE(fs::exists(folder / "history" / "original.sqlite-wal"));
    EXPECT_TRUE(fs::is_symlink(root / linked.id / "history" / "original.sqlite"));

    std::vector<std::string> lines;
    for (const log::Entry& entry : sink.entries())
        if (entry.category == "terminals" && entry.message.starts_with("Removed the retired"))
            lines.push_back(entry.message);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Removed the retired terminal cell archive: sessions=1"}));
}

// While it lives, a tmux server is stopped (SIGSTOP): its control clients get no answer, so the
// restore of its session cannot end until the server goes on.
class StoppedServer {
  public:
    explicit StoppedServer(const std::string& pid) : pid_(std::stoi(pid)) {
        if (::kill(pid_, SIGSTOP) != 0) throw std::system_error(errno, std::system_category());
    }
    ~StoppedServer() { resume(); }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

  private:
    pid_t pid_;
};

// Turning on returns while a restore is held; the other session's restore ends meanwhile and its
// requests are answered. The requests for the held session (an attach, a read, an agent event)
// wait for it instead of finding no such session, and are answered once it is restored. A list is
// answered at once: a session still being restored as its record was stored, without a
// controller, and one restored as it now is.
TEST_F(RestoredSessions, RequestsForASessionStillBeingRestoredWaitForItAndTheOthersGoOn) {
    const std::string held = create();
    const std::string free = create();
    type(held, "echo he''ld-screen", "held-screen");
    const std::string heldEpoch = access.runtime(held)->session.epoch;
    const std::string freeEpoch = access.runtime(free)->session.epoch;
    const std::string serverPid = tmux(held, {"display-message", "-p", "#{pid}"});
    access.handle(TerminalCommand(TerminalCommand::Action::attach, held));  // a phone controls it
    access.drive(access.service->shutdown());
    ASSERT_EQ(
        TerminalFiles::read<TerminalSession>(root / held / "session.json", 1 << 20).controller,
        "phone");

    StoppedServer stopped(serverPid);
    access.drive(access.service->setEnabled(true));
    const auto request = [&](TerminalCommand::Action action, const std::string& id) {
        return access.spawn(access.service->handle(TerminalCommand(action, id), "owner-a"));
    };
    std::future<TerminalReply> heldAttach = request(TerminalCommand::Action::attach, held);
    TerminalCommand read(TerminalCommand::Action::read, held);
    read.position = 0;
    std::future<TerminalReply> heldRead =
        access.spawn(access.service->handle(std::move(read), "owner-a"));
    std::future<TerminalReply> list = access.spawn(
        access.service->handle(TerminalCommand(TerminalCommand::Action::list), "owner-a"));
    std::future<void> event = access.spawn(access.service->noteAgentEvent(held, "working", "T1"));
    std::future<TerminalReply> freeAttach = request(TerminalCommand::Action::attach, free);

    access.driveUntil(
        [&] { return freeAttach.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const TerminalReply freeReply = freeAttach.get();
    EXPECT_TRUE(freeReply.lease) << freeReply.error.value_or("");
    ASSERT_TRUE(freeReply.session);
    EXPECT_EQ(freeReply.session->state, TerminalSession::State::running);
    // Nothing of the held session can be answered while its server is stopped, but the list.
    access.test.runReady();
    for (std::future<TerminalReply>* waiting : {&heldAttach, &heldRead})
        EXPECT_EQ(waiting->wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(event.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(list.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const TerminalReply listed = list.get();
    ASSERT_TRUE(listed.sessions) << listed.error.value_or("");
    std::map<std::string, std::string> listedEpochs;
    for (const TerminalSession& session : *listed.sessions) {
        EXPECT_EQ(session.state, TerminalSession::State::running) << session.id;
        EXPECT_FALSE(session.controller) << session.id;
        listedEpochs[session.id] = session.epoch;
    }
    // Asked before either restore ended: both as stored.
    EXPECT_EQ(listedEpochs,
              (std::map<std::string, std::string>{{held, heldEpoch}, {free, freeEpoch}}));
    // Asked once the other's restore ended: that one as restored, the held one still as stored.
    const TerminalReply later =
        access.handle(TerminalCommand(TerminalCommand::Action::list), "owner-a");
    ASSERT_TRUE(later.sessions) << later.error.value_or("");
    listedEpochs.clear();
    for (const TerminalSession& session : *later.sessions)
        listedEpochs[session.id] = session.epoch;
    EXPECT_EQ(listedEpochs, (std::map<std::string, std::string>{
                                {held, heldEpoch}, {free, access.runtime(free)->session.epoch}}));
    EXPECT_NE(access.runtime(free)->session.epoch, freeEpoch);

    stopped.resume();
    const auto ready = [](auto& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    access.driveUntil([&] { return ready(heldAttach) && ready(heldRead) && ready(event); });
    const TerminalReply attached = heldAttach.get();
    EXPECT_TRUE(attached.lease) << attached.error.value_or("");
    ASSERT_TRUE(attached.session);
    EXPECT_EQ(attached.session->state, TerminalSession::State::running);
    EXPECT_NE(attached.session->epoch, heldEpoch);
    const TerminalReply readReply = heldRead.get();
    EXPECT_TRUE(readReply.checkpoint) << readReply.error.value_or("");
    EXPECT_NE(access.runtime(held)->journal->emulator().text().find("held-screen"),
              std::string::npos);
    EXPECT_EQ(access.runtime(held)->lastAgentEvent, "working");
    const TerminalReply relisted =
        access.handle(TerminalCommand(TerminalCommand::Action::list), "owner-a");
    ASSERT_TRUE(relisted.sessions) << relisted.error.value_or("");
    std::map<std::string, std::string> epochs;
    for (const TerminalSession& session : *relisted.sessions) {
        EXPECT_EQ(session.state, TerminalSession::State::running) << session.id;
        epochs[session.id] = session.epoch;
    }
    EXPECT_EQ(epochs,
              (std::map<std::string, std::string>{{held, access.runtime(held)->session.epoch},
                                                  {free, access.runtime(free)->session.epoch}}));
}

// The restore's checkpoint holds the whole screen, a scrollback of more than twice the journal's
// compaction size: the journal file is empty after it, and a terminal that prints little or
// nothing afterwards is not checkpointed again.
TEST_F(RestoredLongScrollback,
       TheRestoreCheckpointCoversTheScreenAndAQuietTerminalIsNotCheckpointedAgain) {
    const std::string id = create();
    type(id,
         "awk 'BEGIN { for (i = 0; i < 45000; i++) printf \"%06d %s\\n\", i, "
         "\"the quick brown fox jumps over the lazy dog, again and again and again...\" }'; "
         "echo fi''lled",
         "filled");
    access.drive(access.service->shutdown());
    access.turnOnAndRestore();

    auto* runtime = access.runtime(id);
    ASSERT_NE(runtime, nullptr);
    TerminalJournal& journal = *runtime->journal;
    const fs::path epochFolder = root / id / runtime->session.epoch;
    EXPECT_NE(journal.emulator().text().find("044999 the quick"), std::string::npos);
    EXPECT_EQ(journal.checkpointPosition(), runtime->session.position);
    EXPECT_FALSE(journal.compacting());
    EXPECT_EQ(fs::file_size(epochFolder / "journal.jsonl"), 0u);
    const auto checkpointIdentity = [&] {
        struct stat status {};
        EXPECT_EQ(::stat((epochFolder / "checkpoint.json").c_str(), &status), 0);
        return std::pair{status.st_ino, status.st_size};
    };
    const auto restoredCheckpoint = checkpointIdentity();
    EXPECT_GT(restoredCheckpoint.second, 2 * TerminalJournal::compactionBytes);

    // Some time passes, the terminal prints a line: its checkpoint stays the restore's.
    access.test.advance(std::chrono::seconds(10));
    access.test.runReady();
    type(id, "echo qu''iet", "quiet");
    access.test.advance(std::chrono::seconds(10));
    access.test.runReady();
    EXPECT_FALSE(journal.compacting());
    EXPECT_EQ(checkpointIdentity(), restoredCheckpoint);
    EXPECT_LT(fs::file_size(epochFolder / "journal.jsonl"),
              static_cast<std::uintmax_t>(TerminalJournal::compactionBytes));
}

// A stop checkpoints the terminals that printed since their last checkpoint and leaves the others'
// files alone: a restored terminal left quiet keeps the checkpoint its restore wrote, beside one
// that printed after its restore, whose new checkpoint holds everything and empties its journal.
TEST_F(RestoredSessions, AStopCheckpointsTheTerminalsThatPrintedAndLeavesTheQuietOnesAlone) {
    const std::string quiet = create();
    const std::string printing = create();
    type(quiet, "echo qu''iet-screen", "quiet-screen");
    type(printing, "echo pr''inting-screen", "printing-screen");
    restart();
    type(printing, "echo af''ter-restore", "after-restore");

    const auto epochFolder = [&](const std::string& id) {
        return root / id /
               TerminalFiles::read<TerminalSession>(root / id / "session.json", 1 << 20).epoch;
    };
    // A checkpoint written again is a new file renamed over the old one.
    const auto checkpointFile = [&](const std::string& id) {
        struct stat status {};
        EXPECT_EQ(::stat((epochFolder(id) / "checkpoint.json").c_str(), &status), 0) << id;
        return status.st_ino;
    };
    const auto quietCheckpoint = checkpointFile(quiet);
    const auto printingCheckpoint = checkpointFile(printing);
    const std::uint64_t printedPosition = access.runtime(printing)->journal->position();
    EXPECT_TRUE(access.runtime(quiet)->journal->checkpointCurrent());
    EXPECT_FALSE(access.runtime(printing)->journal->checkpointCurrent());
    access.drive(access.service->shutdown());

    EXPECT_EQ(checkpointFile(quiet), quietCheckpoint);
    EXPECT_NE(checkpointFile(printing), printingCheckpoint);
    for (const std::string& id : {quiet, printing}) {
        SCOPED_TRACE(id == quiet ? "quiet" : "printing");
        EXPECT_EQ(fs::file_size(epochFolder(id) / "journal.jsonl"), 0u);
    }
    const fs::path printed = epochFolder(printing);
    TerminalJournal reopened(printed, printed.filename().string(), TerminalSize{80, 24});
    EXPECT_EQ(reopened.checkpointPosition(), printedPosition);
    EXPECT_EQ(reopened.position(), printedPosition);
    EXPECT_NE(reopened.emulator().text().find("after-restore"), std::string::npos);
}

// A stop with one terminal's tmux server stopped (SIGSTOP) ends once each server has had its
// bounded wait, beside the others, and ends the work that waited on that server: with the
// monitor's status query and a tmux command waiting on it, and with a restore held by it. The
// service's own timers (its monitors' pauses, a checkpoint transfer's expiry) end with it. The
// other terminal is checkpointed, the held one's record stays as it was, and once its server goes
// on both come back running with their screens.
TEST_F(RestoredSessions, AStopEndsWithinEachServersBoundedWaitWhateverOneServerDoes) {
    const auto ready = [](auto& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    for (const bool duringRestore : {false, true}) {
        SCOPED_TRACE(duringRestore ? "a restore held by the server" : "a running terminal");
        const std::string held = create();
        const std::string other = create();
        type(held, "echo he''ld-screen", "held-screen");
        type(other, "echo ot''her-screen", "other-screen");
        const std::string heldName = access.runtime(held)->session.tmuxName();
        const std::string serverPid = tmux(held, {"display-message", "-p", "#{pid}"});
        std::optional<StoppedServer> stopped;
        std::future<std::optional<std::int32_t>> command;
        if (duringRestore) {
            access.drive(access.service->shutdown());
            stopped.emplace(serverPid);
            access.drive(access.service->setEnabled(true));
            access.driveUntil([&] {
                auto* restored = access.runtime(other);
                return restored &&
                       restored->session.failure == std::string(TerminalSessions::serviceRestarted);
            });
            type(other, "echo af''ter-restore", "after-restore");
        } else {
            stopped.emplace(serverPid);
            access.test.advance(TerminalSessions::monitorPeriod);
            access.test.runReady();
            command = access.startTmux(held, {"has-session", "-t", heldName});
            access.test.runReady();
        }
        const std::uint64_t otherPosition = access.runtime(other)->journal->position();
        // A phone reads the other's checkpoint: the transfer's expiry waits a minute.
        TerminalCommand read(TerminalCommand::Action::read, other);
        read.position = 0;
        EXPECT_TRUE(access.handle(read).checkpoint);

        // The clock moves only to the timers that fall due within one bounded wait of the stop.
        const MonotonicTime bound =
            timeAfter(access.test.clock().monotonicNow(), TmuxControlClient::closeGrace);
        std::future<void> stop = access.spawn(access.service->shutdown());
        access.driveUntil([&] {
            if (ready(stop) && (!command.valid() || ready(command))) return true;
            const MonotonicTime now = access.test.clock().monotonicNow();
            if (const auto next = access.test.clock().nextTimer(); next && *next <= bound)
                access.test.advance(std::max(*next, now) - now);
            return false;
        });
        stop.get();
        if (command.valid()) {
            EXPECT_EQ(command.get(), std::nullopt);
        }
        // Nothing of the service waits any more: its monitors' pauses and the transfer's ended.
        access.test.runReady();
        EXPECT_EQ(access.test.clock().nextTimer(), std::nullopt);

        const TerminalSession heldRecord =
            TerminalFiles::read<TerminalSession>(root / held / "session.json", 1 << 20);
        EXPECT_EQ(heldRecord.state, TerminalSession::State::running);
        const TerminalSession otherRecord =
            TerminalFiles::read<TerminalSession>(root / other / "session.json", 1 << 20);
        {
            TerminalJournal checkpointed(root / other / otherRecord.epoch, otherRecord.epoch,
                                         otherRecord.size);
            EXPECT_EQ(checkpointed.checkpointPosition(), otherPosition);
            EXPECT_EQ(checkpointed.position(), otherPosition);
        }

        stopped.reset();
        access.turnOnAndRestore();
        for (const auto& [id, shown] : {std::pair{held, "held-screen"}, {other, "other-screen"}}) {
            auto* runtime = access.runtime(id);
            ASSERT_NE(runtime, nullptr);
            EXPECT_EQ(runtime->session.state, TerminalSession::State::running) << shown;
            EXPECT_NE(runtime->journal->emulator().text().find(shown), std::string::npos);
        }
    }
}

TEST_F(RestoredSessions, ReloadOfEarlierSessionsGivesItsTextsWithoutTouchingTmux) {
    EXPECT_TRUE(access.drive(access.service->reloadSessionsFromEarlierHelper()).empty());
    struct Case {
        std::string name;
        TerminalProvider provider;
        bool pendingReceipt;
        bool slotTaken;
        TerminalHelperReloadOutcome outcome;
    };
    using O = TerminalHelperReloadOutcome;
    const std::vector<Case> cases{
        {"shell", TerminalProvider::shell, false, false,
         O{O::Skipped{"A shell has no conversation to resume. End it and start a new one to "
                      "restore access."}}},
        {"pending", TerminalProvider::codex, true, false,
         O{O::Failed{"Input to it is still being confirmed. Try again in a moment."}}},
        {"slot", TerminalProvider::claude, false, true,
         O{O::Failed{"Another terminal operation is still completing."}}},
    };
    std::map<std::string, std::string> expected;
    for (const Case& c : cases) {
        TerminalSession session = Sessions::sessionRecord();
        session.provider = c.provider;
        auto& runtime = access.addRuntime(session);  // no tmux behind it
        runtime.fromEarlierHelper = true;
        TerminalFiles::write(std::string("conversation-1"),
                             access.sessionFolder(session.id) / "conversation.json");
        if (c.pendingReceipt) runtime.receipts["R"].receipt.state = TerminalReceipt::State::pending;
        if (c.slotTaken) access.takeSlot(session.id);
        expected[session.id] = reloadOutcomeText(c.outcome);
    }
    std::map<std::string, std::string> outcomes;
    for (const auto& [id, outcome] :
         access.drive(access.service->reloadSessionsFromEarlierHelper()))
        outcomes[id] = reloadOutcomeText(outcome);
    EXPECT_EQ(outcomes, expected);
}

TEST(ProcessInspectionTest, ArgumentsAndExecutableAgreeWithPsAndReadlink) {
    // A shell that stays (a command follows the sleep), started with a quoted prompt.
    process::Child child = process::Child::spawn(
        {"/bin/sh", "-c", "sleep 3600; :", "fake-agent", "fix 'the' \"tests\" now"}, {});
    const std::string pid = std::to_string(child.pid());
    process::RunResult ps = process::run({"/bin/ps", "-ww", "-o", "args=", "-p", pid}, {});
    const std::string shown(ps.output.begin(), ps.output.end());
    EXPECT_EQ(TerminalSessions::processArguments(" " + pid + "\n"), commandLineWords(shown));
    EXPECT_EQ(TerminalSessions::processArguments(pid),
              (std::vector<std::string>{"/bin/sh", "-c", "sleep", "3600;", ":", "fake-agent", "fix",
                                        "the", "tests", "now"}));
    EXPECT_EQ(TerminalSessions::processExecutable("\t" + pid + " "),
              fs::canonical(fs::read_symlink("/proc/" + pid + "/exe")));
    for (const std::string& refused :
         {pid + "x", std::string(), std::string("0"), std::string("2147483647")}) {
        EXPECT_TRUE(TerminalSessions::processArguments(refused).empty()) << refused;
        EXPECT_FALSE(TerminalSessions::processExecutable(refused)) << refused;
    }
}

}  // namespace
}  // namespace corvane::terminal
