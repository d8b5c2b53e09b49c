// The HTTPS server that receives resumable upload bodies beside the session port: TCP on the
// session's port number, TLS 1.3 with the host certificate, one gzip body per grant at "/uploads/"
// plus the upload id. A complete body is checked, unpacked and handed to the host application
// (receive), whose answer (complete) becomes the reply to the phone's final request.
//
// Lock order: the server's lock, then the ticket store's, then a ticket's, then the quota lock or
// the session server's lock (uploadAllowed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/upload_records.hpp"
#include "corvane/transport/upload_tickets.hpp"

namespace corvane::https {
class ByteStream;
class HttpServerConnection;
class SocketListener;
struct HttpHeader;
struct HttpRequest;
using HttpHeaders = std::vector<HttpHeader>;
class TlsServerCredentials;
}  // namespace corvane::https

namespace corvane::transport {

inline constexpr std::size_t maximumUploadConnections = 16;
inline constexpr std::size_t maximumUploadConnectionsPerHost = 4;
inline constexpr std::size_t uploadReceiveSlots = 2;
inline constexpr std::size_t uploadReadBufferBytes = 262144;
inline constexpr std::chrono::seconds uploadHandshakeTimeout{10};
inline constexpr std::chrono::seconds uploadHeadTimeout{10};
inline constexpr std::chrono::seconds uploadIdleTimeout{30};
inline constexpr std::chrono::seconds uploadBodyReadTimeout{30};
inline constexpr std::chrono::minutes uploadRequestTimeout{30};
inline constexpr std::size_t maximumUploadHeadBytes = 16384;
inline constexpr std::chrono::seconds minimumHandoffTimeout{120};
inline constexpr std::chrono::seconds maximumHandoffTimeout{1800};

// How long a complete body waits for the host application: one second per 2 MiB of gzip body,
// from 120 s to 1,800 s.
std::chrono::seconds uploadHandoffTimeout(std::int64_t gzipBytes);

// The failures of unpacking; they stay inside the host (the phone sees 422).
inline constexpr std::string_view errUploadCompressedChecksum = "compressed checksum mismatch";
inline constexpr std::string_view errUploadFileChecksum = "file checksum mismatch";
inline constexpr std::string_view errUploadExtraGzipData = "extra or invalid gzip data";
inline constexpr std::string_view errUploadInvalidGzip = "invalid gzip data";

// Checks the complete "body.gz" in `folder` against the manifest (size and digest, then every
// gzip member's CRC and length) and writes each manifest file to "file-0", "file-1", … there.
// Returns their paths in manifest order. Throws Error with one of the sentences above (or the
// decompressor's for a bad gzip header), having deleted every file it created.
std::vector<std::filesystem::path> unpackUploadBody(const std::filesystem::path& folder,
                                                    const FileUploadManifest& manifest);

struct FileUploadServerOptions {
    std::filesystem::path root;  // the upload folder, created 0700 with its parents
    std::uint16_t port = 0;      // the session's UDP port: the TCP port taken (0 in tests: any)
    bool ipv4Only = false;       // listen on IPv4 alone, as the session port does
    Bytes certificate;           // the host certificate, DER
    SecureBuffer privateKey;     // its Ed25519 PKCS#8 key; zeroed by start
    std::function<bool(std::string_view controllerID, std::string_view kind)> uploadAllowed;
    // Whether the owner of a remote file transfer may still move its body.
    std::function<bool(std::string_view owner)> filesAllowed;
    // Replacements of the storage measurements, for tests (UploadTicketStoreOptions).
    std::optional<std::uint64_t> quota;
    std::function<std::optional<std::uint64_t>()> freeBytes;
    // Called once a request has written an upload's result to the phone, before it ends: for
    // tests that send the upload again at that moment.
    std::function<void(std::string_view id)> resultReplied;
};

class FileUploadServer {
  public:
    // Creates the folder, listens, rebuilds the tickets from disk and starts serving on `tasks`
    // (which must outlive the server). Throws Error "file upload directory unavailable: …" or
    // "file upload listener could not start: …".
    static std::unique_ptr<FileUploadServer> start(FileUploadServerOptions options,
                                                   const Clock& clock, ElasticThreadPool& tasks);
    ~FileUploadServer();  // closes
    FileUploadServer(const FileUploadServer&) = delete;
    FileUploadServer& operator=(const FileUploadServer&) = delete;

    // Stops once: the sweeper, every waiting receive ("file upload unavailable"), every waiter
    // in the background, the listeners and every open connection.
    void close();

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }
    UploadTicketStore& tickets() { return *tickets_; }

