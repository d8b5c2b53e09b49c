/*
 * Serves the phone's side of a chunked exchange: it gathers an uploaded request, forwards it whole
 * and hands the reply back in pieces. receive() checks each frame, passes it to upload() or
 * download() and turns their exceptions into failure frames. One exchange is held at a time,
 * moving from upload_ filling, through task_ running, to response_ waiting to be fetched.
 * invalidate() clears it from whichever stage it is in.
 */
#include "corvane/todos/watch_relay.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>

#include "corvane/platform/crypto.hpp"

namespace corvane::todos {

namespace {

[[noreturn]] void refuseRelayFrame() {
    throw WatchMessageFailure(WatchMessageError::invalid);
}

// Domain, request ID and pin are copied back because the courier rejects an answer in which they
// differ. chunkBytes is copied because decode() refuses a value below 1.
WatchMessageFrame relayFailureFrame(const WatchMessageFrame& received, WatchMessageError code) {
    WatchMessageFrame frame;
    frame.domain = received.domain;
    frame.kind = WatchMessageFrame::Kind::failure;
    frame.requestID = received.requestID;
    frame.hostPin = received.hostPin;
    frame.chunkBytes = received.chunkBytes;
    frame.error = code;
    return frame;
}

constexpr std::size_t relayDigestLength = 64;

}  // namespace

WatchMessageRelay::WatchMessageRelay(WatchMessageDomain domain, Authorized authorized,
                                     Forward forward)
    : domain_(domain), authorized_(std::move(authorized)), forward_(std::move(forward)) {}

WatchMessageRelay::~WatchMessageRelay() {
    invalidate();
}

void WatchMessageRelay::invalidate() {
    if (task_) task_->cancel();
    task_.reset();
    // Tells an upload() still waiting for its forward that the state is no longer its own once it
    // resumes.
    ++exchange_;
    requestID_.reset();
    pin_.reset();
    requestDigest_.clear();
    requestSize_ = 0;
    upload_.clear();
    response_.reset();
    responseDigest_.clear();
}

asio::awaitable<std::string> WatchMessageRelay::receive(std::string bytes) {
    // Decoding stands outside the try block, so a malformed frame throws to the caller: there are
    // no fields yet from which to build a failure frame.
    const WatchMessageFrame frame = WatchMessageFrame::decode(bytes);
    if (frame.domain != domain_)
        co_return relayFailureFrame(frame, WatchMessageError::invalid).encode();
    // Asked for each frame of this domain, so a held request or reply is dropped at the first
    // frame that arrives without authorization.
    if (!authorized_()) {
        invalidate();
        co_return relayFailureFrame(frame, WatchMessageError::locked).encode();
    }
    std::optional<WatchMessageError> refused;
    WatchMessageFrame answer;
    try {
        switch (frame.kind) {
            case WatchMessageFrame::Kind::upload:
                answer = co_await upload(frame);
                break;
            case WatchMessageFrame::Kind::download:
                answer = download(frame);
                break;
            default:
                refuseRelayFrame();
        }
    } catch (const WatchMessageFailure& failure) {
        refused = failure.code();
    } catch (const std::exception&) {
        refused = WatchMessageError::unavailable;
    }
    if (refused) {
        // A refused frame of the current exchange ends it.
        if (requestID_ == frame.requestID) invalidate();
        answer = relayFailureFrame(frame, *refused);
    }
    co_return answer.encode();
}

// Answers each chunk but the last with an acknowledgement. The last one starts the forward, and
// its answer waits for the outcome and carries the first piece of the reply.
asio::awaitable<WatchMessageFrame> WatchMessageRelay::upload(const WatchMessageFrame& frame) {
    if (frame.data.empty() || frame.digest.size() != relayDigestLength) refuseRelayFrame();
    if (frame.total - frame.offset < static_cast<std::int64_t>(frame.data.size()))
        refuseRelayFrame();
    // A first chunk replaces whatever exchange was held, cancelling its forward if one is still
    // running.
    if (frame.offset == 0) {
        invalidate();  // a new exchange, under a number of its own
        requestID_ = frame.requestID;
        pin_ = frame.hostPin;
        requestDigest_ = frame.digest;
        requestSize_ = frame.total;
    }
    // Later chunks must repeat what the first one set. With no exchange held, requestID_ is empty
    // and equals no frame's ID, so a stray later chunk is refused here too.
    if (requestID_ != frame.requestID || pin_ != frame.hostPin || requestDigest_ != frame.digest ||
        requestSize_ != frame.total)
        refuseRelayFrame();
    // Chunks must join without gaps or repeats: after 100 bytes only offset 100 is accepted. Once
    // the forward has started, no further chunk is.
    if (frame.offset != static_cast<std::int64_t>(upload_.size()) || task_ || response_)
        refuseRelayFrame();
    upload_.insert(upload_.end(), frame.data.begin(), frame.data.end());
    if (static_cast<std::int64_t>(upload_.size()) < requestSize_) {
        WatchMessageFrame acknowledgement = frame;
        acknowledgement.kind = WatchMessageFrame::Kind::acknowledgement;
        // The number of bytes received so far, which the courier compares with the end of the
        // chunk it sent.
        acknowledgement.offset = static_cast<std::int64_t>(upload_.size());
        acknowledgement.data.clear();
        co_return acknowledgement;
    }
    if (sha256Hex(upload_) != requestDigest_) refuseRelayFrame();

    // Remembered before the wait and compared after it, since a new first chunk or a call to
    // invalidate() can change exchange_ in between.
    const std::uint64_t mine = exchange_;
    Bytes request = std::move(upload_);
    upload_.clear();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Task<Bytes> forward = Task<Bytes>::spawn(executor, forward_(frame.hostPin, request));
    // Stored so that invalidate() can cancel it. The wait below uses the local handle, which
    // remains when task_ is reset.
    task_ = forward;
    std::optional<Bytes> replied;
    std::optional<WatchMessageError> failed;
    try {
        replied = co_await forward.result();
    } catch (const WatchMessageFailure& failure) {
        failed = failure.code();
    } catch (const std::exception&) {
        failed = WatchMessageError::unavailable;  // cancellation included
    }
    // Only the exchange that started this forward may be changed by its outcome.
    if (exchange_ != mine)
        co_return relayFailureFrame(frame, failed.value_or(WatchMessageError::invalid));
    if (failed) {
        invalidate();
        co_return relayFailureFrame(frame, *failed);
    }
    // Authorization may have ended during the forward, so it is asked for again before the reply
    // is kept or sent.
    if (!authorized_()) {
        invalidate();
        co_return relayFailureFrame(frame, WatchMessageError::locked);
    }
    task_.reset();
    if (static_cast<std::int64_t>(replied->size()) > watchMessageLimit) {
        invalidate();
        co_return relayFailureFrame(frame, WatchMessageError::payloadTooLarge);
    }
    responseDigest_ = sha256Hex(*replied);
    response_ = std::move(*replied);
    co_return reply(frame, 0);
}

WatchMessageFrame WatchMessageRelay::download(const WatchMessageFrame& frame) {
    // The frame has to name the stored reply by its digest and size. response_ is tested before
    // its size is read, as the exchange may still be uploading or forwarding.
    if (!frame.data.empty() || requestID_ != frame.requestID || pin_ != frame.hostPin ||
        frame.digest != responseDigest_ || !response_ ||
        frame.total != static_cast<std::int64_t>(response_->size()))
        refuseRelayFrame();
    return reply(frame, frame.offset);
}

// Cuts one piece out of the stored reply. For 250 bytes and chunks of 100, the pieces start at 0,
// 100 and 200; the third ends at 250 and clears the exchange, so it cannot be fetched a second
// time.
WatchMessageFrame WatchMessageRelay::reply(const WatchMessageFrame& frame, std::int64_t offset) {
    if (!response_ || offset > static_cast<std::int64_t>(response_->size())) refuseRelayFrame();
    const auto length = static_cast<std::int64_t>(response_->size());
    // An empty reply gives end equal to length at once, so a single empty piece completes it.
    const std::int64_t end = std::min(offset + frame.chunkBytes, length);
    WatchMessageFrame chunk;
    chunk.domain = domain_;
    chunk.kind = WatchMessageFrame::Kind::reply;
    chunk.requestID = frame.requestID;
    chunk.hostPin = frame.hostPin;
    chunk.chunkBytes = frame.chunkBytes;
    chunk.offset = offset;
    chunk.total = length;
    chunk.digest = responseDigest_;
    // The bytes are copied before invalidate() drops response_.
    chunk.data.assign(response_->begin() + offset, response_->begin() + end);
    // The phone forgets the exchange once it hands out the last chunk.
    if (end == length) invalidate();
    return chunk;
}

WatchMessageDomain WatchMessageRelay::domainOf(std::string_view bytes) {
    return WatchMessageFrame::decode(bytes).domain;
}

// True for the piece that reaches the end of the reply, including the single empty piece of an
// empty reply, where 0 + 0 equals 0.
bool WatchMessageRelay::finishesReply(std::string_view bytes) {
    const WatchMessageFrame frame = WatchMessageFrame::decode(bytes);
    return frame.kind == WatchMessageFrame::Kind::reply &&
           frame.offset + static_cast<std::int64_t>(frame.data.size()) == frame.total;
}

// Expects the frame that could not be served, whose ID and pin go into the answer. Bytes that do
// not decode throw instead.
std::string WatchMessageRelay::unavailableReply(std::string_view bytes) {
    return relayFailureFrame(WatchMessageFrame::decode(bytes), WatchMessageError::unavailable)
        .encode();
}

}  // namespace corvane::todos
