// The conversation a session's transcript comes from, as the follow stream reports it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "corvane/platform/json.hpp"

namespace corvane::terminal {

struct TerminalTranscriptSource {
    std::string conversation;
    std::uint64_t binding = 0;
    std::string generation;
    std::uint64_t revision = 0;
    bool indexing = false;
    bool sourceAvailable = false;

    bool operator==(const TerminalTranscriptSource&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalTranscriptSource;
        return std::tuple{json::field("conversation", &S::conversation),
                          json::field("binding", &S::binding),
                          json::field("generation", &S::generation),
                          json::field("revision", &S::revision),
                          json::field("indexing", &S::indexing),
                          json::field("sourceAvailable", &S::sourceAvailable)};
    }
};

}  // namespace corvane::terminal
