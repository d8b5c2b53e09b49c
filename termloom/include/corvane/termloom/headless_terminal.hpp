// A terminal without a view, joined to a child process on a pseudo-terminal: the child's output
// is fed to the terminal, and the terminal's replies and the caller's input go to the child.
//
// Everything here runs on one serial executor (the owner's): the child's output and end arrive
// there, and the caller makes every call there too. Neither class takes locks or starts threads.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

class LocalProcess;

// What a local process tells its owner, on the process's executor.
class LocalProcessDelegate {
  public:
    virtual ~LocalProcessDelegate() = default;
    // The child ended and was reaped; no exit code when a signal ended it.
    virtual void processTerminated(LocalProcess& source, std::optional<std::int32_t> exitCode) = 0;
    // Output of the child.
    virtual void dataReceived(ByteView slice) = 0;
    // The window size the pseudo-terminal gets when the child starts or is resized.
    virtual process::TerminalSize getWindowSize() = 0;
};

// A child process on a pseudo-terminal of its own, as the controlling terminal of a new session.
class LocalProcess {
  public:
    // Keeps `delegate` without owning it; delivers its callbacks on `executor`. Starts nothing.
    LocalProcess(std::weak_ptr<LocalProcessDelegate> delegate, asio::any_io_executor executor);
    // A child still running is killed and reaped; no callback follows.
    ~LocalProcess();
    LocalProcess(const LocalProcess&) = delete;
    LocalProcess& operator=(const LocalProcess&) = delete;

    // Starts `arguments[0]` (a path) with exactly `environment`. Throws process::ProcessError
    // when the child cannot be started or one is already running.
    void startProcess(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment,
                      const std::optional<std::filesystem::path>& workingDirectory = {});
    // Writes the bytes to the child's terminal, after what was sent before; dropped when no
    // child is running.
    void send(ByteView data);
    // Gives the terminal the delegate's current window size.
    void resize();
    bool running() const;
    // The child's process id; -1 before it starts.
    pid_t pid() const;

    // After the child has ended, output still arriving (from a program it left behind on the
    // terminal) is read for this long before the end is reported.
    static constexpr std::chrono::milliseconds outputDrainAfterExit{250};

  private:
    struct State;
    std::shared_ptr<State> state_;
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
    void createImageFromBitmap(Terminal& source, Bytes& bytes, int width, int height) override;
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
