/*
 * Carries a request to the phone and brings back the reply, both cut into chunks that fit a frame.
 * exchange() lets one caller through at a time and retries with smaller chunks, transfer() sends
 * the request and then pulls the reply, and exchangeFrame() makes one round trip and rejects an
 * answer that does not belong to it. chunkBytes_ is shared by the exchanges, so a size reduced for
 * one stays reduced for those after it.
 */
#include "corvane/todos/watch_courier.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <system_error>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::todos {

namespace {

[[noreturn]] void refuseCourierAnswer() {
    throw WatchMessageFailure(WatchMessageError::invalid);
}

// A failure frame's code: the phone's verdict, which no smaller chunk changes.
class PhoneFailure : public WatchMessageFailure {
  public:
    using WatchMessageFailure::WatchMessageFailure;
};

asio::awaitable<void> throwIfCourierCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

}  // namespace

WatchMessageCourier::WatchMessageCourier(WatchMessageDomain domain, std::int64_t chunkBytes,
                                         Send send)
    : domain_(domain),
      chunkBytes_(std::clamp<std::int64_t>(chunkBytes, 1, watchMessageLimit)),
      send_(std::move(send)) {
    // A gate that is already complete gives the first exchange nothing to wait for.
    lastExchange_.complete(true);
}

asio::awaitable<Bytes> WatchMessageCourier::exchange(Bytes request, std::string hostPin) {
    if (request.empty() || static_cast<std::int64_t>(request.size()) > watchMessageLimit)
        throw WatchMessageFailure(WatchMessageError::payloadTooLarge);

    // Wait for the exchanges asked for before; this one's turn ends when it does, or, when it
    // is cancelled while waiting, when the one before it ends.
    const Gate<bool> previous = lastExchange_;
    const Gate<bool> mine;
    // No suspension comes between reading lastExchange_ and replacing it, so calls made on one
    // thread cannot end up behind the same predecessor.
    lastExchange_ = mine;
    struct EndsTurn {
        Gate<bool> previous;
        Gate<bool> mine;
        bool started = false;
        // Runs on every way out, exceptions included. With A running, B cancelled while waiting
        // and C waiting for B, completing B's gate at once would let C run beside A.
        ~EndsTurn() {
            if (started) {
                mine.complete(true);
            } else {
                previous.onComplete([mine = mine](const bool&) { mine.complete(true); });
            }
        }
    } turn{previous, mine};
    if (!previous.completed()) co_await awaitGate(previous);
    turn.started = true;

    while (true) {
        try {
            co_return co_await transfer(request, hostPin);
        } catch (const PhoneFailure&) {
            // This handler has to come before the one for the base class, which would otherwise
            // catch the phone's verdict and retry.
            throw;
        } catch (const WatchMessageFailure& failure) {
            if (failure.code() != WatchMessageError::payloadTooLarge || chunkBytes_ == 1) throw;
        }
        // From 4000 the retries go to 2000, 1000 and so on; at 1 the failure is passed on instead.
        // Each retry is a whole new transfer with its own request ID.
        chunkBytes_ /= 2;
    }
}

asio::awaitable<Bytes> WatchMessageCourier::transfer(const Bytes& request,
                                                     const std::string& hostPin) {
    WatchMessageFrame upload;
    upload.domain = domain_;
    upload.kind = WatchMessageFrame::Kind::upload;
    upload.requestID = Uuid::random().text();
    upload.hostPin = hostPin;
    upload.total = static_cast<std::int64_t>(request.size());
    upload.digest = sha256Hex(request);

    WatchMessageFrame answer;
    for (std::int64_t offset = 0;;) {
        upload.chunkBytes = chunkBytes_;
        upload.offset = offset;
        // A request of 250 bytes in chunks of 100 goes out at offsets 0, 100 and 200, the last
        // chunk holding 50.
        const std::int64_t end = std::min(offset + chunkBytes_, upload.total);
        upload.data.assign(request.begin() + offset, request.begin() + end);
        answer = co_await exchangeFrame(upload);
        // The chunk that completes the request is answered with the first piece of the reply
        // rather than an acknowledgement, so answer already holds that piece when the loop ends.
        if (end == upload.total) {
            if (answer.kind != WatchMessageFrame::Kind::reply) refuseCourierAnswer();
            break;
        }
        if (answer.kind != WatchMessageFrame::Kind::acknowledgement || answer.offset != end ||
            answer.total != upload.total || answer.digest != upload.digest || !answer.data.empty())
            refuseCourierAnswer();
        offset = end;
    }

    // The first piece fixes length and digest, and each later piece has to repeat them.
    const std::int64_t length = answer.total;
    const std::string digest = answer.digest;
    Bytes reply;
    while (true) {
        const auto received = static_cast<std::int64_t>(reply.size());
        // An empty piece is accepted only for an empty reply; otherwise the loop would ask for the
        // same offset again and again.
        if (answer.kind != WatchMessageFrame::Kind::reply || answer.offset != received ||
            answer.total != length || answer.digest != digest ||
            static_cast<std::int64_t>(answer.data.size()) > length - received ||
            (answer.data.empty() && length != 0))
            refuseCourierAnswer();
        reply.insert(reply.end(), answer.data.begin(), answer.data.end());
        if (static_cast<std::int64_t>(reply.size()) == length) {
            if (sha256Hex(reply) != digest) refuseCourierAnswer();
            co_return reply;
        }
        WatchMessageFrame download;
        download.domain = domain_;
        download.kind = WatchMessageFrame::Kind::download;
        download.requestID = upload.requestID;
        download.hostPin = hostPin;
        download.offset = static_cast<std::int64_t>(reply.size());
        download.total = length;
        download.digest = digest;
        download.chunkBytes = chunkBytes_;
        answer = co_await exchangeFrame(download);
    }
}

asio::awaitable<WatchMessageFrame> WatchMessageCourier::exchangeFrame(
    const WatchMessageFrame& frame) {
    co_await throwIfCourierCancelled();
    std::string bytes = frame.encode();
    const std::string answerBytes = co_await send_(std::move(bytes));
    if (answerBytes.empty()) throw WatchMessageFailure(WatchMessageError::unavailable);
    WatchMessageFrame answer = WatchMessageFrame::decode(answerBytes);
    // Cancellation may have arrived while the answer was awaited.
    co_await throwIfCourierCancelled();
    // Compared before the kind is looked at, so a failure frame of some other request is reported
    // as invalid and not taken for the phone's verdict on this one.
    if (answer.domain != domain_ || answer.requestID != frame.requestID ||
        answer.hostPin != frame.hostPin)
        refuseCourierAnswer();
    if (answer.kind == WatchMessageFrame::Kind::failure)
        throw PhoneFailure(answer.error.value_or(WatchMessageError::invalid));
    co_return answer;
}

}  // namespace corvane::todos
