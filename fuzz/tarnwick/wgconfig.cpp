// Feeds arbitrary bytes to the tunnel configuration reader and renders what it accepts.
#include <cstddef>
#include <cstdint>

#include "corvane/transport/tarnwick/wgconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::transport::tarnwick::Config;
    try {
        Config config = Config::parse({data, size});
        auto text = config.uapi();
        if (config.mtu < 1280 || config.mtu > 1420 || text.empty()) __builtin_trap();
    } catch (const corvane::transport::tarnwick::ConfigError&) {
    }
    return 0;
}
