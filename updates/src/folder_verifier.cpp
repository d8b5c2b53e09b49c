/*
 * Decides whether a folder on disk is exactly what its signed manifest describes, and writes such
 * manifests. Verification checks the signature first, then parses the text, then walks the folder
 * and strikes each entry off the listed ones; what is left over is missing. Signing uses the same
 * walk, so both sides describe entries alike and hold to the same refusals. Refusals travel as
 * FolderManifestError: verify returns them as problems, while parsing and signing let them through
 * to the caller.
 */
#include "corvane/updates/folder_verifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/updates/sentences.hpp"

namespace corvane::updates {

constexpr auto jsonEnumValues(FolderEntryType) {
    using T = FolderEntryType;
    return std::array{std::pair{T::file, std::string_view("file")},
                      std::pair{T::folder, std::string_view("folder")},
                      std::pair{T::link, std::string_view("link")}};
}

namespace {

// encodeManifest fills this record by position, so the order of the members matters: swapping
// sha256 and target, which have the same type, would still compile there.
struct ManifestEntryRecord {
    std::string path;
    FolderEntryType type = FolderEntryType::file;
    std::uint32_t mode = 0;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::string> target;
    static constexpr auto jsonFields() {
        using S = ManifestEntryRecord;
        return std::tuple{json::field("path", &S::path),     json::field("type", &S::type),
                          json::field("mode", &S::mode),     json::field("size", &S::size),
                          json::field("sha256", &S::sha256), json::field("target", &S::target)};
    }
};

struct ManifestRecord {
    std::vector<ManifestEntryRecord> entries;
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("entries", &ManifestRecord::entries)};
    }
};

constexpr std::size_t manifestSignatureLimit = 1024;
constexpr std::size_t hashChunkBytes = 256 * 1024;

[[noreturn]] void refuseManifest(FolderProblemKind kind, std::string path) {
    throw FolderManifestError(FolderProblem{kind, std::move(path)});
}

// The "/"-separated components of a relative path; empty components are kept so that callers
// can refuse them.
std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> components;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        // Without a further slash the count exceeds what is left and substr stops at the end. So
        // "a//b" gives "a", "" and "b", and an empty path gives one empty component, never an
        // empty list.
        components.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return components;
        start = slash + 1;
    }
}

// Accepts one plain spelling only, because entries are later matched as text with what the walk
// finds: "./a" or "a/" would never match.
bool isCleanRelativePath(std::string_view path) {
    if (path.empty() || path.size() > PATH_MAX) return false;
    for (std::string_view component : pathComponents(path))
        if (component.empty() || component == "." || component == ".." ||
            component.find('\0') != std::string_view::npos)
            return false;
    return true;
}

// A path that is absolute or climbs with "..": one that names something outside the folder.
bool leadsOutside(std::string_view path) {
    if (path.starts_with('/')) return true;
    for (std::string_view component : pathComponents(path))
        if (component == "..") return true;
    return false;
}

bool isLowerHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

using Deadline = std::chrono::steady_clock::time_point;

void checkDeadline(Deadline deadline) {
    // Polled between entries and between blocks of a file; a call in progress is not interrupted.
    // Deadline::max() turns the limit off.
    if (std::chrono::steady_clock::now() > deadline)
        refuseManifest(FolderProblemKind::timedOut, {});
}

// The SHA-256 of the regular file `path`, opened without following a link; the file must still
// be the one `expected` describes (same inode, a regular file).
std::string hashListedFile(const std::filesystem::path& path, const struct stat& expected,
                           const std::string& relative, Deadline deadline) {
    files::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    // Device and inode together identify a file, as inode numbers are unique only within one file
    // system. The match ties the digest to the file whose mode and size the caller took from
    // `expected`.
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_ino != expected.st_ino || opened.st_dev != expected.st_dev)
        refuseManifest(FolderProblemKind::entryChanged, relative);
    Sha256 hasher;
    std::vector<std::uint8_t> buffer(hashChunkBytes);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuseManifest(FolderProblemKind::entryChanged, relative);
        if (n == 0) break;
        hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        checkDeadline(deadline);
    }
    return hexEncode(hasher.finish());
}

