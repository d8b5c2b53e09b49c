/*
 * Plugs the in-process drawing functions into the tool, and answers the picture command itself by
 * writing the raw JPEG to standard output.
 */
#include "corvane/terminal-cli/drawing_here.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "corvane/terminal-cli/drawing.hpp"
#include "corvane/terminal-cli/image_preview.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

void installDrawingHere() {
    // jpeg has a second, defaulted parameter that a plain function pointer would not fill in,
    // hence the lambda.
    installDrawing(
        Drawing{PresentationCLI::runDrawing, PresentationCLI::drawingTool,
                [](const std::string& path) { return NotificationImagePreview::jpeg(path); }});
}

void runDrawingHalf(const Arguments& arguments) {
    if (arguments.size() != 2 || arguments[0] != notificationImageCommand) return run(arguments);
    const Bytes jpeg = NotificationImagePreview::jpeg(arguments[1]);
    // A write may take part of the bytes, so each pass continues after those already taken.
    for (std::size_t written = 0; written < jpeg.size();) {
        const ssize_t count = ::write(1, jpeg.data() + written, jpeg.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error(std::string(outputClosed));
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace corvane::terminal_cli
