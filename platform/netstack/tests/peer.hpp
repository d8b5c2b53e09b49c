// The far end of the tests' packet pipe: the same test binary started with "--peer" runs a second
// stack in a child process (the stack is one per process), with echo, DNS and QUIC services.
#pragma once

#include <cstdint>

namespace corvane::netstack::testing {

inline constexpr const char* localIPv4 = "192.0.2.1";
inline constexpr const char* localIPv6 = "2001:db8::1";
inline constexpr const char* peerIPv4 = "192.0.2.2";
inline constexpr const char* peerIPv6 = "2001:db8::2";
inline constexpr std::uint16_t udpEchoPort = 7;
inline constexpr std::uint16_t tcpEchoPort = 9;
inline constexpr std::uint16_t quicRelayPort = 4433;
inline constexpr int pipeDescriptor = 3;  // the child's end of the packet pipe

// Runs the peer on the packet pipe at `pipeDescriptor` until the pipe closes.
int runPeer();

}  // namespace corvane::netstack::testing
