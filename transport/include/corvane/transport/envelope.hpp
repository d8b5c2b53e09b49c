// The one JSON result envelope of the exports and the result texts that carry it across the C
// boundary.
//
// A success has "ok" true and at most one payload member; a failure has "ok" false, an "error"
// sentence and, where the caller must react to the kind of failure, an "errorCode". Members are
// written in declaration order; every member but "ok" is left out when empty. Record-valued members
// hold their record's JSON text until the records themselves are built; raw members are spliced in
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

using JsonRecord = std::optional<json::RawValue>;

struct OperationResponse {
    JsonRecord resumptionGrant;
    std::optional<bool> appUpdateReady;
    JsonRecord fileUploadGrant;
    JsonRecord fileUploadDelivery;
    JsonRecord fileUploadResult;
    JsonRecord notificationResult;
    JsonRecord contentResult;
    std::string notificationLevel;
    JsonRecord contentDelivery;
    JsonRecord urlOpen;
    JsonRecord recordingRequest;
    JsonRecord recordingReply;
    JsonRecord terminalRequest;
    JsonRecord terminalReply;
    Bytes terminalRecord;
    bool ok = false;
    std::string error;
    std::string errorCode;
    JsonRecord tunnel;
    JsonRecord host;
    JsonRecord probe;
    JsonRecord authentication;
    JsonRecord sourceCatalog;
    JsonRecord selectedSource;
    JsonRecord sourcePreview;
    JsonRecord audioStream;
    Bytes audioDatagram;
    JsonRecord motionStream;
    Bytes motionDatagram;
    Bytes losslessTiles;
    JsonRecord mediaDirective;
    JsonRecord mediaFeedback;
    JsonRecord serverEvent;
    JsonRecord inputEvent;
    JsonRecord inputAck;
    JsonRecord clipboardRequest;
    JsonRecord clipboardUpdate;
    JsonRecord applicationMenuRequest;
    JsonRecord applicationMenu;
    Bytes identity;  // the host identity JSON: a secret, zeroed once encoded
    JsonRecord remoteFileRequest;
    JsonRecord remoteFileReply;
    JsonRecord presentationRequest;
    JsonRecord presentationReply;
    JsonRecord todoRequest;
    JsonRecord todoReply;
    std::uint64_t attempt = 0;

    static constexpr auto jsonFields() {
        using S = OperationResponse;
        constexpr unsigned e = json::omitEmpty;
        return std::tuple{json::field("resumptionGrant", &S::resumptionGrant),
                          json::field("appUpdateReady", &S::appUpdateReady),
                          json::field("fileUploadGrant", &S::fileUploadGrant),
                          json::field("fileUploadDelivery", &S::fileUploadDelivery),
                          json::field("fileUploadResult", &S::fileUploadResult),
                          json::field("notificationResult", &S::notificationResult),
                          json::field("contentResult", &S::contentResult),
                          json::field("notificationLevel", &S::notificationLevel, e),
                          json::field("contentDelivery", &S::contentDelivery),
                          json::field("urlOpen", &S::urlOpen),
                          json::field("recordingRequest", &S::recordingRequest),
                          json::field("recordingReply", &S::recordingReply),
                          json::field("terminalRequest", &S::terminalRequest),
                          json::field("terminalReply", &S::terminalReply),
                          json::field("terminalRecord", &S::terminalRecord, e),
                          json::field("ok", &S::ok),
                          json::field("error", &S::error, e),
                          json::field("errorCode", &S::errorCode, e),
                          json::field("tunnel", &S::tunnel),
                          json::field("host", &S::host),
                          json::field("probe", &S::probe),
                          json::field("authentication", &S::authentication),
                          json::field("sourceCatalog", &S::sourceCatalog),
                          json::field("selectedSource", &S::selectedSource),
                          json::field("sourcePreview", &S::sourcePreview),
                          json::field("audioStream", &S::audioStream),
                          json::field("audioDatagram", &S::audioDatagram, e),
                          json::field("motionStream", &S::motionStream),
                          json::field("motionDatagram", &S::motionDatagram, e),
                          json::field("losslessTiles", &S::losslessTiles, e),
                          json::field("mediaDirective", &S::mediaDirective),
                          json::field("mediaFeedback", &S::mediaFeedback),
                          json::field("serverEvent", &S::serverEvent),
                          json::field("inputEvent", &S::inputEvent),
                          json::field("inputAck", &S::inputAck),
                          json::field("clipboardRequest", &S::clipboardRequest),
                          json::field("clipboardUpdate", &S::clipboardUpdate),
                          json::field("applicationMenuRequest", &S::applicationMenuRequest),
                          json::field("applicationMenu", &S::applicationMenu),
                          json::field("identity", &S::identity, e),
                          json::field("remoteFileRequest", &S::remoteFileRequest),
                          json::field("remoteFileReply", &S::remoteFileReply),
                          json::field("presentationRequest", &S::presentationRequest),
                          json::field("presentationReply", &S::presentationReply),
                          json::field("todoRequest", &S::todoRequest),
                          json::field("todoReply", &S::todoReply),
                          json::field("attempt", &S::attempt, e)};
    }
};

// `length` bytes plus a terminating NUL in memory from malloc; null when the allocation fails.
char* copyResult(const void* bytes, std::size_t length) noexcept;
// A result text of `bytes`, which are then overwritten with zeros.
char* bytesResult(std::span<std::uint8_t> bytes) noexcept;
char* bytesResult(std::string& text) noexcept;

// The envelope with "ok" true; "Transport response encoding failed" when it cannot be encoded.
// The envelope's identity bytes and host status text are zeroed.
char* responseOK(OperationResponse response) noexcept;
char* responseOK() noexcept;
// As responseOK, for a payload that the caller's copy must not outlive: every record and byte
// member of `response` is zeroed once the result text is built.
char* responseOKWiped(OperationResponse& response) noexcept;
char* responseError(std::string_view message) noexcept;
char* responseErrorCode(std::string_view code, std::string_view message) noexcept;
// A blocking host-side receive that ended without a request: "receive-idle" when its time limit
// passed, otherwise the failure's own sentence.
char* receiveErrorResponse(ContextError endedBy, std::string_view message) noexcept;

}  // namespace corvane::transport
