// Output collection: pane output and notification lines of each terminal's control connection
// become journal events, layout changes resize the session, and waiting readers are woken.
#include <algorithm>
#include <asio/detached.hpp>
#include <charconv>
#include <string_view>
#include <vector>

#include "corvane/terminal/sessions.hpp"

namespace corvane::terminal {
namespace {

// The trailing space makes the whole word match. The two pane prefixes below have none, so those
// lines match with or without anything after the word.
constexpr std::string_view layoutChangePrefix = "%layout-change ";
constexpr std::string_view paneExitedPrefix = "%pane-exited";
constexpr std::string_view paneDiedPrefix = "%pane-died";

// The non-empty pieces of `text` between `separator`s.
std::vector<std::string_view> layoutPieces(std::string_view text, char separator) {
    // The pieces are views into `text`, so they are valid only while the caller keeps that text
    // alive.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // `start` may equal the size, where find returns npos and no piece is added. After the last
    // piece it becomes size + 1, which ends the loop. For "a,,b" the pieces are "a" and "b", and
    // empty text gives none.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> layoutDimension(std::string_view text) {
    // std::from_chars takes a leading minus but refuses a plus, so the plus is removed first.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error covers text without digits and values beyond 64 bits. The comparison of `end`
    // refuses trailing characters, as in "80a".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The window size a "%layout-change" line announces, when it is well formed and in range.
std::optional<TerminalSize> layoutSize(std::string_view line) {
    // For "%layout-change @1 b25f,80x24,0,0,2" the third word is the layout, its second comma
    // piece is "80x24", and the result is 80 columns by 24 rows. Words after the third are
    // ignored.
    const std::vector<std::string_view> words = layoutPieces(line, ' ');
    if (words.size() < 3) return std::nullopt;
    const std::vector<std::string_view> layout = layoutPieces(words[2], ',');
    if (layout.size() < 2) return std::nullopt;
    const std::string_view size = layout[1];
    const std::size_t cross = size.find('x');
    // Exactly one "x" must stand in the piece, so "80" and "80x24x2" are both refused.
    if (cross == std::string_view::npos || size.find('x', cross + 1) != std::string_view::npos)
        return std::nullopt;
    const auto columns = layoutDimension(size.substr(0, cross));
    const auto rows = layoutDimension(size.substr(cross + 1));
    if (!columns || !rows) return std::nullopt;
    // The parser lets negative numbers and zero through, so the range is checked here, before a
    // size can reach the session.
    TerminalSize parsed{*columns, *rows};
    if (!parsed.isValid()) return std::nullopt;
    return parsed;
}

ReferenceDate dateAfterSeconds(ReferenceDate start, TerminalSessions::Seconds duration) {
    return {start.secondsSinceReference + duration.count()};
}

}  // namespace

TerminalSessions::CollectorCallbacks TerminalSessions::collectorCallbacks(const std::string& id,
                                                                          Uuid collectorID) {
    // The callbacks hold the service weakly, so a control connection that keeps them does not keep
    // the service alive. The generation is the one at this moment: once `collectorGeneration_`
    // changes, currentCollector turns away whatever these callbacks still deliver.
    const std::weak_ptr<TerminalSessions> service = weak_from_this();
    const std::uint64_t generation = collectorGeneration_;
    CollectorCallbacks callbacks;
    callbacks.output = [service, id, generation, collectorID](Bytes data) {
        return deliverOutput(service, id, generation, collectorID, std::move(data));
    };
    callbacks.notification = [service, id, generation, collectorID](std::string line) {
        return deliverNotification(service, id, generation, collectorID, std::move(line));
    };
    return callbacks;
}

// The arguments are taken by value because the coroutine can outlive the callback's call. `self`
// keeps the service alive until the work on the strand is done, and a service already gone drops
// the data.
asio::awaitable<void> TerminalSessions::deliverOutput(std::weak_ptr<TerminalSessions> service,
                                                      std::string id, std::uint64_t generation,
                                                      Uuid collectorID, Bytes data) {
    auto self = service.lock();
    if (!self) co_return;
    co_await self->onStrand(
        self->receivedOnStrand(std::move(data), std::move(id), generation, collectorID));
}

asio::awaitable<void> TerminalSessions::deliverNotification(std::weak_ptr<TerminalSessions> service,
                                                            std::string id,
                                                            std::uint64_t generation,
                                                            Uuid collectorID, std::string line) {
    auto self = service.lock();
    if (!self) co_return;
    co_await self->onStrand(
        self->notifiedOnStrand(std::move(line), std::move(id), generation, collectorID));
}

// This frame owns the bytes and the id while received works on references to them. received has no
// suspension point, so its lookup and its changes to the runtime happen as one step.
asio::awaitable<void> TerminalSessions::receivedOnStrand(Bytes data, std::string id,
                                                         std::uint64_t generation,
                                                         Uuid collectorID) {
    received(data, id, generation, collectorID);
    co_return;
}

asio::awaitable<void> TerminalSessions::notifiedOnStrand(std::string line, std::string id,
                                                         std::uint64_t generation,
                                                         Uuid collectorID) {
    notified(line, id, generation, collectorID);
    co_return;
}

// Gives the runtime only if the delivery comes from the present generation and from the collector
// that the runtime now names. The pointer is not owned, and its callers use it without suspending
// in between.
TerminalSessions::Runtime* TerminalSessions::currentCollector(const std::string& id,
                                                              std::uint64_t generation,
                                                              Uuid collectorID) {
    if (generation != collectorGeneration_) return nullptr;
    Runtime* found = runtime(id);
    if (!found || found->collectorID != collectorID) return nullptr;
    return found;
}

void TerminalSessions::received(ByteView data, const std::string& id, std::uint64_t generation,
                                Uuid collectorID) {
    Runtime* current = currentCollector(id, generation, collectorID);
    // Output that arrives during a collector's recovery is dropped, while notified has no such
    // check and still handles its lines.
    if (!current || current->recoveringCollector) return;
    // Both activity calls use this one time, so a difference between them comes from this output
    // and not from time passing.
    const ReferenceDate at = now();
    const Activity before = activity(*current, at);
    // Output soon after a resize is taken for the redraw and does not count as activity, though it
    // is journaled all the same. If the resize came at 100 and the grace were 2 seconds, output at
    // 101 would leave both times alone and output at 102 would set them.
    if (at >= current->redrawUntil) {
        current->lastOutputAt = at;
        current->session.updatedAt = at;
    }
    if (current->heldOutput) {
        // A restore builds the journal this output follows.
        if (current->heldOutputBytes + data.size() <= heldOutputLimit) {
            current->heldOutput->emplace_back(data.begin(), data.end());
            current->heldOutputBytes += data.size();
        } else {
            // A piece that would pass the limit is dropped whole, and the session shows the gap.
            // One that exactly fills the limit is still held.
            current->session.historyGap = true;
        }
    } else {
        appendOutput(data, *current);
    }
    // Catalog watchers are woken on a change of activity, not for each piece of a steady stream.
    if (activity(*current, at) != before) wakeCatalogWatchers(current->session.owner);
}

void TerminalSessions::notified(const std::string& line, const std::string& id,
                                std::uint64_t generation, Uuid collectorID) {
    Runtime* current = currentCollector(id, generation, collectorID);
    if (!current) return;
    if (line.starts_with(layoutChangePrefix)) {
        const std::optional<TerminalSize> size = layoutSize(line);
        // A layout line that repeats the present size adds no event and does not extend the redraw
        // time.
        if (size && *size != current->session.size) {
            current->session.size = *size;
            append(*current, TerminalEvent::Kind::resize, std::nullopt, *size);
            current->redrawUntil = dateAfterSeconds(now(), redrawGrace);
        }
    }
    if (line == TmuxControlClient::endedNotification &&
        current->session.state == TerminalSession::State::running) {
        // Recovery is a coroutine and this is a plain function, so it is spawned with a weak
        // service and its own copy of the id. The collector's id goes along to tell which
        // collector ended.
        asio::co_spawn(strand(), startRecoverCollector(weak_from_this(), id, collectorID),
                       asio::detached);
    }
    if (line.starts_with(paneExitedPrefix) || line.starts_with(paneDiedPrefix))
        asio::co_spawn(strand(), startRefreshProcess(weak_from_this(), id), asio::detached);
}

asio::awaitable<void> TerminalSessions::startRecoverCollector(
    std::weak_ptr<TerminalSessions> service, std::string id, Uuid collectorID) {
    // The service stays locked in this frame until the recovery ends. If it is already gone,
    // nothing runs.
    if (auto self = service.lock()) co_await self->recoverCollector(std::move(id), collectorID);
}

asio::awaitable<void> TerminalSessions::startRefreshProcess(std::weak_ptr<TerminalSessions> service,
                                                            std::string id) {
    if (auto self = service.lock()) co_await self->refreshProcess(std::move(id));
}

void TerminalSessions::appendOutput(ByteView data, Runtime& runtime) {
    // Each chunk is an event with a position of its own. With chunks of 4 bytes, 10 bytes would
    // become events of 4, 4 and 2, and empty data adds none.
    for (std::size_t offset = 0; offset < data.size(); offset += outputChunkBytes) {
        const std::size_t length = std::min(outputChunkBytes, data.size() - offset);
        TerminalEvent event;
        event.kind = TerminalEvent::Kind::output;
        event.data = Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                           data.begin() + static_cast<std::ptrdiff_t>(offset + length));
        appendToJournal(runtime, std::move(event));
    }
}

void TerminalSessions::append(Runtime& runtime, TerminalEvent::Kind kind, std::optional<Bytes> data,
                              std::optional<TerminalSize> size) {
    // An exit counts as an update of the session here. Output sets that time in received, and a
    // resize leaves it unchanged.
    if (kind == TerminalEvent::Kind::exit) runtime.session.updatedAt = now();
    TerminalEvent event;
    event.kind = kind;
    event.data = std::move(data);
    event.size = size;
    appendToJournal(runtime, std::move(event));
}

// Numbers the event after the session's position and journals it. When the journal refuses it,
// the event is lost: the session continues from what the journal holds and shows the loss.
void TerminalSessions::appendToJournal(Runtime& runtime, TerminalEvent event) {
    TerminalSession& session = runtime.session;
    // The position rises before the write and must be put back if the write fails. From 7 the
    // event takes 8; if the journal then still stands at 7, the gap is marked and the next event
    // takes 8 again.
    event.position = ++session.position;
    // The scroll-back index describes the position before this event: it is out of date.
    runtime.historyIndex.reset();
    try {
        runtime.journal->append(std::move(event));
    } catch (const std::exception&) {
        const std::uint64_t held = runtime.journal->position();
        // A journal that took the event before it threw already stands at the session's position,
        // so nothing was lost and no gap is marked.
        if (held < session.position) session.historyGap = true;
        session.position = held;
        session.failure = TerminalFailure::storage().errorDescription();
    }
    // Readers are woken after a failed write too, so that they can see the gap and the failure.
    wakeReaders(runtime);
}

void TerminalSessions::wakeReaders(Runtime& runtime) {
    std::map<WaiterToken, Reader> waking;
    // The map is emptied before any reader completes, so a reader that registers again lands in
    // the fresh map, neither disturbing this loop nor being woken by it.
    waking.swap(runtime.readers);
    for (auto& [token, reader] : waking)
        reader.complete({});
}

// The reader is resumed whether or not its runtime still holds it: one that left `runtimes`
// without waking it, or was replaced, must not keep its follower waiting.
void TerminalSessions::expireReader(const std::string& id, WaiterToken token, Reader reader) {
    // Once erased, the reader is not completed a second time by wakeReaders. A token that is no
    // longer in the map changes nothing.
    if (Runtime* found = runtime(id)) found->readers.erase(token);
    reader.complete({});
}

}  // namespace corvane::terminal
