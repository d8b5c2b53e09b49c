// Remote file transfers on the host: the grant that replaces a reply's transfer members, the
// tickets behind the grants, and the "/files/" requests that read or write one ticket's body.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "corvane/https/http.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity_keeper.hpp"
#include "corvane/transport/remote_files.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/upload_server.hpp"

namespace corvane::transport {

namespace {

constexpr std::string_view filesPrefix = "/files/";
constexpr std::string_view notFoundBody = "404 page not found\n";

// A member that is missing and one of another type both read as "", so callers have a single value
// to test for.
std::string stringMember(json::Value object, std::string_view name) {
    std::optional<json::Value> member = object.find(name);
    return member && member->isString() ? std::string(member->asString()) : std::string();
}

// Compares names exactly, case included, and overwrites the first match. The upload path depends
// on this: it sets Upload-Offset before the write and again after it, and the answer must carry
// one value.
void setHeader(https::HttpHeaders& headers, std::string_view name, std::string value) {
    for (auto& header : headers) {
        if (header.name == name) {
            header.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

}  // namespace

// Accepts the text only if all of it is one number. "12" gives 12, while "", "12x" and "+12" give
// nullopt.
std::optional<std::int64_t> remoteFileUploadOffset(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports success when it stops at a stray character, so the end pointer has to be
    // checked as well.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The first "offset" parameter decides, even when it is malformed. For "/files/a?x=1&offset=+20"
// the pair "x=1" is skipped, the plus sign is dropped and the result is 20. No parameter or
// unreadable text means 0, the start of the body. A number too large for 64 bits saturates, so the
// download answers 416 and doesn't start over from 0.
std::int64_t remoteFileDownloadOffset(std::string_view target) {
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return 0;
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (!pair.starts_with("offset=") && pair != "offset") continue;
        // Seven is the length of "offset=". A bare "offset" or "offset=" leaves the text empty,
        // which gives 0 below.
        std::string_view text = pair.size() > 7 ? pair.substr(7) : std::string_view();
        if (text.starts_with('+')) text.remove_prefix(1);
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // For a number out of range from_chars still moves the end past all its digits, so such a
        // number gets through here and is saturated below.
        if (text.empty() || end != text.data() + text.size()) return 0;
        if (error == std::errc::result_out_of_range)
            return text.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                         : std::numeric_limits<std::int64_t>::max();
        return error == std::errc() ? value : 0;
    }
    return 0;
}

// The scheme must be spelled exactly "Bearer " with one space. The returned view points into the
// header's own text, so it must not outlive the request.
std::optional<std::string_view> remoteFileBearerToken(std::optional<std::string_view> header) {
    if (!header || header->size() < 7 || !header->starts_with("Bearer ")) return std::nullopt;
    return header->substr(7);
}

// ---- Granting ---------------------------------------------------------------------------------

bool Server::filesAllowed(std::string_view owner) const {
    std::lock_guard lock(mutex_);
    if (!terminalsAvailable_) return false;
    // The record is read anew on each call, so an owner removed from it is refused from the next
    // call on.
    for (const AuthorizedClient& client : keeper_->record().clients) {
        if (client.id == owner) return true;
    }
    return false;
}

// Issues a ticket for the file a reply names and rebuilds the reply around the grant. The host's
// path goes into the ticket and not into the result. Throws if the reply is no JSON object or its
// transfer members fail the checks; a reply without a path comes back unchanged.
std::string Server::authorizeRemoteFileTransfer(std::string_view reply, const std::string& owner,
                                                const std::string& commandID) {
    const json::Document document = json::Document::parse(reply);
    const json::Value root = document.root();
    if (!root.isObject()) throw json::DecodeError("reply must be a JSON object");
    const std::string path = stringMember(root, "transferPath");
    if (path.empty()) {
        // A "saved" reply closes the command's uploads: its upload tickets are dropped, so no
        // later request can start with them.
        if (stringMember(root, "state") == "saved" && uploads_)
            uploads_->endRemoteFileUploads(owner, commandID);
        return std::string(reply);
    }
    std::int64_t bytes = 0;
    if (auto member = root.find("transferBytes");
        member && member->kind() == json::Value::Kind::integer) {
        try {
            bytes = member->asInt64();
        } catch (const json::DecodeError&) {
        }
    }
    const std::string hash = stringMember(root, "transferSHA256");
    bool upload = false;
    if (auto member = root.find("transferUpload");
        member && member->kind() == json::Value::Kind::boolean)
        upload = member->asBool();
    // These checks come before any ticket exists, so a refusal leaves nothing to undo. The command
    // id becomes the last part of the request path, and 64 is the length of a SHA-256 digest in
    // hex; only the length is tested here. An upload has to keep within its own limit as well as
    // the general one.
    if (!uploads_ || !validRecordingID(commandID) || bytes < 0 ||
        bytes > maximumRemoteFileTransferBytes || hash.size() != 64 ||
        (upload && bytes > maximumRemoteFileUploadBytes)) {
        throw Error(std::string(errInvalidFileGrant));
    }

    // The token stays empty until the ticket is granted on the next statement.
    RemoteFileGrant grant{commandID, uploads_->port(), {}, uploads_->certificate(), bytes, hash,
                          upload};
    grant.token = uploads_->grantRemoteFile({owner, commandID, path, hash, bytes, upload});
    std::string encodedGrant = json::encode(grant);
    // Whoever holds the token can use the ticket, so the local copies are wiped once the next
    // stage has taken them over.
    wipe(grant.token);

    std::string out;
    json::Writer writer(out);
    writer.beginObject();
    for (const auto& [name, member] : root.members()) {
        // A "grant" already in the reply is dropped too; otherwise the object would carry that
        // name twice.
        if (name == "transferPath" || name == "transferBytes" || name == "transferSHA256" ||
            name == "transferUpload" || name == "grant") {
            continue;
        }
        writer.key(name);
        writer.raw(member.dump());
    }
    writer.key("grant");
    writer.raw(encodedGrant);
    writer.endObject();
    wipe(encodedGrant);
    return out;
}

// ---- Tickets ----------------------------------------------------------------------------------

struct FileUploadServer::RemoteFileTicket {
    std::mutex mutex;  // serialises the requests of this ticket
    // Not changed once the ticket is in the map, which is why serveRemoteFile may read it before
    // taking the ticket's mutex.
    RemoteFileTransfer transfer;
    std::string token;
    // Set when the ticket is made; handing out the same ticket again does not extend it.
    MonotonicTime expires;
};

// Returns the token of a held ticket when owner, id, path, direction, size and digest all match,
// so repeating a reply uses up no further slot. Otherwise it makes a new ticket, or throws when
// the table is full.
std::string FileUploadServer::grantRemoteFile(const RemoteFileTransfer& transfer) {
    // Drawn before the lock so that other requests don't wait for it; wiped below if it turns out
    // not to be needed.
    std::string token = base64UrlEncode(randomBytes(32));
    const MonotonicTime now = clock_.monotonicNow();
    std::lock_guard lock(mutex_);
    // Expired tickets go first, so that they are neither handed out again nor counted against the
    // limit.
    std::erase_if(fileTickets_, [&](const auto& entry) { return entry.second->expires < now; });
    for (auto it = fileTickets_.begin(); it != fileTickets_.end(); ++it) {
        const RemoteFileTransfer& held = it->second->transfer;
        if (held.owner != transfer.owner || held.id != transfer.id || held.path != transfer.path ||
            held.upload != transfer.upload) {
            continue;
        }
        // A ticket serves the body it was made for: one whose size or digest changed is
        // replaced, or the phone would be refused until it expired.
        if (held.sha256 == transfer.sha256 && held.bytes == transfer.bytes) {
            wipe(token);
            return it->first;
        }
        // Erasing invalidates the iterator, so the loop must end here. It also frees the slot that
        // the replacement takes.
        fileTickets_.erase(it);
        break;
    }
    if (fileTickets_.size() >= maximumRemoteFileTickets) {
        wipe(token);
        throw Error(std::string(errTooManyFileTransfers));
    }
    auto ticket = std::make_shared<RemoteFileTicket>();
    ticket->transfer = transfer;
    ticket->token = token;
    ticket->expires = now + remoteFileTicketLifetime;
    fileTickets_.emplace(token, std::move(ticket));
    return token;
}

// Download tickets of the same id stay. A request that has already looked up its ticket holds a
// shared pointer to it and runs to its end.
void FileUploadServer::endRemoteFileUploads(std::string_view owner, std::string_view id) {
    std::lock_guard lock(mutex_);
    std::erase_if(fileTickets_, [&](const auto& entry) {
        const RemoteFileTransfer& held = entry.second->transfer;
        return held.upload && held.owner == owner && held.id == id;
    });
}

// ---- Serving ----------------------------------------------------------------------------------

bool FileUploadServer::serveRemoteFile(https::HttpServerConnection& http,
                                       const https::HttpRequest& request, std::string_view path,
                                       const Context& ctx) {
    // One answer for a missing or unknown token, a wrong id, an expired ticket and a refused
    // owner, so the caller can't tell which it was. The result is true when the response was
    // written, which lets the connection go on.
    auto notFound = [&] {
        return !http.writeResponse(
            ctx, 404,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            asBytes(notFoundBody));
    };
    const std::optional<std::string_view> token =
        remoteFileBearerToken(https::findHeader(request.headers, "Authorization"));
    if (!token) return notFound();
    std::shared_ptr<RemoteFileTicket> ticket;
    {
        // Held for the lookup alone. The copied pointer keeps the ticket alive if it is erased
        // while its body is being transferred.
        std::lock_guard lock(mutex_);
        if (auto found = fileTickets_.find(*token); found != fileTickets_.end())
            ticket = found->second;
    }
    // The path must already be known to start with "/files/", since substr throws on a shorter
    // one, and must come without its query: the rest has to equal the ticket's id exactly.
    if (!ticket || path.substr(filesPrefix.size()) != ticket->transfer.id ||
        clock_.monotonicNow() > ticket->expires || !filesAllowed_ ||
        !filesAllowed_(ticket->transfer.owner)) {
        return notFound();
    }
    // One request at a time per ticket. Of two PATCHes with the same offset, the second finds the
    // file already grown and gets 409.
    std::lock_guard ticketLock(ticket->mutex);
    https::HttpHeaders headers{{"Cache-Control", "no-store"}};
    return ticket->transfer.upload ? serveFileUpload(http, request, *ticket, headers, ctx)
                                   : serveFileDownload(http, request, *ticket, headers, ctx);
}

// The file's size is the upload's only progress record, so a phone can resume after a break by
// asking with HEAD. With 10 bytes granted and 6 in the file, HEAD reports 6; a PATCH at offset 6
// may carry up to 4 bytes, and one with 5 gets 409.
bool FileUploadServer::serveFileUpload(https::HttpServerConnection& http,
                                       const https::HttpRequest& request, RemoteFileTicket& ticket,
                                       https::HttpHeaders& headers, const Context& ctx) {
    auto answer = [&](int status) { return !http.writeResponse(ctx, status, headers); };
    // O_CREAT lets the first HEAD work before anything was sent: it makes an empty file and
    // reports 0. O_NOFOLLOW refuses a symbolic link in the file's place.
    files::FileDescriptor file{
        ::open(ticket.transfer.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return answer(500);
    const std::int64_t offset = status.st_size;
    // Set before the method is looked at, so that the 405 and 409 answers also tell the phone
    // where the file stands.
    setHeader(headers, "Upload-Offset", std::to_string(offset));
    if (request.method == "HEAD") return answer(204);
    if (request.method != "PATCH") return answer(405);

    auto claimed = https::findHeader(request.headers, "Upload-Offset");
    // An unreadable offset is nullopt and so equals no size. The piece limit is tested before the
    // cast, which keeps the signed comparison in range. If the file is already longer than
    // granted, the difference is negative and every length is refused.
    if (!claimed || remoteFileUploadOffset(*claimed) != offset || !request.contentLength ||
        *request.contentLength > remoteFileUploadPieceBytes ||
        static_cast<std::int64_t>(*request.contentLength) > ticket.transfer.bytes - offset) {
        return answer(409);
    }
    const auto length = static_cast<std::size_t>(*request.contentLength);
    // The spare byte shows up a body longer than announced: received then differs from length.
    // With an exact buffer the loop would stop there and not notice.
    Bytes body(length + 1);
    std::size_t received = 0;
    bool failed = false;
    while (received < body.size()) {
        auto read = http.readBody(ctx, std::span(body.data() + received, body.size() - received));
        if (!read) {
            failed = true;
            break;
        }
        if (read.value() == 0) break;
        received += read.value();
    }
    // Declared after the body, so it is destroyed first and wipes the bytes on every return below
    // while the buffer still exists.
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { wipe(bytes); }
    } wipeBody{body};
    // Permission is asked again because receiving may have taken long. The file is untouched up to
    // here. Returning false gives up the connection, where part of the body may still be unread.
    if (failed || received != length || !filesAllowed_(ticket.transfer.owner)) {
        http.writeResponse(ctx, 400, headers);
        return false;
    }
    std::size_t written = 0;
    // pwrite may take only part of the data. If it fails midway, what was written stays, and the
    // next request sees it in the file's size.
    while (written < length) {
        const ssize_t n = ::pwrite(file.get(), body.data() + written, length - written,
                                   static_cast<off_t>(offset) + static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return answer(500);
        written += static_cast<std::size_t>(n);
    }
    // The new offset is announced only after fsync succeeds, since the phone takes it as the point
    // to continue from.
    if (::fsync(file.get()) != 0) return answer(500);
    setHeader(headers, "Upload-Offset", std::to_string(offset + static_cast<std::int64_t>(length)));
    return answer(204);
}

// Sends the granted size from the requested offset on, not the file's present size. A file that
// has grown is cut at the granted size; one that has shrunk ends the body early.
bool FileUploadServer::serveFileDownload(https::HttpServerConnection& http,
                                         const https::HttpRequest& request,
                                         RemoteFileTicket& ticket, https::HttpHeaders& headers,
                                         const Context& ctx) {
    auto answer = [&](int status) { return !http.writeResponse(ctx, status, headers); };
    if (request.method != "GET") return answer(405);
    // O_NONBLOCK keeps a named pipe put in the file's place from holding this thread in the open;
    // anything but a regular file is not the file the phone was granted.
    files::FileDescriptor file{
        ::open(ticket.transfer.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return answer(404);
    const std::int64_t offset = remoteFileDownloadOffset(request.target);
    const std::int64_t total = ticket.transfer.bytes;
    // An offset equal to the total is valid and gives an empty body: with 100 bytes granted, 100
    // answers 200 with length 0, and 101 answers 416.
    if (offset < 0 || offset > total) return answer(416);
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset))
        return answer(500);
    headers.push_back({"Content-Type", "application/octet-stream"});
    // The length is promised from here on. A later failure can't change the status any more and
    // shows only as a body cut short.
    if (http.writeResponseHead(ctx, 200, headers, static_cast<std::uint64_t>(total - offset)))
        return false;
    std::int64_t remaining = total - offset;
    Bytes piece(remoteFileDownloadPieceBytes);
    // Asked before each piece, so withdrawing the permission stops a transfer that is under way.
    while (remaining > 0 && filesAllowed_(ticket.transfer.owner)) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining, static_cast<std::int64_t>(piece.size())));
        std::size_t got = 0;
        // read may return less than asked, so the piece is filled up first. The end of the file
        // before that counts as a failure.
        while (got < want) {
            const ssize_t n = ::read(file.get(), piece.data() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < want) break;
        // The time limit starts anew with each piece: a large file may take long in total, but a
        // receiver that stalls is given up.
        ContextAndCancel limit = withTimeout(ctx, remoteFilePieceWriteTimeout);
        if (http.writeBody(limit.context, ByteView(piece.data(), want))) break;
        remaining -= static_cast<std::int64_t>(want);
    }
    // A body cut short leaves the connection unusable for another request.
    return remaining == 0;
}

}  // namespace corvane::transport
