// Asks the system's sha256sum for the digest of some bytes, as an independent implementation.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "corvane/platform/process.hpp"

namespace corvane::core::testing {

inline std::string systemSha256(std::string_view bytes) {
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    options.input = std::string(bytes);
    process::RunResult result = process::run({"/usr/bin/sha256sum"}, options);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    return result.output.substr(0, result.output.find(' '));
}

}  // namespace corvane::core::testing
