// The information file of a Corvane folder, "share/corvane/info.json": one JSON object whose
// "CFBundleIdentifier", "CFBundleVersion" and "CorvaneUpdateChannel" name the product, its build
// number and the update channel it follows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::updates {

inline constexpr std::string_view infoPath = "share/corvane/info.json";
// A larger information file is not read.
inline constexpr std::size_t maximumInfoBytes = 64 * 1024;

// The host app's identifier, the one an installed Corvane folder carries.
inline constexpr std::string_view hostBundleIdentifier = "net.halberk.corvane.host";

// The text value of `key` in the information file of `folder`; nothing when the file is missing,
// a symbolic link, larger than maximumInfoBytes, not one JSON object, or the value is no text.
std::optional<std::string> bundleInfoValue(const std::filesystem::path& folder,
                                           std::string_view key);
// The same, from the information file's text.
std::optional<std::string> bundleInfoValueInText(std::string_view text, std::string_view key);

// "CFBundleIdentifier" of the Corvane folder `folder`.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& folder);
// "CFBundleVersion", the build number, of `folder`.
std::optional<std::string> bundleVersion(const std::filesystem::path& folder);
// "CFBundleVersion" of the folder this program runs from (programs::installPrefix()).
std::optional<std::string> runningBundleVersion();

}  // namespace corvane::updates
