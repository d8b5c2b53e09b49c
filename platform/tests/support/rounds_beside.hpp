// Test support: runs the independent rounds or cases of a test beside each other, as many at once
// as this process has cores. runBeside() gives each case a thread; runForkedRounds() gives each
// round a forked process of its own and reports every failure its checks made in the test that
// ran it. A round may fork again (a crash test's child): each process forks while it runs on one
// thread only, as the test's own process starts no thread for the rounds.
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::testing_support {

// The cores this process may run on, at most `most`.
inline std::size_t usableCores(std::size_t most = 8) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const std::size_t usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                                   ? static_cast<std::size_t>(CPU_COUNT(&cores))
                                   : std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(usable, 1, most);
}

// Runs `run(index)` for every index below `count` on as many threads as this process has cores.
// The checks a case makes on its thread count for the test as any other.
template <typename Run>
void runBeside(std::size_t count, Run run) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t index = next++; index < count; index = next++)
            run(index);
    };
    std::vector<std::thread> threads;
    for (std::size_t thread = 1; thread < std::min(usableCores(), count); ++thread)
        threads.emplace_back(work);
    work();
    for (std::thread& thread : threads)
        thread.join();
}

namespace forked_rounds_detail {

// A failure travels from the round's process as its file, line and message, each ended by NUL.
inline void writeFailures(int fd, const ::testing::TestPartResultArray& results) {
    std::string text;
    for (int index = 0; index < results.size(); ++index) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(index);
        if (!result.failed()) continue;
        text += result.file_name() ? result.file_name() : "unknown file";
        text += '\0';
        text += std::to_string(result.line_number());
        text += '\0';
        text += result.message();
        text += '\0';
    }
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        written += static_cast<std::size_t>(count);
    }
}

inline void reportFailures(std::size_t round, std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) break;
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    for (std::size_t at = 0; at + 2 < fields.size(); at += 3) {
        const std::string file(fields[at]);
        ADD_FAILURE_AT(file.c_str(), std::stoi(std::string(fields[at + 1])))
            << "in round " << round << ": " << fields[at + 2];
    }
}

}  // namespace forked_rounds_detail

// Runs rounds 0 to count - 1. For each, in order and in this process, `prepare(index)` runs; then
// `round(index)` runs in a forked child that sees what the preparation left. The value `round`
// returns (0 to 63) is the round's entry in the result; a round whose process died or threw has
// -1 there, with a failure saying so.
template <typename Prepare, typename Round>
std::vector<int> runForkedRounds(std::size_t count, Prepare prepare, Round round) {
    struct Running {
        pid_t pid;
        int fd;
        std::size_t index;
        std::string failures;
    };
    const std::size_t atOnce = usableCores();
    std::vector<int> codes(count, -1);
    std::vector<Running> running;
    std::size_t next = 0;
    const auto finish = [&](Running& done) {
        ::close(done.fd);
        int status = 0;
        while (::waitpid(done.pid, &status, 0) < 0 && errno == EINTR) {
        }
        forked_rounds_detail::reportFailures(done.index, done.failures);
        if (WIFEXITED(status) && WEXITSTATUS(status) < 64) {
            codes[done.index] = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            ADD_FAILURE() << "round " << done.index << "'s process was ended by signal "
                          << WTERMSIG(status);
        } else {
            ADD_FAILURE() << "round " << done.index << "'s process failed (status " << status
                          << ")";
        }
    };
    while (next < count || !running.empty()) {
        while (next < count && running.size() < atOnce) {
            prepare(next);
            int fds[2];
            if (::pipe(fds) != 0) {
                ADD_FAILURE() << "no pipe for round " << next << ": errno " << errno;
                return codes;
            }
            const pid_t pid = ::fork();
            if (pid < 0) {
                ADD_FAILURE() << "no process for round " << next << ": errno " << errno;
                ::close(fds[0]);
                ::close(fds[1]);
                return codes;
            }
            if (pid == 0) {
                ::close(fds[0]);
                ::testing::TestPartResultArray results;
                int code = 64;
                {
                    ::testing::ScopedFakeTestPartResultReporter reporter(
                        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                        &results);
                    try {
                        code = round(next);
                    } catch (const std::exception& error) {
                        ADD_FAILURE() << "the round threw: " << error.what();
                    } catch (...) {
                        ADD_FAILURE() << "the round threw";
                    }
                }
                forked_rounds_detail::writeFailures(fds[1], results);
                ::_exit(code);
            }
            ::close(fds[1]);
            running.push_back({pid, fds[0], next, {}});
            ++next;
        }
        std::vector<pollfd> waiting;
        for (const Running& each : running)
            waiting.push_back({each.fd, POLLIN, 0});
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll failed: errno " << errno;
            return codes;
        }
        for (std::size_t at = running.size(); at-- > 0;) {
            if (waiting[at].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(running[at].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) {
                running[at].failures.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            finish(running[at]);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    return codes;
}

}  // namespace corvane::testing_support
