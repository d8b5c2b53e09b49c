// The result envelope of every transport library call, the bridge's one error type, and the one
// reader of library results.
//
// Every export that answers with text returns a newly allocated JSON envelope: "ok", on failure
// "error" (the user sentence) and "errorCode", and at most one payload member. `decodeOperation`
// copies it, releases it at once, decodes it and turns a failure into an exception.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/core/upload_records.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/transport-bridge/clipboard.hpp"
#include "corvane/transport-bridge/content_transport.hpp"
#include "corvane/transport-bridge/delivery.hpp"
#include "corvane/transport-bridge/feature_requests.hpp"
#include "corvane/transport-bridge/input.hpp"
#include "corvane/transport-bridge/menus.hpp"
#include "corvane/transport-bridge/notifications.hpp"
#include "corvane/transport-bridge/sentences.hpp"
#include "corvane/transport-bridge/server_events.hpp"
#include "corvane/transport-bridge/sign_in.hpp"
#include "corvane/transport-bridge/sources.hpp"
#include "corvane/transport-bridge/status.hpp"
#include "corvane/transport-bridge/streams.hpp"

namespace corvane::transport_bridge {

// A failed library call. `what()` is the sentence the user reads.
class TransportBridgeError : public std::exception {
  public:
    enum class Case { operationFailed, codedOperationFailed, allocationFailed, invalidResponse };

    static TransportBridgeError operationFailed(std::string message);
    static TransportBridgeError codedOperationFailed(std::string code, std::string message);
    static TransportBridgeError allocationFailed();
    static TransportBridgeError invalidResponse();

    Case kind() const noexcept { return case_; }
    // The library's error code; empty unless codedOperationFailed.
    const std::string& code() const noexcept { return code_; }
    // The library's sentence; empty for allocationFailed and invalidResponse.
    const std::string& message() const noexcept { return message_; }
    // The sentence the user reads.
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // True only for codedOperationFailed with the matching code.
    bool isConnectionTimeout() const noexcept { return hasCode("connection-timeout"); }
    bool isSuperseded() const noexcept { return hasCode("superseded"); }
    bool isIdleReceive() const noexcept { return hasCode("receive-idle"); }
    bool isDiagnosticRejection() const noexcept { return hasCode("diagnostics-rejected"); }
    // The Mac was too busy to read the command: sending it again is safe.
    bool isHostBusy() const noexcept { return hasCode("host-busy"); }

    bool operator==(const TransportBridgeError& other) const noexcept {
        return case_ == other.case_ && code_ == other.code_ && message_ == other.message_;
    }

  private:
    TransportBridgeError(Case kind, std::string code, std::string message, std::string description);
    bool hasCode(std::string_view code) const noexcept {
        return case_ == Case::codedOperationFailed && code_ == code;
    }

    Case case_;
    std::string code_;
    std::string message_;
    std::string description_;
};

// The calling task was cancelled: the library answered "canceled", or the bridge saw the task's
// stop request before or after a call. The bridge's one cancellation exception.
class TransportCancellation : public std::exception {
  public:
    const char* what() const noexcept override { return transport::errOperationCancelled.data(); }
};

// The decoded result envelope. Members other than `ok` are absent when the key is missing or
// null. Members whose records belong to features not typed here are kept as their JSON text,
// which must be an object.
struct TransportOperationResponse {
    std::optional<ConnectionResumptionGrant> resumptionGrant;
    std::optional<NotificationsExchangeResult> notificationResult;
    std::optional<core::FileUploadGrant> fileUploadGrant;
    std::optional<core::FileUploadDelivery> fileUploadDelivery;
    std::optional<core::FileUploadResult> fileUploadResult;
    std::optional<RemoteURLOpen> urlOpen;
    std::optional<ContentResult> contentResult;
    std::optional<std::string> notificationLevel;
    std::optional<ContentDelivery> contentDelivery;
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> errorCode;
    std::optional<TunnelTransportStatus> tunnel;
    std::optional<HostTransportStatus> host;
    std::optional<HostProbeResult> probe;
    std::optional<HostAuthenticationResult> authentication;
    std::optional<RemoteSourceCatalog> sourceCatalog;
    std::optional<RemoteSourceDescriptor> selectedSource;
    std::optional<RemoteSourcePreview> sourcePreview;
    std::optional<RemoteMotionStream> motionStream;
    std::optional<RemoteAudioStream> audioStream;
    std::optional<Bytes> audioDatagram;
    std::optional<Bytes> motionDatagram;
    std::optional<Bytes> losslessTiles;
    std::optional<RemoteMediaDeliveryDirective> mediaDirective;
    std::optional<RemoteMediaDeliveryFeedback> mediaFeedback;
    std::optional<RemoteServerEvent> serverEvent;
    std::optional<RemoteInputRequest> inputEvent;
    std::optional<RemoteInputAck> inputAck;
    std::optional<RemoteRecordingRequest> recordingRequest;
    std::optional<core::RecordingReply> recordingReply;
    std::optional<RemoteTerminalRequest> terminalRequest;
    std::optional<terminal::TerminalReply> terminalReply;
    std::optional<Bytes> terminalRecord;
    std::optional<RemoteFileRequest> remoteFileRequest;
    std::optional<core::RemoteFileReply> remoteFileReply;
    std::optional<RemotePresentationRequest> presentationRequest;
    std::optional<json::RawValue> presentationReply;
    std::optional<RemoteTodoRequest> todoRequest;
    std::optional<json::RawValue> todoReply;
    std::optional<RemoteClipboardRequest> clipboardRequest;
    std::optional<RemoteClipboardUpdate> clipboardUpdate;
    std::optional<RemoteApplicationMenuRequest> applicationMenuRequest;
    std::optional<RemoteApplicationMenuSnapshot> applicationMenu;
    std::optional<Bytes> identity;
    std::optional<bool> appUpdateReady;
    std::optional<std::uint64_t> attempt;

