// The phone's side of the request channels: terminal commands and follows, presentations,
// recordings and todos. Every command runs on a stream of its own, so several may run at once.
#include "corvane/transport/client_channels.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>

#include "corvane/platform/json.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/remote_files.hpp"
#include "corvane/transport/request_queue.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

namespace {

constexpr std::uint64_t cancelledByCaller = 1;  // application code when the caller's ctx ends
constexpr std::uint64_t finishedNormally = 0;

// The sentences of one channel's client call.
struct ChannelTexts {
    std::string_view invalid;
    std::string_view hostUnavailable;
    std::string_view otherHost;
    std::string_view tooLarge;
    std::string_view connectionUnavailable;
    std::string_view readFailed;
    std::string_view replyInvalid;
};

struct ChannelCall {
    Magic magic;
    std::size_t commandBytes;  // encoded command at most
    std::chrono::seconds streamDeadline;
    std::optional<std::chrono::seconds> replyReadDeadline;  // none: the stream's deadline holds
    std::size_t replyBytes;
    ChannelTexts texts;
};

constexpr ChannelTexts terminalTexts{
    errTerminalCommandInvalid,  errTerminalHostUnavailable,       errTerminalOtherHost,
    errTerminalCommandTooLarge, errTerminalConnectionUnavailable, errTerminalTransferInterrupted,
    errTerminalReplyInvalid};

constexpr ChannelCall terminalCall{terminalStreamMagic,       maximumTerminalCommandBytes,
                                   terminalStreamDeadline,    terminalReplyReadDeadline,
                                   maximumTerminalReplyBytes, terminalTexts};

constexpr ChannelCall presentationCall{
    presentationStreamMagic,
    presentationQueueLimits.requestBytes,
    presentationQueueLimits.streamDeadline,
    std::nullopt,
    1'048'576,
    {errPresentationCommandInvalid, errPresentationHostUnavailable, errPresentationOtherHost,
     errPresentationCommandTooLarge, errPresentationConnectionUnavailable,
     errPresentationInterrupted, errPresentationReplyInvalid}};

constexpr ChannelCall todoCall{
    todoStreamMagic,
    todoQueueLimits.requestBytes,
    todoQueueLimits.streamDeadline,
    std::nullopt,
    1'048'576,
    {errTodoCommandInvalid, errTodoHostUnavailable, errTodoOtherHost, errTodoCommandTooLarge,
     errTodoConnectionUnavailable, errTodoInterrupted, errTodoReplyInvalid}};

constexpr ChannelCall recordingCall{
    recordingStreamMagic,
    recordingQueueLimits.requestBytes,
    recordingQueueLimits.streamDeadline,
    std::nullopt,
    65'536,
    {errRecordingCommandInvalid, errRecordingHostUnavailable, errRecordingOtherHost,
     errRecordingCommandTooLarge, errRecordingConnectionUnavailable, errRecordingInterrupted,
     errRecordingReplyInvalid}};

constexpr ChannelCall remoteFileCall{
    remoteFileStreamMagic,
    maximumRemoteFileCommandBytes,
    remoteFileQueueLimits.streamDeadline,
    std::nullopt,
    maximumRemoteFileReplyBytes,
    {errRemoteFileCommandInvalid, errRemoteFileHostUnavailable, errRemoteFileOtherHost,
     errRemoteFileCommandTooLarge, errRemoteFileConnectionUnavailable, errRemoteFileInterrupted,
     errRemoteFileReplyInvalid}};

[[noreturn]] void fail(std::string_view sentence) {
    throw Error(std::string(sentence));
}

std::chrono::steady_clock::time_point fromNow(std::chrono::seconds limit) {
    return std::chrono::steady_clock::now() + limit;
}

// The stream's magic and the encoded command in one buffer; the channel's "too large" sentence
// when encoding fails or the command is over the limit.
template <class Command>
SecureBuffer encodeCommand(const ChannelCall& call, const Command& command) {
    std::string encoded;
    try {
        encoded = json::encode(command);
    } catch (const json::EncodeError&) {
        fail(call.texts.tooLarge);
    }
    if (encoded.size() > call.commandBytes) {
        wipe(encoded);
        fail(call.texts.tooLarge);
    }
    SecureBuffer framed(call.magic.size() + encoded.size());
    std::copy(call.magic.begin(), call.magic.end(), framed.data());
    std::copy(encoded.begin(), encoded.end(), framed.data() + call.magic.size());
    wipe(encoded);
    return framed;
}

// Opens the stream and writes the framed command; the stream's end of the exchange is tied to
// `ctx` by the caller.
std::unique_ptr<quic::Stream> openChannelStream(const Context& ctx, ClientSession& session,
                                                const ChannelCall& call) {
    auto opened = session.connection().openStream(ctx);
    if (!opened) fail(call.texts.connectionUnavailable);
    opened.value()->setDeadline(fromNow(call.streamDeadline));
    return std::move(opened.value());
}

// Writes the framed command and ends the sending side with it; the write's failure, if any.
quic::Error writeCommand(const Context& ctx, quic::Stream& stream, const SecureBuffer& framed) {
    return stream.writeAndClose(ctx, framed.view());
}

// The host answered that it was too busy to read the command: sending it again is safe.
[[noreturn]] void failBusy() {
    throw CodedError(std::string(hostBusyCode), std::string(errHostBusy));
}

// One command exchange: the reply's bytes, read to the end and within the reply limit.
template <class Command>
SecureBuffer runCommand(const Context& ctx, ClientSession& session,
                        std::string_view expectedHostPin, const ChannelCall& call,
                        const Command& command) {
    session.verifyPeerHostPin(expectedHostPin, call.texts.hostUnavailable, call.texts.otherHost);
    SecureBuffer framed = encodeCommand(call, command);
    std::unique_ptr<quic::Stream> stream = openChannelStream(ctx, session, call);
    // Declared before the watch, so this runs after the watch has stopped.
    struct Release {
        quic::Stream& stream;
        ~Release() {
            stream.cancelRead(finishedNormally);
            (void)stream.closeWrite();
        }
    } release{*stream};
    DoneRegistration watch = ctx.onDone([&stream = *stream] {
        stream.cancelRead(cancelledByCaller);
        stream.cancelWrite(cancelledByCaller);
    });

    // A host too busy to read the command stops this side's sending and still answers.
    const quic::Error sent = writeCommand(ctx, *stream, framed);
    framed.clear();
    if (sent && sent.kind() != quic::ErrorKind::stopSending) throw Error(sent.message());
    if (call.replyReadDeadline) stream->setReadDeadline(fromNow(*call.replyReadDeadline));
    auto reply = stream->readAll(ctx, call.replyBytes);
    if (reply && asText(reply.value()) == hostBusyReply) failBusy();
    if (sent) throw Error(sent.message());
    if (!reply) {
        if (reply.error().kind() == quic::ErrorKind::tooLarge) fail(call.texts.replyInvalid);
        fail(call.texts.readFailed);
    }
    // The host ends a stream with nothing on it only when the command was not taken in time (or
    // not read at all): a time-out, not a reply that could not be understood.
    if (reply.value().empty())
        throw CodedError(std::string(hostNoAnswerCode), std::string(errHostNoAnswer));
    if (asText(reply.value()) == hostStillWorkingReply)
        throw CodedError(std::string(hostStillWorkingCode), std::string(errHostStillWorking));
    SecureBuffer out{ByteView(reply.value())};
    wipe(reply.value());
    return out;
}

// The reply as one JSON value; the channel's "reply invalid" sentence otherwise.
SecureBuffer checkedJson(SecureBuffer reply, const ChannelCall& call) {
    try {
        (void)json::Document::parse(asText(reply.view()));
    } catch (const json::DecodeError&) {
        fail(call.texts.replyInvalid);
    }
    return reply;
}

}  // namespace