// Every entry below `folder` as it is now, in path order, the manifest and its signature left
// out; refuses the kinds no manifest may list.
std::vector<FolderEntry> currentEntries(const std::filesystem::path& folder, Deadline deadline) {
    struct stat top {};
    // lstat does not follow a link, so a folder that is itself a link is refused rather than
    // walked at its target.
    if (::lstat(folder.c_str(), &top) != 0 || !S_ISDIR(top.st_mode))
        refuseManifest(FolderProblemKind::entryRefused, {});
    std::vector<FolderEntry> entries;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(folder, error);
    if (error) refuseManifest(FolderProblemKind::entryRefused, {});
    for (const std::filesystem::recursive_directory_iterator end; walk != end;
         walk.increment(error)) {
        if (error) refuseManifest(FolderProblemKind::entryRefused, {});
        checkDeadline(deadline);
        const std::filesystem::path& path = walk->path();
        const std::string relative = path.lexically_relative(folder).generic_string();
        // The manifest cannot hold its own digest, and the signature is made after it. If a
        // manifest lists either file anyway, that entry stays unmatched and verify reports it
        // missing.
        if (relative == manifestPath || relative == manifestSignaturePath) continue;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            refuseManifest(FolderProblemKind::entryChanged, relative);
        FolderEntry entry;
        entry.path = relative;
        // Keeps the permission, set-ID and sticky bits and drops the file type: 0100644 becomes
        // 0644.
        entry.mode = status.st_mode & 07777;
        if (S_ISREG(status.st_mode)) {
            if (status.st_mode & (S_ISUID | S_ISGID))
                refuseManifest(FolderProblemKind::entryRefused, relative);
            entry.type = FolderEntryType::file;
            entry.size = static_cast<std::uint64_t>(status.st_size);
            entry.sha256 = hashListedFile(path, status, relative, deadline);
        } else if (S_ISDIR(status.st_mode)) {
            // Set-group-ID is allowed on a folder, where it passes the group on to new entries; it
            // stays in the recorded mode and so is still compared.
            if (status.st_mode & S_ISUID) refuseManifest(FolderProblemKind::entryRefused, relative);
            entry.type = FolderEntryType::folder;
        } else if (S_ISLNK(status.st_mode)) {
            std::array<char, PATH_MAX + 1> target{};
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
            // readlink cuts a long target without telling. A result that fills the buffer may have
            // been cut and is refused; the extra byte lets a target of exactly PATH_MAX bytes be
            // known as whole.
            if (length < 0 || static_cast<std::size_t>(length) >= target.size())
                refuseManifest(FolderProblemKind::entryRefused, relative);
            entry.type = FolderEntryType::link;
            // The permission bits of links vary between systems, so they are fixed at 0. A
            // manifest that gives a link another mode never matches.
            entry.mode = 0;
            entry.target = std::string(target.data(), static_cast<std::size_t>(length));
            if (!linkStaysInside(relative, *entry.target))
                refuseManifest(FolderProblemKind::entryRefused, relative);
        } else {
            refuseManifest(FolderProblemKind::entryRefused, relative);  // device, FIFO, socket
        }
        entries.push_back(std::move(entry));
    }
    // Directory order is arbitrary; sorting gives the same folder the same manifest text and makes
    // verify report the same problem first.
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.path < b.path; });
    return entries;
}

std::string encodeManifest(const std::vector<FolderEntry>& entries) {
    ManifestRecord record;
    for (const FolderEntry& entry : entries)
        record.entries.push_back(
            {entry.path, entry.type, entry.mode, entry.size, entry.sha256, entry.target});
    return json::encode(record);
}

