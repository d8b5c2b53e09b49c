// The exported flat functions of this library's own conventions: result texts, identity
// generation, client-session teardown and the crash breadcrumb.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/crash_breadcrumb.hpp"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "export_inputs.hpp"

using namespace corvane::transport;

// Counts the bytes before the terminating NUL and caps the count at INT32_MAX, where a plain cast
// could turn negative. The result must not be null, since strlen reads it.
extern "C" int32_t CorvaneResultLength(const char* result) {
    std::size_t length = std::strlen(result);
    return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

// Pairs with the malloc in copyResult. Null is accepted, but a result may be freed only once.
extern "C" void CorvaneFreeResult(char* result) {
    std::free(result);
}

extern "C" char* CorvaneGenerateHostIdentity(void) {
    return guardedExport("CorvaneGenerateHostIdentity", []() -> char* {
        corvane::SecureBuffer identity;
        try {
            identity = generateIdentity();
        } catch (const Error&) {
            return responseError("Host identity generation failed");
        }
        // Success returns the identity bytes themselves, not a JSON envelope; bytesResult wipes
        // the buffer once they are copied.
        return bytesResult(identity.span());
    });
}

extern "C" char* CorvaneStopClientSession(const char* pin) {
    return guardedExport("CorvaneStopClientSession", [&] {
        stopClientSession(copyText(pin));
        return responseOK();
    });
}

extern "C" char* CorvaneConfigureCrashBreadcrumb(const char* path) {
    return guardedExport("CorvaneConfigureCrashBreadcrumb", [&] {
        try {
            installCrashBreadcrumb(copyText(path));
        } catch (const Error& failure) {
            // Passes on the failure's own sentence, unlike identity generation, which answers with
            // a fixed one.
            return responseError(failure.what());
        }
        return responseOK();
    });
}
