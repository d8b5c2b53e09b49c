// Reads arbitrary bytes as requests on one upload server connection and takes from each what the
// "/files/" handler reads: the bearer token, the upload offset header and the download offset of
// the target. Each must be what its header or query text literally holds.
#include <corvane/https/http.hpp>
#include <corvane/transport/remote_files.hpp>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "../https/memory_stream.hpp"

using namespace corvane;

namespace {

// The decimal digits of `text` without its sign and leading zeros; none unless it is an optional
// '-' followed by digits only.
std::optional<std::string> canonicalDigits(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

void checkUploadOffset(std::string_view header) {
    const std::optional<std::int64_t> offset = transport::remoteFileUploadOffset(header);
    if (!offset) return;
    const std::optional<std::string> digits = canonicalDigits(header);
    if (!digits || (*offset < 0) != (header.starts_with('-') && *digits != "0")) std::abort();
    std::string value = std::to_string(*offset);
    if (value.starts_with('-')) value.erase(0, 1);
    if (value != *digits) std::abort();
}

void checkDownloadOffset(std::string_view target) {
    const std::int64_t offset = transport::remoteFileDownloadOffset(target);
    if (offset == 0) return;
    // Only a query's "offset" member gives anything but 0.
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos || target.find("offset=", query) == std::string_view::npos)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    https::FuzzInputStream stream(data, size);
    https::HttpServerConnection http(stream, {16 * 1024, std::chrono::seconds(1)});
    const Context ctx = Context::background();
    for (int requests = 0; requests < 8; ++requests) {
        auto request = http.readRequest(ctx);
        if (!request || !*request) return 0;
        const https::HttpRequest& head = **request;
        const std::optional<std::string_view> authorization =
            https::findHeader(head.headers, "Authorization");
        if (const auto token = transport::remoteFileBearerToken(authorization)) {
            if (!authorization->starts_with("Bearer ") || authorization->substr(7) != *token)
                std::abort();
        } else if (authorization && authorization->starts_with("Bearer ")) {
            std::abort();
        }
        if (const auto claimed = https::findHeader(head.headers, "Upload-Offset"))
            checkUploadOffset(*claimed);
        checkDownloadOffset(head.target);
        std::uint8_t buffer[512];
        while (true) {
            auto n = http.readBody(ctx, buffer);
            if (!n) return 0;
            if (*n == 0) break;
        }
    }
    return 0;
}
