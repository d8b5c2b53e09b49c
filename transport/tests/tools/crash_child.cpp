// Configures the crash breadcrumb at argv[2] and then does what argv[1] says, so that tests can
// watch a real process fail. Prints what the test needs to check on standard output.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"

namespace crash_child {

// Raised below the export body, so the recorded stack must name it; cold as a whole so that no
// split-off cold part hides the name.
[[gnu::noinline, gnu::cold]] void failWhileHoldingState() {
    std::lock_guard lock(corvane::transport::state().mutex);
    throw std::out_of_range("source index 7 is out of range");
}

[[gnu::noinline, gnu::cold]] void panicDeepInside() {
    corvane::transport::panic("invariant broken: no route");
}

}  // namespace crash_child

namespace {

bool configure(const char* path) {
    char* result = CorvaneConfigureCrashBreadcrumb(path);
    bool ok = result != nullptr && std::strstr(result, "\"ok\":true") != nullptr;
    CorvaneFreeResult(result);
    return ok;
}

void printAndFree(char* result) {
    std::printf("%s\n", result ? result : "(null)");
    CorvaneFreeResult(result);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    if (!configure(argv[2])) return 3;
    std::fflush(stdout);

    if (mode == "raise") {
        raise(SIGSEGV);
    } else if (mode == "fault") {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::printf("%p\n", page);
        std::fflush(stdout);
        *static_cast<volatile int*>(page) = 1;
    } else if (mode == "thread-abort") {
        std::thread([] { std::abort(); }).join();
    } else if (mode == "reconfigure") {
        // argv[3]: the second file; the signal line still goes to the first.
        if (argc < 4 || !configure(argv[3])) return 3;
        printAndFree(corvane::transport::guardedExport("CorvaneSecondFile", []() -> char* {
            crash_child::panicDeepInside();
            return nullptr;
        }));
        std::fflush(stdout);
        raise(SIGSEGV);
    } else if (mode == "recover") {
        printAndFree(corvane::transport::guardedExport("CorvaneStopClientSession", []() -> char* {
            crash_child::failWhileHoldingState();
            return nullptr;
        }));
        printAndFree(corvane::transport::guardedExport("CorvaneHostStatus", []() -> char* {
            crash_child::panicDeepInside();
            return nullptr;
        }));
        printAndFree(CorvaneStopClientSession("pin"));
        return 0;
    } else if (mode == "uncaught") {
        throw std::logic_error("nobody catches this");
    } else if (mode == "write") {
        corvane_crash_breadcrumb_write("abc");
        corvane_crash_breadcrumb_write("ends with a line feed\n");
        corvane_crash_breadcrumb_write("");
        corvane_crash_breadcrumb_write(nullptr);
        return 0;
    }
    return 4;
}
