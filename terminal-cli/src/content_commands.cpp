/*
 * Turns the words of a content command into one JSON object, sends it and prints the reply. Two
 * constant tables drive the parsing: one gives each action its positional member and usage text,
 * the other says which options go with which actions. contentCommandOf checks the words against
 * both before runContentCommand sends the object, so a usage error leaves no request behind. A
 * separate path fetches a JSON list of devices and prints it as lines of text. Failures leave as
 * exceptions for the caller to turn into a message.
 */
#include <fmt/format.h>
#include <charconv>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal-cli/context.hpp"
#include "corvane/terminal-cli/requests.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

namespace {

using terminal::TerminalFailure;

// An action, the member its positional word goes to (none for "list" and "history"), and its
// usage text.
struct ContentAction {
    std::string_view word;
    std::string_view positional;
    std::string_view usage;
};
constexpr std::array<ContentAction, 9> contentActions{{
    {"show", "source", sourceUsage},
    {"send", "source", sourceUsage},
    {"list", "", savedUsage},
    {"open", "id", savedUsage},
    {"delete", "id", savedUsage},
    {"link", "url", openURLUsage},
    {"message", "body", notifyUsage},
    {"history", "", historyUsage},
    {"cancel", "id", cancelUsage},
}};

// An option, the member it sets ("" for --device) and the actions it goes with (empty: all but
// those in `refusedWith`).
struct ContentOption {
    std::string_view word;
    std::string_view member;
    std::vector<std::string_view> acceptedWith;
    std::vector<std::string_view> refusedWith;
};
// The vectors own heap memory, so this table cannot be constexpr like the one above.
const std::array<ContentOption, 11> contentOptions{{
    {"--device", "", {}, {}},
    {"--valid-for", "validFor", {}, {"history", "list", "cancel"}},
    {"--entry", "entry", {"show", "send", "message"}, {}},
    {"--title", "title", {"show", "send", "message"}, {}},
    {"--image", "imagePath", {"message"}, {}},
    {"--event-id", "eventID", {"message"}, {}},
    {"--source", "source", {"message"}, {}},
    {"--session-id", "sessionID", {"message"}, {}},
    {"--project-id", "projectID", {"message"}, {}},
    {"--category", "category", {"message"}, {}},
    {"--if-revision", "ifRevision", {"cancel"}, {}},
}};

template <class Words>
bool among(const Words& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A filled acceptedWith decides by itself and refusedWith is not looked at. With both lists empty,
// as for --device, each action passes. So --valid-for goes with "send" but not with "list", and
// --entry goes with "send" but not with "link".
bool acceptedWith(const ContentOption& option, std::string_view action) {
    if (!option.acceptedWith.empty()) return among(option.acceptedWith, action);
    return !among(option.refusedWith, action);
}

// A positive decimal number that fits 64 bits, else nullopt.
std::optional<std::uint64_t> positiveRevision(std::string_view text) {
    // The empty text needs its own test, because all_of is true for an empty range. Signs and
    // spaces are refused, but leading zeros pass, so "007" gives 7.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too large for 64 bits, such as 18446744073709551616, come back as an error rather
    // than a wrapped value.
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// A site's folder as an absolute, standardised path ("~" expanded, "." and ".." resolved).
std::string absoluteSource(std::string_view source) {
    std::filesystem::path path(files::expandingTilde(source));
    if (path.is_relative()) path = std::filesystem::current_path() / path;
    // Normalising works on the text alone: links are not followed and the folder need not exist.
    // In /work, "a/../site/" becomes "/work/site/" and then loses its slash, so it gives the same
    // path as "site". The root "/" keeps its slash.
    std::string text = path.lexically_normal().string();
    if (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

}  // namespace

// Reads arguments[1] as the action, then the positional word if the action has one, then pairs of
// option and value. arguments[0] is not checked. The session ID comes in as a parameter, so the
// parsing does no search of its own for it.
ContentCommand contentCommandOf(const Arguments& arguments,
                                const std::optional<std::string>& sessionID) {
    // With fewer than two words the search is skipped and end() stands in, so a missing action and
    // an unknown one fail alike.
    const auto action =
        arguments.size() < 2
            ? contentActions.end()
            : std::find_if(contentActions.begin(), contentActions.end(),
                           [&](const ContentAction& entry) { return entry.word == arguments[1]; });
    if (action == contentActions.end())
        throw TerminalFailure::command(fmt::format("{} | {}", sourceUsage, savedUsage));
    auto usage = [&] { return TerminalFailure::command(std::string(action->usage)); };

    ContentCommand command{json::MutableValue::object(), ""};
    command.object.set("action", action->word);
    std::size_t next = 2;
    if (!action->positional.empty()) {
        if (arguments.size() < 3) throw usage();
        const std::string& value = arguments[2];
        command.object.set(action->positional,
                           action->positional == "source" ? absoluteSource(value) : value);
        next = 3;
    }
    std::set<std::string_view> seen;
    for (; next < arguments.size(); next += 2) {
        const std::string& word = arguments[next];
        const auto option =
            std::find_if(contentOptions.begin(), contentOptions.end(),
                         [&](const ContentOption& entry) { return entry.word == word; });
        // An unknown word must be caught before option is dereferenced, and a missing value before
        // arguments[next + 1] is read below. A repeated option fails because insert reports it as
        // already present. The value is not compared with the option words, so "--title --entry"
        // sets the title to "--entry".
        if (next + 1 >= arguments.size() || option == contentOptions.end() ||
            !seen.insert(option->word).second || !acceptedWith(*option, action->word))
            throw usage();
        const std::string& value = arguments[next + 1];
        if (option->word == "--device") {
            command.device = value;
        } else if (option->word == "--if-revision") {
            const std::optional<std::uint64_t> revision = positiveRevision(value);
            if (!revision) throw usage();
            // Stored as a JSON number, while the options in the branch below stay strings.
            command.object.set(option->member, json::MutableValue::unsignedInteger(*revision));
        } else {
            command.object.set(option->member, value);
        }
    }
    constexpr std::array<std::string_view, 4> carrySession{"message", "link", "show", "send"};
    // A --session-id given by hand wins, even an empty one, because find then shows the member as
    // already set.
    if (among(carrySession, action->word) && command.object.find("sessionID") == nullptr &&
        sessionID)
        command.object.set("sessionID", *sessionID);
    return command;
}

void runContentCommand(const Arguments& arguments) {
    ContentCommand command = contentCommandOf(arguments, TerminalContext::sessionID());
    const Bytes reply = executeContentCommand(std::move(command.object), command.device);
    fmt::print("{}\n", utf8::repaired(asText(reply)));
}

std::string deviceLines(std::string_view devicesJSON) {
    const json::MutableValue devices = json::MutableValue::parse(devicesJSON);
    if (!devices.isArray()) return {};
    // The whole list is checked before the first line is built, so one element that is not an
    // object gives an empty result rather than a partial list.
    if (!std::all_of(devices.elements().begin(), devices.elements().end(),
                     [](const json::MutableValue& device) { return device.isObject(); }))
        return {};
    std::string lines;
    for (const json::MutableValue& device : devices.elements()) {
        auto text = [&](std::string_view key) {
            // A missing member, or one that is not a string, leaves its column empty instead of
            // failing.
            const json::MutableValue* member = device.find(key);
            return member && member->string() ? *member->string() : std::string();
        };
        const json::MutableValue* connected = device.find("connected");
        const bool online = connected && connected->boolean().value_or(false);
        // A device with id "a1", name "Desk" and connected true gives "a1  Desk  connected";
        // without a true connected member it ends in "offline".
        lines +=
            fmt::format("{}  {}  {}\n", text("id"), text("name"), online ? "connected" : "offline");
    }
    return lines;
}

void runDevicesCommand(const Arguments& arguments) {
    // The count includes the command word itself, so 1 means that nothing follows it.
    if (arguments.size() != 1) throw TerminalFailure::invalid();
    const Bytes devices = fetchDevices();
    fmt::print("{}", deviceLines(asText(devices)));
}

}  // namespace corvane::terminal_cli
