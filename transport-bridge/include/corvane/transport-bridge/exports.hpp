// The transport library's exported C functions that the bridge calls, as one table of function
// pointers. The table starts bound to the library; a test replaces it only to produce what the
// real library cannot produce at will (a null result, a malformed envelope, a slow send).
#pragma once

#include "corvane/transport/corvane_transport.h"

namespace corvane::transport_bridge {

struct TransportExports {
    // Result texts, client operations and the crash breadcrumb.
    decltype(&CorvaneResultLength) resultLength;
    decltype(&CorvaneFreeResult) freeResult;
    decltype(&CorvaneBeginClientOperation) beginClientOperation;
    decltype(&CorvaneCancelClientOperation) cancelClientOperation;
    decltype(&CorvaneConfigureCrashBreadcrumb) configureCrashBreadcrumb;
    decltype(&corvane_crash_breadcrumb_write) writeCrashBreadcrumb;

    // Host control.
    decltype(&CorvaneGenerateHostIdentity) generateHostIdentity;
    decltype(&CorvaneStartHost) startHost;
    decltype(&CorvaneStopHost) stopHost;
    decltype(&CorvaneStopHostPreservingIdentity) stopHostPreservingIdentity;
    decltype(&CorvanePrepareHostAppUpdate) prepareHostAppUpdate;
    decltype(&CorvaneHostStatus) hostStatus;
    decltype(&CorvaneWaitHostStatusChange) waitHostStatusChange;
    decltype(&CorvaneExportHostIdentity) exportHostIdentity;
    decltype(&CorvaneAcknowledgeHostIdentity) acknowledgeHostIdentity;
    decltype(&CorvaneCreatePairingInvitation) createPairingInvitation;
    decltype(&CorvaneCancelPairingInvitation) cancelPairingInvitation;
    decltype(&CorvaneResetAuthenticationReplayState) resetAuthenticationReplayState;
    decltype(&CorvaneRevokeAuthorizedClient) revokeAuthorizedClient;
    decltype(&CorvaneSetSourceCatalog) setSourceCatalog;
    decltype(&CorvaneSetInputAvailable) setInputAvailable;
    decltype(&CorvaneSetClipboardAvailable) setClipboardAvailable;

    // The host's request channels for the live features.
    decltype(&CorvaneReceiveClipboardRequest) receiveClipboardRequest;
    decltype(&CorvaneCompleteClipboardRequest) completeClipboardRequest;
    decltype(&CorvaneReceiveApplicationMenuRequest) receiveApplicationMenuRequest;
    decltype(&CorvaneCompleteApplicationMenuRequest) completeApplicationMenuRequest;
    decltype(&CorvaneReceiveInputEvent) receiveInputEvent;
    decltype(&CorvaneCompleteInputEvent) completeInputEvent;
    decltype(&CorvaneCompleteSourcePreview) completeSourcePreview;
    decltype(&CorvaneFailSourcePreview) failSourcePreview;
    decltype(&CorvaneCompleteAudioStart) completeAudioStart;
    decltype(&CorvaneFailAudio) failAudio;
    decltype(&CorvaneSendAudioDatagram) sendAudioDatagram;
    decltype(&CorvaneCompleteMotionStart) completeMotionStart;
    decltype(&CorvaneFailMotionStart) failMotionStart;
    decltype(&CorvaneFailMotion) failMotion;
    decltype(&CorvaneSendMotionDatagram) sendMotionDatagram;
    decltype(&CorvaneSendMediaDirective) sendMediaDirective;
    decltype(&CorvaneSendLosslessTileBatch) sendLosslessTileBatch;

    // Host feature channels: terminals and their follows, presentations, recordings, todos.
    decltype(&CorvaneSetTerminalsAvailable) setTerminalsAvailable;
    decltype(&CorvaneReceiveTerminalRequest) receiveTerminalRequest;
    decltype(&CorvaneCompleteTerminalRequest) completeTerminalRequest;
    decltype(&CorvaneSendTerminalFollowRecord) sendTerminalFollowRecord;
    decltype(&CorvaneFinishTerminalFollow) finishTerminalFollow;
    decltype(&CorvaneReceivePresentationRequest) receivePresentationRequest;
    decltype(&CorvaneCompletePresentationRequest) completePresentationRequest;
    decltype(&CorvaneSetRecordingsAvailable) setRecordingsAvailable;
    decltype(&CorvaneReceiveRecordingRequest) receiveRecordingRequest;
    decltype(&CorvaneCompleteRecordingRequest) completeRecordingRequest;
    decltype(&CorvaneReceiveTodoRequest) receiveTodoRequest;
    decltype(&CorvaneCompleteTodoRequest) completeTodoRequest;
    decltype(&CorvaneReceiveRemoteFileRequest) receiveRemoteFileRequest;
    decltype(&CorvaneCompleteRemoteFileRequest) completeRemoteFileRequest;

    // The phone's commands to those channels, and its resumption registration.
    decltype(&CorvaneTerminalCommand) terminalCommand;
    decltype(&CorvaneBeginTerminalFollow) beginTerminalFollow;
    decltype(&CorvaneReceiveTerminalFollowRecord) receiveTerminalFollowRecord;
    decltype(&CorvaneEndTerminalFollow) endTerminalFollow;
    decltype(&CorvanePresentationCommand) presentationCommand;
    decltype(&CorvaneRecordingCommand) recordingCommand;
    decltype(&CorvaneTodoCommand) todoCommand;
    decltype(&CorvaneRemoteFileCommand) remoteFileCommand;
    decltype(&CorvaneBeginFileUploadOperation) beginFileUploadOperation;
    decltype(&CorvaneCancelFileUploadOperation) cancelFileUploadOperation;
    decltype(&CorvaneTransferRemoteFile) transferRemoteFile;
    // File uploads: the phone's grant request and upload, the host's receive and verdict.
    decltype(&CorvaneAuthorizeFileUpload) authorizeFileUpload;
    decltype(&CorvaneUploadFile) uploadFile;
    decltype(&CorvaneReceiveFileUpload) receiveFileUpload;
    decltype(&CorvaneCompleteFileUpload) completeFileUpload;
    decltype(&CorvaneRegisterResumption) registerResumption;

