// The records of the phone's file browser: one request (command) and the Mac's one answer
// (reply), the description of one item (entry), the authorisation of one document transfer
// (grant), the shared limits, and the editable text document.
//
// JSON: every key equals the field name; an absent optional member is left out, never written as
// null, and reads absent or null as absent; unknown members are ignored. An action or encoding
// outside its raw values fails the whole record.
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

namespace corvane::core {

// The remote file limits; constants only.
struct RemoteFilePolicy {
    RemoteFilePolicy() = delete;
    static constexpr std::int64_t pageSize = 200;                   // entries per list page
    static constexpr std::int64_t editableBytes = 2'097'152;        // 2 MiB
    static constexpr std::int64_t downloadableBytes = 262'144'000;  // 250 MiB
    static constexpr std::int64_t cacheBytes = 1'073'741'824;       // offered to clients
};

struct RemoteFileCommand {
    enum class Action {
        locations,
        list,
        info,
        download,
        prepareSave,
        commit,
        receipt,
        createFile,
        createFolder,
        move,
        trash
    };

    Action action = Action::locations;
    std::optional<std::string> path;
    std::optional<std::string> destination;
    std::optional<std::string> id;
    std::optional<std::string> expectedRevision;
    std::optional<std::string> resolvedPath;
    std::optional<std::int64_t> bytes;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> offset;
    std::optional<bool> hidden;
    std::optional<std::string> query;
    std::optional<std::string> sort;

    RemoteFileCommand() = default;
    // A command with every other member absent.
    explicit RemoteFileCommand(Action action, std::optional<std::string> path = std::nullopt,
                               std::optional<std::string> id = std::nullopt);

    bool operator==(const RemoteFileCommand&) const = default;

    friend constexpr auto jsonEnumValues(Action) {
        using A = Action;
        return std::array{std::pair{A::locations, std::string_view("locations")},
                          std::pair{A::list, std::string_view("list")},
                          std::pair{A::info, std::string_view("info")},
                          std::pair{A::download, std::string_view("download")},
                          std::pair{A::prepareSave, std::string_view("prepareSave")},
                          std::pair{A::commit, std::string_view("commit")},
                          std::pair{A::receipt, std::string_view("receipt")},
                          std::pair{A::createFile, std::string_view("createFile")},
                          std::pair{A::createFolder, std::string_view("createFolder")},
                          std::pair{A::move, std::string_view("move")},
                          std::pair{A::trash, std::string_view("trash")}};
    }

    static constexpr auto jsonFields() {
        using S = RemoteFileCommand;
        return std::tuple{json::field("action", &S::action),
                          json::field("path", &S::path),
                          json::field("destination", &S::destination),
                          json::field("id", &S::id),
                          json::field("expectedRevision", &S::expectedRevision),
                          json::field("resolvedPath", &S::resolvedPath),
                          json::field("bytes", &S::bytes),
                          json::field("sha256", &S::sha256),
                          json::field("offset", &S::offset),
                          json::field("hidden", &S::hidden),
                          json::field("query", &S::query),
                          json::field("sort", &S::sort)};
    }
};

// One item on the Mac, as the Mac's store describes it.
struct RemoteFileEntry {
    std::string id;    // "<file system>:<file number>" of the resolved item
    std::string path;  // as asked for, made standard, links not resolved
    std::string resolvedPath;
    std::string name;
    bool directory = false;
    bool package = false;
    bool symbolicLink = false;
    bool writable = false;
    std::int64_t bytes = 0;
    double modified = 0;  // Unix seconds
    std::optional<std::string> revision;
    std::optional<std::string> sha256;

    bool operator==(const RemoteFileEntry&) const = default;

    // Whether the extension of `path`, lower-cased, is "md", "markdown" or "mdown".
    bool isMarkdown() const;
    // The folder that holds `path`; "/" is its own parent.
    std::string parent() const;

