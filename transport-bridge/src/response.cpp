/*
 * Turns the text the transport library returns into a typed response or a thrown error.
 * decodeOperation takes over the library's C string, copies it, wipes and frees the original, and
 * passes the copy to decodeOperationText, which parses it, wipes it and maps a refused answer to
 * an exception. RemoteLiveness is separate: a process-wide table under a mutex that keeps, for
 * each recorded host pin, the boot time of its latest success.
 */
#include "corvane/transport-bridge/response.hpp"

#include <cstring>
#include <map>
#include <mutex>

#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport-bridge/breadcrumb.hpp"
#include "corvane/transport-bridge/exports.hpp"
#include "corvane/transport-bridge/sentences.hpp"

namespace corvane::transport_bridge {

namespace {

// Members kept as JSON text until their features type them; each must be an object.
constexpr std::optional<json::RawValue> TransportOperationResponse::*untypedMembers[] = {
    &TransportOperationResponse::presentationReply,
    &TransportOperationResponse::todoReply,
};

// Looks only at the first character after JSON whitespace: ` {"a":1}` passes, while `[1]`, `null`
// and blank text do not.
bool isObjectText(const json::RawValue& value) {
    const std::size_t start = value.text.find_first_not_of(" \t\r\n");
    return start != std::string::npos && value.text[start] == '{';
}

// Zeroes a text when the scope ends, however it ends.
struct ZeroOnExit {
    // A reference, so the caller's own string is wiped and not a copy; that string must outlive
    // this object.
    std::string& text;
    ~ZeroOnExit() { secureZero(text.data(), text.size()); }
};

}  // namespace

TransportBridgeError::TransportBridgeError(Case kind, std::string code, std::string message,
                                           std::string description)
    : case_(kind),
      code_(std::move(code)),
      message_(std::move(message)),
      description_(std::move(description)) {}

TransportBridgeError TransportBridgeError::operationFailed(std::string message) {
    // Copied before the return, which moves `message` away.
    std::string description = message;
    return {Case::operationFailed, {}, std::move(message), std::move(description)};
}

TransportBridgeError TransportBridgeError::codedOperationFailed(std::string code,
                                                                std::string message) {
    std::string description = message;
    return {Case::codedOperationFailed, std::move(code), std::move(message),
            std::move(description)};
}

TransportBridgeError TransportBridgeError::allocationFailed() {
    return {Case::allocationFailed, {}, {}, std::string(responseNotAllocated)};
}

TransportBridgeError TransportBridgeError::invalidResponse() {
    return {Case::invalidResponse, {}, {}, std::string(responseInvalid)};
}

// Takes ownership of `result`: the pointer must not be used or freed again after this call.
TransportOperationResponse decodeOperation(char* result) {
    if (result == nullptr) throw TransportBridgeError::allocationFailed();
    const TransportExports& exports = transportExports();
    // Asked before the release, so the copy and the wipe cover the same bytes.
    const auto length = static_cast<std::uint32_t>(exports.resultLength(result));
    std::string text(result, length);
    // The library's text is ours to release; wipe it first, as it may hold secrets.
    secureZero(result, length);
    exports.freeResult(result);
    return decodeOperationText(text);
}

// Wipes `text` in place whether or not it parses: afterwards the string has its old length but
// holds zeros, so it cannot be decoded twice.
TransportOperationResponse decodeOperationText(std::string& text) {
    TransportOperationResponse response;
    {
        ZeroOnExit zero{text};
        try {
            response = json::decode<TransportOperationResponse>(text);
        } catch (...) {
            throw TransportBridgeError::invalidResponse();
        }
    }
    // Runs before `ok` is looked at, so a refused answer with a malformed reply member is reported
    // as invalidResponse and not with its own error.
    for (auto member : untypedMembers) {
        const auto& value = response.*member;
        if (value && !isObjectText(*value)) throw TransportBridgeError::invalidResponse();
    }
    if (response.ok) return response;

    // Copied, not moved, because the panic branch below still reads response.error.
    std::string message =
        response.error ? *response.error : std::string(transport::errTransportOperationFailed);
    // The order decides the exception: no code gives operationFailed, "canceled" gives
    // TransportCancellation, and other codes give codedOperationFailed. A panic code is recorded
    // first and then still thrown as a coded failure.
    if (!response.errorCode) throw TransportBridgeError::operationFailed(std::move(message));
    if (*response.errorCode == "canceled") throw TransportCancellation();
    if (*response.errorCode == TransportCrashBreadcrumb::panicCode) {
        TransportCrashBreadcrumb::recoveredPanic(response.error.value_or(std::string()));
    }
    throw TransportBridgeError::codedOperationFailed(std::move(*response.errorCode),
                                                     std::move(message));
}

namespace RemoteLiveness {

namespace {

struct LivenessTable {
    std::mutex mutex;
    // The transparent comparator lets lastSuccess look up a string_view without building a string.
    std::map<std::string, BootTime, std::less<>> lastSuccess;
};

LivenessTable& livenessTable() {
    static LivenessTable table;
    return table;
}

}  // namespace

void succeeded(std::string_view pin, const Clock& clock) {
    if (pin.empty()) return;
    LivenessTable& table = livenessTable();
    std::lock_guard lock(table.mutex);
    // Read under the lock, so a thread that read the clock earlier cannot overwrite the time of
    // one that read it later.
    const BootTime now = clock.bootNow();
    // try_emplace leaves an existing entry untouched, so a known pin needs the assignment below.
    auto [entry, inserted] = table.lastSuccess.try_emplace(std::string(pin), now);
    if (!inserted) entry->second = now;
}

std::optional<BootTime> lastSuccess(std::string_view pin) {
    LivenessTable& table = livenessTable();
    std::lock_guard lock(table.mutex);
    auto entry = table.lastSuccess.find(pin);
    if (entry == table.lastSuccess.end()) return std::nullopt;
    return entry->second;
}

}  // namespace RemoteLiveness

}  // namespace corvane::transport_bridge
