/*
 * Follows the log of one terminal conversation and answers queries about it from an index. Opening
 * finds the log below the provider's folder, resumes at the offset the index has stored, sets the
 * watches and starts reading; later file events lead to more reading or to a new search. A query
 * waits until the scan has caught up or its maximum wait is over, then runs against the index.
 * State is shared between handlers and queries without locks, so public calls first hop to the
 * strand through post() or onStrand(). Suspending closes the log but keeps the index, while
 * stopping drops both and releases the waiters with an error.
 */
#include "native_history_reader.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <system_error>

#include "corvane/platform/clock.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

// The error asio reports for an aborted operation, kept as a pointer so that it can be rethrown at
// once or handed to a waiter as its result.
std::exception_ptr readerCancellation() {
    return std::make_exception_ptr(
        std::system_error(asio::error::make_error_code(asio::error::operation_aborted)));
}

std::string logNameLowerCased(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// What the walk makes of one entry of the log root.
enum class LogRootEntry { skipped, skippedFolder, candidate };

// Seconds of a maximum wait as a duration, 0 for a negative one; long ones are cut to a year,
// which no caller waits for.
std::chrono::nanoseconds maximumWaitDuration(double seconds) {
    // A year is about 3.15e16 ns and fits a 64-bit count, which ends near 9.2e18. So -5 becomes 0
    // and 1e12 becomes 31,536,000 s, where the uncut value would overflow the cast.
    constexpr double year = 365.0 * 24 * 3600;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, year)));
}

}  // namespace

// Opens nothing yet: begin() needs shared_from_this(), which works only once a shared_ptr owns the
// reader. parser_ is built from the member provider_, so provider_ has to be declared before it.
NativeHistoryReader::NativeHistoryReader(const asio::any_io_executor& executor, const Start& start)
    : Actor(executor),
      provider_(start.provider),
      identity_(start.identity),
      binding_(start.binding),
      home_(start.home),
      indexFolder_(start.indexFolder),
      sourceChanged_(start.sourceChanged),
      activityChanged_(start.activityChanged),
      parser_(provider_) {}

// Queues work on the strand and does not run it inline. The captured self keeps the reader alive
// until then, which is why callers may capture a bare this.
template <typename Work>
void NativeHistoryReader::post(Work work) {
    asio::post(strand(), [self = shared_from_this(), work = std::move(work)]() mutable { work(); });
}

// Starts the reader, at once or when `after` completes. The completion holds only a weak pointer,
// so a reader dropped in the meantime is not kept alive or opened; post() brings the opening back
// to the strand.
void NativeHistoryReader::begin(std::optional<Finished> after) {
    if (!after) {
        post([this] { open(); });
        return;
    }
    after->onComplete([weak = weak_from_this()](const std::monostate&) {
        if (auto self = weak.lock()) self->post([self] { self->open(); });
    });
}

// Returns before anything has stopped; stop() is the variant that can be awaited.
void NativeHistoryReader::cancel() {
    post([this] { stopNow(); });
}

void NativeHistoryReader::suspend() {
    post([this] { suspendWatching(); });
}

void NativeHistoryReader::resume() {
    post([this] {
        if (cancelled_) return;
        suspendWanted_ = false;
        // Forgetting what was last told makes the next publish() report the source even if it is
        // unchanged.
        published_.reset();
        if (suspended_) {
            suspended_ = false;
            open();
        } else {
            // The suspension was still put off by a running query, or none was asked for, so the
            // log needs no reopening and the present state is told again.
            publish(!scanComplete_);
        }
    });
}

namespace {
// An awaitable starts only when awaited, so stop() runs where onStrand() resumes this body. The
// function is taken by value to live in the coroutine's frame.
asio::awaitable<void> stopReaderOnStrand(std::function<void()> stop) {
    stop();
    co_return;
}
}  // namespace

asio::awaitable<void> NativeHistoryReader::stop() {
    // Built as named locals: g++ 12 destroys temporaries inside a co_await expression twice.
    auto self = shared_from_this();
    std::function<void()> stopping = [self] { self->stopNow(); };
    asio::awaitable<void> body = stopReaderOnStrand(std::move(stopping));
    co_await onStrand(std::move(body));
}

