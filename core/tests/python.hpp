// Asks the system's python3 about JSON texts, as an independent reader and writer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "corvane/platform/process.hpp"

namespace corvane::core::testing {

// Runs a python3 program with `input` on its standard input; its standard output, trimmed.
inline std::string runPython(std::string_view program, std::string_view input) {
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "PYTHONIOENCODING=utf-8", "LC_ALL=C.UTF-8"};
    options.input = std::string(input);
    process::RunResult result =
        process::run({"/usr/bin/python3", "-c", std::string(program)}, options);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Whether python3 reads the two JSON texts as equal values.
inline bool pythonReadsEqual(std::string_view a, std::string_view b) {
    std::string input = std::string(a) + '\0' + std::string(b);
    return runPython(
               "import json,sys\n"
               "a,b=sys.stdin.read().split('\\0')\n"
               "print(json.loads(a)==json.loads(b))",
               input) == "True";
}

// The UTF-8 length of python3's compact form of a JSON text.
inline std::size_t pythonCompactLength(std::string_view text) {
    return std::stoul(
        runPython("import json,sys\n"
                  "v=json.loads(sys.stdin.read())\n"
                  "print(len(json.dumps(v,separators=(',',':'),"
                  "ensure_ascii=False).encode('utf-8')))",
                  text));
}

}  // namespace corvane::core::testing
