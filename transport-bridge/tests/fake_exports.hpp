// A stand-in for parts of the transport library's export table, for what the real library cannot
// produce at will: null results, malformed envelopes, a failure without a message, a slow call.
// Every text it hands out is allocated with malloc, as the library's are, and its releases are
// counted.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/transport-bridge/exports.hpp"

namespace corvane::transport_bridge::testing {

struct FakeTransportExports {
    // A result text the library could have returned.
    static char* result(std::string_view text) {
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        ++handedOut();
        return copy;
    }

    static std::atomic<int>& handedOut() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::atomic<int>& released() {
        static std::atomic<int> count{0};
        return count;
    }

    // Starts as the library's table with counted releases; tests replace further entries.
    FakeTransportExports() : table(libraryExports()) {
        handedOut() = 0;
        released() = 0;
        table.resultLength = [](const char* text) {
            return static_cast<int32_t>(std::strlen(text));
        };
        table.freeResult = [](char* text) {
            ++released();
            std::free(text);
        };
        replaceTransportExports(&table);
    }
    ~FakeTransportExports() { replaceTransportExports(nullptr); }
    FakeTransportExports(const FakeTransportExports&) = delete;
    FakeTransportExports& operator=(const FakeTransportExports&) = delete;

    TransportExports table;
};

}  // namespace corvane::transport_bridge::testing
