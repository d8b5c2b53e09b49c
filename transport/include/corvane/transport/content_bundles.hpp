// Content bundles: small static sites that the host packs for a phone and the phone keeps as
// saved content.
//
// A bundle is a manifest (`ContentReceipt`, one `ContentFile` per file) and an archive: one gzip
// stream whose uncompressed bytes are the files' contents one after another in manifest order,
// with no separator; the manifest's byte counts alone mark where each file ends.
//
// The phone keeps its saved sites in a content root, a folder holding one folder per site, named
// by its content id, with "receipt.json" (the manifest) and "files" (the site's files at their
// manifest paths), beside the ".install-" staging folders of installs in progress and the phone's
// transfer files (".download-<id>.gz", ".history.json", ".requests"). The quota counts the root
// and every sibling root: each folder of the root's parent whose name is 64 hexadecimal digits.
//
// Every look-up and open inside a site folder or a content root goes through a ConfinedFolder
// that follows no symbolic link. None of these functions locks anything: the phone runs each call
// that touches a content root under its content store lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

inline constexpr std::size_t maximumContentPathBytes = 1024;
inline constexpr std::size_t maximumContentTitleBytes = 200;
inline constexpr std::size_t maximumContentFiles = 1000;
inline constexpr std::int64_t maximumContentBytes = 52428800;       // one file, and all together
inline constexpr std::int64_t maximumContentGzipBytes = 53477376;   // the archive
inline constexpr std::size_t maximumContentManifestBytes = 393216;  // the manifest as JSON
inline constexpr std::size_t maximumSavedReceiptBytes = 524288;     // "receipt.json" read back
// Saved sites over all roots at which no further site may be installed.
inline constexpr std::size_t maximumSavedSites = 100;
// Saved bytes over all roots that an install may not go beyond.
inline constexpr std::int64_t maximumSavedContentBytes = 262144000;
// Free space an install leaves on the volume beyond the bundle's own bytes.
inline constexpr std::int64_t contentInstallHeadroomBytes = 67108864;

inline constexpr std::string_view contentReceiptFileName = "receipt.json";
inline constexpr std::string_view contentFilesFolderName = "files";
inline constexpr std::string_view contentStagingPrefix = ".install-";

// Whether `path` may name a file of a bundle: 1 to 1024 bytes of valid UTF-8, none of "\\",
// NUL, ":", "?", "#", "%", no control character (U+0000 to U+001F, U+007F to U+009F), and no
// empty, "." or ".." component between its "/"s.
bool validContentPath(std::string_view path);

// Checks a manifest; throws Error with the first failure's sentence ("Invalid content manifest",
// "Content manifest exceeds 384 KiB", "Invalid content file", "Invalid content size or entry").
// Digests of either letter case pass here.
void validateContent(const ContentReceipt& receipt);

// A packed content bundle: its manifest and the temporary archive, which the caller owns and
// removes.
struct PreparedContent {
    ContentReceipt receipt;
    std::filesystem::path archive;
};

// Packs the file or folder `source` into a new archive "corvane-content-XXXXXX.gz" (0600) in
// $TMPDIR or /tmp. A folder is the site root and its entry defaults to "index.html"; a single
// file is a one-file site in its parent folder, entry its name. An empty title becomes the last
// component of `source`; "created" is `clock`'s wall time. Throws Error with a packing sentence
// and FileError; on any failure no archive is left behind.
PreparedContent prepareContent(const std::string& source, const std::string& entry,
                               const std::string& title, const Clock& clock = systemClock());

// For tests: called with each file's path just before packing looks it up, so that a test can
// change the source at that moment. Empty: nothing is called.
void setContentPackingHookForTesting(std::function<void(const std::string& path)> hook);

// The saved manifests of the content root, newest "created" first; a missing root has none.
// Throws the first site's failure (as readContent) and FileError.
std::vector<ContentReceipt> listContent(const std::filesystem::path& root);

// The saved manifest of site `id`. Throws Error "Invalid content ID", "Saved content not found",
// "Invalid saved content" or validateContent's sentence.
ContentReceipt readContent(const std::filesystem::path& root, std::string_view id);

// Installs the downloaded archive `archivePath` of the delivered manifest `receipt` as a saved
// site of `root` (which must exist). Nothing is written when the same bundle is already saved.
// Throws Error with an install sentence, FileError, or the decompressor's Error; a failed install
// leaves no staging folder and never changes a saved site. The caller removes the archive.
void installContent(const std::filesystem::path& root, const std::filesystem::path& archivePath,
                    const ContentReceipt& receipt);

}  // namespace corvane::transport
