// The Codex models a phone may choose from, read from the model cache that the Codex agent keeps
// in its home folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::terminal {

struct TerminalAgentModel {
    std::string slug;
    std::string name;
    std::optional<std::string> summary;
    std::vector<std::string> efforts;
    std::optional<std::string> defaultEffort;

    bool operator==(const TerminalAgentModel&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalAgentModel;
        return std::tuple{json::field("slug", &S::slug), json::field("name", &S::name),
                          json::field("summary", &S::summary), json::field("efforts", &S::efforts),
                          json::field("defaultEffort", &S::defaultEffort)};
    }
};

struct CodexModelCatalog {
    CodexModelCatalog() = delete;

    static constexpr std::size_t maximumModels = 32;
    static constexpr std::size_t maximumNameCharacters = 64;
    static constexpr std::size_t maximumSummaryCharacters = 160;

    // The cache file's path: in $CODEX_HOME when that is absolute, else in `home` + "/.codex".
    static std::string cacheFile(const std::map<std::string, std::string>& environment,
                                 std::string_view home);

    // The listed models of the cache, lowest priority first, at most 32. Never fails: input it
    // cannot use gives an empty list or drops the entries concerned.
    static std::vector<TerminalAgentModel> models(ByteView cache);
};

}  // namespace corvane::terminal
