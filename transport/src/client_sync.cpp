// The phone side of the content-poll stream and of the notification sync.
#include <algorithm>

#include "corvane/platform/secure_buffer.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/delivery_sync.hpp"

namespace corvane::transport {

namespace {

// Sends one request and reads one bounded reply on a fresh stream per call, and builds the
// notification sync on top of that. A waiting sync sends the newest revision the session has seen,
// and a reply without an error may raise it. That revision is shared between calls and guarded by
// notificationMutex_, which is not held during the exchange.
constexpr std::uint64_t contentPollCancelled = 1;
constexpr std::uint64_t contentPollFinished = 0;

}  // namespace

std::string ClientSession::exchangeContent(const Context& ctx, std::string_view request) {
    auto opened = connection().openStream(ctx);
    if (!opened) throw Error(opened.error().message());
    quic::Stream& stream = *opened.value();
    // Runs on every way out, throws included. It stands after the opened stream and before the
    // done registration, so the registration goes first and the stream still exists when it is
    // closed here.
    struct Release {
        quic::Stream& stream;
        ~Release() {
            (void)stream.closeWrite();
            stream.cancelRead(contentPollFinished);
        }
    } release{stream};
    DoneRegistration watch = ctx.onDone([&stream] {
        stream.cancelRead(contentPollCancelled);
        stream.cancelWrite(contentPollCancelled);
    });
    if (auto limit = ctx.deadline()) {
        const auto left = *limit - ctx.clock().monotonicNow();
        stream.setDeadline(std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }

    std::string framed(contentPollMagic.data(), contentPollMagic.size());
    framed += request;
    const quic::Error written = stream.write(ctx, asBytes(framed));
    secureZero(framed.data(), framed.size());
    if (written) throw Error(written.message());
    if (quic::Error error = stream.closeWrite()) throw Error(error.message());
    auto read = stream.readAll(ctx, maximumContentResponseBytes);
    // Checked before the read error, so that an ended context is reported as such and not as the
    // stream failure its cancellation causes.
    if (ctx.done()) throw ContextEndedError(ctx.err());
    if (!read) {
        if (read.error().kind() == quic::ErrorKind::tooLarge)
            throw Error(std::string(errContentResponseTooLarge));
        throw Error(read.error().message());
    }
    std::string reply(asText(read.value()));
    wipe(read.value());
    return reply;
}

NotificationResult ClientSession::exchangeNotifications(const Context& ctx,
                                                        NotificationExchange exchange) {
    exchange.type = std::string(notificationSyncType);
    // Only a waiting request gets the stored revision; with waitSeconds at 0 the caller's own
    // value is sent unchanged.
    if (exchange.waitSeconds > 0) {
        std::lock_guard lock(notificationMutex_);
        exchange.revision = notificationRevision_;
    }
    std::string request = json::encode(exchange);
    std::string reply;
    try {
        reply = exchangeContent(ctx, request);
    } catch (...) {
        secureZero(request.data(), request.size());
        throw;
    }
    secureZero(request.data(), request.size());
    std::optional<NotificationResult> result = json::tryDecode<NotificationResult>(reply);
    secureZero(reply.data(), reply.size());
    if (!result) throw Error(std::string(errInvalidNotificationResponse));
    if (result->error.empty()) {
        std::lock_guard lock(notificationMutex_);
        // The maximum keeps the revision from going back when replies overtake each other: with 7
        // stored, a late 5 leaves 7.
        notificationRevision_ = std::max(notificationRevision_, result->revision);
    }
    return *std::move(result);
}

}  // namespace corvane::transport
