// The output history of one terminal session: every event numbered without gaps, applied to the
// session's host emulator and written to the session folder, so that the screen survives a
// restart of the background helper and phones can catch up.
//
// Files in the session folder:
//   "journal.jsonl"     the events since the last compaction, one JSON object and a line feed each
//   "checkpoint.json"   {"epoch", "position", "state"}: a full emulator checkpoint, base64
//   "initial-size.json" the size the session's history starts at, written once
// At 2 MiB of journal the emulator is checkpointed and the journal emptied; reopening restores the
// checkpoint and applies the lines above its position, cutting a torn last line off.
//
// Compaction runs beside the appends. The append that reaches 2 MiB captures the emulator's state
// at its position (a copy of the rows, on the caller's thread); a worker encodes it and writes
// "checkpoint.json" (synced, renamed, folder synced), then copies the lines appended since the
// capture into a new journal file and syncs it. Meanwhile appends go on into the old file. The
// first append after the worker is done copies the few lines that came since, renames the new
// file over "journal.jsonl" and writes on from there. A crash at any point leaves an old or a
// new checkpoint with a journal that holds every line above it (lines at or below a checkpoint's
// position are skipped on opening). One compaction at a time.
//
// Every event is checked as the emulator would check it before its line is written, and an append
// that would take the journal past what opening accepts is refused with `storage`, so a crash at
// any point leaves files that open. A failed write is cut back from the file and leaves memory as
// it was.
//
// Used from one actor only; takes no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal {

// A checkpoint kept for a phone that reads it in the chunks of its "read" replies: its bytes cut
// into pieces of one reply's chunk, each compressed on its own. A transfer of 32 MiB then holds a
// few megabytes, and the bytes at any offset come from decompressing the one or two pieces that
// hold them.
class ChunkedCheckpoint {
  public:
    static constexpr std::size_t chunkBytes = 256 * 1024;

    ChunkedCheckpoint() = default;
    // The checkpoint's bytes, compressed a piece at a time.
    explicit ChunkedCheckpoint(ByteView state);
    // The captured state encoded and compressed a piece at a time: neither the state nor its
    // text is ever held whole.
    static ChunkedCheckpoint encode(termloom::TerminalCheckpointCapture& capture);

    // The checkpoint's length in bytes.
    std::size_t size() const { return size_; }
    // The compressed bytes held, with what their buffers keep beyond them.
    std::size_t heldBytes() const;
    // The checkpoint's bytes from `offset` up to `offset + length` or its end.
    Bytes read(std::size_t offset, std::size_t length) const;

  private:
    void append(ByteView piece);
    void compressPending();

    std::vector<Bytes> pieces_;
    Bytes pending_;
    std::size_t size_ = 0;
};

class TerminalJournal {
  public:
    // Journal size that triggers a checkpoint and truncation, while the last checkpoint is small.
    static constexpr std::int64_t compactionBytes = 2 * 1024 * 1024;
    // A long history's checkpoint is written again only after a quarter of its own size of lines,
    // so that no more than 4 bytes of checkpoint are written for each journalled byte; never after
    // more than this, far enough below compactionWaitBytes that appends need not wait.
    static constexpr std::int64_t checkpointBytesPerJournalByte = 4;
    static constexpr std::int64_t largestCompactionBytes = 8 * 1024 * 1024;
    static constexpr std::size_t checkpointFileLimit = 96 * 1024 * 1024;
    static constexpr std::size_t journalFileLimit = 32 * 1024 * 1024;
    // Journal size at which an append waits for the compaction in flight to end.
    static constexpr std::int64_t compactionWaitBytes = 16 * 1024 * 1024;
    static constexpr std::size_t initialSizeFileLimit = 4096;
    // Events budget and checkpoint chunk of one "read" reply.
    static constexpr std::int64_t readBudgetBytes = 256 * 1024;
    // Charged per event on top of its data wherever events are budgeted.
    static constexpr std::int64_t eventOverheadBytes = 128;
    // Checkpoints taking at least this long are logged.
    static constexpr std::chrono::milliseconds slowCheckpoint{100};
    // Checkpoint transfers kept for phones reading in chunks, and how long an unused one stays;
    // the service drops it then with a timer (dropIdleTransfers), the journal itself at its next
    // use.
    static constexpr std::size_t maximumTransfers = 2;
    static constexpr std::chrono::seconds transferIdleLimit{60};
    // A transfer whose last chunk has been read is held only this long unused: long enough for
    // another phone reading it beside the first, not for the minute a phone part-way through gets.
    static constexpr std::chrono::seconds readTransferIdleLimit{5};

