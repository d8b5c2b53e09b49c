#include "corvane/platform/process.hpp"
#include "corvane/platform/sentences.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/core.h>

extern char** environ;

namespace corvane::process {
namespace {

using files::FileDescriptor;

// Read size of the capture loop in run().
constexpr std::size_t readChunkBytes = 64 * 1024;

[[noreturn]] void fail(std::string_view what, int errorNumber) {
    throw ProcessError(
        platform::sentences::processStepFailed(what, std::system_category().message(errorNumber)),
        errorNumber);
}

// Moves a descriptor above the standard streams so that dup2 onto 0, 1 or 2 always happens (a
// dup2 onto itself would leave close-on-exec set).
FileDescriptor aboveStandardStreams(FileDescriptor fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    FileDescriptor moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) fail("create a pipe", errno);
    return moved;
}

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

// Debian 12's <sys/pidfd.h> lacks C linkage for C++, so the system call is made directly.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("create a pipe", errno);
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    return {aboveStandardStreams(std::move(readEnd)), aboveStandardStreams(std::move(writeEnd))};
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("configure a pipe", errno);
}

void checkEntry(const std::string& entry, std::string_view what) {
    if (entry.find('\0') != std::string::npos)
        throw ProcessError(fmt::format("A child process {} contains a NUL byte.", what), EINVAL);
}

