// What the host control exports (CorvaneStartHost and the other host exports of
// corvane_transport.h) decide beyond the server itself: the debug sign-in settings, the host's
// diagnostics folder, the components a started host serves, and the limits of the status wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/transport/server.hpp"

namespace corvane::transport {

// The client id and name that a debug authentication must carry. Only test builds compile the
// debug path, and the host accepts it only from loopback when started with debug allowed.
inline constexpr std::string_view debugClientID = "corvane-debug-client";
inline constexpr std::string_view debugClientName = "Corvane Debug";

inline constexpr std::chrono::milliseconds longestStatusWait{5000};

// How long CorvaneWaitHostStatusChange waits: the timeout when it is 1 to 5000 ms, otherwise 5 s.
std::chrono::milliseconds statusWaitLimit(std::int32_t timeoutMilliseconds) noexcept;

// The product folder's "Diagnostics" (the data folder, "Corvane", "Diagnostics"), with the files
// that earlier versions kept in the configuration folder's "Diagnostics" taken over; empty when
// the data folder cannot be determined (the host then keeps no session diagnostics).
std::string hostDiagnosticsDirectory();

// Moves the regular files of the folder `earlier` into `folder` (created when needed), leaving
// behind each one whose name `folder` already holds; `earlier` is removed once empty. Nothing
// happens when `earlier` is not a folder. Failures are logged, never thrown.
void adoptEarlierDiagnostics(const std::filesystem::path& earlier,
                             const std::filesystem::path& folder);

// Everything a host started by CorvaneStartHost serves: authentication on the first stream and
// the channels of authenticated connections.
ServerComponents hostServerComponents();

}  // namespace corvane::transport
