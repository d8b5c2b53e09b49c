// How a coding agent starts in a new terminal: model, reasoning effort and, for the
// presentation agent of a slide deck, the deck file. The options validate themselves and become
// the agent program's command-line arguments.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal {

// The arguments to add to an agent's command line, and the first prompt to type for Codex.
struct AgentArguments {
    std::vector<std::string> options;
    std::optional<std::string> firstPrompt;
    bool operator==(const AgentArguments&) const = default;
};

struct TerminalAgentOptions {
    std::optional<std::string> deckFile;  // absolute path of the deck's Markdown file
    std::optional<std::string> model;
    std::optional<std::string> effort;

    static constexpr std::array<std::string_view, 5> efforts{"low", "medium", "high", "xhigh",
                                                             "max"};
    static constexpr std::array<std::string_view, 4> claudeModels{"haiku", "sonnet", "opus",
                                                                  "fable"};
    static constexpr std::size_t maximumModelBytes = 64;
    static constexpr std::size_t maximumDeckFileBytes = 1024;

    bool isPresentation() const { return deckFile.has_value(); }
    // The folder that holds the deck file, or absent without one.
    std::optional<std::string> deckFolder() const;

    // 1 to 64 bytes of ASCII letters, digits and "-._:[]", not beginning with "-" so that the
    // agent can never take the model for a flag.
    static bool validModel(std::string_view model);
    static bool validEffort(std::string_view effort);

    // Whether the options may start an agent of this provider; a login shell takes none.
    bool isValid(TerminalProvider provider) const;

    // The provider's command-line arguments for these options. `directory` is the agent's working
    // folder and `home` the account's home folder. Throws TerminalFailure::invalid when the
    // options are not valid for the provider, or when the deck folder cannot safely be granted
    // (see grantableDeckFolder). A shell gets no arguments.
    AgentArguments arguments(TerminalProvider provider, std::string_view directory, bool resuming,
                             std::string_view home) const;

    // The deck folder, resolved through symbolic links, that Claude Code may edit and write, or
    // absent when granting it would be unsafe: the folder does not resolve, it is the root, the
    // home folder or one of the home folder's ancestors, or it holds a character that could end
    // or widen a permission pattern (a control character, ")", "," or "*"). `home` must be an
    // absolute path; without one nothing is granted.
    static std::optional<std::string> grantableDeckFolder(std::string_view deckFile,
                                                          std::string_view home);

    // The presentation agent's system prompt for a deck.
    static std::string presentationBrief(std::string_view deckFile);

    // The folder as Claude Code permission rules expect it: "." for the working folder itself, a
    // relative path below it, otherwise "/" + the absolute path.
    static std::string permissionPath(std::string_view folder, std::string_view directory);

    bool operator==(const TerminalAgentOptions&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalAgentOptions;
        return std::tuple{json::field("deckFile", &S::deckFile), json::field("model", &S::model),
                          json::field("effort", &S::effort)};
    }
};

}  // namespace corvane::terminal