// Keeps a failure instead of throwing it, as open() also runs from event handlers with no caller
// to tell; scanned() rethrows it to the query. index_ stays null then, so the next open() tries
// again.
void NativeHistoryReader::openIndex() {
    if (index_) return;
    try {
        index_ = std::make_unique<TerminalNativeHistoryIndex>(indexFolder_, provider_, identity_);
        indexFailure_ = nullptr;
    } catch (...) {
        indexFailure_ = std::current_exception();
    }
}

void NativeHistoryReader::open() {
    if (cancelled_ || suspended_) return;
    openIndex();
    // A fresh parser drops what was left of an earlier read. Context and offset both come from the
    // index state, so that parsing goes on where the stored entries end; without an index it
    // starts at 0.
    parser_ = TerminalSemanticParser(provider_);
    if (index_) parser_.context = index_->state().context;
    pending_.restart(index_ ? index_->state().offset : 0);

    std::optional<Found> found = locate();
    if (!found) {
        // With no log there is nothing to wait for, so the scan counts as complete and waiters are
        // released with false. Queries then answer from the index as it stands, marked
        // unavailable.
        available_ = false;
        scanComplete_ = true;
        publish(false);
        finishWaiters(false);
        return;
    }
    // closeFile() leaves this watch in place, so a log that is moved away and later returns to the
    // folder is noticed by folderChanged().
    if (!directorySource_) {
        // A refused watch (the instance's limits) leaves the reader without one.
        directorySource_ = watchFile(found->path.parent_path(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO, strand(),
                                     [weak = weak_from_this()](std::uint32_t) {
                                         if (auto self = weak.lock()) self->folderChanged();
                                     });
    }
    // Stored before the watch is made, because the watched path contains the descriptor's number:
    // descriptor 9 gives /proc/self/fd/9.
    handle_ = std::move(found->handle);
    // The opened inode is watched, whatever its name comes to lead to.
    source_ = watchFile("/proc/self/fd/" + std::to_string(handle_->get()),
                        IN_MODIFY | IN_MOVE_SELF | IN_ATTRIB | IN_UNMOUNT, strand(),
                        [weak = weak_from_this()](std::uint32_t events) {
                            if (auto self = weak.lock()) self->fileChanged(events);
                        });
    // Reads after the watch is set, so that text appended in between raises an event instead of
    // lying unread until the next write.
    readAvailable();
}

// Finds the one regular .jsonl file whose name ends with the identity and opens it. No match, more
// than one match or a failed walk gives nullopt.
std::optional<NativeHistoryReader::Found> NativeHistoryReader::locate() const {
    if (!TerminalSession::validConversationID(identity_)) return std::nullopt;
    const fs::path root =
        home_ / (provider_ == TerminalProvider::codex ? ".codex/sessions" : ".claude/projects");
    std::error_code error;
    const fs::path resolvedRoot = fs::canonical(root, error);
    if (error) return std::nullopt;
    // The closing slash keeps a sibling out: /a/logs/ is no prefix of /a/logs-old/x.jsonl, though
    // /a/logs would be.
    const std::string within = resolvedRoot.string() + "/";
    const std::string wanted = logNameLowerCased(identity_) + ".jsonl";

    auto judge = [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        std::error_code ignored;
        if (name.starts_with("."))
            return entry.is_directory(ignored) ? LogRootEntry::skippedFolder
                                               : LogRootEntry::skipped;
        if (entry.path().extension() != ".jsonl") return LogRootEntry::skipped;  // the case counts
        // Only the end has to match, in either case: identity Ab12 accepts run-AB12.jsonl, while
        // run-ab12.JSONL has already failed the extension test.
        if (!logNameLowerCased(name).ends_with(wanted)) return LogRootEntry::skipped;
        std::error_code statusError;
        // symlink_status looks at the entry itself, so a link with a matching name is skipped even
        // if it leads to a regular file.
        if (entry.symlink_status(statusError).type() != fs::file_type::regular || statusError)
            return LogRootEntry::skipped;
        const fs::path resolved = fs::canonical(entry.path(), statusError);
        if (statusError || !resolved.string().starts_with(within)) return LogRootEntry::skipped;
        return LogRootEntry::candidate;
    };

    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied,
                                          error);
    if (error) return std::nullopt;
    std::optional<fs::path> candidate;
    for (const fs::recursive_directory_iterator end; walk != end;) {
        switch (judge(*walk)) {
            case LogRootEntry::skipped:
                break;
            case LogRootEntry::skippedFolder:
                // Has to come before the increment below, which would otherwise step into the
                // folder.
                walk.disable_recursion_pending();
                break;
            case LogRootEntry::candidate:
                // Picking either could show the wrong conversation, so none is taken.
                if (candidate) return std::nullopt;  // two files claim the conversation
                candidate = walk->path();
                break;
        }
        walk.increment(error);
        // A failed increment also ends the walk. Without this test a partial walk would pass for a
        // full one and could hide a second match.
        if (error) return std::nullopt;
    }
    if (!candidate) return std::nullopt;

    // Opened without following a link swapped in since the checks, and checked again.
    files::FileDescriptor handle(::open(candidate->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!handle || fstat(handle.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return Found{std::move(handle), *candidate};
}

void NativeHistoryReader::fileChanged(std::uint32_t events) {
    if (cancelled_ || suspended_ || !handle_) return;
    bool gone = (events & (IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0;
    // IN_ATTRIB comes for a change of permissions as well as for a removed link, so the link count
    // decides. After a queue overflow events may be lost, and the same question is asked.
    if (!gone && (events & (IN_ATTRIB | IN_Q_OVERFLOW))) {
        // The log is held open, so its deletion shows only as its last link going.
        struct stat status {};
        gone = fstat(handle_->get(), &status) == 0 && status.st_nlink == 0;
    }
    if (gone) {
        closeFile();
        open();  // looked for again, maybe at another place
        return;
    }
    readAvailable();
}

// Acts only while no log is held; as long as one is open, fileChanged() deals with its fate and
// other files in the folder do not matter.
void NativeHistoryReader::folderChanged() {
    if (!cancelled_ && !suspended_ && !handle_) open();
}

// Returns to the state before open(), except for the index and the folder watch. A failed commit
// is kept in indexFailure_ for the next query rather than thrown, so the rest of the closing still
// happens.
void NativeHistoryReader::closeFile() {
    // What a scan behind the log took so far is kept.
    if (index_ && index_->inTransaction()) {
        try {
            index_->commit();
        } catch (...) {
            indexFailure_ = std::current_exception();
        }
    }
    if (index_) index_->setCatchingUp(false);
    source_.reset();
    handle_.reset();
    available_ = false;
    pending_.restart(0);
    scanComplete_ = false;
}

// The order matters: cancelled_ is set first so that handlers and queries resumed later see it,
// and closeFile() needs the index for its commit before it is dropped. A second call finds nothing
// left to do.
void NativeHistoryReader::stopNow() {
    cancelled_ = true;
    closeFile();
    directorySource_.reset();
    finishWaiters(readerCancellation());
    index_.reset();  // lets go of the index file
}

// While queries run, only the wish is recorded, and queryEnded() calls this again when the count
// reaches 0.
void NativeHistoryReader::suspendWatching() {
    suspendWanted_ = true;
    if (requests_ > 0 || suspended_) return;  // the last query to end suspends
    suspended_ = true;
    closeFile();
    directorySource_.reset();
}

// Compares the present state with the record last told and calls back on a difference. published_
// is empty at first and after resume(), which counts as a difference. Without an index the source
// is told as nullopt.
void NativeHistoryReader::publish(bool indexing) {
    if (cancelled_) return;
    std::optional<TerminalTranscriptSource> source;
    if (index_) {
        const TerminalNativeHistoryIndex::State& state = index_->state();
        source = TerminalTranscriptSource{identity_,      binding_, state.generation,
                                          state.revision, indexing, available_};
    }
    const bool first = !published_;
    Published record = published_.value_or(Published{});
    if (first || record.source != source) {
        record.source = source;
        if (sourceChanged_) sourceChanged_(source);
    }
    // The working state is told only once a scan has caught up.
    if (!indexing && (first || record.activity != parser_.context.activity)) {
        record.activity = parser_.context.activity;
        if (activityChanged_) activityChanged_(record.activity);
    }
    published_ = std::move(record);
}

// ---- Queries ----------------------------------------------------------------------------------

asio::awaitable<void> NativeHistoryReader::waitTimer(
    std::weak_ptr<NativeHistoryReader> reader, std::uint64_t id, std::chrono::nanoseconds wait,
    [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> signal) {
    // `signal` is held here for as long as the sleep can be cancelled through its slot.
    try {
        co_await sleepFor(wait);
    } catch (const std::system_error&) {
        co_return;  // the waiter was released first
    }
    // The weak pointer lets the reader go while a timer sleeps. The first true means still
    // indexing; the second keeps finishWaiter() from cancelling the timer that is calling it.
    if (auto self = reader.lock()) self->finishWaiter(id, true, true);
}

asio::awaitable<bool> NativeHistoryReader::waitForScan(std::optional<double> maximumWait) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Checked before waiting because open() does nothing once the reader is cancelled, so a waiter
    // added then might have nobody to release it.
    if (state.cancelled() != asio::cancellation_type::none || cancelled_)
        std::rethrow_exception(readerCancellation());
    // A query wakes a suspended reader but leaves suspendWanted_ set, so the reader is suspended
    // again when the last query ends.
    if (suspended_) {
        suspended_ = false;
        open();
    }
    // Tested after open(), which completes the scan itself when it finds no log.
    if (scanComplete_) co_return false;

    Waiter waiter{++lastWaiter_, Gate<WaitResult>{}, nullptr};
    // Without a maximum there is no timer, and the query waits until the scan or a stop releases
    // it.
    if (maximumWait) {
        waiter.timer = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(
            strand(),
            waitTimer(weak_from_this(), waiter.id, maximumWaitDuration(*maximumWait), waiter.timer),
            asio::bind_cancellation_slot(waiter.timer->slot(), asio::detached));
    }
    // The list gets a copy: finishWaiter() completes that one while this coroutine awaits its own,
    // so copies of a Gate have to share one state.
    waiters_.push_back(waiter);
    WaitResult result;
    try {
        result = co_await awaitGate(waiter.released);
    } catch (const std::system_error&) {
        finishWaiter(waiter.id, readerCancellation());  // the caller was cancelled
        throw;
    }
    // stopNow() passes its error as a value through the gate, and it becomes an exception only
    // here, in the waiting query.
    if (const auto* error = std::get_if<std::exception_ptr>(&result))
        std::rethrow_exception(*error);
    co_return std::get<bool>(result);
}

// Releases one waiter. An id no longer listed is ignored, which settles the race between timer,
// scan and cancelled caller: whoever comes first removes the entry.
void NativeHistoryReader::finishWaiter(std::uint64_t id, const WaitResult& result, bool fromTimer) {
    const auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                    [id](const Waiter& waiter) { return waiter.id == id; });
    if (found == waiters_.end()) return;
    Waiter waiter = std::move(*found);
    waiters_.erase(found);
    if (waiter.timer && !fromTimer) waiter.timer->emit(asio::cancellation_type::terminal);
    waiter.released.complete(result);
}

void NativeHistoryReader::finishWaiters(const WaitResult& result) {
    // Taking the whole list first means that a waiter added during the releases does not get this
    // result.
    std::vector<Waiter> released = std::move(waiters_);
    waiters_.clear();
    for (Waiter& waiter : released) {
        if (waiter.timer) waiter.timer->emit(asio::cancellation_type::terminal);
        waiter.released.complete(result);
    }
}

void NativeHistoryReader::queryEnded() {
    --requests_;
    if (requests_ == 0 && suspendWanted_) suspendWatching();
}

// The common course of the queries: count, wait for the scan, check the state, run body. self is
// taken by value so that the reader outlives each suspension.
template <typename Result>
asio::awaitable<Result> NativeHistoryReader::scanned(std::shared_ptr<NativeHistoryReader> self,
                                                     std::optional<double> maximumWait,
                                                     Body<Result> body) {
    ++self->requests_;
    // A destructor also runs when the query throws or is cancelled, so the count cannot stay
    // raised and block a suspension. self is a parameter and outlives this local.
    struct Uncount {
        NativeHistoryReader& reader;
        ~Uncount() { reader.queryEnded(); }
    } uncount{*self};
    const MonotonicTime started = self->clock().monotonicNow();
    for (bool rebuilt = false;; rebuilt = true) {
        std::optional<double> wait = maximumWait;
        if (wait && rebuilt) {
            // The wait for the rebuilt index gets what is left of the query's maximum.
            const std::chrono::duration<double> waited = self->clock().monotonicNow() - started;
            // With a maximum of 5 s and 2 s already spent, the second wait gets 3 s; with 6 s
            // spent it gets 0, not a negative value.
            wait = std::max(0.0, *wait - waited.count());
        }
        const bool indexing = co_await self->waitForScan(wait);
        // The reader may have been stopped between the waiter's release and this point, which
        // drops index_, so this is tested before the index is used.
        if (self->cancelled_) std::rethrow_exception(readerCancellation());
        if (self->indexFailure_) std::rethrow_exception(self->indexFailure_);
        if (!self->index_) throw TerminalFailure::stale();
        try {
            co_return body(*self->index_, indexing);
        } catch (...) {
            // A damaged index is rebuilt from the log and asked again, once.
            if (rebuilt || !self->replaceDamagedIndex()) throw;
        }
        // Starts the reading that the second round waits for. rebuilt is then true, so another
        // failure goes to the caller.
        self->readAvailable();
    }
}

asio::awaitable<TerminalNativeHistory::Manifest> NativeHistoryReader::manifest(
    std::int64_t before, bool newer, std::int64_t limit, std::optional<double> maximumWait) {
    co_return co_await manifestQuery(before, newer, false, limit, maximumWait);
}

asio::awaitable<TerminalNativeHistory::Manifest> NativeHistoryReader::prompts(
    std::int64_t before, bool newer, std::int64_t limit, std::optional<double> maximumWait) {
    co_return co_await manifestQuery(before, newer, true, limit, maximumWait);
}

asio::awaitable<TerminalNativeHistory::Manifest> NativeHistoryReader::manifestQuery(
    std::int64_t before, bool newer, bool promptsOnly, std::int64_t limit,
    std::optional<double> maximumWait) {
    auto self = shared_from_this();
    Body<Manifest> body = [self, before, newer, promptsOnly, limit](
                              TerminalNativeHistoryIndex& index, bool indexing) {
        Manifest result{
            index.state().generation, index.state().revision, {}, self->available_, indexing};
        // Until the scan has caught up the list stays empty, and the indexing flag tells the
        // caller why.
        if (!indexing) result.items = index.manifest(before, newer, promptsOnly, limit);
        return result;
    };
    asio::awaitable<Manifest> query = scanned(self, maximumWait, std::move(body));
    co_return co_await onStrand(std::move(query));
}

asio::awaitable<TerminalNativeHistory::Changes> NativeHistoryReader::changes(
    std::uint64_t since, std::optional<double> maximumWait) {
    auto self = shared_from_this();
    Body<Changes> body = [self, since](TerminalNativeHistoryIndex& index, bool indexing) {
        const std::string generation = index.state().generation;
        // Unlike the manifest, changes are read from the index even while it is still catching up.
        return Changes{generation, index.changes(since, changePageLimit), self->available_,
                       indexing};
    };
    asio::awaitable<Changes> query = scanned(self, maximumWait, std::move(body));
    co_return co_await onStrand(std::move(query));
}

asio::awaitable<TerminalNativeHistory::Payload> NativeHistoryReader::payload(
    std::vector<std::string> items, std::int64_t fromPart, std::optional<double> maximumWait) {
    auto self = shared_from_this();
    // The body may run twice, before and after a rebuild, so it owns the items and passes them on
    // without moving them out.
    Body<Payload> body = [self, items = std::move(items), fromPart](
                             TerminalNativeHistoryIndex& index, bool indexing) {
        const std::string generation = index.state().generation;
        const std::uint64_t revision = index.state().revision;
        return Payload{generation, revision, index.read(items, fromPart, payloadBudgetBytes),
                       self->available_, indexing};
    };
    asio::awaitable<Payload> query = scanned(self, maximumWait, std::move(body));
    co_return co_await onStrand(std::move(query));
}

TerminalNativeHistoryFactory nativeHistoryFactory(asio::any_io_executor executor) {
    return [executor = std::move(executor)](
               TerminalNativeHistory::Start start) -> std::shared_ptr<TerminalNativeHistory> {
        auto reader = std::make_shared<NativeHistoryReader>(executor, start);
        // Called only after make_shared has returned, since begin() relies on shared_from_this()
        // and weak_from_this().
        reader->begin(start.after);
        return reader;
    };
}

}  // namespace corvane::terminal
