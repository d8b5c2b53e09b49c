// Child processes: an explicit argv and environment, never a shell; posix_spawn with close-on-exec
// pipes; waits on a pidfd with deadlines; SIGTERM, then SIGKILL after a grace period; and every
// child is reaped, by its owner or at the latest by the destructor.
//
// How each of the child's standard streams is connected is chosen per stream (`Stream`), so a
// further kind of connection (a pseudo-terminal in a new session) slots in beside the pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/platform/context.hpp"
#include "corvane/platform/files.hpp"

namespace corvane::process {

using SteadyClock = std::chrono::steady_clock;

// A child could not be started or waited for.
class ProcessError : public std::runtime_error {
  public:
    ProcessError(const std::string& message, int errorNumber)
        : std::runtime_error(message), errorNumber_(errorNumber) {}
    int errorNumber() const noexcept { return errorNumber_; }

  private:
    int errorNumber_;
};

// Ignores SIGPIPE for the whole process (once), so that writing to a closed pipe or socket fails
// with EPIPE instead of killing the process. Children start with every signal at its default.
void ignoreSigpipe();

// This process's environment as "NAME=value" entries, for callers that pass it on.
std::vector<std::string> currentEnvironment();

// `environment` with each "NAME=value" of `entries` in place of every entry of that name it had,
// so a child given the result sees one value of each variable.
std::vector<std::string> withVariables(std::vector<std::string> environment,
                                       const std::vector<std::string>& entries);

// The program called `name` in the folder of this process's own program: a tool installed or
// built beside it. Just `name` when this program's path cannot be read.
std::filesystem::path besideThisProgram(const std::string& name);

// What the kernel tells of a running process: its start, in clock ticks since boot given as
// seconds and microseconds (a step of the wall clock cannot make one process two), and its
// effective user. With the pid, the start tells a process apart from a later one reusing its ID.
struct ProcessRecord {
    pid_t pid = 0;
    std::int64_t startSeconds = 0;
    std::int64_t startMicroseconds = 0;  // 0 to 999,999
    uid_t effectiveUid = 0;
    bool operator==(const ProcessRecord&) const = default;
};
struct ProcessRecordRead {
    std::optional<ProcessRecord> record;  // absent when the process cannot be read whole
    int bytes = 0;        // the bytes read of /proc/<pid>/stat (0 when it cannot be opened)
    int errorNumber = 0;  // errno of the failing call, else 0
};
// Reads /proc/<pid>/stat and the effective uid of /proc/<pid>/status. A pid of 0 or below, or a
// record whose pid differs, whose start is not positive or whose fields are missing, gives none.
ProcessRecordRead readProcessRecord(pid_t pid);

// The size of a pseudo-terminal's window, as TIOCSWINSZ takes it.
struct TerminalSize {
    std::uint16_t rows = 24;
    std::uint16_t columns = 80;
    std::uint16_t pixelWidth = 0;
    std::uint16_t pixelHeight = 0;
    bool operator==(const TerminalSize&) const = default;
};

// How one standard stream of the child is connected.
enum class Stream {
    null,     // /dev/null
    inherit,  // this process's own stream
    pipe,     // a pipe whose other end the parent holds
    // The pseudo-terminal whose master the parent holds (`Child::terminal()`): the child starts
    // in a new session with the terminal as its controlling terminal. Every stream asked for as
    // `terminal` is the same one terminal.
    terminal,
    // The file at `SpawnOptions::streamFile`, emptied or created 0600 by the parent, never
    // through a symbolic link and only as a regular file (a FIFO or device there is refused).
    file,
};

struct SpawnOptions {
    std::vector<std::string> environment;  // exactly the child's environment, "NAME=value"
    bool searchPath = false;               // look argv[0] up in this process's PATH (posix_spawnp)
    std::optional<std::filesystem::path> workingDirectory;
    Stream input = Stream::null;
    Stream output = Stream::null;
    Stream errorOutput = Stream::null;
    TerminalSize terminalSize;  // the window size a pseudo-terminal starts with
    // The child starts a new session, so it leads a process group of its own and has no
    // controlling terminal (unless a stream is `terminal`): a shell cannot take over or wait for
    // this process's terminal. Every signal this class sends then goes to the child's whole group
    // (sendSignal, terminate, the destructor's SIGKILL), so that what it started ends with it.
    bool newSession = false;
    // The program to run when it is not argv[0], which the program then sees as its name.
    std::optional<std::filesystem::path> program{};
    // The file of the streams that are `file`.
    std::optional<std::filesystem::path> streamFile{};
    // The kernel kills the child (SIGKILL) as soon as the thread that started it ends, however
    // that ends, SIGKILL included, so that a helper never outlives the program it serves. The
    // child is then started by fork and exec, and checks after asking for the signal that this
    // process has not ended meanwhile. Start it from a thread that lives as long as the child
    // should, such as a program's main thread; `searchPath` is refused with it.
    bool endsWithParent = false;
};

// How a child ended: `signal` is 0 when it exited with `exitCode`.
struct ExitStatus {
    int exitCode = 0;
    int signal = 0;
    // The status word as waitpid reported it, for callers that hand it on undecoded; not
    // compared.
    int waitStatus = 0;
    bool succeeded() const { return signal == 0 && exitCode == 0; }
    bool operator==(const ExitStatus& other) const {
        return exitCode == other.exitCode && signal == other.signal;
    }
};

class Child {
  public:
    // Starts argv[0] with `arguments`; throws ProcessError when it cannot be started (a missing
    // program, an argument or environment entry containing NUL, an entry without '=').
    static Child spawn(const std::vector<std::string>& arguments, const SpawnOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running is killed with SIGKILL and reaped.
    ~Child();

    pid_t pid() const noexcept { return pid_; }
    // The parent's ends of the pipes asked for; empty otherwise. Reset one to close it.
    files::FileDescriptor& input() noexcept { return input_; }
    files::FileDescriptor& output() noexcept { return output_; }
    files::FileDescriptor& errorOutput() noexcept { return errorOutput_; }
    // The master of the pseudo-terminal when a stream was asked for as `terminal`; else empty.
    files::FileDescriptor& terminal() noexcept { return terminal_; }
    // Sets the pseudo-terminal's window size; the kernel signals SIGWINCH to the foreground job.
    void resizeTerminal(TerminalSize size);

    // The status once the child has ended and been reaped, without waiting.
    std::optional<ExitStatus> tryWait();
    // Waits until the child ends or the deadline passes (then nullopt).
    std::optional<ExitStatus> waitUntil(SteadyClock::time_point deadline);
    ExitStatus wait();
    // Sends SIGTERM, waits up to `grace`, then sends SIGKILL; returns the reaped status. For a
    // child started with `newSession` both go to its whole group, and the SIGKILL is sent also
    // when the leader ended within the grace, so that no member is left behind.
    ExitStatus terminate(std::chrono::milliseconds grace);
    // Signals the child, or its whole process group when it was started with `newSession`;
    // nothing once it is reaped. Throws ProcessError for a child moved away.
    void sendSignal(int signal);

    // A descriptor that becomes readable when the child ends (for poll loops).
    int exitDescriptor() const noexcept { return pidfd_.get(); }

  private:
    Child() = default;
    // Whether the child ends before the deadline; it stays unreaped.
    bool endsBefore(SteadyClock::time_point deadline);
    void reap();
    void killAndReap() noexcept;

    pid_t pid_ = -1;
    bool leadsGroup_ = false;
    files::FileDescriptor pidfd_;
    std::optional<ExitStatus> status_;
    files::FileDescriptor input_;
    files::FileDescriptor output_;
    files::FileDescriptor errorOutput_;
    files::FileDescriptor terminal_;
};

// Starts argv[0] (a path) with `arguments` and exactly `environment` as a process that is no
// child of this one: it leads a new session, its standard streams are /dev/null, every signal is
// at its default, and it is reaped by the system, not by this process. Returns its pid once it
// has started the program; throws ProcessError when it cannot (a missing program included).
pid_t startDetached(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment);

inline constexpr std::size_t defaultMaxOutputBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds defaultRunTimeout{30'000};
inline constexpr std::chrono::milliseconds defaultTerminationGrace{2'000};

struct RunOptions {
    std::vector<std::string> environment;  // exactly the child's environment, "NAME=value"
    bool searchPath = false;
    std::optional<std::filesystem::path> workingDirectory;
    std::optional<std::string> input;  // written to standard input, then closed; else /dev/null
    std::size_t maxOutputBytes = defaultMaxOutputBytes;
    std::size_t maxErrorOutputBytes = defaultMaxOutputBytes;
    std::chrono::milliseconds timeout = defaultRunTimeout;
    // Ends the run as the timeout does, at once, when this context ends: for a run that its
    // owner may have to stop early (the service shutting down).
    std::optional<Context> stop;
    std::chrono::milliseconds terminationGrace = defaultTerminationGrace;
    // Standard error is captured (`pipe`) or goes to /dev/null (`null`, never read).
    Stream errorOutput = Stream::pipe;
    // How long to wait, once the child has ended, for the end of its standard output. Without
    // it, only what the child wrote is taken, and a grandchild holding the pipe is not waited for;
    // with it, a pipe still open when the wait is over sets `outputUnfinished`.
    std::optional<std::chrono::milliseconds> outputEndWait;
    // The child's address-space limit in bytes (RLIMIT_AS), set by prlimit once it has started
    // and before any input is written; none by default.
    std::optional<std::uint64_t> addressSpaceLimit;
    // The child leads a new session and process group (SpawnOptions::newSession), so that the
    // timeout ends whatever it started too, not only the child itself.
    bool newSession = true;
    // The kernel kills the child as soon as this process ends, however it ends
    // (SpawnOptions::endsWithParent): for a child started for a request, which nobody waits for
    // once its parent is gone. The run blocks the thread that started the child until the child
    // has ended, so that thread lives as long as the child; `searchPath` is refused with it.
    bool endsWithParent = false;
};

struct RunResult {
    ExitStatus status;
    bool timedOut = false;  // the timeout passed and the child was terminated
    bool stopped = false;   // the `stop` context ended and the child was terminated
    std::string output;
    std::string errorOutput;
    bool outputTruncated = false;  // the child wrote more than the limit; the rest was discarded
    bool errorOutputTruncated = false;
    bool outputUnfinished = false;  // standard output was still open `outputEndWait` after the end
};

// Runs a child to its end, capturing standard output and standard error up to their limits.
// At the timeout the child is terminated (SIGTERM, then SIGKILL after the grace period), with
// its whole process group unless `newSession` is off. Input is
// written while the output is read, so a child that writes much before it reads cannot block.
RunResult run(const std::vector<std::string>& arguments, const RunOptions& options);

}  // namespace corvane::process
