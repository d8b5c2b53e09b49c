// The session service's records on disk: each session's "session.json", "receipts.json" and the
// receipts journal after it, and the quarantine of a session folder that cannot be used any more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/process_wait.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

// Whether a socket of this user stands at `path` (links are not followed).
bool isOwnSocket(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
           status.st_uid == ::geteuid();
}

// Appends `text` to the receipts journal open as `journal`.
void appendToReceiptsJournal(const files::FileDescriptor& journal,
                             const std::filesystem::path& file, std::string_view text) {
    files::writeAll(journal.get(), asBytes(text), "write", file);
}

// Empties the receipts journal, opening it (created when missing) unless `journal` holds it
// open already, and writes its header. Only a regular file is taken; a link is refused.
void startReceiptsJournal(files::FileDescriptor& journal, const std::filesystem::path& file,
                          std::string_view header) {
    if (!journal) journal = TerminalFiles::openForWriting(file, O_CREAT | O_APPEND);
    if (::ftruncate(journal.get(), 0) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "ftruncate", file);
    appendToReceiptsJournal(journal, file, header);
}

}  // namespace

void TerminalSessions::persist(Runtime& runtime) {
    const TerminalSession& session = runtime.session;
    // The id names the folder: anything but the canonical form could lead elsewhere.
    if (!TerminalSession::validID(session.id)) throw TerminalFailure::invalid();
    TerminalFiles::writeSyncingLater(session, sessionFolder(session.id) / "session.json");
    runtime.recordDue = false;
    wakeCatalogWatchers(session.owner);
}

// The journal that extended the receipts file before counts for nothing once the new file is in
// place (its header names the old file), so it is emptied only after the rename.
void TerminalSessions::persistReceipts(Runtime& runtime) {
    runtime.receipts = prunedReceipts(std::move(runtime.receipts), keptResolvedReceipts);
    if (!TerminalSession::validID(runtime.session.id)) throw TerminalFailure::invalid();
    const std::filesystem::path folder = sessionFolder(runtime.session.id);
    const std::string& text = runtime.encodedReceipts.encode(runtime.receipts);
    runtime.receiptsJournalBytes.reset();
    TerminalFiles::writeDataSyncingLater(asBytes(text), folder / "receipts.json");
    runtime.receiptsDue = false;
    runtime.changedReceipts.clear();
    try {
        startReceiptsJournal(runtime.receiptsJournal, folder / receiptsJournalFileName,
                             receiptsJournalHeader(asBytes(text)));
        runtime.receiptsJournalBytes = 0;
    } catch (const std::exception&) {
        // The next change of a receipt writes them all again.
        runtime.receiptsJournal.reset();
    }
}

void TerminalSessions::journalReceipts(Runtime& runtime) {
    runtime.receipts = prunedReceipts(std::move(runtime.receipts), keptResolvedReceipts);
    // A receipt pruned from memory needs no line: reading the journal back prunes the same way.
    std::string lines;
    for (const std::string& id : runtime.changedReceipts)
        if (auto found = runtime.receipts.find(id); found != runtime.receipts.end())
            lines += receiptsJournalLine(id, found->second);
    if (!runtime.receiptsJournalBytes ||
        *runtime.receiptsJournalBytes + lines.size() > receiptsJournalBytesLimit) {
        persistReceipts(runtime);
        return;
    }
    if (!TerminalSession::validID(runtime.session.id)) throw TerminalFailure::invalid();
    try {
        appendToReceiptsJournal(runtime.receiptsJournal,
                                sessionFolder(runtime.session.id) / receiptsJournalFileName, lines);
    } catch (const std::exception&) {
        // Part of the lines may stand in the journal: the whole write replaces it.
        runtime.receiptsJournal.reset();
        persistReceipts(runtime);
        return;
    }
    *runtime.receiptsJournalBytes += lines.size();
    runtime.changedReceipts.clear();
    runtime.receiptsDue = false;
}

// A crash before the flush leaves the records as they were before typing: the receipt stored
// pending, which the next service reads as unknown, and the session record of before.
void TerminalSessions::persistLater(Runtime& runtime, bool receipts) {
    runtime.recordDue = true;
    if (receipts) runtime.receiptsDue = true;
    wakeCatalogWatchers(runtime.session.owner);
    if (runtime.recordFlushScheduled) return;
    runtime.recordFlushScheduled = true;
    asio::co_spawn(strand(), flushRecordsLater(weak_from_this(), runtime.session.id),
                   asio::detached);
}

void TerminalSessions::flushDueRecords(Runtime& runtime) {
    runtime.recordFlushScheduled = false;
    if (runtime.receiptsDue) {
        try {
            if (runtime.receiptsJournalBytes &&
                *runtime.receiptsJournalBytes >= receiptsJournalCompactionBytes)
                persistReceipts(runtime);
            else
                journalReceipts(runtime);
        } catch (const std::exception&) {
            // Written with the next change of a receipt.
        }
    }
    if (runtime.recordDue) {
        try {
            persist(runtime);
        } catch (const std::exception&) {
            // Written with the next change of the session.
        }
    }
}

asio::awaitable<void> TerminalSessions::flushRecordsLater(std::weak_ptr<TerminalSessions> service,
                                                          std::string id) {
    co_await sleepFor(recordFlushDelay);
    auto self = service.lock();
    if (!self) co_return;
    // A session removed meanwhile, or replaced by another runtime, writes nothing.
    if (Runtime* found = self->runtime(id); found && found->recordFlushScheduled)
        self->flushDueRecords(*found);
}

asio::awaitable<void> TerminalSessions::quarantineUnreadable(std::filesystem::path folder) {
    const std::string id = folder.filename().string();
    if (id.empty() || id == "." || id == "..") co_return;

    std::optional<std::string> socket;
    try {
        socket = TerminalFiles::tmuxSocketPath(id, root_);
    } catch (const std::exception&) {
        // Not a session id, or flags that name no usable socket: no server to stop.
    }
    if (socket && isOwnSocket(*socket)) {
        co_await killServer(*socket);
        // The server removes its socket as it ends; look again before removing what is there.
        if (isOwnSocket(*socket)) ::unlink(socket->c_str());
    }

    const std::filesystem::path damaged = root_ / "Damaged";
    try {
        TerminalFiles::directory(damaged);
        files::moveNoReplace(folder, damaged / id);
    } catch (const std::exception& error) {
        serviceLog().notice("A damaged terminal folder stays in place: {}", error.what());
    }
}

// Runs "tmux -S <socket> kill-server" and waits for it on its pidfd, so that no thread is held
// meanwhile. A child that does not end within the limit is killed.
asio::awaitable<void> TerminalSessions::killServer(std::string socket) {
    if (tmux_.empty()) co_return;
    process::SpawnOptions options;
    for (const auto& [name, value] : environment_)
        if (name != "TMUX" && name != "TMUX_PANE")
            options.environment.push_back(name + "=" + value);
    std::optional<process::Child> child;
    try {
        child.emplace(process::Child::spawn({tmux_, "-S", socket, "kill-server"}, options));
    } catch (const process::ProcessError&) {
        co_return;
    }
    try {
        if (!co_await awaitTmuxCommand(*child, killServerLimit))
            co_await process::awaitTermination(*child, std::chrono::milliseconds(0));
    } catch (const std::exception&) {
        // It could not be watched; the child is killed and reaped as it goes.
    }
}

}  // namespace corvane::terminal
