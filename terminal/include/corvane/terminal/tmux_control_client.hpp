// One connection to a tmux server: a tmux client in control mode run as a child process. Command
// lines go to its standard input; its standard output is parsed, each reply block is paired with
// the command that asked for it (strictly by order), and pane output and notification lines go to
// the owner's two callbacks.
//
// Output is read one chunk (at most 64 KiB) at a time into one reused buffer, and the next chunk
// is read only after the previous one has been handed over, awaited callbacks included: a slow
// owner slows tmux down instead of losing output. Every ending of the connection (tmux exited, a
// protocol breach, an overdue command, `close`) fails the waiting commands with
// TerminalFailure::unavailable and then delivers "%corvane-collector-ended" to the notification
// callback while the client exists.
//
// A command has 15 seconds to be answered, measured on the executor's clock; timers follow the
// monotonic reading, so time the machine spends asleep does not count. A closed client's tmux
// process has closeGrace to end by itself before it is killed, so that a server that does not
// answer (stopped) holds a close no longer than that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/tmux_control_parser.hpp"

namespace corvane::terminal {

class TmuxControlClient final : public Actor,
                                public std::enable_shared_from_this<TmuxControlClient> {
  public:
    using Lines = std::vector<std::string>;
    using OutputCallback = std::function<asio::awaitable<void>(Bytes)>;
    using NotificationCallback = std::function<asio::awaitable<void>(std::string)>;
    using Environment = std::map<std::string, std::string>;

    static constexpr std::chrono::seconds commandTimeout{15};
    static constexpr std::chrono::milliseconds closeGrace{500};
    static constexpr std::size_t maximumCommandBytes = 512 * 1024;
    static constexpr std::size_t maximumReplyBytes = 32 * 1024 * 1024;  // per command
    static constexpr std::size_t readChunkBytes = 64 * 1024;
    static constexpr std::string_view endedNotification = "%corvane-collector-ended";
    static constexpr std::string_view staleControlMarker = "CORVANE_STALE_CONTROL";
    static constexpr std::string_view launchFailure = terminal::tmuxLaunchFailure;

    static std::shared_ptr<TmuxControlClient> create(const asio::any_io_executor& executor);
    ~TmuxControlClient();

    // Runs `executable` with `arguments` and exactly `environment`, and returns once tmux has
    // answered the command of its own command line. Once per client: a second call throws
    // TerminalFailure::invalid, also after `close`.
    asio::awaitable<void> start(std::filesystem::path executable,
                                std::vector<std::string> arguments, Environment environment,
                                OutputCallback output, NotificationCallback notification);
    // Sends one command line and returns the lines of its reply block. A line holding LF, CR or
    // NUL or longer than 512 KiB, or a connection not running, throws TerminalFailure::unavailable
    // with nothing written; an "%error" reply throws TerminalFailure::command with tmux's reason.
    asio::awaitable<Lines> command(std::string line);
    // Runs `line` only while the session's "@corvane-controller" option equals `lease`; otherwise
    // the reply holds a line "CORVANE_STALE_CONTROL". Returns the lines of both reply blocks. A
    // lease that is not a canonical upper-case UUID throws TerminalFailure::invalid.
    asio::awaitable<Lines> guarded(std::string line, std::string lease);
    // Runs `line`, one command that replaces the process of the pane `target` names by a new one
    // ("respawn-pane -k"), guarded by `lease` as `guarded` does when one is given, and returns the
    // lines of its reply block ("CORVANE_STALE_CONTROL" when the guard held it back). tmux 3.3a
    // ends its server when it sends a control client pane output that waited for that client
    // while the pane's process was replaced: it takes that output from the new process's empty
    // buffer ("not enough data"). So the pane's output for this connection is paused, which drops
    // what waits, in the same command line as the replacement, and resumed for the new process;
    // what is dropped is what the replaced process wrote as it was ended. Throws as `command` and
    // `guarded` do, and TerminalFailure::unavailable when tmux names no pane for `target`.
    asio::awaitable<Lines> replacePaneProcess(std::string target, std::string line,
                                              std::optional<std::string> lease);
    asio::awaitable<bool> isRunning();
    // Ends the connection and returns once its tmux process has ended, killed when it has not
    // within closeGrace; harmless when repeated. A client closed before it started never starts.
    asio::awaitable<void> close();

    // The message of a failed command, from the lines tmux sent with "%error".
    static std::string rejection(const Lines& lines);

  private:
    using Reply = std::variant<Lines, TerminalFailure>;
    struct Pending {
        std::uint64_t token = 0;
        Gate<Reply> reply;
        int blocks = 1;  // reply blocks still expected
    };
    struct Connection;

    explicit TmuxControlClient(const asio::any_io_executor& executor);

    asio::awaitable<void> startOnStrand(std::vector<std::string> argv, Environment environment,
                                        OutputCallback output, NotificationCallback notification);
    asio::awaitable<Lines> commandOnStrand(std::string line, int blocks);
    asio::awaitable<Lines> replacePaneProcessOnStrand(std::string target, std::string line,
                                                      std::optional<std::string> lease);
    asio::awaitable<bool> isRunningOnStrand();
    asio::awaitable<void> closeOnStrand();
    asio::awaitable<void> consume(ByteView chunk);
    bool running();
    void closeConnection();
    void failAll(const TerminalFailure& failure);
    void startTimeout(std::uint64_t token);
    void cancelTimeout(std::uint64_t token);
    void expire(std::uint64_t token);

    static asio::awaitable<void> readOutput(std::weak_ptr<TmuxControlClient> client,
                                            std::shared_ptr<Connection> connection);
    static asio::awaitable<void> drainErrors(std::shared_ptr<Connection> connection);
    static asio::awaitable<void> writeCommands(std::weak_ptr<TmuxControlClient> client,
                                               std::shared_ptr<Connection> connection);
    static asio::awaitable<void> expireLater(std::weak_ptr<TmuxControlClient> client,
                                             std::uint64_t token);

    bool started_ = false;
    std::shared_ptr<Connection> connection_;  // kept after `close`, so a client never restarts
    TmuxControlParser parser_;
    std::deque<Pending> waiting_;
    std::optional<Pending> current_;
    bool inBlock_ = false;
    Lines responseLines_;
    std::size_t responseBytes_ = 0;
    OutputCallback output_;
    NotificationCallback notification_;
    std::uint64_t nextToken_ = 1;
};

}  // namespace corvane::terminal