std::vector<char*> pointersTo(const std::vector<std::string>& entries) {
    std::vector<char*> pointers;
    pointers.reserve(entries.size() + 1);
    for (const auto& entry : entries)
        pointers.push_back(const_cast<char*>(entry.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// What a child does with one standard stream before it runs its program: duplicates `from`, or
// opens `path` read-write, onto `target`.
struct StreamAction {
    int target = -1;
    int from = -1;
    std::string path;
};

// Owns posix_spawn's file actions and attributes, and keeps the streams' actions for a child
// started by fork instead.
class SpawnSetup {
  public:
    SpawnSetup() {
        if (int error = ::posix_spawn_file_actions_init(&actions_)) fail("start a process", error);
        if (int error = ::posix_spawnattr_init(&attributes_)) {
            ::posix_spawn_file_actions_destroy(&actions_);
            fail("start a process", error);
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }
    const std::vector<StreamAction>& streamActions() const { return streamActions_; }

    void duplicate(int from, int target) {
        check(::posix_spawn_file_actions_adddup2(&actions_, from, target));
        streamActions_.push_back({target, from, {}});
    }
    void open(int target, const std::string& path) {
        check(::posix_spawn_file_actions_addopen(&actions_, target, path.c_str(), O_RDWR, 0));
        streamActions_.push_back({target, -1, path});
    }

    static void check(int error) {
        if (error != 0) fail("start a process", error);
    }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    std::vector<StreamAction> streamActions_;
};

void setWindowSize(int fd, TerminalSize size) {
    winsize window{size.rows, size.columns, size.pixelWidth, size.pixelHeight};
    if (::ioctl(fd, TIOCSWINSZ, &window) != 0) fail("set the size of a terminal", errno);
}

// A new pseudo-terminal: its master, kept by the parent, and the path of its slave, which the
// child opens itself so that it becomes the controlling terminal of the child's new session.
struct PseudoTerminal {
    FileDescriptor master;
    std::string slavePath;
};

PseudoTerminal openPseudoTerminal(TerminalSize size) {
    FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) fail("open a pseudo-terminal", errno);
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        fail("open a pseudo-terminal", errno);
    std::array<char, 128> name{};
    if (int error = ::ptsname_r(master.get(), name.data(), name.size()))
        fail("open a pseudo-terminal", error);
    setWindowSize(master.get(), size);
    return {aboveStandardStreams(std::move(master)), std::string(name.data())};
}

// Connects the child's stream `target` as `mode` asks. Returns the parent's end of a pipe; the
// child's end goes to `childEnds`, which must stay open until the child has been started. The
// first stream on the terminal opens its slave; later ones duplicate that stream.
FileDescriptor connectStream(SpawnSetup& setup, Stream mode, int target,
                             std::vector<FileDescriptor>& childEnds,
                             const std::optional<PseudoTerminal>& terminal, int& terminalStream,
                             const std::optional<std::filesystem::path>& streamFile) {
    switch (mode) {
        case Stream::file: {
            if (!streamFile) throw ProcessError("A file stream needs a file.", EINVAL);
            FileDescriptor file(::open(
                streamFile->c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                files::privateFileMode));
            if (!file) fail("open the file of a child's stream", errno);
            struct stat status {};
            if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
                fail("open the file of a child's stream", EINVAL);
            setup.duplicate(file.get(), target);
            childEnds.push_back(std::move(file));
            return {};
        }
        case Stream::inherit:
            return {};
        case Stream::terminal:
            if (terminalStream < 0) {
                setup.open(target, terminal->slavePath);
                terminalStream = target;
            } else {
                setup.duplicate(terminalStream, target);
            }
            return {};
        case Stream::null:
            setup.open(target, "/dev/null");
            return {};
        case Stream::pipe:
            break;
    }
    Pipe pipe = makePipe();
    bool childReads = target == STDIN_FILENO;
    FileDescriptor& childEnd = childReads ? pipe.readEnd : pipe.writeEnd;
    setup.duplicate(childEnd.get(), target);
    childEnds.push_back(std::move(childEnd));
    return childReads ? std::move(pipe.writeEnd) : std::move(pipe.readEnd);
}

// Starts `program` as a child that the kernel kills when the calling thread ends: fork, then in
// the child the parent-death signal, the streams, a new session when asked, the working folder,
// every signal at its default, and exec. An exec failure comes back through a pipe, as posix_spawn
// reports it.
pid_t forkEndingWithParent(const char* program, char* const* argv, char* const* envp,
                           const std::vector<StreamAction>& streams, bool newSession,
                           const std::optional<std::filesystem::path>& workingDirectory) {
    Pipe report = makePipe();
    const pid_t parent = ::getpid();
    const char* directory = workingDirectory ? workingDirectory->c_str() : nullptr;
    // Between fork and exec only async-signal-safe calls: this process may have other threads.
    const pid_t pid = ::fork();
    if (pid < 0) fail(fmt::format("start {}", program), errno);
    if (pid == 0) {
        const int reportEnd = report.writeEnd.get();
        const auto failWith = [reportEnd](int error) {
            [[maybe_unused]] const auto ignored = ::write(reportEnd, &error, sizeof error);
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failWith(errno);
        // The parent ended before the signal was asked for: nobody waits for this child.
        if (::getppid() != parent) ::_exit(127);
        if (newSession && ::setsid() < 0) failWith(errno);
        for (const StreamAction& stream : streams) {
            int from = stream.from;
            if (!stream.path.empty()) {
                from = ::open(stream.path.c_str(), O_RDWR);
                if (from < 0) failWith(errno);
            }
            if (from != stream.target) {
                if (::dup2(from, stream.target) < 0) failWith(errno);
                if (!stream.path.empty()) ::close(from);
            }
        }
        // Nothing else of this process reaches the program: every other descriptor, the report
        // pipe's included, closes at exec.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) failWith(errno);
        if (directory != nullptr && ::chdir(directory) != 0) failWith(errno);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            ::sigaction(signal, &standard, nullptr);
        sigset_t noSignals;
        sigemptyset(&noSignals);
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        ::execve(program, argv, envp);
        failWith(errno);
    }
    report.writeEnd.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(report.readEnd.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == sizeof error) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        fail(fmt::format("start {}", program), error);
    }
    return pid;
}

int pollTimeout(SteadyClock::time_point deadline) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (remaining.count() <= 0) return 0;
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(remaining.count(), INT_MAX));
}

// Reads what is available from `fd` into `sink` up to `limit` bytes, discarding the rest.
// Returns false at end of file.
bool readAvailable(int fd, std::string& sink, std::size_t limit, bool& truncated) {
    char buffer[readChunkBytes];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return true;
            fail("read the output of a process", errno);
        }
        if (got == 0) return false;
        std::size_t room = limit - std::min(limit, sink.size());
        std::size_t kept = std::min(room, static_cast<std::size_t>(got));
        sink.append(buffer, kept);
        if (kept < static_cast<std::size_t>(got)) truncated = true;
    }
}

}  // namespace

void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::vector<std::string> withVariables(std::vector<std::string> environment,
                                       const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        const std::string_view name(entry.data(), std::min(entry.find('='), entry.size()));
        std::erase_if(environment, [name](const std::string& present) {
            return present.size() > name.size() && present.starts_with(name) &&
                   present[name.size()] == '=';
        });
        environment.push_back(entry);
    }
    return environment;
}

