// The words of a "presentation SUBCOMMAND …" command line, read the one way every subcommand
// reads them, and what the subcommands share to print and read.
#pragma once

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "corvane/terminal-cli/commands.hpp"

namespace corvane::terminal_cli::presentation_words {

// The words after the subcommand: options with their values, the one flag, and the rest.
struct ParsedWords {
    std::vector<std::string> positionals;
    std::map<std::string, std::string> options;
    bool off = false;

    std::optional<std::string> option(const std::string& name) const {
        const auto found = options.find(name);
        if (found == options.end()) return std::nullopt;
        return found->second;
    }
};

// Throws the presentation usage.
[[noreturn]] void failUsage();
// "--off" is the flag, every other "--NAME" takes the next word as its value (none left fails
// the usage), and the rest are positionals.
ParsedWords parseWords(const Arguments& arguments);

// Plain decimal digits after an optional "+" (or "-" for a signed value), nothing else.
template <class Integer>
std::optional<Integer> wholeNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    const bool plus = digits.starts_with('+');
    if (plus) digits.remove_prefix(1);
    if (digits.empty() || (digits[0] == '-' && (plus || std::is_unsigned_v<Integer>)))
        return std::nullopt;
    Integer value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The whole text as a number, none for an empty or partly numeric text.
std::optional<double> floating(const std::optional<std::string>& text);

// Prints the bytes as UTF-8 text (ill-formed bytes repaired) and a line feed.
void printResult(std::string_view bytes);

// Standard input to its end, within the socket's frame limit like a source file; more fails
// with TerminalFailure::invalid.
std::string readStandardInput();
// A text file read whole within the socket's frame limit. A file that cannot be read fails with
// the file layer's sentence for it ("Could not read the file PATH: it does not exist."), one that
// is not UTF-8 with "The file is not UTF-8 text.".
std::string readText(const std::string& path);

}  // namespace corvane::terminal_cli::presentation_words
