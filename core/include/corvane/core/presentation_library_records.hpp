// The records of the deck library: the registry entry, the deck summary of a list, the manifest
// that carries one revision of a deck to a client, the snapshot of a revision, the renderer's
// answer, and the library's errors with their sentences.
//
// The library writes them compact with "/" escaped as "\/" (libraryEncodeOptions); readers take
// either form. Optional members are left out when absent and read absent when missing or null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/presentation_issue.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

inline constexpr json::EncodeOptions libraryEncodeOptions{.escapeSlash = true};

// One registered deck: an element of "registry.json".
struct PresentationLibraryEntry {
    std::string id;    // a lower-case random UUID, made once
    std::string file;  // absolute, standardised path of the deck's Markdown file
    std::optional<std::string> sessionID;
    std::optional<std::string> provider;

    bool operator==(const PresentationLibraryEntry&) const = default;
    static constexpr auto jsonFields() {
        using S = PresentationLibraryEntry;
        return std::tuple{json::field("id", &S::id), json::field("file", &S::file),
                          json::field("sessionID", &S::sessionID),
                          json::field("provider", &S::provider)};
    }
};

// One line of a deck list.
struct PresentationDeckSummary {
    std::string id;
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> theme;  // as the front matter writes it
    std::int64_t slides = 0;
    std::string revision;
    std::optional<std::string> textHash;
    std::int64_t errors = 0;
    std::int64_t warnings = 0;
    std::optional<std::string> sessionID;
    std::optional<std::string> provider;

    bool operator==(const PresentationDeckSummary&) const = default;
    static constexpr auto jsonFields() {
        using S = PresentationDeckSummary;
        return std::tuple{json::field("id", &S::id),
                          json::field("path", &S::path),
                          json::field("title", &S::title),
                          json::field("theme", &S::theme),
                          json::field("slides", &S::slides),
                          json::field("revision", &S::revision),
                          json::field("textHash", &S::textHash),
                          json::field("errors", &S::errors),
                          json::field("warnings", &S::warnings),
                          json::field("sessionID", &S::sessionID),
                          json::field("provider", &S::provider)};
    }
};

// One revision of a deck as a client needs it.
struct PresentationManifest {
    struct Asset {
        std::string path;  // as the deck names it, relative to the deck folder
        std::int64_t size = 0;
        std::string sha256;
        bool operator==(const Asset&) const = default;
        static constexpr auto jsonFields() {
            using S = Asset;
            return std::tuple{json::field("path", &S::path), json::field("size", &S::size),
                              json::field("sha256", &S::sha256)};
        }
    };
    struct Rendered {
        std::string key;   // "d2:" and the source's digest, or an SVG picture's path
        std::string file;  // the PDF's path on the Mac
        std::int64_t size = 0;
        std::string sha256;
        std::optional<std::int64_t> smallestText;
        bool operator==(const Rendered&) const = default;
        static constexpr auto jsonFields() {
            using S = Rendered;
            return std::tuple{json::field("key", &S::key), json::field("file", &S::file),
                              json::field("size", &S::size), json::field("sha256", &S::sha256),
                              json::field("smallestText", &S::smallestText)};
        }
    };
    // A content file of the deck by the key slides find it under.
    struct File {
        std::string key;
        std::string sha256;
        std::int64_t size = 0;
        bool operator==(const File&) const = default;
    };

    std::string id;
    std::string deckFile;  // the Mac path of the deck's text file
    std::string text;
    std::string textHash;  // of the file's bytes
    std::vector<Asset> assets;
    PresentationTheme theme;
    std::string revision;
    std::vector<PresentationIssue> issues;
    std::optional<std::string> sessionID;
    std::optional<std::string> provider;
    std::optional<std::vector<Rendered>> rendered;

    bool operator==(const PresentationManifest&) const = default;
    static constexpr auto jsonFields() {
        using S = PresentationManifest;
        return std::tuple{json::field("id", &S::id),
                          json::field("deckFile", &S::deckFile),
                          json::field("text", &S::text),
                          json::field("textHash", &S::textHash),
                          json::field("assets", &S::assets),
                          json::field("theme", &S::theme),
                          json::field("revision", &S::revision),
                          json::field("issues", &S::issues),
                          json::field("sessionID", &S::sessionID),
                          json::field("provider", &S::provider),
                          json::field("rendered", &S::rendered)};
    }

    // Every asset by its path, in order, then every rendered output by its key; nothing merged.
    std::vector<File> files() const;
};

// A deck as it was at one revision, each file name mapped to the library's stored copy.
struct PresentationSnapshot {
    std::string text;
    PresentationTheme theme;
    std::map<std::string, std::string> assets;  // name → absolute path
    bool operator==(const PresentationSnapshot&) const = default;
    static constexpr auto jsonFields() {
        using S = PresentationSnapshot;
        return std::tuple{json::field("text", &S::text), json::field("theme", &S::theme),
                          json::field("assets", &S::assets)};
    }
};

// The library's stored form of a snapshot: each name mapped to the digest that names its copy.
struct StoredSnapshot {
    std::string text;
    PresentationTheme theme;
    std::map<std::string, std::string> assets;  // name → lower-case SHA-256
    static constexpr auto jsonFields() {
        using S = StoredSnapshot;
        return std::tuple{json::field("text", &S::text), json::field("theme", &S::theme),
                          json::field("assets", &S::assets)};
    }
};

// What a renderer answers for one drawing or one vector picture.
struct PresentationRenderResult {
    struct Problem {
        std::int64_t line = 0;  // of the drawing's source, from 1; below 1: no line named
        std::int64_t column = 0;
        std::string message;
        bool operator==(const Problem&) const = default;
    };
    std::optional<std::filesystem::path> pdf;  // absent when nothing could be drawn
    std::optional<std::int64_t> smallestText;
    std::vector<Problem> problems;
};

// A library operation that failed; `what()` is the sentence for the user.
class PresentationLibraryError : public std::runtime_error {
  public:
    enum class Kind { notADeck, exists, notFound, tooLarge, invalidPath, conflict, linked };

    static PresentationLibraryError notADeck(std::string path);
    // The deck file to register is a symbolic link, which the library never reads through.
    static PresentationLibraryError linked(std::string path);
    static PresentationLibraryError exists(std::string path);
    static PresentationLibraryError notFound();
    static PresentationLibraryError tooLarge();
    static PresentationLibraryError invalidPath();
    static PresentationLibraryError conflict();

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    bool operator==(const PresentationLibraryError& other) const {
        return kind_ == other.kind_ && path_ == other.path_;
    }

  private:
    PresentationLibraryError(Kind kind, std::string path, const std::string& message);
    Kind kind_;
    std::string path_;
};

}  // namespace corvane::core
