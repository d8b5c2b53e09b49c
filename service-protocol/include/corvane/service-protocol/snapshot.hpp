// The service's status snapshot, which most control requests answer with, and the records and
// states inside it; plus the rules by which clients order, pick and label the addresses that
// phones can be told to use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::service_protocol {

// How far the service has come, or how it is failing. A snapshot that nobody has filled in reads
// as `starting`.
enum class ServicePhase { starting, needsProvisioning, ready, degraded, failed };
// Pairs each value with its JSON text; the unnamed parameter only selects the overload by type.
// The text is written out separately, so renaming an enumerator leaves the JSON unchanged. The
// array's length is deduced, so the compiler does not report a new enumerator that has no pair
// here.
constexpr auto jsonEnumValues(ServicePhase) {
    return std::array{
        std::pair{ServicePhase::starting, std::string_view("starting")},
        std::pair{ServicePhase::needsProvisioning, std::string_view("needsProvisioning")},
        std::pair{ServicePhase::ready, std::string_view("ready")},
        std::pair{ServicePhase::degraded, std::string_view("degraded")},
        std::pair{ServicePhase::failed, std::string_view("failed")}};
}

// The outcome of one readiness check, carried by HostAccessReadinessItem.
enum class HostAccessReadinessState { ready, actionRequired, unavailable, manual };
constexpr auto jsonEnumValues(HostAccessReadinessState) {
    using S = HostAccessReadinessState;
    // Each text repeats its enumerator's spelling, and clients see the text, so changing one
    // changes the protocol.
    return std::array{std::pair{S::ready, std::string_view("ready")},
                      std::pair{S::actionRequired, std::string_view("actionRequired")},
                      std::pair{S::unavailable, std::string_view("unavailable")},
                      std::pair{S::manual, std::string_view("manual")}};
}

// Separate from whether sharing was asked for, which the snapshot carries in
// screenSharingRequested: sharing can be wanted and still be waiting for permission.
enum class ScreenSharingState { disabled, permissionRequired, ready, unavailable };
constexpr auto jsonEnumValues(ScreenSharingState) {
    using S = ScreenSharingState;
    return std::array{std::pair{S::disabled, std::string_view("disabled")},
                      std::pair{S::permissionRequired, std::string_view("permissionRequired")},
                      std::pair{S::ready, std::string_view("ready")},
                      std::pair{S::unavailable, std::string_view("unavailable")}};
}

// Has the same values as ScreenSharingState but is its own type, so the compiler rejects assigning
// one feature's state to the other.
enum class RemoteInputState { disabled, permissionRequired, ready, unavailable };
constexpr auto jsonEnumValues(RemoteInputState) {
    using S = RemoteInputState;
    return std::array{std::pair{S::disabled, std::string_view("disabled")},
                      std::pair{S::permissionRequired, std::string_view("permissionRequired")},
                      std::pair{S::ready, std::string_view("ready")},
                      std::pair{S::unavailable, std::string_view("unavailable")}};
}

// Declared with ready before permissionRequired, unlike the two above.
enum class ClipboardSharingState { disabled, ready, permissionRequired, unavailable };
// The JSON carries texts, so the different declaration order does not show there. It does matter
// to numeric casts: 1 is `ready` here but `permissionRequired` in the two enums above.
constexpr auto jsonEnumValues(ClipboardSharingState) {
    using S = ClipboardSharingState;
    return std::array{std::pair{S::disabled, std::string_view("disabled")},
                      std::pair{S::ready, std::string_view("ready")},
                      std::pair{S::permissionRequired, std::string_view("permissionRequired")},
                      std::pair{S::unavailable, std::string_view("unavailable")}};
}

// Has no `disabled` value, unlike the sharing states; `checking` is what a snapshot holds until a
// result is set.
enum class MotionEncodingState { checking, ready, unavailable };
constexpr auto jsonEnumValues(MotionEncodingState) {
    using S = MotionEncodingState;
    return std::array{std::pair{S::checking, std::string_view("checking")},
                      std::pair{S::ready, std::string_view("ready")},
                      std::pair{S::unavailable, std::string_view("unavailable")}};
}

// One paired phone.
struct AuthorizedClientSnapshot {
    std::string id;
    std::string name;
    std::string fingerprint;
    // This time and lastSeenUnix are plain numbers starting at 0, not optionals, so a reader
    // cannot tell an unset time from a real 0.
    std::int64_t addedUnix = 0;
    std::int64_t lastSeenUnix = 0;
    bool connected = false;
    // Absent and empty are different values here, and equality tells them apart.
    std::optional<std::string> selectedSourceTitle;
    // Compares every member, so a client whose lastSeenUnix alone has moved on counts as changed,
    // and so does any snapshot that holds it.
    bool operator==(const AuthorizedClientSnapshot&) const = default;
    // Ties each JSON key to a member through a member pointer, so no instance is needed. A new
    // member has to be added here as well: equality picks it up by itself, this list does not.
    static constexpr auto jsonFields() {
        using S = AuthorizedClientSnapshot;
        return std::tuple{json::field("id", &S::id),
                          json::field("name", &S::name),
                          json::field("fingerprint", &S::fingerprint),
                          json::field("addedUnix", &S::addedUnix),
                          json::field("lastSeenUnix", &S::lastSeenUnix),
                          json::field("connected", &S::connected),
                          json::field("selectedSourceTitle", &S::selectedSourceTitle)};
    }
};