    static constexpr auto jsonFields() {
        using S = RemoteFileEntry;
        return std::tuple{json::field("id", &S::id),
                          json::field("path", &S::path),
                          json::field("resolvedPath", &S::resolvedPath),
                          json::field("name", &S::name),
                          json::field("directory", &S::directory),
                          json::field("package", &S::package),
                          json::field("symbolicLink", &S::symbolicLink),
                          json::field("writable", &S::writable),
                          json::field("bytes", &S::bytes),
                          json::field("modified", &S::modified),
                          json::field("revision", &S::revision),
                          json::field("sha256", &S::sha256)};
    }
};

// The authorisation of one document transfer over HTTPS on "/files/" plus `id`.
struct RemoteFileGrant {
    std::string id;
    std::int64_t port = 0;
    std::string token;  // 43 characters of unpadded base64url from 32 random bytes
    Bytes certificate;  // the Mac's certificate in DER, written as standard base64
    std::int64_t bytes = 0;
    std::string sha256;
    bool upload = false;  // true: the phone sends the body to the Mac

    bool operator==(const RemoteFileGrant&) const = default;

    static constexpr auto jsonFields() {
        using S = RemoteFileGrant;
        return std::tuple{
            json::field("id", &S::id),        json::field("port", &S::port),
            json::field("token", &S::token),  json::field("certificate", &S::certificate),
            json::field("bytes", &S::bytes),  json::field("sha256", &S::sha256),
            json::field("upload", &S::upload)};
    }
};

struct RemoteFileReply {
    bool accepted = true;
    std::optional<std::string> error;  // the sentence to show when not accepted
    std::optional<std::string> code;   // lower-case words joined by hyphens
    std::optional<RemoteFileEntry> entry;
    std::optional<std::vector<RemoteFileEntry>> entries;
    std::optional<std::int64_t> nextOffset;
    std::optional<RemoteFileGrant> grant;
    // The transfer members stay on the Mac: the transport turns them into `grant`.
    std::optional<std::string> transferPath;
    std::optional<std::int64_t> transferBytes;
    std::optional<std::string> transferSHA256;
    std::optional<bool> transferUpload;
    std::optional<std::string> state;

    // A reply with `accepted` true and every other member absent.
    RemoteFileReply() = default;
    // A refusal with its code and sentence.
    static RemoteFileReply refusal(std::string code, std::string error,
                                   std::optional<RemoteFileEntry> entry = std::nullopt);

    bool operator==(const RemoteFileReply&) const = default;

    static constexpr auto jsonFields() {
        using S = RemoteFileReply;
        return std::tuple{json::field("accepted", &S::accepted),
                          json::field("error", &S::error),
                          json::field("code", &S::code),
                          json::field("entry", &S::entry),
                          json::field("entries", &S::entries),
                          json::field("nextOffset", &S::nextOffset),
                          json::field("grant", &S::grant),
                          json::field("transferPath", &S::transferPath),
                          json::field("transferBytes", &S::transferBytes),
                          json::field("transferSHA256", &S::transferSHA256),
                          json::field("transferUpload", &S::transferUpload),
                          json::field("state", &S::state)};
    }
};

// A text document that can be edited on the phone and written back in its own encoding, byte
// order mark included. `text` is UTF-8.
struct RemoteText {
    enum class Encoding { utf8, utf8BOM, utf16LE, utf16BE };

    std::string text;
    Encoding encoding = Encoding::utf8;

    bool operator==(const RemoteText&) const = default;

    // The document in `data`, or nothing when it is larger than editableBytes, not valid in the
    // encoding its first bytes choose, holds U+0000, or would not be written back byte for byte.
    static std::optional<RemoteText> decode(ByteView data);
    // The text's bytes in its encoding, byte order mark included.
    Bytes data() const;

    // The first line break of `text`: "\n", "\r\n" or "\r"; "\n" when it has none.
    static std::string lineEnding(std::string_view text);
    // `text` with every line break (CR LF, CR, LF) replaced by the first one of `reference`.
    static std::string withLineEnding(std::string_view text, std::string_view reference);
    // `text` as a Markdown bullet list: "- " first and after every line break.
    static std::string listInsertion(std::string_view text);

    friend constexpr auto jsonEnumValues(Encoding) {
        using E = Encoding;
        return std::array{std::pair{E::utf8, std::string_view("utf8")},
                          std::pair{E::utf8BOM, std::string_view("utf8BOM")},
                          std::pair{E::utf16LE, std::string_view("utf16LE")},
                          std::pair{E::utf16BE, std::string_view("utf16BE")}};
    }

    static constexpr auto jsonFields() {
        using S = RemoteText;
        return std::tuple{json::field("text", &S::text), json::field("encoding", &S::encoding)};
    }
};

}  // namespace corvane::core
