// The phone's side of an upload: the prepared body sent to the host's upload server in requests
// of at most 1 MiB, each on a fresh connection dialled through the session's route and pinned to
// the granted certificate, resuming from the server's offset after one lost connection or a few
// offset conflicts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "corvane/https/http.hpp"
#include "corvane/https/tls.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/url.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/file_uploads.hpp"
#include "corvane/transport/packet_route.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

namespace {

// Carries one prepared upload through to the host's answer. uploadFile checks the grant and the
// file, asks by HEAD how much the server holds, then sends PATCH requests until one completes the
// body. uploadExchange makes a single request from dialling to closing, and both uploadHead and
// the sending loop go through it. The loop keeps the offset, a count of conflicts and one
// remembered failure; after a failure or a conflict it takes the offset from the server again. Its
// copies of the token and of the file's bytes are wiped after use.
constexpr std::size_t uploadRequestBytes = 1048576;
constexpr std::chrono::seconds uploadHeadLimit{35};
constexpr std::chrono::seconds uploadPartialLimit{35};
constexpr std::chrono::seconds uploadClientHandshakeLimit{10};
// Longer than the longest request limit, 1830 s, so the request's own context ends a slow reply
// first.
constexpr std::chrono::seconds uploadReplyHeadLimit{1860};
constexpr std::size_t uploadReplyBytes = 65536;
// Counts 409 replies that bring no progress. After each of the first three the offset is fetched
// and the request tried again; the fourth ends the upload as an HTTP error.
constexpr int uploadConflictRetries = 3;
constexpr std::string_view serverCertificateMismatch = "server certificate did not match";

struct UploadReply {
    int status = 0;
    https::HttpHeaders headers;
    SecureBuffer body;
};

// The reply body passed its limit: not a transport failure.
struct ReplyTooLarge {};

// An ended context is reported as such, because the stream's error is then likely to be only its
// consequence.
[[noreturn]] void failWith(const Context& ctx, const quic::Error& error) {
    if (ctx.done()) throw ContextEndedError(ctx.err());
    throw Error(error.message());
}

}  // namespace

// Allows 1 to 512 characters of the URL-safe base64 alphabet and its padding. Spaces and line
// breaks are refused, so the token stays within its Authorization header.
bool validUploadToken(std::string_view token) {
    if (token.empty() || token.size() > 512) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '=';
    });
}

// Gives 30 s plus one second for each full 2 MiB, held between 150 s and 1830 s. A body of 1 GiB
// gets 30 + 512 = 542 s; one of 10 MiB would get 35 s and is raised to 150 s. uploadHandoffTimeout
// on the host counts by the same 2 MiB.
std::chrono::seconds uploadEndingRequestTimeout(std::int64_t gzipBytes) {
    const auto handoff = std::chrono::seconds(std::max<std::int64_t>(gzipBytes, 0) / 2097152);
    return std::clamp(std::chrono::seconds(30) + handoff, std::chrono::seconds(150),
                      std::chrono::seconds(1830));
}

namespace {

// The server's "Upload-Offset", from 0 to `total`; a plain Error otherwise.
std::int64_t uploadResponseOffset(const https::HttpHeaders& headers, std::int64_t total) {
    auto text = https::findHeader(headers, "Upload-Offset");
    std::int64_t offset = -1;
    // from_chars takes a minus sign itself, so "-0" would pass as 0 without this test.
    if (text && !text->empty() && text->front() != '-' && text->front() != '+') {
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), offset);
        // A number with anything after it, such as "12x", or one too large for 64 bits ends as -1
        // and is refused below, just like a missing header.
        if (error != std::errc() || end != text->data() + text->size()) offset = -1;
    }
    if (offset < 0 || offset > total) throw Error(std::string(errUploadOffsetUnreadable));
    return offset;
}

