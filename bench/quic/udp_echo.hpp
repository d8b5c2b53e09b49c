// The reference of every round-trip benchmark: a UDP socket on loopback that sends every datagram
// back from a thread of its own, and the median time of one echo.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "corvane/quic/socket.hpp"

namespace corvane::bench {

struct UdpEcho {
    UdpEcho() {
        using quic::SocketAddress;
        socket = quic::UdpSocket::bind(SocketAddress::parse("127.0.0.1", 0).value()).value();
        thread = std::thread([this] {
            std::vector<std::uint8_t> buffer(65536);
            for (;;) {
                SocketAddress from;
                auto got = socket->receive(buffer, from);
                if (!got) return;
                (void)socket->sendTo(ByteView(buffer.data(), got.value()), from);
            }
        });
    }
    ~UdpEcho() {
        socket->close();
        thread.join();
    }
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

    // Median microseconds of one echo of `size` bytes, of `trips` sent one after another.
    double roundTrip(std::size_t size, int trips) {
        using quic::SocketAddress;
        auto client = quic::UdpSocket::bind(SocketAddress::parse("127.0.0.1", 0).value()).value();
        std::vector<std::uint8_t> message(size, 0x42), buffer(65536);
        std::vector<double> microseconds;
        for (int trip = 0; trip < trips; ++trip) {
            const auto start = std::chrono::steady_clock::now();
            (void)client->sendTo(message, socket->localAddress());
            SocketAddress from;
            (void)client->receive(buffer, from);
            microseconds.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(microseconds.begin(), microseconds.end());
        return microseconds[microseconds.size() / 2];
    }

    std::shared_ptr<quic::UdpSocket> socket;
    std::thread thread;
};

}  // namespace corvane::bench
