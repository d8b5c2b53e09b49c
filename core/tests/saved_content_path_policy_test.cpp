/*
 * Tables of paths and manifests are put to SavedContentPathPolicy, first each path alone, then
 * whole lists together with their entry path. A manifest passes if its paths are all valid, no two
 * are the same and the entry is among them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/saved_content_path_policy.hpp"

namespace corvane::core {
namespace {

TEST(SavedContentPathPolicy, RelativePathsStayInsideTheFolder) {
    struct Case {
        std::string path;
        bool valid;
    };
    // Segments between slashes decide: an empty one, "." or ".." makes the path invalid, while
    // "..." is an ordinary name. Percent signs and control characters pass as they are, but a
    // backslash or a NUL does not.
    const std::vector<Case> cases = {
        {"index.html", true},
        {"a/b/c.css", true},
        {".hidden", true},
        {"a/.well-known", true},
        {"a:b%20\x01.txt", true},
        {"...", true},
        {"", false},
        {"/", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {".", false},
        {"..", false},
        {"a/../b", false},
        {"a/./b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SavedContentPathPolicy::isValidRelativePath(c.path), c.valid) << c.path;
}

TEST(SavedContentPathPolicy, ManifestsNeedTheirEntryAndNoTwins) {
    // Both spell the same name: one has é as a single code point, the other an e followed by a
    // combining accent.
    const std::string composed = "caf\xC3\xA9.html";
    const std::string decomposed = "cafe\xCC\x81.html";
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::string entry;
        bool valid;
    };
    // Names are compared by canonical equivalence, so the two spellings count as twins, yet either
    // one finds the other as entry. Letter case still matters: "A" and "a" may stand side by side.
    const std::vector<Case> cases = {
        {"entry listed", {"index.html", "style.css"}, "index.html", true},
        {"case differs", {"A", "a"}, "a", true},
        {"entry in the other normal form", {composed}, decomposed, true},
        {"empty list", {}, "index.html", false},
        {"entry missing", {"style.css"}, "index.html", false},
        {"NFC and NFD twins", {composed, decomposed}, composed, false},
        {"exact twins", {"a", "a"}, "a", false},
        {"invalid path listed", {"index.html", "a/"}, "index.html", false},
        {"invalid entry", {"/a"}, "/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SavedContentPathPolicy::validatesManifest(c.paths, c.entry), c.valid) << c.what;
}

}  // namespace
}  // namespace corvane::core
