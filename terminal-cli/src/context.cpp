/*
 * Works out a session ID from the environment: the process's own variable first, then those of its
 * ancestors, read through /proc. sessionID runs the search once, and find walks from parent to
 * parent, reading the variable with environmentValue and stepping up with parentOf. The nearest
 * non-empty value settles the answer: it is returned if valid, and otherwise the result is none,
 * without looking further up.
 */
#include "corvane/terminal-cli/context.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "corvane/platform/files.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal_cli {

namespace {

// The decision of a present, non-empty value: itself when canonical, else none.
std::optional<std::string> canonicalOrNone(std::string_view value) {
    if (terminal::TerminalSession::validID(value)) return std::string(value);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> TerminalContext::valueInEnvironment(ByteView environment,
                                                               std::string_view name) {
    const std::string_view text = asText(environment);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view entry = text.substr(start, end - start);
        // An empty entry, meaning two zero bytes in a row, ends the search; what follows it is not
        // read.
        if (entry.empty()) return std::nullopt;
        // The "=" must come right after the name, so a search for "A" takes "A=1" but passes over
        // "AB=2". "A=" gives an empty string, which is not the same as no value.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// A process that has ended or may not be read counts as one without the variable, so the walk in
// find can go on past it. On Linux this file shows the environment the process was started with,
// not its later changes.
std::optional<std::string> TerminalContext::environmentValue(std::string_view name, pid_t pid) {
    try {
        const Bytes environment =
            files::readFileBounded(fmt::format("/proc/{}/environ", pid), maximumEnvironmentBytes);
        std::optional<std::string> value = valueInEnvironment(environment, name);
        if (value) return utf8::repaired(*value);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<pid_t> TerminalContext::parentOf(pid_t pid) {
    // "pid (command) state ppid …": the command may hold spaces and parentheses, so the fields
    // are counted from the last ")".
    constexpr std::size_t maximumStatBytes = 4096;
    Bytes stat;
    try {
        stat = files::readFileBounded(fmt::format("/proc/{}/stat", pid), maximumStatBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string_view text = asText(stat);
    const std::size_t close = text.rfind(')');
    // At least three characters must follow the bracket: a space, the state and another space.
    if (close == std::string_view::npos || close + 4 > text.size()) return std::nullopt;
    std::string_view rest = text.substr(close + 1);  // " S 1234 …"
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t stateEnd = rest.find(' ');
    if (stateEnd == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(stateEnd + 1);
    pid_t parent = 0;
    // Parsing stops at the first character that is not a digit. From "42 (a) b) S 17 1" the steps
    // above leave "17 1", which gives 17.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    return parent;
}

std::optional<std::string> TerminalContext::find(std::optional<std::string_view> ownValue,
                                                 pid_t parent) {
    // An empty value counts as absent and lets the walk begin, but a non-empty invalid one ends
    // the search here.
    if (ownValue && !ownValue->empty()) return canonicalOrNone(*ownValue);
    pid_t current = parent;
    for (int examined = 0; examined < maximumAncestors; ++examined) {
        // Process 1 is not examined, and a parent of 0 means there is nothing further up.
        if (current < 2) return std::nullopt;
        const std::optional<std::string> value = environmentValue(variable, current);
        if (value && !value->empty()) return canonicalOrNone(*value);
        const std::optional<pid_t> next = parentOf(current);
        if (!next || *next == current) return std::nullopt;
        current = *next;
    }
    return std::nullopt;
}

const std::optional<std::string>& TerminalContext::sessionID() {
    // The result is kept for the life of the process, even when it is none, so later changes to
    // the environment have no effect and the returned reference stays valid.
    static Once once;
    static std::optional<std::string> found;
    once.call([] {
        const char* own = std::getenv(std::string(variable).c_str());
        // The null test comes first because a string_view must not be built from a null pointer.
        found = find(own ? std::optional<std::string_view>(own) : std::nullopt, ::getppid());
    });
    return found;
}

}  // namespace corvane::terminal_cli
