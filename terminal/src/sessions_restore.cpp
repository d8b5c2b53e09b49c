// Restore of the stored sessions when the service is first turned on after its construction or a
// shutdown: every session folder of the root gets its runtime back, live tmux servers are
// re-attached in a new journal epoch with their screen (a session whose create was cut short
// then runs), sessions whose server is gone are shown ended (a cut-short create too), folders that
// cannot be read are quarantined, and retired cell archives are deleted. The sessions are restored
// beside each other, behind the service's start: their journals are read and written off the actor,
// requests for a session wait for its restore, and a list shows it as its record was stored. A
// shutdown meanwhile ends a restore where it is, leaving the session's records as they were.
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "corvane/platform/blocking.hpp"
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

bool TerminalSessions::removeRetiredCellArchive(const std::filesystem::path& historyFolder) {
    bool removed = false;
    for (std::string_view name : retiredCellArchiveFiles) {
        const std::filesystem::path file = historyFolder / name;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (::unlink(file.c_str()) == 0) removed = true;
    }
    return removed;
}

void TerminalSessions::restoreStoredSessions() {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(root_, error), end; !error && entry != end;
         entry.increment(error))
        entries.push_back(entry->path());
    if (error) entries.clear();

    // Every session is known as restoring, with its record, before any restore runs, so that a
    // request for one that comes meanwhile waits for it rather than finding no such session, and
    // a list shows it at once.
    std::vector<std::pair<std::filesystem::path, std::optional<TerminalSession>>> folders;
    for (const std::filesystem::path& folder : entries) {
        const std::string id = folder.filename().string();
        const std::optional<Uuid> parsed = Uuid::parse(id);
        if (!parsed || parsed->text() != id || runtimes_.contains(id) || restoring_.contains(id))
            continue;
        TerminalSession session;
        const RecordRead read = readSessionRecord(folder, id, session);
        if (read == RecordRead::skip) continue;  // left for the next restore
        std::optional<TerminalSession> stored;
        if (read == RecordRead::accepted) stored = std::move(session);
        restoring_.emplace(id, RestoringSession{Gate<std::monostate>(), stored});
        folders.emplace_back(folder, std::move(stored));
    }
    if (folders.empty()) {
        reportCountsIfChanged();  // the first report, even with nothing to restore
        return;
    }
    restoringSessions_ = true;
    restoredArchives_ = 0;
    // Each session has a tmux server of its own: the restores run beside each other, their
    // tmux round trips and journal work overlapping, and the map changes on the strand.
    for (auto& [folder, stored] : folders)
        asio::co_spawn(
            strand(), restoreInBackground(shared_from_this(), std::move(folder), std::move(stored)),
            asio::detached);
}

asio::awaitable<void> TerminalSessions::restoreInBackground(
    std::shared_ptr<TerminalSessions> service, std::filesystem::path folder,
    std::optional<TerminalSession> stored) {
    const std::string id = folder.filename().string();
    try {
        if (co_await service->restoreSession(folder, std::move(stored)))
            ++service->restoredArchives_;
    } catch (const std::exception&) {
        // The session stays as far as it was restored; the others go on.
    }
    auto found = service->restoring_.find(id);
    if (found != service->restoring_.end()) {
        const Gate<std::monostate> restored = found->second.restored;
        service->restoring_.erase(found);
        restored.complete({});
    }
    if (!service->restoring_.empty()) co_return;
    if (service->restoredArchives_ >= 1)
        serviceLog().notice("Removed the retired terminal cell archive: sessions={}",
                            service->restoredArchives_);
    service->restoringSessions_ = false;
    service->reportCountsIfChanged();
}

asio::awaitable<void> TerminalSessions::restoreOf(std::string id) {
    for (auto found = restoring_.find(id); found != restoring_.end(); found = restoring_.find(id))
        co_await awaitGate(found->second.restored);
}

asio::awaitable<void> TerminalSessions::allRestores() {
    while (!restoring_.empty())
        co_await awaitGate(restoring_.begin()->second.restored);
}

