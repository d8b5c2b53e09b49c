// Test support: a fresh folder, removed with everything in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvane::testing_support {

class TemporaryFolder {
  public:
    // `pattern` ends in "XXXXXX", as mkdtemp takes it; the folder's path is made canonical.
    explicit TemporaryFolder(std::string pattern = (std::filesystem::temp_directory_path() /
                                                    "corvane-test-XXXXXX")
                                                       .string()) {
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace corvane::testing_support
