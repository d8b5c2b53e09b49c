#include "corvane/terminal-cli/drawing.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;

namespace {

// A drawing tool call may take as long as a hand-over to a newer executable may in a release
// build: exports and imports of long decks take a while.
constexpr std::chrono::minutes drawingCallLimit{5};
// More than the largest JPEG the drawing half writes for a notification.
constexpr std::size_t notificationImageReadBytes = 2 * 1024 * 1024;

std::string drawingProgram() {
    return programs::programPath(programs::Program::terminalDrawing).string();
}

// Replaces this process with the drawing half, given the same words.
[[noreturn]] void execDrawing(const Arguments& arguments) {
    const std::string program = drawingProgram();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& word : arguments)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    ::execv(argv[0], argv.data());
    throw std::system_error(errno, std::generic_category(), program);
}

MutableValue toolCallInDrawing(const std::string& name, const MutableValue& arguments) {
    MutableValue params = MutableValue::object();
    params.set("name", name);
    params.set("arguments", arguments);
    try {
        return toolResultInChild(drawingProgram(), params, drawingCallLimit);
    } catch (const ToolChildUnanswered&) {
        throw std::runtime_error(std::string(drawingGaveNoResult));
    }
}

// The JPEG the drawing half prints, or the failure it reports in its one line.
Bytes notificationImageInDrawing(const std::string& path) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    options.maxOutputBytes = notificationImageReadBytes;
    options.timeout = drawingCallLimit;
    options.endsWithParent = true;
    process::RunResult run =
        process::run({drawingProgram(), std::string(notificationImageCommand), path}, options);
    if (run.status.signal == 0 && run.status.exitCode == 0 && !run.timedOut && !run.outputTruncated)
        return Bytes(run.output.begin(), run.output.end());
    std::string sentence = run.errorOutput;
    if (sentence.ends_with('\n')) sentence.pop_back();
    // The failure line names the path as given, which may hold a line feed of its own.
    if (run.status.signal != 0 || run.timedOut || sentence.empty())
        throw std::runtime_error(std::string(drawingDidNotReadImage));
    throw terminal::TerminalFailure::command(sentence);
}

Drawing& installedDrawing() {
    static Drawing installed;
    return installed;
}

}  // namespace

bool presentationSubcommandDraws(std::string_view subcommand) {
    return subcommand == "validate" || subcommand == "preview" || subcommand == "export" ||
           subcommand == "import" || subcommand == "diagram";
}

bool presentationToolDraws(const std::string& name, const MutableValue& arguments) {
    if (name == "corvane_diagram_render" || name == "corvane_diagram_validate") return true;
    const MutableValue* action = arguments.find("action");
    const std::string* word = action != nullptr ? action->string() : nullptr;
    if (word == nullptr) return false;
    if (name == "corvane_presentation_read") return *word == "validate" || *word == "preview";
    if (name == "corvane_presentation_edit") return *word == "export" || *word == "import";
    return false;
}

const Drawing& drawing() {
    static const Drawing handOver{execDrawing, toolCallInDrawing, notificationImageInDrawing};
    const Drawing& installed = installedDrawing();
    return installed.presentationCommand ? installed : handOver;
}

void installDrawing(Drawing drawing) {
    installedDrawing() = std::move(drawing);
}

}  // namespace corvane::terminal_cli
