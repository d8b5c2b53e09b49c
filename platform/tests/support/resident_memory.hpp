// Test support: the process's resident memory as the system counts it, for the tests and
// benchmarks of memory that must leave the process.
#pragma once

#include <cstddef>
#include <fstream>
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

// VmRSS of /proc/<pid>/status ("self" for this process), in bytes.
inline std::size_t residentBytes(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    throw std::runtime_error("no VmRSS for process " + pid);
}

}  // namespace corvane::testing_support
