// Test support: runs python3 on a script, for checks against an independent implementation.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/process.hpp"

namespace corvane::testing_support {

// Runs `python3 -c script arguments…` and returns what it printed, without trailing line feeds;
// a failed run fails the calling test.
inline std::string runPython(const std::string& script, const std::vector<std::string>& arguments) {
    process::SpawnOptions options;
    options.searchPath = true;
    options.output = process::Stream::pipe;
    options.environment = process::currentEnvironment();
    std::vector<std::string> command{"python3", "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto child = process::Child::spawn(command, options);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(child.output().get(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(child.wait().succeeded());
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace corvane::testing_support
