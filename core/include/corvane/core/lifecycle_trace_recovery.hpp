// Text rules for a launch's diagnostics: merging the previous launch's lifecycle journal into
// the saved text without repeating entries, cutting a crash breadcrumb to a byte budget that
// keeps its head and tail, and taking a one-line summary. Pure text in, text out.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::core {

namespace LifecycleTraceRecovery {
inline constexpr std::string_view journalHeaderPrefix = "JOURNAL ";
inline constexpr std::string_view crashHeading = "CRASH BREADCRUMB (previous launch)";
inline constexpr std::size_t crashSectionLimit = 8192;

// `saved` with the journal's entries added: a new section for another launch, or only the
// entries numbered above the saved ones for the same launch.
std::string previousLaunch(std::string_view saved, std::string_view journal);

// The trimmed text when it fits `limit` bytes; otherwise its head (3/4 of the budget) and tail
// cut at line feeds around a line naming how many bytes were left out. Nothing for blank text.
std::optional<std::string> crashSection(std::string_view text,
                                        std::size_t limit = crashSectionLimit);

// The first non-empty line, cut to 600 characters (grapheme clusters).
std::string firstLine(std::string_view text);
}  // namespace LifecycleTraceRecovery

namespace NewestLines {
// The newest lines that fit the budget, each counted with its line feed.
std::span<const std::string> fitting(std::span<const std::string> lines, std::size_t budget);
// The text when it fits; otherwise its newest whole lines, at most `budget` - 1 bytes.
std::string fitting(std::string_view text, std::size_t budget);
}  // namespace NewestLines

}  // namespace corvane::core
