// Decodes any text as a result envelope of the transport library, as every bridge call does with
// the library's answer. Each text must be released exactly once, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "corvane/platform/json.hpp"
#include "corvane/transport-bridge/exports.hpp"
#include "corvane/transport-bridge/response.hpp"

namespace {

using namespace corvane::transport_bridge;

std::size_t fuzzedLength = 0;
int fuzzedReleases = 0;

// The library's table, with results whose length is the input's (it may hold NUL bytes) and
// whose releases are counted.
const TransportExports& fuzzExports() {
    static const TransportExports table = [] {
        TransportExports exports = libraryExports();
        exports.resultLength = [](const char*) { return static_cast<int32_t>(fuzzedLength); };
        exports.freeResult = [](char* text) {
            ++fuzzedReleases;
            std::free(text);
        };
        return exports;
    }();
    return table;
}

// A member that decoded must come back equal from its own encoding, as the phone's reports and
// the bridge's re-encodings rely on.
template <class T>
void checkRoundTrip(const std::optional<T>& member) {
    if (!member) return;
    if (!(corvane::json::decode<T>(corvane::json::encode(*member)) == *member)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = (replaceTransportExports(&fuzzExports()), true);
    (void)installed;
    char* result = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(result, data, size);
    result[size] = '\0';
    fuzzedLength = size;
    fuzzedReleases = 0;
    try {
        const TransportOperationResponse response = decodeOperation(result);
        if (!response.ok) std::abort();  // only a successful envelope is returned
        checkRoundTrip(response.contentResult);
        checkRoundTrip(response.contentDelivery);
        checkRoundTrip(response.notificationResult);
        checkRoundTrip(response.urlOpen);
        checkRoundTrip(response.fileUploadGrant);
        checkRoundTrip(response.fileUploadDelivery);
        checkRoundTrip(response.fileUploadResult);
    } catch (const TransportBridgeError&) {
    } catch (const TransportCancellation&) {
    }
    if (fuzzedReleases != 1) std::abort();
    return 0;
}
