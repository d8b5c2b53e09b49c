// Feeds arbitrary bytes to the device's configuration-protocol reader and reads the result back.
#include <cstddef>
#include <cstdint>

#include "corvane/wireguard/device.hpp"

namespace {
class DiscardPackets final : public corvane::wireguard::PacketInterface {
    void deliverPacket(corvane::ByteView) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DiscardPackets packets;
    corvane::wireguard::Device device(packets);
    device.configure({data, size});
    std::size_t lines = 0;
    device.writeConfiguration([&](std::span<std::uint8_t> line) {
        if (line.empty() || line.back() != '\n') __builtin_trap();
        ++lines;
    });
    if (lines < 3) __builtin_trap();  // listen_port, errno and the closing blank line at least
    return 0;
}
