#include "corvane/terminal/model.hpp"

#include <fmt/format.h>

#include <mutex>

namespace corvane::terminal {
namespace {

std::mutex displayNamesMutex;
std::map<TerminalProvider, std::string>& displayNames() {
    static std::map<TerminalProvider, std::string> names;
    return names;
}

}  // namespace

std::string providerTitle(TerminalProvider provider) {
    {
        std::lock_guard lock(displayNamesMutex);
        auto found = displayNames().find(provider);
        if (found != displayNames().end()) return found->second;
    }
    switch (provider) {
        case TerminalProvider::codex:
            return "Codex";
        case TerminalProvider::claude:
            return "Claude";
        case TerminalProvider::shell:
            break;
    }
    return "Shell";
}

void setProviderDisplayNames(std::map<TerminalProvider, std::string> names) {
    std::lock_guard lock(displayNamesMutex);
    displayNames() = std::move(names);
}

TerminalFailure TerminalFailure::command(std::string sentence) {
    return {Kind::command, std::move(sentence)};
}

TerminalFailure TerminalFailure::versionMismatch(std::optional<std::int64_t> phone,
                                                 std::optional<std::int64_t> mac) {
    std::string sentence;
    if (!phone) {
        sentence = fmt::format(
            "The iPhone sent no terminal protocol and the computer uses protocol {}. Update "
            "Corvane on "
            "the iPhone.",
            mac.value_or(TerminalPolicy::followVersion));
    } else if (!mac) {
        sentence = fmt::format(
            "This iPhone uses terminal protocol {} and the computer reports none. Update Corvane "
            "on "
            "the computer.",
            *phone);
    } else {
        sentence = fmt::format(
            "This iPhone uses terminal protocol {} and the computer uses protocol {}. Update "
            "Corvane on "
            "the {}.",
            *phone, *mac, *mac < *phone ? "computer" : "iPhone");
    }
    TerminalFailure failure(Kind::versionMismatch, std::move(sentence));
    failure.phone_ = phone;
    failure.mac_ = mac;
    return failure;
}

TerminalFailure TerminalFailure::invalid() {
    return {Kind::invalid, "The terminal request is invalid."};
}

TerminalFailure TerminalFailure::unavailable() {
    return {
        Kind::unavailable,
        "Terminals and Files are off on the computer. Turn them on in Corvane on the computer."};
}

TerminalFailure TerminalFailure::forbidden() {
    return {Kind::forbidden, "This terminal belongs to another paired device."};
}

TerminalFailure TerminalFailure::notFound() {
    return {Kind::notFound, "The terminal session no longer exists."};
}

TerminalFailure TerminalFailure::stale() {
    return {Kind::stale, "Terminal control changed. Reconnect before sending input."};
}

TerminalFailure TerminalFailure::busy() {
    return {Kind::busy, fmt::format("The computer already has {} running Corvane sessions.",
                                    TerminalPolicy::maximumSessions)};
}

TerminalFailure TerminalFailure::storage() {
    return {Kind::storage,
            "Terminal history could not be saved. The process may still be running."};
}

}  // namespace corvane::terminal
