#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using terminal::TerminalFailure;

const std::string_view PresentationCLI::usage =
    "Usage: corvane-terminal presentation list | themes | create FOLDER --title TITLE [--theme "
    "NAME]\n"
    "       | register PATH | remove DECK | save DECK --base HASH --file PATH | validate DECK\n"
    "       | preview DECK [--slide ID] [--step N] [--width PX] [--out FILE]\n"
    "       | export DECK --pdf FILE | --images FOLDER | import FILE.pdf --to FOLDER [--title "
    "TITLE] | show [--device NAME] | control "
    "next|back|jump|return|set|blank|freeze|resume|publish|end\n"
    "         [--slide ID] [--key K --value V] [--off] [--deck DECK] [--device NAME] [--show ID "
    "--expect SEQUENCE] [--id COMMAND_ID]\n"
    "       | events [--after N] [--reports-after N] [--wait-ms MS]\n"
    "       | diagram render|validate FILE.d2|- [--deck DECK | --theme NAME] [--out "
    "FILE.pdf|.svg|.png]\n"
    "DECK is a registered deck's ID, folder or deck.md path. `list` and `validate` print its "
    "textHash, the base for `save`.\n"
    "`diagram` draws D2 in a deck's theme (imports and icons from its folder) or a named theme, "
    "with a transparent background.\n"
    "`control --show/--expect` name the show and sequence you read; `--id` makes a retry return "
    "the first receipt.";

namespace {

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

[[noreturn]] void failUsage() {
    throw TerminalFailure::command(std::string(PresentationCLI::usage));
}

ParsedWords parseWords(const Arguments& arguments) {
    ParsedWords parsed;
    for (std::size_t index = 2; index < arguments.size();) {
        const std::string& word = arguments[index];
        if (word == "--off") {
            parsed.off = true;
            index += 1;
        } else if (word.starts_with("--")) {
            if (index + 1 == arguments.size()) failUsage();
            parsed.options[word.substr(2)] = arguments[index + 1];
            index += 2;
        } else {
            parsed.positionals.push_back(word);
            index += 1;
        }
    }
    return parsed;
}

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

std::optional<double> floating(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    if (end != text->c_str() + text->size()) return std::nullopt;
    return value;
}

void printResult(std::string_view bytes) {
    const std::string text = utf8::repaired(bytes);
    fmt::print("{}\n", text);
}

MutableValue requestOf(std::string_view action) {
    MutableValue request = MutableValue::object();
    request.set("action", action);
    return request;
}

// Standard input to its end, within the socket's frame limit like a source file; more fails
// with TerminalFailure::invalid.
std::string readStandardInput() {
    const std::optional<Bytes> text =
        files::readToEndBounded(0, local_ipc::maxFrameBytes, "read the source");
    if (!text) throw TerminalFailure::invalid();
    return utf8::repaired(asText(*text));
}

// A text file read whole within the socket's frame limit; not UTF-8 fails like a missing file.
std::string readText(const std::string& path) {
    const Bytes bytes =
        files::readFileBounded(PresentationCLI::absolute(path), local_ipc::maxFrameBytes);
    const std::string_view text = asText(bytes);
    if (!utf8::isValid(text)) throw std::runtime_error("The file is not UTF-8 text.");
    return std::string(text);
}

MutableValue controlRequest(const ParsedWords& words) {
    MutableValue request = requestOf("presentation-control");
    request.set("command", words.positionals[0]);
    request.set("on", !words.off);
    for (const char* name : {"slide", "device", "key", "value", "show"})
        if (const auto value = words.option(name)) request.set(name, *value);
    if (const auto id = words.option("id")) request.set("commandID", *id);
    if (const auto expect = wholeNumber<std::uint64_t>(words.option("expect")))
        request.set("expectSequence", MutableValue::unsignedInteger(*expect));
    if (const auto deck = words.option("deck"))
        request.set("deck", PresentationCLI::deckReference(*deck));
    return request;
}

MutableValue eventsRequest(const ParsedWords& words) {
    MutableValue request = requestOf("presentation-events");
    const std::int64_t wait =
        wholeNumber<std::int64_t>(words.option("wait-ms").value_or("0")).value_or(0);
    request.set("waitMilliseconds", MutableValue::integer(wait));
    if (const auto after = wholeNumber<std::uint64_t>(words.option("after")))
        request.set("after", MutableValue::unsignedInteger(*after));
    if (const auto reports = wholeNumber<std::uint64_t>(words.option("reports-after")))
        request.set("reportsAfter", MutableValue::unsignedInteger(*reports));
    return request;
}

}  // namespace

