// The feed socket: each connection of a same-user peer is a client of the feed device until it
// closes. Requests run on the serving thread; a feed thread plays every running client's ring
// into the feed, in 512-frame periods ahead of the shared clock.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "audio_host.hpp"
#include "corvane/microphone/feed.hpp"
#include "corvane/microphone/feed_request.hpp"
#include "corvane/microphone/value.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"

namespace corvane::microphone {

namespace {

const log::Logger feedLog("net.halberk.corvane.microphone", "feed");

constexpr std::uint32_t periodFrames = 512;
// The feed is written this far ahead of the clock; a thread that wakes late catches up from
// where it stopped, as long as it is not behind the clock itself.
constexpr std::uint64_t leadFrames = 2048;
// A client placed against the clock starts at least this far ahead. It is placed again once its
// lead falls below half of this, 512 frames.
constexpr std::uint64_t minimumLeadFrames = 1024;
// The feed thread's real-time priority: below PipeWire's data threads (88 unless configured
// otherwise), above every thread that is not real-time.
constexpr int feedThreadPriority = 80;
// How long a producer's stop waits for the feed thread to take what is left in its ring: the
// ring holds a third of a second, taken at the clock's pace.
constexpr auto ringTakenLimit = std::chrono::milliseconds(500);

using Json = nlohmann::ordered_json;

}  // namespace

// One connection and what belongs to it, used by both the serving thread and the feed thread.
// There is no destructor to unmap the ring: FeedServer::close does that, so a client has to leave
// the list through there.
struct FeedServer::Client {
    files::FileDescriptor socket;
    std::uint32_t clientID = 0;
    pid_t pid = 0;
    local_ipc::FrameDecoder decoder;
    // The ring, once asked for: the host's mapping and the memfd it was sent as.
    void* ring = nullptr;
    files::FileDescriptor ringFile;
    // Feed state; under clientsMutex_.
    bool ioRunning = false;
    // Cleared by startIO, so that the feed thread places the client against the clock again before
    // it plays anything.
    bool positioned = false;
    // The timeline frame at which this client's next period is written.
    std::uint64_t position = 0;
    // Running count of frames taken from the ring; it is reduced modulo the ring's length only
    // when a slot is addressed. The header gets a copy, which the host never reads back, so
    // nothing a client writes there can move this index.
    std::uint64_t readIndex = 0;

