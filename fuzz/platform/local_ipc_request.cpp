// Feeds arbitrary bytes to the control socket's frame decoder and decodes each whole frame as a
// request of a small signature table; a decoded request must encode and decode to itself.
#include <corvane/platform/local_ipc.hpp>

#include <cstdlib>

namespace ipc = corvane::local_ipc;

namespace {

std::optional<std::vector<ipc::ArgumentKind>> fuzzSignatures(std::string_view selector) {
    using K = ipc::ArgumentKind;
    if (selector == "a") return std::vector<K>{};
    if (selector == "b") return std::vector<K>{K::flag, K::text, K::bytes};
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ipc::FrameDecoder decoder;
    try {
        decoder.feed(corvane::ByteView(data, size));
        while (auto payload = decoder.next()) {
            try {
                ipc::Request request = ipc::decodeRequest(payload->view(), fuzzSignatures);
                corvane::SecureBuffer again = ipc::encodeRequest(request);
                ipc::Request twice = ipc::decodeRequest(again.view(), fuzzSignatures);
                if (twice.selector != request.selector ||
                    twice.arguments.size() != request.arguments.size())
                    std::abort();
            } catch (const ipc::IpcError&) {
            }
        }
    } catch (const ipc::IpcError&) {
    }
    return 0;
}
