/*
 * Sets up the library's crash breadcrumb, writes to it, and passes recovered panic messages to one
 * process-wide hook. Any thread may replace or clear the hook while another is reporting, because
 * it sits behind an atomic shared pointer.
 */
#include "corvane/transport-bridge/breadcrumb.hpp"

#include <atomic>
#include <memory>

#include "corvane/transport-bridge/exports.hpp"
#include "corvane/transport-bridge/response.hpp"

namespace corvane::transport_bridge::TransportCrashBreadcrumb {

namespace {

std::atomic<std::shared_ptr<const PanicHook>> currentPanicHook;

}  // namespace

bool configure(const std::string& path) {
    // Both transport exceptions become false, so a caller sees a refused path and a cancellation
    // alike.
    try {
        decodeOperation(transportExports().configureCrashBreadcrumb(path.c_str()));
        return true;
    } catch (const TransportBridgeError&) {
        return false;
    } catch (const TransportCancellation&) {
        return false;
    }
}

void write(const std::string& text) {
    transportExports().writeCrashBreadcrumb(text.c_str());
}

void setRecoveredPanic(PanicHook hook) {
    // An empty hook is stored as null, because calling an empty std::function would throw.
    currentPanicHook.store(hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr);
}

void recoveredPanic(const std::string& message) {
    // The loaded copy keeps the hook alive through the call, even if it is replaced meanwhile.
    if (const std::shared_ptr<const PanicHook> hook = currentPanicHook.load()) (*hook)(message);
}

}  // namespace corvane::transport_bridge::TransportCrashBreadcrumb
