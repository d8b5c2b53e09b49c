/*
 * Builds the sentences that carry a value known only at run time, such as a path, a port or the
 * text of a failure. The functions only format: they take views, plain values or a decoded
 * command, keep nothing between calls and return a new string. They share no state and can be
 * called in any order.
 */
#include "corvane/service/sentences.hpp"

#include <fmt/core.h>

#include "corvane/core/presentation_wire.hpp"
#include "corvane/service-protocol/protocol.hpp"

namespace corvane::service {

std::string projectFolderTitle(std::string_view name) {
    return fmt::format("Project Folder: {}", name);
}

std::string projectFolderDetail(std::string_view path) {
    return fmt::format("Terminals may open this folder: {}.", path);
}

std::string identityNotReadDetail(std::string_view reason) {
    return fmt::format("host identity could not be read: {}", reason);
}

std::string hostRunsOnDataFolderDetail(std::string_view folder) {
    return fmt::format("another Corvane host is already running on the data folder {}", folder);
}

std::string diskFullSentence(std::string_view what) {
    // The lead and `what` are joined with nothing between them, so any space must come from one of
    // the two.
    return fmt::format("{}{}. Make room on the disk, then try again.",
                       service_protocol::diskFullLead, what);
}

std::string presenterQuestion(const core::PresentationWireCommand& command) {
    // Fields that are absent leave out their whole phrase. With only slide "3" and text "Why?" the
    // result is "The presenter asks about the Corvane presentation, slide 3: Why?".
    std::string prompt = "The presenter asks about the Corvane presentation";
    if (command.deck) prompt += " " + *command.deck;
    if (command.revision) prompt += " (revision " + *command.revision + ")";
    if (command.slide) prompt += ", slide " + *command.slide;
    if (command.block) prompt += ", block " + *command.block;
    if (command.intent) prompt += ", intent " + *command.intent;
    // Without a text the prompt still ends in a colon and a space.
    prompt += ": " + command.text.value_or("");
    return prompt;
}

std::string diagramNotDrawnBecause(std::string_view reason) {
    return fmt::format("The diagram could not be drawn: {}", reason);
}

std::string unknownArgumentSentence(std::string_view argument) {
    return fmt::format("unknown argument \"{}\" (usage: corvane-service [--port N] [--background])",
                       argument);
}

std::string hostNotStartedLine(std::string_view failure) {
    return fmt::format("The Corvane host could not start: {}", failure);
}

std::string hostListeningLine(std::uint16_t port, bool ipv4Only) {
    // With port 4000 and ipv4Only set, the bracket reads "(all interfaces, IPv4 only)"; otherwise
    // it closes right after "interfaces".
    return fmt::format("Corvane host listening on UDP port {} (all interfaces{}).", port,
                       ipv4Only ? ", IPv4 only" : "");
}

std::string privateInvitationAddressLine(std::string_view address, std::string_view interfaceName) {
    return fmt::format("Invitation address: {} (private address of {}).", address, interfaceName);
}

std::string loopbackInvitationAddressLine(std::string_view address) {
    return fmt::format(
        "Invitation address: {} (loopback; this machine has no private IPv4 address).", address);
}

}  // namespace corvane::service
