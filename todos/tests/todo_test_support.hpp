// Small helpers shared by the todo tests: a temporary folder, file contents and modes, and
// python3 run as an independent reader of what the code wrote.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::todos::test_support {

namespace fs = std::filesystem;

// The capture time the record, store and sync tests stamp on new todos.
inline const WallTime captureTime = WallTime{std::chrono::seconds{1'700'000'000}};

class TodoTemporaryFolder {
  public:
    TodoTemporaryFolder() {
        std::string name = "/tmp/corvane-todos-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TodoTemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline unsigned modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

inline ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Runs a program found on PATH; returns its status and standard output.
inline process::RunResult runProgram(std::vector<std::string> arguments) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    options.searchPath = true;
    return process::run(arguments, options);
}

// python3's own reading of the canonical form: sorted keys, compact, no ASCII escaping, "/" as
// "\/". Prints one line per argument computed by `expression` over `value`.
inline std::string python(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{
        "python3", "-c",
        "import sys, json, hashlib\n"
        "def canonical(v):\n"
        "    return json.dumps(v, sort_keys=True, separators=(',', ':'),"
        " ensure_ascii=False).replace('/', '\\\\/')\n" +
            program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    process::RunResult result = runProgram(command);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    return result.output;
}

}  // namespace corvane::todos::test_support
