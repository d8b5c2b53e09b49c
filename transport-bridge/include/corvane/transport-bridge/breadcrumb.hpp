// The bridge's face of the transport library's crash breadcrumb: an append-only file (mode 0600)
// to which the library writes a line when the process dies of a fatal signal and a record of
// every failure it caught inside an exported call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::transport_bridge::TransportCrashBreadcrumb {

// The error code under which the library reports a failure it caught.
inline constexpr std::string_view panicCode = "bridge-panic";

using PanicHook = std::function<void(const std::string& message)>;

// Points the library at the breadcrumb file; false when it could not open it or install its
// signal handlers (the sentence is dropped).
bool configure(const std::string& path);

// Appends one time-stamped line with `text` (and a line feed unless it ends with one). Before a
// successful configure it writes nothing; later lines go to the first file configured.
void write(const std::string& text);

// Replaces the hook that decodeOperation calls, on the decoding thread, with the library's message
// (or an empty text) when a result reports a caught failure. Safe while calls are in flight; an
// empty function restores the initial hook, which does nothing.
void setRecoveredPanic(PanicHook hook);

// Calls the current hook.
void recoveredPanic(const std::string& message);

}  // namespace corvane::transport_bridge::TransportCrashBreadcrumb
