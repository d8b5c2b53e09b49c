// A record's JSON for a library call whose payload has a size limit.
#pragma once

#include <cstddef>
#include <string>

#include "corvane/platform/json.hpp"
#include "corvane/transport-bridge/response.hpp"

namespace corvane::transport_bridge {

// The record's JSON, or invalidResponse (nothing registered, nothing sent) when it is over
// `limit` bytes.
template <class Record>
std::string encodedWithin(const Record& record, std::size_t limit) {
    std::string encoded = json::encode(record);
    if (encoded.size() > limit) throw TransportBridgeError::invalidResponse();
    return encoded;
}

}  // namespace corvane::transport_bridge