    // The files of a new journal in `folder` (made when missing), put in place by the batch's
    // commit; a journal opened there afterwards writes nothing as it opens.
    static void prepareNew(const std::filesystem::path& folder, TerminalSize size,
                           files::AtomicWriteBatch& batch);
    // Opens or creates the journal of a session folder. `clock` times checkpoints and transfer
    // expiry; it must outlive the journal.
    TerminalJournal(std::filesystem::path folder, std::string epoch, TerminalSize size,
                    const Clock& clock = systemClock());
    // Closes the file, ignoring a failure.
    ~TerminalJournal();
    TerminalJournal(const TerminalJournal&) = delete;
    TerminalJournal& operator=(const TerminalJournal&) = delete;

    // Records one event; its position must be the journal's position + 1 (else `stale`). The
    // event is kept in the tail as given: pass it moved to spare a copy of its data.
    void append(TerminalEvent event);
    // Writes "checkpoint.json" from the emulator's current state and empties "journal.jsonl",
    // whose lines it covers. A compaction in flight is dropped when its work has not started, and
    // waited for otherwise (its failure ignored): this checkpoint replaces it.
    void saveCheckpoint();
    // saveCheckpoint in three steps, so that its slow part runs off the journal's thread beside
    // other journals' checkpoints: beginCheckpoint captures the state as saveCheckpoint does
    // (here), CheckpointWrite::write encodes it into "checkpoint.json" (on any thread, once), and
    // completeCheckpoint, called here once the write has ended however it ended, takes the
    // checkpoint as the journal's and empties "journal.jsonl" when nothing was appended since the
    // capture. No compaction starts in between.
    class CheckpointWrite {
      public:
        // Throws the write's failure; the journal then keeps its earlier checkpoint.
        void write();

      private:
        friend class TerminalJournal;
        CheckpointWrite(const Clock& clock, MonotonicTime started, std::filesystem::path path,
                        std::string epoch, std::uint64_t position,
                        termloom::TerminalCheckpointCapture capture)
            : clock_(&clock),
              started_(started),
              path_(std::move(path)),
              epoch_(std::move(epoch)),
              position_(position),
              capture_(std::move(capture)) {}

        const Clock* clock_;
        MonotonicTime started_;  // when the capture began: a slow checkpoint is logged
        std::filesystem::path path_;
        std::string epoch_;
        std::uint64_t position_ = 0;
        termloom::TerminalCheckpointCapture capture_;
        std::size_t stateBytes_ = 0;  // the encoded state's size, which sets the next compaction
        bool written_ = false;
    };
    CheckpointWrite beginCheckpoint();
    void completeCheckpoint(const CheckpointWrite& checkpoint);
    // Whether "checkpoint.json" holds the state at the journal's position: nothing was appended
    // since the last checkpoint, so a new one would write the same.
    bool checkpointCurrent() const { return checkpointPosition_ == emulator_.position(); }
    // Whether a compaction is in flight.
    bool compacting() const { return compaction_ != nullptr; }
    // Waits for the compaction in flight (running its pending work here) and completes it; throws
    // its failure.
    void finishCompaction();
    // The in-memory events after `position`: the next one whatever its size, then more while the
    // total charge stays within `maximumBytes`. Empty when the next one is no longer in memory.
    std::vector<TerminalEvent> events(std::uint64_t after, std::int64_t maximumBytes) const;
    // Answers a "read" command from the in-memory tail or with a checkpoint chunk.
    TerminalReply read(const TerminalCommand& command);
    // The state of a checkpoint transfer, captured for encoding off the caller's thread.
    struct TransferCapture {
        std::uint64_t position = 0;
        std::shared_ptr<termloom::TerminalCheckpointCapture> state;
    };
    // When read(command) would encode a new checkpoint transfer: the position and the state
    // captured now. Nothing when it answers from memory or from a transfer it holds.
    std::optional<TransferCapture> captureTransfer(const TerminalCommand& command);
    // Answers a "read" that starts a transfer with the state encoded from captureTransfer's
    // capture at `position`, and keeps the transfer for the chunks after it.
    TerminalReply readTransfer(std::uint64_t position, ChunkedCheckpoint state);
    // Drops the transfers unused for transferIdleLimit, or for readTransferIdleLimit once their
    // last chunk has been read.
    void dropIdleTransfers();
    // When the held transfer used longest ago reaches its idle limit; nothing without one.
    std::optional<MonotonicTime> transferExpiry() const;
    // Whether a reader at this epoch and position can continue from memory alone.
    bool replayable(std::string_view epoch, std::uint64_t position) const;

