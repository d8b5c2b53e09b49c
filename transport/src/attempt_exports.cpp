// The exports of host attempts: begin, await the dial, authenticate (with or without resumption),
// cancel, and the pairing probe through the home tunnel.
#include <exception>
#include <string>

#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/host_attempts.hpp"
#include "corvane/transport/recovery.hpp"

namespace {

using namespace corvane::transport;

// Building a std::string from a null pointer is undefined, so null becomes the empty string here.
// The code behind the exports therefore cannot tell a missing argument from an empty one.
std::string textArgument(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

// Has to run before the port is narrowed to 16 bits: 65616 would otherwise wrap to 80 and 65536 to
// 0, and the dial would go to a port the caller never named.
bool validPort(int32_t port) {
    return port >= 1 && port <= 65535;
}

// Borrows the caller's pointers for the length of one export call and owns nothing. Both
// authenticate exports fill it by position, and most neighbours share the type const char*, so
// reordering members here without reordering those lists would still compile and swap values
// silently.
struct AuthenticateArguments {
    uint64_t attempt;
    const char* pairingToken;
    const char* clientID;
    const char* clientName;
    const char* publicKey;
    const char* nonce;
    const char* signature;
    const char* resumptionID;
    int32_t debugBypass;
    const char* clientVersion;
    int32_t clientCompatibility;
};

// Shared by both authenticate exports. It copies every text argument before the attempt is
// touched, then turns the outcome into one envelope: the authentication on success, an attempt
// error otherwise.
char* authenticate(const AuthenticateArguments& arguments) {
    AuthenticateRequest request;
    // The pairing token, the nonce and the signature are held as SecretText, while the remaining
    // texts are plain strings. A new secret argument belongs with these three.
    request.pairingToken = SecretText(textArgument(arguments.pairingToken));
    request.clientID = textArgument(arguments.clientID);
    request.clientName = textArgument(arguments.clientName);
    request.publicKey = textArgument(arguments.publicKey);
    request.nonce = SecretText(textArgument(arguments.nonce));
    request.signature = SecretText(textArgument(arguments.signature));
    request.resumptionID = textArgument(arguments.resumptionID);
    request.debugBypass = arguments.debugBypass != 0;
    request.clientVersion = textArgument(arguments.clientVersion);
    request.clientCompatibility = arguments.clientCompatibility;
    OperationResponse response;
    try {
        // `request` is moved from here on, so nothing below may read it.
        response.authentication = authenticateHostAttempt(arguments.attempt, std::move(request));
    } catch (const std::exception&) {
        // std::current_exception refers to this failure only while the handler runs. Passing the
        // exception itself, not just its text, keeps its type available to attemptErrorResponse.
        return attemptErrorResponse(std::current_exception());
    }
    return responseOK(std::move(response));
}

}  // namespace

// Hands back a token, the number that the await, authenticate and cancel exports take as
// `attempt`.
extern "C" char* CorvaneBeginHostAttempt(const char* host, int32_t port, const char* publicKeyPin,
                                         int32_t route, int32_t localNetwork) {
    return guardedExport("CorvaneBeginHostAttempt", [&]() -> char* {
        // Both checks precede the casts below: a route of 2 would become an AttemptRoute outside
        // the two accepted values, and a port of 65536 would become 0.
        if ((route != 0 && route != 1) || !validPort(port)) return responseError(errAttemptInvalid);
        OperationResponse response;
        try {
            response.attempt =
                beginHostAttempt(textArgument(host), static_cast<std::uint16_t>(port),
                                 textArgument(publicKeyPin), static_cast<AttemptRoute>(route),
                                 localNetwork != 0)
                    ->token;
        } catch (const Error& refusal) {
            // Errors are answered with their own text. Another kind of exception is not caught
            // here and passes on to guardedExport.
            return responseError(refusal.what());
        }
        return responseOK(std::move(response));
    });
}

// Success carries no data: the caller already has the token and goes on to authenticate with it.
extern "C" char* CorvaneAwaitHostAttemptDial(uint64_t attempt) {
    return guardedExport("CorvaneAwaitHostAttemptDial", [&]() -> char* {
        try {
            awaitHostAttemptDial(attempt);
        } catch (const std::exception&) {
            return attemptErrorResponse(std::current_exception());
        }
        return responseOK();
    });
}

// Sends the same request as the export with resumption would for a null id: the nullptr below
// becomes an empty resumptionID in authenticate.
extern "C" char* CorvaneAuthenticateHostAttempt(uint64_t attempt, const char* pairingToken,
                                                const char* clientID, const char* clientName,
                                                const char* publicKey, const char* nonce,
                                                const char* signature, int32_t debugBypass,
                                                const char* clientVersion,
                                                int32_t clientCompatibility) {
    return guardedExport("CorvaneAuthenticateHostAttempt", [&] {
        return authenticate({attempt, pairingToken, clientID, clientName, publicKey, nonce,
                             signature, nullptr, debugBypass, clientVersion, clientCompatibility});
    });
}

extern "C" char* CorvaneAuthenticateHostAttemptWithResumption(
    uint64_t attempt, const char* pairingToken, const char* clientID, const char* clientName,
    const char* publicKey, const char* nonce, const char* signature, const char* resumptionID,
    int32_t debugBypass, const char* clientVersion, int32_t clientCompatibility) {
    return guardedExport("CorvaneAuthenticateHostAttemptWithResumption", [&] {
        // Positional like the list above: the resumption id stands between the signature and the
        // debug switch.
        return authenticate({attempt, pairingToken, clientID, clientName, publicKey, nonce,
                             signature, resumptionID, debugBypass, clientVersion,
                             clientCompatibility});
    });
}

// Returns no envelope, so the caller learns nothing about the outcome, not even whether the
// attempt still existed.
extern "C" void CorvaneCancelHostAttempt(uint64_t attempt) {
    guardedVoidExport("CorvaneCancelHostAttempt", [&] { cancelHostAttempt(attempt); });
}

// Needs no attempt token: one call takes the address, the pin and the pairing token and returns
// the probe's result.
extern "C" char* CorvaneProbeHost(const char* host, int32_t port, const char* publicKeyPin,
                                  const char* pairingToken) {
    return guardedExport("CorvaneProbeHost", [&]() -> char* {
        // Only whole ports reach the dial: a value outside 1 to 65535 is refused as begin does.
        if (!validPort(port)) return responseError(errAttemptInvalid);
        // Declared outside the try block because probeHost receives a mere view of it; the text
        // must outlive that call.
        SecretText token(textArgument(pairingToken));
        OperationResponse response;
        try {
            response.probe = probeHost(textArgument(host), static_cast<std::uint16_t>(port),
                                       textArgument(publicKeyPin), token.view());
        } catch (const std::exception& failure) {
            return responseError(failure.what());
        }
        return responseOK(std::move(response));
    });
}
