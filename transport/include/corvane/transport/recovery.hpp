// The recovery guard of the exports. A failure inside an export — the library's own `panic`, or any
// C++ exception that escapes the export's body — is stopped at the export boundary, written to the
// crash breadcrumb with the stack of the place where it was raised, and returned as errorCode
// "bridge-panic". Locks and other guards inside the body are released by unwinding before the
// recovery acts, so the next export runs normally.
//
// The raising stack: `panic` records it in the Panic itself; for every other exception the
// library's link wraps `__cxa_throw` (see CMakeLists.txt), which keeps the stack of the latest
// throw on each thread next to the address of the thrown object.
#pragma once

#include <string>
#include <string_view>

namespace corvane::transport {

// An unexpected failure: a broken invariant that no caller is meant to handle. Deliberately not a
// std::exception, so that ordinary error handling inside the library does not catch it.
class Panic {
  public:
    explicit Panic(std::string message);
    const std::string& message() const noexcept { return message_; }
    const std::string& stack() const noexcept { return stack_; }

  private:
    std::string message_;
    std::string stack_;
};

[[noreturn]] void panic(std::string message);

inline constexpr std::size_t maximumPanicStackBytes = 2048;

// The stack captured when the exception object at `thrown` was raised on this thread, one frame a
// line; when it is not known, the current stack, marked as such.
std::string raisingStack(const void* thrown);

// Appends "<time> transport recovered a panic in <export>: <value>\n<stack>\n" to the crash
// breadcrumb when one is configured, with the stack cut to its first 2048 bytes.
void recordRecoveredPanic(std::string_view exportName, std::string_view value,
                          std::string_view stack);

// Call only inside a catch block: records the exception being handled and returns its
// "bridge-panic" envelope.
char* recoverExport(const char* exportName) noexcept;
// As recoverExport, for exports that return nothing.
void recoverVoidExport(const char* exportName) noexcept;

template <class Body>
char* guardedExport(const char* exportName, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return recoverExport(exportName);
    }
}

template <class Body>
void guardedVoidExport(const char* exportName, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        recoverVoidExport(exportName);
    }
}

}  // namespace corvane::transport
