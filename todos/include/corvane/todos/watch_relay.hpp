// The phone's side of the chunked exchange with the watch. Every frame from the watch is answered
// with one frame: the relay collects a request's upload chunks, checks the whole request against
// its digest, forwards it to the Mac through the phone app's operation, keeps the reply and hands
// it out chunk by chunk as the watch downloads it. It holds one exchange at a time; each exchange
// has a number of its own, so that a forward that ends after its exchange was dropped or
// replaced changes nothing of the current one.
//
// Runs on one executor (the main actor); `receive` suspends only while a forward runs, and other
// frames are handled meanwhile.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/task.hpp"
#include "corvane/todos/watch_frames.hpp"

namespace corvane::todos {

class WatchMessageRelay {
  public:
    // Whether the phone may relay now; asked for every frame and when a forward ends.
    using Authorized = std::function<bool()>;
    // Carries one request to the Mac whose public-key pin is given; returns its reply.
    using Forward = std::function<asio::awaitable<Bytes>(std::string hostPin, Bytes request)>;

    WatchMessageRelay(WatchMessageDomain domain, Authorized authorized, Forward forward);
    ~WatchMessageRelay();
    WatchMessageRelay(const WatchMessageRelay&) = delete;
    WatchMessageRelay& operator=(const WatchMessageRelay&) = delete;

    // The encoded answer to one frame. Throws only when the bytes do not read as a frame
    // (WatchMessageFailure invalid, or json::DecodeError) or the answer cannot be encoded.
    asio::awaitable<std::string> receive(std::string bytes);
    // Drops the exchange in progress, cancelling its forward.
    void invalidate();

    // The domain of a frame, to pick its relay.
    static WatchMessageDomain domainOf(std::string_view bytes);
    // Whether the frame is a reply frame carrying the last chunk of its reply.
    static bool finishesReply(std::string_view bytes);
    // The encoded "unavailable" failure frame answering the frame, for when no relay takes it.
    static std::string unavailableReply(std::string_view bytes);

  private:
    asio::awaitable<WatchMessageFrame> upload(const WatchMessageFrame& frame);
    WatchMessageFrame download(const WatchMessageFrame& frame);
    WatchMessageFrame reply(const WatchMessageFrame& frame, std::int64_t offset);

    WatchMessageDomain domain_;
    Authorized authorized_;
    Forward forward_;

    std::uint64_t exchange_ = 0;  // the number of the current exchange, renewed by each change
    std::optional<std::string> requestID_;
    std::optional<std::string> pin_;
    std::string requestDigest_;
    std::int64_t requestSize_ = 0;
    Bytes upload_;
    std::optional<Bytes> response_;
    std::string responseDigest_;
    std::optional<Task<Bytes>> task_;
};

}  // namespace corvane::todos
