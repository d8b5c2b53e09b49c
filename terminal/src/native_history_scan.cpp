// The scan of an agent's log: each step checks that the open file is still the log the index was
// built from (its first line and the bytes before the indexed offset), starts the index over when
// it is not, and takes the new complete lines, one chunk per turn of the strand. The lines of a
// step go into the index in one transaction, so that readers see whole steps and a step costs
// one commit and one state save, whatever the number of its lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvane/platform/thread_pool.hpp"
#include "native_history_reader.hpp"

namespace corvane::terminal {

namespace {

// The threads that parse lines and compress items beside the scan's strand. The pool lives for
// the whole process, so that no thread has to be joined at exit.
ElasticThreadPool& scanWorkerPool() {
    static ElasticThreadPool* workers = new ElasticThreadPool(
        {NativeHistoryReader::scanWorkers, std::chrono::milliseconds(30'000)});
    return *workers;
}

// Results of items 0 … count − 1 that the scan's workers make ahead of the calling thread, in
// order. An item no worker has begun the caller makes itself, so a pool busy with other readers'
// steps only leaves the caller more to do. While a worker makes the item the caller needs, the
// caller makes the last item nobody has begun, from the end while the workers go from the
// front: no item is made twice, which on a machine with fewer free cores than threads would
// take the core a worker needs, and the caller sleeps only when every item is begun. `make` must
// not throw. The object waits for the workers that are at work before it goes; one that begins
// later finds nothing left.
template <typename Result>
class SharedWork {
  public:
    SharedWork(std::size_t count, std::function<Result(std::size_t)> make)
        : shared_(std::make_shared<Shared>(count, std::move(make))) {
        for (std::size_t worker = 0;
             worker < NativeHistoryReader::scanWorkers && worker + 1 < count; ++worker)
            scanWorkerPool().submit([shared = shared_] {
                shared->active.fetch_add(1);
                while (!shared->closed) {
                    const std::size_t at = shared->next.fetch_add(1);
                    if (at >= shared->states.size()) break;
                    int expected = unclaimed;
                    if (shared->states[at].compare_exchange_strong(expected, begun))
                        shared->finish(at);
                }
                shared->active.fetch_sub(1);
                shared->active.notify_all();
            });
    }
    ~SharedWork() {
        shared_->closed = true;
        for (int active = shared_->active.load(); active != 0; active = shared_->active.load())
            shared_->active.wait(active);
    }
    SharedWork(const SharedWork&) = delete;
    SharedWork& operator=(const SharedWork&) = delete;

    // The result of item `at`, made here unless a worker has begun it.
    Result& take(std::size_t at) {
        Shared& shared = *shared_;
        int expected = unclaimed;
        if (shared.states[at].compare_exchange_strong(expected, begun)) shared.finish(at);
        while (shared.states[at].load() != done)
            if (!shared.finishLastUnclaimed(at)) shared.states[at].wait(begun);
        return *shared.results[at];
    }

  private:
    static constexpr int unclaimed = 0;
    static constexpr int begun = 1;
    static constexpr int done = 2;

    struct Shared {
        Shared(std::size_t count, std::function<Result(std::size_t)> make)
            : states(count), results(count), make(std::move(make)) {}

        // Makes item `at`, which the caller has claimed.
        void finish(std::size_t at) {
            results[at].emplace(make(at));
            states[at].store(done);
            states[at].notify_all();
        }

        // Makes the last item after `at` that nobody has begun; false when there is none.
        bool finishLastUnclaimed(std::size_t at) {
            for (std::size_t top = back.load(); top > at + 1;) {
                if (!back.compare_exchange_weak(top, top - 1)) continue;
                int expected = unclaimed;
                if (states[top - 1].compare_exchange_strong(expected, begun)) {
                    finish(top - 1);
                    return true;
                }
                top = back.load();
            }
            return false;
        }

        std::vector<std::atomic<int>> states;
        std::vector<std::optional<Result>> results;
        std::function<Result(std::size_t)> make;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> back{states.size()};  // items from here on are begun
        std::atomic<int> active{0};
        std::atomic<bool> closed{false};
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
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    offset_ += chunk.size();
    const std::uint64_t heldStart = offset_ - held_.size();  // log offset of held_[0]
    for (;;) {
        const auto from = held_.begin() + static_cast<std::ptrdiff_t>(std::max(front_, searched_));
        const auto feed = std::find(from, held_.end(), std::uint8_t{'\n'});
        if (feed == held_.end()) {
            searched_ = held_.size();
            break;
        }
        const std::size_t at = static_cast<std::size_t>(feed - held_.begin());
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
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(front_));
    searched_ -= front_;
    front_ = 0;
    if (held_.size() > maximumHeld) {
        // Only the end of an overlong line is kept: its boundary, once its line feed comes.
        const std::size_t drop = held_.size() - tailBytes;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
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
        index.reset(header);
        parser_ = TerminalSemanticParser(provider_);
        pending_.restart(0);
    }
    indexFailure_ = nullptr;
    if (end < pending_.offset() || pending_.offset() < index.state().offset)
        pending_.restart(index.state().offset);

    // The lines a chunk completes are held and taken together once it is fed; a long one is
    // taken at once from the chunk's bytes, the lines before it first.
    std::vector<TakenLine> lines;
    const std::function<void(const TerminalLogLines::Line&)> takeLine =
        [&](const TerminalLogLines::Line& line) {
            if (line.bytes.empty() && !line.dropped) return;  // only counts in the offsets
            if (index.state().offset >= line.end) return;     // indexed before
            TakenLine taken{
                {},         line.bytes, Bytes(line.boundary.begin(), line.boundary.end()),
                line.start, line.end,   line.dropped};
            if (line.bytes.size() > heldLineBytes) {
                takeLines(lines);
                lines.clear();
                takeLines({&taken, 1});
                return;
            }
            taken.held.assign(line.bytes.begin(), line.bytes.end());
            taken.bytes = taken.held;
            lines.push_back(std::move(taken));
        };
    bool behind = false;
    try {
        std::size_t read = 0;
        for (Bytes chunk = readAt(pending_.offset(), chunkBytes); !chunk.empty();
             chunk = readAt(pending_.offset(), chunkBytes)) {
            pending_.feed(chunk, takeLine);
            takeLines(lines);
            lines.clear();
            read += chunk.size();
            // Behind the size seen at the start, or a log that grows as fast as it is read: the
            // rest waits for the next turn, so queries and timers run in between.
            if (pending_.offset() < end || read + chunkBytes > transactionBytes) {
                behind = true;
                break;
            }
        }
        if (!behind && index.state().settled == false) {
            if (!index.inTransaction()) index.begin();
            index.state().settled = true;
        }
        if (index.inTransaction()) index.commit();
    } catch (...) {
        // The lines taken before the failing one are kept, unless the failure took the
        // transaction with it; the rest is read again from there by the next step.
        if (index.inTransaction()) {
            try {
                index.commit();
            } catch (...) {
            }
        }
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

void NativeHistoryReader::takeLines(std::span<const TakenLine> lines) {
    const std::size_t count = lines.size();
    if (count == 0) return;
    TerminalNativeHistoryIndex& index = *index_;

    // Parsing JSON needs no context: the workers parse the lines ahead while this thread maps
    // them to records, in order, each with the context it starts from.
    SharedWork<std::optional<json::Document>> parsing(
        count, [&](std::size_t at) -> std::optional<json::Document> {
            if (lines[at].dropped) return std::nullopt;
            try {
                return json::Document::parse(asText(lines[at].bytes));
            } catch (const json::DecodeError&) {
                return std::nullopt;
            }
        });
    struct Record {
        TerminalSemanticParser parser;
        TerminalSemanticParser::Context before;
    };
    std::vector<Record> records;
    records.reserve(count);
    // A document's many small blocks were mostly allocated by a worker, and freeing them here
    // would cost this thread as much as the parse and hold up that worker's allocations: a
    // worker frees the step's documents once they are mapped.
    auto mapped = std::make_shared<std::vector<json::Document>>();
    mapped->reserve(count);
    for (std::size_t at = 0; at < count; ++at) {
        std::optional<json::Document>& document = parsing.take(at);
        TerminalSemanticParser::Context before = parser_.context;
        bool parsed = false;
        if (document) {
            try {
                parser_.append(*document, "record-" + std::to_string(lines[at].start));
                parsed = true;
            } catch (const std::exception&) {
            }
            mapped->push_back(std::move(*document));
            document.reset();
        }
        // A line the parser rejects or that was too long to hold is a record without items,
        // so that one torn line does not hold up the rest of the log.
        if (!parsed) {
            parser_ = TerminalSemanticParser(provider_);
            parser_.context = before;
        }
        records.push_back({std::move(parser_), std::move(before)});
        parser_ = TerminalSemanticParser(provider_);
        parser_.context = records.back().parser.context;
    }
    if (!scanWorkerPool().submit([mapped] { mapped->clear(); })) mapped->clear();

    // Nor does the items' compression: the workers compress the records while this thread
    // stores the ones before.
    struct Prepared {
        TerminalNativeHistoryIndex::PreparedRecord items;
        bool refused = false;
        std::exception_ptr failure;
    };
    SharedWork<Prepared> preparing(count, [&](std::size_t at) {
        Prepared prepared;
        try {
            prepared.items = TerminalNativeHistoryIndex::prepare(records[at].parser);
        } catch (const TerminalFailure& failure) {
            if (failure.kind() == TerminalFailure::Kind::invalid)
                prepared.refused = true;
            else
                prepared.failure = std::current_exception();
        } catch (...) {
            prepared.failure = std::current_exception();
        }
        return prepared;
    });

    if (!index.inTransaction()) index.begin();
    for (std::size_t at = 0; at < count; ++at) {
        const Prepared& prepared = preparing.take(at);
        Record& record = records[at];
        if (prepared.failure) std::rethrow_exception(prepared.failure);
        if (prepared.refused) {
            // A record the index refuses is stored without items, and the lines after it are
            // parsed again from the context before it.
            TerminalSemanticParser empty(provider_);
            empty.context = record.before;
            index.append(empty, lines[at].end, lines[at].boundary);
            parser_.context = std::move(record.before);
            takeLines(lines.subspan(at + 1));
            return;
        }
        index.append(record.parser, prepared.items, lines[at].end, lines[at].boundary);
    }
}

}  // namespace corvane::terminal
