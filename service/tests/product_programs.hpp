// What tests that start the real service program from a temporary product folder share: laying
// the programs out, reading the lines it prints and the values of its invitation.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane/platform/process.hpp"

namespace corvane::service::testing {

// The value of `name` in the query of an invitation URL (its values need no decoding).
inline std::string invitationValue(const std::string& url, const std::string& name) {
    const std::string query = "&" + url.substr(url.find('?') + 1) + "&";
    const std::size_t at = query.find("&" + name + "=");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 2;
    return query.substr(start, query.find('&', start) - start);
}

// Reads the child's standard output up to a line starting with `prefix`; empty at its end or
// after `limit`.
inline std::string outputLineStartingWith(process::Child& child, std::string_view prefix,
                                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd entry{child.output().get(), POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) continue;
        char byte = 0;
        if (::read(child.output().get(), &byte, 1) != 1) return {};
        if (byte != '\n') {
            line += byte;
            continue;
        }
        if (line.starts_with(prefix)) return line;
        line.clear();
    }
    return {};
}

// Links `from` at `to`, or copies it where the two lie on different file systems.
inline void placeProductProgram(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::error_code error;
    std::filesystem::create_hard_link(from, to, error);
    if (error) std::filesystem::copy_file(from, to);
}

}  // namespace corvane::service::testing
