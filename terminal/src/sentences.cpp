/*
 * Builds the sentences that the terminal code shows to people, and one briefing for an agent, by
 * filling values into fixed English templates. The functions share no state and do not call one
 * another; each returns a new string made from its arguments alone. Values go in as given, without
 * trimming, quoting or checks, so the caller is responsible for their wording and punctuation.
 * Some templates add the closing full stop themselves and others end with the caller's text, which
 * matters when a message is changed.
 */
#include "corvane/terminal/sentences.hpp"

#include <fmt/format.h>

namespace corvane::terminal {

// The limit stands in for the number of running sessions, so the sentence is right when that many
// are running.
std::string sessionLimitReached(std::int64_t limit) {
    return fmt::format("The computer already has {} running Corvane sessions.", limit);
}

// The side that sent no protocol is the one told to update: here the iPhone, in
// computerReportsNoProtocol the computer.
std::string phoneSentNoProtocol(std::int64_t computer) {
    return fmt::format(
        "The iPhone sent no terminal protocol and the computer uses protocol {}. Update Corvane "
        "on the iPhone.",
        computer);
}

std::string computerReportsNoProtocol(std::int64_t phone) {
    return fmt::format(
        "This iPhone uses terminal protocol {} and the computer reports none. Update Corvane on "
        "the computer.",
        phone);
}

// The flag, not the two numbers, picks the device to update, so the caller must decide which side
// is behind. With 3, 2 and true the text ends with "Update Corvane on the computer."
std::string protocolsDiffer(std::int64_t phone, std::int64_t computer, bool updateComputer) {
    return fmt::format(
        "This iPhone uses terminal protocol {} and the computer uses protocol {}. Update Corvane "
        "on the {}.",
        phone, computer, updateComputer ? "computer" : "iPhone");
}

std::string tmuxRejected(std::string_view detail) {
    // Without a detail the colon would be left hanging, so the sentence closes early. Otherwise
    // the full stop is added here and the detail should come without one: "no such pane" gives
    // "tmux rejected the terminal operation: no such pane."
    if (detail.empty()) return "tmux rejected the terminal operation.";
    return fmt::format("tmux rejected the terminal operation: {}.", detail);
}

// The reason follows as a sentence of its own and needs its own capital and full stop.
std::string terminalNotStarted(std::string_view reason) {
    return fmt::format("The terminal could not be started. {}", reason);
}

std::string resumedBanner(std::string_view agent) {
    return fmt::format("Corvane resumed {}, continuing this conversation.", agent);
}

std::string reloadedBanner(std::string_view agent) {
    return fmt::format("Corvane reloaded {}, resuming this conversation.", agent);
}

std::string restartedBanner(std::string_view agent, std::string_view version) {
    return fmt::format("Corvane restarted {} with {}, resuming this conversation.", agent, version);
}

// The failure text ends the message, and no full stop is added after it.
std::string updatedAgentNotRestarted(std::string_view agent, std::string_view failure) {
    return fmt::format("The updated {} could not be restarted: {}", agent, failure);
}

std::string presentationAgentBrief(std::string_view deckFile, std::string_view deckFolder) {
    // The placeholders are numbered because the deck file appears twice, in the first sentence and
    // in the validate command. Swapping the two arguments would still compile, yet would name the
    // folder as the deck.
    return fmt::format(
        "You are the presentation agent for the Corvane deck at {0}. The presenter prepares and "
        "gives this talk from an iPhone; their requests arrive as messages that start with "
        "\"[Corvane presentation request]\" and name the slide or the whole deck they concern. "
        "You may edit only files in the deck folder {1}: deck.md, its assets/ and data/ folders, "
        "and sources.json. Follow the deck format in the Presentations section of the "
        "corvane-phone skill, and after every change run `corvane-terminal presentation validate "
        "{0}` and fix everything it reports. Your edits are a proposal that the presenter "
        "reviews: never publish or control the show unless a request explicitly says to show it "
        "now. Keep your replies short, because the presenter reads them on a phone, often while "
        "speaking.",
        deckFile, deckFolder);
}

std::string bundledHelpersQuarantined(std::string_view names, bool one) {
    // The leading space lets this be appended straight to an earlier sentence. The caller joins
    // the names and says whether there is one: "tmux" with true reads "Its bundled tmux is still
    // quarantined", and the second choice then gives "it" instead of "them".
    return fmt::format(
        " Its bundled {} {} still quarantined: Corvane prepares {} after checking the signature "
        "when a session starts.",
        names, one ? "is" : "are", one ? "it" : "them");
}

std::string installBeforeUse(std::string_view tool) {
    return fmt::format("Install {} before using it in unattended terminals.", tool);
}

std::string cannotInspectTool(std::string_view tool, std::string_view path) {
    return fmt::format("Corvane could not safely inspect {} at {}.", tool, path);
}

std::string cannotInspectFile(std::string_view name) {
    return fmt::format("Could not safely inspect {}. Check its file permissions on the computer.",
                       name);
}

std::string agentNeedsTerminal(std::string_view agent, std::string_view dependency,
                               std::string_view dependencyDetail) {
    // The dependency's detail is appended after the full stop, so it has to be a complete
    // sentence.
    return fmt::format("{} is installed, but its terminal requires {}. {}", agent, dependency,
                       dependencyDetail);
}

std::string notAFolder(std::string_view path) {
    return fmt::format("{} is not a folder on the computer.", path);
}

std::string filesNotAllowed(std::string_view path) {
    return fmt::format(
        "Corvane on the computer has no access to {} yet. On the computer, open Corvane and allow "
        "Files.",
        path);
}

std::string prepareFolderFirst(std::string_view path) {
    return fmt::format("Open {} on the computer and prepare it for terminal access first.", path);
}

}  // namespace corvane::terminal