std::optional<Bytes> readManifestPart(const std::filesystem::path& path, std::size_t limit) {
    try {
        return files::readFileBounded(path, limit);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

}  // namespace

// The rest of the target descends through real folders or through links that are themselves held
// to this rule, so it cannot climb out.
bool linkStaysInside(std::string_view linkPath, std::string_view target) {
    if (target.empty() || target.front() == '/' || target.size() > PATH_MAX) return false;
    // A link resolves from the folder that holds it, so it may climb once for each parent below
    // the root. For "a/b/link" the depth is 2: "../../c" stays inside, while "../../../c" climbs a
    // third time and is refused.
    const std::size_t depth = pathComponents(linkPath).size() - 1;
    std::size_t climbs = 0;
    bool descended = false;
    for (std::string_view component : pathComponents(target)) {
        if (component.empty() || component.find('\0') != std::string_view::npos) return false;
        if (component == "..") {
            // Climbing is allowed only at the front. In "x/../y", x could be a link, and ".."
            // would then start from where x leads, which counting names cannot tell.
            if (descended || ++climbs > depth) return false;
        } else if (component != ".") {
            descended = true;
        }
    }
    return true;
}

std::string FolderProblem::sentence() const {
    switch (kind) {
        case FolderProblemKind::manifestMissing:
            return std::string(manifestMissingSentence);
        case FolderProblemKind::signatureInvalid:
            return std::string(manifestNotSignedSentence);
        case FolderProblemKind::pathOutside:
            return std::string(manifestPathOutsideSentence);
        case FolderProblemKind::linkOutside:
            return std::string(manifestLinkOutsideSentence);
        case FolderProblemKind::entryMissing:
            return entryMissingSentence(path);
        case FolderProblemKind::entryUnlisted:
            return entryUnlistedSentence(path);
        case FolderProblemKind::entryChanged:
            return entryChangedSentence(path);
        case FolderProblemKind::entryRefused:
            return entryRefusedSentence(path);
        case FolderProblemKind::timedOut:
            return std::string(folderCheckTimedOutSentence);
    }
    return std::string(folderNotCheckedSentence);
}

FolderManifest parseFolderManifest(std::string_view text) {
    ManifestRecord record;
    try {
        record = json::decode<ManifestRecord>(text);
    } catch (const json::DecodeError&) {
        refuseManifest(FolderProblemKind::signatureInvalid, {});
    }
    FolderManifest manifest;
    // The set holds views into record.entries, so the paths may be moved out only in the second
    // loop, after the last lookup.
    std::set<std::string_view> seen;
    for (ManifestEntryRecord& entry : record.entries) {
        const bool isFile = entry.type == FolderEntryType::file;
        const bool isLink = entry.type == FolderEntryType::link;
        // Tested before the clean-path rule, which would refuse the same paths under the general
        // problem: "../x" is reported as pathOutside, "a//b" as signatureInvalid.
        if (leadsOutside(entry.path)) refuseManifest(FolderProblemKind::pathOutside, entry.path);
        // A file needs a size and a digest and no target, a link only a target, a folder none of
        // the three. The order counts: the digest is read only once it is known to exist.
        if (!isCleanRelativePath(entry.path) || !seen.insert(entry.path).second ||
            entry.mode > 07777 || isFile != entry.size.has_value() ||
            isFile != entry.sha256.has_value() || isLink != entry.target.has_value() ||
            (isFile && !isLowerHexDigest(*entry.sha256)))
            refuseManifest(FolderProblemKind::signatureInvalid, {});
        if (isLink && !linkStaysInside(entry.path, *entry.target))
            refuseManifest(FolderProblemKind::linkOutside, entry.path);
    }
    for (ManifestEntryRecord& entry : record.entries)
        manifest.entries.push_back({std::move(entry.path), entry.type, entry.mode, entry.size,
                                    std::move(entry.sha256), std::move(entry.target)});
    return manifest;
}

FolderVerifier::FolderVerifier(Bytes publicKey) : publicKey_(std::move(publicKey)) {}

std::optional<FolderProblem> FolderVerifier::verify(const std::filesystem::path& folder) const {
    const Deadline deadline = std::chrono::steady_clock::now() + timeLimit;
    try {
        const auto manifestText = readManifestPart(folder / manifestPath, maximumManifestBytes);
        const auto signature =
            readManifestPart(folder / manifestSignaturePath, manifestSignatureLimit);
        if (!manifestText || !signature)
            return FolderProblem{FolderProblemKind::manifestMissing, {}};
        // Nothing in the text is parsed until its signature holds, and the bytes verified are the
        // very ones parsed below.
        if (!ed25519Verify(publicKey_, *manifestText, *signature))
            return FolderProblem{FolderProblemKind::signatureInvalid, {}};
        const FolderManifest manifest = parseFolderManifest(asText(*manifestText));
        // Keys and pointers refer into manifest.entries, which must stay unchanged while the map
        // is in use. The parser has refused duplicate paths, so no emplace is dropped.
        std::map<std::string_view, const FolderEntry*> listed;
        for (const FolderEntry& entry : manifest.entries)
            listed.emplace(entry.path, &entry);
        for (const FolderEntry& entry : currentEntries(folder, deadline)) {
            const auto found = listed.find(entry.path);
            if (found == listed.end())
                return FolderProblem{FolderProblemKind::entryUnlisted, entry.path};
            if (!(*found->second == entry))
                return FolderProblem{FolderProblemKind::entryChanged, entry.path};
            // Matched entries are struck off, so those left after the loop are listed but were not
            // found; the map's order makes the first path the one reported.
            listed.erase(found);
        }
        if (!listed.empty())
            return FolderProblem{FolderProblemKind::entryMissing,
                                 std::string(listed.begin()->first)};
        return std::nullopt;
    } catch (const FolderManifestError& refused) {
        return refused.problem();
    }
}

std::string folderManifest(const std::filesystem::path& folder) {
    // No time limit applies here. A refused entry throws to the caller, so no manifest is made for
    // a folder holding an entry the walk refuses.
    return encodeManifest(currentEntries(folder, Deadline::max()));
}

void writeSignedManifest(const std::filesystem::path& folder, ByteView seed) {
    const std::string manifest = folderManifest(folder);
    // The string written is also the one signed, without a second encoding, because verify checks
    // the signature against the file's exact bytes.
    files::writeFileAtomically(folder / manifestPath, manifest, 0644);
    files::writeFileAtomically(folder / manifestSignaturePath, ed25519Sign(seed, asBytes(manifest)),
                               0644);
}

}  // namespace corvane::updates
