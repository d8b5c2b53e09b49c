// "access-settings.json" in the terminals root: the access mode agents are launched with and the
// folders the user prepared for terminals, each with the identity (device and inode) it had when
// it was prepared, so that a folder deleted and made again, or another folder moved to its path,
// is no longer taken for it. The operations on the file are TerminalToolPreparation's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/provider_hooks.hpp"

namespace corvane::terminal {

// A folder the user prepared: its canonical path and the identity it had then.
struct TerminalPreparedDirectory {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const TerminalPreparedDirectory&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalPreparedDirectory;
        return std::tuple{json::field("path", &S::path), json::field("device", &S::device),
                          json::field("inode", &S::inode)};
    }
};

struct TerminalAccessSettings {
    TerminalProviderAccessMode providerMode = TerminalProviderAccessMode::standard;
    std::vector<TerminalPreparedDirectory> preparedDirectories;  // sorted by path, one per path
    bool operator==(const TerminalAccessSettings&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalAccessSettings;
        return std::tuple{
            json::field("providerMode", &S::providerMode, json::defaulted),
            json::field("preparedDirectories", &S::preparedDirectories, json::defaulted)};
    }
};

}  // namespace corvane::terminal