void PresentationCLI::run(const Arguments& arguments) {
    if (arguments.size() < 2) failUsage();
    const ParsedWords words = parseWords(arguments);
    const std::string& subcommand = arguments[1];
    const auto& positionals = words.positionals;
    const auto first = positionals.empty() ? std::optional<std::string>()
                                           : std::optional<std::string>(positionals[0]);
    const auto send = [](MutableValue request, std::chrono::seconds limit) {
        printResult(asText(service(std::move(request), limit)));
    };

    if (subcommand == "list") return send(requestOf("presentation-list"), requestLimit);
    if (subcommand == "themes") return send(requestOf("presentation-themes"), requestLimit);
    if (subcommand == "create") {
        const auto title = words.option("title");
        if (!first || !title) failUsage();
        MutableValue request = requestOf("presentation-create");
        request.set("path", absolute(*first));
        request.set("title", *title);
        request.set("theme", words.option("theme").value_or(""));
        return send(binding(std::move(request)), requestLimit);
    }
    if (subcommand == "register") {
        if (!first) failUsage();
        MutableValue request = requestOf("presentation-register");
        request.set("path", absolute(*first));
        return send(binding(std::move(request)), requestLimit);
    }
    if (subcommand == "remove") {
        if (!first) failUsage();
        MutableValue request = requestOf("presentation-remove");
        request.set("deck", deckReference(*first));
        return send(std::move(request), requestLimit);
    }
    if (subcommand == "save") {
        const auto base = words.option("base");
        const auto file = words.option("file");
        if (!first || !base || !file) failUsage();
        MutableValue request = requestOf("presentation-save");
        request.set("deck", deckReference(*first));
        request.set("base", *base);
        request.set("text", readText(*file));
        request.set("requestID", Uuid::random().text());
        return send(std::move(request), requestLimit);
    }
    if (subcommand == "validate") {
        if (!first) failUsage();
        return printResult(encode(validate(deckReference(*first))));
    }
    if (subcommand == "preview") {
        if (!first) failUsage();
        const Bytes png = preview(deckReference(*first), words.option("slide"),
                                  wholeNumber<std::int64_t>(words.option("step")),
                                  floating(words.option("width")).value_or(1280));
        std::string path;
        if (const auto out = words.option("out")) {
            path = absolute(*out);
            files::writeFileAtomically(path, png, 0666);
        } else {
            path = writePreviewFile(png);
        }
        MutableValue result = MutableValue::object();
        result.set("preview", path);
        return printResult(encode(result));
    }
    if (subcommand == "export") {
        if (!first) failUsage();
        if (const auto images = words.option("images"))
            return printResult(exportImages(deckReference(*first), absolute(*images)));
        if (const auto pdf = words.option("pdf"))
            return printResult(exportPDF(deckReference(*first), absolute(*pdf)));
        failUsage();
    }
    if (subcommand == "import") {
        const auto to = words.option("to");
        if (!first || !to) failUsage();
        return printResult(
            asText(importPDF(absolute(*first), absolute(*to), words.option("title"))));
    }
    if (subcommand == "show") {
        MutableValue request = requestOf("presentation-show");
        request.set("device", words.option("device").value_or(""));
        return send(std::move(request), requestLimit);
    }
    if (subcommand == "control") {
        if (!first) failUsage();
        return send(controlRequest(words), controlLimit);
    }
    if (subcommand == "events") return send(eventsRequest(words), eventsLimit);
    if (subcommand == "diagram") {
        if (positionals.size() != 2 || (positionals[0] != "render" && positionals[0] != "validate"))
            failUsage();
        const std::string source =
            positionals[1] == "-" ? readStandardInput() : readText(positionals[1]);
        const Diagram drawn =
            diagram(positionals[0], source, words.option("deck"), words.option("theme"));
        if (const auto out = words.option("out")) write(drawn, absolute(*out));
        printResult(encode(drawn));
        // A render that drew nothing fails, after the record that says why.
        if (positionals[0] == "render") requireDrawing(drawn);
        return;
    }
    failUsage();
}

}  // namespace corvane::terminal_cli
