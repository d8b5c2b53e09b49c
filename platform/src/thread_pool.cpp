#include "corvane/platform/thread_pool.hpp"

#include <iterator>
#include <system_error>
#include <utility>

namespace corvane {

ElasticThreadPool::ElasticThreadPool(ElasticThreadPoolOptions options) : options_(options) {}

ElasticThreadPool::~ElasticThreadPool() {
    shutdown();
}

bool ElasticThreadPool::submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    joinRetired(lock);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        // Woken after the lock is let go, so that the idle thread does not wake only to wait
        // for it.
        lock.unlock();
        workArrived_.notify_one();
        return true;
    }
    if (threads_.size() >= options_.maxThreads) return true;  // waits for a thread to free up
    auto self = threads_.emplace(threads_.end());
    try {
        // The new thread starts by taking mutex_, so it sees `self` assigned.
        *self = std::thread(&ElasticThreadPool::work, this, self);
    } catch (const std::system_error&) {
        threads_.erase(self);
        if (!threads_.empty()) return true;  // a running thread will get to it
        queue_.pop_back();
        throw;
    }
    return true;
}

void ElasticThreadPool::work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool hasWork = workArrived_.wait_for(lock, options_.idleTimeout,
                                                   [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!hasWork) {
            retired_.push_back(std::move(*self));
            threads_.erase(self);
            return;
        }
        if (queue_.empty()) return;  // stopping, and every queued task has run
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // its captures are released outside the lock
        lock.lock();
    }
}

void ElasticThreadPool::joinRetired(std::unique_lock<std::mutex>& lock) {
    if (retired_.empty()) return;
    std::vector<std::thread> retired;
    retired.swap(retired_);
    lock.unlock();
    for (std::thread& thread : retired)
        thread.join();  // each has as good as returned
    lock.lock();
}

void ElasticThreadPool::shutdown() {
    std::list<std::thread> threads;
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        workArrived_.notify_all();
        // No thread retires once stopping_ is set, so this is every thread.
        threads.swap(threads_);
        retired.swap(retired_);
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::thread& thread : retired)
        thread.join();
}

std::size_t ElasticThreadPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace corvane
