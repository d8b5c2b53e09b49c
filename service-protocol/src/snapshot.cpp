/*
 * Orders, picks and labels the computer's local addresses, and works out from a service snapshot
 * which features count as switched on. The address functions build on each other: arranged sorts
 * and removes duplicates, and automatic chooses from its result. The snapshot methods are pure
 * reads: where a request member exists it decides, otherwise the reported state does.
 */
#include "corvane/service-protocol/snapshot.hpp"
#include "corvane/service-protocol/sentences.hpp"

#include <algorithm>

namespace corvane::service_protocol {

namespace local_address {

std::string_view kindWord(Kind kind) {
    switch (kind) {
        case Kind::wifi:
            return "Wi-Fi";
        case Kind::ethernet:
            return "Ethernet";
        case Kind::vpn:
            return "VPN";
        case Kind::other:
            return "Other";
    }
    return "Other";
}

std::string Candidate::menuTitle() const {
    return address + " \u2014 " + std::string(kindWord(kind)) + " (" + interface + ")";
}

Candidate Candidate::fromJson(json::Value value) {
    Candidate candidate;
    // A member that is null is treated like one that is absent. The lambda may call find only
    // after the object check below it has passed.
    auto required = [&](std::string_view key) {
        std::optional<json::Value> member = value.find(key);
        if (!member || member->isNull())
            throw json::DecodeError("required member is missing", std::string(key));
        return *member;
    };
    if (!value.isObject()) throw json::DecodeError("expected an object");
    candidate.address = std::string(required("address").asString());
    candidate.interface = std::string(required("interface").asString());
    // A kind word this build doesn't know, such as "cellular", becomes other instead of failing
    // the record, but a missing kind still throws. The unknown word is not kept, so toJson writes
    // other's text.
    candidate.kind = json::fromRawText<Kind>(required("kind").asString()).value_or(Kind::other);
    return candidate;
}

void Candidate::toJson(json::Writer& writer) const {
    writer.beginObject();
    writer.key("address");
    writer.string(address);
    writer.key("interface");
    writer.string(interface);
    writer.key("kind");
    writer.string(json::rawText(kind));
    writer.endObject();
}

namespace {

// Lower ranks come first. The name en0 matters just for Wi-Fi and Ethernet; a VPN ranks 3 whatever
// its interface.
int addressRank(const Candidate& candidate) {
    switch (candidate.kind) {
        case Kind::wifi:
        case Kind::ethernet:
            return candidate.interface == "en0" ? 0 : 1;
        case Kind::other:
            return 2;
        case Kind::vpn:
            return 3;
    }
    return 2;
}

}  // namespace

std::vector<Candidate> arranged(const std::vector<Candidate>& candidates) {
    std::vector<Candidate> sorted = candidates;
    // UTF-8 byte order is Unicode scalar order, so comparing the texts bytewise orders them by
    // scalar value.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Candidate& a, const Candidate& b) {
        const int rankA = addressRank(a);
        const int rankB = addressRank(b);
        if (rankA != rankB) return rankA < rankB;
        if (a.address != b.address) return a.address < b.address;
        return a.interface < b.interface;
    });
    std::vector<Candidate> kept;
    for (Candidate& candidate : sorted) {
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
            return k.address == candidate.address;
        });
        if (!seen) kept.push_back(std::move(candidate));
    }
    return kept;
}

// A VPN address wins here although arranged puts it last; among several, the first in text order
// is taken. Without one, the best ranked address is used, and an empty list gives no choice.
std::optional<Candidate> automatic(const std::vector<Candidate>& candidates) {
    std::vector<Candidate> ordered = arranged(candidates);
    for (const Candidate& candidate : ordered)
        if (candidate.kind == Kind::vpn) return candidate;
    if (ordered.empty()) return std::nullopt;
    return ordered.front();
}

// Takes the first match in the caller's order, without arranging. An address that is not listed
// comes back without a label.
std::string summary(std::string_view address, const std::vector<Candidate>& candidates) {
    for (const Candidate& candidate : candidates)
        if (candidate.address == address)
            return std::string(address) + " (" + std::string(kindWord(candidate.kind)) + ")";
    return std::string(address);
}

}  // namespace local_address

std::optional<std::string> ServiceSnapshot::authenticationClockDetail(
    const std::optional<std::string>& issue) {
    // An empty issue counts as none. Any code other than "clock-behind" gets the general sentence,
    // so new codes still show a text.
    if (!issue || issue->empty()) return std::nullopt;
    if (*issue == "clock-behind") return std::string(clockBehindSignInHistory);
    return std::string(clockDisagreesWithSignInHistory);
}

// An explicit request wins, even when it is false. Without one, a feature still waiting for
// permission counts as switched on.
bool ServiceSnapshot::screenSharingSwitchedOn() const {
    if (screenSharingRequested) return *screenSharingRequested;
    return screenSharingState == ScreenSharingState::permissionRequired ||
           screenSharingState == ScreenSharingState::ready;
}

bool ServiceSnapshot::remoteInputSwitchedOn() const {
    if (remoteInputRequested) return *remoteInputRequested;
    return remoteInputState == RemoteInputState::permissionRequired ||
           remoteInputState == RemoteInputState::ready;
}

// Without a request of its own, terminal access follows remote input: first that feature's
// request, then its state.
bool ServiceSnapshot::terminalAccessSwitchedOn() const {
    return terminalAccessRequested ? *terminalAccessRequested : remoteInputSwitchedOn();
}

// This switch is read from the state alone; no request member is consulted.
bool ServiceSnapshot::clipboardSharingSwitchedOn() const {
    return clipboardSharingState == ClipboardSharingState::ready ||
           clipboardSharingState == ClipboardSharingState::permissionRequired;
}

}  // namespace corvane::service_protocol