SecureBuffer ClientSession::terminalCommand(const Context& ctx, std::string_view expectedHostPin,
                                            const TerminalCommand& command) {
    if (!validTerminalCommand(command)) fail(terminalTexts.invalid);
    return checkedJson(runCommand(ctx, *this, expectedHostPin, terminalCall, command),
                       terminalCall);
}

std::unique_ptr<TerminalFollowStream> ClientSession::terminalFollow(
    const Context& ctx, std::string_view expectedHostPin, const TerminalCommand& command) {
    if (command.action != "follow" || !validTerminalCommand(command))
        fail(errTerminalFollowInvalid);
    verifyPeerHostPin(expectedHostPin, terminalTexts.hostUnavailable, terminalTexts.otherHost);
    SecureBuffer framed = encodeCommand(terminalCall, command);
    auto follow = std::make_unique<TerminalFollowStream>(
        openChannelStream(ctx, *this, terminalCall), ctx, clock());
    // The follow stream owns the quic stream; write through it before handing it out.
    follow->send(ctx, framed);
    return follow;
}

SecureBuffer ClientSession::presentationCommand(const Context& ctx,
                                                std::string_view expectedHostPin,
                                                const ActionCommand& command) {
    if (!validPresentationCommand(command)) fail(presentationCall.texts.invalid);
    return checkedJson(runCommand(ctx, *this, expectedHostPin, presentationCall, command),
                       presentationCall);
}

