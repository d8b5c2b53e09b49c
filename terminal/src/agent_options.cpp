/*
 * Checks the model, effort and deck file chosen for an agent and turns them into arguments for its
 * provider. Invalid options are refused before any argument is built; then codex takes one branch
 * and the remaining providers another. Just the second branch grants access to the deck's folder,
 * so it alone resolves that folder on disk and fails if it is too broad. The path helpers work for
 * that grant: they keep characters with a meaning in permission patterns out of it and write the
 * folder relative to the working folder where possible.
 */
#include "corvane/terminal/agent_options.hpp"

#include <cstdlib>
#include <memory>

#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {
namespace {

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that could end a permission pattern ("Edit(P/**)"), separate two of them, or widen
// one: C0 and C1 controls, DEL, ")", "," and "*".
bool holdsPatternBreakingCharacter(std::string_view text) {
    // Looking at single bytes is enough for the ASCII characters, since their values do not occur
    // inside a longer UTF-8 sequence.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F || byte == ')' || byte == ',' || byte == '*') return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::optional<std::string> resolvedPath(const std::string& path) {
    // With a null buffer realpath allocates the result, which has to be freed. It fails if any
    // part of the path is missing, and then there is no value.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Cuts the text without looking at the disk: "/a/b//c.md" gives "/a/b", "/c.md" gives "/" and
// "c.md" gives ".".
std::string folderOf(std::string_view file) {
    std::size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) return ".";
    std::string_view folder = file.substr(0, slash);
    while (!folder.empty() && folder.back() == '/')
        folder.remove_suffix(1);
    return folder.empty() ? std::string("/") : std::string(folder);
}

bool validDeckFile(std::string_view file) {
    if (file.empty() || file.front() != '/' || !file.ends_with(".md")) return false;
    if (file.size() > TerminalAgentOptions::maximumDeckFileBytes) return false;
    if (holdsPatternBreakingCharacter(file)) return false;
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = file.find('/', start);
        if (end == std::string_view::npos) end = file.size();
        // Only a whole ".." component is refused; "/a/..b/c.md" passes.
        if (file.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> TerminalAgentOptions::deckFolder() const {
    if (!deckFile) return std::nullopt;
    return folderOf(*deckFile);
}

bool TerminalAgentOptions::validModel(std::string_view model) {
    // The model is passed as an argument of its own, where a leading "-" could be read as another
    // option.
    if (model.empty() || model.size() > maximumModelBytes || model.front() == '-') return false;
    for (char c : model) {
        if (!isAsciiAlphanumeric(c) && std::string_view("-._:[]").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

bool TerminalAgentOptions::validEffort(std::string_view effort) {
    for (std::string_view known : efforts) {
        if (known == effort) return true;
    }
    return false;
}

// Options left unset are valid. The deck path is checked as text only; whether its folder can be
// granted is settled in arguments, which knows the home folder.
bool TerminalAgentOptions::isValid(TerminalProvider provider) const {
    if (provider == TerminalProvider::shell) return false;
    if (model && !validModel(*model)) return false;
    if (effort && !validEffort(*effort)) return false;
    if (deckFile && !validDeckFile(*deckFile)) return false;
    return true;
}

// Refuses the root, the home folder and every folder above it. With home "/Users/jo", a deck in
// "/Users/jo/decks" gives that folder, but one in "/Users/jo" or "/Users" gives nothing.
std::optional<std::string> TerminalAgentOptions::grantableDeckFolder(std::string_view deckFile,
                                                                     std::string_view home) {
    // Without a known home folder nothing can be shown to lie outside it.
    if (!home.starts_with('/')) return std::nullopt;
    std::optional<std::string> folder = resolvedPath(folderOf(deckFile));
    // Checked on the resolved path, because a link may lead to a folder whose name holds such a
    // character though the deck path has none.
    if (!folder || *folder == "/" || holdsPatternBreakingCharacter(*folder)) return std::nullopt;
    std::string homeFolder = resolvedPath(std::string(home)).value_or(std::string(home));
    // The added "/" compares whole components, so a deck folder "/Users/jo" is not taken for a
    // parent of "/Users/john".
    if (homeFolder == *folder || homeFolder.starts_with(*folder + "/")) return std::nullopt;
    return folder;
}

AgentArguments TerminalAgentOptions::arguments(TerminalProvider provider,
                                               std::string_view directory, bool resuming,
                                               std::string_view home) const {
    // Has to precede the validity check, which refuses the shell and would make this throw.
    if (provider == TerminalProvider::shell) return {};
    if (!isValid(provider)) throw TerminalFailure::invalid();
    AgentArguments result;
    if (model) result.options.insert(result.options.end(), {"--model", *model});
    if (provider == TerminalProvider::codex) {
        if (effort) {
            result.options.insert(result.options.end(),
                                  {"--config", "model_reasoning_effort=\"" + *effort + "\""});
        }
        // Here the brief travels as the first prompt, so a resumed conversation does not get it
        // again; the other branch passes it as a system prompt on resuming too.
        if (deckFile && !resuming) result.firstPrompt = presentationBrief(*deckFile);
        return result;
    }
    if (effort) result.options.insert(result.options.end(), {"--effort", *effort});
    if (deckFile) {
        std::optional<std::string> folder = grantableDeckFolder(*deckFile, home);
        if (!folder) throw TerminalFailure::invalid();
        // Resolved like the deck folder, since permissionPath compares the two as text; an
        // unresolvable directory is used as given.
        std::string workingFolder =
            resolvedPath(std::string(directory)).value_or(std::string(directory));
        std::string grant = permissionPath(*folder, workingFolder);
        result.options.insert(
            result.options.end(),
            {"--append-system-prompt", presentationBrief(*deckFile), "--allowedTools",
             "Edit(" + grant + "/**)", "Write(" + grant + "/**)", "MultiEdit(" + grant + "/**)",
             "Bash(corvane-terminal presentation validate:*)",
             "Bash(corvane-terminal presentation preview:*)",
             "Bash(corvane-terminal presentation themes:*)",
             "Bash(corvane-terminal presentation diagram:*)",
             "mcp__corvane__corvane_presentation_read", "mcp__corvane__corvane_diagram_render",
             "mcp__corvane__corvane_diagram_validate"});
    }
    return result;
}

std::string TerminalAgentOptions::presentationBrief(std::string_view deckFile) {
    return presentationAgentBrief(deckFile, folderOf(deckFile));
}

// For the working folder "/w", "/w" gives ".", "/w/decks" gives "decks" and "/other" gives
// "//other", with one "/" added to the absolute path.
std::string TerminalAgentOptions::permissionPath(std::string_view folder,
                                                 std::string_view directory) {
    // Turns "/" into empty text, so that the prefix becomes "/" and not "//".
    if (directory.ends_with('/')) directory.remove_suffix(1);
    if (folder == directory) return ".";
    std::string prefix = std::string(directory) + "/";
    if (folder.starts_with(prefix)) return std::string(folder.substr(prefix.size()));
    return "/" + std::string(folder);
}

}  // namespace corvane::terminal
