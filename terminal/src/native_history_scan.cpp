// The scan of an agent's log: each step checks that the open file is still the log the index was
// built from (its first line and the bytes before the indexed offset), starts the index over when
// it is not, and takes the new complete lines, one chunk per turn of the strand. The lines of a
// step go into the index in one transaction, so that readers see whole steps and a step costs
// one commit and one state save, whatever the number of its lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "native_history_reader.hpp"

namespace corvane::terminal {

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

    const std::function<void(const TerminalLogLines::Line&)> takeLine =
        [this](const TerminalLogLines::Line& line) { take(line); };
    bool behind = false;
    bool committing = false;
    try {
        std::size_t read = 0;
        for (Bytes chunk = readAt(pending_.offset(), chunkBytes); !chunk.empty();
             chunk = readAt(pending_.offset(), chunkBytes)) {
            pending_.feed(chunk, takeLine);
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
        committing = true;
        if (index.inTransaction()) index.commit();
    } catch (...) {
        // The lines taken before the failing one are kept, unless the failure took the
        // transaction with it.
        bool lost = committing || !index.inTransaction();
        if (index.inTransaction()) {
            try {
                index.commit();
            } catch (...) {
                lost = true;
            }
        }
        if (lost) {
            // Lines were consumed that the index did not keep: they are read again.
            pending_.restart(index.state().offset);
            parser_.context = index.state().context;
        }
        throw;
    }
    if (behind) {
        publish(true);
        scheduleScanStep();
        return;
    }
    endScan();
}

void NativeHistoryReader::take(const TerminalLogLines::Line& line) {
    if (line.bytes.empty() && !line.dropped) return;  // empty lines only count in the offsets
    TerminalNativeHistoryIndex& index = *index_;
    if (index.state().offset >= line.end) return;  // indexed before
    if (!index.inTransaction()) index.begin();
    const TerminalSemanticParser::Context before = parser_.context;
    if (!line.dropped) {
        bool parsed = true;
        try {
            parser_.append(line.bytes, "record-" + std::to_string(line.start));
        } catch (const std::exception&) {
            parsed = false;
        }
        if (parsed) {
            try {
                index.append(parser_, line.end, line.boundary);
                return;
            } catch (const TerminalFailure& failure) {
                if (failure.kind() != TerminalFailure::Kind::invalid) {
                    parser_.context = before;  // the next step parses this line again
                    throw;
                }
            } catch (...) {
                parser_.context = before;
                throw;
            }
        }
    }
    // A line the parser rejects, the index refuses or that was too long to hold is a record
    // without items, so that one torn line does not hold up the rest of the log.
    parser_ = TerminalSemanticParser(provider_);
    parser_.context = before;
    index.append(parser_, line.end, line.boundary);
}

}  // namespace corvane::terminal