SecureBuffer ClientSession::todoCommand(const Context& ctx, std::string_view expectedHostPin,
                                        const ActionCommand& command) {
    if (!validTodoCommand(command)) fail(todoCall.texts.invalid);
    return checkedJson(runCommand(ctx, *this, expectedHostPin, todoCall, command), todoCall);
}

RecordingReply ClientSession::recordingCommand(const Context& ctx, std::string_view expectedHostPin,
                                               const RecordingCommand& command) {
    if (!validRecordingCommand(command)) fail(recordingCall.texts.invalid);
    SecureBuffer reply = runCommand(ctx, *this, expectedHostPin, recordingCall, command);
    std::optional<RecordingReply> decoded = json::tryDecode<RecordingReply>(asText(reply.view()));
    if (!decoded) fail(recordingCall.texts.replyInvalid);
    if (!decoded->accepted && decoded->error == errHostStillWorking)
        throw CodedError(std::string(hostStillWorkingCode), std::string(errHostStillWorking));
    return *decoded;
}

SecureBuffer ClientSession::remoteFileCommand(const Context& ctx, std::string_view expectedHostPin,
                                              const RemoteFileCommand& command) {
    if (!validRemoteFileCommand(command)) fail(remoteFileCall.texts.invalid);
    return checkedJson(runCommand(ctx, *this, expectedHostPin, remoteFileCall, command),
                       remoteFileCall);
}

// ---- Follow stream --------------------------------------------------------------------------

TerminalFollowStream::TerminalFollowStream(std::unique_ptr<quic::Stream> stream, const Context& ctx,
                                           const Clock& clock)
    : stream_(std::move(stream)), clock_(clock) {
    closeOnEnd_ = ctx.onDone([this] { close(); });
}

TerminalFollowStream::~TerminalFollowStream() {
    closeOnEnd_ = DoneRegistration();
    close();
}

void TerminalFollowStream::send(const Context& ctx, const SecureBuffer& framed) {
    // A host too busy to read the follow stops this side's sending and answers on the stream,
    // where next() reads it.
    const quic::Error error = writeCommand(ctx, *stream_, framed);
    if (!error || error.kind() == quic::ErrorKind::stopSending) return;
    close();
    throw Error(error.message());
}

void TerminalFollowStream::close() {
    close_.call([this] {
        stream_->cancelRead(finishedNormally);
        stream_->cancelWrite(finishedNormally);
    });
}

bool TerminalFollowStream::readExactly(const Context& ctx, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto read = stream_->read(ctx, buffer.subspan(filled));
        if (!read) fail(errTerminalFollowInterrupted);
        if (read.value() == 0) {
            if (filled == 0) return false;
            fail(errTerminalFollowInterrupted);
        }
        filled += read.value();
    }
    return true;
}

std::optional<Bytes> TerminalFollowStream::next() {
    // Each record's limit runs on the session's clock; the stream's own deadline covered only
    // the command's write.
    stream_->setReadDeadline(std::nullopt);
    ContextAndCancel limit = withTimeout(Context::background(clock_), terminalFollowReadTimeout);
    std::array<std::uint8_t, 4> prefix{};
    if (!readExactly(limit.context, prefix)) return std::nullopt;
    const bool first = std::exchange(started_, true) == false;
    // A host too busy to read the follow answers as for any command, where the first record's
    // length would be: no record is that long.
    if (first && prefix[0] == hostBusyReply[0]) {
        std::array<std::uint8_t, hostBusyReply.size()> reply{};
        std::copy(prefix.begin(), prefix.end(), reply.begin());
        if (readExactly(limit.context, std::span(reply).subspan(prefix.size())) &&
            asText(reply) == hostBusyReply) {
            close();
            failBusy();
        }
    }
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                 (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length == 0 || length > maximumFollowRecordBytes) {
        close();
        fail(errTerminalRecordInvalid);
    }
    Bytes record(length);
    try {
        if (!readExactly(limit.context, record)) fail(errTerminalFollowInterrupted);
    } catch (...) {
        wipe(record);
        throw;
    }
    return record;
}

}  // namespace corvane::transport
