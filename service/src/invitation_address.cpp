#include "corvane/service/invitation_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>

namespace corvane::service {

namespace {

bool privateIpv4(std::uint32_t hostOrder) {
    return (hostOrder >> 24) == 10 || (hostOrder >> 20) == ((172u << 4) | 1u) ||
           (hostOrder >> 16) == ((192u << 8) | 168u);
}

}  // namespace

bool privateIpv4Address(const std::string& address) {
    in_addr parsed{};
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
            InvitationAddress chosen{text.data(), entry->ifa_name, true};
            freeifaddrs(list);
            return chosen;
        }
        freeifaddrs(list);
    }
    return {"127.0.0.1", "", false};
}

}  // namespace corvane::service
