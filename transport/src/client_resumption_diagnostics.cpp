// The client session's resumption registration and diagnostics upload: two control requests
// whose replies are checked strictly before anything of them is believed.
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/json.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/resumption.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

namespace {

// The whole diagnostics request with its line feed, as the host accepts a problem report.
constexpr std::size_t maximumDiagnosticsRequestBytes = 65536;

// `value` as one JSON request, the text zeroed once copied.
template <typename Request>
SecureBuffer encodedRequest(const Request& value, std::string_view suffix = {}) {
    std::string encoded;
    try {
        encoded = json::encode(value);
    } catch (const json::EncodeError&) {
        throw Error("session request encoding failed");
    }
    encoded += suffix;
    SecureBuffer out{asBytes(encoded)};
    wipe(encoded);
    return out;
}

// Whether a granted lifetime fits the allowance the phone asked for: longer than nothing and no
// longer than asked. The difference is taken without overflow, whatever the host sent.
bool lifetimeFits(const ResumptionGrant& grant, std::int64_t allowanceSeconds) {
    std::int64_t lifetime = 0;
    if (__builtin_sub_overflow(grant.expiresUnixMilliseconds, grant.serverUnixMilliseconds,
                               &lifetime))
        return false;
    return lifetime > 0 && lifetime <= allowanceSeconds * 1000;
}

}  // namespace

std::optional<ResumptionGrant> ClientSession::registerResumption(const Context& ctx,
                                                                 std::string_view publicKey,
                                                                 std::int64_t allowanceSeconds) {
    RegisterResumptionRequest request;
    request.publicKey = std::string(publicKey);
    request.allowanceSeconds = allowanceSeconds;
    SecureBuffer reply = exchange(ctx, encodedRequest(request));

    const auto response = json::tryDecode<RegisterResumptionResponse>(asText(reply.view()));
    reply.clear();
    if (!response || response->type != resumptionRegistered)
        throw Error(std::string(errResumptionUnavailable));
    if (allowanceSeconds == 0) return std::nullopt;
    // The allowance is checked before it is multiplied, so that a value the host should have
    // refused cannot overflow the lifetime check.
    const bool fits =
        allowanceSeconds > 0 && allowanceSeconds <= maximumResumptionAllowanceSeconds &&
        response->grant && canonicalBytes(response->grant->id, resumptionIDBytes) &&
        response->grant->publicKey == publicKey && lifetimeFits(*response->grant, allowanceSeconds);
    if (!fits) throw Error(std::string(errResumptionUnavailable));
    return response->grant;
}

void ClientSession::sendDiagnostics(const Context& ctx, std::string_view expectedHostPin,
                                    const std::optional<DiagnosticReport>& report,
                                    const ClientTelemetry& telemetry) {
    verifyPeerHostPin(expectedHostPin, "diagnostics host is unavailable",
                      "diagnostics host changed");
    if (!validClientTelemetry(telemetry)) throw Error(std::string(errDiagnosticsRequestInvalid));
    if (report && !validDiagnosticReport(*report))
        throw DiagnosticReportRejected(errReportFieldsInvalid);

    const DiagnosticRequest request{std::string(report ? markProblemType : clientTelemetryType),
                                    telemetry, report};
    SecureBuffer encoded = encodedRequest(request, "\n");
    if (encoded.size() > maximumDiagnosticsRequestBytes)
        throw DiagnosticReportRejected(errReportTooLarge);
    SecureBuffer reply = exchange(ctx, std::move(encoded));

    const auto response = json::tryDecode<DiagnosticResponse>(asText(reply.view()));
    reply.clear();
    const bool counts = response && response->type == "diagnostics-result" &&
                        (!report || response->id == report->id);
    if (counts && response->code == "rejected")
        throw DiagnosticReportRejected(errReportRejectedByComputer);
    if (counts && response->accepted) return;
    throw Error(std::string(errDiagnosticsNotSaved));
}

}  // namespace corvane::transport
