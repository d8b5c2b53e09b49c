// Test support: the process's resident memory as the system counts it, for the tests and
// benchmarks of memory that must leave the process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace corvane::testing_support {

// Whether AddressSanitizer's allocator stands in for the C library's: it holds freed blocks in a
// quarantine and knows nothing of the C library's limits, so the resident size says nothing of
// what a program gives back. Test programs are compiled without the instrumentation but linked
// with its runtime, which the build says through CORVANE_SANITIZER_RUNTIME.
#if defined(__SANITIZE_ADDRESS__) || defined(CORVANE_SANITIZER_RUNTIME)
inline constexpr bool sanitizerAllocator = true;
#else
inline constexpr bool sanitizerAllocator = false;
#endif

// A size field ("VmRSS", "VmHWM") of /proc/<pid>/status ("self" for this process), in bytes.
inline std::size_t statusBytes(const std::string& field, const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    const std::string prefix = field + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size())) * 1024;
    throw std::runtime_error("no " + field + " for process " + pid);
}

// VmRSS: what the process holds resident now.
inline std::size_t residentBytes(const std::string& pid = "self") {
    return statusBytes("VmRSS", pid);
}

// VmHWM: the most the process held resident since it started or since resetPeakResident.
inline std::size_t peakResidentBytes(const std::string& pid = "self") {
    return statusBytes("VmHWM", pid);
}

// Starts the process's peak resident size afresh from what it holds now.
inline void resetPeakResident(const std::string& pid = "self") {
    std::ofstream clear("/proc/" + pid + "/clear_refs");
    clear << "5";
    if (!clear.flush()) throw std::runtime_error("cannot reset the peak of process " + pid);
}

}  // namespace corvane::testing_support
