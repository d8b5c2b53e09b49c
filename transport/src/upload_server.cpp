/*
 * Receives uploads over HTTPS and hands each complete one to a consumer in the same process.
 * acceptLoop admits connections, serveConnection reads their requests, handleRequest checks the
 * token and reports the stored offset, receiveBody adds to body.gz, and finish unpacks it and
 * waits for an answer. The consumer takes an upload with receive and answers with complete, which
 * wakes the waiting request through a signal kept in pending_. mutex_ guards the connections and
 * the waiting entries, and a ticket's own mutex guards its changing state. Accept loops,
 * connections and late waiters are counted in running_, which close waits for.
 */
#include "corvane/transport/upload_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvane/https/http.hpp"
#include "corvane/https/stream.hpp"
#include "corvane/https/tls.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport {

namespace fs = std::filesystem;

namespace {

const log::Logger uploadLogger("net.halberk.corvane", "file-uploads");

constexpr std::string_view notFoundBody = "404 page not found\n";
constexpr std::string_view interopVersion = "6";
constexpr std::string_view uploadsPrefix = "/uploads/";
constexpr std::string_view filesPrefix = "/files/";

std::int64_t uploadUnixSeconds(WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Takes digits only, up to the end of the text. Empty text, a sign, trailing characters such as
// "12x" and values too large for 64 bits give nothing.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Replaces a header of exactly this name or adds it. Upload-Offset and Upload-Complete are set
// several times during a request, and the reply must carry only the last value.
void setHeader(https::HttpHeaders& headers, std::string_view name, std::string value) {
    for (auto& header : headers) {
        if (header.name == name) {
            header.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

// Receipts are compared by their JSON text, so any field that is encoded takes part. Two missing
// receipts are equal.
bool sameReceipt(const std::optional<RecordingReceipt>& a,
                 const std::optional<RecordingReceipt>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || json::encode(*a) == json::encode(*b);
}

// Lets complete tell a repeated answer, which it accepts quietly, from a different one.
bool sameResult(const FileUploadResult& a, const FileUploadResult& b) {
    return a.accepted == b.accepted && a.error == b.error && sameReceipt(a.recording, b.recording);
}

// Errors are ignored, so a file that is already gone does not stop the removal of the others.
void removePaths(const std::vector<fs::path>& paths) {
    std::error_code ignored;
    for (const auto& path : paths)
        fs::remove(path, ignored);
}

}  // namespace

// Counts one second for each full 2 MiB, so 1 GiB gives 512 s before the limits are applied. A
// negative size counts as 0.
std::chrono::seconds uploadHandoffTimeout(std::int64_t gzipBytes) {
    const std::int64_t seconds = std::max<std::int64_t>(gzipBytes, 0) / 2097152;
    return std::clamp(std::chrono::seconds(seconds), minimumHandoffTimeout, maximumHandoffTimeout);
}

// One admitted TCP connection: its limiter slot goes back exactly once, at its end or when it
// is evicted.
struct FileUploadServer::Connection {
    Connection(FileUploadServer& server, std::unique_ptr<https::SocketStream> socket,
               std::string key)
        : server(server),
          socket(std::move(socket)),
          key(std::move(key)),
          ended(withCancel(server.done_.context)) {}
    ~Connection() { release(); }
    // May be called by the eviction, the serving task and the destructor; only the first call
    // returns the slot.
    void release() {
        releaseOnce.call([this] { server.limiter_.release(key); });
    }
    // Ends the connection from another task; the serving task finds its reads failing.
    void close() {
        // During the handshake both members are empty, because the serving task holds the socket
        // itself. Nothing is closed here then, and the ended context has to stop the handshake.
        std::lock_guard lock(mutex);
        if (tls) {
            tls->close();
        } else if (socket) {
            socket->close();
        }
    }

    FileUploadServer& server;
    std::mutex mutex;  // guards which of the two below is the open end
    std::unique_ptr<https::SocketStream> socket;
    std::unique_ptr<https::TlsStream> tls;
    std::string key;
    Once releaseOnce;
    // Ends with the server, or when the connection is evicted: its handshake and its waits for a
    // request end with it.
    ContextAndCancel ended;
    // Under the server's mutex_: a request is being answered; when it last became idle (in
    // idleOrder_); evicted, so that no request starts on it.
    bool busy = false;
    // A running number from idleOrder_, not a time: the smallest one has been idle longest.
    std::uint64_t idleSince = 0;
    bool evicted = false;
};

// What one request carries from its state report into receiving and finishing.
struct FileUploadServer::Exchange {
    Exchange(https::HttpServerConnection& http, const https::HttpRequest& request,
             const Context& ctx)
        : http(http), request(request), ctx(ctx) {}

    https::HttpServerConnection& http;
    const https::HttpRequest& request;
    const Context& ctx;
    std::string path;
    std::string id;
    std::shared_ptr<UploadTicket> ticket;
    https::HttpHeaders headers;
    // Bytes of the body that are stored. It moves forward as receiveBody writes and is what
    // Upload-Offset reports.
    std::int64_t offset = 0;
    // Also set where the connection is dropped without an answer, so that no later reply goes out.
    bool replied = false;
    bool keepOpen = true;
    // Runs once before the reply goes out: a client that reads its reply and asks again at once
    // must find the body no longer being received.
    std::function<void()> beforeReply;

    // Only the first call sends anything. beforeReply is taken out before it runs, so it cannot
    // run twice, and a failed write means that the connection is not used again.
    void reply(int status, std::string_view body = {}) {
        if (replied) return;
        replied = true;
        if (beforeReply) std::exchange(beforeReply, nullptr)();
        if (!body.empty() && status == 404) {
            setHeader(headers, "Content-Type", "text/plain; charset=utf-8");
            setHeader(headers, "X-Content-Type-Options", "nosniff");
        }
        if (http.writeResponse(ctx, status, headers, asBytes(body))) keepOpen = false;
    }
};

// Opens everything in the order the parts need: folder, credentials, listeners, ticket store,
// accept tasks. If a step after the server object exists throws, its destructor closes what was
// already started.
std::unique_ptr<FileUploadServer> FileUploadServer::start(FileUploadServerOptions options,
                                                          const Clock& clock,
                                                          ElasticThreadPool& tasks) {
    SecureBuffer key = std::move(options.privateKey);
    std::error_code error;
    fs::create_directories(options.root, error);
    if (!error) fs::permissions(options.root, fs::perms::owner_all, error);
    if (error) throw Error(fmt::format("file upload directory unavailable: {}", error.message()));

    std::unique_ptr<FileUploadServer> server(new FileUploadServer(options, clock, tasks));
    auto credentials =
        https::TlsServerCredentials::load(options.certificate, key.view(), {"http/1.1"});
    // The key is cleared before the result is checked, so it does not outlive a failed load.
    key.clear();
    if (!credentials) throw Error("host identity is invalid");
    server->credentials_ = std::move(credentials.value());

    std::vector<std::string> addresses{"0.0.0.0"};
    if (!options.ipv4Only) addresses.push_back("::");
    // With port 0 the system picks a port for the first address, and the second address is then
    // asked to use that same port, so one number can go into every grant.
    std::uint16_t port = options.port;
    for (const std::string& address : addresses) {
        auto listener = https::SocketListener::listen(address, port);
        if (!listener) {
            throw Error(fmt::format("file upload listener could not start: {}",
                                    listener.error().message()));
        }
        port = listener.value()->port();
        server->listeners_.push_back(std::move(listener.value()));
    }
    server->port_ = port;

    UploadTicketStoreOptions store;
    store.root = options.root;
    store.port = port;
    store.uploadAllowed = options.uploadAllowed;
    store.certificate = [certificate = options.certificate] { return certificate; };
    store.quota = options.quota;
    store.freeBytes = options.freeBytes;
    server->tickets_ = std::make_unique<UploadTicketStore>(std::move(store), clock);
    // Runs before any connection is accepted, so requests meet a store that has been swept.
    server->tickets_->sweep(clock.wallNow());
    server->tickets_->startSweeper();

    for (std::size_t i = 0; i < server->listeners_.size(); ++i) {
        // Counted before the task is submitted, so close cannot miss it; a refused task is taken
        // off again. The task holds a bare pointer, which stays good because close waits for the
        // count.
        server->running_.add();
        if (!tasks.submit([raw = server.get(), i] { raw->acceptLoop(i); })) {
            server->running_.done();
            throw Error("file upload listener could not start: task pool stopped");
        }
    }
    return server;
}

FileUploadServer::FileUploadServer(const FileUploadServerOptions& options, const Clock& clock,
                                   ElasticThreadPool& tasks)
    : clock_(clock),
      tasks_(tasks),
      root_(options.root),
      uploadAllowed_(options.uploadAllowed),
      filesAllowed_(options.filesAllowed),
      resultReplied_(options.resultReplied),
      certificate_(options.certificate),
      done_(withCancel(Context::background(clock))) {}

FileUploadServer::~FileUploadServer() {
    close();
}

// Cancels first, so that waits end and no connection is added any more, then closes what is open
// and waits for the tasks. It must not run on a task counted in running_, which would wait for
// itself. Later calls do nothing.
void FileUploadServer::close() {
    closeOnce_.call([this] {
        done_.cancel();
        if (tickets_) tickets_->stopSweeper();
        deliveries_.close();
        for (auto& listener : listeners_)
            listener->close();
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(mutex_);
            // Copied so that the connections are closed without mutex_, which their serving tasks
            // need in order to remove themselves.
            open.assign(connections_.begin(), connections_.end());
        }
        for (const auto& connection : open)
            connection->close();
        running_.wait();
    });
}

std::size_t FileUploadServer::waitingHandoffs() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::size_t FileUploadServer::openConnections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Without a callback nothing is allowed. It is asked again at several points of a request, because
// the permission may be withdrawn while bytes arrive.
bool FileUploadServer::allowed(const UploadTicket& ticket) const {
    return uploadAllowed_ &&
           uploadAllowed_(ticket.record.controllerID, ticket.record.manifest.kind);
}

// ---- Admission --------------------------------------------------------------------------------

void FileUploadServer::acceptLoop(std::size_t index) {
    https::SocketListener& listener = *listeners_[index];
    while (true) {
        auto accepted = listener.accept(done_.context);
        if (!accepted) break;
        std::unique_ptr<https::SocketStream> socket = std::move(accepted.value());
        std::string key = socket->remoteAddress();
        // An IPv4 peer on the IPv6 socket is judged, and counted, as IPv4.
        if (key.starts_with("::ffff:") && key.find('.') != std::string::npos) key = key.substr(7);
        // The address is judged first, so a peer from outside the local network takes no slot.
        if (!localNetworkAddress(key) || !admit(key)) {
            socket->close();
            continue;
        }
        // From here the connection object owns the slot and gives it back when it goes, also on
        // the early exits below.
        auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(key));
        {
            // close cancels before it copies the set under this lock. A connection is therefore
            // either in that copy or turned away here.
            std::lock_guard lock(mutex_);
            if (done_.context.done()) break;
            // Counts as idle from its admission, so it can be evicted before it has sent a
            // request.
            connection->idleSince = ++idleOrder_;
            connections_.insert(connection);
        }
        running_.add();
        if (!tasks_.submit([this, connection] { serveConnection(connection); })) {
            running_.done();
            std::lock_guard lock(mutex_);
            connections_.erase(connection);
            break;
        }
    }
    running_.done();
}

// A free slot is taken at once. Otherwise an idle connection is evicted, unless this address has
// used up its own share. The last acquire can still fail, because the other accept loop may take
// the freed slot.
bool FileUploadServer::admit(const std::string& key) {
    if (limiter_.acquire(key)) return true;
    // Connections that only wait, however many addresses they come from, do not keep a new one
    // out; one address still holds no more than its own share.
    return !limiter_.keyFull(key) && evictLongestIdle() && limiter_.acquire(key);
}

// Picks the lowest idleSince among connections that are neither busy nor evicted: with 3, 5 and 7,
// where 3 is busy, it picks 5. Returns false when every connection is busy or already evicted.
bool FileUploadServer::evictLongestIdle() {
    std::shared_ptr<Connection> longest;
    {
        std::lock_guard lock(mutex_);
        for (const std::shared_ptr<Connection>& connection : connections_) {
            if (connection->busy || connection->evicted) continue;
            if (!longest || connection->idleSince < longest->idleSince) longest = connection;
        }
        if (!longest) return false;
        // Set under the lock, so the connection is not picked twice and serveConnection starts no
        // further request on it.
        longest->evicted = true;
    }
    // The slot is returned now and not when the serving task ends, because admit asks for it right
    // after this call.
    longest->release();
    longest->ended.cancel();
    longest->close();
    return true;
}

void FileUploadServer::serveConnection(std::shared_ptr<Connection> connection) {
    // Runs on every way out. The count goes down last, because close may return after that and the
    // server may be gone.
    struct End {
        FileUploadServer& server;
        std::shared_ptr<Connection>& connection;
        ~End() {
            connection->close();
            connection->release();
            {
                std::lock_guard lock(server.mutex_);
                server.connections_.erase(connection);
            }
            server.running_.done();
        }
    } end{*this, connection};

    std::unique_ptr<https::SocketStream> socket;
    {
        std::lock_guard lock(connection->mutex);
        // The socket is taken out under the lock, because close may look at it from another task
        // at the same time.
        socket = std::move(connection->socket);
    }
    const Context& ended = connection->ended.context;
    if (!socket || ended.done()) return;
    // The handshake has 10 s; every request then sets its own limits.
    auto handshake = withTimeout(ended, uploadHandshakeTimeout);
    auto tls = https::TlsStream::accept(handshake.context, std::move(socket), credentials_);
    if (!tls) return;
    {
        std::lock_guard lock(connection->mutex);
        connection->tls = std::move(tls.value());
    }
    https::TlsStream& stream = *connection->tls;
    // An eviction during the handshake found nothing to close, so the context is looked at again
    // once the stream is in place. An eviction after this point can close the stream itself.
    if (ended.done()) return;

    https::HttpServerConnection http(stream, {maximumUploadHeadBytes, uploadBodyReadTimeout});
    bool first = true;
    while (!ended.done()) {
        // The first request's head has 10 s; an idle connection waits 30 s for the next one.
        auto head = withTimeout(ended, first ? uploadHeadTimeout : uploadIdleTimeout);
        auto request = http.readRequest(head.context);
        if (!request || !request.value()) return;
        first = false;
        {
            std::lock_guard lock(mutex_);
            // The check and the busy mark share one lock with the eviction: either the connection
            // is evicted before the request starts, or the request keeps it from being evicted.
            if (connection->evicted) return;
            connection->busy = true;
        }
        // Hangs on the server's context and not on the connection's: only idle connections are
        // evicted, so a running request ends with its own limit or with the server.
        auto whole = withTimeout(done_.context, uploadRequestTimeout);
        const bool keepOpen = handleRequest(http, *request.value(), whole.context);
        // Unread body bytes would be taken for the next request, so a connection with a body left
        // over is not kept.
        if (!keepOpen || !request.value()->keepAlive || !http.bodyDone()) return;
        std::lock_guard lock(mutex_);
        connection->busy = false;
        // A fresh number puts the connection behind all others in the order of eviction.
        connection->idleSince = ++idleOrder_;
    }
}

// ---- Requests ---------------------------------------------------------------------------------

bool FileUploadServer::handleRequest(https::HttpServerConnection& http,
                                     const https::HttpRequest& request, const Context& ctx) {
    // Returns whether the connection may carry another request. The ticket's lock is held from the
    // token check until the state is reported or the receiving is claimed, and let go before a
    // reply is written.
    Exchange exchange{http, request, ctx};
    exchange.path = request.target.substr(0, request.target.find('?'));
    // An unknown id, a wrong token, an expired ticket and a withdrawn permission all get this same
    // answer, so the reply does not tell them apart.
    auto notFound = [&] {
        exchange.reply(404, notFoundBody);
        return exchange.keepOpen;
    };
    if (exchange.path.starts_with(filesPrefix))
        return serveRemoteFile(http, request, exchange.path, ctx);
    if (!exchange.path.starts_with(uploadsPrefix)) return notFound();
    exchange.id = exchange.path.substr(uploadsPrefix.size());

    std::string token;
    if (auto authorization = https::findHeader(request.headers, "Authorization");
        authorization && authorization->starts_with("Bearer ")) {
        token = std::string(authorization->substr(7));
    }
    struct Wipe {
        std::string& token;
        ~Wipe() { secureZero(token.data(), token.size()); }
    } wipe{token};

    std::shared_ptr<UploadTicket> ticket = tickets_->cached(exchange.id);
    // The store is asked to load a ticket only for a request that brings a token; without one,
    // only a cached ticket is found, and that request is refused below as well.
    if (!ticket && !token.empty()) {
        try {
            ticket = tickets_->load(exchange.id);
        } catch (const std::exception&) {
        }
    }
    if (!ticket) return notFound();
    exchange.ticket = ticket;
    UploadTicketRecord& record = ticket->record;

    std::unique_lock ticketLock(ticket->mutex);
    // The second named by expires still counts: a ticket that expires at 1000 is refused from 1001
    // on.
    if (ticket->retired || token.empty() || !uploadTokenMatches(record, token) ||
        record.expires < uploadUnixSeconds(clock_.wallNow()) || !allowed(*ticket)) {
        ticketLock.unlock();
        return notFound();
    }
    exchange.headers.push_back({"Cache-Control", "no-store"});
    exchange.headers.push_back({"Upload-Draft-Interop-Version", std::string(interopVersion)});
    // Another request is receiving the body, so the stored size is still changing; even a HEAD
    // gets 409.
    if (ticket->uploadActive) {
        ticketLock.unlock();
        exchange.reply(409);
        return exchange.keepOpen;
    }
    // The body file is removed once an upload is answered, so its full size is taken from the
    // manifest.
    if (record.result) {
        exchange.offset = record.manifest.gzipBytes;
    } else {
        std::error_code error;
        // The length of the stored file is the offset, so resuming needs no separate record. A
        // missing file means 0; any other error gives 500.
        const auto size = fs::file_size(tickets_->folderOf(exchange.id) / "body.gz", error);
        if (error && error != std::errc::no_such_file_or_directory) {
            ticketLock.unlock();
            exchange.reply(500);
            return exchange.keepOpen;
        }
        exchange.offset = error ? 0 : static_cast<std::int64_t>(size);
    }
    setHeader(exchange.headers, "Upload-Offset", std::to_string(exchange.offset));
    setHeader(exchange.headers, "Upload-Complete",
              exchange.offset == record.manifest.gzipBytes ? "?1" : "?0");

    const std::string& method = request.method;
    const bool sends = method == "POST" || method == "PATCH";
    // HEAD gets 204 and the offset even after an answer exists. A GET without an answer gets the
    // same.
    if (method == "HEAD" || (method == "GET" && !record.result)) {
        ticketLock.unlock();
        exchange.reply(204);
        return exchange.keepOpen;
    }
    // Repeats the stored answer, so a phone that lost the first reply can fetch it by sending its
    // ending request again.
    if ((method == "GET" || sends) && record.result) {
        const std::string body = json::encode(*record.result) + "\n";
        ticketLock.unlock();
        setHeader(exchange.headers, "Content-Type", "application/json");
        exchange.reply(200, body);
        return exchange.keepOpen;
    }
    if (!sends) {
        ticketLock.unlock();
        exchange.reply(405);
        return exchange.keepOpen;
    }
    // The upload is with the consumer and has no answer yet, so nothing more is taken in for it.
    if (record.handedOff) {
        ticketLock.unlock();
        exchange.reply(409);
        return exchange.keepOpen;
    }
    // Takes one of the receiving slots without a lock. When another request changes the count
    // first, the exchange fails, loads the new value into busy, and the limit is checked again.
    std::size_t busy = activeBodies_.load();
    do {
        if (busy >= uploadReceiveSlots) {
            ticketLock.unlock();
            exchange.reply(503);
            return exchange.keepOpen;
        }
    } while (!activeBodies_.compare_exchange_weak(busy, busy + 1));
    // Set under the ticket's lock, so two requests cannot both receive into the same file.
    ticket->uploadActive = true;
    ticketLock.unlock();

    // Gives back the ticket and the slot once, either just before the reply or, when no reply is
    // sent, at the end of the scope.
    struct Active {
        FileUploadServer& server;
        UploadTicket& ticket;
        bool held = true;
        void release() {
            if (!std::exchange(held, false)) return;
            {
                std::lock_guard lock(ticket.mutex);
                ticket.uploadActive = false;
            }
            server.activeBodies_.fetch_sub(1);
        }
        ~Active() { release(); }
    } active{*this, *ticket};
    exchange.beforeReply = [&active] { active.release(); };
    receiveBody(exchange);
    // The function refers to active, which is destroyed before exchange, so it is dropped here.
    exchange.beforeReply = nullptr;
    return exchange.keepOpen;
}

// Stores the request's body behind the bytes already held. A body that is still short ends in a
// reply here; a complete one goes on to finish. Each way out has either replied or marked the
// connection for closing.
void FileUploadServer::receiveBody(Exchange& exchange) {
    const https::HttpRequest& request = exchange.request;
    const FileUploadManifest& manifest = exchange.ticket->record.manifest;
    if (request.method == "PATCH") {
        auto offset = https::findHeader(request.headers, "Upload-Offset");
        // A PATCH must name exactly the stored offset; a missing or malformed one counts as a
        // conflict too. A POST, handled below, may only start at 0 or repeat a complete upload.
        if (!offset || parseDecimal(*offset) != exchange.offset) return exchange.reply(409);
    } else if (exchange.offset != 0 && exchange.offset != manifest.gzipBytes) {
        return exchange.reply(409);
    }
    const auto version = https::findHeader(request.headers, "Upload-Draft-Interop-Version");
    // A request without the version header is accepted; one with another version is not.
    if (version && *version != interopVersion) return exchange.reply(400);
    const auto complete = https::findHeader(request.headers, "Upload-Complete");
    // Only "?0" marks a part. Without the header the request is taken as the last one. The mark
    // matters only while bytes are missing, since a complete body is finished in any case.
    const bool partial = complete && *complete == "?0";
    std::int64_t remaining = manifest.gzipBytes - exchange.offset;
    // With 2500000 bytes promised and 2097152 stored, 402848 remain; an announced length of 402849
    // is refused before anything is read.
    if (remaining < 0 ||
        (request.contentLength && *request.contentLength > static_cast<std::uint64_t>(remaining))) {
        return exchange.reply(413);
    }
    if (version) {
        setHeader(exchange.headers, "Location", exchange.path);
        // The interim reply tells the client the current offset before the body is read. If it
        // cannot be written, the connection is given up without a final reply.
        if (exchange.http.writeInterim(exchange.ctx, 104, exchange.headers)) {
            exchange.keepOpen = false;
            exchange.replied = true;
            return;
        }
    }
    // All bytes came in an earlier request, for instance one whose hand-off ran out of time, so
    // only the hand-off is tried again.
    if (remaining == 0) return finish(exchange);

    const fs::path bodyPath = tickets_->folderOf(exchange.id) / "body.gz";
    // Opened without O_TRUNC, because the bytes of earlier requests must stay. O_NOFOLLOW refuses
    // a symbolic link in place of the file.
    int fd = ::open(bodyPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return exchange.reply(500);
    if (::lseek(fd, exchange.offset, SEEK_SET) != exchange.offset) {
        ::close(fd);
        return exchange.reply(500);
    }
    enum class Stop { none, revoked, failed, ended };
    Stop stop = Stop::none;
    Bytes buffer(uploadReadBufferBytes);
    while (remaining > 0) {
        // Asked before and after each read, since a read may wait for a long time; bytes that
        // arrive after the permission went are not written.
        if (!allowed(*exchange.ticket)) {
            stop = Stop::revoked;
            break;
        }
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
        // Each read of the stream has 30 s (the connection's read limit).
        auto read = exchange.http.readBody(exchange.ctx, std::span(buffer.data(), want));
        if (!allowed(*exchange.ticket)) {
            stop = Stop::revoked;
            break;
        }
        if (exchange.ctx.done()) {
            stop = Stop::failed;
            break;
        }
        if (!read) {
            stop = Stop::failed;
            break;
        }
        // The client's body ended before the promised size, which is fine for a part and a
        // conflict otherwise.
        if (read.value() == 0) {
            stop = Stop::ended;
            break;
        }
        std::size_t written = 0;
        while (written < read.value()) {
            ssize_t n = ::write(fd, buffer.data() + written, read.value() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        // Advances by what was written and not by what was read, so a full disk leaves the offset
        // equal to the file's length.
        exchange.offset += static_cast<std::int64_t>(written);
        remaining -= static_cast<std::int64_t>(written);
        if (written < read.value()) {
            stop = Stop::failed;
            break;
        }
    }
    // Flushed before any reply, so an offset reported to the phone does not run ahead of the disk.
    // This happens for interrupted bodies too, as their bytes are kept for resuming.
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    secureZero(buffer.data(), buffer.size());
    setHeader(exchange.headers, "Upload-Offset", std::to_string(exchange.offset));
    if (!flushed) return exchange.reply(507);
    if (stop == Stop::revoked) {
        // Drops the offset and the other upload headers, so the answer looks like the one for an
        // unknown upload.
        exchange.headers.clear();
        return exchange.reply(404, notFoundBody);
    }
    if (stop == Stop::failed) {
        // The rest of the body is unread, so the connection cannot go on to another request.
        exchange.keepOpen = false;
        return exchange.reply(408);
    }
    if (remaining > 0) {
        if (!partial) return exchange.reply(409);
        {
            std::lock_guard lock(exchange.ticket->mutex);
            // Each stored part renews the ticket's lifetime from now. If saving fails, the new
            // time holds in memory only and the part is still confirmed.
            exchange.ticket->record.expires =
                uploadUnixSeconds(clock_.wallNow() + uploadGrantLifetime);
            try {
                tickets_->save(*exchange.ticket);
            } catch (const std::exception&) {
            }
        }
        setHeader(exchange.headers, "Upload-Complete", "?0");
        return exchange.reply(204);
    }
    std::uint8_t extra = 0;
    // Tries to read one byte past the promised size. This catches a body sent without an announced
    // length that is too long, and confirms that the request has been read to its end.
    auto more = exchange.http.readBody(exchange.ctx, std::span(&extra, 1));
    if (!more || more.value() != 0 || !exchange.http.bodyDone()) {
        exchange.keepOpen = false;
        return exchange.reply(400);
    }
    finish(exchange);
}

// Unpacks the complete body, offers it to the consumer and waits for the answer under one time
// limit. Two guards remove the unpacked files and the waiting entry on every early exit; setting
// released switches both off.
void FileUploadServer::finish(Exchange& exchange) {
    UploadTicket& ticket = *exchange.ticket;
    const FileUploadManifest& manifest = ticket.record.manifest;
    const fs::path folder = tickets_->folderOf(exchange.id);
    std::uint64_t unpackedBytes = 0;
    for (const UploadFile& file : manifest.files)
        unpackedBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.byteCount, 0));
    try {
        // The space for the unpacked files is checked before anything is unpacked; the body is
        // kept, so the phone can try again later.
        tickets_->capacityFor(unpackedBytes);
    } catch (const std::exception&) {
        return exchange.reply(507);
    }
    std::vector<fs::path> paths;
    try {
        paths = unpackUploadBody(folder, manifest);
    } catch (const std::exception& error) {
        uploadLogger.info("upload {} failed its checks: {}", exchange.id, error.what());
        std::error_code ignored;
        // A body that fails its checks cannot be repaired by adding bytes, so it is removed and
        // the phone is told to start again at 0.
        fs::remove(folder / "body.gz", ignored);
        setHeader(exchange.headers, "Upload-Offset", "0");
        setHeader(exchange.headers, "Upload-Complete", "?0");
        return exchange.reply(422);
    }
    // The unpacked files and the waiting entry go when the request ends, unless a background
    // waiter took them or the answer came and they went before the reply.
    bool released = false;
    struct Unpacked {
        const std::vector<fs::path>& paths;
        const bool& kept;
        ~Unpacked() {
            if (!kept) removePaths(paths);
        }
    } unpacked{paths, released};
    // Asked again, because the permission may have gone while the files were being unpacked.
    if (!allowed(ticket)) {
        exchange.headers.clear();
        return exchange.reply(404, notFoundBody);
    }

    // The hand-off's one timer, started before the hand-off is visible as waiting.
    auto timer = withTimeout(done_.context, uploadHandoffTimeout(manifest.gzipBytes));
    // Room for one message lets complete leave its answer without waiting for a receiver.
    auto signal = std::make_shared<Channel<bool>>(1);
    {
        std::lock_guard lock(mutex_);
        if (pending_.contains(exchange.id)) return exchange.reply(409);
        // In place before the consumer can see the upload, because complete refuses an id that is
        // not waiting.
        pending_.emplace(exchange.id, signal);
        tickets_->setPending(exchange.id, true);
    }
    struct Pending {
        FileUploadServer& server;
        const std::string& id;
        const std::shared_ptr<Channel<bool>>& signal;
        const bool& kept;
        ~Pending() {
            if (!kept) server.forgetPending(id, signal);
        }
    } pendingEntry{*this, exchange.id, signal, released};

    {
        std::lock_guard lock(ticket.mutex);
        // Saved before the offer: from now on further sends get 409 until there is an answer. If
        // saving fails, the mark is taken back and nothing is offered.
        ticket.record.handedOff = true;
        try {
            tickets_->save(ticket);
        } catch (const std::exception&) {
            ticket.record.handedOff = false;
            return exchange.reply(507);
        }
    }
    FileUploadDelivery delivery;
    delivery.id = exchange.id;
    delivery.controllerID = ticket.record.controllerID;
    delivery.manifest = manifest;
    for (const auto& path : paths)
        delivery.paths.push_back(path.string());
    // Waits for the channel to take the delivery, and the time spent here is taken from the time
    // left for the answer.
    const ChannelStatus offered = deliveries_.send(timer.context, std::move(delivery));
    if (offered != ChannelStatus::ok) {
        // Withdrawn: the complete body stays, so the next ending request offers it again.
        {
            std::lock_guard lock(ticket.mutex);
            ticket.record.handedOff = false;
            try {
                tickets_->save(ticket);
            } catch (const std::exception&) {
                // Memory follows what was last saved, so the mark goes back on when its removal
                // could not be stored.
                ticket.record.handedOff = true;
            }
        }
        if (offered == ChannelStatus::expired) return exchange.reply(503);
        // The channel was closed or the server is ending, so the connection is dropped without a
        // reply.
        exchange.replied = true;
        exchange.keepOpen = false;
        return;
    }

    // Woken by complete, which has already saved the result and removed the waiting entry.
    Received<bool> answered = signal->receive(timer.context);
    if (answered.ok()) {
        std::optional<FileUploadResult> result;
        {
            std::lock_guard lock(ticket.mutex);
            result = ticket.record.result;
        }
        if (!result) return exchange.reply(500);
        std::error_code ignored;
        fs::remove(folder / "body.gz", ignored);
        // The files go before the reply: a phone that reads a refusal and sends the upload again
        // at once unpacks it into the same names.
        removePaths(paths);
        // Without this the guard would remove the same names again after the reply, when they may
        // already belong to the next attempt.
        released = true;
        setHeader(exchange.headers, "Upload-Complete", "?1");
        setHeader(exchange.headers, "Content-Type", "application/json");
        exchange.reply(200, json::encode(*result) + "\n");
        // Called after the reply was attempted, whether or not the phone received it.
        if (resultReplied_) resultReplied_(exchange.id);
        return;
    }
    if (answered.status != ChannelStatus::expired) {
        exchange.replied = true;
        exchange.keepOpen = false;
        return;
    }
    // Answered too late for this request: a background waiter keeps the files and the entry
    // until the answer comes, and no longer than the ticket lives.
    std::int64_t expires = 0;
    {
        std::lock_guard lock(ticket.mutex);
        expires = ticket.record.expires;
    }
    // Never negative: a ticket that has already expired gives the waiter no time, and it cleans up
    // at once.
    const auto left = std::chrono::seconds(
        std::max<std::int64_t>(expires - uploadUnixSeconds(clock_.wallNow()), 0));
    running_.add();
    if (tasks_.submit(
            [this, id = exchange.id, signal, paths, until = clock_.monotonicNow() + left] {
                awaitConsumer(id, signal, paths, until);
            })) {
        // The waiter now has its own copies of the paths and the signal, so the guards must leave
        // them alone. If the task was refused, the guards clean up at the end of this request.
        released = true;
    } else {
        running_.done();
    }
    // A later request gets 409 while the consumer is still busy and the stored result once it has
    // answered.
    exchange.reply(503);
}

// Waits for the answer, the ticket's end or the server's end, and cleans up in the same way for
// each. The count taken by finish is given back last.
void FileUploadServer::awaitConsumer(const std::string& id, std::shared_ptr<Channel<bool>> signal,
                                     std::vector<fs::path> paths, MonotonicTime until) {
    auto wait = withDeadline(done_.context, until);
    (void)signal->receive(wait.context);
    removePaths(paths);
    forgetPending(id, signal);
    running_.done();
}

void FileUploadServer::forgetPending(const std::string& id,
                                     const std::shared_ptr<Channel<bool>>& signal) {
    std::lock_guard lock(mutex_);
    forgetPendingLocked(id, signal);
}

// Needs mutex_ to be held. An entry with another signal belongs to a newer attempt and stays.
void FileUploadServer::forgetPendingLocked(const std::string& id,
                                           const std::shared_ptr<Channel<bool>>& signal) {
    // An answered upload sent again waits under the same id with a signal of its own.
    auto waiting = pending_.find(id);
    if (waiting == pending_.end() || waiting->second != signal) return;
    pending_.erase(waiting);
    tickets_->setPending(id, false);
}

// ---- Hand-over --------------------------------------------------------------------------------

FileUploadDelivery FileUploadServer::receive(const Context& ctx) {
    // Blocks until there is an upload that is still allowed. An upload taken from the channel is
    // either returned or refused here, so it is not silently lost.
    while (true) {
        if (ctx.done()) throw ContextEndedError(ctx.err());
        Received<FileUploadDelivery> received = deliveries_.receive(ctx);
        if (received.status == ChannelStatus::closed) {
            throw FileUploadError(uploadCodeUnavailable, errFileUploadUnavailable);
        }
        if (!received.ok()) throw ContextEndedError(ctx.err());
        FileUploadDelivery delivery = std::move(*received.value);
        // The permission may have gone while the upload waited in the channel, and a caller whose
        // context has ended can no longer handle it.
        if (uploadAllowed_ && uploadAllowed_(delivery.controllerID, delivery.manifest.kind) &&
            !ctx.done()) {
            return delivery;
        }
        FileUploadResult refusal;
        refusal.error = std::string(errUploadHandoffCanceled);
        try {
            // Refused as retryable, so the phone may send it again. A failure, for example because
            // the upload no longer waits, is logged and the loop goes on.
            complete(delivery.id, refusal, true);
        } catch (const std::exception& error) {
            uploadLogger.info("upload {} could not be refused: {}", delivery.id, error.what());
        }
    }
}

// Stores the consumer's answer and wakes whoever waits for it. The same answer given twice is
// accepted quietly, a different one is a conflict, and an upload that no longer waits is reported
// as expired.
void FileUploadServer::complete(const std::string& id, const FileUploadResult& result,
                                bool retryable) {
    std::shared_ptr<UploadTicket> ticket;
    try {
        ticket = tickets_->load(id);
    } catch (const std::exception&) {
        throw FileUploadError(uploadCodeExpired, errUploadNoLongerWaiting);
    }
    // Takes the server's lock first and then the ticket's. Code that needs both must keep this
    // order, or two tasks could block each other.
    std::unique_lock lock(mutex_);
    std::unique_lock ticketLock(ticket->mutex);
    UploadTicketRecord& record = ticket->record;
    if (ticket->retired) throw FileUploadError(uploadCodeExpired, errUploadNoLongerWaiting);
    if (record.result) {
        if (sameResult(*record.result, result)) return;
        throw FileUploadError(uploadCodeConflict, errUploadDifferentResult);
    }
    auto waiting = pending_.find(id);
    if (waiting == pending_.end())
        throw FileUploadError(uploadCodeExpired, errUploadNoLongerWaiting);
    const std::shared_ptr<Channel<bool>> signal = waiting->second;
    record.result = result;
    // An accepted upload is never marked as retryable, whatever the caller passed.
    record.retryableRejected = retryable && !result.accepted;
    // Saved before anyone is woken, so a phone is not told an answer that the disk does not hold.
    // If saving fails the answer is taken back and the upload goes on waiting.
    try {
        tickets_->save(*ticket);
    } catch (...) {
        record.result.reset();
        record.retryableRejected = false;
        throw;
    }
    tickets_->releaseReservation(*ticket);
    ticketLock.unlock();
    // Answered, the upload no longer waits: from the moment its result can be read, a phone that
    // read a refusal may send it again.
    forgetPendingLocked(id, signal);
    lock.unlock();
    // Done without the locks and before the signal, so the waiting request wakes when the result
    // is stored and the body has been dealt with.
    tickets_->removeBody(*ticket);
    (void)signal->trySend(true);
}

}  // namespace corvane::transport
