// Waiting for a child process from a coroutine without holding a thread: the child's pidfd is
// awaited on the coroutine's executor, and limits run on that executor's clock (actor.hpp), so
// tests move them with a manual clock. Timers follow the monotonic reading: time the machine spends
// asleep does not count towards a limit.
//
// The child is passed by reference and must outlive the wait; a cancelled wait leaves it running.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "corvane/platform/process.hpp"

namespace corvane::process {

// Waits until the child ends and reaps it.
asio::awaitable<ExitStatus> awaitExit(Child& child);
// The same, but nullopt when `limit` passes first; the child is then left running.
asio::awaitable<std::optional<ExitStatus>> awaitExit(Child& child, std::chrono::nanoseconds limit);
// Sends SIGTERM, waits up to `grace`, then sends SIGKILL and waits for the end; returns the
// reaped status (at once when the child has ended already).
asio::awaitable<ExitStatus> awaitTermination(Child& child, std::chrono::nanoseconds grace);

}  // namespace corvane::process
