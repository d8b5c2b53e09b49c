#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/termloom/headless_terminal.hpp"

namespace corvane::termloom {

namespace {

const log::Logger& localProcessLog() {
    static const log::Logger logger("net.halberk.corvane", "local-process");
    return logger;
}

// Errors of posix_spawn that mean the program itself cannot be run, as exec would report them.
bool programCannotRun(int error) {
    switch (error) {
        case ENOENT:
        case EACCES:
        case ENOEXEC:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case ETXTBSY:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// The value of `name` in `environment`; none when absent or empty (as the C library reads it).
std::optional<std::string> environmentValue(const std::vector<std::string>& environment,
                                            std::string_view name) {
    for (const std::string& entry : environment) {
        if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

void removeVariable(std::vector<std::string>& environment, std::string_view name) {
    std::erase_if(environment, [&](const std::string& entry) {
        return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
    });
}

void setVariable(std::vector<std::string>& environment, std::string_view name,
                 std::string_view value) {
    removeVariable(environment, name);
    environment.push_back(std::string(name) + "=" + std::string(value));
}

// Whether the locale `name` loads for `categories` (and, when asked, has UTF-8 characters),
// without touching this process's own locale.
bool localeLoads(const std::string& name, int categories, bool needsUtf8) {
    locale_t locale = ::newlocale(categories, name.c_str(), static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) return false;
    const bool usable = !needsUtf8 || std::string_view(::nl_langinfo_l(CODESET, locale)) == "UTF-8";
    ::freelocale(locale);
    return usable;
}

// A folder the child can change into; any other is left out, as a failed chdir would be.
std::optional<std::filesystem::path> enterableFolder(
    const std::optional<std::filesystem::path>& folder) {
    if (!folder) return std::nullopt;
    struct stat info {};
    if (::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    if (::access(folder->c_str(), X_OK) != 0) return std::nullopt;
    return folder;
}

// Ends a child on a terminal of its own as closing a terminal window does. The caller has closed
// its copies of the terminal's master; closing the child's own, the last, hangs the terminal up,
// so the kernel sends the session SIGHUP (a shell saves its history and hangs up its jobs). The
// child has terminationGrace to end; then what is left of its process group, the child
// included, is killed, while the child is not yet reaped and its group's number still its own.
void hangUpAndReap(process::Child& child) {
    child.terminal().reset();
    if (child.pid() <= 0) return;
    const auto deadline = process::SteadyClock::now() + LocalProcess::terminationGrace;
    for (;;) {
        pollfd ended{child.exitDescriptor(), POLLIN, 0};
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - process::SteadyClock::now());
        if (left.count() <= 0) break;
        const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    ::kill(-child.pid(), SIGKILL);
    ::kill(child.pid(), SIGKILL);  // also when it left its group; its destructor reaps it
}

}  // namespace

// What both forms share with the owner: settings, counters and the delegate.
struct LocalProcess::Shared {
    std::weak_ptr<LocalProcessDelegate> delegate;
    LocalProcess* owner = nullptr;
    std::atomic<bool> running{false};
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> debugIO{false};
    std::atomic<std::uint64_t> totalRead{0};
    std::atomic<std::uint64_t> sendCount{0};
    std::atomic<std::uint64_t> total{0};
    std::mutex loggingLock;
    std::optional<std::filesystem::path> loggingDir;
    std::uint64_t logFileCounter = 0;

    // Writes one read to the next dump file. The file is made for this user only and never
    // through a link; an old dump of the same number is replaced.
    void dump(ByteView bytes) {
        std::lock_guard guard(loggingLock);
        if (!loggingDir) return;
        const std::filesystem::path path = *loggingDir / ("log-" + std::to_string(logFileCounter));
        const int descriptor =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool written = descriptor >= 0;
        if (written) {
            written = ::fchmod(descriptor, 0600) == 0;
            std::size_t done = 0;
            while (written && done < bytes.size()) {
                const ssize_t n = ::write(descriptor, bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                written = n > 0;
                if (written) done += static_cast<std::size_t>(n);
            }
            ::close(descriptor);
        }
        if (!written) {
            localProcessLog().error("Got error while logging data dump to {}: {}", path.string(),
                                    std::strerror(errno));
            return;
        }
        ++logFileCounter;
    }

    void noteRead(std::size_t count) {
        if (!debugIO) return;
        const std::uint64_t sum = totalRead += count;
        localProcessLog().debug("[READ] count={} received from host total={}", count, sum);
    }

    // The number of this send, traced by size only: the bytes may be a password.
    std::uint64_t noteSend(std::size_t count) {
        const std::uint64_t number = sendCount++;
        if (debugIO) localProcessLog().debug("[SEND-{}] Queuing {} bytes to client", number, count);
        return number;
    }

    void noteWritten(std::uint64_t number, std::size_t count) {
        const std::uint64_t sum = total += count;
        if (debugIO) localProcessLog().debug("[SEND-{}] completed bytes={}", number, sum);
    }

    // Sends complete in order: `written` more bytes are out, and each send whose bytes all are
    // is traced and dropped from `pending` (number, bytes left).
    void noteSendsWritten(std::vector<std::pair<std::uint64_t, std::size_t>>& pending,
                          std::size_t written) {
        while (written > 0 && !pending.empty()) {
            auto& [number, left] = pending.front();
            const std::size_t taken = std::min(left, written);
            left -= taken;
            written -= taken;
            if (left == 0) {
                noteWritten(number, 0);
                pending.erase(pending.begin());
            }
        }
    }

    void report(std::optional<std::int32_t> waitStatus) {
        running = false;
        if (owner == nullptr) return;
        if (auto locked = delegate.lock()) locked->processTerminated(*owner, waitStatus);
    }
};

// ---- the executor form: everything on one serial executor

struct LocalProcess::State : std::enable_shared_from_this<LocalProcess::State> {
    State(std::shared_ptr<Shared> shared, asio::any_io_executor executor)
        : shared(std::move(shared)), master(executor), exitWatch(executor) {}

    std::shared_ptr<Shared> shared;
    std::optional<process::Child> child;
    asio::posix::stream_descriptor master;
    asio::posix::stream_descriptor exitWatch;
    std::array<std::uint8_t, 64 * 1024> readBuffer{};
    std::string pendingWrite;
    std::vector<std::pair<std::uint64_t, std::size_t>> pendingSends;  // number, bytes
    bool writing = false;
    bool outputClosed = false;
    std::optional<process::ExitStatus> exitStatus;
    bool ended = false;

    void readOutput() {
        master.async_read_some(asio::buffer(readBuffer),
                               [self = shared_from_this()](std::error_code error, std::size_t got) {
                                   self->onOutput(error, got);
                               });
    }

    void onOutput(std::error_code error, std::size_t got) {
        if (ended || error == asio::error::operation_aborted) return;
        if (got > 0) {
            const ByteView bytes(readBuffer.data(), got);
            shared->noteRead(got);
            shared->dump(bytes);
            if (auto locked = shared->delegate.lock()) locked->dataReceived(bytes);
        }
        if (ended) return;  // the delegate closed the connection
        if (error) {
            // EIO (or end of file): no descriptor of the terminal's slave is open any more.
            outputClosed = true;
            shared->running = false;
            if (exitStatus) finish();
            return;
        }
        readOutput();
    }

    void watchExit() {
        exitWatch.async_wait(asio::posix::stream_descriptor::wait_read,
                             [self = shared_from_this()](std::error_code error) {
                                 if (self->ended || error == asio::error::operation_aborted) return;
                                 self->onExit();
                             });
    }

    void onExit() {
        exitStatus = child->wait();  // ended already: reaps without blocking
        if (outputClosed) return finish();
        // Take what the child wrote before it ended; a program it left behind that keeps the
        // terminal open does not hold the end back for longer.
        asio::co_spawn(
            master.get_executor(),
            [self = shared_from_this()]() -> asio::awaitable<void> {
                co_await sleepFor(outputDrainAfterExit);
                if (!self->ended) self->finish();
            },
            asio::detached);
    }

    void finish() {
        ended = true;
        closeDescriptors();
        shared->report(exitStatus ? std::optional(exitStatus->waitStatus) : std::nullopt);
    }

    void writeNext() {
        if (writing || pendingWrite.empty() || !master.is_open()) return;
        writing = true;
        master.async_write_some(asio::buffer(pendingWrite), [self = shared_from_this()](
                                                                std::error_code error,
                                                                std::size_t written) {
            self->writing = false;
            if (error == asio::error::operation_aborted) return;
            if (error) {
                localProcessLog().error("Error writing data to the child, errno={}", error.value());
                self->pendingWrite.clear();  // the child's side is gone
                self->pendingSends.clear();
                return;
            }
            self->pendingWrite.erase(0, written);
            self->noteWritten(written);
            self->writeNext();
        });
    }

    void noteWritten(std::size_t written) { shared->noteSendsWritten(pendingSends, written); }

    void closeDescriptors() {
        std::error_code ignored;
        master.close(ignored);
        exitWatch.close(ignored);
        pendingWrite.clear();
        pendingSends.clear();
    }
};

// ---- the GUI form: a thread reads and writes, the GUI drains

struct LocalProcess::ThreadState : std::enable_shared_from_this<LocalProcess::ThreadState> {
    ThreadState(std::shared_ptr<Shared> shared, std::shared_ptr<TerminalScheduler> gui,
                const Clock& clock)
        : shared(std::move(shared)), gui(std::move(gui)), clock(clock) {}

    ~ThreadState() { stop(false, true); }

    // One read, or the end of the child with its status.
    struct Chunk {
        Bytes bytes;
        bool end = false;
        std::optional<std::int32_t> waitStatus;
    };

    std::shared_ptr<Shared> shared;
    std::shared_ptr<TerminalScheduler> gui;
    const Clock& clock;
    std::thread io;
    // Closed by the thread only when the owner, waiting for it, ends; else once the thread is gone.
    files::FileDescriptor master;
    files::FileDescriptor wake;  // an eventfd that wakes the thread

    std::mutex lock;  // guards what follows
    std::vector<Chunk> pendingChunks;
    std::size_t pendingChunkIndex = 0;
    std::size_t pendingBytes = 0;
    bool pendingScheduled = false;
    bool readSuspendedForBackpressure = false;
    std::string pendingWrite;
    std::vector<std::pair<std::uint64_t, std::size_t>> pendingSends;
    bool stopping = false;
    bool terminateChild = false;
    bool hangUpChild = false;

    static constexpr std::size_t pendingChunkFlushThreshold = 32;

    void start(process::Child child) {
        master.reset(::fcntl(child.terminal().get(), F_DUPFD_CLOEXEC, 0));
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!master || !wake) {
            localProcessLog().error("Could not watch a child process: {}", std::strerror(errno));
            return;
        }
        ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
        shared->running = true;
        io = std::thread(
            [self = shared_from_this(), child = std::move(child)]() mutable { self->run(child); });
    }

    void poke() {
        const std::uint64_t one = 1;
        if (wake) [[maybe_unused]]
            auto ignored = ::write(wake.get(), &one, sizeof one);
    }

    // Ends the thread; `join` waits for it (the child is reaped as it ends). Without `terminate`
    // a child still running is hung up (hangUpAndReap), which only a joining caller may ask for:
    // the terminal's master closes on the thread then.
    void stop(bool terminate, bool join) {
        {
            std::lock_guard guard(lock);
            stopping = true;
            terminateChild = terminate;
            hangUpChild = !terminate && join;
            pendingChunks.clear();
            pendingChunkIndex = 0;
            pendingBytes = 0;
        }
        poke();
        if (join && io.joinable()) {
            if (io.get_id() == std::this_thread::get_id()) {
                io.detach();
            } else {
                io.join();
            }
        }
    }

    void run(process::Child& child) {
        std::vector<std::uint8_t> buffer(readSize);
        bool endOfFile = false;
        std::optional<process::ExitStatus> status;
        std::optional<process::SteadyClock::time_point> drainUntil;
        for (;;) {
            bool suspended = false;
            bool wantWrite = false;
            {
                std::lock_guard guard(lock);
                if (stopping) break;
                suspended = readSuspendedForBackpressure;
                wantWrite = !pendingWrite.empty();
            }
            if (status && (endOfFile || process::SteadyClock::now() >= *drainUntil)) {
                enqueue({{}, true, status->waitStatus});
                break;
            }
            std::array<pollfd, 3> fds{{{wake.get(), POLLIN, 0},
                                       {master.get(), 0, 0},
                                       {child.exitDescriptor(), POLLIN, 0}}};
            if (!endOfFile && !suspended) fds[1].events |= POLLIN;
            if (wantWrite) fds[1].events |= POLLOUT;
            if (status) fds[2].fd = -1;
            int timeout = -1;
            if (drainUntil) {
                timeout = static_cast<int>(
                    std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  *drainUntil - process::SteadyClock::now())
                                                  .count()));
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto ignored = ::read(wake.get(), &count, sizeof count);
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = ::read(master.get(), buffer.data(), buffer.size());
                if (got > 0) {
                    const ByteView bytes(buffer.data(), static_cast<std::size_t>(got));
                    shared->noteRead(bytes.size());
                    shared->dump(bytes);
                    enqueue({Bytes(bytes.begin(), bytes.end()), false, std::nullopt});
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // EIO: no descriptor of the terminal's slave is open any more.
                    endOfFile = true;
                    shared->running = false;
                }
            }
            if (fds[1].revents & POLLOUT) writeSome();
            if (fds[2].revents & POLLIN) {
                status = child.wait();
                drainUntil = process::SteadyClock::now() + outputDrainAfterExit;
            }
        }
        bool terminate = false;
        bool hangUp = false;
        {
            std::lock_guard guard(lock);
            terminate = terminateChild;
            hangUp = hangUpChild;
        }
        // The child is reaped before the thread ends: after SIGTERM and the grace for
        // terminate(), hung up at the owner's end, else (a failed poll) killed at once.
        if (status) return;
        if (terminate) {
            child.terminate(terminationGrace);
        } else if (hangUp) {
            master.reset();
            hangUpAndReap(child);
        }
    }

    void writeSome() {
        std::lock_guard guard(lock);
        if (pendingWrite.empty()) return;
        const ssize_t n = ::write(master.get(), pendingWrite.data(), pendingWrite.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            localProcessLog().error("Error writing data to the child, errno={}", errno);
            pendingWrite.clear();
            pendingSends.clear();
            return;
        }
        auto written = static_cast<std::size_t>(n);
        pendingWrite.erase(0, written);
        shared->noteSendsWritten(pendingSends, written);
    }

    void enqueue(Chunk chunk) {
        std::lock_guard guard(lock);
        if (stopping) return;
        pendingBytes += chunk.bytes.size();
        pendingChunks.push_back(std::move(chunk));
        if (pendingBytes >= pendingHighWaterBytes) readSuspendedForBackpressure = true;
        if (!pendingScheduled) {
            pendingScheduled = true;
            scheduleDrain();
        }
    }

    void scheduleDrain() {
        gui->scheduleAfter(std::chrono::nanoseconds(0), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->drain();
        });
    }

    // On the GUI: hands chunks over for one time slice, then yields to the GUI's other work.
    void drain() {
        const MonotonicTime started = clock.monotonicNow();
        for (;;) {
            Chunk chunk;
            bool resume = false;
            {
                std::lock_guard guard(lock);
                if (pendingChunkIndex >= pendingChunks.size()) {
                    pendingChunks.clear();
                    pendingChunkIndex = 0;
                    pendingBytes = 0;
                    pendingScheduled = false;
                    return;
                }
                chunk = std::move(pendingChunks[pendingChunkIndex++]);
                if (pendingChunkIndex == pendingChunkFlushThreshold) {
                    pendingChunks.erase(pendingChunks.begin(),
                                        pendingChunks.begin() + pendingChunkFlushThreshold);
                    pendingChunkIndex = 0;
                }
                pendingBytes -= chunk.bytes.size();
                if (readSuspendedForBackpressure && pendingBytes <= pendingLowWaterBytes) {
                    readSuspendedForBackpressure = false;
                    resume = true;
                }
                if (chunk.end) pendingScheduled = false;
            }
            if (resume) poke();
            if (chunk.end) return shared->report(chunk.waitStatus);
            if (auto locked = shared->delegate.lock()) locked->dataReceived(ByteView(chunk.bytes));
            if (clock.monotonicNow() - started >= pendingTimeSlice) {
                scheduleDrain();
                return;
            }
        }
    }

    void send(ByteView data, std::uint64_t number) {
        {
            std::lock_guard guard(lock);
            pendingWrite.append(data.begin(), data.end());
            pendingSends.emplace_back(number, data.size());
        }
        poke();
    }
};

std::vector<std::string> viewChildEnvironment(std::vector<std::string> parent,
                                              std::string_view termName, bool trueColor) {
    setVariable(parent, "TERM", termName);
    if (trueColor) {
        setVariable(parent, "COLORTERM", "truecolor");
    } else {
        removeVariable(parent, "COLORTERM");
    }
    // The locale of the character type, as setlocale(LC_CTYPE, "") would pick it.
    const std::optional<std::string> all = environmentValue(parent, "LC_ALL");
    const std::optional<std::string> lang = environmentValue(parent, "LANG");
    std::optional<std::string> ctype = all;
    if (!ctype) ctype = environmentValue(parent, "LC_CTYPE");
    if (!ctype) ctype = lang;
    // Programs call setlocale(LC_ALL, ""), which fails whole when the locale of any one
    // category does not load. Unless an LC_ALL that stays rules them all, every category's
    // variable and LANG naming such a locale go: the category falls back to LANG, or to C.
    const bool allStays =
        all && localeLoads(*all, LC_CTYPE_MASK, true) && localeLoads(*all, LC_ALL_MASK, false);
    if (!allStays) {
        static constexpr std::pair<std::string_view, int> categories[] = {
            {"LC_CTYPE", LC_CTYPE_MASK},
            {"LC_NUMERIC", LC_NUMERIC_MASK},
            {"LC_TIME", LC_TIME_MASK},
            {"LC_COLLATE", LC_COLLATE_MASK},
            {"LC_MONETARY", LC_MONETARY_MASK},
            {"LC_MESSAGES", LC_MESSAGES_MASK},
            {"LC_PAPER", LC_PAPER_MASK},
            {"LC_NAME", LC_NAME_MASK},
            {"LC_ADDRESS", LC_ADDRESS_MASK},
            {"LC_TELEPHONE", LC_TELEPHONE_MASK},
            {"LC_MEASUREMENT", LC_MEASUREMENT_MASK},
            {"LC_IDENTIFICATION", LC_IDENTIFICATION_MASK},
            {"LANG", LC_ALL_MASK},
        };
        for (const auto& [name, mask] : categories) {
            const std::optional<std::string> named = environmentValue(parent, name);
            if (named && !localeLoads(*named, mask, false)) removeVariable(parent, name);
        }
    }
    if (ctype && localeLoads(*ctype, LC_CTYPE_MASK, true)) return parent;
    setVariable(parent, "LC_CTYPE", "C.UTF-8");
    if (all) removeVariable(parent, "LC_ALL");
    return parent;
}

LocalProcess::LocalProcess(std::weak_ptr<LocalProcessDelegate> delegate,
                           asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>()) {
    shared_->delegate = std::move(delegate);
    shared_->owner = this;
    state_ = std::make_shared<State>(shared_, std::move(executor));
}

LocalProcess::LocalProcess(std::weak_ptr<LocalProcessDelegate> delegate,
                           std::shared_ptr<TerminalScheduler> gui, const Clock& clock)
    : shared_(std::make_shared<Shared>()) {
    shared_->delegate = std::move(delegate);
    shared_->owner = this;
    thread_ = std::make_shared<ThreadState>(shared_, std::move(gui), clock);
}

LocalProcess::~LocalProcess() {
    shared_->owner = nullptr;
    if (thread_) {
        thread_->stop(false, true);  // the thread hangs its child up and reaps it
        return;
    }
    state_->ended = true;
    state_->closeDescriptors();
    if (!state_->child || state_->exitStatus) return;
    // Hung up and reaped off the executor, which must not wait out the grace.
    std::thread([child = std::move(*state_->child)]() mutable { hangUpAndReap(child); }).detach();
    state_->child.reset();
}

void LocalProcess::startProcess(const std::string& executable, const std::vector<std::string>& args,
                                const std::optional<std::vector<std::string>>& environment,
                                const std::optional<std::string>& execName,
                                const std::optional<std::filesystem::path>& currentDirectory) {
    if (running()) return;
    std::vector<std::string> arguments{execName.value_or(executable)};
    arguments.insert(arguments.end(), args.begin(), args.end());
    process::TerminalSize size;
    if (auto locked = shared_->delegate.lock()) size = locked->getWindowSize();
    process::SpawnOptions options;
    options.program = executable;
    options.environment =
        environment.value_or(Terminal::getEnvironmentVariables("xterm-256color", true));
    options.workingDirectory = enterableFolder(currentDirectory);
    options.input = options.output = options.errorOutput = process::Stream::terminal;
    options.terminalSize = size;

    std::optional<process::Child> child;
    int error = 0;
    try {
        child.emplace(process::Child::spawn(arguments, options));
    } catch (const process::ProcessError& failure) {
        error = failure.errorNumber();
        if (!programCannotRun(error)) {
            localProcessLog().error("Could not start a local process: {}", failure.what());
            return;
        }
    }

    if (thread_) {
        // A fresh state, so that nothing of an earlier child reaches this one.
        auto gui = thread_->gui;
        const Clock& clock = thread_->clock;
        thread_->stop(false, true);
        thread_ = std::make_shared<ThreadState>(shared_, std::move(gui), clock);
        if (!child) {
            // As a child whose exec failed would end: with exit code 127, on the GUI.
            shared_->running = false;
            thread_->enqueue({{}, true, cannotRunStatus});
            return;
        }
        shared_->pid = child->pid();
        thread_->start(std::move(*child));
        return;
    }

    auto executor = state_->master.get_executor();
    state_->ended = true;
    state_->closeDescriptors();
    state_ = std::make_shared<State>(shared_, executor);
    if (!child) {
        asio::post(executor, [weak = std::weak_ptr(state_)] {
            if (auto self = weak.lock(); self && !self->ended) {
                self->ended = true;
                self->shared->report(cannotRunStatus);
            }
        });
        return;
    }
    // The connection reads and waits on copies; the child keeps its own descriptors.
    files::FileDescriptor exitDescriptor(::fcntl(child->exitDescriptor(), F_DUPFD_CLOEXEC, 0));
    files::FileDescriptor master(::fcntl(child->terminal().get(), F_DUPFD_CLOEXEC, 0));
    if (!exitDescriptor || !master) {
        localProcessLog().error("Could not watch a child process: {}", std::strerror(errno));
        return;
    }
    shared_->pid = child->pid();
    shared_->running = true;
    state_->exitWatch.assign(exitDescriptor.release());
    state_->master.assign(master.release());
    state_->child = std::move(child);
    state_->readOutput();
    state_->watchExit();
}

void LocalProcess::send(ByteView data) {
    if (!running()) return;
    const std::uint64_t number = shared_->noteSend(data.size());
    if (thread_) return thread_->send(data, number);
    if (!state_->master.is_open()) return;
    state_->pendingWrite.append(data.begin(), data.end());
    state_->pendingSends.emplace_back(number, data.size());
    state_->writeNext();
}

void LocalProcess::terminate() {
    shared_->running = false;
    if (thread_) {
        // The thread reaps the child, waiting out the grace off the GUI.
        thread_->stop(true, false);
        return;
    }
    state_->ended = true;
    state_->closeDescriptors();
    if (!state_->child || state_->exitStatus) return;
    // SIGTERM, then SIGKILL after the grace; reaped off the executor, which must not wait.
    process::Child child = std::move(*state_->child);
    state_->child.reset();
    std::thread([child = std::move(child)]() mutable {
        child.terminate(terminationGrace);
    }).detach();
}

void LocalProcess::resize() {
    if (!running()) return;
    auto locked = shared_->delegate.lock();
    if (!locked) return;
    const process::TerminalSize size = locked->getWindowSize();
    if (thread_) {
        PseudoTerminalHelpers::setWinSize(thread_->master.get(), size);
        return;
    }
    if (state_->child) state_->child->resizeTerminal(size);
}

void LocalProcess::setHostLogging(std::optional<std::filesystem::path> directory) {
    std::lock_guard guard(shared_->loggingLock);
    shared_->loggingDir = std::move(directory);
}

void LocalProcess::setDebugIO(bool on) {
    shared_->debugIO = on;
}

bool LocalProcess::running() const {
    return shared_->running;
}

pid_t LocalProcess::pid() const {
    return shared_->pid;
}

std::size_t LocalProcess::pendingBytes() const {
    if (!thread_) return 0;
    std::lock_guard guard(thread_->lock);
    return thread_->pendingBytes;
}

bool LocalProcess::readSuspendedForBackpressure() const {
    if (!thread_) return false;
    std::lock_guard guard(thread_->lock);
    return thread_->readSuspendedForBackpressure;
}

std::optional<process::Child> PseudoTerminalHelpers::fork(
    const std::string& executable, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment,
    const std::optional<std::filesystem::path>& currentDirectory, process::TerminalSize size) {
    process::SpawnOptions options;
    options.program = executable;
    options.environment = environment;
    options.workingDirectory = enterableFolder(currentDirectory);
    options.input = options.output = options.errorOutput = process::Stream::terminal;
    options.terminalSize = size;
    try {
        return process::Child::spawn(arguments.empty() ? std::vector{executable} : arguments,
                                     options);
    } catch (const process::ProcessError& failure) {
        localProcessLog().error("Could not start a process on a terminal: {}", failure.what());
        return std::nullopt;
    }
}

int PseudoTerminalHelpers::setWinSize(int masterPtyDescriptor, process::TerminalSize size) {
    winsize window{size.rows, size.columns, size.pixelWidth, size.pixelHeight};
    return ::ioctl(masterPtyDescriptor, TIOCSWINSZ, &window);
}

PseudoTerminalHelpers::Available PseudoTerminalHelpers::availableBytes(int descriptor) {
    int bytes = 0;
    const int status = ::ioctl(descriptor, FIONREAD, &bytes);
    return {status, bytes};
}

}  // namespace corvane::termloom
