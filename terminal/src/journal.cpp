#include "corvane/terminal/journal.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/lzfse.hpp"
#include "corvane/platform/plist.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

constexpr std::string_view journalFileName = "journal.jsonl";
constexpr std::string_view checkpointFileName = "checkpoint.json";
constexpr std::string_view initialSizeFileName = "initial-size.json";
// The journal file being made by a compaction, renamed over "journal.jsonl" when complete.
constexpr std::string_view nextJournalFileName = "journal.jsonl.next";
constexpr std::uint8_t journalLineFeed = 0x0A;
// Bytes copied at a time between the old and the new journal file.
constexpr std::size_t suffixCopyChunk = 1024 * 1024;

// The saved emulator state of "checkpoint.json".
struct JournalSnapshot {
    std::string epoch;
    std::uint64_t position = 0;
    Bytes state;

    static constexpr auto jsonFields() {
        using S = JournalSnapshot;
        return std::tuple{json::field("epoch", &S::epoch), json::field("position", &S::position),
                          json::field("state", &S::state)};
    }
};

const log::Logger& timingLog() {
    static const log::Logger logger("net.halberk.corvane", "terminal-timing");
    return logger;
}

// State bytes turned into base64 at a time as a checkpoint streams into its file (a multiple of
// 3, so that the pieces join into the one base64 text of the whole state), and the text written
// to the file once that much is gathered: a small piece, so that the text waiting for the file
// stays a small part of the encoding's memory.
constexpr std::size_t checkpointPieceBytes = 3 * 16 * 1024;

// Writes "checkpoint.json", the JSON of a JournalSnapshot exactly as json::encode writes it, a
// piece at a time as `writeState` hands the state over, so that neither the state nor its text
// is ever held whole; the piece's buffer is released with the call, since checkpoints come
// megabytes of output apart.
void writeSnapshot(const std::filesystem::path& path, const std::string& epoch,
                   std::uint64_t position,
                   const std::function<void(const plist::Sink&)>& writeState) {
    files::AtomicFileWriter file = TerminalFiles::replacingWriter(path);
    std::string text;
    {
        json::Writer writer(text);
        writer.beginObject();
        writer.key("epoch");
        writer.string(epoch);
        writer.key("position");
        writer.unsignedInteger(position);
        writer.key("state");
    }
    // The state's string, as json::Writer::bytes writes it: its base64 alphabet needs no escapes.
    // Pieces are encoded by whole groups of 3 bytes; the one or two bytes left wait for the next.
    text.push_back('"');
    Bytes carried;
    writeState([&](ByteView piece) {
        if (!carried.empty()) {
            const std::size_t taken = std::min(3 - carried.size(), piece.size());
            carried.insert(carried.end(), piece.begin(), piece.begin() + taken);
            piece = piece.subspan(taken);
            if (carried.size() < 3) return;
            base64Append(text, carried);
            carried.clear();
        }
        const std::size_t whole = piece.size() - piece.size() % 3;
        for (std::size_t at = 0; at < whole; at += checkpointPieceBytes) {
            base64Append(text, piece.subspan(at, std::min(checkpointPieceBytes, whole - at)));
            if (text.size() >= checkpointPieceBytes) {
                file.append(std::string_view(text));
                text.clear();
            }
        }
        carried.assign(piece.begin() + whole, piece.end());
    });
    base64Append(text, carried);
    text += "\"}";
    file.append(std::string_view(text));
    file.commit();
}

void logSlowCheckpoint(std::size_t stateBytes, MonotonicTime::duration elapsed) {
    if (elapsed < TerminalJournal::slowCheckpoint) return;
    const long milliseconds =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    timingLog().notice("Terminal checkpoint slow: bytes={} ms={}", static_cast<long>(stateBytes),
                       milliseconds);
}

ElasticThreadPool& compactionPool() {
    // Never destroyed: a journal may finish its compaction while the program exits.
    static ElasticThreadPool* pool = new ElasticThreadPool();
    return *pool;
}

// Compaction threads run below the session's own threads: a checkpoint written while output
// streams takes the time the output path leaves over, and a slow one only makes the next one
// later. The pool runs nothing else, so its threads keep the lowered priority.
constexpr int compactionNiceness = 10;

void lowerCompactionThreadPriority() {
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0 && current < compactionNiceness)
        ::setpriority(PRIO_PROCESS, thread, compactionNiceness);
}

