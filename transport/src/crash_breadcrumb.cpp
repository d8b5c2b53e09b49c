/*
 * Appends crash text to a breadcrumb file opened once at installation. installCrashBreadcrumb
 * stores the descriptor, makes reportTermination the terminate handler and then asks the signal
 * half to arm its own handlers. From then on both ordinary appends and the termination report go
 * through the one shared descriptor, under its mutex. Until installation has run,
 * appendCrashBreadcrumb drops its entry silently.
 */
#include "corvane/transport/crash_breadcrumb.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "corvane/platform/files.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/error.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

namespace {

// The mutex is a timed one because the terminate handler must be able to give up waiting for it.
struct CrashBreadcrumb {
    std::timed_mutex mutex;
    files::FileDescriptor file;
};

CrashBreadcrumb& crashBreadcrumb() {
    static CrashBreadcrumb breadcrumb;
    return breadcrumb;
}

// A short write continues with the rest of the text, and an interrupted one is tried again. Any
// other failure drops the remainder without a report, since callers have nowhere better to send
// it.
void writeBreadcrumbText(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::terminate_handler previousTerminate = nullptr;

// The runtime's fatal report: an uncaught exception (or another call of std::terminate) is written
// to the breadcrumb before the previous handler prints it to standard error and aborts.
[[noreturn]] void reportTermination() {
    // Building the text allocates and may throw. The outer catch swallows that, so the previous
    // handler still runs.
    try {
        std::string what = "std::terminate called without an active exception";
        std::string stack;
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const Panic& failure) {
                what = "unrecovered panic: " + failure.message();
                stack = failure.stack();
            } catch (const std::exception& failure) {
                what = std::string("uncaught exception: ") + failure.what();
                stack = raisingStack(&failure);
            } catch (...) {
                what = "uncaught exception of unknown type";
            }
        }
        if (stack.size() > maximumPanicStackBytes) stack.resize(maximumPanicStackBytes);
        CrashBreadcrumb& breadcrumb = crashBreadcrumb();
        // Another thread may hold the lock while it dies; do not wait for it long.
        if (breadcrumb.mutex.try_lock_for(std::chrono::milliseconds(100))) {
            if (breadcrumb.file)
                writeBreadcrumbText(breadcrumb.file.get(),
                                    fmt::format("{} transport terminated: {}\n{}\n",
                                                rfc3339NanoNow(), what, stack));
            breadcrumb.mutex.unlock();
        }
    } catch (...) {
    }
    if (previousTerminate != nullptr) previousTerminate();
    std::abort();
}

}  // namespace

std::string rfc3339NanoNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char seconds[32];
    std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &local);
    std::string fraction;
    if (now.tv_nsec != 0) {
        // Nine padded digits lose their trailing zeros: 120000000 ns gives ".120000000", then
        // ".12". A nonzero count has a nonzero digit, so the loop stops before the point.
        fraction = fmt::format(".{:09d}", now.tv_nsec);
        while (fraction.back() == '0')
            fraction.pop_back();
    }
    long offset = local.tm_gmtoff;
    std::string zone = "Z";
    if (offset != 0) {
        char sign = offset < 0 ? '-' : '+';
        offset = offset < 0 ? -offset : offset;
        // An offset of -12600 seconds becomes sign '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so
        // "-03:30".
        zone = fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset % 3600 / 60);
    }
    return fmt::format("{}{}{}", seconds, fraction, zone);
}

void installCrashBreadcrumb(const std::string& path) {
    files::FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) throw Error(fmt::format("open {}: {}", path, std::strerror(errno)));

    CrashBreadcrumb& breadcrumb = crashBreadcrumb();
    {
        std::lock_guard lock(breadcrumb.mutex);
        breadcrumb.file = std::move(file);
        // Saved on the first installation only. A second call would otherwise store
        // reportTermination as its own predecessor, and it would call itself without end.
        if (previousTerminate == nullptr) previousTerminate = std::set_terminate(reportTermination);
    }
    // The signal half opens the path itself and keeps a separate descriptor, so its handler needs
    // neither this mutex nor this object.
    if (corvane_crash_breadcrumb_install(path.c_str()) != 0)
        throw Error(std::string(errCrashBreadcrumbNotInstalled));
}

void appendCrashBreadcrumb(std::string_view entry) {
    CrashBreadcrumb& breadcrumb = crashBreadcrumb();
    std::lock_guard lock(breadcrumb.mutex);
    if (breadcrumb.file) writeBreadcrumbText(breadcrumb.file.get(), entry);
}

}  // namespace corvane::transport
