#include "corvane/platform/local_ipc.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/sentences.hpp"
#include "corvane/platform/socket_folders.hpp"
#include "corvane/platform/sync.hpp"

namespace corvane::local_ipc {

namespace {

using Socket = asio::local::stream_protocol::socket;

// Wipes a text that held secret bytes before it is released.
struct WipedText {
    std::string text;
    ~WipedText() { secureZero(text.data(), text.size()); }
};

[[noreturn]] void throwMalformed(const char* what) {
    throw IpcError(IpcErrorKind::malformedFrame, what);
}

std::uint32_t readBigEndian(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

SecureBuffer textBuffer(std::string_view text) {
    return SecureBuffer(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void checkPathFits(const std::filesystem::path& path) {
    if (path.native().size() >= sizeof(sockaddr_un::sun_path))
        throw IpcError(IpcErrorKind::pathTooLong,
                       platform::sentences::socketPathTooLong(path.string()));
}

// The resolved executable of process `pid`, or empty. The kernel gives the path of the file the
// process runs, its links already resolved, in one read of the link; a file removed since it
// started reads as empty.
std::filesystem::path executableOf(pid_t pid) {
    const std::string link = fmt::format("/proc/{}/exe", pid);
    char resolved[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), resolved, sizeof resolved);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof resolved) return {};
    const std::string_view path(resolved, static_cast<std::size_t>(length));
    if (path.front() != '/' || path.ends_with(" (deleted)")) return {};
    return std::filesystem::path(path);
}

// The least and the most a piece of a frame being read holds.
constexpr std::size_t frameReadStepBytes = 64 * 1024;
constexpr std::size_t framePieceBytes = 1024 * 1024;

// Bytes that wait to be read on `socket`.
std::size_t bytesWaiting(Socket& socket) {
    int count = 0;
    if (::ioctl(socket.native_handle(), FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

}  // namespace

// Memory shared by requests still arriving, counted in the bytes their buffers hold: a request
// waits for room before its buffer grows past the limit, unless nothing else is held.
class RequestMemory {
  public:
    explicit RequestMemory(std::size_t limit);
    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    // Takes `bytes`, waiting until they fit; cancellation makes it throw operation_aborted.
    asio::awaitable<void> take(std::size_t bytes);
    void give(std::size_t bytes);
    std::size_t held() const;

  private:
    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t held_ = 0;
    std::vector<Gate<bool>> waiting_;  // completed at each give, when the waiters try again
};

RequestMemory::RequestMemory(std::size_t limit) : limit_(limit) {}

asio::awaitable<void> RequestMemory::take(std::size_t bytes) {
    for (;;) {
        Gate<bool> freed;
        {
            std::lock_guard lock(mutex_);
            // A request larger than the whole limit still goes ahead once it is alone.
            if (held_ == 0 || held_ + bytes <= limit_) {
                held_ += bytes;
                co_return;
            }
            waiting_.push_back(freed);
        }
        co_await awaitGate(freed);
    }
}

void RequestMemory::give(std::size_t bytes) {
    std::vector<Gate<bool>> woken;
    {
        std::lock_guard lock(mutex_);
        held_ -= std::min(bytes, held_);
        woken.swap(waiting_);
    }
    // Every waiter tries again: which of them fit depends on what each asks for.
    for (const Gate<bool>& gate : woken)
        gate.complete(true);
}

std::size_t RequestMemory::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

namespace {

// What one frame being read holds of a RequestMemory, given back however the read ends.
struct HeldMemory {
    RequestMemory* memory;
    std::size_t bytes = 0;
    ~HeldMemory() {
        if (memory != nullptr && bytes > 0) memory->give(bytes);
    }
};

// Reads one whole frame's payload from `socket`. The payload is read into pieces taken as its
// bytes arrive, each the size of what waits to be read (at least a step, at most a piece's
// most), so a peer that only names a length costs nothing until it sends the bytes, no piece is
// copied while the frame arrives, and what is held is never much more than what arrived; the
// pieces are joined once the frame is whole. With `memory`, the pieces are counted there until
// then, and the read waits for room before it takes another.
asio::awaitable<SecureBuffer> readFrame(Socket& socket, RequestMemory* memory) {
    std::array<std::uint8_t, frameHeaderBytes> header{};
    std::error_code error;
    co_await asio::async_read(socket, asio::buffer(header),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        if (error == asio::error::operation_aborted) throw std::system_error(error);
        throw IpcError(IpcErrorKind::unreachable, "The connection ended before a frame.");
    }
    const std::uint32_t length = readBigEndian(header.data());
    if (length > maxFrameBytes)
        throw IpcError(IpcErrorKind::frameTooLarge, "A frame is larger than allowed.");
    HeldMemory held{memory};
    std::vector<SecureBuffer> pieces;
    std::size_t received = 0;
    std::size_t filled = 0;  // of the last piece
    while (received < length) {
        if (pieces.empty() || filled == pieces.back().size()) {
            co_await socket.async_wait(Socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                if (error == asio::error::operation_aborted) throw std::system_error(error);
                throw IpcError(IpcErrorKind::unreachable, "The connection ended inside a frame.");
            }
            const std::size_t size = std::min<std::size_t>(
                length - received,
                std::clamp(bytesWaiting(socket), frameReadStepBytes, framePieceBytes));
            if (memory != nullptr) {
                co_await memory->take(size);
                held.bytes += size;
            }
            pieces.emplace_back(size);
            filled = 0;
        }
        SecureBuffer& piece = pieces.back();
        const std::size_t read = co_await socket.async_read_some(
            asio::buffer(piece.data() + filled, piece.size() - filled),
            asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (error == asio::error::operation_aborted) throw std::system_error(error);
            throw IpcError(IpcErrorKind::unreachable, "The connection ended inside a frame.");
        }
        filled += read;
        received += read;
    }
    if (pieces.size() == 1) co_return std::move(pieces.front());
    SecureBuffer payload(length);
    std::size_t at = 0;
    for (SecureBuffer& piece : pieces) {
        std::memcpy(payload.data() + at, piece.data(), piece.size());
        at += piece.size();
        piece = SecureBuffer();
    }
    co_return payload;
}

asio::awaitable<void> writeFrame(Socket& socket, ByteView payload) {
    SecureBuffer frame = encodeFrame(payload);
    std::error_code error;
    co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        if (error == asio::error::operation_aborted) throw std::system_error(error);
        throw IpcError(IpcErrorKind::unreachable, "The connection broke while sending a frame.");
    }
}

}  // namespace

std::optional<Peer> checkedPeer(int fd, const PeerFilter& accept) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return std::nullopt;
    if (credentials.uid != ::getuid()) return std::nullopt;
    Peer peer{credentials.pid, credentials.uid, executableOf(credentials.pid)};
    if (peer.executable.empty() || !accept || !accept(peer)) return std::nullopt;
    return peer;
}

IpcError::IpcError(IpcErrorKind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

std::filesystem::path controlSocketPath() {
    return files::runtimeSocketPath(controlSocketName);
}

std::filesystem::path servedControlSocketPath() {
    return files::servedSocketPath(controlSocketName);
}

// ---- Frames --------------------------------------------------------------------------------

SecureBuffer encodeFrame(ByteView payload) {
    if (payload.size() > maxFrameBytes)
        throw IpcError(IpcErrorKind::frameTooLarge, "A frame is larger than allowed.");
    SecureBuffer frame(frameHeaderBytes + payload.size());
    const auto length = static_cast<std::uint32_t>(payload.size());
    frame.data()[0] = static_cast<std::uint8_t>(length >> 24);
    frame.data()[1] = static_cast<std::uint8_t>(length >> 16);
    frame.data()[2] = static_cast<std::uint8_t>(length >> 8);
    frame.data()[3] = static_cast<std::uint8_t>(length);
    if (!payload.empty())
        std::memcpy(frame.data() + frameHeaderBytes, payload.data(), payload.size());
    return frame;
}

void FrameDecoder::feed(ByteView bytes) {
    if (failed_) throw IpcError(IpcErrorKind::frameTooLarge, "A frame is larger than allowed.");
    // Whole frames already taken are dropped first, so the buffer holds only what is pending.
    if (consumed_ > 0) {
        std::memmove(buffered_.data(), buffered_.data() + consumed_, size_ - consumed_);
        size_ -= consumed_;
        secureZero(buffered_.data() + size_, consumed_);
        consumed_ = 0;
    }
    if (size_ + bytes.size() > buffered_.size()) {
        SecureBuffer larger(std::max(size_ + bytes.size(), 2 * buffered_.size()));
        if (size_ > 0) std::memcpy(larger.data(), buffered_.data(), size_);
        buffered_ = std::move(larger);
    }
    if (!bytes.empty()) std::memcpy(buffered_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    if (size_ >= frameHeaderBytes && readBigEndian(buffered_.data()) > maxFrameBytes) {
        failed_ = true;
        buffered_.clear();
        size_ = 0;
        throw IpcError(IpcErrorKind::frameTooLarge, "A frame is larger than allowed.");
    }
}

std::optional<SecureBuffer> FrameDecoder::next() {
    const ByteView rest = buffered_.view().subspan(consumed_, size_ - consumed_);
    if (failed_ || rest.size() < frameHeaderBytes) return std::nullopt;
    const std::uint32_t length = readBigEndian(rest.data());
    if (length > maxFrameBytes) {
        failed_ = true;
        throw IpcError(IpcErrorKind::frameTooLarge, "A frame is larger than allowed.");
    }
    if (rest.size() - frameHeaderBytes < length) return std::nullopt;
    SecureBuffer payload(rest.subspan(frameHeaderBytes, length));
    consumed_ += frameHeaderBytes + length;
    return payload;
}

// ---- Messages ------------------------------------------------------------------------------

ArgumentKind kindOf(const Argument& argument) {
    switch (argument.index()) {
        case 0:
            return ArgumentKind::flag;
        case 1:
            return ArgumentKind::text;
        default:
            return ArgumentKind::bytes;
    }
}

SecureBuffer encodeRequest(const Request& request) {
    WipedText out;
    json::Writer writer(out.text);
    writer.beginObject();
    writer.key("selector");
    writer.string(request.selector);
    writer.key("arguments");
    writer.beginArray();
    for (const Argument& argument : request.arguments) {
        if (const bool* flag = std::get_if<bool>(&argument))
            writer.boolean(*flag);
        else if (const std::string* text = std::get_if<std::string>(&argument))
            writer.string(*text);
        else
            writer.bytes(std::get<SecureBuffer>(argument).view());
    }
    writer.endArray();
    writer.endObject();
    return textBuffer(out.text);
}

Request decodeRequest(ByteView payload, const SignatureLookup& signatures) {
    try {
        json::Reader reader(asText(payload), json::ParseOptions{8, true});
        Request request;
        std::optional<std::vector<ArgumentKind>> signature;
        bool sawSelector = false;
        bool sawArguments = false;
        reader.beginObject();
        std::string_view key;
        while (reader.nextMember(key)) {
            if (key == "selector") {
                request.selector = std::string(reader.readString());
                sawSelector = true;
                if (signatures) signature = signatures(request.selector);
                if (!signature) throwMalformed("The request names an unknown selector.");
            } else if (key == "arguments") {
                // The selector comes first, so that each argument is read as its kind.
                if (!sawSelector) throwMalformed("The request's arguments precede its selector.");
                sawArguments = true;
                reader.beginArray();
                while (reader.nextElement()) {
                    if (request.arguments.size() >= signature->size())
                        throwMalformed("The request has too many arguments.");
                    switch ((*signature)[request.arguments.size()]) {
                        case ArgumentKind::flag:
                            request.arguments.emplace_back(reader.readBool());
                            break;
                        case ArgumentKind::text:
                            request.arguments.emplace_back(std::string(reader.readString()));
                            break;
                        case ArgumentKind::bytes: {
                            std::optional<Bytes> bytes = base64Decode(reader.readString());
                            if (!bytes) throwMalformed("A bytes argument is not base64.");
                            request.arguments.emplace_back(SecureBuffer(*bytes));
                            secureZero(bytes->data(), bytes->size());
                            break;
                        }
                    }
                }
            } else {
                reader.skip();
            }
        }
        reader.finish();
        if (!sawSelector || !sawArguments) throwMalformed("The request lacks a member.");
        if (request.arguments.size() != signature->size())
            throwMalformed("The request has too few arguments.");
        return request;
    } catch (const json::DecodeError&) {
        throwMalformed("The request is not the expected JSON object.");
    }
}

SecureBuffer encodeResponse(const Response& response) {
    WipedText out;
    json::Writer writer(out.text);
    writer.beginObject();
    if (response.data) {
        writer.key("data");
        writer.string(*response.data);
    }
    if (response.error) {
        writer.key("error");
        writer.string(*response.error);
    }
    writer.endObject();
    return textBuffer(out.text);
}

Response decodeResponse(ByteView payload) {
    try {
        json::Reader reader(asText(payload), json::ParseOptions{8, true});
        Response response;
        reader.beginObject();
        std::string_view key;
        while (reader.nextMember(key)) {
            std::optional<std::string>* target = key == "data"    ? &response.data
                                                 : key == "error" ? &response.error
                                                                  : nullptr;
            if (target == nullptr) {
                reader.skip();
            } else if (reader.peek() == json::Reader::Token::null) {
                reader.readNull();
            } else {
                *target = std::string(reader.readString());
            }
        }
        reader.finish();
        return response;
    } catch (const json::DecodeError&) {
        throwMalformed("The response is not the expected JSON object.");
    }
}

// ---- Peers ---------------------------------------------------------------------------------

PeerFilter acceptExecutables(std::vector<std::filesystem::path> paths) {
    std::vector<std::filesystem::path> resolved;
    for (const auto& path : paths) {
        std::error_code error;
        auto canonical = std::filesystem::canonical(path, error);
        if (!error) resolved.push_back(std::move(canonical));
    }
    return acceptResolvedExecutables(std::move(resolved));
}

PeerFilter acceptResolvedExecutables(std::vector<std::filesystem::path> resolved) {
    return [resolved = std::move(resolved)](const Peer& peer) {
        for (const auto& path : resolved)
            if (path == peer.executable) return true;
        return false;
    };
}

// ---- Client --------------------------------------------------------------------------------

asio::awaitable<SecureBuffer> exchange(std::filesystem::path path, PeerFilter accept,
                                       SecureBuffer request) {
    checkPathFits(path);
    Socket socket(co_await asio::this_coro::executor);
    std::error_code error;
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()),
                                  asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        if (error == asio::error::operation_aborted) throw std::system_error(error);
        throw IpcError(IpcErrorKind::unreachable, std::string(platform::sentences::nothingAnswers));
    }
    if (!checkedPeer(socket.native_handle(), accept))
        throw IpcError(IpcErrorKind::peerRefused,
                       std::string(platform::sentences::peerNotAccepted));
    try {
        co_await writeFrame(socket, request.view());
    } catch (const IpcError&) {
        // A listener with no place for this connection answers busy and closes, perhaps before
        // the request is written: its answer is still there to read.
    }
    co_return co_await readFrame(socket, nullptr);
}

// ---- Server --------------------------------------------------------------------------------

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(const asio::any_io_executor& executor, std::filesystem::path socketPath,
          PeerFilter acceptPeer, RequestHandler handleRequest, ServerLimits serverLimits)
        : acceptor(executor),
          path(std::move(socketPath)),
          accept(std::move(acceptPeer)),
          handler(std::move(handleRequest)),
          limits(serverLimits) {}

    asio::local::stream_protocol::acceptor acceptor;
    std::filesystem::path path;
    PeerFilter accept;
    RequestHandler handler;
    ServerLimits limits;
    RequestMemory requestMemory{limits.maxPendingRequestBytes};
    // The one frame a connection past a limit gets, when the limits give a sentence for it.
    SecureBuffer busyFrame =
        limits.busyError ? encodeFrame(encodeResponse({std::nullopt, *limits.busyError}).view())
                         : SecureBuffer();
    std::atomic<std::size_t> open{0};
    std::mutex admissionMutex;                   // guards the two counts below
    std::condition_variable allServed;           // told when `open` falls to 0
    std::size_t openUnreserved = 0;              // connections of peers without the reserve
    std::map<pid_t, std::size_t> openByProcess;  // connections of each peer process
    ino_t inode = 0;
    dev_t device = 0;
    bool closed = false;

    // Takes a place for one more connection of `peer`, or refuses it; `reserved` tells which
    // share it counts against.
    bool admit(const Peer& peer, bool reserved) {
        std::lock_guard lock(admissionMutex);
        const std::size_t unreservedLimit =
            limits.maxConnections - std::min(limits.reservedConnections, limits.maxConnections);
        std::size_t& ofProcess = openByProcess[peer.pid];
        if (open.load() >= limits.maxConnections || ofProcess >= limits.maxPerProcess ||
            (!reserved && openUnreserved >= unreservedLimit)) {
            if (ofProcess == 0) openByProcess.erase(peer.pid);
            return false;
        }
        ++ofProcess;
        if (!reserved) ++openUnreserved;
        open.fetch_add(1);
        return true;
    }

    void release(const Peer& peer, bool reserved) {
        std::lock_guard lock(admissionMutex);
        if (auto entry = openByProcess.find(peer.pid);
            entry != openByProcess.end() && --entry->second == 0)
            openByProcess.erase(entry);
        if (!reserved) --openUnreserved;
        if (open.fetch_sub(1) == 1) allServed.notify_all();
    }

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        for (;;) {
            std::error_code error;
            Socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;  // a connection that broke before it was accepted
            }
            // A refused peer is closed without a byte as the socket goes, and one past a limit
            // after the busy answer.
            std::optional<Peer> peer = checkedPeer(socket.native_handle(), accept);
            if (!peer) continue;
            const bool reserved = limits.reservedFor && limits.reservedFor(*peer);
            if (!admit(*peer, reserved)) {
                sendBusyFrame(socket);
                continue;
            }
            asio::co_spawn(acceptor.get_executor(),
                           serve(self, std::move(socket), std::move(*peer), reserved),
                           asio::detached);
        }
    }

