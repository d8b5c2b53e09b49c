#include "corvane/platform/process_wait.hpp"

#include <fcntl.h>
#include <signal.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "corvane/platform/actor.hpp"

namespace corvane::process {

asio::awaitable<ExitStatus> awaitExit(Child& child) {
    if (std::optional<ExitStatus> ended = child.tryWait()) co_return *ended;
    // A copy of the pidfd for the reactor, which closes what it is given; the child keeps its own.
    asio::posix::stream_descriptor exit(co_await asio::this_coro::executor);
    int copy = ::fcntl(child.exitDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw ProcessError("Could not watch a child process.", errno);
    exit.assign(copy);
    while (true) {
        co_await exit.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        // A readable pidfd means the child has ended; reaping it now does not block.
        if (std::optional<ExitStatus> ended = child.tryWait()) co_return *ended;
    }
}

asio::awaitable<std::optional<ExitStatus>> awaitExit(Child& child, std::chrono::nanoseconds limit) {
    try {
        co_return co_await withTimeout(awaitExit(child), limit);
    } catch (const std::system_error& error) {
        if (!isTimeout(error)) throw;
    }
    co_return std::nullopt;
}

asio::awaitable<ExitStatus> awaitTermination(Child& child, std::chrono::nanoseconds grace) {
    if (std::optional<ExitStatus> ended = child.tryWait()) co_return *ended;
    child.sendSignal(SIGTERM);
    if (std::optional<ExitStatus> ended = co_await awaitExit(child, grace)) co_return *ended;
    child.sendSignal(SIGKILL);
    co_return co_await awaitExit(child);
}

}  // namespace corvane::process
