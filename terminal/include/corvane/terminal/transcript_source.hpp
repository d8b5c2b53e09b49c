// The conversation a session's transcript comes from, as the follow stream reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/stored_history.hpp"

namespace corvane::terminal {

struct TerminalTranscriptSource {
    std::string conversation;
    std::uint64_t binding = 0;
    std::string generation;
    std::uint64_t revision = 0;
    bool indexing = false;
    bool sourceAvailable = false;

    // Throws TerminalFailure::invalid unless the conversation id is valid, the binding is not 0
    // and the generation is a UUID in either letter case.
    void validate() const;
    // The cursor that names this conversation of `session` without a position in it, as
    // "changes" and "payload" queries take it.
    TerminalStoredHistoryCursor cursor(std::string session) const;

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
