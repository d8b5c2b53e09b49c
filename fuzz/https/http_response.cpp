// Reads arbitrary bytes as the replies an upload client reads: informational replies skipped,
// then the final one with its headers ("Upload-Offset" among them) and a bounded body.
#include <corvane/https/http.hpp>

#include <cstdlib>

#include "memory_stream.hpp"

using namespace corvane;
using namespace corvane::https;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInputStream stream(data, size);
    HttpClientConnection http(stream, {1024, std::chrono::seconds(1)});
    Context ctx = Context::background();
    for (bool toHead : {true, false}) {
        auto response = http.readResponse(ctx, toHead);
        if (!response) return 0;
        if (response->status < 200) std::abort();  // informational replies are never returned
        (void)findHeader(response->headers, "Upload-Offset");
        auto body = http.readWholeBody(ctx, 65536);
        if (!body) return 0;
        if (toHead && !body->empty()) std::abort();
    }
    return 0;
}
