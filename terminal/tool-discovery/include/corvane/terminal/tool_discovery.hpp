// Finding the command-line programs that terminals run (tmux, the login shell, the agents, ripgrep,
// git) on a search path: first on the PATH of the environment given, then, when asked, on the PATH
// the user's login shell sets up in its start-up files.
//
// The lookups on a given PATH are plain functions that only ask the file system. The login-shell
// probe runs the shell once, with a time limit, and is an awaitable: it awaits the shell's pidfd
// on the caller's executor (the session service's actor), so no executor thread is held while the
// shell starts, and its limit runs on that executor's clock (a manual clock in tests; time the
// machine spends asleep does not count). A caller without an executor of its own runs it with
// runBlocking (actor.hpp) from a thread that does not run the executor it names. Nothing is cached:
// every probe runs the shell anew, and every failure reads as "not found".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::terminal {

struct TerminalToolDiscovery {
    TerminalToolDiscovery() = delete;

    // A child's environment, name to value.
    using Environment = std::map<std::string, std::string>;

    // What the login shell runs to tell its PATH.
    static constexpr std::string_view loginPathCommand = "/usr/bin/printenv PATH";
    // A login shell still running at its limit gets SIGTERM, and SIGKILL this much later.
    static constexpr std::chrono::milliseconds terminationGrace{100};
    // More than this of a probe's answer is no PATH: the probe fails.
    static constexpr std::size_t maximumOutputBytes = 1024 * 1024;

    // The absolute entries of the environment's PATH, in order, each once (exact text); empty
    // and relative entries are skipped, and a missing PATH gives none.
    static std::vector<std::string> searchDirectories(const Environment& environment);

    // The first "directory/name" on the environment's PATH that is a regular file (symbolic
    // links followed) this user may execute, as built (links not resolved). A name that is
    // empty or holds "/" or NUL is never looked up.
    static std::optional<std::string> executableOnPath(std::string_view name,
                                                       const Environment& environment);

    // The environment with PATH set to its own PATH followed by the PATH of the login shell
    // `shell`, joined by ":" (empty parts left out). The shell runs as a login and interactive
    // shell with exactly this environment and every standard stream on /dev/null, so whatever
    // its start-up files print is discarded. A shell that is no executable file, fails, prints
    // no UTF-8 or is still running `timeout` after its start leaves the environment unchanged;
    // at the limit it (with everything it started) gets SIGTERM, after `terminationGrace`
    // SIGKILL, and is always reaped before this returns.
    static asio::awaitable<Environment> loginEnvironment(Environment environment, std::string shell,
                                                         std::chrono::nanoseconds timeout);

    // executableOnPath on the environment; when that finds nothing and a shell is given, the
    // same on loginEnvironment's result (which is not kept).
    static asio::awaitable<std::optional<std::string>> resolveExecutable(
        std::string name, Environment environment, std::optional<std::string> shell,
        std::chrono::nanoseconds timeout);
};

}  // namespace corvane::terminal
