/*
 * Gives providers their titles and builds the failures that carry a sentence for the user. Titles
 * come from a replaceable, process-wide map behind a mutex, with built-in names as the fallback.
 * The failure builders pair a kind with its sentence, and a version mismatch also keeps the two
 * protocol numbers.
 */
#include "corvane/terminal/model.hpp"

#include <mutex>

#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {
namespace {

std::mutex displayNamesMutex;
// Call this with displayNamesMutex held, as the reference leads to the shared map itself.
std::map<TerminalProvider, std::string>& displayNames() {
    static std::map<TerminalProvider, std::string> names;
    return names;
}

}  // namespace

// A name that was set wins over the built-in one. The result is copied while the lock is held, so
// a later replacement of the map cannot touch it.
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

// The whole map is replaced, not merged: a provider left out goes back to its built-in title.
void setProviderDisplayNames(std::map<TerminalProvider, std::string> names) {
    std::lock_guard lock(displayNamesMutex);
    displayNames() = std::move(names);
}

TerminalFailure TerminalFailure::command(std::string sentence) {
    return {Kind::command, std::move(sentence)};
}

// A missing phone version is looked at first, so it decides the sentence even when both are
// missing; followVersion then fills in for the computer's. With phone 3 and mac 2 the sentence is
// told that the computer's number is the lower one. The failure keeps both values as they were
// passed, absent ones included.
TerminalFailure TerminalFailure::versionMismatch(std::optional<std::int64_t> phone,
                                                 std::optional<std::int64_t> mac) {
    std::string sentence;
    if (!phone)
        sentence = phoneSentNoProtocol(mac.value_or(TerminalPolicy::followVersion));
    else if (!mac)
        sentence = computerReportsNoProtocol(*phone);
    else
        sentence = protocolsDiffer(*phone, *mac, *mac < *phone);
    TerminalFailure failure(Kind::versionMismatch, std::move(sentence));
    failure.phone_ = phone;
    failure.mac_ = mac;
    return failure;
}

TerminalFailure TerminalFailure::invalid() {
    return {Kind::invalid, std::string(invalidRequest)};
}

TerminalFailure TerminalFailure::unavailable() {
    return {Kind::unavailable, std::string(terminalsOff)};
}

TerminalFailure TerminalFailure::forbidden() {
    return {Kind::forbidden, std::string(belongsToAnotherDevice)};
}

TerminalFailure TerminalFailure::notFound() {
    return {Kind::notFound, std::string(sessionGone)};
}

TerminalFailure TerminalFailure::stale() {
    return {Kind::stale, std::string(controlChanged)};
}

TerminalFailure TerminalFailure::busy() {
    return {Kind::busy, sessionLimitReached(TerminalPolicy::maximumSessions)};
}

TerminalFailure TerminalFailure::storage() {
    return {Kind::storage, std::string(historyNotSaved)};
}

}  // namespace corvane::terminal
