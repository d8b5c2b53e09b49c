// Feeds arbitrary bytes to the DNS reply reader as replies to an A and an AAAA question (the id
// is taken from the input, so the reader gets past the id check) and checks what it returns.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/netstack/dns.hpp"

using namespace corvane::netstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvane::ByteView message(data, size);
    std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    for (RecordType type : {RecordType::a, RecordType::aaaa}) {
        DnsReply reply = parseDnsReply(message, id, "host.example", type);
        if (reply.status != DnsStatus::ok && !reply.addresses.empty()) std::abort();
        for (const std::string& address : reply.addresses) {
            unsigned char bytes[16];
            int family = type == RecordType::a ? AF_INET : AF_INET6;
            if (inet_pton(family, address.c_str(), bytes) != 1) std::abort();
        }
    }
    return 0;
}
