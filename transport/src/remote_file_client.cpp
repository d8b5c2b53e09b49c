// The phone's side of a remote file transfer: every request on a connection of its own, dialled
// through the session's route and pinned to the granted certificate. Uploads send the draft in
// pieces from the host's offset; downloads continue the local file and end with its digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "corvane/https/http.hpp"
#include "corvane/https/tls.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/file_uploads.hpp"
#include "corvane/transport/packet_route.hpp"
#include "corvane/transport/remote_files.hpp"
#include "corvane/transport/secret.hpp"

namespace corvane::transport {

namespace {

// Searched for in the handshake error's text; a match is what turns a failed pin into
// errDocumentCertificateChanged instead of a general failure.
constexpr std::string_view serverCertificateMismatch = "server certificate did not match";

// An ended context takes precedence, so a cancelled transfer reports its cancellation and not the
// I/O error that came with it.
[[noreturn]] void failWith(const Context& ctx, const quic::Error& error) {
    if (ctx.done()) throw ContextEndedError(ctx.err());
    throw Error(error.message());
}

// Reads errno, so call it directly after the failed system call, before anything else can
// overwrite it.
[[noreturn]] void failWithErrno(std::string_view what) {
    throw Error(fmt::format("{}: {}", what, std::generic_category().message(errno)));
}

// Reads up to `buffer.size()` bytes at `offset`, fewer only at the end of the file.
std::size_t readAt(int fd, std::span<std::uint8_t> buffer, std::int64_t offset) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        // pread leaves the file position alone, so digest and piece reads on one descriptor do not
        // disturb each other. A short read continues at `got`.
        const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failWithErrno("read failed");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The lower-case SHA-256 of the whole file, none when reading fails.
std::optional<std::string> fileDigest(int fd) {
    Sha256 digest;
    Bytes buffer(remoteFileDownloadPieceBytes);
    std::int64_t offset = 0;
    try {
        while (true) {
            const std::size_t got = readAt(fd, buffer, offset);
            if (got == 0) break;
            digest.update(ByteView(buffer.data(), got));
            offset += static_cast<std::int64_t>(got);
        }
    } catch (const Error&) {
        // Callers treat a missing digest like a wrong one.
        return std::nullopt;
    }
    return hexEncode(digest.finish());
}

// One request of the transfer on a fresh connection. `body` (none: no body) is sent framed by
// length; `receive` is given the reply's head and reads its body through the connection.
struct TransferRequest {
    std::string_view method;
    std::string target;
    https::HttpHeaders headers;
    // Only a view: the bytes must stay unchanged until the exchange returns, as `piece` does in
    // the upload loop.
    std::optional<ByteView> body;
};

using ReplyReader = std::function<void(const https::HttpResponse&, https::HttpClientConnection&)>;

void transferExchange(const Context& ctx, PacketRoute& route, const std::string& host,
                      std::uint16_t port, const Bytes& certificate, const TransferRequest& request,
                      const ReplyReader& receive) {
    std::unique_ptr<https::ByteStream> transport = route.dialTcp(ctx, host, port);
    if (!transport) {
        if (ctx.done()) throw ContextEndedError(ctx.err());
        throw Error("document connection failed");
    }
    https::TlsClientOptions tls;
    tls.pinnedCertificate = certificate;
    tls.alpn = {"http/1.1"};
    // This limit covers the handshake alone. When it expires while `ctx` is still live, failWith
    // reports the TLS error, not an ended context.
    auto handshake = withTimeout(ctx, remoteFileHandshakeTimeout);
    auto stream = https::TlsStream::connect(handshake.context, std::move(transport), tls);
    if (!stream) {
        if (stream.error().message().find(serverCertificateMismatch) != std::string::npos)
            throw Error(std::string(errDocumentCertificateChanged));
        failWith(ctx, stream.error());
    }
    // Closes the stream on every later exit, including a throw from `receive`. Declared after
    // `stream`, it runs while that object still exists.
    struct Close {
        https::TlsStream& stream;
        ~Close() { stream.close(); }
    } close{*stream.value()};
    https::HttpClientConnection http(
        *stream.value(), {16 * 1024, std::chrono::nanoseconds(remoteFileReplyHeadTimeout)});
    // An empty body still announces length 0, while no body leaves the length unset.
    std::optional<std::uint64_t> length;
    if (request.body) length = request.body->size();
    if (auto error =
            http.writeRequest(ctx, request.method, request.target, request.headers, length)) {
        failWith(ctx, error);
    }
    if (request.body && !request.body->empty()) {
        if (auto error = http.writeBody(ctx, *request.body)) failWith(ctx, error);
    }
    // Limits the wait for the reply's head only; `receive` reads the body under its own context.
    auto headLimit = withTimeout(ctx, remoteFileReplyHeadTimeout);
    // A reply to HEAD has no body whatever length its headers state, so the reader must be told.
    auto head = http.readResponse(headLimit.context, request.method == "HEAD");
    if (!head) failWith(ctx, head.error());
    // The status is not judged here; each `receive` decides which one it accepts.
    receive(head.value(), http);
}

}  // namespace

// Checks the grant, then uploads or downloads according to `grant.upload`. Both directions can
// resume: an upload asks the host for its offset, a download takes the local file's size. Failures
// are thrown, and a partial transfer is left for a later call to continue.
void ClientSession::transferRemoteFile(const Context& callerCtx, const RemoteFileGrant& grant,
                                       const std::string& localPath) {
    if (!route_ || host_.empty() || grant.port < 1 || grant.port > 65535 ||
        grant.certificate.empty() || grant.bytes < 0 ||
        grant.bytes > maximumRemoteFileTransferBytes || !validUploadToken(grant.token)) {
        throw Error(std::string(errInvalidDocumentGrant));
    }
    // The transfer ends with the caller's context or the session's connection.
    ContextAndCancel work = withCancel(callerCtx);
    DoneRegistration connectionEnded = connectionContext().onDone(work.cancel);
    const Context& ctx = work.context;

    // A colon marks an IPv6 literal, which needs brackets in the Host header to keep its colons
    // apart from the port's. Dialling uses the bare `host_`.
    const std::string authority =
        host_.find(':') != std::string::npos ? fmt::format("[{}]", host_) : host_;
    // The range check above keeps this cast exact; 65536 would otherwise wrap to 0.
    const auto port = static_cast<std::uint16_t>(grant.port);
    const std::string path = "/files/" + grant.id;
    std::string authorization = "Bearer " + grant.token;
    struct WipeToken {
        std::string& text;
        ~WipeToken() { wipe(text); }
    } wipeToken{authorization};
    // Built anew for each request, since exchange wipes the values afterwards.
    auto headersFor = [&](std::int64_t offset) {
        return https::HttpHeaders{{"Host", fmt::format("{}:{}", authority, grant.port)},
                                  {"Authorization", authorization},
                                  {"Upload-Offset", std::to_string(offset)},
                                  {"Connection", "close"}};
    };
    auto wipeHeaders = [](https::HttpHeaders& headers) {
        for (auto& header : headers)
            wipe(header.value);
    };
    // Takes the request by value so that it can wipe the header values, whether the exchange
    // returns or throws.
    auto exchange = [&](TransferRequest request, const ReplyReader& receive) {
        try {
            transferExchange(ctx, *route_, host_, port, grant.certificate, request, receive);
        } catch (...) {
            wipeHeaders(request.headers);
            throw;
        }
        wipeHeaders(request.headers);
    };
    // The result is ignored because the status alone decides whether a piece was accepted.
    auto drain = [&](https::HttpClientConnection& http) { (void)http.readWholeBody(ctx, 65536); };

    if (grant.upload) {
        files::FileDescriptor file{::open(localPath.c_str(), O_RDONLY | O_CLOEXEC)};
        if (!file) failWithErrno("open failed");
        struct stat status {};
        // The draft must match the granted size and digest before the first request is sent, so a
        // changed file never reaches the host.
        const std::optional<std::string> digest = fileDigest(file.get());
        if (::fstat(file.get(), &status) != 0 || status.st_size != grant.bytes || !digest ||
            *digest != grant.sha256) {
            throw Error(std::string(errLocalDraftChanged));
        }
        // Stays -1 unless the host gives a usable offset.
        std::int64_t offset = -1;
        exchange({"HEAD", path, headersFor(0), std::nullopt},
                 [&](const https::HttpResponse& reply, https::HttpClientConnection&) {
                     auto text = https::findHeader(reply.headers, "Upload-Offset");
                     std::int64_t value = -1;
                     // The first character must be a digit because from_chars would accept a minus
                     // sign. The whole text must parse as well: "120" gives 120, while "-5", "12x"
                     // and an overflowing number all give -1.
                     if (reply.status == 204 && text && !text->empty() &&
                         std::isdigit(static_cast<unsigned char>(text->front()))) {
                         auto [end, error] =
                             std::from_chars(text->data(), text->data() + text->size(), value);
                         if (error != std::errc() || end != text->data() + text->size()) value = -1;
                     }
                     offset = value;
                 });
        // An offset equal to `grant.bytes` is valid: the host has everything, so the loop below
        // sends nothing.
        if (offset < 0 || offset > grant.bytes) throw Error(std::string(errSaveGrantExpired));
        Bytes piece;
        struct WipePiece {
            Bytes& bytes;
            ~WipePiece() { wipe(bytes); }
        } wipePiece{piece};
        while (offset < grant.bytes) {
            // The last piece is cut to what remains: with 2.5 pieces left, the loop sends two full
            // ones and a half.
            piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(
                grant.bytes - offset, static_cast<std::int64_t>(remoteFileUploadPieceBytes))));
            const std::size_t got = readAt(file.get(), piece, offset);
            piece.resize(got);
            // Nothing to read before `grant.bytes` means the file shrank after its digest was
            // taken.
            if (got == 0) throw Error(std::string(errLocalDraftChanged));
            int answered = 0;
            exchange({"PATCH", path, headersFor(offset), ByteView(piece)},
                     [&](const https::HttpResponse& reply, https::HttpClientConnection& http) {
                         answered = reply.status;
                         drain(http);
                     });
            if (answered != 204)
                throw Error(fmt::format("document upload interrupted ({})", answered));
            // Moves on only after a 204, by the bytes actually read, so the next Upload-Offset
            // follows the accepted piece without a gap.
            offset += static_cast<std::int64_t>(got);
        }
        return;
    }

    // Opened without O_TRUNC to keep an earlier partial download, and readable because the digest
    // is taken from it at the end. A newly created file gets owner-only access.
    files::FileDescriptor file{::open(localPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (!file) failWithErrno("open failed");
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) failWithErrno("stat failed");
    std::int64_t start = status.st_size;
    // A file longer than the grant cannot be a beginning of it, so the download restarts from
    // zero.
    if (start > grant.bytes) {
        if (::ftruncate(file.get(), 0) != 0) failWithErrno("truncate failed");
        start = 0;
    }
    // With 1000 bytes granted and 400 on disk, the request asks for offset 400 and 600 bytes are
    // expected.
    const std::int64_t expected = grant.bytes - start;
    std::int64_t copied = 0;
    exchange({"GET", fmt::format("{}?offset={}", path, start), headersFor(start), std::nullopt},
             [&](const https::HttpResponse& reply, https::HttpClientConnection& http) {
                 // A continued download must also answer 200; 206 is refused like any other
                 // status.
                 if (reply.status != 200)
                     throw Error(fmt::format("document download interrupted ({})", reply.status));
                 Bytes buffer(remoteFileDownloadPieceBytes);
                 while (copied <= expected) {
                     // Asks for up to one byte more than expected, to notice a reply that is too
                     // long. In the example of 600, a 601st byte ends the loop and fails the count
                     // check below.
                     const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
                         expected + 1 - copied, static_cast<std::int64_t>(buffer.size())));
                     auto read = http.readBody(ctx, std::span(buffer.data(), want));
                     if (!read) failWith(ctx, read.error());
                     if (read.value() == 0) break;
                     std::size_t written = 0;
                     while (written < read.value()) {
                         const ssize_t n = ::pwrite(
                             file.get(), buffer.data() + written, read.value() - written,
                             static_cast<off_t>(start + copied) + static_cast<off_t>(written));
                         if (n < 0 && errno == EINTR) continue;
                         // Zero counts as a failure too, since retrying without progress could
                         // loop forever.
                         if (n <= 0) failWithErrno("write failed");
                         written += static_cast<std::size_t>(n);
                     }
                     copied += static_cast<std::int64_t>(read.value());
                 }
             });
    // The file is kept here. A short one is continued by the next call; one that grew past the
    // grant is emptied by the size check above.
    if (copied != expected) throw Error(std::string(errDocumentDownloadIncomplete));
    // Covers the whole file, including the part from earlier calls, which nothing has checked
    // until now. On a mismatch the file is emptied, so the next call does not continue from wrong
    // bytes.
    const std::optional<std::string> digest = fileDigest(file.get());
    if (!digest || *digest != grant.sha256) {
        (void)::ftruncate(file.get(), 0);
        throw Error(std::string(errDocumentChecksumMismatch));
    }
    // Success is reported only once the checked content has been synced.
    if (::fsync(file.get()) != 0) failWithErrno("sync failed");
}

}  // namespace corvane::transport