// Copies the bytes from ..< to of `source` to `target`, each `base` bytes earlier in `target`.
void copyFileRange(int source, int target, std::int64_t from, std::int64_t to, std::int64_t base,
                   const std::filesystem::path& path) {
    if (to <= from) return;
    Bytes chunk(std::min<std::size_t>(suffixCopyChunk, static_cast<std::size_t>(to - from)));
    for (std::int64_t at = from; at < to;) {
        const auto want = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(to - at));
        const ssize_t count = ::pread(source, chunk.data(), want, static_cast<off_t>(at));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw files::FileError(files::FileErrorKind::io, errno, "read", path);
        if (count == 0) throw files::FileError(files::FileErrorKind::io, EIO, "read", path);
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(count)) {
            const ssize_t put =
                ::pwrite(target, chunk.data() + written, static_cast<std::size_t>(count) - written,
                         static_cast<off_t>(at - base) + static_cast<off_t>(written));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0)
                throw files::FileError(files::FileErrorKind::io, put < 0 ? errno : EIO, "write",
                                       path);
            written += static_cast<std::size_t>(put);
        }
        at += count;
    }
}

// One piece of a compaction's work. The worker runs it, or whoever waits for it first when the
// worker has not started it; it runs once.
class CompactionTask {
  public:
    explicit CompactionTask(std::function<void()> work) : work_(std::move(work)) {}

    void run() {
        if (started_.exchange(true)) return;
        std::exception_ptr failure;
        try {
            work_();
        } catch (...) {
            failure = std::current_exception();
        }
        // Whatever the work held (a captured state, an encoding) goes now.
        work_ = nullptr;
        std::lock_guard lock(mutex_);
        failure_ = failure;
        finished_.store(true, std::memory_order_release);
        ended_.notify_all();
    }
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // Takes the work away before anyone starts it, so that it never runs; false once started.
    bool cancel() {
        if (started_.exchange(true)) return false;
        work_ = nullptr;
        return true;
    }
    void wait() {
        run();
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return finished(); });
    }
    // Only after finished().
    const std::exception_ptr& failure() const { return failure_; }

  private:
    std::function<void()> work_;
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::exception_ptr failure_;
};

}  // namespace

ChunkedCheckpoint::ChunkedCheckpoint(ByteView state) {
    pieces_.reserve(state.size() / chunkBytes + 1);
    append(state);
    compressPending();
    pending_ = Bytes();
}

ChunkedCheckpoint ChunkedCheckpoint::encode(termloom::TerminalCheckpointCapture& capture) {
    ChunkedCheckpoint checkpoint;
    checkpoint.pieces_.reserve(capture.encodedBytes() / chunkBytes + 1);
    capture.encode([&](ByteView piece) { checkpoint.append(piece); });
    checkpoint.compressPending();
    checkpoint.pending_ = Bytes();
    return checkpoint;
}

void ChunkedCheckpoint::append(ByteView piece) {
    size_ += piece.size();
    while (!piece.empty()) {
        if (pending_.capacity() < chunkBytes) pending_.reserve(chunkBytes);
        const std::size_t taken = std::min(chunkBytes - pending_.size(), piece.size());
        pending_.insert(pending_.end(), piece.begin(), piece.begin() + taken);
        piece = piece.subspan(taken);
        if (pending_.size() == chunkBytes) compressPending();
    }
}

void ChunkedCheckpoint::compressPending() {
    if (pending_.empty()) return;
    const Bytes stream = lzfse::encode(pending_);
    // The encoder's buffer is sized for its input: the piece keeps only the stream.
    pieces_.emplace_back(stream.begin(), stream.end());
    pending_.clear();
}

std::size_t ChunkedCheckpoint::heldBytes() const {
    std::size_t held = pieces_.capacity() * sizeof(Bytes) + pending_.capacity();
    for (const Bytes& piece : pieces_)
        held += piece.capacity();
    return held;
}

