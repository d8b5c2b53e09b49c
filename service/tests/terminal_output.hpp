// Reading a terminal's output as lines in the end-to-end tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "corvane/terminal/command.hpp"

namespace corvane::service::testing {

// Whether the terminal output has a line that reads exactly `text` once its control sequences
// (ESC "[" parameters and a final byte) and carriage returns are left out.
inline bool hasLine(const std::string& output, const std::string& text) {
    std::string line;
    for (std::size_t at = 0; at < output.size(); ++at) {
        const char c = output[at];
        if (c == '\x1b' && at + 1 < output.size() && output[at + 1] == '[') {
            at += 2;
            while (at < output.size() && (output[at] < 0x40 || output[at] > 0x7e))
                ++at;
        } else if (c == '\n') {
            if (line == text) return true;
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    return false;
}

// The output of the session `id` in its epoch `epoch`, read from the start through `send` until a
// line reads `text` (hasLine) or `limit` has passed.
inline std::string outputUntilLine(
    const std::function<terminal::TerminalReply(const terminal::TerminalCommand&)>& send,
    const std::string& id, const std::string& epoch, const std::string& text,
    std::chrono::seconds limit) {
    std::string output;
    std::uint64_t position = 0;
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!hasLine(output, text) && std::chrono::steady_clock::now() < giveUp) {
        terminal::TerminalCommand read(terminal::TerminalCommand::Action::read, id);
        read.epoch = epoch;
        read.position = position;
        const terminal::TerminalReply reply = send(read);
        if (!reply.events) break;
        for (const terminal::TerminalEvent& event : *reply.events) {
            position = event.position;
            if (event.data) output.append(event.data->begin(), event.data->end());
        }
        if (reply.events->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return output;
}

}  // namespace corvane::service::testing
