// An HTTPS client for services outside the system, over libcurl: one POST per call, HTTPS only,
// the server's certificate and host name verified against the system's trust store or a CA file
// the caller names, redirects never followed (a redirect answer is returned as it is), and the
// answer read up to a byte limit. Each call uses its own easy handle and holds no lock, so calls
// may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/context.hpp"

namespace corvane::https {

struct HttpsAnswer {
    enum class Kind {
        none,        // no answer: no connection, a failed handshake, the limit or the context
        answered,    // the status and the whole body, or its first `readLimit` bytes
        unreadable,  // the status came, the body broke off
    };
    Kind kind = Kind::none;
    int status = 0;
    Bytes body;
};

class HttpsClient {
  public:
    // Verifies servers against `caFile` (PEM), or the system's trust store when it is empty.
    explicit HttpsClient(std::string caFile = {});

    // POSTs `body` to `url` with `headers` ("Name: value" lines). The request ends with no
    // answer when `ctx` ends or `limit` passes on `ctx`'s clock, checked while it runs. At most
    // `readLimit` bytes of the answer are read; the body then holds exactly those, so a caller
    // that allows n bytes passes n + 1 to tell an answer that is too long.
    HttpsAnswer post(const Context& ctx, std::string_view url,
                     const std::vector<std::string>& headers, ByteView body,
                     std::chrono::nanoseconds limit, std::size_t readLimit) const;

  private:
    std::string caFile_;
};

}  // namespace corvane::https