std::filesystem::path besideThisProgram(const std::string& name) {
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return (failed ? std::filesystem::path() : self.parent_path()) / name;
}

Child Child::spawn(const std::vector<std::string>& arguments, const SpawnOptions& options) {
    ignoreSigpipe();
    if (arguments.empty()) throw ProcessError("A child process needs a program.", EINVAL);
    for (const auto& argument : arguments)
        checkEntry(argument, "argument");
    for (const auto& entry : options.environment) {
        checkEntry(entry, "environment entry");
        if (entry.find('=') == std::string::npos || entry.front() == '=')
            throw ProcessError("A child process environment entry is not NAME=value.", EINVAL);
    }

    SpawnSetup setup;
    Child child;
    std::vector<FileDescriptor> childEnds;  // closed here once the child holds its copies
    bool onTerminal = options.input == Stream::terminal || options.output == Stream::terminal ||
                      options.errorOutput == Stream::terminal;
    std::optional<PseudoTerminal> terminal;
    if (onTerminal) terminal = openPseudoTerminal(options.terminalSize);
    int terminalStream = -1;
    child.input_ = connectStream(setup, options.input, STDIN_FILENO, childEnds, terminal,
                                 terminalStream, options.streamFile);
    child.output_ = connectStream(setup, options.output, STDOUT_FILENO, childEnds, terminal,
                                  terminalStream, options.streamFile);
    child.errorOutput_ = connectStream(setup, options.errorOutput, STDERR_FILENO, childEnds,
                                       terminal, terminalStream, options.streamFile);
    // Nothing else of this process reaches the child, close-on-exec or not.
    SpawnSetup::check(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
    if (options.workingDirectory)
        SpawnSetup::check(::posix_spawn_file_actions_addchdir_np(
            setup.actions(), options.workingDirectory->c_str()));

    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    SpawnSetup::check(::posix_spawnattr_setsigmask(setup.attributes(), &noSignals));
    SpawnSetup::check(::posix_spawnattr_setsigdefault(setup.attributes(), &allSignals));
    // A new session has no controlling terminal until the child opens the slave (the session
    // is made before the file actions run), which then becomes its controlling terminal.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (onTerminal || options.newSession) flags |= POSIX_SPAWN_SETSID;
    SpawnSetup::check(::posix_spawnattr_setflags(setup.attributes(), flags));

    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(options.environment);
    pid_t pid = -1;
    const char* program = options.program ? options.program->c_str() : argv[0];
    if (options.endsWithParent) {
        if (options.searchPath)
            throw ProcessError("A child that ends with its parent is named by its path.", EINVAL);
        pid = forkEndingWithParent(program, argv.data(), envp.data(), setup.streamActions(),
                                   onTerminal || options.newSession, options.workingDirectory);
    } else {
        int error = options.searchPath
                        ? ::posix_spawnp(&pid, program, setup.actions(), setup.attributes(),
                                         argv.data(), envp.data())
                        : ::posix_spawn(&pid, program, setup.actions(), setup.attributes(),
                                        argv.data(), envp.data());
        if (error != 0) fail(fmt::format("start {}", arguments.front()), error);
    }
    child.pid_ = pid;
    child.leadsGroup_ = options.newSession;
    childEnds.clear();
    if (terminal) child.terminal_ = std::move(terminal->master);

    child.pidfd_.reset(openPidfd(pid));
    if (!child.pidfd_) {
        int openError = errno;
        ::kill(pid, SIGKILL);
        child.reap();
        fail("watch a child process", openError);
    }
    return child;
}

pid_t startDetached(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment) {
    if (arguments.empty()) throw ProcessError("A child process needs a program.", EINVAL);
    for (const auto& argument : arguments)
        checkEntry(argument, "argument");
    for (const auto& entry : environment) {
        checkEntry(entry, "environment entry");
        if (entry.find('=') == std::string::npos || entry.front() == '=')
            throw ProcessError("A child process environment entry is not NAME=value.", EINVAL);
    }
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    // The middle process reports the program's pid, then the program's exec failure (an errno)
    // or, when the exec closes the pipe, nothing.
    Pipe report = makePipe();

    // Between fork and exec only async-signal-safe calls: this process may have other threads.
    const pid_t middle = ::fork();
    if (middle < 0) fail(fmt::format("start {}", arguments.front()), errno);
    if (middle == 0) {
        const pid_t program = ::fork();
        if (program != 0) {
            const int written = ::write(report.writeEnd.get(), &program, sizeof program);
            ::_exit(program > 0 && written == sizeof program ? 0 : 1);
        }
        // The program is in this process's group without leading it, so it may lead a new
        // session: no controlling terminal, no signals meant for this process's group.
        ::setsid();
        sigset_t noSignals;
        sigemptyset(&noSignals);
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            ::sigaction(signal, &standard, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0)
            for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                ::dup2(null, stream);
        // Nothing else of this process reaches the program: every other descriptor closes at exec.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const auto ignored = ::write(report.writeEnd.get(), &error, sizeof error);
        ::_exit(127);
    }
    report.writeEnd.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t program = -1;
    int execError = 0;
    const auto readValue = [&](void* value, std::size_t size) {
        ssize_t n;
        while ((n = ::read(report.readEnd.get(), value, size)) < 0 && errno == EINTR) {
        }
        return n == static_cast<ssize_t>(size);
    };
    if (!readValue(&program, sizeof program) || program <= 0)
        fail(fmt::format("start {}", arguments.front()), EAGAIN);
    if (readValue(&execError, sizeof execError))
        fail(fmt::format("start {}", arguments.front()), execError);
    return program;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leadsGroup_(std::exchange(other.leadsGroup_, false)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errorOutput_(std::move(other.errorOutput_)),
      terminal_(std::move(other.terminal_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        killAndReap();
        pid_ = std::exchange(other.pid_, -1);
        leadsGroup_ = std::exchange(other.leadsGroup_, false);
        pidfd_ = std::move(other.pidfd_);
        status_ = std::exchange(other.status_, std::nullopt);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        errorOutput_ = std::move(other.errorOutput_);
        terminal_ = std::move(other.terminal_);
    }
    return *this;
}

Child::~Child() {
    killAndReap();
}

void Child::killAndReap() noexcept {
    if (pid_ <= 0 || status_) return;
    ::kill(leadsGroup_ ? -pid_ : pid_, SIGKILL);
    try {
        reap();
    } catch (const ProcessError&) {
        // Only a foreign waitpid() can take the child away; nothing is left to reap then.
    }
}

void Child::reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno == EINTR) continue;
        fail("wait for a child process", errno);
    }
    if (WIFSIGNALED(status))
        status_ = ExitStatus{0, WTERMSIG(status), status};
    else
        status_ = ExitStatus{WEXITSTATUS(status), 0, status};
}