    // Valid only while `ring` is set; callers check that first.
    FeedRingHeader* header() const { return static_cast<FeedRingHeader*>(ring); }
    float* samples() const {
        return reinterpret_cast<float*>(static_cast<char*>(ring) + feedRingHeaderBytes);
    }
};

namespace {

// Sends one frame, with `descriptor` attached when it is not -1. False when the peer is gone.
bool sendFrame(int socket, const Json& message, int descriptor = -1) {
    const std::string text = message.dump();
    const SecureBuffer frame = local_ipc::encodeFrame(
        ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::size_t sent = 0;
    // A stream socket may take only part of the frame, so the loop goes on from `sent` until all
    // of it is out.
    while (sent < frame.size()) {
        iovec part{const_cast<std::uint8_t*>(frame.data()) + sent, frame.size() - sent};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
        // The descriptor goes with the first piece only, or the peer would receive it once per
        // piece. After an interrupted first call `sent` is still 0, so it is attached again.
        if (descriptor >= 0 && sent == 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
        }
        const ssize_t wrote = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A sealed memfd of feedRingBytes, mapped; the mapping in `mapping`.
files::FileDescriptor makeRing(void*& mapping) {
    files::FileDescriptor file(
        ::memfd_create("corvane-microphone-feed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return {};
    // The size is set before the seals, since F_SEAL_GROW would forbid it afterwards. With
    // shrinking sealed, no holder of the descriptor can cut the file short, which would make the
    // host's next access to the mapping end in SIGBUS. F_SEAL_SEAL fixes this set of seals for
    // good.
    if (::ftruncate(file.get(), feedRingBytes) != 0 ||
        ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return {};
    void* mapped =
        ::mmap(nullptr, feedRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) return {};
    // Set only once everything has succeeded, so the caller can tell a failure by the pointer it
    // passed in being unchanged.
    mapping = mapped;
    return file;
}

// The property's data is the handle itself, so its size is that of a pointer. `value` owns what
// the handle points to until the call has returned.
CVXStatus setControl(PlugInDriver& plugIn, pid_t requester, const plist::Value& control) {
    OwnedValue value(makeValue(control));
    CVXValue* handle = value.get();
    const CVXPropertyAddress address{kCVXPropertyProducerControl, kCVXScopeGlobal, kCVXElementMain};
    return plugIn.call().SetPropertyData(plugIn.driver(), kCVXObjectPlugIn, requester, &address, 0,
                                         nullptr, sizeof handle, &handle);
}

Json readDiagnostics(PlugInDriver& plugIn, pid_t requester, CVXStatus& status) {
    const CVXPropertyAddress address{kCVXPropertyDiagnostics, kCVXScopeGlobal, kCVXElementMain};
    CVXValue* handle = nullptr;
    std::uint32_t size = 0;
    status = plugIn.call().GetPropertyData(plugIn.driver(), kCVXObjectPlugIn, requester, &address,
                                           0, nullptr, sizeof handle, &size, &handle);
    Json diagnostics = Json::object();
    // On a failure the caller gets an empty object and finds the reason in `status`.
    if (status != 0 || !handle) return diagnostics;
    // The value the plug-in handed out is owned from here on, whichever way the function ends.
    OwnedValue owned(handle);
    for (const auto& [key, value] : owned.value().asDictionary())
        if (value.fitsInt64()) diagnostics[key] = value.asInt64();
    return diagnostics;
}

// Asks for real-time scheduling of the calling thread, as far as the system allows it: at
// `priority` where the process may, else at the highest its RLIMIT_RTPRIO lets it have. The
// answer is the priority it got, or 0 when it runs as before.
int askForRealTime(int priority) {
    const auto ask = [](int wanted) {
        sched_param parameters{};
        parameters.sched_priority = wanted;
        // Pid 0 means the calling thread. SCHED_RESET_ON_FORK keeps threads and processes started
        // from it out of real-time scheduling.
        return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0;
    };
    if (ask(priority)) return priority;
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return 0;
    // A limit of 20 against a wanted 80 asks for 20. RLIM_INFINITY is the largest rlim_t, so an
    // unlimited process asks for 80 again.
    const int allowed = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, rlim_t(priority)));
    return ask(allowed) ? allowed : 0;
}

}  // namespace

// Claims the path, listens, and only then starts to serve. The feed thread comes last, after every
// step that can throw: a std::thread still joinable when a constructor fails would end the
// process.
FeedServer::FeedServer(PlugInDriver& plugIn, std::filesystem::path path)
    : plugIn_(plugIn), path_(std::move(path)) {
    files::createFolders(path_.parent_path(), {}, 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.native().size() >= sizeof address.sun_path)
        throw std::runtime_error("the feed socket's path is too long");
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size() + 1);
    // A socket left by a host that ended is replaced; one that answers is another host's.
    {
        files::FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A connection that succeeds proves a living listener. A missing path or a refused
        // connection falls through to the check of what stands there.
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            throw std::runtime_error("another audio host serves the feed");
        struct stat status {};
        // lstat looks at the entry itself, so a symbolic link does not pass as a socket. Only a
        // socket owned by this user is removed.
        if (::lstat(path_.c_str(), &status) == 0) {
            if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid())
                throw std::runtime_error("something else stands at the feed socket's path");
            ::unlink(path_.c_str());
        }
    }
    // Non-blocking, because a peer may be gone between poll and accept; accept4 then returns at
    // once instead of holding up the serving thread.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // With this mask the socket has mode 0600 from the moment bind creates it, leaving no gap
    // before a chmod. The mask belongs to the whole process, so it is put back right after.
    const mode_t before = ::umask(0177);
    const int bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(before);
    if (bound != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("the feed socket cannot listen");
    plugIn_.onPropertiesChanged([this](CVXObjectID object, const CVXPropertyAddress& address) {
        broadcast(object, address);
    });
    feeder_ = std::thread([this] { feedLoop(); });
}

// The order matters: the feed thread is joined before any ring is unmapped, and the callback,
// which holds `this`, is removed before the clients go. The list is copied because close takes
// clientsMutex_ itself and erases from clients_.
FeedServer::~FeedServer() {
    stopping_ = true;
    if (feeder_.joinable()) feeder_.join();
    plugIn_.onPropertiesChanged({});
    std::vector<std::shared_ptr<Client>> remaining;
    {
        std::lock_guard lock(clientsMutex_);
        remaining = clients_;
    }
    for (const auto& client : remaining)
        close(client);
    ::close(listener_);
    ::unlink(path_.c_str());
}

void FeedServer::run(int stop) {
    while (true) {
        // The snapshot keeps its clients alive for this round and keeps their order fixed, so
        // current[0] always belongs to watched[2] even when accept or close changes clients_
        // meanwhile. A client accepted in this round is first watched in the next.
        std::vector<std::shared_ptr<Client>> current;
        {
            std::lock_guard lock(clientsMutex_);
            current = clients_;
        }
        std::vector<pollfd> watched{{stop, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& client : current)
            watched.push_back({client->socket.get(), POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the feed socket cannot be watched");
        }
        if (watched[0].revents) return;
        if (watched[1].revents & POLLIN) accept();
        // Any event counts, hang-up and error included: recv in readFrom then reports the end and
        // the client is closed.
        for (std::size_t index = 0; index < current.size(); ++index)
            if (watched[index + 2].revents) readFrom(current[index]);
    }
}

void FeedServer::accept() {
    files::FileDescriptor socket(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel recorded these credentials when the peer connected, so they do not depend on
    // anything the peer sends.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
        feedLog.notice("refused a feed client of another user");
        return;
    }
    {
        // The lock may be dropped after the count: clients are added only here, on the serving
        // thread, so the number cannot grow before the push_back below.
        std::lock_guard lock(clientsMutex_);
        if (clients_.size() >= maxFeedClients) {
            feedLog.notice("refused a feed client: {} are connected", maxFeedClients);
            return;
        }
    }
    auto client = std::make_shared<Client>();
    client->socket = std::move(socket);
    client->clientID = nextClientID_++;
    client->pid = peer.pid;
    const CVXClientInfo info{client->clientID, peer.pid, 1, nullptr};
    // The device learns of the client before the list does, so the feed thread never meets one the
    // plug-in has not accepted. A refusal drops the client, and its socket with it.
    if (plugIn_.call().AddDeviceClient(plugIn_.driver(), kCVXObjectFeed, &info) != 0) return;
    std::lock_guard lock(clientsMutex_);
    clients_.push_back(std::move(client));
}

void FeedServer::readFrom(const std::shared_ptr<Client>& client) {
    std::uint8_t buffer[maxFeedFrameBytes + local_ipc::frameHeaderBytes];
    // The accepted socket itself is blocking, so MSG_DONTWAIT is what keeps a wake-up without data
    // from stalling the other clients.
    const ssize_t got = ::recv(client->socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        close(client);
        return;
    }
    try {
        client->decoder.feed(ByteView(buffer, static_cast<std::size_t>(got)));
        // One read may complete several requests; they are answered in the order they came. What
        // remains of an unfinished frame waits in the decoder for the next read.
        while (std::optional<SecureBuffer> payload = client->decoder.next()) {
            if (payload->size() > maxFeedFrameBytes) throw std::length_error("frame too large");
            handle(*client,
                   std::string(reinterpret_cast<const char*>(payload->data()), payload->size()));
        }
        // A frame that cannot complete within the limit is refused before it is all read.
        if (client->decoder.pendingBytes() > maxFeedFrameBytes + local_ipc::frameHeaderBytes)
            throw std::length_error("frame too large");
    } catch (const std::exception&) {
        feedLog.notice("closed feed client {}: a malformed or oversized request", client->clientID);
        close(client);
    }
}

// Runs one request and sends one reply. A payload that cannot be parsed throws, and readFrom then
// closes the connection without an answer; a request of unknown kind gets an error status and the
// connection stays.
void FeedServer::handle(Client& client, const std::string& payload) {
    const std::optional<FeedRequest> request = parseFeedRequest(payload);
    if (!request) throw std::invalid_argument("no request");
    Json reply{{"status", 0}};
    CVXStatus status = 0;
    switch (request->kind) {
        case FeedRequest::Kind::ring: {
            // The lock keeps the feed thread from looking at `ring` while it is being set. Asking
            // again sends the same memfd, so a client has one ring for its whole connection.
            std::lock_guard lock(clientsMutex_);
            if (!client.ring) client.ringFile = makeRing(client.ring);
            if (client.ring) {
                sendFrame(client.socket.get(), reply, client.ringFile.get());
                return;
            }
            reply["status"] = kCVXUnspecified;
            break;
        }
        case FeedRequest::Kind::startIO: {
            std::lock_guard lock(clientsMutex_);
            // A client that is already running gets success without a second StartIO, and its
            // place on the timeline is kept.
            status = client.ioRunning ? kCVXNoError
                                      : plugIn_.call().StartIO(plugIn_.driver(), kCVXObjectFeed,
                                                               client.clientID);
            if (status == 0 && !client.ioRunning) {
                client.ioRunning = true;
                client.positioned = false;
            }
            reply["status"] = status;
            break;
        }
        case FeedRequest::Kind::stopIO: {
            std::lock_guard lock(clientsMutex_);
            // A stop without a start is answered with an error and never reaches the plug-in. The
            // flag is cleared whatever StopIO returns, so the feed thread leaves the client alone
            // from then on.
            status = client.ioRunning
                         ? plugIn_.call().StopIO(plugIn_.driver(), kCVXObjectFeed, client.clientID)
                         : kCVXIllegalOperation;
            client.ioRunning = false;
            reply["status"] = status;
            break;
        }
        case FeedRequest::Kind::control:
            // Before a "stop" is passed on, the frames still in the ring get time to reach the
            // feed, so the end of the producer's sound is not cut off.
            if (const plist::Value* command = request->control.find("command");
                command && command->isString() && command->asString() == "stop")
                awaitRingTaken(client);
            reply["status"] = setControl(plugIn_, client.pid, request->control);
            break;
        case FeedRequest::Kind::diagnostics: {
            Json diagnostics = readDiagnostics(plugIn_, client.pid, status);
            reply["status"] = status;
            reply["diagnostics"] = std::move(diagnostics);
            break;
        }
        case FeedRequest::Kind::unknown:
            reply["status"] = kCVXUnsupportedOperation;
            break;
    }
    sendFrame(client.socket.get(), reply);
}

// Polls every 2 ms until the ring is empty, for at most ringTakenLimit. The lock is held for each
// look only and not during the sleep, since the feed thread needs it to take the frames waited
// for.
void FeedServer::awaitRingTaken(Client& client) {
    const auto deadline = std::chrono::steady_clock::now() + ringTakenLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(clientsMutex_);
            if (!client.ioRunning || !client.ring) return;
            const std::uint64_t left =
                client.header()->written.load(std::memory_order_acquire) - client.readIndex;
            // Nothing left, or an index the feed thread skips as a whole.
            if (left == 0 || left > feedRingFrames) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void FeedServer::close(const std::shared_ptr<Client>& client) {
    {
        std::lock_guard lock(clientsMutex_);
        auto found = std::find(clients_.begin(), clients_.end(), client);
        // A client that was already removed is left alone, so StopIO, munmap and
        // RemoveDeviceClient happen once per client however often this is called.
        if (found == clients_.end()) return;
        clients_.erase(found);
        // StopIO and munmap happen under the lock that the feed thread holds while it copies, so
        // the mapping cannot disappear in the middle of a period.
        if (client->ioRunning)
            plugIn_.call().StopIO(plugIn_.driver(), kCVXObjectFeed, client->clientID);
        client->ioRunning = false;
        if (client->ring) ::munmap(client->ring, feedRingBytes);
        client->ring = nullptr;
    }
    // The counterpart of AddDeviceClient in accept, with the same ID and pid, made after IO has
    // been stopped.
    const CVXClientInfo info{client->clientID, client->pid, 1, nullptr};
    plugIn_.call().RemoveDeviceClient(plugIn_.driver(), kCVXObjectFeed, &info);
}

void FeedServer::broadcast(CVXObjectID object, const CVXPropertyAddress& address) {
    // Events carry no "status"; that is how the client's ask tells them from the reply it waits
    // for.
    const Json event{
        {"event", "propertiesChanged"}, {"object", object}, {"selector", address.selector}};
    std::lock_guard lock(clientsMutex_);
    for (const auto& client : clients_)
        sendFrame(client->socket.get(), event);
}

void FeedServer::feedLoop() {
    // The feed must stay ahead of the clock however busy the machine is.
    if (const int priority = askForRealTime(feedThreadPriority))
        feedLog.info("the feed thread runs in real time at priority {}", priority);
    else
        feedLog.notice("the feed thread runs without real-time scheduling: not allowed here");
    float period[periodFrames];
    timespec wake{};
    ::clock_gettime(CLOCK_MONOTONIC, &wake);
    while (!stopping_.load()) {
        {
            std::lock_guard lock(clientsMutex_);
            const std::uint64_t now = plugIn_.frameNow();
            for (const auto& client : clients_) {
                if (!client->ioRunning || !client->ring) continue;
                // Example with now = 10000: a position of 10400 is below 10512, so it moves to
                // 11024. The maximum keeps a client that stops and soon starts again from going
                // back over frames it has already written.
                if (!client->positioned || client->position < now + minimumLeadFrames / 2) {
                    client->position = std::max(client->position, now + minimumLeadFrames);
                    client->positioned = true;
                }
                // Example with now = 10000 and position 11024: periods are written at 11024 and
                // 11536, and the loop ends at 12048. A wake 256 frames later raises the bound to
                // 12304 and writes one more.
                while (client->position < now + leadFrames) {
                    // The client's index is read once a period and bounded: an index that
                    // runs backwards or further ahead than the ring is long gives silence.
                    const std::uint64_t written =
                        client->header()->written.load(std::memory_order_acquire);
                    // The subtraction is unsigned, so a `written` behind readIndex wraps to a huge
                    // number and the single comparison below catches both bad cases.
                    const std::uint64_t available = written - client->readIndex;
                    std::uint32_t taken = 0;
                    if (available > feedRingFrames) {
                        // Taking up the client's index drops everything in between; `taken` stays
                        // 0, this period is silence, and the next one starts from a consistent
                        // pair.
                        client->readIndex = written;
                    } else {
                        taken = static_cast<std::uint32_t>(
                            std::min<std::uint64_t>(available, periodFrames));
                        for (std::uint32_t index = 0; index < taken; ++index)
                            period[index] =
                                client->samples()[(client->readIndex + index) % feedRingFrames];
                        client->readIndex += taken;
                    }
                    // A ring that runs short is filled up with silence: 200 available frames give
                    // 200 samples and 312 zeros. The position thus advances by a whole period
                    // whatever the client delivers.
                    std::fill(period + taken, period + periodFrames, 0.0f);
                    // Stored after the copy and with release, because the client may overwrite
                    // these slots as soon as it sees the new index.
                    client->header()->read.store(client->readIndex, std::memory_order_release);
                    CVXIOCycleInfo cycle{};
                    cycle.outputTime.sampleTime = double(client->position);
                    plugIn_.call().DoIOOperation(
                        plugIn_.driver(), kCVXObjectFeed, kCVXObjectFeedStream, client->clientID,
                        kCVXOperationProcessOutput, periodFrames, &cycle, period, nullptr);
                    client->position += periodFrames;
                }
            }
        }
        // Wake every half period of the clock.
        wake.tv_nsec += 5'333'333;
        // The wake time is absolute and moves in fixed steps, so the time spent working does not
        // add up to a drift. A step is far below a second, so one carry is enough.
        if (wake.tv_nsec >= 1'000'000'000) {
            wake.tv_nsec -= 1'000'000'000;
            ++wake.tv_sec;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // A wake time already past makes clock_nanosleep return at once, so a short delay is made
        // up by a few rounds without sleep. Beyond a second or so the schedule starts afresh from
        // the present.
        if (now.tv_sec > wake.tv_sec + 1) wake = now;  // long suspended: do not race to catch up
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
}

}  // namespace corvane::microphone