// One permission or preparation check.
struct HostAccessReadinessItem {
    std::string id;
    std::string title;
    // Starts as `ready`, so code that builds an item must set the state itself; a forgotten one
    // would report a passed check.
    HostAccessReadinessState state = HostAccessReadinessState::ready;
    std::string detail;
    bool operator==(const HostAccessReadinessItem&) const = default;
    // `state` goes through the enum's own table of texts, so its JSON form is a word and not a
    // number.
    static constexpr auto jsonFields() {
        using S = HostAccessReadinessItem;
        return std::tuple{json::field("id", &S::id), json::field("title", &S::title),
                          json::field("state", &S::state), json::field("detail", &S::detail)};
    }
};

// Addresses that phones could be told to use.
namespace local_address {

// Also the basis for choosing an address: automatic() prefers a `vpn` candidate over the other
// kinds.
enum class Kind { wifi, ethernet, vpn, other };
// These are the wire texts, kept apart from kindWord's display words: "wifi" here, "Wi-Fi" on
// screen.
constexpr auto jsonEnumValues(Kind) {
    return std::array{std::pair{Kind::wifi, std::string_view("wifi")},
                      std::pair{Kind::ethernet, std::string_view("ethernet")},
                      std::pair{Kind::vpn, std::string_view("vpn")},
                      std::pair{Kind::other, std::string_view("other")}};
}
// "Wi-Fi", "Ethernet", "VPN", "Other".
std::string_view kindWord(Kind kind);

// One address; its kind reads any text other than the four as `other` instead of failing.
struct Candidate {
    // Identifies the candidate: arranged() keeps one entry per address, even when the same address
    // comes with two interfaces.
    std::string address;
    std::string interface;
    // The default is the same value that an unknown text reads as.
    Kind kind = Kind::other;
    bool operator==(const Candidate&) const = default;

    // address — kind word (interface)
    std::string menuTitle() const;

    // Written by hand instead of through jsonFields because of that lenient kind. A text such as
    // "cellular" gives `other`, and since no member keeps the original word, it is lost after
    // reading.
    static Candidate fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
};

// The candidates in display order, each address once (its best-ranked candidate kept).
std::vector<Candidate> arranged(const std::vector<Candidate>& candidates);
// The address used when none is chosen: the first VPN one of arranged(candidates), else its
// first; none for no candidates.
std::optional<Candidate> automatic(const std::vector<Candidate>& candidates);
// "address (kind word)" of the first candidate with that address, in the order given; else the
// address alone.
std::string summary(std::string_view address, const std::vector<Candidate>& candidates);

}  // namespace local_address

// The service's whole state as its clients see it.
struct ServiceSnapshot {
    // A default-built snapshot is a consistent starting point: `starting`, with the sharing
    // features disabled and motion encoding still being checked.
    ServicePhase phase = ServicePhase::starting;
    std::string summary;
    // Optional members here keep "not given" apart from an empty text, a zero or false. Test for
    // presence before using the value.
    std::optional<std::string> detail;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::optional<std::string> publicKeyPin;
    std::optional<std::string> pairingToken;
    std::optional<std::int64_t> invitationExpiresUnix;
    // Never absent, unlike accessReadiness and addressCandidates: no paired phones is an empty
    // list.
    std::vector<AuthorizedClientSnapshot> clients;
    ScreenSharingState screenSharingState = ScreenSharingState::disabled;
    std::int64_t screenSharingSourceCount = 0;
    std::string screenSharingDetail;
    // Has three readings: absent, false and true. `if (screenSharingRequested)` tests only
    // presence and so passes for a stored false; use screenSharingSwitchedOn(), which also settles
    // the absent case.
    std::optional<bool> screenSharingRequested;
    MotionEncodingState motionEncodingState = MotionEncodingState::checking;
    std::string motionEncodingDetail;
    RemoteInputState remoteInputState = RemoteInputState::disabled;
    std::string remoteInputDetail;
    // The same three readings as screenSharingRequested; ask remoteInputSwitchedOn().
    std::optional<bool> remoteInputRequested;
    // Clipboard sharing has no "requested" member, so this state alone has to answer whether it is
    // switched on.
    ClipboardSharingState clipboardSharingState = ClipboardSharingState::disabled;
    std::string clipboardSharingDetail;
    // An absent list and an empty one differ: the first says nothing about the checks, the second
    // says there are none.
    std::optional<std::vector<HostAccessReadinessItem>> accessReadiness;
    std::optional<bool> unattendedTerminalsEnabled;
    std::optional<std::int64_t> screenSharingDisplayCount;
    std::optional<std::int64_t> screenSharingWindowCount;
    std::optional<bool> screenSharingCatalogStale;
    // A problem code, not text to show; authenticationClockDetail() turns it into the person's
    // sentence and accepts the optional as it is.
    std::optional<std::string> authenticationClockIssue;
    std::optional<std::string> helperBuild;
    std::optional<std::string> helperAppPath;
    std::optional<std::string> helperInertReason;
    // The functions in local_address take a plain vector, so a caller has to deal with absence
    // before passing this on.
    std::optional<std::vector<local_address::Candidate>> addressCandidates;
    std::optional<std::string> advertisedAddress;
    std::optional<bool> advertisedAddressMissing;
    std::optional<std::int64_t> runningTerminalSessions;
    std::optional<std::int64_t> terminalsFromEarlierHelper;
    // Stands apart from the other "requested" members but follows the same rule: read it through
    // terminalAccessSwitchedOn().
    std::optional<bool> terminalAccessRequested;

