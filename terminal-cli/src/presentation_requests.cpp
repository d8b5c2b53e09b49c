/*
 * Holds the steps that the command line and the MCP tools share when they prepare a request:
 * resolving paths and deck words, attaching the session ID, and dropping empty texts before the
 * request is sent.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include "corvane/platform/files.hpp"
#include "corvane/terminal-cli/context.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/requests.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
namespace fs = std::filesystem;

namespace {

// The reply to a manifest request: only its manifest is read.
struct ManifestReply {
    std::optional<core::PresentationManifest> manifest;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("manifest", &ManifestReply::manifest)};
    }
};

}  // namespace

Bytes PresentationCLI::service(MutableValue request, std::chrono::seconds limit) {
    MutableValue sent = MutableValue::object();
    // Only empty texts are left out. A false or a 0 is still sent, so callers can pass "" for an
    // option that was not given.
    for (const auto& [key, value] : request.members())
        if (!(value.string() != nullptr && value.string()->empty())) sent.set(key, value);
    return executePresentationCommand(sent, limit);
}

// Tells a file from another deck reference by its spelling alone, without looking at the disk:
// "talks/a", "a.md", "~x" and "." become absolute paths, while "intro" is returned unchanged.
std::string PresentationCLI::deckReference(const std::string& text) {
    if (text.find('/') != std::string::npos || text.ends_with(".md") || text.starts_with('~') ||
        text == ".")
        return absolute(text);
    return text;
}

// Nothing is normalised: in /work, "a.md" becomes "/work/a.md" and "." becomes "/work/.".
std::string PresentationCLI::absolute(const std::string& path) {
    std::string expanded = files::expandingTilde(path);
    if (expanded.starts_with('/')) return expanded;
    std::error_code error;
    const fs::path current = fs::current_path(error);
    return current.string() + "/" + expanded;
}

MutableValue PresentationCLI::binding(MutableValue request) {
    // Outside a terminal session there is no ID, and the request goes on unchanged.
    if (const auto& session = TerminalContext::sessionID()) request.set("sessionID", *session);
    return request;
}

std::optional<core::PresentationManifest> PresentationCLI::manifestOf(std::string_view reply) {
    return json::decode<ManifestReply>(reply).manifest;
}

}  // namespace corvane::terminal_cli
