// Remote input on the phone: events go out one at a time on the session's "CVI1" stream, and a
// reader task per stream queues the host's acknowledgements.
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/input.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

namespace {

constexpr std::uint64_t inputStreamAbandoned = 1;  // stream error code

void abandonInputStream(quic::Stream& stream) {
    stream.cancelRead(inputStreamAbandoned);
    stream.cancelWrite(inputStreamAbandoned);
}

// The noreturn mark lets receiveInputAck end in this call without a return statement.
[[noreturn]] void inputFailure(std::string_view sentence) {
    throw Error(std::string(sentence));
}

}  // namespace

void ClientSession::sendInputEvent(const Context& ctx, const InputEvent& event) {
    if (!validInputEvent(event)) inputFailure(errInputEventIsInvalid);
    std::lock_guard lock(inputMutex_);
    if (event.sequence <= lastInputSequence_) inputFailure(errInputEventSequenceStale);
    // Recorded before anything is sent, so a number is used up even when sending fails. After 7,
    // another 7 is refused and 9 is accepted: gaps are fine, repeats are not.
    lastInputSequence_ = event.sequence;

    if (!inputStream_) {
        auto opened = connection_->openStream(ctx);
        if (!opened) inputFailure(errInputStreamCouldNotOpen);
        std::shared_ptr<quic::Stream> stream = std::move(opened.value());
        const ByteView magic(reinterpret_cast<const std::uint8_t*>(inputStreamMagic.data()),
                             inputStreamMagic.size());
        if (writeAll(ctx, *stream, magic)) {
            abandonInputStream(*stream);
            inputFailure(errInputStreamCouldNotStart);
        }
        inputStream_ = stream;
        // The task holds its own shared pointer, so the stream outlives a reset of inputStream_.
        // If the task is refused, the member is emptied so that the next event opens a new stream.
        if (!pushTasks_.submit([this, stream] { readInputAcks(stream); })) {
            inputStream_.reset();
            abandonInputStream(*stream);
            inputFailure(errInputStreamCouldNotStart);
        }
    }
    quic::Stream& stream = *inputStream_;
    if (auto deadline = ctx.deadline()) {
        const auto remaining = *deadline - ctx.clock().monotonicNow();
        // Just the write side is limited, since the reader task waits on the same stream for
        // acknowledgements between events.
        stream.setWriteDeadline(std::chrono::steady_clock::now() +
                                std::max(remaining, MonotonicTime::duration::zero()));
    }
    bool written = true;
    try {
        writeInputRecord(ctx, stream, encodeInputRecord(event));
    } catch (const Error&) {
        written = false;
    }
    // Cleared so that this event's limit does not fall on the next one.
    stream.setWriteDeadline(std::nullopt);
    if (!written) {
        // A record may have gone out in part, so the stream cannot carry another; the next event
        // opens a fresh one. `stream` refers to what inputStream_ holds, so it is abandoned before
        // the reset.
        abandonInputStream(stream);
        inputStream_.reset();
        inputFailure(errInputEventCouldNotBeSent);
    }
}

void ClientSession::readInputAcks(const std::shared_ptr<quic::Stream>& stream) {
    const Context& connectionEnded = connection_->context();
    while (true) {
        SecureBuffer body;
        try {
            // Waits under the connection's context, not an event's, so the task lives on between
            // events until a read fails.
            body = readInputRecord(connectionEnded, *stream);
        } catch (const Error&) {
            return;
        }
        std::optional<InputAck> ack = decodeInputAck(body.view());
        body.clear();
        if (!ack) {
            stream->cancelRead(inputStreamAbandoned);
            return;
        }
        if (inputAcks_.send(connectionEnded, std::move(*ack)) != ChannelStatus::ok) return;
    }
}

InputAck ClientSession::receiveInputAck(const Context& ctx) {
    constexpr std::string_view failed = errInputAcknowledgementReceiveFailed;
    ReceiveCase<InputAck> ack(inputAcks_);
    DoneCase ended(connection_->context());
    const FirstOfResult first = firstOf(ctx, ack, ended);
    // The end of the caller's context throws ContextEndedError, which receiveOnce, for example,
    // turns into an ok without payload; an ended connection or a closed queue gives a plain Error.
    if (first.error != ContextError::none) throw ContextEndedError(first.error, failed);
    if (first.index == 0 && ack.status == ChannelStatus::ok) return std::move(*ack.value);
    inputFailure(failed);
}

}  // namespace corvane::transport