Bytes ChunkedCheckpoint::read(std::size_t offset, std::size_t length) const {
    Bytes result;
    if (offset >= size_) return result;
    const std::size_t end = offset + std::min(length, size_ - offset);
    result.reserve(end - offset);
    for (std::size_t index = offset / chunkBytes; index * chunkBytes < end; ++index) {
        const Bytes piece = lzfse::decode(pieces_.at(index), chunkBytes);
        const std::size_t start = index * chunkBytes;
        const std::size_t from = std::max(offset, start) - start;
        const std::size_t to = std::min(end - start, piece.size());
        if (from >= to) throw lzfse::DecodeError("a transfer piece is shorter than its place");
        result.insert(result.end(), piece.begin() + static_cast<std::ptrdiff_t>(from),
                      piece.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return result;
}

struct TerminalJournal::Compaction {
    enum class Step { checkpoint, suffix };
    Step step = Step::checkpoint;
    // The captured position, and where the lines above it begin in the old file.
    std::uint64_t position = 0;
    std::int64_t suffixStart = 0;
    // How far the worker copies the old file into the new one.
    std::int64_t copiedEnd = 0;
    // The caller's own time spent capturing the state.
    MonotonicTime::duration captureTime{};
    std::shared_ptr<CompactionTask> task;
    // Set by the checkpoint step's work before it finishes.
    struct Outcome {
        std::size_t stateBytes = 0;
        bool tooLarge = false;
    };
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    files::FileDescriptor source;
    files::FileDescriptor target;
};

static_assert(ChunkedCheckpoint::chunkBytes == TerminalJournal::readBudgetBytes,
              "a reply's chunk comes from at most two pieces of a transfer");

namespace {

// Ensures the folder and gives the size the session's history starts at, recording the chosen
// size in a new folder.
TerminalSize startingJournalSize(const std::filesystem::path& folder, TerminalSize given) {
    TerminalFiles::directory(folder);
    const std::filesystem::path sizeFile = folder / std::string(initialSizeFileName);
    if (files::exists(sizeFile)) {
        auto stored =
            TerminalFiles::read<TerminalSize>(sizeFile, TerminalJournal::initialSizeFileLimit);
        if (!stored.isValid()) throw TerminalFailure::storage();
        return stored;
    }
    const TerminalSize chosen = given.isValid() ? given : TerminalSize{80, 24};
    if (!files::exists(folder / std::string(checkpointFileName)) &&
        !files::exists(folder / std::string(journalFileName)))
        TerminalFiles::write(chosen, sizeFile);
    return chosen;
}

}  // namespace

void TerminalJournal::prepareNew(const std::filesystem::path& folder, TerminalSize size,
                                 files::AtomicWriteBatch& batch) {
    TerminalFiles::directory(folder, batch);
    const TerminalSize chosen = size.isValid() ? size : TerminalSize{80, 24};
    TerminalFiles::write(chosen, folder / std::string(initialSizeFileName), batch);
    TerminalFiles::writeData(ByteView(), folder / std::string(journalFileName), batch);
}

TerminalJournal::TerminalJournal(std::filesystem::path folder, std::string epoch, TerminalSize size,
                                 const Clock& clock)
    : clock_(clock),
      folder_(std::move(folder)),
      epoch_(std::move(epoch)),
      emulator_(startingJournalSize(folder_, size)) {
    compactionWorker = [](std::function<void()> work) {
        // A pool that no longer takes work leaves it to whoever waits for it.
        compactionPool().submit([work = std::move(work)] {
            lowerCompactionThreadPriority();
            work();
        });
    };
    // A compaction that ended with its process leaves its unfinished journal file.
    if (::unlink(file(nextJournalFileName).c_str()) != 0 && errno != ENOENT)
        throw files::FileError(files::FileErrorKind::io, errno, "unlink",
                               file(nextJournalFileName));
    const std::filesystem::path checkpointFile = file(checkpointFileName);
    if (files::exists(checkpointFile)) {
        Bytes data = TerminalFiles::readData(checkpointFile, checkpointFileLimit);
        auto snapshot = json::decode<JournalSnapshot>(asText(data));
        data = {};
        if (snapshot.epoch != epoch_) throw TerminalFailure::stale();
        emulator_.restore(ByteView(snapshot.state), snapshot.position);
        checkpointPosition_ = snapshot.position;
        checkpointMade(snapshot.state.size());
    }

    const std::filesystem::path journalFile = file(journalFileName);
    if (files::exists(journalFile)) {
        const Bytes data = TerminalFiles::readData(journalFile, journalFileLimit);
        std::size_t lineStart = 0;
        while (lineStart < data.size()) {
            auto lineEnd = std::find(data.begin() + static_cast<std::ptrdiff_t>(lineStart),
                                     data.end(), journalLineFeed);
            if (lineEnd == data.end()) break;
            const auto end = static_cast<std::size_t>(lineEnd - data.begin());
            auto event = json::decode<TerminalEvent>(
                asText(ByteView(data).subspan(lineStart, end - lineStart)));
            if (event.position > emulator_.position()) {
                emulator_.apply(event);
                bytes_ += charge(event);
                events_.push_back(std::move(event));
            }
            lineStart = end + 1;
        }
        if (lineStart < data.size())
            TerminalFiles::writeData(ByteView(data).first(lineStart), journalFile);
        suffixBytes_ = static_cast<std::int64_t>(lineStart);
    } else {
        TerminalFiles::writeData(ByteView(), journalFile);
    }
    openWriter();
}

TerminalJournal::~TerminalJournal() {
    try {
        close();
    } catch (...) {
    }
}

std::int64_t TerminalJournal::charge(const TerminalEvent& event) {
    const std::int64_t length = event.data ? static_cast<std::int64_t>(event.data->size()) : 0;
    return length + eventOverheadBytes;
}

void TerminalJournal::openWriter() {
    const std::filesystem::path path = file(journalFileName);
    // Lines are written at explicit offsets, right after the complete lines read at opening.
    writer_ = TerminalFiles::openForWriting(path, 0);
}

void TerminalJournal::writeLine(ByteView line) {
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t count =
            ::pwrite(writer_.get(), line.data() + written, line.size() - written,
                     static_cast<off_t>(suffixBytes_) + static_cast<off_t>(written));
        if (count < 0) {
            if (errno == EINTR) continue;
            throw files::FileError(files::FileErrorKind::io, errno, "write", file(journalFileName));
        }
        if (count == 0)
            throw files::FileError(files::FileErrorKind::io, EIO, "write", file(journalFileName));
        written += static_cast<std::size_t>(count);
    }
}

void TerminalJournal::truncateWriter(std::int64_t length) {
    if (::ftruncate(writer_.get(), static_cast<off_t>(length)) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "ftruncate", file(journalFileName));
}

void TerminalJournal::append(TerminalEvent event) {
    dropIdleTransfers();
    emulator_.check(event);
    std::string encoded = json::encode(event);
    encoded.push_back(static_cast<char>(journalLineFeed));
    const ByteView line = asBytes(encoded);
    const auto lineBytes = static_cast<std::int64_t>(line.size());
    // Opening refuses a larger journal, so such a line would lose the whole history.
    if (suffixBytes_ + lineBytes > static_cast<std::int64_t>(journalFileLimit))
        throw TerminalFailure::storage();

    try {
        if (writeHook) writeHook(line);
        if (writer_) writeLine(line);
        emulator_.apply(event);
    } catch (...) {
        if (writer_) {
            try {
                truncateWriter(suffixBytes_);
            } catch (...) {
            }
        }
        throw;
    }

    suffixBytes_ += lineBytes;
    bytes_ += charge(event);
    events_.push_back(std::move(event));
    // Trimmed before compacting, so that a compaction that keeps failing cannot let it grow.
    while (bytes_ > TerminalPolicy::replayBytes && !events_.empty()) {
        bytes_ -= charge(events_.front());
        events_.pop_front();
    }

    // A compaction that falls far behind (its worker runs at a low priority) is waited for, so
    // that the file never grows near the size opening refuses.
    advanceCompaction(suffixBytes_ >= compactionWaitBytes);
    if (!compaction_ && !checkpointWriting_ && suffixBytes_ >= nextCompactionBytes_) {
        startCompaction();
        advanceCompaction(false);
    }
}

void TerminalJournal::startCompaction() {
    const MonotonicTime started = clock_.monotonicNow();
    auto compaction = std::make_unique<Compaction>();
    compaction->position = emulator_.position();
    compaction->suffixStart = suffixBytes_;
    auto capture = std::make_shared<termloom::TerminalCheckpointCapture>(
        emulator_.captureCheckpoint(TerminalPolicy::historyBytes));
    compaction->captureTime = clock_.monotonicNow() - started;
    compaction->task = std::make_shared<CompactionTask>(
        [capture, outcome = compaction->outcome, epoch = epoch_, position = compaction->position,
         path = file(checkpointFileName)]() mutable {
            outcome->stateBytes = capture->encodedBytes();
            if (outcome->stateBytes <= static_cast<std::size_t>(TerminalPolicy::historyBytes))
                writeSnapshot(path, epoch, position,
                              [&](const plist::Sink& sink) { capture->encode(sink); });
            else
                outcome->tooLarge = true;
            capture.reset();
        });
    compaction_ = std::move(compaction);
    compactionWorker([task = compaction_->task] { task->run(); });
}

void TerminalJournal::advanceCompaction(bool wait) {
    while (compaction_) {
        Compaction& compaction = *compaction_;
        if (wait)
            compaction.task->wait();
        else if (!compaction.task->finished())
            return;
        if (const std::exception_ptr failure = compaction.task->failure()) {
            if (compaction.step == Compaction::Step::suffix)
                ::unlink(file(nextJournalFileName).c_str());
            compaction_.reset();
            std::rethrow_exception(failure);
        }
        if (compaction.step == Compaction::Step::suffix) {
            swapSuffix();
            return;
        }
        logSlowCheckpoint(compaction.outcome->stateBytes, compaction.captureTime);
        if (compaction.outcome->tooLarge) {
            // Fewer rows are tried at once, at the journal's position by now.
            compaction_.reset();
            emulator_.halveScrollback();
            startCompaction();
            continue;
        }
        checkpointPosition_ = compaction.position;
        checkpointMade(compaction.outcome->stateBytes);
        startSuffixCopy();
    }
}

// The checkpoint is durable: the lines above it move into a new journal file.
void TerminalJournal::startSuffixCopy() {
    Compaction& compaction = *compaction_;
    if (!writer_) {
        // Closed: there is no file to keep in step.
        suffixBytes_ = 0;
        compaction_.reset();
        return;
    }
    try {
        const std::filesystem::path journalFile = file(journalFileName);
        compaction.source =
            files::FileDescriptor(::open(journalFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!compaction.source)
            throw files::FileError(files::FileErrorKind::io, errno, "open", journalFile);
        const std::filesystem::path nextFile = file(nextJournalFileName);
        compaction.target = files::FileDescriptor(
            ::open(nextFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!compaction.target)
            throw files::FileError(files::FileErrorKind::io, errno, "open", nextFile);
    } catch (...) {
        compaction_.reset();
        throw;
    }
    compaction.step = Compaction::Step::suffix;
    compaction.copiedEnd = suffixBytes_;
    compaction.task = std::make_shared<CompactionTask>(
        [source = compaction.source.get(), target = compaction.target.get(),
         from = compaction.suffixStart, to = compaction.copiedEnd,
         path = file(nextJournalFileName)] {
            copyFileRange(source, target, from, to, from, path);
            if (files::syncToDisk(target) != 0)
                throw files::FileError(files::FileErrorKind::io, errno, "fsync", path);
        });
    compactionWorker([task = compaction.task] { task->run(); });
}

// The new journal file holds the lines the worker copied: the few appended since go after them,
// and it takes the old file's place.
void TerminalJournal::swapSuffix() {
    std::unique_ptr<Compaction> compaction = std::move(compaction_);
    const std::filesystem::path nextFile = file(nextJournalFileName);
    try {
        copyFileRange(compaction->source.get(), compaction->target.get(), compaction->copiedEnd,
                      suffixBytes_, compaction->suffixStart, nextFile);
        if (::rename(nextFile.c_str(), file(journalFileName).c_str()) != 0)
            throw files::FileError(files::FileErrorKind::io, errno, "rename", nextFile);
    } catch (...) {
        ::unlink(nextFile.c_str());
        throw;
    }
    writer_ = std::move(compaction->target);
    suffixBytes_ -= compaction->suffixStart;
}

void TerminalJournal::checkpointMade(std::size_t stateBytes) {
    const auto share = static_cast<std::int64_t>(stateBytes) / checkpointBytesPerJournalByte;
    nextCompactionBytes_ = std::clamp(share, compactionBytes, largestCompactionBytes);
}

void TerminalJournal::finishCompaction() {
    advanceCompaction(true);
}

void TerminalJournal::saveCheckpoint() {
    CheckpointWrite checkpoint = beginCheckpoint();
    std::exception_ptr failure;
    try {
        checkpoint.write();
    } catch (...) {
        failure = std::current_exception();
    }
    completeCheckpoint(checkpoint);
    if (failure) std::rethrow_exception(failure);
}

TerminalJournal::CheckpointWrite TerminalJournal::beginCheckpoint() {
    // A compaction whose work has not started is left undone: this checkpoint covers more.
    if (compaction_ && compaction_->task->cancel()) {
        if (compaction_->step == Compaction::Step::suffix)
            ::unlink(file(nextJournalFileName).c_str());
        compaction_.reset();
    }
    try {
        finishCompaction();
    } catch (...) {
    }
    const MonotonicTime started = clock_.monotonicNow();
    CheckpointWrite checkpoint(clock_, started, file(checkpointFileName), epoch_,
                               emulator_.position(),
                               emulator_.fittingCheckpoint(TerminalPolicy::historyBytes));
    checkpointWriting_ = true;
    return checkpoint;
}

void TerminalJournal::CheckpointWrite::write() {
    stateBytes_ = capture_.encodedBytes();
    writeSnapshot(path_, epoch_, position_,
                  [&](const plist::Sink& sink) { capture_.encode(sink); });
    capture_ = {};  // the copied rows go now, not when the journal takes the checkpoint
    written_ = true;
    logSlowCheckpoint(stateBytes_, clock_->monotonicNow() - started_);
}

void TerminalJournal::completeCheckpoint(const CheckpointWrite& checkpoint) {
    checkpointWriting_ = false;
    if (!checkpoint.written_) return;
    checkpointPosition_ = std::max(checkpointPosition_, checkpoint.position_);
    checkpointMade(checkpoint.stateBytes_);
    // Every line is at or below the checkpoint now: the file starts afresh, so that the next
    // append does not compact again what this checkpoint holds. A crash before the cut leaves
    // lines that opening skips. Lines appended since the capture stay.
    if (writer_ && emulator_.position() == checkpoint.position_) {
        try {
            truncateWriter(0);
            suffixBytes_ = 0;
        } catch (const files::FileError&) {
            // The lines stay until the next compaction; the checkpoint stands.
        }
    }
}

std::vector<TerminalEvent> TerminalJournal::events(std::uint64_t after,
                                                   std::int64_t maximumBytes) const {
    std::vector<TerminalEvent> result;
    if (events_.empty() || after >= emulator_.position()) return result;
    const std::uint64_t oldest = events_.front().position;
    if (after + 1 < oldest) return result;
    auto next = events_.begin() + static_cast<std::ptrdiff_t>(after + 1 - oldest);
    std::int64_t total = charge(*next);
    result.push_back(*next);
    for (++next; next != events_.end(); ++next) {
        const std::int64_t cost = charge(*next);
        if (total + cost > maximumBytes) break;
        total += cost;
        result.push_back(*next);
    }
    return result;
}

void TerminalJournal::dropIdleTransfers() {
    const MonotonicTime now = clock_.monotonicNow();
    std::erase_if(transfers_, [&](const Transfer& transfer) { return now >= transfer.expiry(); });
}

std::optional<MonotonicTime> TerminalJournal::transferExpiry() const {
    std::optional<MonotonicTime> expiry;
    for (const Transfer& transfer : transfers_)
        if (!expiry || transfer.expiry() < *expiry) expiry = transfer.expiry();
    return expiry;
}

std::size_t TerminalJournal::transferBytes() const {
    std::size_t held = 0;
    for (const Transfer& transfer : transfers_)
        held += transfer.state.heldBytes();
    return held;
}

TerminalJournal::Transfer& TerminalJournal::transferFor(std::uint64_t position) {
    auto found = std::find_if(transfers_.begin(), transfers_.end(),
                              [&](const Transfer& t) { return t.position == position; });
    if (found != transfers_.end()) {
        Transfer kept = std::move(*found);
        transfers_.erase(found);
        transfers_.push_front(std::move(kept));
        return transfers_.front();
    }
    termloom::TerminalCheckpointCapture capture =
        emulator_.fittingCheckpoint(TerminalPolicy::historyBytes);
    return keepTransfer({position, ChunkedCheckpoint::encode(capture), {}});
}

TerminalJournal::Transfer& TerminalJournal::keepTransfer(Transfer transfer) {
    std::erase_if(transfers_, [&](const Transfer& t) { return t.position == transfer.position; });
    if (transfers_.size() >= maximumTransfers) transfers_.pop_back();
    transfers_.push_front(std::move(transfer));
    return transfers_.front();
}

bool TerminalJournal::answersFromMemory(const TerminalCommand& command) const {
    const std::uint64_t position = emulator_.position();
    const std::uint64_t beforeOldest = events_.empty() ? position : events_.front().position - 1;
    return !command.checkpointOffset && command.epoch && *command.epoch == epoch_ &&
           command.position.value_or(0) >= beforeOldest;
}

std::optional<TerminalJournal::TransferCapture> TerminalJournal::captureTransfer(
    const TerminalCommand& command) {
    dropIdleTransfers();
    if (answersFromMemory(command) || command.checkpointOffset.value_or(0) != 0)
        return std::nullopt;
    const std::uint64_t position = emulator_.position();
    if (std::any_of(transfers_.begin(), transfers_.end(),
                    [&](const Transfer& t) { return t.position == position; }))
        return std::nullopt;
    return TransferCapture{position,
                           std::make_shared<termloom::TerminalCheckpointCapture>(
                               emulator_.captureCheckpoint(TerminalPolicy::historyBytes))};
}

TerminalReply TerminalJournal::readTransfer(std::uint64_t position, ChunkedCheckpoint state) {
    dropIdleTransfers();
    return transferChunk(keepTransfer({position, std::move(state), {}}), 0);
}

TerminalReply TerminalJournal::read(const TerminalCommand& command) {
    dropIdleTransfers();
    TerminalReply reply;
    const std::uint64_t position = emulator_.position();
    const std::uint64_t from = command.position.value_or(0);

    if (answersFromMemory(command)) {
        if (from > position) throw TerminalFailure::stale();
        std::vector<TerminalEvent> collected;
        std::int64_t total = 0;
        for (const TerminalEvent& event : events_) {
            if (event.position <= from) continue;
            if (total >= readBudgetBytes) break;
            total += charge(event);
            collected.push_back(event);
        }
        reply.events = std::move(collected);
        return reply;
    }

    const std::int64_t offset = command.checkpointOffset.value_or(0);
    if (offset < 0) throw TerminalFailure::stale();
    if (offset == 0) return transferChunk(transferFor(position), 0);
    if (command.position) {
        auto found = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.position == *command.position;
        });
        if (found != transfers_.end()) {
            Transfer kept = std::move(*found);
            transfers_.erase(found);
            transfers_.push_front(std::move(kept));
            return transferChunk(transfers_.front(), offset);
        }
    }
    throw TerminalFailure::stale();
}

TerminalReply TerminalJournal::transferChunk(Transfer& transfer, std::int64_t offset) {
    if (static_cast<std::uint64_t>(offset) >= transfer.state.size()) throw TerminalFailure::stale();
    transfer.lastUsed = clock_.monotonicNow();
    TerminalReply reply;
    reply.checkpoint = transfer.state.read(static_cast<std::size_t>(offset),
                                           static_cast<std::size_t>(readBudgetBytes));
    reply.checkpointPosition = transfer.position;
    reply.checkpointOffset = offset;
    reply.checkpointBytes = static_cast<std::int64_t>(transfer.state.size());
    // A reader starting at the first chunk has the whole idle limit again.
    if (offset == 0) transfer.readToEnd = false;
    if (static_cast<std::size_t>(offset) + reply.checkpoint->size() >= transfer.state.size())
        transfer.readToEnd = true;
    return reply;
}

bool TerminalJournal::replayable(std::string_view epoch, std::uint64_t position) const {
    if (epoch != epoch_ || position > emulator_.position()) return false;
    if (events_.empty()) return position == emulator_.position();
    return position >= events_.front().position - 1;
}

TerminalJournal::TransferState TerminalJournal::transferState() {
    const std::uint64_t position = emulator_.position();
    return {position, emulator_.checkpoint(TerminalPolicy::historyBytes)};
}

void TerminalJournal::close() {
    try {
        finishCompaction();
    } catch (...) {
    }
    if (!writer_) return;
    // The descriptor is released whatever close() answers: Linux frees it even on failure.
    const int fd = writer_.release();
    if (::close(fd) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "close", file(journalFileName));
}

}  // namespace corvane::terminal
