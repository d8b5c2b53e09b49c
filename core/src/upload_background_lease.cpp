/*
 * Ties one upload at a time to a background assertion, taken with begin_ and given back with end_.
 * A new start cancels the upload before it, and the id check makes a late finish or expiry of an
 * older upload harmless to the current one.
 */
#include "corvane/core/upload_background_lease.hpp"

#include <utility>

namespace corvane::core {

UploadBackgroundLease::UploadBackgroundLease(Begin begin, End end)
    : begin_(std::move(begin)),
      end_(std::move(end)),
      self_(std::make_shared<UploadBackgroundLease*>(this)) {}

void UploadBackgroundLease::clear() {
    operationID_.reset();
    cancel_ = nullptr;
    policy_ = UploadForegroundPolicy::cancelAndResume;
    if (assertion_) {
        const Token token = *assertion_;
        // Reset before end_ runs, so a call back into the lease cannot end the same token twice.
        assertion_.reset();
        end_(token);
    }
}

void UploadBackgroundLease::cancelCurrent() {
    // Taken out first because clear() drops it, and run last so that it sees a lease already
    // cleared.
    std::function<void()> cancel = std::move(cancel_);
    cancel_ = nullptr;
    clear();
    if (cancel) cancel();
}

void UploadBackgroundLease::start(const Uuid& id, UploadForegroundPolicy policy,
                                  std::function<void()> cancel) {
    cancelCurrent();
    if (!foreground_) {
        if (cancel) cancel();
        return;
    }
    operationID_ = id;
    policy_ = policy;
    cancel_ = std::move(cancel);
    std::weak_ptr<UploadBackgroundLease*> lease = self_;
    const std::optional<Token> token = begin_([lease, id] {
        if (const auto alive = lease.lock()) (*alive)->expire(id);
    });
    // begin_ may call back before it returns, and the operation may be over by then; its token is
    // then ended at once.
    if (operationID_ == id) {
        assertion_ = token;
    } else if (token) {
        end_(*token);
    }
}

void UploadBackgroundLease::expire(const Uuid& id) {
    if (operationID_ == id) cancelCurrent();
}

void UploadBackgroundLease::finish(const Uuid& id) {
    if (operationID_ == id) clear();
}

void UploadBackgroundLease::setForeground(bool foreground) {
    if (foreground == foreground_) return;
    foreground_ = foreground;
    if (!foreground) {
        // Without an assertion the upload cannot go on in the background, so it is cancelled.
        if (!assertion_) cancelCurrent();
        return;
    }
    // Back in the foreground, this policy gives up only the assertion and lets the upload run on;
    // otherwise it is cancelled.
    if (policy_ == UploadForegroundPolicy::continueOnLiveConnection) {
        if (assertion_) {
            const Token token = *assertion_;
            assertion_.reset();
            end_(token);
        }
    } else {
        cancelCurrent();
    }
}

}  // namespace corvane::core
