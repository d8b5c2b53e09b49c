/*
 * Finds IPv4 addresses on this machine's interfaces through getifaddrs: a list labelled by kind of
 * interface, and a single private address to put in an invitation. Both walks skip interfaces that
 * are down or loopback. Only the single choice also asks for a private range, with the same test
 * that judges an address given as text.
 */
#include "corvane/service/invitation_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace corvane::service {

namespace {

bool privateIpv4(std::uint32_t hostOrder) {
    return (hostOrder >> 24) == 10 || (hostOrder >> 20) == ((172u << 4) | 1u) ||
           (hostOrder >> 16) == ((192u << 8) | 168u);
}

namespace address = service_protocol::local_address;

address::Kind interfaceKind(const std::string& name) {
    const std::filesystem::path device = std::filesystem::path("/sys/class/net") / name;
    std::error_code error;
    // Asked first because a Wi-Fi adapter usually has a device entry too and would pass as
    // ethernet. Given an error code, exists returns false instead of throwing, so an unreadable
    // entry falls to the next test.
    if (std::filesystem::exists(device / "wireless", error)) return address::Kind::wifi;
    if (std::filesystem::exists(device / "tun_flags", error) || name.starts_with("wg") ||
        name.starts_with("tun"))
        return address::Kind::vpn;
    if (std::filesystem::exists(device / "device", error)) return address::Kind::ethernet;
    return address::Kind::other;
}

}  // namespace

std::vector<address::Candidate> localAddressCandidates() {
    std::vector<address::Candidate> candidates;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return candidates;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) continue;
        candidates.push_back({text, entry->ifa_name, interfaceKind(entry->ifa_name)});
    }
    ::freeifaddrs(list);
    return candidates;
}

bool privateIpv4Address(const std::string& address) {
    in_addr parsed{};
    // inet_pton takes dotted decimal only, so a host name or IPv6 text gives false.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    return privateIpv4(ntohl(parsed.s_addr));
}

InvitationAddress chooseInvitationAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
                continue;
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (!privateIpv4(ntohl(ipv4->sin_addr.s_addr))) continue;
            std::array<char, INET_ADDRSTRLEN> text{};
            if (inet_ntop(AF_INET, &ipv4->sin_addr, text.data(), text.size()) == nullptr) continue;
            // ifa_name points into the list, so the result is built before the list is freed.
            InvitationAddress chosen{text.data(), entry->ifa_name, true};
            freeifaddrs(list);
            return chosen;
        }
        freeifaddrs(list);
    }
    // Reached when getifaddrs fails or no private address is found; false tells this apart from a
    // found one.
    return {"127.0.0.1", "", false};
}

}  // namespace corvane::service
