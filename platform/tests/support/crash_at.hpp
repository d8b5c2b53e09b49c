// Test support: runs an operation in a forked child that the kernel kills (SIGSYS, through a
// seccomp filter) the moment it makes one of the given system calls, so that a test can look at
// what a crash at exactly that point leaves on disk.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace corvane::testing_support {

enum class CrashOutcome { killed, finished, unavailable };

// killed: the child died at one of the calls; finished: it never made one; unavailable: no fork
// or no seccomp here (the test should skip).
template <typename Operation>
CrashOutcome crashAt(std::initializer_list<long> syscalls, Operation operation) {
    constexpr int seccompUnavailable = 77;
    pid_t pid = ::fork();
    if (pid < 0) return CrashOutcome::unavailable;
    if (pid == 0) {
        std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        std::size_t remaining = syscalls.size();
        for (long call : syscalls)
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call),
                                      static_cast<std::uint8_t>(remaining--), 0));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(seccompUnavailable);
        operation();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return CrashOutcome::unavailable;
    if (WIFEXITED(status) && WEXITSTATUS(status) == seccompUnavailable)
        return CrashOutcome::unavailable;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS ? CrashOutcome::killed
                                                             : CrashOutcome::finished;
}

}  // namespace corvane::testing_support
