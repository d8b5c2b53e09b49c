// An observable value for state that lives on one executor (a model or a store on the main
// actor). Observers are told the new value just before it is stored, and only on a `set`:
// subscribing does not deliver the current value. A subscription lasts as long as its token.
//
//     Published<int> count{0};
//     auto token = count.subscribe([](const int& next) { ... });  // not called for 0
//     count.set(1);                                                // called with 1, then stored
//
// Not thread-safe: every call happens on the owner's executor. An observer may set the value
// again, subscribe or drop tokens (its own included) while it is being told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace corvane {

template <class T>
class Published {
    struct Observers {
        std::uint64_t nextID = 0;
        std::map<std::uint64_t, std::function<void(const T&)>> byID;
    };

  public:
    // Ends its subscription when destroyed or cancelled.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept
            : observers_(std::move(other.observers_)), id_(other.id_) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                cancel();
                observers_ = std::move(other.observers_);
                id_ = other.id_;
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }

        void cancel() {
            if (auto observers = observers_.lock()) observers->byID.erase(id_);
            observers_.reset();
        }

      private:
        friend class Published;
        Subscription(std::weak_ptr<Observers> observers, std::uint64_t id)
            : observers_(std::move(observers)), id_(id) {}
        std::weak_ptr<Observers> observers_;
        std::uint64_t id_ = 0;
    };

    explicit Published(T initial = T{}) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const noexcept { return value_; }

    // Tells every observer `next`, in the order they subscribed, then stores it.
    void set(T next) {
        std::vector<std::uint64_t> ids;
        ids.reserve(observers_->byID.size());
        for (const auto& entry : observers_->byID)
            ids.push_back(entry.first);
        for (std::uint64_t id : ids) {
            // An observer told earlier may have ended this subscription.
            auto found = observers_->byID.find(id);
            if (found == observers_->byID.end()) continue;
            auto observer = found->second;  // a copy: the observer may end its own subscription
            observer(next);
        }
        value_ = std::move(next);
    }

    // As `set`, but only when `next` differs from the current value, so that observers hear of
    // real changes only.
    void setWhenChanged(T next) {
        if (!(value_ == next)) set(std::move(next));
    }

    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> observer) {
        std::uint64_t id = observers_->nextID++;
        observers_->byID.emplace(id, std::move(observer));
        return Subscription(observers_, id);
    }

  private:
    T value_;
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace corvane
