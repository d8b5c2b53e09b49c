// The limits of one clipboard upload and the rule that turns any text into a safe upload file
// name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::core {

struct ClipboardUploadPolicy {
    ClipboardUploadPolicy() = delete;

    static constexpr std::int64_t maximumFileCount = 256;
    static constexpr std::int64_t maximumBytes = std::int64_t(1) << 40;

    // A name that UploadFile::validName accepts: "/", "\", control and format characters (and
    // bytes that are not UTF-8) become "_", as does a leading "-"; a name of 256 bytes or more
    // loses whole characters before its extension (kept when at most 32 bytes) until it fits in
    // 255; an empty, "." or ".." result is "Clipboard".
    static std::string uploadName(std::string_view text);
};

}  // namespace corvane::core
