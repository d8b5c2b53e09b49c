// The crash breadcrumb: an append-only text file, chosen by the app, that receives caught panics,
// the C++ runtime's fatal reports (std::terminate) and one line per fatal signal. The signal part
// lives behind the C functions corvane_crash_breadcrumb_install and corvane_crash_breadcrumb_write
// of corvane_transport.h.
#pragma once

#include <string>
#include <string_view>

namespace corvane::transport {

// Opens `path` for appending (created 0600) for caught panics and runtime reports, replacing any
// file configured before, and installs the signal handlers (which keep the first file they were
// installed with). Throws Error with the open failure's sentence, or "The crash breadcrumb could
// not install its signal handlers".
void installCrashBreadcrumb(const std::string& path);

// Appends `entry` to the configured file under the breadcrumb lock; nothing when none is open or
// the write fails.
void appendCrashBreadcrumb(std::string_view entry);

// The current local time as RFC 3339 with nanoseconds (trailing zeros dropped) and zone offset.
std::string rfc3339NanoNow();

}  // namespace corvane::transport
