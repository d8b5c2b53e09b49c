// DNS messages for the stack's resolver: A and AAAA queries, and a strict reader of the replies
// (they come from the network, so every length, pointer and count is checked).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::netstack {

enum class RecordType : std::uint16_t { a = 1, aaaa = 28 };

inline constexpr std::size_t maxDnsMessage = 4096;

// A query with recursion desired for `name` (dotted, an optional final dot); nullopt when the name
// is not a valid host name (empty label, label over 63 bytes, name over 253 bytes, or a byte that
// is not a letter, digit, '-' or '_').
std::optional<Bytes> buildDnsQuery(std::uint16_t id, std::string_view name, RecordType type);

enum class DnsStatus {
    ok,             // addresses holds the answers of the asked type (possibly none)
    nameError,      // the server says the name does not exist
    serverFailure,  // any other non-zero response code
    truncated,      // the reply did not fit a datagram; it is refused, not read
    malformed,      // not a well-formed reply to the question
};

struct DnsReply {
    DnsStatus status = DnsStatus::malformed;
    std::vector<std::string> addresses;  // numeric text, in the order of the reply
};

// Reads a reply to the query (id, name, type). A reply with another id, or that is not a response
// to that one question, is malformed. CNAME records are followed within the reply.
DnsReply parseDnsReply(ByteView message, std::uint16_t id, std::string_view name, RecordType type);

}  // namespace corvane::netstack
