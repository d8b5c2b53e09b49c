/*
 * Splits command words into positionals and options, reads numbers and input texts, and prints
 * replies. Wrong usage and unreadable input are thrown as TerminalFailure, so callers need not
 * test for them.
 */
#include "corvane/terminal-cli/presentation_words.hpp"

#include <fmt/format.h>
#include <cstdlib>

#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli::presentation_words {

using terminal::TerminalFailure;

void failUsage() {
    throw TerminalFailure::command(std::string(PresentationCLI::usage));
}

ParsedWords parseWords(const Arguments& arguments) {
    ParsedWords parsed;
    // Words 0 and 1 are skipped, since the subcommand is word 1. Each branch moves the index
    // itself, by two for an option with a value.
    for (std::size_t index = 2; index < arguments.size();) {
        const std::string& word = arguments[index];
        // The one option without a value. It has to be tested before the general case, which would
        // take the next word as its value.
        if (word == "--off") {
            parsed.off = true;
            index += 1;
        } else if (word.starts_with("--")) {
            if (index + 1 == arguments.size()) failUsage();
            // The next word is taken as it stands, even if it starts with "--": "--title --off"
            // sets the title to "--off". Of a repeated option the last value stays.
            parsed.options[word.substr(2)] = arguments[index + 1];
            index += 2;
        } else {
            parsed.positionals.push_back(word);
            index += 1;
        }
    }
    return parsed;
}

std::optional<double> floating(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    // The number has to fill the whole text: for "1.5x" strtod stops at the x and the result is
    // empty. Leading spaces, "inf" and "nan" are accepted by strtod and so by this function.
    if (end != text->c_str() + text->size()) return std::nullopt;
    return value;
}

void printResult(std::string_view bytes) {
    const std::string text = utf8::repaired(bytes);
    fmt::print("{}\n", text);
}

std::string readStandardInput() {
    const std::optional<Bytes> text =
        files::readToEndBounded(0, local_ipc::maxFrameBytes, readingSource);
    if (!text) throw TerminalFailure::invalid();
    return utf8::repaired(asText(*text));
}

std::string readText(const std::string& path) {
    Bytes bytes;
    try {
        bytes = files::readFileBounded(PresentationCLI::absolute(path), local_ipc::maxFrameBytes);
    } catch (const files::FileError& error) {
        // The file layer's sentence names the file and says what is wrong with it: missing, a
        // link, no regular file, too large. None of that is the service's.
        throw TerminalFailure::command(error.what());
    }
    const std::string_view text = asText(bytes);
    // Refused, not repaired as standard input is: repairing would silently change the text that
    // the file holds.
    if (!utf8::isValid(text)) throw TerminalFailure::command(std::string(notUTF8Text));
    return std::string(text);
}

}  // namespace corvane::terminal_cli::presentation_words
