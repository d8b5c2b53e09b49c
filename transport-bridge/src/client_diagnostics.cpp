// The connecting side's diagnostics: its telemetry, and a problem report with it, for the Mac.
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

namespace {

// What the library takes: the Mac it is for (the pin finds the client session), the telemetry
// and an optional report.
struct RemoteDiagnosticsRequest {
    std::string expectedHostPin;
    RemoteClientTelemetry telemetry;
    std::optional<RemoteProblemReport> report;

    static constexpr auto jsonFields() {
        using S = RemoteDiagnosticsRequest;
        return std::tuple{json::field("expectedHostPin", &S::expectedHostPin),
                          json::field("telemetry", &S::telemetry),
                          json::field("report", &S::report)};
    }
};

// The library reads the recovery members as always present: an unset one goes as its default.
RemoteClientTelemetry withRecoveryDefaults(RemoteClientTelemetry telemetry) {
    telemetry.recoveryFailures = telemetry.recoveryFailures.value_or(0);
    telemetry.recoveryActive = telemetry.recoveryActive.value_or(false);
    telemetry.recoveryReason = telemetry.recoveryReason.value_or("");
    return telemetry;
}

}  // namespace

asio::awaitable<void> TransportController::sendDiagnostics(
    RemoteClientTelemetry telemetry, std::string expectedHostPin,
    std::optional<RemoteProblemReport> report) {
    telemetry = withRecoveryDefaults(std::move(telemetry));
    if (report) report->telemetry = withRecoveryDefaults(std::move(report->telemetry));
    auto send = [request = RemoteDiagnosticsRequest{std::move(expectedHostPin),
                                                    std::move(telemetry), std::move(report)}] {
        const std::string encoded = json::encode(request);
        decodeOperation(
            transportExports().sendDiagnostics(cBytes(encoded), cLength(encoded.size())));
    };
    co_await blocking(QualityOfService::utility, std::move(send));
}

}  // namespace corvane::transport_bridge
