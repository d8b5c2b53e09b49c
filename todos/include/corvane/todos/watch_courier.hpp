// The watch's side of the chunked exchange with the phone: uploads one request to the phone's
// relay in upload frames, collects the reply from reply frames, checks both against their
// digests and returns the reply bytes. The chunk size only shrinks: a frame that cannot be
// written or sent because it is too large halves it and the transfer starts over; a phone that
// reports the Mac's reply as too large fails the exchange at once, since no chunk size changes
// that.
//
// The relay holds one exchange at a time, so a courier runs its exchanges one after another,
// in the order they were asked for. Runs on one executor (the main actor).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "corvane/platform/sync.hpp"
#include "corvane/todos/watch_frames.hpp"

namespace corvane::todos {

class WatchMessageCourier {
  public:
    // Carries one encoded frame to the phone and returns the phone's answer.
    using Send = std::function<asio::awaitable<std::string>(std::string frame)>;

    // `chunkBytes` is held within 1 to 1,048,576.
    WatchMessageCourier(WatchMessageDomain domain, std::int64_t chunkBytes, Send send);
    WatchMessageCourier(const WatchMessageCourier&) = delete;
    WatchMessageCourier& operator=(const WatchMessageCourier&) = delete;

    // The reply to `request` from the Mac whose pin is `hostPin`. Throws WatchMessageFailure,
    // the errors of `send` and of reading frames, and operation_aborted when cancelled.
    asio::awaitable<Bytes> exchange(Bytes request, std::string hostPin);

    std::int64_t chunkBytes() const noexcept { return chunkBytes_; }

  private:
    asio::awaitable<Bytes> transfer(const Bytes& request, const std::string& hostPin);
    asio::awaitable<WatchMessageFrame> exchangeFrame(const WatchMessageFrame& frame);

    WatchMessageDomain domain_;
    std::int64_t chunkBytes_;
    Send send_;
    // Completed when the last exchange asked for has ended.
    Gate<bool> lastExchange_;
};

}  // namespace corvane::todos