    // The next verified upload, taken hand to hand. Throws FileUploadError "file upload
    // unavailable" once the server closes, ContextEndedError when ctx ends.
    FileUploadDelivery receive(const Context& ctx);
    // The host application's verdict on a handed-off upload. Throws FileUploadError "upload no
    // longer waiting" (expired), "upload has a different result" (conflict), or the save failure.
    void complete(const std::string& id, const FileUploadResult& result, bool retryable);

    // Hand-offs waiting for their answer (for tests that time them).
    std::size_t waitingHandoffs() const;
    // Connections admitted and not yet ended (for tests of admission).
    std::size_t openConnections() const;

    // ---- Remote file transfers ("/files/" plus the command's id) ----------------------------
    struct RemoteFileTransfer {
        std::string owner;
        std::string id;
        std::string path;  // the host file the body is read from or written to
        std::string sha256;
        std::int64_t bytes = 0;
        bool upload = false;
    };
    // The bearer token of the transfer: the live ticket of the same owner, id, path and
    // direction when one serves the same digest and size, else a new ticket (30 minutes). Drops
    // expired tickets first. Throws Error errTooManyFileTransfers when 512 tickets live.
    std::string grantRemoteFile(const RemoteFileTransfer& transfer);
    // Ends the owner's upload tickets of that id: the save was committed.
    void endRemoteFileUploads(std::string_view owner, std::string_view id);
    const Bytes& certificate() const { return certificate_; }

  private:
    struct Connection;
    struct Exchange;

    FileUploadServer(const FileUploadServerOptions& options, const Clock& clock,
                     ElasticThreadPool& tasks);
    void acceptLoop(std::size_t listener);
    // Admits a connection from `key` when its slot is free, or when the only slots are held and
    // the longest-idle connection can make room.
    bool admit(const std::string& key);
    // Ends the connection that has waited longest between requests (a request being answered,
    // its body above all, is never cut off) and frees its slot; false when none waits.
    bool evictLongestIdle();
    void serveConnection(std::shared_ptr<Connection> connection);
    // Answers one request; false when the connection must close after it.
    bool handleRequest(https::HttpServerConnection& http, const https::HttpRequest& request,
                       const Context& ctx);
    void receiveBody(Exchange& exchange);
    void finish(Exchange& exchange);
    void awaitConsumer(const std::string& id, std::shared_ptr<Channel<bool>> signal,
                       std::vector<std::filesystem::path> paths, MonotonicTime until);
    // Drops the waiting entry of `id` when it is still the one `signal` answers.
    void forgetPending(const std::string& id, const std::shared_ptr<Channel<bool>>& signal);
    void forgetPendingLocked(const std::string& id, const std::shared_ptr<Channel<bool>>& signal);
    bool allowed(const UploadTicket& ticket) const;
    struct RemoteFileTicket;
    // Answers one "/files/" request; false when the connection must close after it.
    bool serveRemoteFile(https::HttpServerConnection& http, const https::HttpRequest& request,
                         std::string_view path, const Context& ctx);
    bool serveFileUpload(https::HttpServerConnection& http, const https::HttpRequest& request,
                         RemoteFileTicket& ticket, https::HttpHeaders& headers, const Context& ctx);
    bool serveFileDownload(https::HttpServerConnection& http, const https::HttpRequest& request,
                           RemoteFileTicket& ticket, https::HttpHeaders& headers,
                           const Context& ctx);

    const Clock& clock_;
    ElasticThreadPool& tasks_;
    const std::filesystem::path root_;
    std::uint16_t port_ = 0;
    std::function<bool(std::string_view, std::string_view)> uploadAllowed_;
    std::function<bool(std::string_view)> filesAllowed_;
    std::function<void(std::string_view)> resultReplied_;
    Bytes certificate_;
    std::shared_ptr<https::TlsServerCredentials> credentials_;
    std::vector<std::unique_ptr<https::SocketListener>> listeners_;
    std::unique_ptr<UploadTicketStore> tickets_;
    ConnectionLimiter limiter_{maximumUploadConnections, maximumUploadConnectionsPerHost};
    std::atomic<std::size_t> activeBodies_{0};
    Channel<FileUploadDelivery> deliveries_{0};
    ContextAndCancel done_;  // ends when the server closes
    Once closeOnce_;
    WaitGroup running_;  // accept loops, connections and background waiters

    mutable std::mutex mutex_;  // guards pending_, connections_ (with their idle state)
    std::map<std::string, std::shared_ptr<Channel<bool>>, std::less<>> pending_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::uint64_t idleOrder_ = 0;  // counts the moments connections became idle
    // Remote file tickets by token, also under mutex_.
    std::map<std::string, std::shared_ptr<RemoteFileTicket>, std::less<>> fileTickets_;
};

}  // namespace corvane::transport
