// The scan of an agent's log: each step checks that the open file is still the log the index was
// built from (its first line and the bytes before the indexed offset), starts the index over when
// it is not, and takes the new complete lines, one chunk per turn of the strand. The lines go into
// the index in transactions of whole steps, so that readers see whole steps and a commit and a
// state save serve many lines: a transaction of its own for each step once the scan has caught
// up, and one for several steps while it catches up with a long log.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "corvane/platform/thread_pool.hpp"
#include "native_history_reader.hpp"

namespace corvane::terminal {

namespace {

// Threads besides the strand's that parse lines, map them and compress items during a scan step:
// one fewer than the cores this process may run on, at most seven. On a single core there is
// none: a worker could only run in the strand's stead, and the strand would wait for it.
std::size_t scanWorkerCount() {
    static const std::size_t count = [] {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        const std::size_t usable =
            sched_getaffinity(0, sizeof cores, &cores) == 0
                ? static_cast<std::size_t>(CPU_COUNT(&cores))
                : std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
        return std::clamp<std::size_t>(usable, 1, 8) - 1;
    }();
    return count;
}

// The pool of those threads. It lives for the whole process, so that no thread has to be joined
// at exit.
ElasticThreadPool& scanWorkerPool() {
    static ElasticThreadPool* workers =
        new ElasticThreadPool({scanWorkerCount(), std::chrono::milliseconds(30'000)});
    return *workers;
}

// The work on a batch of lines, in four stages: parsing (in any order), mapping (in order and on
// one thread at a time, as each record starts from the context the one before left), preparing
// (in any order once its record is mapped) and storing (in order, on the calling thread, which
// alone touches the index). The pool's workers take whatever work is ready: the mapping first,
// as everything after it waits for it, then the preparing of the earliest mapped record, then
// the parsing of the earliest line; the caller, while it waits for the record it stores next,
// does what nobody has begun of that record's own way there, and with few workers, the rest as
// well. A mapper that reaches a line nobody has begun parses it itself. The stages must not
// throw. A worker stops once every record is claimed for preparing; the object waits for the
// workers at work before it goes, and one that begins later finds nothing to do.
class ScanPipeline {
  public:
    struct Stages {
        std::function<void(std::size_t)> parse;
        std::function<void(std::size_t)> map;
        std::function<void(std::size_t)> prepare;
    };

    ScanPipeline(std::size_t count, Stages stages) {
        const std::size_t workers = std::min(scanWorkerCount(), count - 1);
        shared_ =
            std::make_shared<Shared>(count, std::move(stages), workers < workersThatKeepAhead);
        for (std::size_t worker = 0; worker < workers; ++worker)
            scanWorkerPool().submit([shared = shared_] { shared->work(std::nullopt); });
    }
    ~ScanPipeline() { close(); }
    ScanPipeline(const ScanPipeline&) = delete;
    ScanPipeline& operator=(const ScanPipeline&) = delete;

    // Returns once record `at` is prepared, working on the batch meanwhile.
    void awaitPrepared(std::size_t at) { shared_->work(at); }

    // No more work begins; returns once the workers at work have finished theirs.
    void close() {
        Shared& shared = *shared_;
        std::unique_lock lock(shared.mutex);
        shared.closed = true;
        shared.wake();
        ++shared.waiting;
        shared.changed.wait(lock, [&] { return shared.active == 0; });
        --shared.waiting;
    }

  private:
    // Fewer workers than this cannot keep ahead of the caller's storing: the caller then takes
    // the batch's other work too while it waits.
    static constexpr std::size_t workersThatKeepAhead = 4;

    struct Shared {
        Shared(std::size_t count, Stages stages, bool callerHelps)
            : count(count),
              stages(std::move(stages)),
              callerHelps(callerHelps),
              parsed(count),
              prepared(count) {}

        // Works until record `until` is prepared, or for a worker (none), until nothing is left
        // to claim. The caller maps only up to that record; with enough workers it works only on
        // that record's way, so that it stores the record as soon as it can.
        void work(std::optional<std::size_t> until) {
            std::unique_lock lock(mutex);
            if (!until) ++active;
            const std::size_t last = until.value_or(count - 1);  // the last record to map
            const bool ownWayOnly = until && !callerHelps;
            for (;;) {
                if (until ? prepared[*until] != 0 : closed || prepareNext == count) break;
                if (!mapping && mapNext <= last && (parsed[mapNext] || parseNext == mapNext)) {
                    mapping = true;
                    while (!closed && mapNext <= last) {
                        const std::size_t at = mapNext;
                        const bool parse = parsed[at] == 0;
                        if (parse && parseNext != at) break;  // another thread parses it
                        if (parse) ++parseNext;
                        lock.unlock();
                        if (parse) stages.parse(at);
                        stages.map(at);
                        lock.lock();
                        parsed[at] = 1;
                        ++mapNext;
                        wake();
                    }
                    mapping = false;
                    wake();
                } else if (prepareNext < mapNext && (!ownWayOnly || prepareNext == *until)) {
                    runClaimed(lock, stages.prepare, prepared, prepareNext++);
                } else if (!ownWayOnly && parseNext < count) {
                    runClaimed(lock, stages.parse, parsed, parseNext++);
                } else {
                    ++waiting;
                    changed.wait(lock);
                    --waiting;
                }
            }
            if (!until && --active == 0) wake();
        }

        // Runs a stage on an item this thread has claimed, outside the lock.
        void runClaimed(std::unique_lock<std::mutex>& lock,
                        const std::function<void(std::size_t)>& stage, std::vector<char>& done,
                        std::size_t at) {
            lock.unlock();
            stage(at);
            lock.lock();
            done[at] = 1;
            wake();
        }

        void wake() {
            if (waiting != 0) changed.notify_all();
        }

        std::mutex mutex;
        std::condition_variable changed;
        std::size_t waiting = 0;  // threads waiting for `changed`
        const std::size_t count;
        const Stages stages;
        const bool callerHelps;
        std::vector<char> parsed;
        std::vector<char> prepared;
        std::size_t parseNext = 0;  // lines from here on are not begun
        std::size_t mapNext = 0;    // records before it are mapped
        std::size_t prepareNext = 0;
        bool mapping = false;
        bool closed = false;
        std::size_t active = 0;  // workers in `work`
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace

void TerminalLogLines::restart(std::uint64_t offset) {
    held_.clear();
    front_ = 0;
    searched_ = 0;
    offset_ = offset;
    droppedBefore_ = 0;
}

void TerminalLogLines::feed(ByteView chunk, const std::function<void(const Line&)>& take) {
    // The lines the last call took are given up only now, so that their views lasted until here.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(front_));
    searched_ -= std::min(searched_, front_);
    front_ = 0;
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    offset_ += chunk.size();
    const std::uint64_t heldStart = offset_ - held_.size();  // log offset of held_[0]
    for (;;) {
        const std::size_t from = std::max(front_, searched_);
        const auto* feed = static_cast<const std::uint8_t*>(
            std::memchr(held_.data() + from, '\n', held_.size() - from));
        if (!feed) {
            searched_ = held_.size();
            break;
        }
        const std::size_t at = static_cast<std::size_t>(feed - held_.data());
        const std::size_t lineBytes = at - front_;
        Line line;
        line.dropped = droppedBefore_ > 0;
        line.start = heldStart + front_ - droppedBefore_;
        line.end = heldStart + at + 1;
        if (!line.dropped) line.bytes = ByteView(held_.data() + front_, lineBytes);
        const std::size_t tail = std::min(tailBytes, lineBytes + 1);
        line.boundary = ByteView(held_.data() + at + 1 - tail, tail);
        take(line);  // a throw leaves this line first in line for the next call
        front_ = at + 1;
        searched_ = front_;
        droppedBefore_ = 0;
    }
    if (held_.size() - front_ > maximumHeld) {
        // Only the end of an overlong line is kept: its boundary, once its line feed comes.
        const std::size_t drop = held_.size() - front_ - tailBytes;
        const auto from = held_.begin() + static_cast<std::ptrdiff_t>(front_);
        held_.erase(from, from + static_cast<std::ptrdiff_t>(drop));
        droppedBefore_ += drop;
        searched_ = held_.size();
    }
}

Bytes NativeHistoryReader::readAt(std::uint64_t offset, std::size_t length) const {
    Bytes bytes(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t read = pread(handle_->get(), bytes.data() + got, length - got,
                                   static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) throw std::system_error(errno, std::generic_category(), "log read");
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
    }
    bytes.resize(got);
    return bytes;
}

NativeHistoryReader::Header NativeHistoryReader::checkHeader(const Bytes& header) const {
    std::optional<json::Document> document;
    try {
        document.emplace(json::Document::parse(asText(header)));
    } catch (const json::DecodeError&) {
        return Header::unusable;
    }
    const json::Value root = document->root();
    if (!root.isObject()) return Header::unusable;
    std::optional<json::Value> id;
    if (provider_ == TerminalProvider::codex) {
        const std::optional<json::Value> payload = root.find("payload");
        if (payload && payload->isObject()) id = payload->find("id");
    } else {
        id = root.find("sessionId");
    }
    if (!id || !id->isString()) return Header::foreign;
    auto lower = [](std::string_view text) {
        std::string lowered(text);
        for (char& c : lowered)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lowered;
    };
    return lower(id->asString()) == lower(identity_) ? Header::ours : Header::foreign;
}

void NativeHistoryReader::scheduleScanStep() {
    asio::post(strand(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readAvailable();
    });
}

void NativeHistoryReader::endScan() {
    scanComplete_ = true;
    publish(false);
    finishWaiters(false);
}

void NativeHistoryReader::readAvailable() {
    if (cancelled_ || suspended_ || !handle_) return;
    scanComplete_ = false;
    if (!index_) {
        endScan();
        return;
    }
    try {
        scanStep();
        damageRebuilds_ = 0;
    } catch (...) {
        if (damageRebuilds_ < maximumDamageRebuilds && replaceDamagedIndex()) {
            ++damageRebuilds_;
            scheduleScanStep();
            return;
        }
        // What was taken before the failing line stays; the next step tries again from there.
        indexFailure_ = std::current_exception();
        endScan();
    }
}

bool NativeHistoryReader::replaceDamagedIndex() {
    if (!index_ || !index_->damaged()) return false;
    try {
        index_->setAsideDamagedFiles();
    } catch (...) {
        index_.reset();
        indexFailure_ = std::current_exception();
        return true;
    }
    index_.reset();
    openIndex();
    // The new index is empty: the log is read into it from its start.
    parser_ = TerminalSemanticParser(provider_);
    if (index_) parser_.context = index_->state().context;
    pending_.restart(index_ ? index_->state().offset : 0);
    if (handle_) scanComplete_ = false;  // without an open log there is nothing to read
    return true;
}

void NativeHistoryReader::scanStep() {
    TerminalNativeHistoryIndex& index = *index_;
    struct stat status {};
    if (fstat(handle_->get(), &status) != 0)
        throw std::system_error(errno, std::generic_category(), "log size");
    const std::uint64_t end = static_cast<std::uint64_t>(status.st_size);

    // The first line, looked for within the header limit.
    Bytes start = readAt(0, headerProbeBytes);
    auto feed = std::find(start.begin(), start.end(), std::uint8_t{'\n'});
    if (feed == start.end() && start.size() == headerProbeBytes) {
        const Bytes more = readAt(start.size(), headerLimitBytes - start.size());
        start.insert(start.end(), more.begin(), more.end());
        feed = std::find(start.begin(), start.end(), std::uint8_t{'\n'});
    }
    const Header found =
        feed == start.end() ? Header::unusable : checkHeader(Bytes(start.begin(), feed));
    if (found == Header::unusable) {
        available_ = false;
        endScan();
        return;
    }
    if (found == Header::foreign) {
        available_ = false;
        pending_.restart(index.state().offset);
        indexFailure_ = std::make_exception_ptr(TerminalFailure::stale());
        endScan();
        return;
    }
    available_ = true;
    const Bytes header(start.begin(), feed);

    // The log continues the index when its first line and the bytes before the indexed offset
    // are the ones indexed.
    const TerminalNativeHistoryIndex::State& state = index.state();
    Bytes boundary;
    if (end >= state.offset && state.offset >= state.boundary.size() && !state.boundary.empty())
        boundary = readAt(state.offset - state.boundary.size(), state.boundary.size());
    if (header != state.header || end < state.offset || boundary != state.boundary) {
        if (index.inTransaction()) index.commit();
        index.reset(header);
        parser_ = TerminalSemanticParser(provider_);
        pending_.restart(0);
    }
    indexFailure_ = nullptr;
    if (end < pending_.offset() || pending_.offset() < index.state().offset)
        pending_.restart(index.state().offset);

    // The lines a chunk completes are taken together once it is fed, as views of the bytes the
    // line splitter holds until it is fed again.
    std::vector<TerminalLogLines::Line> lines;
    const std::uint64_t indexedUpTo = index.state().offset;
    const std::function<void(const TerminalLogLines::Line&)> takeLine =
        [&](const TerminalLogLines::Line& line) {
            if (line.bytes.empty() && !line.dropped) return;  // only counts in the offsets
            if (indexedUpTo >= line.end) return;              // indexed before
            lines.push_back(line);
        };
    bool behind = false;
    try {
        if (end - std::min(end, pending_.offset()) > chunkBytes) index.setCatchingUp(true);
        std::size_t read = 0;
        for (Bytes chunk = readAt(pending_.offset(), chunkBytes); !chunk.empty();
             chunk = readAt(pending_.offset(), chunkBytes)) {
            pending_.feed(chunk, takeLine);
            takeLines(lines);
            lines.clear();
            read += chunk.size();
            // Behind the size seen at the start, or a log that grows as fast as it is read: the
            // rest waits for the next turn, so queries and timers run in between.
            if (pending_.offset() < end || read + chunkBytes > stepBytes) {
                behind = true;
                break;
            }
        }
        if (!behind && index.state().settled == false) {
            if (!index.inTransaction()) index.begin();
            index.state().settled = true;
        }
        // A step behind the log leaves its transaction to the next until that one is large.
        if (index.inTransaction()) {
            const std::uint64_t taken = index.bytesSinceBegin();
            const std::uint64_t before = index.state().offset - taken;
            if (!behind || taken >= std::max<std::uint64_t>(catchUpTransactionBytes,
                                                            before / catchUpTransactionShare))
                index.commit();
        }
        if (!behind) index.setCatchingUp(false);
    } catch (...) {
        // The lines taken before the failing one are kept, unless the failure took the
        // transaction with it; the rest is read again from there by the next step.
        if (index.inTransaction()) {
            try {
                index.commit();
            } catch (...) {
            }
        }
        index.setCatchingUp(false);
        pending_.restart(index.state().offset);
        parser_.context = index.state().context;
        throw;
    }
    if (behind) {
        publish(true);
        scheduleScanStep();
        return;
    }
    endScan();
}

void NativeHistoryReader::takeLines(std::span<const TerminalLogLines::Line> lines) {
    const std::size_t count = lines.size();
    if (count == 0) return;
    TerminalNativeHistoryIndex& index = *index_;

    // Parsing and compressing need no context and run on the workers, each line or record by
    // itself; mapping goes in order, from the context the record before left, while this thread
    // stores the records mapped and prepared before.
    struct Record {
        TerminalSemanticParser parser;
        TerminalSemanticParser::Context before;
        std::exception_ptr failure;
    };
    struct Prepared {
        TerminalNativeHistoryIndex::PreparedRecord items;
        bool refused = false;
        std::exception_ptr failure;
    };
    struct Batch {
        Batch(std::size_t count, TerminalProvider provider)
            : documents(count),
              parseFailures(count),
              records(count, Record{TerminalSemanticParser(provider), {}, nullptr}),
              prepared(count) {}
        std::vector<std::optional<json::Document>> documents;
        std::vector<std::exception_ptr> parseFailures;
        std::vector<Record> records;
        std::vector<Prepared> prepared;
    };
    auto batch = std::make_shared<Batch>(count, provider_);
    // Named references rather than a structured binding: lambdas may capture these by reference
    // on every compiler (clang 14 refuses to capture a structured binding).
    auto& documents = batch->documents;
    auto& parseFailures = batch->parseFailures;
    auto& records = batch->records;
    auto& prepared = batch->prepared;

    auto parse = [&](std::size_t at) {
        if (lines[at].dropped) return;
        try {
            documents[at].emplace(json::Document::parse(asText(lines[at].bytes)));
        } catch (const json::DecodeError&) {
            // A line that is not JSON is a record without items.
        } catch (...) {
            parseFailures[at] = std::current_exception();
        }
    };
    auto map = [&](std::size_t at) {
        Record& record = records[at];
        try {
            record.failure = parseFailures[at];
            record.before = parser_.context;
            bool parsed = false;
            if (documents[at]) {
                try {
                    parser_.append(*documents[at], "record-" + std::to_string(lines[at].start));
                    parsed = true;
                } catch (const std::exception&) {
                }
                documents[at].reset();
            }
            // A line the parser rejects or that was too long to hold is a record without items,
            // so that one torn line does not hold up the rest of the log.
            if (!parsed) {
                parser_ = TerminalSemanticParser(provider_);
                parser_.context = record.before;
            }
            record.parser = std::move(parser_);
            parser_ = TerminalSemanticParser(provider_);
            parser_.context = record.parser.context;
        } catch (...) {
            record.failure = std::current_exception();
        }
    };
    auto prepare = [&](std::size_t at) {
        Prepared& made = prepared[at];
        if (records[at].failure) return;
        try {
            made.items = TerminalNativeHistoryIndex::prepare(records[at].parser);
        } catch (const TerminalFailure& failure) {
            if (failure.kind() == TerminalFailure::Kind::invalid)
                made.refused = true;
            else
                made.failure = std::current_exception();
        } catch (...) {
            made.failure = std::current_exception();
        }
    };
    ScanPipeline pipeline(count, {parse, map, prepare});

    if (!index.inTransaction()) index.begin();
    for (std::size_t at = 0; at < count; ++at) {
        pipeline.awaitPrepared(at);
        Record& record = records[at];
        const Prepared& made = prepared[at];
        if (record.failure) std::rethrow_exception(record.failure);
        if (made.failure) std::rethrow_exception(made.failure);
        if (made.refused) {
            // A record the index refuses is stored without items, and the lines after it are
            // parsed again from the context before it.
            pipeline.close();
            TerminalSemanticParser empty(provider_);
            empty.context = record.before;
            index.append(empty, lines[at].end, lines[at].boundary);
            parser_ = TerminalSemanticParser(provider_);
            parser_.context = std::move(record.before);
            takeLines(lines.subspan(at + 1));
            return;
        }
        index.append(record.parser, made.items, lines[at].end, lines[at].boundary);
    }
    // The records' many small blocks were mostly allocated by the workers, and freeing them here
    // would cost this thread as much as a good part of the storing: a worker frees them.
    pipeline.close();
    if (scanWorkerCount() > 0)
        scanWorkerPool().submit([batch = std::move(batch)]() mutable { batch.reset(); });
}

}  // namespace corvane::terminal
