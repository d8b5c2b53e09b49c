// Clipboard contents exchanged between a phone and the Mac: one update (text or files, with an
// identifier chosen by its sender), its files, and a phone's fetch or update request as the
// host receives it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

struct RemoteClipboardFile {
    std::string name;  // without any folder
    Bytes data;

    bool operator==(const RemoteClipboardFile&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteClipboardFile;
        return std::tuple{json::field("name", &S::name), json::field("data", &S::data)};
    }
};

// A text update (no files, or an empty file list) or a file update (files and empty text).
struct RemoteClipboardUpdate {
    static constexpr std::int64_t maximumTextBytes = 4194304;     // 4 MiB
    static constexpr std::int64_t maximumFileBytes = 2147483648;  // 2 GiB, all files together
    static constexpr std::int64_t maximumFileCount = 8;

    std::string id;
    Bytes text;  // UTF-8
    std::optional<std::vector<RemoteClipboardFile>> files;

    // Whether the update may be sent: an identifier of 1 to 64 bytes without NUL, CR or LF; then
    // either up to eight files with plain names (no folder parts, no control or format
    // characters) and empty text, or non-empty valid UTF-8 text within the text limit. Decoding
    // does not apply it; the transport library applies a rule of its own besides.
    bool isValid() const;

    bool operator==(const RemoteClipboardUpdate&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteClipboardUpdate;
        return std::tuple{json::field("id", &S::id), json::field("text", &S::text),
                          json::field("files", &S::files)};
    }
};

// A phone's clipboard request, made by the library on the host. The action is read first:
// decoding accepts an "update" without an update and a "fetch" with one.
struct RemoteClipboardRequest {
    enum class Action { fetch, update };

    std::string requestID;
    std::string controllerID;
    Action action = Action::fetch;
    std::optional<RemoteClipboardUpdate> update;

    bool operator==(const RemoteClipboardRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteClipboardRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("controllerID", &S::controllerID),
                          json::field("action", &S::action), json::field("update", &S::update)};
    }
};

constexpr auto jsonEnumValues(RemoteClipboardRequest::Action) {
    using A = RemoteClipboardRequest::Action;
    return std::array{std::pair{A::fetch, std::string_view("fetch")},
                      std::pair{A::update, std::string_view("update")}};
}

}  // namespace corvane::transport_bridge