namespace {

// The runtime of a stored session with the journal of its stored epoch, read off the actor (a
// full terminal's checkpoint takes a while to decode); when that journal cannot be opened, one in
// a new epoch with the loss shown; none when neither opens.
std::function<std::shared_ptr<TerminalSessions::Runtime>()> openStoredRuntime(
    TerminalSession session, std::shared_ptr<TmuxControlClient> client,
    std::filesystem::path folder, const Clock& clock) {
    using Runtime = TerminalSessions::Runtime;
    return [session = std::move(session), client = std::move(client), folder = std::move(folder),
            &clock]() -> std::shared_ptr<Runtime> {
        try {
            return std::make_shared<Runtime>(session, client, folder, clock);
        } catch (const std::exception&) {
            // The stored epoch's journal cannot be opened: go on in a new one.
        }
        TerminalSession renewed = session;
        renewed.epoch = Uuid::random().text();
        renewed.position = 0;
        renewed.historyGap = true;
        renewed.failure = TerminalFailure::storage().errorDescription();
        try {
            return std::make_shared<Runtime>(std::move(renewed), client, folder, clock);
        } catch (const std::exception&) {
            return nullptr;
        }
    };
}

// The journal of a re-attached session's new epoch, built off the actor before anyone sees it: a
// gap, then the pane's screen as output, then its checkpoint. The compactions the screen would
// start are dropped by that checkpoint, which covers them.
struct RestoredJournal {
    std::unique_ptr<TerminalJournal> journal;
    bool lost = false;  // an event was refused: the journal holds less than the screen
};

std::function<RestoredJournal()> buildRestoredJournal(std::filesystem::path folder,
                                                      std::string epoch, TerminalSize size,
                                                      Bytes screen, const Clock& clock) {
    return [folder = std::move(folder), epoch = std::move(epoch), size, screen = std::move(screen),
            &clock]() -> RestoredJournal {
        RestoredJournal built;
        built.journal = std::make_unique<TerminalJournal>(folder / epoch, epoch, size, clock);
        TerminalJournal& journal = *built.journal;
        TerminalJournal::CompactionWorker worker = std::move(journal.compactionWorker);
        journal.compactionWorker = [](std::function<void()>) {};
        const auto appendEvent = [&](TerminalEvent event) {
            event.position = journal.position() + 1;
            try {
                journal.append(event);
            } catch (const std::exception&) {
                built.lost = true;
            }
        };
        TerminalEvent gap;
        gap.kind = TerminalEvent::Kind::gap;
        appendEvent(std::move(gap));
        const std::size_t chunk = TerminalSessions::outputChunkBytes;
        for (std::size_t offset = 0; offset < screen.size(); offset += chunk) {
            const std::size_t length = std::min(chunk, screen.size() - offset);
            TerminalEvent output;
            output.kind = TerminalEvent::Kind::output;
            output.data = Bytes(screen.begin() + static_cast<std::ptrdiff_t>(offset),
                                screen.begin() + static_cast<std::ptrdiff_t>(offset + length));
            appendEvent(std::move(output));
        }
        journal.saveCheckpoint();
        journal.compactionWorker = std::move(worker);
        return built;
    };
}

}  // namespace

