/*
 * Carries out the presentation subcommands that draw: the second argument picks the branch, and
 * the branch prints its result. File paths are made absolute and decks become references before
 * they are handed on. Missing or unknown words end in failUsage, which must not return, because
 * the branches dereference optional values right after it.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/platform/files.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/presentation_words.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using namespace presentation_words;

void PresentationCLI::runDrawing(const Arguments& arguments) {
    // Guards the reading of arguments[1] below.
    if (arguments.size() < 2) failUsage();
    const ParsedWords words = parseWords(arguments);
    const std::string& subcommand = arguments[1];
    const auto& positionals = words.positionals;
    const auto first = positionals.empty() ? std::optional<std::string>()
                                           : std::optional<std::string>(positionals[0]);

    if (subcommand == "validate") {
        if (!first) failUsage();
        return printResult(encode(validate(deckReference(*first))));
    }
    if (subcommand == "preview") {
        if (!first) failUsage();
        // The width is 1280 whenever floating yields no value.
        const Bytes png = preview(deckReference(*first), words.option("slide"),
                                  wholeNumber<std::int64_t>(words.option("step")),
                                  floating(words.option("width")).value_or(1280));
        std::string path;
        // The picture goes to the named file, or to one that writePreviewFile chooses; the printed
        // record gives the path in both cases.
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
        // Images are looked for first, so when both options are given the PDF is not written.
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
    if (subcommand == "diagram") {
        // Here the positionals are the mode and the source, not a deck. The mode is checked
        // because it becomes part of the action sent to the service.
        if (positionals.size() != 2 || (positionals[0] != "render" && positionals[0] != "validate"))
            failUsage();
        // A lone "-" takes the source from standard input.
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
