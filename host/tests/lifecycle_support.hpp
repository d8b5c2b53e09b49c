// Test support for the lifecycle tests: a private temporary folder, a home of the test's own, a
// wait for another process, and small file helpers.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"

namespace corvane::host::lifecycle_testing {

namespace fs = std::filesystem;

// A fresh folder below /tmp, removed with everything in it at the end.
class ScratchFolder {
  public:
    ScratchFolder() {
        char name[] = "/tmp/corvane-lifecycle-XXXXXX";
        EXPECT_NE(::mkdtemp(name), nullptr);
        path_ = name;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        // Folders a test made read-only must be writable again to be removed.
        for (auto it = fs::recursive_directory_iterator(path_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& below) const { return path_ / below; }

  private:
    fs::path path_;
};

// This process's home and XDG folders inside `root` for the length of a test, and a child's
// environment with them: HOME is root/home, XDG_DATA_HOME its "data", XDG_CONFIG_HOME its
// ".config", XDG_CACHE_HOME its ".cache", XDG_RUNTIME_DIR root/run (0700). Each variable is given
// back as it was, unset again when it was unset.
class ScopedTestHome {
  public:
    explicit ScopedTestHome(const fs::path& root) : home_(root / "home") {
        fs::create_directories(home_);
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        const std::pair<const char*, fs::path> folders[] = {{"HOME", home_},
                                                            {"XDG_DATA_HOME", home_ / "data"},
                                                            {"XDG_CONFIG_HOME", home_ / ".config"},
                                                            {"XDG_CACHE_HOME", home_ / ".cache"},
                                                            {"XDG_RUNTIME_DIR", root / "run"}};
        for (const auto& [variable, folder] : folders) {
            const char* value = std::getenv(variable);
            saved_.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
            ::setenv(variable, folder.c_str(), 1);
            environment_.push_back(std::string(variable) + "=" + folder.string());
        }
        for (const char* variable : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(variable))
                environment_.push_back(std::string(variable) + "=" + value);
    }
    ~ScopedTestHome() {
        for (const auto& [variable, value] : saved_) {
            if (value)
                ::setenv(variable.c_str(), value->c_str(), 1);
            else
                ::unsetenv(variable.c_str());
        }
    }
    ScopedTestHome(const ScopedTestHome&) = delete;
    ScopedTestHome& operator=(const ScopedTestHome&) = delete;

    const fs::path& home() const { return home_; }
    // The folders above, then PATH and the sanitizers' options: a child's whole environment.
    const std::vector<std::string>& environment() const { return environment_; }

  private:
    fs::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::vector<std::string> environment_;
};

// Waits, really, until `condition` holds; the bound only keeps a broken test from hanging.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether `pid` has ended: gone, or a zombie nobody has reaped yet.
inline bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t afterName = text.rfind(')');
    return afterName != std::string::npos && text.compare(afterName, 3, ") Z") == 0;
}

// Ends whatever holds the lock at `path` with SIGKILL, each holder waited for before the next:
// a test's services, left running by a failure.
inline void endLockHolders(const fs::path& path) {
    for (int round = 0; round < 100; ++round) {
        const std::optional<pid_t> holder = files::lockHolder(path);
        if (!holder) return;
        ::kill(*holder, SIGKILL);
        eventually([&] { return processEnded(*holder); });
    }
}

inline void writeText(const fs::path& path, const std::string& text,
                      fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string linkTarget(const fs::path& path) {
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    return error ? "(no link)" : target.string();
}

inline bool entryThere(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace corvane::host::lifecycle_testing