    // Puts the busy answer into a new connection's socket buffer, which has room for it: the
    // accept loop never waits on a peer.
    void sendBusyFrame(Socket& socket) const {
        if (busyFrame.empty()) return;
        [[maybe_unused]] const ssize_t sent = ::send(socket.native_handle(), busyFrame.data(),
                                                     busyFrame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> self, Socket socket, Peer peer,
                                       bool reserved) {
        struct Release {
            State& state;
            const Peer& peer;
            bool reserved;
            ~Release() { state.release(peer, reserved); }
        } release{*self, peer, reserved};
        try {
            SecureBuffer request =
                co_await withTimeout(readFrame(socket, reserved ? nullptr : &self->requestMemory),
                                     self->limits.requestTime);
            SecureBuffer response = co_await self->handler(peer, std::move(request));
            co_await writeFrame(socket, response.view());
        } catch (const std::exception&) {
            // A peer that sent too little, too much or broke off gets nothing further.
        }
    }

    void removeSocketFile() {
        struct stat status {};
        if (inode != 0 && ::lstat(path.c_str(), &status) == 0 && status.st_ino == inode &&
            status.st_dev == device)
            ::unlink(path.c_str());
        inode = 0;
    }
};

namespace {

// Clears the way for a new socket at `path`: nothing there, or a stale socket of this user
// that refuses connections (removed). Anything else is refused.
void clearStaleSocket(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw IpcError(IpcErrorKind::notOurSocket,
                       platform::sentences::socketPathUnexaminable(path.string()));
    }
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::getuid())
        throw IpcError(IpcErrorKind::notOurSocket,
                       platform::sentences::socketPathTakenByOther(path.string()));
    files::FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        throw IpcError(IpcErrorKind::alreadyServed,
                       platform::sentences::socketAlreadyServed(path.string()));
    if (errno != ECONNREFUSED)
        throw IpcError(IpcErrorKind::notOurSocket,
                       platform::sentences::socketUnprobeable(path.string()));
    ::unlink(path.c_str());
}

}  // namespace

