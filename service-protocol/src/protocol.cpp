/*
 * Holds the one table that says which selectors each control protocol may use, with their argument
 * kinds, reply record and time limit. The table is built on first use, and every lookup reads it:
 * findSelector picks a row by name and then checks its flag for the protocol asked about, and
 * signatures wraps that lookup for the decoder in local_ipc. A selector therefore becomes
 * decodable for a program just by its row and flags.
 */
#include "corvane/service-protocol/protocol.hpp"

namespace corvane::service_protocol {

namespace {

using local_ipc::ArgumentKind;
using namespace std::chrono_literals;

// One row per selector: arguments, reply, who sends it, the host app's limit.
std::vector<SelectorInfo> makeSelectorTable() {
    const std::vector<ArgumentKind> none;
    const std::vector<ArgumentKind> flag{ArgumentKind::flag};
    const std::vector<ArgumentKind> text{ArgumentKind::text};
    const std::vector<ArgumentKind> bytes{ArgumentKind::bytes};
    // Rows made here are open to service control and closed to agent control: the two booleans are
    // those flags, in that order. The reply is a snapshot unless the row names another record, as
    // the two notification provider rows do.
    auto service = [](std::string_view name, std::vector<ArgumentKind> arguments,
                      std::chrono::seconds limit, ReplyRecord reply = ReplyRecord::snapshot) {
        return SelectorInfo{name, std::move(arguments), reply, true, false, limit};
    };
    // Rows made here are open to both protocols. Neither reply nor limit has a default, so each
    // row states both; std::nullopt leaves the selector without a limit.
    auto shared = [](std::string_view name, std::vector<ArgumentKind> arguments, ReplyRecord reply,
                     std::optional<std::chrono::seconds> limit) {
        return SelectorInfo{name, std::move(arguments), reply, true, true, limit};
    };
    namespace s = selector;
    return {
        service(s::fetchSnapshot, none, 10s),
        service(s::retry, none, 10s),
        service(s::provisionHostIdentity, bytes, 10s),
        service(s::prepareIdentity, none, 120s),
        service(s::createPairingInvitation, none, 10s),
        service(s::cancelPairingInvitation, none, 10s),
        service(s::revokeAuthorizedClient, text, 10s),
        service(s::resetAuthenticationReplayState, none, 10s),
        service(s::setScreenSharingEnabled, flag, 10s),
        service(s::setRemoteInputEnabled, flag, 10s),
        service(s::setTerminalAccessEnabled, flag, 10s),
        service(s::setClipboardSharingEnabled, flag, 10s),
        service(s::setUnattendedTerminalsEnabled, flag, 10s),
        service(s::setAdvertisedAddress, text, 10s),
        service(s::prepareAccess, none, 120s),
        service(s::requestScreenRecordingAccess, none, 120s),
        service(s::testScreenSharing, none, 120s),
        service(s::requestAccessibilityAccess, none, 120s),
        service(s::requestClipboardAccess, none, 30s),
        service(s::prepareStandardFolders, none, 120s),
        service(s::recheckPreparedFolders, none, 120s),
        service(s::prepareFolder, text, 120s),
        service(s::probeLocalNetwork, none, 20s),
        service(s::refreshTerminalTools, none, 20s),
        service(s::reloadTerminalsFromEarlierHelper, none, 120s),
        service(s::requestAppUpdate, flag, 10s),
        service(s::prepareUninstall, none, 60s),
        service(s::notificationProviderStatus, none, 10s, ReplyRecord::notificationProviderStatus),
        service(s::testNotification, text, 10s, ReplyRecord::notificationProviderStatus),
        shared(s::todoCommand, text, ReplyRecord::todoAgentReply, 10s),
        shared(s::presentationCommand, text, ReplyRecord::commandReply, std::nullopt),
        shared(s::submitTerminalNotification,
               {ArgumentKind::text, ArgumentKind::text, ArgumentKind::text}, ReplyRecord::ignored,
               std::nullopt),
        shared(s::communicationRule, text, ReplyRecord::communicationRule, std::nullopt),
        shared(s::contentCommand, {ArgumentKind::text, ArgumentKind::text},
               ReplyRecord::commandReply, std::nullopt),
        SelectorInfo{s::fetchAgentSnapshot, none, ReplyRecord::snapshot, false, true, std::nullopt},
    };
}

}  // namespace

// Any value except serviceControl gets the agent name, so a further protocol would need a branch
// of its own.
std::string_view protocolName(Protocol protocol) {
    return protocol == Protocol::serviceControl ? "CorvaneServiceControl" : "CorvaneAgentControl";
}

// The static table is built once, on the first call, and not changed afterwards, so the span and
// the pointers findSelector hands out stay valid until static destruction.
std::span<const SelectorInfo> selectors() {
    static const std::vector<SelectorInfo> table = makeSelectorTable();
    return table;
}

// The scan ends at the first row with the name, even when that row is closed to the protocol, so
// names must be unique: a second row with the same name would not be reached.
const SelectorInfo* findSelector(std::string_view name, Protocol protocol) {
    for (const SelectorInfo& info : selectors()) {
        if (info.name != name) continue;
        const bool allowed =
            protocol == Protocol::serviceControl ? info.inServiceControl : info.inAgentControl;
        return allowed ? &info : nullptr;
    }
    return nullptr;
}

// The closure holds the protocol by value and can outlive this call. An empty vector means a known
// selector without arguments, while std::nullopt means the protocol has no such selector.
local_ipc::SignatureLookup signatures(Protocol protocol) {
    return [protocol](std::string_view name) -> std::optional<std::vector<ArgumentKind>> {
        const SelectorInfo* info = findSelector(name, protocol);
        if (info == nullptr) return std::nullopt;
        return info->arguments;
    };
}

}  // namespace corvane::service_protocol
