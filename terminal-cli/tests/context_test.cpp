/*
 * Checks how the session id of a terminal is found, either from the tool's own value or from the
 * environments of its ancestor processes. ProcessChain starts real nested shells and waits for the
 * innermost to report its pid, which is then handed to TerminalContext::find as the place to start
 * the walk. The other tests cover processes that yield no value and the search for a name in a raw
 * environment block, with no chain involved.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "corvane/platform/process.hpp"
#include "corvane/terminal-cli/context.hpp"

namespace corvane::terminal_cli {
namespace {

constexpr std::string_view contextSession = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
constexpr std::string_view otherSession = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";

// Each level starts the next with the environment entry its first argument names ("-" for
// none) and waits; the last prints its pid and stays, a shell that has finished starting (its
// environment is not read while it replaces itself), until the chain is ended.
constexpr std::string_view chainScript =
    "if [ $# -eq 0 ]; then echo $$; while :; do sleep 60; done; fi\n"
    "value=$1; shift\n"
    "if [ \"$value\" = - ]; then set -- env -u CORVANE_SESSION_ID -u CORVANE_SESSION_IDX /bin/sh "
    "\"$0\" \"$@\"\n"
    "else set -- env -u CORVANE_SESSION_ID -u CORVANE_SESSION_IDX \"$value\" /bin/sh \"$0\" "
    "\"$@\"; fi\n"
    "\"$@\" &\n"
    "wait\n";

// A chain of real processes, outermost first: level i's environment holds `entries[i]` ("-"
// for no CORVANE_SESSION_ID at all).
class ProcessChain {
  public:
    // Returns once the innermost shell has printed its pid, so every level is running by then. The
    // shell spawned here is one extra level above entries[0]: it has no session id and uses up the
    // first entry to start the next shell.
    explicit ProcessChain(const std::vector<std::string>& entries) {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/cvc-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        const std::filesystem::path script = folder_ / "chain.sh";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before a shell reads it.
        std::ofstream(script) << chainScript;
        std::vector<std::string> argv{"/bin/sh", script.string()};
        argv.insert(argv.end(), entries.begin(), entries.end());
        process::SpawnOptions options;
        // The script calls env and sleep by bare name and so needs a PATH.
        options.environment = {"PATH=/usr/bin:/bin"};
        options.output = process::Stream::pipe;
        options.newSession = true;
        child_.emplace(process::Child::spawn(argv, options));
        std::string line;
        char byte = 0;
        // Reading stops at the newline because the shells keep the pipe open; waiting for end of
        // file would block while the chain lives.
        while (::read(child_->output().get(), &byte, 1) == 1 && byte != '\n')
            line += byte;
        // If the chain ended before printing, the line is empty and stoi throws, so a pid of 0 is
        // not passed on as a real one.
        innermost_ = std::stoi(line);
    }
    ~ProcessChain() {
        // The child is let go before its script folder is removed. The error_code overload reports
        // a failed removal without throwing out of the destructor.
        child_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // The process a tool started by the innermost level would have as its parent.
    pid_t innermost() const { return innermost_; }

  private:
    std::filesystem::path folder_;
    std::optional<process::Child> child_;
    pid_t innermost_ = 0;
};

std::string variable(std::string_view value) {
    return "CORVANE_SESSION_ID=" + std::string(value);
}

TEST(TerminalCliContext, TheNearestAncestorWithTheVariableDecides) {
    const std::string none = "-";
    const std::string canonical = variable(contextSession);
    struct Case {
        std::string name;
        std::vector<std::string> chain;  // outermost first; the last is the tool's parent
        // No value means the tool lacks the variable, and an empty string means it is set to
        // nothing; both lead to the walk.
        std::optional<std::string> own;
        std::optional<std::string> expected;
    };
    // The innermost shell counts as the first ancestor. The id followed by seven "-" entries is at
    // level eight and is found; an eighth "-" moves it to level nine, and nothing is expected.
    const std::vector<Case> cases{
        {"parent", {canonical}, std::nullopt, std::string(contextSession)},
        {"own value over the parent's",
         {canonical},
         std::string(otherSession),
         std::string(otherSession)},
        {"own lower case: none, no walk",
         {canonical},
         "6f9619ff-8b86-d011-b42d-00cf4fc964ff",
         std::nullopt},
        {"own empty: walk", {canonical}, "", std::string(contextSession)},
        {"great-grandparent", {canonical, none, none}, std::nullopt, std::string(contextSession)},
        {"eighth ancestor",
         {canonical, none, none, none, none, none, none, none},
         std::nullopt,
         std::string(contextSession)},
        {"ninth ancestor",
         {canonical, none, none, none, none, none, none, none, none},
         std::nullopt,
         std::nullopt},
        {"a non-UUID ancestor stops the walk",
         {canonical, variable("not-a-uuid"), none},
         std::nullopt,
         std::nullopt},
        {"an empty value is passed over",
         {canonical, variable(""), none},
         std::nullopt,
         std::string(contextSession)},
        {"braces are refused",
         {variable("{" + std::string(contextSession) + "}")},
         std::nullopt,
         std::nullopt},
        {"a longer name never matches",
         {"CORVANE_SESSION_IDX=" + std::string(contextSession)},
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const ProcessChain chain(c.chain);
        std::optional<std::string_view> own;
        if (c.own) own = *c.own;
        EXPECT_EQ(TerminalContext::find(own, chain.innermost()), c.expected) << c.name;
    }
}

TEST(TerminalCliContext, ProcessesThatCannotBeReadHaveNoValue) {
    EXPECT_EQ(TerminalContext::find(std::nullopt, 1), std::nullopt);
    EXPECT_EQ(TerminalContext::find(std::nullopt, 0), std::nullopt);
    EXPECT_EQ(TerminalContext::environmentValue("PATH", 0), std::nullopt);
    EXPECT_EQ(TerminalContext::parentOf(::getpid()), ::getppid());
}

TEST(TerminalCliContext, AnEnvironmentBlockIsReadUntilAnEmptyEntry) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes, where a plain literal would be cut at the first.
    // In "A=1\0\0..." the second NUL ends an entry of length zero, so the later id is not seen. A
    // name with "=" and nothing after it gives an empty string, while a name without "=" gives no
    // value.
    const std::vector<std::tuple<std::string, std::optional<std::string>>> cases{
        {"A=1\0CORVANE_SESSION_ID=X\0"s, "X"},
        {"CORVANE_SESSION_IDX=Y\0CORVANE_SESSION_ID=X\0"s, "X"},
        {"CORVANE_SESSION_ID=\0"s, ""},
        {"CORVANE_SESSION_ID=first\0CORVANE_SESSION_ID=second\0"s, "first"},
        {"CORVANE_SESSION_ID=no terminator"s, "no terminator"},
        {"A=1\0\0CORVANE_SESSION_ID=X\0"s, std::nullopt},
        {"CORVANE_SESSION_ID\0"s, std::nullopt},
        {""s, std::nullopt},
    };
    for (const auto& [block, expected] : cases)
        EXPECT_EQ(TerminalContext::valueInEnvironment(asBytes(block), "CORVANE_SESSION_ID"),
                  expected);
}

}  // namespace
}  // namespace corvane::terminal_cli