// One request on a fresh connection. Throws the transport's failure (ContextEndedError when the
// context ended), ReplyTooLarge for a reply body above 64 KiB.
UploadReply uploadExchange(const Context& ctx, PacketRoute& route, const std::string& host,
                           std::uint16_t port, const Bytes& certificate, std::string_view method,
                           const std::string& target, const https::HttpHeaders& headers,
                           ByteView body) {
    std::unique_ptr<https::ByteStream> transport = route.dialTcp(ctx, host, port);
    if (!transport) throw Error("upload connection failed");
    https::TlsClientOptions tls;
    tls.pinnedCertificate = certificate;
    tls.alpn = {"http/1.1"};
    // The handshake gets 10 s or what is left of the request's limit, whichever ends first.
    auto handshake = withTimeout(ctx, uploadClientHandshakeLimit);
    auto stream = https::TlsStream::connect(handshake.context, std::move(transport), tls);
    if (!stream) {
        // The mismatch is recognised by its text, so the constant has to stay in step with the
        // message that the TLS code gives.
        if (stream.error().message().find(serverCertificateMismatch) != std::string::npos) {
            throw Error(std::string(errUploadCertificateMismatch));
        }
        failWith(ctx, stream.error());
    }
    // Closes the stream on every way out from here, exceptions included.
    struct Close {
        https::TlsStream& stream;
        ~Close() { stream.close(); }
    } close{*stream.value()};
    https::HttpClientConnection http(*stream.value(),
                                     {16 * 1024, std::chrono::nanoseconds(uploadReplyHeadLimit)});
    // A PATCH announces a length even for an empty body, which is sent when the server already
    // holds every byte. A HEAD announces none.
    const bool sendsBody = method == "PATCH";
    if (auto error = http.writeRequest(
            ctx, method, target, headers,
            sendsBody ? std::optional<std::uint64_t>(body.size()) : std::nullopt)) {
        failWith(ctx, error);
    }
    if (!body.empty()) {
        if (auto error = http.writeBody(ctx, body)) failWith(ctx, error);
    }
    // The reader is told about HEAD because such a reply has no body, even if its headers name a
    // length.
    auto head = http.readResponse(ctx, method == "HEAD");
    if (!head) failWith(ctx, head.error());
    UploadReply reply;
    reply.status = head.value().status;
    reply.headers = std::move(head.value().headers);
    auto content = http.readWholeBody(ctx, uploadReplyBytes);
    if (!content) {
        // Kept apart from transport failures, because the callers end the upload on it instead of
        // resuming.
        if (content.error().kind() == quic::ErrorKind::tooLarge) throw ReplyTooLarge{};
        failWith(ctx, content.error());
    }
    // The reply can hold the host's answer, so the plain copy is wiped once the secure buffer has
    // it.
    reply.body = SecureBuffer{ByteView(content.value())};
    wipe(content.value());
    return reply;
}

}  // namespace