    struct TransferState {
        std::uint64_t position = 0;
        Bytes data;
    };
    // The emulator's position and a checkpoint of at most 32 MiB.
    TransferState transferState();
    // Completes the compaction in flight, ignoring its failure (the files keep every line), and
    // closes the file; later appends are kept in memory and in the emulator only.
    void close();

    TerminalEmulator& emulator() { return emulator_; }
    const TerminalEmulator& emulator() const { return emulator_; }
    std::uint64_t position() const { return emulator_.position(); }
    const std::string& epoch() const { return epoch_; }
    const std::deque<TerminalEvent>& events() const { return events_; }
    std::uint64_t checkpointPosition() const { return checkpointPosition_; }
    // Number of checkpoint transfers currently held for readers, and the bytes they hold.
    std::size_t transferCount() const { return transfers_.size(); }
    std::size_t transferBytes() const;

    // Called with each encoded line before it is written; a failure aborts the append like a
    // write failure. For tests.
    std::function<void(ByteView)> writeHook;
    // Runs a compaction's work off the caller's thread: a thread pool of the journals by default.
    // Work it never runs is run by whoever waits for it (finishCompaction, close), or dropped by
    // saveCheckpoint.
    using CompactionWorker = std::function<void(std::function<void()>)>;
    CompactionWorker compactionWorker;

  private:
    struct Compaction;
    struct Transfer {
        std::uint64_t position = 0;
        ChunkedCheckpoint state;
        MonotonicTime lastUsed;
        bool readToEnd = false;  // its last chunk has been read

        MonotonicTime expiry() const {
            return lastUsed + (readToEnd ? readTransferIdleLimit : transferIdleLimit);
        }
    };

    std::filesystem::path file(std::string_view name) const { return folder_ / std::string(name); }
    void openWriter();
    void writeLine(ByteView line);
    void truncateWriter(std::int64_t length);
    Transfer& transferFor(std::uint64_t position);
    Transfer& keepTransfer(Transfer transfer);
    // Whether read(command) answers with events from memory rather than a checkpoint chunk.
    bool answersFromMemory(const TerminalCommand& command) const;
    TerminalReply transferChunk(Transfer& transfer, std::int64_t offset);
    static std::int64_t charge(const TerminalEvent& event);
    void startCompaction();
    // Moves the compaction in flight on as far as its work allows: to its end when `wait`.
    void advanceCompaction(bool wait);
    void startSuffixCopy();
    void swapSuffix();
    // Sets the journal size of the next compaction from the size of the checkpoint just made.
    void checkpointMade(std::size_t stateBytes);

    const Clock& clock_;
    std::filesystem::path folder_;
    std::string epoch_;
    TerminalEmulator emulator_;
    std::deque<TerminalEvent> events_;
    std::int64_t bytes_ = 0;
    std::uint64_t checkpointPosition_ = 0;
    // Most recently used first.
    std::deque<Transfer> transfers_;
    files::FileDescriptor writer_;
    std::int64_t suffixBytes_ = 0;
    std::int64_t nextCompactionBytes_ = compactionBytes;
    std::unique_ptr<Compaction> compaction_;
    bool checkpointWriting_ = false;  // between beginCheckpoint and completeCheckpoint
};

}  // namespace corvane::terminal
