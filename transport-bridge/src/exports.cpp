/*
 * Gathers the library's C functions into one table and gives the rest of the bridge its access to
 * them. Calls go through transportExports(), which returns the table in force at that moment: the
 * bound one at first, or another installed with replaceTransportExports(). The pointer to it is
 * the only state that changes, and it is atomic, so a table can be exchanged while other threads
 * make calls.
 */
#include "corvane/transport-bridge/exports.hpp"

#include <atomic>

namespace corvane::transport_bridge {

namespace {

// Entries are matched to the members of TransportExports by position, not by name, so both lists
// must keep the same order. The compiler catches a swap only where the signatures differ:
// CorvaneReceiveAudioDatagram and CorvaneReceiveServerEvent are both called with a pin and a
// receive ID and both return a result, so exchanging them would go unnoticed until the wrong
// answer arrived.
constexpr TransportExports boundExports{
    CorvaneResultLength,
    CorvaneFreeResult,
    CorvaneBeginClientOperation,
    CorvaneCancelClientOperation,
    CorvaneConfigureCrashBreadcrumb,
    corvane_crash_breadcrumb_write,
    CorvaneGenerateHostIdentity,
    CorvaneStartHost,
    CorvaneStopHost,
    CorvaneStopHostPreservingIdentity,
    CorvanePrepareHostAppUpdate,
    CorvaneHostStatus,
    CorvaneWaitHostStatusChange,
    CorvaneExportHostIdentity,
    CorvaneAcknowledgeHostIdentity,
    CorvaneCreatePairingInvitation,
    CorvaneCancelPairingInvitation,
    CorvaneResetAuthenticationReplayState,
    CorvaneRevokeAuthorizedClient,
    CorvaneSetSourceCatalog,
    CorvaneSetInputAvailable,
    CorvaneSetClipboardAvailable,
    CorvaneReceiveClipboardRequest,
    CorvaneCompleteClipboardRequest,
    CorvaneReceiveApplicationMenuRequest,
    CorvaneCompleteApplicationMenuRequest,
    CorvaneReceiveInputEvent,
    CorvaneCompleteInputEvent,
    CorvaneCompleteSourcePreview,
    CorvaneFailSourcePreview,
    CorvaneCompleteAudioStart,
    CorvaneFailAudio,
    CorvaneSendAudioDatagram,
    CorvaneCompleteMotionStart,
    CorvaneFailMotionStart,
    CorvaneFailMotion,
    CorvaneSendMotionDatagram,
    CorvaneSendMediaDirective,
    CorvaneSendLosslessTileBatch,
    CorvaneSetTerminalsAvailable,
    CorvaneReceiveTerminalRequest,
    CorvaneCompleteTerminalRequest,
    CorvaneSendTerminalFollowRecord,
    CorvaneFinishTerminalFollow,
    CorvaneReceivePresentationRequest,
    CorvaneCompletePresentationRequest,
    CorvaneSetRecordingsAvailable,
    CorvaneReceiveRecordingRequest,
    CorvaneCompleteRecordingRequest,
    CorvaneReceiveTodoRequest,
    CorvaneCompleteTodoRequest,
    CorvaneReceiveRemoteFileRequest,
    CorvaneCompleteRemoteFileRequest,
    CorvaneTerminalCommand,
    CorvaneBeginTerminalFollow,
    CorvaneReceiveTerminalFollowRecord,
    CorvaneEndTerminalFollow,
    CorvanePresentationCommand,
    CorvaneRecordingCommand,
    CorvaneTodoCommand,
    CorvaneRemoteFileCommand,
    CorvaneBeginFileUploadOperation,
    CorvaneCancelFileUploadOperation,
    CorvaneTransferRemoteFile,
    // File uploads.
    CorvaneAuthorizeFileUpload,
    CorvaneUploadFile,
    CorvaneReceiveFileUpload,
    CorvaneCompleteFileUpload,
    CorvaneRegisterResumption,
    CorvaneStartTunnel,
    CorvaneTunnelStatus,
    CorvaneStopTunnel,
    CorvaneInitiateTunnelHandshake,
    CorvaneRebindTunnel,
    CorvaneProbeHost,
    CorvaneBeginHostAttempt,
    CorvaneAwaitHostAttemptDial,
    CorvaneAuthenticateHostAttemptWithResumption,
    CorvaneCancelHostAttempt,
    CorvaneBeginHostUpgrade,
    CorvanePromoteClientSession,
    CorvaneDiscardStandbySession,
    CorvaneAwaitRetiredClientSession,
    CorvaneStartMicrophone,
    CorvaneRenewMicrophone,
    CorvaneStopMicrophone,
    CorvaneSendMicrophoneDatagram,
    CorvaneSetMicrophoneAvailable,
    CorvaneCompleteMicrophoneStart,
    CorvaneFailMicrophone,
    CorvaneReceiveMicrophoneDatagram,
    // The connecting side's receives, media, clipboard, menus, input and diagnostics.
    CorvaneBeginClientReceive,
    CorvaneCancelClientReceive,
    CorvaneReceiveMotionDatagram,
    CorvaneReceiveLosslessTileBatch,
    CorvaneReceiveMediaDirective,
    CorvaneReceiveAudioDatagram,
    CorvaneReceiveServerEvent,
    CorvaneReceiveInputAck,
    CorvaneStartAudio,
    CorvaneRenewAudio,
    CorvaneStopAudio,
    CorvaneStopClientSession,
    CorvaneSourceCatalog,
    CorvaneSourceCatalogWithin,
    CorvaneSelectSource,
    CorvaneSourcePreview,
    CorvaneStartMotion,
    CorvaneStopMotion,
    CorvaneSendMediaFeedback,
    CorvaneMotionFeedback,
    CorvaneFetchClipboard,
    CorvaneSendClipboardUpdate,
    CorvaneFetchApplicationMenu,
    CorvaneInvokeApplicationMenu,
    CorvaneSendInputEvent,
    CorvaneSendDiagnostics,
    // Content deliveries, notifications and links.
    CorvaneContentCommand,
    CorvaneTrustedNotification,
    CorvaneConfigureNotificationProvider,
    CorvaneNotificationProviderStatus,
    CorvaneNotificationLevel,
    CorvaneLocalContent,
    CorvaneReceiveContent,
    CorvaneCompleteContent,
    CorvaneContentProgress,
    CorvaneTakeURLOpen,
    CorvaneNotificationExchange,
};

// Starts at the bound table and is never set to null, which is why transportExports() can
// dereference it without a check.
std::atomic<const TransportExports*> currentExports{&boundExports};

}  // namespace

// The library's own table whatever has been installed, for example as a base to copy and alter
// before installing the copy.
const TransportExports& libraryExports() {
    return boundExports;
}

const TransportExports& transportExports() {
    // The acquire pairs with the release in replaceTransportExports(): a thread that sees a new
    // table also sees the entries written to it before it was installed. Two calls in a row may
    // return different tables, so code that needs one consistent set should keep the reference.
    return *currentExports.load(std::memory_order_acquire);
}

void replaceTransportExports(const TransportExports* table) {
    // Null puts the bound table back. Only the pointer is stored, so the caller still owns the
    // table and must keep it alive for as long as it is installed and until no thread still uses a
    // reference to it; ClientReceive::callWait, for one, takes such a reference before its
    // blocking call.
    currentExports.store(table ? table : &boundExports, std::memory_order_release);
}

}  // namespace corvane::transport_bridge