    // Lists compare element by element in order, so the same phones or addresses in a different
    // order make two snapshots unequal.
    bool operator==(const ServiceSnapshot&) const = default;

    // The person's text for an authentication clock problem code; none for none or "".
    static std::optional<std::string> authenticationClockDetail(
        const std::optional<std::string>& issue);

    // Readings of absent members.
    bool screenSharingSwitchedOn() const;
    // Answers whether the feature is wanted, not whether it works: for that, look at
    // remoteInputState.
    bool remoteInputSwitchedOn() const;
    bool terminalAccessSwitchedOn() const;
    // Clipboard sharing counts as on when ready or waiting for permission.
    bool clipboardSharingSwitchedOn() const;

    // Lists the members in the order they are declared, which makes a missing one easy to spot.
    // Nested records and enums bring their own JSON descriptions, so a change to
    // AuthorizedClientSnapshot or Candidate also changes the snapshot's JSON.
    static constexpr auto jsonFields() {
        using S = ServiceSnapshot;
        return std::tuple{json::field("phase", &S::phase),
                          json::field("summary", &S::summary),
                          json::field("detail", &S::detail),
                          json::field("host", &S::host),
                          json::field("port", &S::port),
                          json::field("publicKeyPin", &S::publicKeyPin),
                          json::field("pairingToken", &S::pairingToken),
                          json::field("invitationExpiresUnix", &S::invitationExpiresUnix),
                          json::field("clients", &S::clients),
                          json::field("screenSharingState", &S::screenSharingState),
                          json::field("screenSharingSourceCount", &S::screenSharingSourceCount),
                          json::field("screenSharingDetail", &S::screenSharingDetail),
                          json::field("screenSharingRequested", &S::screenSharingRequested),
                          json::field("motionEncodingState", &S::motionEncodingState),
                          json::field("motionEncodingDetail", &S::motionEncodingDetail),
                          json::field("remoteInputState", &S::remoteInputState),
                          json::field("remoteInputDetail", &S::remoteInputDetail),
                          json::field("remoteInputRequested", &S::remoteInputRequested),
                          json::field("clipboardSharingState", &S::clipboardSharingState),
                          json::field("clipboardSharingDetail", &S::clipboardSharingDetail),
                          json::field("accessReadiness", &S::accessReadiness),
                          json::field("unattendedTerminalsEnabled", &S::unattendedTerminalsEnabled),
                          json::field("screenSharingDisplayCount", &S::screenSharingDisplayCount),
                          json::field("screenSharingWindowCount", &S::screenSharingWindowCount),
                          json::field("screenSharingCatalogStale", &S::screenSharingCatalogStale),
                          json::field("authenticationClockIssue", &S::authenticationClockIssue),
                          json::field("helperBuild", &S::helperBuild),
                          json::field("helperAppPath", &S::helperAppPath),
                          json::field("helperInertReason", &S::helperInertReason),
                          json::field("addressCandidates", &S::addressCandidates),
                          json::field("advertisedAddress", &S::advertisedAddress),
                          json::field("advertisedAddressMissing", &S::advertisedAddressMissing),
                          json::field("runningTerminalSessions", &S::runningTerminalSessions),
                          json::field("terminalsFromEarlierHelper", &S::terminalsFromEarlierHelper),
                          json::field("terminalAccessRequested", &S::terminalAccessRequested)};
    }
};

}  // namespace corvane::service_protocol