std::unique_ptr<Server> Server::listen(const asio::any_io_executor& executor,
                                       const std::filesystem::path& path, PeerFilter accept,
                                       RequestHandler handler, ServerLimits limits) {
    checkPathFits(path);
    files::trustSocketFolder(path.parent_path());
    clearStaleSocket(path);
    auto state =
        std::make_shared<State>(executor, path, std::move(accept), std::move(handler), limits);
    using Protocol = asio::local::stream_protocol;
    state->acceptor.open(Protocol());
    // The folder is this user's alone (0700), so the socket is never reachable by others in the
    // moment between bind and chmod.
    state->acceptor.bind(Protocol::endpoint(path.native()));
    if (::chmod(path.c_str(), 0600) != 0) {
        ::unlink(path.c_str());
        throw IpcError(IpcErrorKind::notOurSocket,
                       std::string(platform::sentences::socketModeNotSet));
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        state->inode = status.st_ino;
        state->device = status.st_dev;
    }
    state->acceptor.listen();
    asio::co_spawn(executor, state->acceptLoop(), asio::detached);
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
    close();
}

void Server::close() {
    if (state_->closed) return;
    state_->closed = true;
    // Closing on the acceptor's executor keeps it off a thread that may be accepting.
    asio::post(state_->acceptor.get_executor(), [state = state_] {
        std::error_code ignored;
        state->acceptor.close(ignored);
    });
    state_->removeSocketFile();
}

bool Server::waitForConnections(std::chrono::nanoseconds limit) {
    std::unique_lock lock(state_->admissionMutex);
    return state_->allServed.wait_for(lock, limit, [this] { return state_->open.load() == 0; });
}

const std::filesystem::path& Server::path() const noexcept {
    return state_->path;
}

std::size_t Server::openConnections() const noexcept {
    return state_->open.load();
}

std::size_t Server::pendingRequestBytes() const {
    return state_->requestMemory.held();
}

}  // namespace corvane::local_ipc
