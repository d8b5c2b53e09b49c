// The values that operating-system commands hand to the terminal's owner: progress reports,
// the size requests of inline images, and the check that turns an untrusted directory or
// document announcement into a local path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"

namespace corvane::termloom {

enum class ProgressReportState : std::uint8_t {
    remove = 0,
    set = 1,
    error = 2,
    indeterminate = 3,
    pause = 4
};

struct ProgressReport {
    ProgressReportState state = ProgressReportState::remove;
    std::optional<std::uint8_t> progress;  // 0 ... 100
    bool operator==(const ProgressReport&) const = default;
};

// The "4;state;progress" form of OSC 9; none when the payload is no progress report.
std::optional<ProgressReport> parseProgressReport(ByteView payload);

struct ImageSizeRequest {
    enum class Kind : std::uint8_t { cells, pixels, percent, automatic };
    Kind kind = Kind::automatic;
    int value = 0;

    static ImageSizeRequest cells(int n) { return {Kind::cells, n}; }
    static ImageSizeRequest pixels(int n) { return {Kind::pixels, n}; }
    static ImageSizeRequest percent(int n) { return {Kind::percent, n}; }
    static ImageSizeRequest automatic() { return {}; }
    bool operator==(const ImageSizeRequest&) const = default;
};

// A width or height of an inline image: "auto", "N%", "Npx" or N cells; anything else or a
// value out of range is automatic.
ImageSizeRequest parseImageDimension(std::optional<std::string_view> value);

// The longest path a directory or document announcement may name.
inline constexpr std::size_t maximumHostPathBytes = 4096;

// The local absolute path a directory or document announcement (a "file://" URL or an absolute
// path) names, or none. A program can announce anything, so the text is refused unless it names
// this host ("", "localhost" or `localHostName`), decodes to valid UTF-8 without control
// characters, is absolute, has no "." or ".." segment and fits maximumHostPathBytes.
std::optional<std::string> validatedHostPath(std::string_view announced,
                                             std::string_view localHostName);

}  // namespace corvane::termloom
