/*
 * Holds the parts of native history that need no open index: halving a page of changes,
 * recognising and deleting index files, and a placeholder reader for conversations without an
 * index. The reader does its work on one strand, where it starts, publishes that there is no
 * source and no activity, and refuses queries. Its factory makes the reader first and then begins
 * it, optionally after another task has finished.
 */
#include "corvane/terminal/native_history.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {

std::optional<TerminalNativeHistoryIndex::ChangePage>
TerminalNativeHistoryIndex::ChangePage::halved() const {
    // A page of one item cannot be made smaller, and without a revision for every item there is
    // nothing to cut by.
    if (items.size() < 2 || revisions.size() != items.size()) return std::nullopt;
    std::vector<std::uint64_t> sorted = revisions;
    const std::size_t median = sorted.size() / 2 - 1;  // the (count / 2)-th smallest
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(median),
                     sorted.end());
    ChangePage half;
    // The items dropped all have higher revisions than this, so asking again from it misses none.
    // For revisions 9, 4, 7, 2, 5 the index is 5 / 2 - 1 = 1, the median 4, and the items with 4
    // and 2 stay, in their old order.
    half.revision = sorted[median];
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (revisions[index] > half.revision) continue;
        half.items.push_back(items[index]);
        half.revisions.push_back(revisions[index]);
    }
    return half;
}

// Accepts exactly the prefix, 64 lowercase hexadecimal digits and the suffix, with SQLite's -wal
// and -shm companions. Since discardDerivedFiles deletes whatever passes, a looser test would cost
// other files in the folder.
bool TerminalNativeHistoryIndex::isDerivedFileName(std::string_view name) {
    constexpr std::string_view prefix = "native-";
    constexpr std::string_view suffix = ".sqlite";
    constexpr std::size_t digits = 64;
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    if (name.size() < digits) return false;
    for (char c : name.substr(0, digits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    name.remove_prefix(digits);
    if (!name.starts_with(suffix)) return false;
    name.remove_prefix(suffix.size());
    return name.empty() || name == "-wal" || name == "-shm";
}

void TerminalNativeHistoryIndex::discardDerivedFiles(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    // The error code keeps symlink_status from throwing when the folder does not exist, which
    // simply means there is nothing to delete.
    std::error_code missing;
    const fs::file_status status = fs::symlink_status(folder, missing);
    if (status.type() == fs::file_type::not_found) return;
    // Listed first, so that no deletion disturbs the listing.
    std::vector<fs::path> doomed;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (isDerivedFileName(entry.path().filename().string())) doomed.push_back(entry.path());
    // A file that has vanished meanwhile is no error to remove. Another failure throws and leaves
    // the rest of the list undeleted.
    for (const fs::path& file : doomed)
        fs::remove(file);
}

namespace {

std::system_error nativeHistoryCancelled() {
    return std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

// A reader that has no index: it tells only that its conversation has no source and no activity.
class PlaceholderNativeHistory final
    : public TerminalNativeHistory,
      public std::enable_shared_from_this<PlaceholderNativeHistory> {
  public:
    PlaceholderNativeHistory(const asio::any_io_executor& executor, SourceChanged sourceChanged,
                             ActivityChanged activityChanged)
        : strand_(asio::make_strand(executor)),
          sourceChanged_(std::move(sourceChanged)),
          activityChanged_(std::move(activityChanged)) {}

    // Schedules the start, after `after` when given.
    void begin(std::optional<Finished> after) {
        // Holds the reader weakly, so waiting for the earlier task does not keep a dropped reader
        // alive. weak_from_this() is empty inside a constructor, which is why begin() is a
        // separate call after make_shared.
        auto starting = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->post([self] { self->started(); });
        };
        if (after)
            after->onComplete([starting](const std::monostate&) { starting(); });
        else
            starting();
    }

    asio::awaitable<Manifest> manifest(std::int64_t, bool, std::int64_t,
                                       std::optional<double>) override {
        // Going through the strand first lets a stopped reader answer with the cancellation error;
        // one still in use answers stale.
        co_await onOwnStrand();
        throw TerminalFailure::stale();
    }
    asio::awaitable<Manifest> prompts(std::int64_t, bool, std::int64_t,
                                      std::optional<double>) override {
        co_await onOwnStrand();
        throw TerminalFailure::stale();
    }
    asio::awaitable<Changes> changes(std::uint64_t, std::optional<double>) override {
        co_await onOwnStrand();
        throw TerminalFailure::stale();
    }
    asio::awaitable<Payload> payload(std::vector<std::string>, std::int64_t,
                                     std::optional<double>) override {
        co_await onOwnStrand();
        throw TerminalFailure::stale();
    }

    asio::awaitable<void> stop() override {
        // The reference keeps the reader alive across the wait. When the wait ends the flag is
        // set, so later queries are refused as cancelled.
        auto self = shared_from_this();
        co_await asio::co_spawn(strand_, markStopped(self), asio::use_awaitable);
    }
    // Returns at once, and work already queued on the strand runs before the flag is set.
    void cancel() override {
        post([self = shared_from_this()] { self->cancelled_ = true; });
    }
    void suspend() override {}  // nothing is followed
    void resume() override {
        // Before the start nothing is published here, as started() does it.
        post([self = shared_from_this()] {
            if (!self->cancelled_ && self->running_) self->publish();
        });
    }

  private:
    template <typename Work>
    void post(Work work) {
        asio::post(strand_, std::move(work));
    }
    // Static with a shared pointer as its parameter, so that the coroutine's own frame owns the
    // reader while it runs; a member coroutine would hold no more than a bare this.
    static asio::awaitable<void> markStopped(std::shared_ptr<PlaceholderNativeHistory> self) {
        self->cancelled_ = true;
        co_return;
    }
    static asio::awaitable<void> checkOnStrand(std::shared_ptr<PlaceholderNativeHistory> self) {
        if (self->cancelled_) throw nativeHistoryCancelled();
        co_return;
    }
    // Runs the reader's checks of a query on its strand; throws the cancellation error once
    // stopped.
    asio::awaitable<void> onOwnStrand() {
        auto self = shared_from_this();
        co_await asio::co_spawn(strand_, checkOnStrand(self), asio::use_awaitable);
    }
    void started() {
        // A reader cancelled before its start does not become running, so neither callback is
        // called.
        if (cancelled_) return;
        running_ = true;
        publish();
    }
    void publish() {
        if (sourceChanged_) sourceChanged_(std::nullopt);
        if (activityChanged_) activityChanged_(std::nullopt);
    }

    // The two flags below are read and written in work run on this strand, which is why they need
    // no lock.
    asio::strand<asio::any_io_executor> strand_;
    SourceChanged sourceChanged_;
    ActivityChanged activityChanged_;
    bool running_ = false;
    bool cancelled_ = false;
};

}  // namespace

TerminalNativeHistoryFactory placeholderNativeHistoryFactory() {
    return [](TerminalNativeHistory::Start start) -> std::shared_ptr<TerminalNativeHistory> {
        auto reader = std::make_shared<PlaceholderNativeHistory>(
            start.executor, std::move(start.sourceChanged), std::move(start.activityChanged));
        reader->begin(std::move(start.after));
        return reader;
    };
}

}  // namespace corvane::terminal
