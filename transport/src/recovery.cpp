#include "corvane/transport/recovery.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "corvane/transport/crash_breadcrumb.hpp"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/sentences.hpp"

namespace {

constexpr int maximumFrames = 48;

// The stack of the latest throw on this thread.
struct ThrowSite {
    const void* thrown = nullptr;
    const void* thrower = nullptr;  // return address into the code that threw
    int depth = 0;
    void* frames[maximumFrames];
};
thread_local ThrowSite latestThrow;

std::string describeFrames(void* const* frames, int depth) {
    std::string text;
    for (int i = 0; i < depth && text.size() < corvane::transport::maximumPanicStackBytes; ++i) {
        Dl_info info{};
        auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) {
            text += fmt::format("#{} {:#x}\n", i, address);
            continue;
        }
        std::string_view image = info.dli_fname;
        if (std::size_t slash = image.rfind('/'); slash != std::string_view::npos)
            image.remove_prefix(slash + 1);
        auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        if (info.dli_sname == nullptr) {
            text += fmt::format("#{} {}+{:#x}\n", i, image, address - base);
            continue;
        }
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        text += fmt::format("#{} {}+{:#x} {}+{:#x}\n", i, image, address - base,
                            status == 0 && demangled ? demangled : info.dli_sname,
                            address - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
        std::free(demangled);
    }
    return text;
}

// The frames from the one whose return address is `from` on; all of them when it is absent
// (how many frames the capture itself adds differs between builds).
int firstFrame(void* const* frames, int depth, const void* from) {
    for (int i = 0; i < depth; ++i) {
        if (frames[i] == from) return i;
    }
    return 0;
}

// The current stack from the caller of the function whose return address is `from`.
std::string stackFrom(const void* from) {
    void* frames[maximumFrames];
    int depth = backtrace(frames, maximumFrames);
    int first = firstFrame(frames, depth, from);
    return describeFrames(frames + first, depth - first);
}

}  // namespace

// Every throw in code linked with the transport library passes through here (the link maps
// __cxa_throw to this function), so the raising stack is known when the guard catches it.
extern "C" [[noreturn]] void __real___cxa_throw(void* thrown, std::type_info* type,
                                                void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* thrown, std::type_info* type,
                                                void (*destroy)(void*)) {
    ThrowSite& site = latestThrow;
    site.depth = backtrace(site.frames, maximumFrames);
    site.thrown = thrown;
    site.thrower = __builtin_return_address(0);
    __real___cxa_throw(thrown, type, destroy);
}

namespace corvane::transport {

Panic::Panic(std::string message)
    : message_(std::move(message)), stack_(stackFrom(__builtin_return_address(0))) {}

void panic(std::string message) {
    throw Panic(std::move(message));
}

std::string raisingStack(const void* thrown) {
    const ThrowSite& site = latestThrow;
    if (thrown != nullptr && site.thrown == thrown) {
        int first = firstFrame(site.frames, site.depth, site.thrower);
        return describeFrames(site.frames + first, site.depth - first);
    }
    return "(stack of the recovery point; the raising stack is unknown)\n" +
           stackFrom(__builtin_return_address(0));
}

void recordRecoveredPanic(std::string_view exportName, std::string_view value,
                          std::string_view stack) {
    if (stack.size() > maximumPanicStackBytes) stack = stack.substr(0, maximumPanicStackBytes);
    appendCrashBreadcrumb(fmt::format("{} transport recovered a panic in {}: {}\n{}\n",
                                      rfc3339NanoNow(), exportName, value, stack));
}

namespace {

// The handled exception's text form and raising stack.
std::pair<std::string, std::string> describeCurrentException() {
    try {
        throw;
    } catch (const Panic& failure) {
        return {failure.message(), failure.stack()};
    } catch (const std::exception& failure) {
        return {failure.what(), raisingStack(&failure)};
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {fmt::format("exception of type {}", type ? type->name() : "unknown"),
                raisingStack(nullptr)};
    }
}

}  // namespace

char* recoverExport(const char* exportName) noexcept {
    try {
        auto [value, stack] = describeCurrentException();
        recordRecoveredPanic(exportName, value, stack);
        return responseErrorCode("bridge-panic", exportFailedInsideTransport(exportName, value));
    } catch (...) {
        return responseErrorCode("bridge-panic", errExportFailedInsideTransport);
    }
}

void recoverVoidExport(const char* exportName) noexcept {
    try {
        auto [value, stack] = describeCurrentException();
        recordRecoveredPanic(exportName, value, stack);
    } catch (...) {
    }
}

}  // namespace corvane::transport
