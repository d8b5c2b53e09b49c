/*
 * Turns the words of a presentation command line into one JSON request to the service and prints
 * the reply. PresentationCLI::run first hands the drawing subcommands to the drawing object, then
 * parses the remaining words and builds the request that fits the subcommand. Two helpers build
 * the requests with many optional members. What run sends itself passes through
 * PresentationCLI::service, which leaves out empty texts, so a member set to "" here counts as not
 * given.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/platform/uuid.hpp"
#include "corvane/terminal-cli/drawing.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/presentation_words.hpp"
#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using namespace presentation_words;

const std::string_view PresentationCLI::usage = terminal_cli::presentationUsage;

namespace {

MutableValue requestOf(std::string_view action) {
    MutableValue request = MutableValue::object();
    request.set("action", action);
    return request;
}

// The first positional is read without a test, so the caller has to make sure there is one; run
// does so before it calls this.
MutableValue controlRequest(const ParsedWords& words) {
    MutableValue request = requestOf("presentation-control");
    request.set("command", words.positionals[0]);
    // Sent with each control command: true unless --off was among the words.
    request.set("on", !words.off);
    for (const char* name : {"slide", "device", "key", "value", "show"})
        if (const auto value = words.option(name)) request.set(name, *value);
    if (const auto id = words.option("id")) request.set("commandID", *id);
    // The option arrives as text but is sent as an unsigned JSON number, under another name than
    // the one typed.
    if (const auto expect = wholeNumber<std::uint64_t>(words.option("expect")))
        request.set("expectSequence", MutableValue::unsignedInteger(*expect));
    if (const auto deck = words.option("deck"))
        request.set("deck", PresentationCLI::deckReference(*deck));
    return request;
}

MutableValue eventsRequest(const ParsedWords& words) {
    MutableValue request = requestOf("presentation-events");
    // Without --wait-ms the text "0" is parsed, and a text that gives no number falls back to 0,
    // so waitMilliseconds is a number in either case.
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
    // Word 1 is the subcommand, so the count has to be tested before arguments[1] is read below.
    if (arguments.size() < 2) failUsage();
    // The drawing side gets the raw words. This comes before parseWords, whose rules for options
    // would otherwise apply to those subcommands too.
    if (presentationSubcommandDraws(arguments[1])) return drawing().presentationCommand(arguments);
    const ParsedWords words = parseWords(arguments);
    const std::string& subcommand = arguments[1];
    const auto& positionals = words.positionals;
    // Empty when no positional was given. The subcommands that need one test it before they use
    // it.
    const auto first = positionals.empty() ? std::optional<std::string>()
                                           : std::optional<std::string>(positionals[0]);
    // The common end of the subcommands below. If service throws, nothing is printed and the
    // exception leaves run.
    const auto send = [](MutableValue request, std::chrono::seconds limit) {
        printResult(asText(service(std::move(request), limit)));
    };

    if (subcommand == "list") return send(requestOf("presentation-list"), requestLimit);
    if (subcommand == "themes") return send(requestOf("presentation-themes"), requestLimit);
    if (subcommand == "create") {
        const auto title = words.option("title");
        if (!first || !title) failUsage();
        MutableValue request = requestOf("presentation-create");
        // A relative path is resolved here, against the folder the command was started in.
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
        // Tested before readText, so a call with missing words ends with the usage text without
        // touching the file.
        if (!first || !base || !file) failUsage();
        MutableValue request = requestOf("presentation-save");
        request.set("deck", deckReference(*first));
        request.set("base", *base);
        request.set("text", readText(*file));
        // A new ID for each run: saving twice with the same words sends two different request IDs.
        request.set("requestID", Uuid::random().text());
        return send(std::move(request), requestLimit);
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
    // An unknown subcommand ends here too; failUsage throws.
    failUsage();
}

}  // namespace corvane::terminal_cli
