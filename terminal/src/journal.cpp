#include "corvane/terminal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

constexpr std::string_view journalFileName = "journal.jsonl";
constexpr std::string_view checkpointFileName = "checkpoint.json";
constexpr std::string_view initialSizeFileName = "initial-size.json";
constexpr std::uint8_t journalLineFeed = 0x0A;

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

TerminalJournal::TerminalJournal(std::filesystem::path folder, std::string epoch, TerminalSize size,
                                 const Clock& clock)
    : clock_(clock),
      folder_(std::move(folder)),
      epoch_(std::move(epoch)),
      emulator_(startingJournalSize(folder_, size)) {
    const std::filesystem::path checkpointFile = file(checkpointFileName);
    if (files::exists(checkpointFile)) {
        Bytes data = TerminalFiles::readData(checkpointFile, checkpointFileLimit);
        auto snapshot = json::decode<JournalSnapshot>(asText(data));
        data = {};
        if (snapshot.epoch != epoch_) throw TerminalFailure::stale();
        emulator_.restore(ByteView(snapshot.state), snapshot.position);
        checkpointPosition_ = snapshot.position;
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
    files::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) throw TerminalFailure::storage();
        throw files::FileError(files::FileErrorKind::io, errno, "open", path);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "fstat", path);
    if (!S_ISREG(status.st_mode)) throw TerminalFailure::storage();
    // Lines are written at explicit offsets, right after the complete lines read at opening.
    writer_ = std::move(fd);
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

void TerminalJournal::append(const TerminalEvent& event) {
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
    events_.push_back(event);
    // Trimmed before compacting, so that a compaction that keeps failing cannot let it grow.
    while (bytes_ > TerminalPolicy::replayBytes && !events_.empty()) {
        bytes_ -= charge(events_.front());
        events_.pop_front();
    }

    if (suffixBytes_ >= compactionBytes) {
        saveCheckpoint();
        if (writer_) truncateWriter(0);
        suffixBytes_ = 0;
    }
}

void TerminalJournal::saveCheckpoint() {
    const MonotonicTime started = clock_.monotonicNow();
    const std::uint64_t position = emulator_.position();
    JournalSnapshot snapshot{epoch_, position, emulator_.checkpoint(TerminalPolicy::historyBytes)};
    const std::size_t stateBytes = snapshot.state.size();
    {
        std::string encoded = json::encode(snapshot);
        snapshot.state = {};
        TerminalFiles::writeData(asBytes(encoded), file(checkpointFileName));
    }
    checkpointPosition_ = position;
    const auto elapsed = clock_.monotonicNow() - started;
    if (elapsed >= slowCheckpoint) {
        const long milliseconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        timingLog().notice("Terminal checkpoint slow: bytes={} ms={}",
                           static_cast<long>(stateBytes), milliseconds);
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
    std::erase_if(transfers_, [&](const Transfer& transfer) {
        return now - transfer.lastUsed >= transferIdleLimit;
    });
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
    Transfer fresh{position, emulator_.checkpoint(TerminalPolicy::historyBytes), {}};
    if (transfers_.size() >= maximumTransfers) transfers_.pop_back();
    transfers_.push_front(std::move(fresh));
    return transfers_.front();
}

TerminalReply TerminalJournal::read(const TerminalCommand& command) {
    dropIdleTransfers();
    TerminalReply reply;
    const std::uint64_t position = emulator_.position();
    const std::uint64_t beforeOldest = events_.empty() ? position : events_.front().position - 1;
    const std::uint64_t from = command.position.value_or(0);

    if (!command.checkpointOffset && command.epoch && *command.epoch == epoch_ &&
        from >= beforeOldest) {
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
    Transfer* transfer = nullptr;
    if (offset == 0) {
        transfer = &transferFor(position);
    } else if (command.position) {
        auto found = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.position == *command.position;
        });
        if (found != transfers_.end()) {
            Transfer kept = std::move(*found);
            transfers_.erase(found);
            transfers_.push_front(std::move(kept));
            transfer = &transfers_.front();
        }
    }
    if (!transfer || static_cast<std::uint64_t>(offset) >= transfer->state.size())
        throw TerminalFailure::stale();
    transfer->lastUsed = clock_.monotonicNow();

    const auto start = static_cast<std::size_t>(offset);
    const std::size_t length =
        std::min(transfer->state.size() - start, static_cast<std::size_t>(readBudgetBytes));
    reply.checkpoint = Bytes(transfer->state.begin() + static_cast<std::ptrdiff_t>(start),
                             transfer->state.begin() + static_cast<std::ptrdiff_t>(start + length));
    reply.checkpointPosition = transfer->position;
    reply.checkpointOffset = offset;
    reply.checkpointBytes = static_cast<std::int64_t>(transfer->state.size());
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
    if (!writer_) return;
    // The descriptor is released whatever close() answers: Linux frees it even on failure.
    const int fd = writer_.release();
    if (::close(fd) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "close", file(journalFileName));
}

}  // namespace corvane::terminal
