/*
 * Delivers inotify events to subscribers on executors of their own choosing. One process-wide
 * object owns the inotify descriptor and a detached thread that reads it; watchFile registers a
 * handler there and returns a FileWatch, whose cancel takes the registration out again. Two maps,
 * guarded by one mutex, tie kernel watches to subscriptions: several subscriptions to one file
 * share a single watch, which goes with the last of them. Handlers are posted, so they run outside
 * the mutex and may themselves cancel or add.
 */
#include "corvane/platform/file_events.hpp"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Every subscription of one kernel watch.
struct Subscriber {
    std::uint64_t id = 0;
    std::uint32_t mask = 0;
    asio::any_io_executor executor;
    std::shared_ptr<std::function<void(std::uint32_t)>> handler;
    std::shared_ptr<std::atomic<bool>> live;  // cleared by cancel; checked where the handler runs
};

// Reach every handler whatever it asked for.
constexpr std::uint32_t alwaysDelivered = IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

class FileEvents {
  public:
    // Lives for the whole process, so that no event thread has to be joined at exit.
    static FileEvents& shared() {
        static FileEvents* events = new FileEvents();
        return *events;
    }

    std::optional<FileWatch> add(const std::filesystem::path& path, std::uint32_t mask,
                                 asio::any_io_executor executor,
                                 std::function<void(std::uint32_t)> handler) {
        if (!stream_) return std::nullopt;
        std::lock_guard lock(mutex_);
        // The lock is taken before the kernel call, so dispatch can't look up the new descriptor
        // before its subscriber is listed. IN_MASK_ADD widens the mask of a watch that exists
        // already; without it the second subscriber of a file would replace the first one's mask.
        const int wd = inotify_add_watch(stream_->native_handle(), path.c_str(),
                                         (mask & ~alwaysDelivered) | IN_MASK_ADD);
        if (wd < 0) return std::nullopt;
        // Ids start at 1, which leaves 0 to mean a FileWatch without a subscription.
        const std::uint64_t id = ++lastID_;
        subscribers_[wd].push_back(
            Subscriber{id, mask, std::move(executor),
                       std::make_shared<std::function<void(std::uint32_t)>>(std::move(handler)),
                       std::make_shared<std::atomic<bool>>(true)});
        watchOf_[id] = wd;
        return FileWatch(id);
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        const auto found = watchOf_.find(id);
        if (found == watchOf_.end()) return;
        const int wd = found->second;
        watchOf_.erase(found);
        std::vector<Subscriber>& list = subscribers_[wd];
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->id != id) continue;
            it->live->store(false);
            list.erase(it);
            break;
        }
        if (!list.empty()) return;
        subscribers_.erase(wd);
        // An id found in the map proves that add succeeded, so stream_ holds a value here. The
        // IN_IGNORED event this call causes finds no subscribers and is skipped.
        inotify_rm_watch(stream_->native_handle(), wd);
    }

  private:
    FileEvents() {
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return;  // every watch is refused
        stream_.emplace(context_, fd);
        // The first read has to be pending before the thread starts, or run() would find no work
        // and return at once.
        read();
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "corvane-files");
            context_.run();
        });
        thread_.detach();
    }

    void read() {
        stream_->async_read_some(asio::buffer(buffer_, sizeof buffer_),
                                 [this](std::error_code error, std::size_t length) {
                                     if (error == asio::error::operation_aborted) return;
                                     if (!error) dispatch(length);
                                     read();
                                 });
    }

    void dispatch(std::size_t length) {
        std::lock_guard lock(mutex_);
        std::size_t at = 0;
        while (at + sizeof(inotify_event) <= length) {
            inotify_event event;
            std::memcpy(&event, buffer_ + at, sizeof event);
            // A record is the fixed part plus len bytes of name: with 16 and 16, the next one
            // starts 32 bytes further.
            at += sizeof event + event.len;
            // An overflow event carries no watch descriptor (wd is -1), so it goes to each
            // subscriber instead of through the lookup.
            if (event.mask & IN_Q_OVERFLOW) {
                for (const auto& [wd, list] : subscribers_)
                    for (const Subscriber& subscriber : list)
                        deliver(subscriber, IN_Q_OVERFLOW);
                continue;
            }
            const auto found = subscribers_.find(event.wd);
            if (found == subscribers_.end()) continue;
            // The kernel's mask is the union of what the subscribers asked for, so each one's own
            // mask is applied again.
            for (const Subscriber& subscriber : found->second)
                if (event.mask & (subscriber.mask | alwaysDelivered))
                    deliver(subscriber, event.mask);
            if (event.mask & IN_IGNORED) {
                // The kernel ended the watch; its descriptor may be handed out again.
                for (const Subscriber& subscriber : found->second)
                    watchOf_.erase(subscriber.id);
                subscribers_.erase(found);
            }
        }
    }

    static void deliver(const Subscriber& subscriber, std::uint32_t mask) {
        // The posted call shares the handler, which therefore outlives the subscriber's removal.
        asio::post(subscriber.executor,
                   [handler = subscriber.handler, live = subscriber.live, mask] {
                       if (live->load()) (*handler)(mask);
                   });
    }

    asio::io_context context_{1};
    std::optional<asio::posix::stream_descriptor> stream_;
    std::thread thread_;
    alignas(inotify_event) char buffer_[65'536];
    std::mutex mutex_;
    std::map<int, std::vector<Subscriber>> subscribers_;
    std::map<std::uint64_t, int> watchOf_;
    std::uint64_t lastID_ = 0;
};

}  // namespace

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
    if (this != &other) {
        // The subscription held so far ends first; zeroing the other id leaves one owner.
        cancel();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void FileWatch::cancel() noexcept {
    if (id_ == 0) return;
    FileEvents::shared().remove(id_);
    id_ = 0;
}

std::optional<FileWatch> watchFile(const std::filesystem::path& path, std::uint32_t mask,
                                   asio::any_io_executor executor,
                                   std::function<void(std::uint32_t events)> handler) {
    return FileEvents::shared().add(path, mask, std::move(executor), std::move(handler));
}

}  // namespace corvane
