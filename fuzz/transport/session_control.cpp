// Reads arbitrary bytes as the resumption and diagnostics control requests the host answers, and
// as a line of the telemetry log. A valid problem report must read back equal after encoding, as
// the host compares a stored report with a repeated one.
#include <cstdlib>
#include <string_view>

#include "corvane/transport/authentication.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/resumption.hpp"

namespace transport = corvane::transport;
namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = json::tryDecode<transport::RegisterResumptionRequest>(text))
        transport::resumptionPublicKey(request->publicKey);
    if (auto request = json::tryDecode<transport::AuthenticateRequest>(text))
        transport::resumptionTranscript(
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", request->clientID, request->nonce.view(),
            request->publicKey, request->resumptionID, request->clientName);
    if (auto request = json::tryDecode<transport::DiagnosticRequest>(text)) {
        transport::validClientTelemetry(request->telemetry);
        if (request->report && transport::validDiagnosticReport(*request->report)) {
            auto again = json::decode<transport::DiagnosticReport>(json::encode(*request->report));
            if (!(again == *request->report)) std::abort();
        }
    }
    json::tryDecode<transport::DiagnosticSample>(text);
    return 0;
}
