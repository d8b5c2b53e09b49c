// Restore of the stored sessions when the service is first turned on after its construction or a
// shutdown: every session folder of the root gets its runtime back, live tmux servers are
// re-attached in a new journal epoch with their screen, sessions whose server is gone are shown
// ended, folders that cannot be read are quarantined, and retired cell archives are deleted.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

constexpr std::array<std::string_view, 3> retiredCellArchiveFiles{
    "original.sqlite", "original.sqlite-wal", "original.sqlite-shm"};

// What became of reading a folder's "session.json".
enum class RecordRead { accepted, quarantine, skip };

// Failures that say nothing about the folder itself (too many open files, no memory, an I/O or
// permission error, an interrupted call): the folder is left for the next restore.
bool transientErrno(int error) {
    return error != ENOENT && error != ENOTDIR && error != ELOOP;
}

RecordRead readSessionRecord(const std::filesystem::path& folder, const std::string& id,
                             TerminalSession& session) {
    const std::filesystem::path record = folder / "session.json";
    struct stat status {};
    if (::lstat(record.c_str(), &status) != 0)
        return transientErrno(errno) ? RecordRead::skip : RecordRead::quarantine;
    if (!S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) > TerminalFiles::sessionRecordLimit)
        return RecordRead::quarantine;
    try {
        session = TerminalFiles::read<TerminalSession>(record, TerminalFiles::sessionRecordLimit);
    } catch (const files::FileError& error) {
        return error.kind() == files::FileErrorKind::io ? RecordRead::skip : RecordRead::quarantine;
    } catch (const std::exception&) {
        return RecordRead::quarantine;  // refused by kind or size, or not a session record
    }
    return session.id == id ? RecordRead::accepted : RecordRead::quarantine;
}

}  // namespace

bool MacTerminalSessions::removeRetiredCellArchive(const std::filesystem::path& historyFolder) {
    bool removed = false;
    for (std::string_view name : retiredCellArchiveFiles) {
        const std::filesystem::path file = historyFolder / name;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (::unlink(file.c_str()) == 0) removed = true;
    }
    return removed;
}

asio::awaitable<void> MacTerminalSessions::restoreStoredSessions() {
    restoringSessions_ = true;
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(root_, error), end; !error && entry != end;
         entry.increment(error))
        entries.push_back(entry->path());
    if (error) entries.clear();

    std::int64_t archivesRemoved = 0;
    for (const std::filesystem::path& folder : entries) {
        try {
            if (co_await restoreSession(folder)) ++archivesRemoved;
        } catch (const std::exception&) {
            // The session stays as far as it was restored; the others are still visited.
        }
    }
    if (archivesRemoved >= 1)
        serviceLog().notice("Removed the retired terminal cell archive: sessions={}",
                            archivesRemoved);
    restoringSessions_ = false;
    reportCountsIfChanged();
}

asio::awaitable<bool> MacTerminalSessions::restoreSession(std::filesystem::path folder) {
    const std::string id = folder.filename().string();
    const std::optional<Uuid> parsed = Uuid::parse(id);
    if (!parsed || parsed->text() != id) co_return false;

    TerminalSession session;
    switch (readSessionRecord(folder, id, session)) {
        case RecordRead::skip:
            co_return false;
        case RecordRead::quarantine:
            co_await quarantineUnreadable(folder);
            co_return false;
        case RecordRead::accepted:
            break;
    }
    const bool archiveRemoved = removeRetiredCellArchive(folder / "history");

    const std::shared_ptr<TmuxControlClient> client =
        TmuxControlClient::create(strand().get_inner_executor());
    std::shared_ptr<Runtime> runtime;
    try {
        runtime = std::make_shared<Runtime>(session, client, folder, clock());
    } catch (const std::exception&) {
        // The stored epoch's journal cannot be opened: go on in a new one, with the loss shown.
    }
    if (!runtime) {
        TerminalSession renewed = session;
        renewed.epoch = Uuid::random().text();
        renewed.position = 0;
        renewed.historyGap = true;
        renewed.failure = TerminalFailure::storage().errorDescription();
        try {
            runtime = std::make_shared<Runtime>(std::move(renewed), client, folder, clock());
        } catch (const std::exception&) {
        }
        if (!runtime) {
            co_await quarantineUnreadable(folder);
            co_return archiveRemoved;
        }
        try {
            persist(*runtime);
        } catch (const std::exception&) {
            // Written again once the session is judged.
        }
        pruneEpochs(folder, runtime->session.epoch);
    }

    runtime->receipts = readStoredReceipts(folder);
    for (auto& [requestID, stored] : runtime->receipts)
        if (stored.receipt.state == TerminalReceipt::State::pending)
            stored.receipt.state = TerminalReceipt::State::unknown;

    runtimes_[id] = runtime;
    const TerminalSession::State state = runtime->session.state;
    if (state == TerminalSession::State::exited || state == TerminalSession::State::failed)
        co_return archiveRemoved;
    co_await reattach(runtime, folder);
    co_return archiveRemoved;
}