    bool operator==(const TransportOperationResponse&) const = default;
    static constexpr auto jsonFields() {
        using S = TransportOperationResponse;
        return std::tuple{json::field("resumptionGrant", &S::resumptionGrant),
                          json::field("notificationResult", &S::notificationResult),
                          json::field("fileUploadGrant", &S::fileUploadGrant),
                          json::field("fileUploadDelivery", &S::fileUploadDelivery),
                          json::field("fileUploadResult", &S::fileUploadResult),
                          json::field("urlOpen", &S::urlOpen),
                          json::field("contentResult", &S::contentResult),
                          json::field("notificationLevel", &S::notificationLevel),
                          json::field("contentDelivery", &S::contentDelivery),
                          json::field("ok", &S::ok),
                          json::field("error", &S::error),
                          json::field("errorCode", &S::errorCode),
                          json::field("tunnel", &S::tunnel),
                          json::field("host", &S::host),
                          json::field("probe", &S::probe),
                          json::field("authentication", &S::authentication),
                          json::field("sourceCatalog", &S::sourceCatalog),
                          json::field("selectedSource", &S::selectedSource),
                          json::field("sourcePreview", &S::sourcePreview),
                          json::field("motionStream", &S::motionStream),
                          json::field("audioStream", &S::audioStream),
                          json::field("audioDatagram", &S::audioDatagram),
                          json::field("motionDatagram", &S::motionDatagram),
                          json::field("losslessTiles", &S::losslessTiles),
                          json::field("mediaDirective", &S::mediaDirective),
                          json::field("mediaFeedback", &S::mediaFeedback),
                          json::field("serverEvent", &S::serverEvent),
                          json::field("inputEvent", &S::inputEvent),
                          json::field("inputAck", &S::inputAck),
                          json::field("recordingRequest", &S::recordingRequest),
                          json::field("recordingReply", &S::recordingReply),
                          json::field("terminalRequest", &S::terminalRequest),
                          json::field("terminalReply", &S::terminalReply),
                          json::field("terminalRecord", &S::terminalRecord),
                          json::field("remoteFileRequest", &S::remoteFileRequest),
                          json::field("remoteFileReply", &S::remoteFileReply),
                          json::field("presentationRequest", &S::presentationRequest),
                          json::field("presentationReply", &S::presentationReply),
                          json::field("todoRequest", &S::todoRequest),
                          json::field("todoReply", &S::todoReply),
                          json::field("clipboardRequest", &S::clipboardRequest),
                          json::field("clipboardUpdate", &S::clipboardUpdate),
                          json::field("applicationMenuRequest", &S::applicationMenuRequest),
                          json::field("applicationMenu", &S::applicationMenu),
                          json::field("identity", &S::identity),
                          json::field("appUpdateReady", &S::appUpdateReady),
                          json::field("attempt", &S::attempt)};
    }
};

// Decodes a result text that the library returned and takes ownership of it: when this returns
// or throws, the text has been released exactly once (a null one is not released). Returns an
// envelope whose `ok` is true. Throws TransportBridgeError (allocationFailed for null,
// invalidResponse for a text that is not a well-formed envelope, operationFailed or
// codedOperationFailed for `ok` false) or TransportCancellation for the code "canceled"; the code
// "bridge-panic" first calls the crash breadcrumb's panic hook. Its copy of the text is zeroed
// once decoded, since results carry keys, tokens and clipboard text.
TransportOperationResponse decodeOperation(char* result);

// As decodeOperation, for a text already copied out of the library (zeroed when done).
TransportOperationResponse decodeOperationText(std::string& text);

// The member an operation needs, or invalidResponse when the library left it out.
template <class T>
T requireMember(std::optional<T>&& member) {
    if (!member) throw TransportBridgeError::invalidResponse();
    return std::move(*member);
}

// Per host public-key pin, the instant of the last successful exchange with that host, on the
// boot clock (which keeps counting while the machine sleeps). Thread-safe; never pruned.
namespace RemoteLiveness {
// Records now for `pin`; an empty pin records nothing.
void succeeded(std::string_view pin, const Clock& clock = systemClock());
// The instant recorded last for `pin`, if any.
std::optional<BootTime> lastSuccess(std::string_view pin);
}  // namespace RemoteLiveness

}  // namespace corvane::transport_bridge
