// The clipboard channel: the phone fetches the Mac's clipboard text with a "clipboard-fetch"
// control request and pushes its own clipboard (text or up to 8 files) on a "CVP2" stream. The
// host queues each as a `ClipboardRequest` for the host app, which decides every transfer; the
// host's sharing switch gates both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

// ---- Limits ---------------------------------------------------------------------------------

inline constexpr std::size_t maximumClipboardIDBytes = 64;
inline constexpr std::size_t maximumClipboardTextBytes = 4194304;  // 4 MiB
inline constexpr std::size_t maximumClipboardFiles = 8;
inline constexpr std::size_t maximumClipboardFileNameBytes = 255;
inline constexpr std::size_t maximumClipboardFileBytes = 20971520;           // all files, 20 MiB
inline constexpr std::size_t maximumClipboardUpdateRequestBytes = 29360128;  // 28 MiB
inline constexpr std::size_t maximumClipboardUpdateReplyBytes = 4096;
inline constexpr std::size_t clipboardUpdateSlots = 2;        // update streams at once, whole host
inline constexpr std::chrono::seconds clipboardTakeLimit{1};  // for the host app to take it
inline constexpr std::chrono::seconds clipboardAnswerLimit{30};  // after it was taken
inline constexpr std::chrono::seconds clipboardStreamLimit{120};

// ---- Records --------------------------------------------------------------------------------

struct ClipboardFile {
    std::string name;
    Bytes data;

    bool operator==(const ClipboardFile&) const = default;
    static constexpr auto jsonFields() {
        using S = ClipboardFile;
        return std::tuple{json::field("name", &S::name), json::field("data", &S::data)};
    }
};

struct ClipboardUpdate {
    std::string id;
    Bytes text;  // UTF-8
    std::vector<ClipboardFile> files;

    // Overwrites the text and every file's data with zeros.
    void clear();

    bool operator==(const ClipboardUpdate&) const = default;
    static constexpr auto jsonFields() {
        using S = ClipboardUpdate;
        return std::tuple{json::field("id", &S::id), json::field("text", &S::text),
                          json::field("files", &S::files, json::omitEmpty)};
    }
};

// What the host app receives: "fetch" asks for the Mac's clipboard, "update" carries the phone's.
struct ClipboardRequest {
    std::string requestID;
    std::string controllerID;
    std::string action;
    std::optional<ClipboardUpdate> update;

    static constexpr auto jsonFields() {
        using S = ClipboardRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("controllerID", &S::controllerID),
                          json::field("action", &S::action), json::field("update", &S::update)};
    }
};

// An id of 1 to 64 bytes without NUL, CR or LF, and either 1 byte to 4 MiB of UTF-8 text and no
// files, or 1 to 8 well-named files (no "." or "..", no "/" or "\", no control character) of at
// most 20 MiB together and no text.
bool validClipboardUpdate(const ClipboardUpdate& update);

// The phone's fetch refused because the computer's text is larger than a transfer carries.
class ClipboardTooLargeError : public Error {
  public:
    ClipboardTooLargeError();
};

}  // namespace corvane::transport
