// Ties one running upload to the phone's limited background time: asks for time when the upload
// starts, gives it back when it finishes, cancels the upload when the time runs out, and decides
// by the upload's policy what a move between foreground and background does. Used only on the
// main executor: no locks, and the closures it calls may call back into it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/platform/uuid.hpp"

namespace corvane::core {

enum class UploadForegroundPolicy {
    cancelAndResume,           // back in the foreground, the upload is cancelled to start again
    continueOnLiveConnection,  // back in the foreground, the upload goes on; the time is returned
};

class UploadBackgroundLease {
  public:
    using Token = std::int64_t;
    // Asks for background time; the expiry handler runs when it is used up. No token: none given.
    using Begin = std::function<std::optional<Token>(std::function<void()> expired)>;
    using End = std::function<void(Token)>;

    UploadBackgroundLease(Begin begin, End end);
    // Ends no token and calls no closure; later expiry handlers do nothing.
    ~UploadBackgroundLease() = default;
    UploadBackgroundLease(const UploadBackgroundLease&) = delete;
    UploadBackgroundLease& operator=(const UploadBackgroundLease&) = delete;

    // Makes `id` the current upload, cancelling the previous one (even of the same id). In the
    // background, `cancel` is called at once and the lease stays idle.
    void start(const Uuid& id, UploadForegroundPolicy policy, std::function<void()> cancel);
    // Ends the upload `id` normally: its time is returned and its cancel closure dropped.
    void finish(const Uuid& id);
    void setForeground(bool foreground);

    // An upload is running and holds background time.
    bool canContinueInBackground() const { return operationID_.has_value() && assertion_; }

  private:
    void clear();
    void cancelCurrent();
    void expire(const Uuid& id);

    Begin begin_;
    End end_;
    std::optional<Token> assertion_;
    std::optional<Uuid> operationID_;
    std::function<void()> cancel_;
    UploadForegroundPolicy policy_ = UploadForegroundPolicy::cancelAndResume;
    bool foreground_ = true;
    // Expiry handlers reach the lease only while it lives.
    std::shared_ptr<UploadBackgroundLease*> self_;
};

}  // namespace corvane::core
