// A terminal without a view, joined to a child process on a pseudo-terminal: the child's output
// is fed to the terminal, and the terminal's replies and the caller's input go to the child.
//
// The local process comes in two forms. On an executor (the headless terminal's) everything
// runs there: the child's output and end arrive there, the caller makes every call there too,
// and nothing takes a lock or starts a thread. On the GUI (a view's), a thread of its own reads
// and writes the pseudo-terminal, and the output reaches the delegate on the GUI in slices of
// a few milliseconds, reading pausing while much is waiting.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

class LocalProcess;

// What a local process tells its owner, on the process's executor or the GUI.
class LocalProcessDelegate {
  public:
    virtual ~LocalProcessDelegate() = default;
    // The child ended and was reaped: its status word as waitpid reported it (an exit code n
    // is n << 8), none when it could not be had.
    virtual void processTerminated(LocalProcess& source,
                                   std::optional<std::int32_t> waitStatus) = 0;
    // Output of the child.
    virtual void dataReceived(ByteView slice) = 0;
    // The window size the pseudo-terminal gets when the child starts or is resized.
    virtual process::TerminalSize getWindowSize() = 0;
};

// Fork and exec on a new pseudo-terminal, and the two calls on its master, for callers that
// manage the descriptor themselves.
struct PseudoTerminalHelpers {
    // Starts `executable` with the whole argument vector `arguments` (argv[0] included) and
    // exactly `environment` on a new pseudo-terminal of `size`, as the controlling terminal of
    // a new session; none when it cannot be started.
    static std::optional<process::Child> fork(
        const std::string& executable, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment,
        const std::optional<std::filesystem::path>& currentDirectory, process::TerminalSize size);
    // TIOCSWINSZ: the ioctl's result (0, or -1 with errno).
    static int setWinSize(int masterPtyDescriptor, process::TerminalSize size);
    struct Available {
        int status = 0;  // FIONREAD's result
        int bytes = 0;
    };
    static Available availableBytes(int descriptor);
};

// The environment of a program a view starts when its caller gives none: `parent` (the view's
// own, "NAME=value" entries) with TERM and COLORTERM the view's. When no locale is named by
// LC_ALL, LC_CTYPE or LANG, or the one named cannot be loaded or is not UTF-8, LC_CTYPE becomes
// C.UTF-8, and an LC_ALL naming such a locale goes. Unless a UTF-8 LC_ALL stays, every LC_*
// variable and LANG naming a locale not installed goes too, so that the shell and its programs
// set their locale and read and write UTF-8 without a warning.
std::vector<std::string> viewChildEnvironment(std::vector<std::string> parent,
                                              std::string_view termName, bool trueColor);

// A child process on a pseudo-terminal of its own, as the controlling terminal of a new session.
class LocalProcess {
  public:
    static constexpr std::size_t readSize = 131072;
    static constexpr std::size_t pendingHighWaterBytes = 4 * 1024 * 1024;
    static constexpr std::size_t pendingLowWaterBytes = 1024 * 1024;
    static constexpr std::chrono::nanoseconds pendingTimeSlice{4'000'000};
    // terminate() waits this long after SIGTERM before SIGKILL.
    static constexpr std::chrono::milliseconds terminationGrace{2000};
    // The status of a child whose program could not be run (exit code 127).
    static constexpr std::int32_t cannotRunStatus = 127 << 8;
    // After the child has ended, output still arriving (from a program it left behind on the
    // terminal) is read for this long before the end is reported.
    static constexpr std::chrono::milliseconds outputDrainAfterExit{250};

    // Keeps `delegate` without owning it; delivers its callbacks on `executor`. Starts nothing.
    LocalProcess(std::weak_ptr<LocalProcessDelegate> delegate, asio::any_io_executor executor);
    // The GUI form: reads and writes on a thread of its own and delivers through `gui` (whose
    // tasks run on the GUI thread), draining for pendingTimeSlice on `clock` per turn.
    LocalProcess(std::weak_ptr<LocalProcessDelegate> delegate,
                 std::shared_ptr<TerminalScheduler> gui, const Clock& clock = systemClock());
    // A child still running is hung up as a closed terminal window hangs up its shell (the
    // terminal's master closes, so its session gets SIGHUP), given terminationGrace to end, and
    // then killed with what is left of its process group; no callback follows. The GUI form
    // waits for that here, the executor form on a thread of its own.
    ~LocalProcess();
    LocalProcess(const LocalProcess&) = delete;
    LocalProcess& operator=(const LocalProcess&) = delete;