asio::awaitable<bool> TerminalSessions::restoreSession(std::filesystem::path folder,
                                                       std::optional<TerminalSession> stored) {
    const std::string id = folder.filename().string();
    if (!stored) {
        co_await quarantineUnreadable(folder);
        co_return false;
    }
    const TerminalSession session = std::move(*stored);
    const std::uint64_t generation = collectorGeneration_;
    const bool archiveRemoved = removeRetiredCellArchive(folder / "history");

    const std::shared_ptr<TmuxControlClient> client =
        TmuxControlClient::create(strand().get_inner_executor());
    const std::string storedEpoch = session.epoch;
    std::shared_ptr<Runtime> runtime;
    try {
        runtime = co_await awaitOnPool(
            checkpointEncodingPool(),
            OwnedPoolWork::track(poolWork_, openStoredRuntime(session, client, folder, clock())));
    } catch (const std::exception&) {
        co_return archiveRemoved;  // the pool no longer runs work: the program ends
    }
    if (collectorGeneration_ != generation) co_return archiveRemoved;  // shut down meanwhile
    if (!runtime) {
        co_await quarantineUnreadable(folder);
        co_return archiveRemoved;
    }
    if (runtime->session.epoch != storedEpoch) {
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

asio::awaitable<void> TerminalSessions::reattach(std::shared_ptr<Runtime> runtime,
                                                 std::filesystem::path folder) {
    TerminalSession& session = runtime->session;
    const std::string id = session.id;
    const std::string name = session.tmuxName();
    const Uuid collectorID = runtime->collectorID;
    const std::uint64_t generation = collectorGeneration_;
    // Whether the session is still this restore's to judge: not deleted, and no shutdown began
    // (its tmux round trips then fail, and its records stay as stored, for the next restore).
    const std::function<bool()> current = [this, &runtime, id, generation] {
        return collectorGeneration_ == generation && this->runtime(id) == runtime.get();
    };
    // tmux 3.3a does not report bracketed paste; the stored epoch's screen knows it.
    const bool bracketedPaste = runtime->journal->emulator().terminal().bracketedPasteMode;

    Bytes screen;
    bool attached = false;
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
        attached = true;
    } catch (const std::exception&) {
        attached = false;
    }
    if (!current()) co_return;
    if (!attached) {
        co_await endRestoredSession(runtime);
        co_return;
    }

    bool sameLaunch = false;
    try {
        sameLaunch = TerminalFiles::read<TerminalHelperLaunch>(folder / "helper.json",
                                                               TerminalFiles::helperLaunchLimit)
                         .launch == helperLaunch_.launch;
    } catch (const std::exception&) {
        // Counted as started by another helper launch.
    }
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
        if (!current()) co_return;
    }

    // The new epoch's journal is built and checkpointed off the actor; the output that comes
    // meanwhile is held and journalled after the screen.
    const std::string epoch = Uuid::random().text();
    const TerminalSize builtSize = session.size;
    const TerminalJournal* replaced = runtime->journal.get();
    const std::shared_ptr<TmuxControlClient> attachedClient = runtime->client;
    runtime->heldOutput.emplace();
    runtime->heldOutputBytes = 0;
    std::optional<RestoredJournal> built;
    try {
        built = co_await awaitOnPool(
            checkpointEncodingPool(),
            OwnedPoolWork::track(poolWork_, buildRestoredJournal(folder, epoch, builtSize,
                                                                 std::move(screen), clock())));
    } catch (const std::exception&) {
        // The new epoch could not be written: the session is shown ended below.
    }
    std::vector<Bytes> held = std::move(*runtime->heldOutput);
    runtime->heldOutput.reset();
    // Deleted, shut down, or taken over by a recovery of its collector meanwhile.
    if (!current() || runtime->journal.get() != replaced || runtime->client != attachedClient)
        co_return;
    if (!built) {
        co_await endRestoredSession(runtime);
        co_return;
    }

    runtime->journal = std::move(built->journal);
    runtime->historyIndex.reset();  // it describes the earlier epoch
    session.epoch = epoch;
    session.position = runtime->journal->position();
    session.historyGap = true;
    session.failure = std::string(serviceRestarted);
    if (!sameLaunch) {
        runtime->fromEarlierHelper = true;
        session.failure = std::string(earlierHelperNotice);
    }
    if (built->lost) session.failure = TerminalFailure::storage().errorDescription();
    // A create the service did not live to finish: its server answers, so its pane runs.
    if (session.state == TerminalSession::State::starting)
        session.state = TerminalSession::State::running;
    session.controller.reset();
    runtime->lease.reset();
    pruneEpochs(folder, epoch);
    // The screen counts as output, as it would had it come from the pane.
    const ReferenceDate at = now();
    const Activity before = activity(*runtime, at);
    if (at >= runtime->redrawUntil) {
        runtime->lastOutputAt = at;
        session.updatedAt = at;
    }
    if (session.size != builtSize)
        append(*runtime, TerminalEvent::Kind::resize, std::nullopt, session.size);
    for (const Bytes& output : held)
        appendOutput(output, *runtime);
    wakeReaders(*runtime);
    if (activity(*runtime, at) != before) wakeCatalogWatchers(session.owner);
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
asio::awaitable<void> TerminalSessions::endRestoredSession(std::shared_ptr<Runtime> runtime) {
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