std::optional<ExitStatus> Child::tryWait() {
    return waitUntil(SteadyClock::now());
}

std::optional<ExitStatus> Child::waitUntil(SteadyClock::time_point deadline) {
    while (!status_) {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("wait for a child process", errno);
        }
        if (ready > 0)
            reap();
        else if (SteadyClock::now() >= deadline)
            return std::nullopt;
    }
    return status_;
}

ExitStatus Child::wait() {
    if (!status_) reap();
    return *status_;
}

bool Child::endsBefore(SteadyClock::time_point deadline) {
    for (;;) {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) fail("wait for a child process", errno);
        if (ready == 0 && SteadyClock::now() >= deadline) return false;
    }
}

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
    if (status_) return *status_;
    sendSignal(SIGTERM);
    if (!leadsGroup_) {
        if (auto status = waitUntil(SteadyClock::now() + grace)) return *status;
        sendSignal(SIGKILL);
        return wait();
    }
    // The group's grace ends with its leader. The leader is reaped only after the SIGKILL, so
    // the group's id cannot have passed to another process: members that ignore SIGTERM or
    // outlive the leader end with it.
    endsBefore(SteadyClock::now() + grace);
    ::kill(-pid_, SIGKILL);
    return wait();
}

void Child::resizeTerminal(TerminalSize size) {
    if (!terminal_) throw ProcessError("A child process has no terminal.", ENOTTY);
    setWindowSize(terminal_.get(), size);
}

void Child::sendSignal(int signal) {
    // Until it is reaped the pid cannot be reused, so signalling by pid is exact; neither can a
    // group whose leader is not reaped.
    if (status_) return;
    // A moved-from child has no process: kill(-1) would signal every process of this user.
    if (pid_ <= 0) throw ProcessError("A child process was moved away.", ESRCH);
    if (::kill(leadsGroup_ ? -pid_ : pid_, signal) != 0) fail("signal a child process", errno);
}

