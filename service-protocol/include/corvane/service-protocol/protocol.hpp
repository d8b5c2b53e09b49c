// The two protocols of the service's control socket, as data: every selector with the kinds of
// its arguments, the record its reply carries, which protocol may send it, and the time limit
// the host app's client gives it. The peer's program fixes the protocol: the host app speaks
// the service protocol, the agents' command-line tool the agent protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/platform/local_ipc.hpp"
#include "corvane/service-protocol/sentences.hpp"

namespace corvane::service_protocol {

enum class Protocol { serviceControl, agentControl };
// "CorvaneServiceControl", "CorvaneAgentControl".
std::string_view protocolName(Protocol protocol);

// The most connections one peer process may hold open on the control socket at once; the service
// closes any further one unanswered, so a client that sends requests side by side keeps to it.
inline constexpr std::size_t connectionsPerProcess = 8;

// What a reply's payload holds.
enum class ReplyRecord {
    snapshot,                    // ServiceSnapshot
    todoAgentReply,              // the todo list's reply to one agent command
    notificationProviderStatus,  // the push-notification provider's status per device
    commandReply,                // the JSON reply of a presentation or content command
    communicationRule,           // an object of flags, "urgentOnly" among them
    ignored,                     // anything; the sender ignores it
};

struct SelectorInfo {
    std::string_view name;
    std::vector<local_ipc::ArgumentKind> arguments;
    ReplyRecord reply = ReplyRecord::snapshot;
    bool inServiceControl = false;
    bool inAgentControl = false;
    // The host app client's limit; none where the caller gives it or the host app never sends it.
    std::optional<std::chrono::seconds> clientTimeLimit;
};

// Every selector of both protocols.
std::span<const SelectorInfo> selectors();
// The selector `name` when `protocol` may send it; else nullptr.
const SelectorInfo* findSelector(std::string_view name, Protocol protocol);
// The argument kinds of the selectors `protocol` may send, for decoding its requests.
local_ipc::SignatureLookup signatures(Protocol protocol);

// The selectors' names, for the code that sends or serves them.
namespace selector {
inline constexpr std::string_view fetchSnapshot = "fetchSnapshotWithReply:";
inline constexpr std::string_view retry = "retryWithReply:";
inline constexpr std::string_view provisionHostIdentity = "provisionHostIdentity:reply:";
inline constexpr std::string_view prepareIdentity = "prepareIdentityWithReply:";
inline constexpr std::string_view createPairingInvitation = "createPairingInvitationWithReply:";
inline constexpr std::string_view cancelPairingInvitation = "cancelPairingInvitationWithReply:";
inline constexpr std::string_view revokeAuthorizedClient = "revokeAuthorizedClient:reply:";
inline constexpr std::string_view resetAuthenticationReplayState =
    "resetAuthenticationReplayStateWithReply:";
inline constexpr std::string_view setScreenSharingEnabled = "setScreenSharingEnabled:reply:";
inline constexpr std::string_view setRemoteInputEnabled = "setRemoteInputEnabled:reply:";
inline constexpr std::string_view setTerminalAccessEnabled = "setTerminalAccessEnabled:reply:";
inline constexpr std::string_view setClipboardSharingEnabled = "setClipboardSharingEnabled:reply:";
inline constexpr std::string_view setUnattendedTerminalsEnabled =
    "setUnattendedTerminalsEnabled:reply:";
inline constexpr std::string_view setAdvertisedAddress = "setAdvertisedAddress:reply:";
inline constexpr std::string_view prepareAccess = "prepareAccessWithReply:";
inline constexpr std::string_view requestScreenRecordingAccess =
    "requestScreenRecordingAccessWithReply:";
inline constexpr std::string_view testScreenSharing = "testScreenSharingWithReply:";
inline constexpr std::string_view requestAccessibilityAccess =
    "requestAccessibilityAccessWithReply:";
inline constexpr std::string_view requestClipboardAccess = "requestClipboardAccessWithReply:";
inline constexpr std::string_view prepareStandardFolders = "prepareStandardFoldersWithReply:";
inline constexpr std::string_view recheckPreparedFolders = "recheckPreparedFoldersWithReply:";
inline constexpr std::string_view prepareFolder = "prepareFolder:reply:";
inline constexpr std::string_view probeLocalNetwork = "probeLocalNetworkWithReply:";
inline constexpr std::string_view refreshTerminalTools = "refreshTerminalToolsWithReply:";
inline constexpr std::string_view reloadTerminalsFromEarlierHelper =
    "reloadTerminalsFromEarlierHelperWithReply:";
inline constexpr std::string_view requestAppUpdate = "requestAppUpdate:reply:";
inline constexpr std::string_view prepareUninstall = "prepareUninstallWithReply:";
inline constexpr std::string_view notificationProviderStatus =
    "notificationProviderStatusWithReply:";
inline constexpr std::string_view testNotification = "testNotification:reply:";
inline constexpr std::string_view todoCommand = "todoCommand:reply:";
inline constexpr std::string_view presentationCommand = "presentationCommand:reply:";
inline constexpr std::string_view submitTerminalNotification =
    "submitTerminalNotification:event:eventID:reply:";
inline constexpr std::string_view communicationRule = "communicationRule:reply:";
inline constexpr std::string_view contentCommand = "contentCommand:device:reply:";
inline constexpr std::string_view fetchAgentSnapshot = "fetchAgentSnapshotWithReply:";
}  // namespace selector

}  // namespace corvane::service_protocol