// Blocks until the host has answered the whole upload. The answer is returned even when it says
// the upload was not accepted; exceptions are for uploads that got no usable answer. A session
// without a route or host address is refused like a bad grant.
FileUploadResult ClientSession::uploadFile(const Context& callerCtx,
                                           const FileUploadManifest& manifest,
                                           const std::string& bodyPath,
                                           const FileUploadGrant& grant) {
    if (!route_ || host_.empty() || grant.id != manifest.id || !validUploadManifest(manifest) ||
        grant.port < 1 || grant.port > 65535 || grant.certificate.empty() ||
        !validUploadToken(grant.token)) {
        throw FileUploadError(uploadCodeInvalid, errUploadInvalidAuthorization);
    }
    struct stat status {};
    // The size must be exactly the manifest's, because every offset and the end of the upload are
    // worked out from that number.
    if (::stat(bodyPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != manifest.gzipBytes) {
        throw FileUploadError(uploadCodeInvalid, errUploadBodyChanged);
    }
    // The call ends with the caller's context or the session's connection.
    ContextAndCancel work = withCancel(callerCtx);
    DoneRegistration connectionEnded = connectionContext().onDone(work.cancel);
    const Context& ctx = work.context;

    // An IPv6 address needs brackets in a URL and in the Host header: fd00::1 becomes [fd00::1].
    const std::string authority =
        host_.find(':') != std::string::npos ? fmt::format("[{}]", host_) : host_;
    const std::string target = "/uploads/" + grant.id;
    const std::string text = fmt::format("https://{}:{}{}", authority, grant.port, target);
    auto parsed = url::parse(text);
    std::string parsedHost = parsed && parsed->authority ? parsed->authority->host : "";
    if (parsedHost.size() > 2 && parsedHost.front() == '[') {
        parsedHost = parsedHost.substr(1, parsedHost.size() - 2);
    }
    // Reading the built URL back shows that the id and the host kept their meaning. An id such as
    // "a?b" would come back with the path /uploads/a and be refused.
    if (!parsed || parsed->path != target || parsedHost != host_) {
        throw FileUploadError(uploadCodeInvalid, errUploadInvalidDestination);
    }
    const auto port = static_cast<std::uint16_t>(grant.port);
    const std::int64_t total = manifest.gzipBytes;

    // A copy that can be wiped; the caller's grant is const and stays as it is.
    std::string token = grant.token;
    struct WipeToken {
        std::string& token;
        ~WipeToken() { secureZero(token.data(), token.size()); }
    } wipeToken{token};
    // The pair holds the body's offset and whether the body reaches the end: (1048576, false)
    // gives "Upload-Offset: 1048576" and "Upload-Complete: ?0". Without a pair the headers are
    // those of a HEAD.
    auto headersFor = [&](std::optional<std::pair<std::int64_t, bool>> patch) {
        https::HttpHeaders headers{
            {"Host", fmt::format("{}:{}", authority, grant.port)},
            {"Authorization", "Bearer " + token},
            {"Upload-Draft-Interop-Version", "6"},
            {"Cache-Control", "no-store"},
            {"Connection", "close"},
        };
        if (patch) {
            headers.push_back({"Content-Type", "application/octet-stream"});
            headers.push_back({"Upload-Offset", std::to_string(patch->first)});
            headers.push_back({"Upload-Complete", patch->second ? "?1" : "?0"});
        }
        return headers;
    };
    auto wipeHeaders = [](https::HttpHeaders& headers) {
        for (auto& header : headers)
            secureZero(header.value.data(), header.value.size());
    };
    // Asks how many bytes the server holds, from 0 to total. Anything but 204 is thrown, and
    // nothing is retried here.
    auto uploadHead = [&]() -> std::int64_t {
        auto limited = withTimeout(ctx, uploadHeadLimit);
        https::HttpHeaders headers = headersFor(std::nullopt);
        UploadReply reply;
        try {
            reply = uploadExchange(limited.context, *route_, host_, port, grant.certificate, "HEAD",
                                   target, headers, {});
        } catch (const ReplyTooLarge&) {
            wipeHeaders(headers);
            throw FileUploadError(uploadCodeIO, errUploadResponseUnreadable);
        } catch (...) {
            wipeHeaders(headers);
            throw;
        }
        wipeHeaders(headers);
        if (reply.status != 204) throw FileUploadError::http(reply.status);
        return uploadResponseOffset(reply.headers, total);
    };

    std::int64_t offset = uploadHead();
    // One descriptor serves all requests. O_NOFOLLOW makes the open fail if the path's last part
    // is a symbolic link.
    files::FileDescriptor body(::open(bodyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!body) throw FileUploadError(uploadCodeIO, errUploadBodyUnavailable);

    int conflicts = 0;
    std::exception_ptr remembered;
    Bytes buffer;
    struct WipeBuffer {
        Bytes& bytes;
        ~WipeBuffer() { wipe(bytes); }
    } wipeBuffer{buffer};
    while (true) {
        if (ctx.done()) throw ContextEndedError(ctx.err());
        // With 2500000 bytes in total the requests carry 1048576, 1048576 and 402848 bytes. If the
        // server already has everything the size is 0, and an empty ending request asks for the
        // answer.
        const auto size = static_cast<std::size_t>(
            std::min<std::int64_t>(total - offset, static_cast<std::int64_t>(uploadRequestBytes)));
        buffer.assign(size, 0);
        std::size_t filled = 0;
        while (filled < size) {
            // Reads by absolute position, so resuming at another offset needs no seek. One read
            // may give less than asked, hence the loop.
            ssize_t n = ::pread(body.get(), buffer.data() + filled, size - filled,
                                offset + static_cast<std::int64_t>(filled));
            if (n < 0 && errno == EINTR) continue;
            // An end of file here means that the file became shorter after the size check.
            if (n <= 0) {
                wipe(buffer);
                throw FileUploadError(uploadCodeIO, errUploadBodyChanged);
            }
            filled += static_cast<std::size_t>(n);
        }
        const bool ends = offset + static_cast<std::int64_t>(size) == total;
        // The ending request also waits while the host unpacks the upload and answers it, so its
        // limit grows with the size.
        const auto limit = ends ? uploadEndingRequestTimeout(total) : uploadPartialLimit;
        https::HttpHeaders headers = headersFor(std::pair(offset, ends));
        std::optional<UploadReply> reply;
        std::exception_ptr failure;
        bool tooLarge = false;
        {
            auto limited = withTimeout(ctx, limit);
            try {
                reply = uploadExchange(limited.context, *route_, host_, port, grant.certificate,
                                       "PATCH", target, headers, buffer);
            } catch (const ReplyTooLarge&) {
                tooLarge = true;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        wipeHeaders(headers);
        wipe(buffer);
        if (tooLarge) throw FileUploadError(uploadCodeIO, errUploadResponseUnreadable);
        if (failure) {
            // If only this request's limit ran out, ctx is still live and the failure is treated
            // as a lost connection. A second failure ends the upload with both errors, even if
            // requests succeeded in between.
            if (ctx.done()) throw ContextEndedError(ctx.err());
            if (remembered) throw JoinedUploadError({remembered, failure});
            std::int64_t resumed = 0;
            try {
                resumed = uploadHead();
            } catch (...) {
                throw JoinedUploadError({failure, std::current_exception()});
            }
            // Set once the new offset is known and never cleared, so one call resumes only once
            // after a failure.
            remembered = failure;
            offset = resumed;
            continue;
        }
        if (reply->status == 409 && conflicts < uploadConflictRetries) {
            reply->body.clear();
            const std::int64_t resumed = uploadHead();
            // A higher offset shows progress and restarts the count: a conflict at 1048576
            // answered with 2097152 gives 0, answered with 1048576 it adds one.
            conflicts = resumed > offset ? 0 : conflicts + 1;
            offset = resumed;
            continue;
        }
        if (ends) {
            if (reply->status != 200) throw FileUploadError::http(reply->status);
            std::optional<FileUploadResult> result =
                json::tryDecode<FileUploadResult>(asText(reply->body.view()));
            reply->body.clear();
            if (!result) throw FileUploadError(uploadCodeInvalidResponse, errUploadResultInvalid);
            return *result;
        }
        reply->body.clear();
        if (reply->status != 204) throw FileUploadError::http(reply->status);
        // An unreadable offset leaves -1, which cannot equal the expected one, so both cases end
        // in the same error.
        std::int64_t next = -1;
        try {
            next = uploadResponseOffset(reply->headers, total);
        } catch (const Error&) {
        }
        // The server must have stored exactly what was sent, because the next part of the file is
        // read from its offset.
        if (next != offset + static_cast<std::int64_t>(size)) {
            throw FileUploadError(uploadCodeInvalidResponse, errUploadOffsetInvalid);
        }
        offset = next;
    }
}

}  // namespace corvane::transport
