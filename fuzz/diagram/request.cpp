// Reads arbitrary bytes as a diagram request and as a compiler error text. A request the reader
// accepts, written back as a reply's texts, must read back as JSON; every error text gives at
// least one problem.
#include <corvane/diagram/render.hpp>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::diagram;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (problems(bytes).empty()) std::abort();
    std::optional<Request> request = decodeRequest(bytes);
    if (!request) return 0;
    Reply reply;
    reply.svg = request->source;
    reply.problems.push_back({0, 0, request->folder});
    for (const auto& [slot, color] : request->colors)
        reply.problems.push_back({1, 1, slot + color});
    const std::string line = encodeReply(reply);
    if (line.empty() || line.back() != '\n') std::abort();
    if (nlohmann::json::parse(line, nullptr, false).is_discarded()) std::abort();
    (void)overrides(request->colors);
    return 0;
}
