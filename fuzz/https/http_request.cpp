// Reads arbitrary bytes as HTTP requests on one connection, the way the upload server does: each
// head within its limit, each body to its end. A body may never exceed its declared length.
#include <corvane/https/http.hpp>

#include <cstdlib>

#include "memory_stream.hpp"

using namespace corvane;
using namespace corvane::https;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInputStream stream(data, size);
    HttpServerConnection http(stream, {1024, std::chrono::seconds(1)});
    Context ctx = Context::background();
    for (int requests = 0; requests < 16; ++requests) {
        auto request = http.readRequest(ctx);
        if (!request || !*request) return 0;
        std::uint64_t received = 0;
        std::uint8_t buffer[512];
        while (true) {
            auto n = http.readBody(ctx, buffer);
            if (!n) return 0;
            if (*n == 0) break;
            received += *n;
        }
        if ((*request)->contentLength && received != *(*request)->contentLength) std::abort();
    }
    return 0;
}
