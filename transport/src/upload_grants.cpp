// The grant exchange on a "CVU1" stream: the phone sends the manifest of a prepared upload, the
// host answers with the upload server's port, a bearer token for this one upload and the host
// certificate, or with a refusal's code and sentence.
#include <chrono>

#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/file_uploads.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/upload_server.hpp"

namespace corvane::transport {

namespace {

// Agrees on an upload before any of its body is sent. authorizeFileUpload writes the manifest to a
// new stream and closes its side, which lets handleFileUploadGrant read to the end, ask the ticket
// store for a grant and write the reply. readFileUploadGrant accepts that reply only if it names
// the same upload and its certificate has the host's pin. Two more Server methods pass received
// uploads and their results between the upload server and its consumer.
constexpr std::chrono::seconds grantStreamLimit{30};
constexpr std::size_t maximumGrantRequestBytes = 131072;
constexpr std::size_t maximumGrantReplyBytes = 65536;
constexpr std::size_t grantTokenCharacters = 43;
constexpr std::uint64_t grantStreamCancelled = 1;
constexpr std::uint64_t grantStreamFinished = 0;

void wipeText(std::string& text) {
    secureZero(text.data(), text.size());
}

}  // namespace

// Replies only to a readable manifest from a client it can identify, and only with an upload
// server present. Otherwise it returns without a reply, and the phone has no grant to decode.
void Server::handleFileUploadGrant(StreamCall& call) {
    quic::Stream& stream = call.stream;
    stream.setDeadline(std::chrono::steady_clock::now() + grantStreamLimit);
    auto body = stream.readAll(call.ctx, maximumGrantRequestBytes);
    if (!body) return;
    std::optional<FileUploadManifest> manifest =
        json::tryDecode<FileUploadManifest>(asText(body.value()));
    wipe(body.value());
    if (!manifest) return;
    std::optional<std::string> clientID;
    {
        std::lock_guard lock(mutex_);
        clientID = clientIDLocked(call.connection);
    }
    if (!clientID || !uploads_) return;

    FileUploadGrant reply;
    try {
        reply = uploads_->tickets().grant(*manifest, *clientID);
    } catch (const std::exception&) {
        // Kept so that the failure can be both classified and rethrown for its sentence.
        const std::exception_ptr failure = std::current_exception();
        reply = {};
        reply.errorCode = fileUploadErrorCode(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            reply.error = error.what();
        }
    }
    std::string encoded = json::encode(reply) + "\n";
    // The token is in the reply and in its encoded text, so each is wiped as soon as it has
    // served.
    wipeText(reply.token);
    (void)writeAll(call.ctx, stream, asBytes(encoded));
    wipeText(encoded);
}

// Throws a plain Error for a reply that cannot be decoded, the host's own code and sentence for a
// refusal, and an invalid-response error for a grant that fails a check.
FileUploadGrant readFileUploadGrant(ByteView reply, std::string_view id, std::string_view hostPin) {
    FileUploadGrant grant;
    try {
        grant = json::decode<FileUploadGrant>(asText(reply));
    } catch (const std::exception& error) {
        throw Error(error.what());
    }
    if (!grant.errorCode.empty()) {
        wipeText(grant.token);
        throw FileUploadError(grant.errorCode, grant.error);
    }
    // The upload connection is later pinned to this certificate, so it must carry the pin the
    // caller expects. An empty pin is refused outright and cannot match by accident.
    if (grant.id != id || hostPin.empty() || publicKeyPin(grant.certificate) != hostPin ||
        grant.port < 1 || grant.port > 65535 || grant.token.size() != grantTokenCharacters) {
        wipeText(grant.token);
        throw FileUploadError(uploadCodeInvalidResponse, errUploadAuthorizationFailed);
    }
    return grant;
}

FileUploadDelivery Server::receiveFileUpload(const Context& ctx) {
    if (!uploads_) throw FileUploadError(uploadCodeUnavailable, errFileUploadUnavailable);
    return uploads_->receive(ctx);
}

void Server::completeFileUpload(const std::string& id, const FileUploadResult& result,
                                bool retryable) {
    if (!uploads_) throw FileUploadError(uploadCodeUnavailable, errFileUploadUnavailable);
    uploads_->complete(id, result, retryable);
}

FileUploadGrant ClientSession::authorizeFileUpload(const Context& ctx, std::string_view hostPin,
                                                   const FileUploadManifest& manifest) {
    if (!validUploadManifest(manifest)) {
        throw FileUploadError(uploadCodeInvalid, errUploadInvalidMetadata);
    }
    // The peer must present exactly one certificate with the expected pin before the manifest is
    // sent to it.
    const std::vector<Bytes> certificates = connection().peerCertificates();
    if (certificates.size() != 1 || publicKeyPin(certificates.front()) != hostPin) {
        throw FileUploadError(uploadCodeHostChanged, errUploadHostChanged);
    }
    std::string encoded;
    try {
        encoded = json::encode(manifest);
    } catch (const std::exception&) {
        throw FileUploadError(uploadCodeInvalid, errUploadMetadataTooLarge);
    }
    // The same limit as the host's read, so a manifest that the host would drop without a reply
    // fails here with a reason.
    if (encoded.size() > maximumGrantRequestBytes) {
        throw FileUploadError(uploadCodeInvalid, errUploadMetadataTooLarge);
    }
    auto opened = connection().openStream(ctx);
    if (!opened) throw Error(opened.error().message());
    quic::Stream& stream = *opened.value();
    struct Release {
        quic::Stream& stream;
        ~Release() {
            (void)stream.closeWrite();
            stream.cancelRead(grantStreamFinished);
        }
    } release{stream};
    DoneRegistration watch = ctx.onDone([&stream] {
        stream.cancelRead(grantStreamCancelled);
        stream.cancelWrite(grantStreamCancelled);
    });
    auto deadline = std::chrono::steady_clock::now() + grantStreamLimit;
    if (auto limit = ctx.deadline()) {
        // The context may follow another clock than the stream, so its deadline is carried over as
        // time left: 12 s left gives 12 s, and 45 s left is cut to 30 s.
        const auto left = *limit - ctx.clock().monotonicNow();
        deadline =
            std::min(deadline, std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    stream.setDeadline(deadline);

    const std::string framed =
        std::string(fileUploadMagic.data(), fileUploadMagic.size()) + encoded;
    if (quic::Error error = stream.write(ctx, asBytes(framed))) throw Error(error.message());
    // Marks the end of the request; the host reads to the end of the stream before it answers.
    if (quic::Error error = stream.closeWrite()) throw Error(error.message());
    auto read = stream.readAll(ctx, maximumGrantReplyBytes);
    // Looked at before the read's own error: an ended context cancels the read, and the caller
    // should see the cause.
    if (ctx.done()) throw ContextEndedError(ctx.err());
    if (!read) throw Error(read.error().message());
    SecureBuffer replyBytes{ByteView(read.value())};
    wipe(read.value());
    FileUploadGrant grant = readFileUploadGrant(replyBytes.view(), manifest.id, hostPin);
    replyBytes.clear();
    return grant;
}

}  // namespace corvane::transport
