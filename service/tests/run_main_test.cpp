// scripts/run-main, the runner of `make run`, on a pseudo-terminal: the service's invitation URL
// and, after it, the QR code drawn in half blocks, which a QR reader (zbarimg) decodes to the
// same URL.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto outputLimit = 60s;  // sanitizer builds start slowly

// The lines of a terminal's output: carriage returns dropped, lines split at line feeds.
std::vector<std::string> linesOf(const std::string& output) {
    std::vector<std::string> lines(1);
    for (char c : output) {
        if (c == '\r') continue;
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    return lines;
}

// The code points of `text` with every escape sequence (ESC [ … final byte) left out.
std::u32string codePointsOutsideEscapes(const std::string& text) {
    std::u32string points;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e))
                ++i;
            ++i;
            continue;
        }
        const int length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
        char32_t point = length == 1 ? byte : byte & (0x3f >> (length - 1));
        for (int k = 1; k < length && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        points += point;
        i += length;
    }
    return points;
}

// Draws half-block lines into a PBM image, `scale` pixels a half cell: each character is two
// pixels high, its upper and lower half lit (white, the glyph's own colour) by "█", "▀" and "▄";
// a space is dark. Returns false when a line holds anything else.
bool writeHalfBlockImage(const std::vector<std::string>& lines, const fs::path& file, int scale) {
    std::vector<std::vector<bool>> dark;  // one row of pixels per half cell
    for (const std::string& line : lines) {
        std::vector<bool> upper;
        std::vector<bool> lower;
        for (char32_t point : codePointsOutsideEscapes(line)) {
            const bool upperLit = point == U'█' || point == U'▀';
            const bool lowerLit = point == U'█' || point == U'▄';
            if (!upperLit && !lowerLit && point != U' ') return false;
            upper.push_back(!upperLit);
            lower.push_back(!lowerLit);
        }
        dark.push_back(upper);
        dark.push_back(lower);
    }
    const std::size_t width = dark.empty() ? 0 : dark.front().size();
    std::ofstream image(file);
    image << "P1\n" << width * scale << ' ' << dark.size() * scale << '\n';
    for (const auto& row : dark)
        for (int y = 0; y < scale; ++y) {
            for (std::size_t x = 0; x < width * scale; ++x)
                image << (x / scale < row.size() && row[x / scale] ? '1' : '0');
            image << '\n';
        }
    return static_cast<bool>(image);
}

TEST(RunMain, OnATerminalEachInvitationIsFollowedByAQrCodeOfTheSameUrl) {
    char pattern[] = "/tmp/corvane-run-main-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    const fs::path build =
        programs::programPath(programs::Program::service).parent_path().parent_path().parent_path();
    std::vector<std::string> environment{"HOME=" + home.string(),
                                         "XDG_DATA_HOME=" + (home / "data").string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"})
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    process::SpawnOptions options;
    options.environment = environment;
    options.output = process::Stream::terminal;
    options.errorOutput = process::Stream::terminal;
    // The test runs in the service's source folder.
    process::Child runner = process::Child::spawn(
        {"/bin/bash", (fs::current_path().parent_path() / "scripts" / "run-main").string(),
         build.string(), "--port", "0"},
        options);

    // Everything up to the QR code's last line. The code is square and each line holds two of
    // its rows, so a code as wide as its first line is complete after half as many lines.
    std::string output;
    std::vector<std::string> qrLines;
    std::string url;
    const auto deadline = std::chrono::steady_clock::now() + outputLimit;
    bool complete = false;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{runner.terminal().get(), POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t count = ::read(runner.terminal().get(), buffer, sizeof buffer);
        if (count <= 0) break;
        output.append(buffer, static_cast<std::size_t>(count));
        const std::vector<std::string> lines = linesOf(output);
        url.clear();
        qrLines.clear();
        // The last line may be incomplete; it counts once its line feed has come.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (url.empty()) {
                if (lines[i].starts_with("corvane://pair?")) url = lines[i];
            } else if (lines[i].starts_with("\x1b[")) {
                qrLines.push_back(lines[i]);
            } else {
                break;
            }
        }
        complete = !qrLines.empty() &&
                   qrLines.size() >= (codePointsOutsideEscapes(qrLines.front()).size() + 1) / 2;
    }
    // Ctrl-C on the terminal stops the service and the runner with it.
    ASSERT_EQ(::write(runner.terminal().get(), "\x03", 1), 1);
    const auto stopped = runner.waitUntil(std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(stopped.has_value()) << "still running after Ctrl-C";

    ASSERT_FALSE(url.empty()) << "no invitation in:\n" << output;
    ASSERT_TRUE(complete) << "no whole QR code after the invitation in:\n" << output;
    const fs::path image = home / "invitation.pbm";
    ASSERT_TRUE(writeHalfBlockImage(qrLines, image, 4)) << output;
    process::RunOptions reader;
    reader.searchPath = true;
    reader.environment = environment;
    const process::RunResult decoded =
        process::run({"zbarimg", "--quiet", "--raw", image.string()}, reader);
    fs::remove_all(home);
    EXPECT_TRUE(decoded.status.succeeded()) << decoded.errorOutput;
    EXPECT_EQ(decoded.output, url + "\n");
}

}  // namespace
}  // namespace corvane::service
