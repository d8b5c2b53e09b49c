// The address a pairing invitation names: a private IPv4 address of this machine when one is up,
// so that a phone on the same network can dial it, else loopback.
#pragma once

#include <string>
#include <vector>

#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::service {

struct InvitationAddress {
    std::string address;
    std::string interfaceName;  // empty for the loopback fallback
    bool isPrivate = false;
};

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) of an interface that is up, in the
// system's interface order; "127.0.0.1" when there is none.
InvitationAddress chooseInvitationAddress();

// The addresses of this machine's interfaces that phones could be told to use: IPv4, up, not
// loopback; wireless ones as Wi-Fi, tunnels as VPN, other devices as Ethernet.
std::vector<service_protocol::local_address::Candidate> localAddressCandidates();

// Whether `address` is an IPv4 address text in 10/8, 172.16/12 or 192.168/16.
bool privateIpv4Address(const std::string& address);

}  // namespace corvane::service