asio::awaitable<void> MacTerminalSessions::reattach(std::shared_ptr<Runtime> runtime,
                                                    std::filesystem::path folder) {
    TerminalSession& session = runtime->session;
    const std::string id = session.id;
    const std::string name = session.tmuxName();
    const std::uint64_t generation = collectorGeneration_;
    const Uuid collectorID = runtime->collectorID;
    // tmux 3.3a does not report bracketed paste; the stored epoch's screen knows it.
    const bool bracketedPaste = runtime->journal->emulator().terminal().bracketedPasteMode;

    Bytes screen;
    std::string epoch;
    std::unique_ptr<TerminalJournal> journal;
    try {
        const std::string socket = TerminalFiles::tmuxSocketPath(id, root_);
        TmuxControlClient::Environment environment = environment_;
        environment.erase("TMUX");
        environment.erase("TMUX_PANE");
        CollectorCallbacks callbacks = collectorCallbacks(id, collectorID);
        std::vector<std::string> arguments{"-S", socket, "-C", "attach-session", "-t", name};
        co_await runtime->client->start(tmux_, std::move(arguments), std::move(environment),
                                        std::move(callbacks.output),
                                        std::move(callbacks.notification));
        screen = co_await paneRestore(runtime->client, name, bracketedPaste);
        epoch = Uuid::random().text();
        journal = std::make_unique<TerminalJournal>(folder / epoch, epoch, session.size, clock());
    } catch (const std::exception&) {
        journal.reset();
    }
    if (this->runtime(id) != runtime.get()) co_return;  // deleted or shut down meanwhile
    if (!journal) {
        co_await endRestoredSession(runtime);
        co_return;
    }

    session.epoch = epoch;
    session.position = 0;
    runtime->journal = std::move(journal);
    session.historyGap = true;
    session.failure = std::string(serviceRestarted);
    bool sameLaunch = false;
    try {
        sameLaunch = TerminalFiles::read<TerminalHelperLaunch>(folder / "helper.json",
                                                               TerminalFiles::helperLaunchLimit)
                         .launch == helperLaunch_.launch;
    } catch (const std::exception&) {
        // Counted as started by another helper launch.
    }
    if (!sameLaunch) {
        runtime->fromEarlierHelper = true;
        session.failure = std::string(earlierHelperNotice);
    }
    session.controller.reset();
    runtime->lease.reset();
    append(*runtime, TerminalEvent::Kind::gap, std::nullopt, std::nullopt);
    pruneEpochs(folder, epoch);

    if (!session.executable && session.provider != TerminalProvider::shell) {
        try {
            const TmuxControlClient::Lines lines = co_await runtime->client->command(
                "display-message -p -t " + name + " '#{pane_pid}'");
            if (!lines.empty())
                if (auto path = processExecutable(lines.front()))
                    session.executable = path->string();
        } catch (const std::exception&) {
            // The executable stays unknown.
        }
        if (this->runtime(id) != runtime.get()) co_return;
    }
    received(screen, id, generation, collectorID);
    bool saved = true;
    try {
        runtime->journal->saveCheckpoint();
    } catch (const std::exception&) {
        saved = false;
    }
    if (!saved) {
        co_await endRestoredSession(runtime);
        co_return;
    }
    monitor(id);
    try {
        persistReceipts(*runtime);
    } catch (const std::exception&) {
        // Written with the next change of a receipt.
    }
    try {
        persist(*runtime);
    } catch (const std::exception&) {
        // Written with the next change of the session.
    }
}

// The control client is closed too: left open, the output of a session shown ended would go on
// into its journal.
asio::awaitable<void> MacTerminalSessions::endRestoredSession(std::shared_ptr<Runtime> runtime) {
    TerminalSession& session = runtime->session;
    session.state = TerminalSession::State::exited;
    session.controller.reset();
    session.failure = std::string(previousProcessEnded);
    try {
        persistReceipts(*runtime);
    } catch (const std::exception&) {
        // The receipts on disk stay as they were.
    }
    try {
        persist(*runtime);
    } catch (const std::exception&) {
        // The record on disk stays as it was; the listing shows the ended session.
    }
    co_await runtime->client->close();
}

}  // namespace corvane::terminal
