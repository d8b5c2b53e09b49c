// Checks that a Corvane folder is exactly what its maker signed. The folder carries a manifest
// of every entry below it (path, type, permission bits, and for a file its size and SHA-256,
// for a symbolic link its target) in "share/corvane/bundle-manifest.json", and the manifest's
// Ed25519 signature in "bundle-manifest.json.sig" beside it (64 raw bytes). A folder verifies
// when the signature is valid under the verifier's public key and the folder holds the listed
// entries, unchanged, and nothing else. Entries that no manifest may list are refused outright:
// set-user-ID and set-group-ID files, devices, FIFOs, sockets, and symbolic links that are
// absolute or lead out of the folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::updates {

// Where the manifest and its signature lie inside the folder; neither is listed in itself.
inline constexpr std::string_view manifestPath = "share/corvane/bundle-manifest.json";
inline constexpr std::string_view manifestSignaturePath = "share/corvane/bundle-manifest.json.sig";

enum class FolderProblemKind {
    manifestMissing,   // no manifest or no signature
    signatureInvalid,  // the signature does not verify, or the signed manifest is not valid
    pathOutside,       // the signed manifest names an absolute path or one with ".." components
    linkOutside,       // the signed manifest names a link that leads out of the folder
    entryMissing,      // a listed entry is not there
    entryUnlisted,     // an entry is there that the manifest does not list
    entryChanged,      // an entry differs from its listing (type, mode, size, contents, target)
    entryRefused,      // an entry of a refused kind
    timedOut,          // the check took longer than its time limit
};

struct FolderProblem {
    FolderProblemKind kind;
    std::string path;  // the entry, relative to the folder; empty for the folder as a whole
    // The sentence a person reads.
    std::string sentence() const;
};

// Whether a symbolic link at `linkPath` (relative to a folder) with target `target` stays inside
// that folder: a relative target whose ".." components all come first, no more of them than the
// link's own folder is deep, and no empty components.
bool linkStaysInside(std::string_view linkPath, std::string_view target);

// The public key compiled into this program that releases are signed with.
Bytes releasePublicKey();

class FolderVerifier {
  public:
    // Checking a whole folder takes at most this long.
    static constexpr std::chrono::seconds timeLimit{60};

    // A verifier for folders signed by the release key compiled into this program.
    FolderVerifier();
    // A verifier for folders signed by the 32-byte Ed25519 key `publicKey`.
    explicit FolderVerifier(Bytes publicKey);

    // Nothing when `folder` verifies; else the first problem found.
    std::optional<FolderProblem> verify(const std::filesystem::path& folder) const;

  private:
    Bytes publicKey_;
};

// The manifest of `folder` as it is now, every entry but the manifest and its signature, in
// path order; throws FolderManifestError for an entry of a refused kind.
std::string folderManifest(const std::filesystem::path& folder);
// Writes `folder`'s manifest and its signature by the private key with 32-byte seed `seed`.
void writeSignedManifest(const std::filesystem::path& folder, ByteView seed);

class FolderManifestError : public std::runtime_error {
  public:
    explicit FolderManifestError(FolderProblem problem)
        : std::runtime_error(problem.sentence()), problem_(std::move(problem)) {}
    const FolderProblem& problem() const noexcept { return problem_; }

  private:
    FolderProblem problem_;
};

enum class FolderEntryType { file, folder, link };

// One entry of a manifest. `mode` holds the permission bits (07777); `size` and `sha256`
// (lower-case hexadecimal) are given for a file only, `target` for a link only.
struct FolderEntry {
    std::string path;  // relative, "/"-separated, without "." or ".." components
    FolderEntryType type = FolderEntryType::file;
    std::uint32_t mode = 0;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::string> target;
    bool operator==(const FolderEntry&) const = default;
};

struct FolderManifest {
    std::vector<FolderEntry> entries;  // in path order, each path once
};

// A larger manifest is not read.
inline constexpr std::size_t maximumManifestBytes = 16 * 1024 * 1024;

// Parses a manifest's text; throws FolderManifestError for a text that is not a valid manifest:
// pathOutside for a path that is absolute or has ".." components, linkOutside for a link whose
// target leads out of the folder, signatureInvalid for anything else (not JSON of this form, a
// path that is empty, has empty or "." components or comes twice, fields that do not fit the
// entry's type).
FolderManifest parseFolderManifest(std::string_view text);

}  // namespace corvane::updates