    // Starts `executable` (a path, not looked up) with `args` after argv[0], which is
    // `execName` or else the path, in `environment` (by default the terminal environment of
    // "xterm-256color" with true colour) and `currentDirectory` when it can be entered. Nothing
    // while a child runs. A program that cannot be run is reported ended with cannotRunStatus;
    // other failures only log.
    void startProcess(const std::string& executable, const std::vector<std::string>& args = {},
                      const std::optional<std::vector<std::string>>& environment = {},
                      const std::optional<std::string>& execName = {},
                      const std::optional<std::filesystem::path>& currentDirectory = {});
    // Writes the bytes to the child's terminal, after what was sent before; dropped when no
    // child is running.
    void send(ByteView data);
    // Ends the child (SIGTERM, SIGKILL after terminationGrace) and reaps it; no report follows.
    void terminate();
    // Gives the terminal the delegate's current window size.
    void resize();
    // Dumps every read into "log-N" files (N from 0) of `directory`; none: no dumps.
    void setHostLogging(std::optional<std::filesystem::path> directory);
    // Traces reads and writes (their sizes, never their bytes) at debug level.
    void setDebugIO(bool on);
    bool running() const;
    // The child's process id; -1 before it starts.
    pid_t pid() const;
    // The GUI form's queue: bytes read and not yet handed over, and whether reading waits.
    std::size_t pendingBytes() const;
    bool readSuspendedForBackpressure() const;

  private:
    struct State;
    struct ThreadState;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<State> state_;
    std::shared_ptr<ThreadState> thread_;
};

// A `Terminal` driven by a child on a pseudo-terminal, with no view. Create it with `create`:
// the terminal and the process keep this object as their delegate without owning it.
class HeadlessTerminal : public TerminalDelegate,
                         public LocalProcessDelegate,
                         public std::enable_shared_from_this<HeadlessTerminal> {
  public:
    using EndHandler = std::function<void(std::optional<std::int32_t> exitCode)>;

    // A live terminal with `options` and an idle process; the caller starts the child through
    // `process()`. `onEnd` runs once with the child's exit code when it ends.
    static std::shared_ptr<HeadlessTerminal> create(asio::any_io_executor queue,
                                                    const TerminalOptions& options,
                                                    EndHandler onEnd);

    Terminal& terminal() { return *terminal_; }
    LocalProcess& process() { return *process_; }
    void setProcess(std::unique_ptr<LocalProcess> process) { process_ = std::move(process); }
    const asio::any_io_executor& queue() const { return queue_; }

    // The caller's input, written to the child. A task queued behind it scans the bytes, so a
    // submitted command line moves an armed input of the active buffer to submitted.
    void send(ByteView data);
    void send(std::string_view text);
    void changeScrollback(std::optional<std::int64_t> lines);
    // Resizes the terminal and then the child's window to match.
    void resize(std::int64_t cols, std::int64_t rows);

    // The last working directory the terminal reported.
    std::optional<std::string> dir;

    // A bitmap the terminal handed over: RGBA pixel bytes, rows from the top.
    struct Image {
        Bytes bytes;
        int width = 0;
        int height = 0;
    };
    // Every bitmap in arrival order; only grows: the caller takes and clears it.
    std::vector<Image> images;

    // LocalProcessDelegate
    void processTerminated(LocalProcess& source, std::optional<std::int32_t> exitCode) override;
    void dataReceived(ByteView slice) override;
    process::TerminalSize getWindowSize() override;

    // TerminalDelegate: the rest keep their empty defaults, as nothing is shown.
    void send(Terminal& source, ByteView data) override;
    bool isProcessTrusted(Terminal&) override { return true; }
    void hostCurrentDirectoryUpdated(Terminal& source) override;
    void createImageFromBitmap(Terminal& source, ByteView bytes, int width, int height) override;
    // With no view to colour, colour changes are not echoed back: the terminal keeps what it
    // set itself, and a cursor-colour reset (OSC 112), which only asks the view, does nothing.
    void setForegroundColor(Terminal&, Color) override {}
    void setBackgroundColor(Terminal&, Color) override {}
    void setCursorColor(Terminal&, std::optional<Color>) override {}

  private:
    HeadlessTerminal(asio::any_io_executor queue, EndHandler onEnd);

    EndHandler onEnd_;
    asio::any_io_executor queue_;
    std::unique_ptr<Terminal> terminal_;
    std::unique_ptr<LocalProcess> process_;
};

}  // namespace corvane::termloom
