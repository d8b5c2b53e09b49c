#include "corvane/platform/shell.hpp"

#include <gtest/gtest.h>

#include "corvane/platform/process.hpp"

namespace corvane {
namespace {

// Each word, quoted and handed to a real shell, comes back exactly as it was.
TEST(ShellQuote, ARealShellReadsBackEveryWordUnchanged) {
    const std::string words[] = {
        "",      "plain", "it's", "''",    "a b\tc", "$(touch x)", "`id`",     "\\",
        "\"z\"", "$HOME", "*",    "a;b|c", "!",      "-n",         "\xC3\xA9", "'$(echo ')'",
    };
    for (const std::string& word : words) {
        process::RunResult result =
            process::run({"/bin/sh", "-c", "printf %s " + shellQuote(word)}, {});
        EXPECT_EQ(result.output, word) << shellQuote(word);
        EXPECT_TRUE(result.status.succeeded());
    }
    EXPECT_EQ(shellQuote("it's"), R"('it'"'"'s')");
}

}  // namespace
}  // namespace corvane