    // The phone's home tunnel, probe, host attempts and session hand-over.
    decltype(&CorvaneStartTunnel) startTunnel;
    decltype(&CorvaneTunnelStatus) tunnelStatus;
    decltype(&CorvaneStopTunnel) stopTunnel;
    decltype(&CorvaneInitiateTunnelHandshake) initiateTunnelHandshake;
    decltype(&CorvaneRebindTunnel) rebindTunnel;
    decltype(&CorvaneProbeHost) probeHost;
    decltype(&CorvaneBeginHostAttempt) beginHostAttempt;
    decltype(&CorvaneAwaitHostAttemptDial) awaitHostAttemptDial;
    decltype(&CorvaneAuthenticateHostAttemptWithResumption) authenticateHostAttemptWithResumption;
    decltype(&CorvaneCancelHostAttempt) cancelHostAttempt;
    decltype(&CorvaneBeginHostUpgrade) beginHostUpgrade;
    decltype(&CorvanePromoteClientSession) promoteClientSession;
    decltype(&CorvaneDiscardStandbySession) discardStandbySession;
    decltype(&CorvaneAwaitRetiredClientSession) awaitRetiredClientSession;

    // The microphone a phone lends the Mac.
    decltype(&CorvaneStartMicrophone) startMicrophone;
    decltype(&CorvaneRenewMicrophone) renewMicrophone;
    decltype(&CorvaneStopMicrophone) stopMicrophone;
    decltype(&CorvaneSendMicrophoneDatagram) sendMicrophoneDatagram;
    decltype(&CorvaneSetMicrophoneAvailable) setMicrophoneAvailable;
    decltype(&CorvaneCompleteMicrophoneStart) completeMicrophoneStart;
    decltype(&CorvaneFailMicrophone) failMicrophone;
    decltype(&CorvaneReceiveMicrophoneDatagram) receiveMicrophoneDatagram;

    // The connecting side: client receives, audio, session stop, sources, motion, clipboard,
    // menus, input and diagnostics; and the host's read of a phone's media feedback.
    decltype(&CorvaneBeginClientReceive) beginClientReceive;
    decltype(&CorvaneCancelClientReceive) cancelClientReceive;
    decltype(&CorvaneReceiveMotionDatagram) receiveMotionDatagram;
    decltype(&CorvaneReceiveLosslessTileBatch) receiveLosslessTileBatch;
    decltype(&CorvaneReceiveMediaDirective) receiveMediaDirective;
    decltype(&CorvaneReceiveAudioDatagram) receiveAudioDatagram;
    decltype(&CorvaneReceiveServerEvent) receiveServerEvent;
    decltype(&CorvaneReceiveInputAck) receiveInputAck;
    decltype(&CorvaneStartAudio) startAudio;
    decltype(&CorvaneRenewAudio) renewAudio;
    decltype(&CorvaneStopAudio) stopAudio;
    decltype(&CorvaneStopClientSession) stopClientSession;
    decltype(&CorvaneSourceCatalog) sourceCatalog;
    decltype(&CorvaneSourceCatalogWithin) sourceCatalogWithin;
    decltype(&CorvaneSelectSource) selectSource;
    decltype(&CorvaneSourcePreview) sourcePreview;
    decltype(&CorvaneStartMotion) startMotion;
    decltype(&CorvaneStopMotion) stopMotion;
    decltype(&CorvaneSendMediaFeedback) sendMediaFeedback;
    decltype(&CorvaneMotionFeedback) motionFeedback;
    decltype(&CorvaneFetchClipboard) fetchClipboard;
    decltype(&CorvaneSendClipboardUpdate) sendClipboardUpdate;
    decltype(&CorvaneFetchApplicationMenu) fetchApplicationMenu;
    decltype(&CorvaneInvokeApplicationMenu) invokeApplicationMenu;
    decltype(&CorvaneSendInputEvent) sendInputEvent;
    decltype(&CorvaneSendDiagnostics) sendDiagnostics;

    // Content deliveries, notifications and links: the host's content commands, trusted
    // notifications and push relay; the phone's content, its reports, exchanges and links.
    decltype(&CorvaneContentCommand) contentCommand;
    decltype(&CorvaneTrustedNotification) trustedNotification;
    decltype(&CorvaneConfigureNotificationProvider) configureNotificationProvider;
    decltype(&CorvaneNotificationProviderStatus) notificationProviderStatus;
    decltype(&CorvaneNotificationLevel) notificationLevel;
    decltype(&CorvaneLocalContent) localContent;
    decltype(&CorvaneReceiveContent) receiveContent;
    decltype(&CorvaneCompleteContent) completeContent;
    decltype(&CorvaneContentProgress) contentProgress;
    decltype(&CorvaneTakeURLOpen) takeURLOpen;
    decltype(&CorvaneNotificationExchange) notificationExchange;
};

// The table bound to the library's exports.
const TransportExports& libraryExports();

// The table every bridge call goes through: the library's, unless a test replaced it.
const TransportExports& transportExports();

// Makes `table` the one every later bridge call goes through; nullptr restores the library's.
// The table must outlive its use, and no bridge call may be in flight while it is replaced.
void replaceTransportExports(const TransportExports* table);

}  // namespace corvane::transport_bridge