RunResult run(const std::vector<std::string>& arguments, const RunOptions& options) {
    if (options.errorOutput != Stream::pipe && options.errorOutput != Stream::null)
        throw ProcessError("A run's standard error is a pipe or the null device.", EINVAL);
    SpawnOptions spawnOptions{options.environment,
                              options.searchPath,
                              options.workingDirectory,
                              options.input ? Stream::pipe : Stream::null,
                              Stream::pipe,
                              options.errorOutput,
                              {},
                              options.newSession};
    spawnOptions.endsWithParent = options.endsWithParent;
    Child child = Child::spawn(arguments, spawnOptions);
    if (options.addressSpaceLimit) {
        const rlimit limit{rlim_t(*options.addressSpaceLimit), rlim_t(*options.addressSpaceLimit)};
        if (::prlimit(child.pid(), RLIMIT_AS, &limit, nullptr) != 0)
            fail("limit a child process's address space", errno);
    }
    SteadyClock::time_point deadline = SteadyClock::now() + options.timeout;
    RunResult result;

    std::string_view pending = options.input ? std::string_view(*options.input) : "";
    if (child.input()) {
        setNonBlocking(child.input().get());
        if (pending.empty()) child.input().reset();
    }
    setNonBlocking(child.output().get());
    if (child.errorOutput()) setNonBlocking(child.errorOutput().get());

    // The stop context's end reaches the poll below through an event descriptor, which outlives
    // the registration that writes to it.
    FileDescriptor stopEvent;
    DoneRegistration stopRegistration;
    if (options.stop) {
        stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stopEvent) fail("watch a child process", errno);
        stopRegistration = options.stop->onDone([fd = stopEvent.get()] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto ignored = ::write(fd, &one, sizeof one);
        });
    }

    bool exited = false;
    // Once the child has ended: until when its standard output may still be read to its end.
    std::optional<SteadyClock::time_point> outputEndDeadline;
    while (child.output() || child.errorOutput() || !exited) {
        if (result.stopped) break;
        if (!exited && SteadyClock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        // After the child has ended, whatever it wrote is already in the pipes: take what is
        // there, and wait for a grandchild that holds them open only as long as asked.
        std::array<pollfd, 5> entries{};
        std::size_t count = 0;
        auto watch = [&](int fd, short events) {
            if (fd >= 0) entries[count++] = pollfd{fd, events, 0};
        };
        watch(child.output().get(), POLLIN);
        watch(child.errorOutput().get(), POLLIN);
        watch(child.input().get(), POLLOUT);
        if (!exited) watch(child.exitDescriptor(), POLLIN);
        if (!exited) watch(stopEvent.get(), POLLIN);
        int wait = !exited             ? pollTimeout(deadline)
                   : outputEndDeadline ? pollTimeout(*outputEndDeadline)
                                       : 0;
        int ready = ::poll(entries.data(), count, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("wait for a child process", errno);
        }
        if (ready == 0) {
            if (exited && (!outputEndDeadline || SteadyClock::now() >= *outputEndDeadline)) {
                if (outputEndDeadline && child.output()) result.outputUnfinished = true;
                break;
            }
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const pollfd& entry = entries[i];
            if (entry.revents == 0) continue;
            if (entry.fd == child.output().get()) {
                if (!readAvailable(entry.fd, result.output, options.maxOutputBytes,
                                   result.outputTruncated))
                    child.output().reset();
            } else if (entry.fd == child.errorOutput().get()) {
                if (!readAvailable(entry.fd, result.errorOutput, options.maxErrorOutputBytes,
                                   result.errorOutputTruncated))
                    child.errorOutput().reset();
            } else if (entry.fd == child.input().get()) {
                ssize_t written = ::write(entry.fd, pending.data(), pending.size());
                if (written >= 0) {
                    pending.remove_prefix(static_cast<std::size_t>(written));
                } else if (errno != EAGAIN && errno != EINTR) {
                    pending = {};  // EPIPE: the child no longer reads its input
                }
                if (pending.empty()) child.input().reset();
            } else if (entry.fd == stopEvent.get()) {
                result.stopped = true;
            } else if (entry.fd == child.exitDescriptor()) {
                exited = true;
                child.input().reset();
                if (options.outputEndWait)
                    outputEndDeadline = SteadyClock::now() + *options.outputEndWait;
            }
        }
    }

    result.status = result.timedOut || result.stopped ? child.terminate(options.terminationGrace)
                                                      : child.wait();
    return result;
}

}  // namespace corvane::process
