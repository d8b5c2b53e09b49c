/*
 * Keeps a registry of Markdown slide decks and answers summaries, manifests and stored snapshots
 * of them. The asynchronous operations pass an OnStrand coroutine to the actor's strand, where
 * entries, caches and queues are read and changed; the file work of a build runs on a thread pool
 * with copies of what it needs. Requested manifests and background summary builds share describe,
 * which reads, hashes, draws, validates and stores one deck. Listing answers at once from kept
 * summaries whose file stamps still match, or from the deck's text, and queues builds for changed
 * decks. After a wait, code must expect entries_ to have changed.
 */
#include "corvane/core/presentation_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/sentences.hpp"
#include "corvane/core/sha256_hex.hpp"

#include "corvane/platform/blocking.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "file_copy.hpp"
#include "names.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// A registry far beyond any real one; a larger file is unreadable.
constexpr std::size_t maximumRegistryBytes = 16 * 1024 * 1024;
// A stored snapshot holds one deck text and one theme.
constexpr std::size_t maximumSnapshotBytes = 4 * 1024 * 1024;
// Save digests are taken of files up to this size; a larger deck file never matches a base.
constexpr std::size_t maximumSavedFileBytes = 16 * 1024 * 1024;
// The kept summaries: a few hundred bytes a deck.
constexpr std::size_t maximumSummariesBytes = 16 * 1024 * 1024;
constexpr std::string_view summariesFileName = "summaries.json";

// Copies the bytes as they are. Nothing is checked or replaced here, so a caller that needs
// well-formed text passes the result on to libraryDecodedText or to a decoder that rejects bad
// input.
std::string bytesText(const Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The bytes as UTF-8 text, each maximal ill-formed part replaced by one U+FFFD.
std::string libraryDecodedText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A copy of the position is advanced, so a failed decode leaves `at` on the first bad
        // byte, wherever decodeNext left `next`.
        std::size_t next = at;
        if (utf8::decodeNext(bytes, next)) {
            out.append(bytes.substr(at, next - at));
            at = next;
            continue;
        }
        const auto lead = static_cast<unsigned char>(bytes[at]);
        // The lead byte is consumed whatever follows it, so each pass moves forward by at least
        // one byte and the loop ends on any input.
        ++at;
        // How long the sequence would have been, judged by its lead. A stray continuation byte,
        // C0, C1 or F5 and above can begin nothing, so it is replaced alone. For E2 82 41 the
        // length is 3: 82 is taken, 41 stops the loop, one U+FFFD is written, and 41 is then
        // decoded as the letter A.
        std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 1;
        for (std::size_t i = 1; i < length && at < bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(bytes[at]);
            // The second byte has a narrower range after four leads: E0 and F0 would otherwise
            // allow overlong forms, ED surrogates, and F4 values above U+10FFFF. So ED A0 80 gives
            // three replacements: A0 is above 9F and ends the first part, then A0 and 80 are each
            // replaced alone.
            unsigned char low = 0x80, high = 0xBF;
            if (i == 1) {
                if (lead == 0xE0) low = 0xA0;
                if (lead == 0xED) high = 0x9F;
                if (lead == 0xF0) low = 0x90;
                if (lead == 0xF4) high = 0x8F;
            }
            if (c < low || c > high) break;
            ++at;
        }
        out += "\xEF\xBF\xBD";
    }
    return out;
}

// Whether the bytes are UTF-8, allowing one sequence cut off at their end.
bool isUTF8AllowingCutEnd(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Relies on decodeNext leaving `at` at the start of a sequence it refuses, since what is
        // left is measured from there.
        if (utf8::decodeNext(bytes, at)) continue;
        // A valid beginning of a sequence that runs past the end is a cut, not an error.
        const std::size_t left = bytes.size() - at;
        // A sequence has at most four bytes, so with four or more left the failure is a real fault
        // and not a cut.
        if (left >= 4) return false;
        // Two fillers are enough to try. The second byte's range may be narrowed from below (after
        // E0 and F0) or from above (after ED and F4), but it still contains BF in the first case
        // and 80 in the second.
        for (char filler : {'\x80', '\xBF'}) {
            std::string padded(bytes.substr(at));
            padded.append(4 - left, filler);
            std::size_t index = 0;
            // The decoded sequence must reach into the filler. With E2 82 left, the padded E2 82
            // 80 80 decodes to three bytes, and 3 > 2 shows that the text was cut.
            if (utf8::decodeNext(padded, index) && index > left) return true;
        }
        return false;
    }
    return true;
}

// Up to `limit` bytes from the start of the regular file `path`, never through a final link.
std::string readPrefix(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the type check below
    // then refuses it. With O_NOFOLLOW a final link fails as ELOOP, which registerOnStrand tells
    // apart from other failures.
    files::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
    struct stat status {};
    // The open descriptor is examined, not the path, so the type checked is that of the very file
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::system_error(EINVAL, std::generic_category(), path.string());
    std::string out;
    char buffer[64 * 1024];
    while (out.size() < limit) {
        // Each read asks for no more than the limit still allows, so the result cannot exceed it.
        // A short read just goes round again; zero bytes mean the end of the file.
        ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// The current time in UTC as digits with a T and a Z, without colons, so it fits in a file name
// and such names sort by time. It is exact to the second: two calls within one second give the
// same text.
std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Demands exactly 64 characters too, the length of a SHA-256 digest in hex. Neither a slash nor a
// dot passes, so an accepted text can serve as a file name without leading out of its folder;
// snapshot() depends on this.
bool isHexDigits(std::string_view text, bool lowerOnly) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
               (!lowerOnly && c >= 'A' && c <= 'F');
    });
}

// Each CR and LF as one space, so a title or theme stays on its front-matter line.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// What a build records of a file it reads, following links: its type, size, modification and
// change times and inode; empty for a file that cannot be looked at (a missing one).
std::string stampOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    // Stamps are only compared for equality. The change time is included because a rewrite that
    // puts back the old size and modification time still moves it. A file that was missing and
    // still is gives two equal empty stamps, so it counts as unchanged until it appears.
    return fmt::format("{:o} {} {}.{:09} {}.{:09} {}", status.st_mode & S_IFMT, status.st_size,
                       status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                       status.st_ctim.tv_nsec, status.st_ino);
}

// The digest of what a deck's drawings depend on beyond its own files: the renderer's inputs,
// or that there is no renderer to draw them.
std::string drawingInputsOf(const PresentationRendering* renderer, const fs::path& folder) {
    // The leading word keeps the two cases apart, so gaining or losing a renderer changes the
    // digest. The result is not empty in either case, which leaves an empty drawingInputs free to
    // mean a deck that has nothing to draw.
    return SHA256Hex::text(renderer ? "drawn\n" + renderer->dependencies(folder)
                                    : std::string("not drawn"));
}

// Must give the folder in the same form that describe passes to drawingInputsOf. A different
// spelling could change the digest, and a kept summary would then look out of date at each list.
fs::path deckFolderOf(const PresentationLibraryEntry& entry) {
    return fs::path(entry.file).parent_path().lexically_normal();
}

// A deck whose manifest cannot be built: listed with one error and no revision.
PresentationDeckSummary unbuiltSummary(const PresentationLibraryEntry& entry) {
    PresentationDeckSummary summary;
    summary.id = entry.id;
    summary.path = entry.file;
    summary.sessionID = entry.sessionID;
    summary.provider = entry.provider;
    summary.errors = 1;
    return summary;
}

// The targets whose writeFileAtomically temporaries `folder` holds: a temporary is named
// "." + target + "." + random digits + ".tmp", and removeLeftoverTemporaries checks the rest.
std::set<std::string> targetsOfTemporariesIn(const fs::path& folder) {
    std::set<std::string> targets;
    std::error_code error;
    // Errors go to `error` instead of being thrown: a folder that is missing or cannot be listed
    // gives an empty set, and a failure midway ends the loop with the targets found so far.
    for (fs::directory_iterator listing(folder, error), end; !error && listing != end;
         listing.increment(error)) {
        const std::string name = listing->path().filename().string();
        if (name.size() < 7 || name.front() != '.' || !name.ends_with(".tmp")) continue;
        // Drops the leading dot and the ".tmp" at the end. ".registry.json.42.tmp" has 21
        // characters, so 16 are taken from index 1: "registry.json.42". The last dot then
        // separates the target "registry.json" from the digits; searching from the front would
        // stop at the dot inside the target's own name.
        const std::string inner = name.substr(1, name.size() - 5);
        const std::size_t dot = inner.rfind('.');
        if (dot != std::string::npos && dot != 0) targets.insert(inner.substr(0, dot));
    }
    return targets;
}

// The NUL between parts keeps their borders in the digest, so {"ab", "c"} and {"a", "bc"} differ
// as long as no part holds a NUL itself. The order of the parts counts too.
std::string nulJoinedDigest(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) joined += '\0';
        joined += parts[i];
    }
    return SHA256Hex::text(joined);
}

// The file inside `root` that `path` leads to now, links resolved; none when it leads outside,
// is missing or is not a regular file.
std::optional<fs::path> insideRoot(const fs::path& path, const fs::path& root) {
    std::error_code error;
    // canonical follows all links and fails for a missing file, so the comparison below sees where
    // the path really ends. `root` must be canonical as well, or files inside it would look like
    // outside ones.
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    // The slash at the end keeps a sibling out: with the root "/talks/a", the file
    // "/talks/ab/x.png" does not begin with "/talks/a/".
    const std::string prefix = root.string() + "/";
    if (resolved.string().compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // A resolved path holds no links, so lstat finding one here means the file was replaced since,
    // and it is refused.
    struct stat status {};
    if (::lstat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return resolved;
}

// The theme the deck's front matter names among `themes`, else the built-in technical one.
PresentationTheme chosenTheme(const PresentationDeck& deck,
                              const std::vector<PresentationTheme>& themes) {
    if (std::optional<std::string> wanted = deck.theme()) {
        for (const PresentationTheme& theme : themes) {
            if (sameText(theme.name, *wanted)) return theme;
        }
    }
    return PresentationTheme::technical();
}

// A deck's summary as far as its entry and parsed text tell it.
PresentationDeckSummary deckSummary(const PresentationLibraryEntry& entry,
                                    const PresentationDeck& deck) {
    // Revision, text hash and issue counts are left at their defaults; textSummary and summaryOf
    // fill in what each of them knows.
    PresentationDeckSummary summary;
    summary.id = entry.id;
    summary.path = entry.file;
    summary.sessionID = entry.sessionID;
    summary.provider = entry.provider;
    if (auto title = deck.frontMatter.find("title"); title != deck.frontMatter.end())
        summary.title = title->second;
    if (auto theme = deck.frontMatter.find("theme"); theme != deck.frontMatter.end())
        summary.theme = theme->second;
    summary.slides = static_cast<std::int64_t>(deck.slides.size());
    return summary;
}

// Adds to the counts already there, so it can be called once for the deck's issues and again for
// the theme's. Issues of any other severity are not counted.
void countIssues(const std::vector<PresentationIssue>& issues, PresentationDeckSummary& summary) {
    for (const PresentationIssue& issue : issues) {
        if (issue.severity == PresentationIssue::Severity::error) ++summary.errors;
        if (issue.severity == PresentationIssue::Severity::warning) ++summary.warnings;
    }
}

// The theme files of the themes folder, in path order: its items whose extension is exactly
// ".json".
std::vector<fs::path> themeFiles(const fs::path& folder) {
    std::vector<fs::path> items;
    std::error_code error;
    for (fs::directory_iterator listing(folder, error), end; !error && listing != end;
         listing.increment(error)) {
        if (listing->path().extension() == ".json") items.push_back(listing->path());
    }
    // Directory order is not specified. Sorting makes it certain which of two theme files with the
    // same theme name wins in themes(), and keeps the recorded inputs of an unchanged deck in the
    // same order from build to build.
    std::sort(items.begin(), items.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    return items;
}

// Copies `from` into the content-addressed folder under `sha256`, through a temporary copy that
// is hashed again; false when the copy does not hold that content.
bool storeCopy(const fs::path& from, const fs::path& storeFolder, const std::string& sha256) {
    const fs::path target = storeFolder / sha256;
    // The name is the digest of the content, so a file already there stands for the same bytes and
    // need not be copied again.
    if (files::exists(target)) return true;
    // Named as the file layer names temporaries, so that the sweep at start finds a crash's.
    const fs::path temporary = storeFolder / files::temporaryNameFor(target);
    try {
        copyFileNoReplace(from, temporary);
        // The copy is hashed, not the source, because the source may have changed since its digest
        // was taken. Content that does not match must not come to stand under this name, where
        // later snapshots would use it.
        if (SHA256Hex::file(temporary) != sha256) {
            files::removeFile(temporary);
            return false;
        }
        try {
            // Moving the finished copy into place means that no reader finds a half-written file
            // under the digest. Another build may have stored the same content meanwhile; that
            // counts as success, while any other failure to move does not.
            files::moveNoReplace(temporary, target);
        } catch (const files::FileError& error) {
            files::removeFile(temporary);
            return error.kind() == files::FileErrorKind::exists;  // stored meanwhile
        }
        return true;
    } catch (const std::exception&) {
        // The error code keeps the cleanup from throwing out of the handler; a temporary that
        // stays behind is left for the sweep at the next start.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
}

}  // namespace

// What describe gives back: the manifest to answer, and beside it what remember needs to keep a
// summary and to tell later whether that summary still holds.
struct PresentationLibrary::Described {
    PresentationManifest manifest;
    PresentationDeck deck;
    std::vector<Input> inputs;
    // Empty when the deck has neither drawings nor vector pictures; summaries() then leaves the
    // renderer out of its comparison.
    std::string drawingInputs;
    std::uint64_t started = 0;  // builds started before this one, and this one
    bool complete = true;       // every drawing answered
};

// The names isDeckFolder accepts. One item of any other name keeps a folder from being moved to
// the trash, so a name added here widens what a removal may take away.
const std::array<std::string_view, 5> PresentationLibrary::deckFolderItems = {
    "deck.md", "assets", "data", "sources.json", ".DS_Store"};

// Loads the registry and the kept summaries at once, on the constructing thread. A missing
// registry is an empty library; one that cannot be read or decoded also starts empty, but is
// marked so that the first writeRegistry moves it aside instead of replacing it.
PresentationLibrary::PresentationLibrary(const asio::any_io_executor& executor, fs::path folder,
                                         std::shared_ptr<PresentationRendering> renderer,
                                         ElasticThreadPool& pool)
    : Actor(executor), folder_(std::move(folder)), renderer_(std::move(renderer)), pool_(pool) {
    try {
        Bytes bytes = files::readFileBounded(folder_ / "registry.json", maximumRegistryBytes);
        entries_ = json::decode<std::vector<Entry>>(bytesText(bytes));
    } catch (const files::FileError& error) {
        // Not found is the ordinary first start. Any other failure, such as a refused read or a
        // file over the limit, means that registrations may still be in the file.
        keepUnreadableRegistry_ = error.kind() != files::FileErrorKind::notFound;
    } catch (const json::DecodeError&) {
        keepUnreadableRegistry_ = true;
    }
    // Kept summaries are only a shortcut: any that cannot be read are built again.
    try {
        known_ = json::decode<std::map<std::string, KnownSummary>>(
            bytesText(files::readFileBounded(folder_ / summariesFileName, maximumSummariesBytes)));
    } catch (const std::exception&) {
        known_.clear();
    }
    // Comes after the registry is read, because the sweep also covers the registered deck files.
    removeLeftoverTemporaries();
}

// Closes the library, then blocks until the spawned builds have ended, since each uses this object
// up to its last statement. The builds end on the strand, so the executor must still be able to
// run them while this waits; destroying the library on the one thread that serves the strand would
// wait forever.
PresentationLibrary::~PresentationLibrary() {
    close();
    std::unique_lock lock(unfinishedMutex_);
    unfinishedEnded_.wait(lock, [this] { return unfinished_ == 0; });
}

void PresentationLibrary::removeLeftoverTemporaries() const {
    // Nothing else writes these files while the library starts; each failure is left for the
    // next start.
    auto sweep = [](const fs::path& target) {
        try {
            files::removeLeftoverTemporaries(target);
        } catch (const files::FileError&) {
        }
    };
    sweep(folder_ / "registry.json");
    sweep(folder_ / summariesFileName);
    for (const Entry& entry : entries_)
        sweep(entry.file);
    // Stored files are named by digest or revision, and no list of those exists at this point, so
    // the targets to sweep are worked out from the names of the temporaries themselves.
    for (const fs::path& store : {folder_ / "Snapshots", folder_ / "Snapshots" / "assets"}) {
        for (const std::string& target : targetsOfTemporariesIn(store))
            sweep(store / target);
    }
}

// ---- Paths ----------------------------------------------------------------------------------

fs::path PresentationLibrary::deckFile(std::string_view path) {
    // Gives a deck path the one spelling that entries are stored and compared by. "/talks/demo/"
    // becomes "/talks/demo" and, being a folder, "/talks/demo/deck.md"; "/talks/x/../b.MD" becomes
    // "/talks/b.MD". The path is only normalized as text: links are not resolved, so two paths
    // that lead to one file through a link stay two decks.
    if (path.empty() || path.front() != '/') throw PresentationLibraryError::invalidPath();
    fs::path standard = fs::path(path).lexically_normal();
    // After normalizing, a path that ended in a slash has an empty last part; its parent is the
    // same folder without the slash. The root itself is left alone.
    if (!standard.has_filename() && standard != standard.root_path())
        standard = standard.parent_path();
    std::error_code error;
    // Tested before the extension, so a folder whose own name ends in ".md" is still taken as a
    // folder.
    if (fs::is_directory(standard, error)) return standard / "deck.md";
    if (unicode::lowerCased(standard.extension().string()) == ".md") return standard;
    throw PresentationLibraryError::invalidPath();
}

bool PresentationLibrary::isDeckFolder(const fs::path& folder, const fs::path& file) {
    if (file.filename() != "deck.md") return false;
    auto standard = [](const fs::path& path) {
        fs::path normal = path.lexically_normal();
        if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
        return normal;
    };
    if (standard(file).parent_path() != standard(folder)) return false;
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    // A folder that cannot be listed is not known to be a deck's alone, so the answer is no and
    // the folder stays.
    if (error) return false;
    for (const fs::directory_entry& item : listing) {
        const std::string name = item.path().filename().string();
        if (std::find(deckFolderItems.begin(), deckFolderItems.end(), name) ==
            deckFolderItems.end())
            return false;
    }
    return true;
}

// Both steps run at each call, so a folder that existed before goes through the privacy step as
// well as a new one.
void PresentationLibrary::privateDirectory(const fs::path& folder) {
    files::createFolders(folder);
    files::keepFolderPrivate(folder, files::FolderPrivacy::exactlyPrivate);
}

void PresentationLibrary::writePrivate(ByteView bytes, const fs::path& file) {
    privateDirectory(file.parent_path());
    files::writeFileAtomically(file, bytes, files::privateFileMode);
}

// ---- Themes and snapshots -------------------------------------------------------------------

std::vector<PresentationTheme> PresentationLibrary::themes() const {
    // Starts from the built-in themes and lets each file replace an earlier theme of the same
    // name, built-in or from a file. If a.json and b.json both define one name, b.json is read
    // later and its theme is the one kept. Also runs on pool threads, so it must not touch
    // anything that the strand changes.
    std::vector<PresentationTheme> out = PresentationTheme::builtIns();
    for (const fs::path& item : themeFiles(themesFolder())) {
        try {
            PresentationTheme theme = PresentationTheme::decode(
                bytesText(files::readFileBounded(item, maximumThemeBytes)));
            std::erase_if(out,
                          [&](const PresentationTheme& t) { return sameText(t.name, theme.name); });
            out.push_back(std::move(theme));
        } catch (const std::exception&) {
            // A theme file that cannot be read or decoded is skipped.
        }
    }
    return out;
}

std::optional<PresentationSnapshot> PresentationLibrary::snapshot(std::string_view revision) const {
    // The revision comes from the caller and becomes part of a file name below, so it must pass
    // this test before any path is made from it.
    if (!isHexDigits(revision, false)) return std::nullopt;
    const fs::path snapshots = folder_ / "Snapshots";
    StoredSnapshot stored;
    try {
        stored = json::decode<StoredSnapshot>(bytesText(files::readFileBounded(
            snapshots / (std::string(revision) + ".json"), maximumSnapshotBytes)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    PresentationSnapshot out{std::move(stored.text), std::move(stored.theme), {}};
    for (const auto& [name, digest] : stored.assets) {
        // Digests out of the stored file are used as file names too and get the same test, here in
        // lower case only.
        if (!isHexDigits(digest, true)) return std::nullopt;
        const fs::path copy = snapshots / "assets" / digest;
        struct stat status {};
        // One missing copy makes the whole snapshot count as absent, so a caller does not get a
        // revision with part of its assets gone.
        if (::lstat(copy.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
        out.assets.emplace(name, copy.string());
    }
    return out;
}

// ---- Operations -----------------------------------------------------------------------------

asio::awaitable<std::vector<fs::path>> PresentationLibrary::deckFolders() {
    return onStrand(deckFoldersOnStrand());
}

// Folders come in registry order, one for each entry, so a folder with two registered files
// appears twice.
asio::awaitable<std::vector<fs::path>> PresentationLibrary::deckFoldersOnStrand() {
    std::vector<fs::path> out;
    for (const Entry& entry : entries_)
        out.push_back(fs::path(entry.file).parent_path());
    co_return out;
}

asio::awaitable<std::vector<PresentationDeckSummary>> PresentationLibrary::list() {
    return onStrand(listOnStrand());
}

asio::awaitable<std::vector<PresentationDeckSummary>> PresentationLibrary::listOnStrand() {
    co_return co_await summaries(entries_);
}

// Answers one summary for each entry, in the same order, without waiting for builds. The entries
// are taken by value because other operations may change entries_ while the pool looks at the
// files; the kept summaries are copied below for the same reason.
asio::awaitable<std::vector<PresentationDeckSummary>> PresentationLibrary::summaries(
    std::vector<Entry> entries) {
    std::vector<std::optional<KnownSummary>> known(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto found = known_.find(entries[i].id); found != known_.end())
            known[i] = found->second;
    }
    // Which kept summaries still hold (every file as it was, the drawings' inputs the same), and
    // what the text of each other deck says, which also tells whether it can be read at all.
    struct Look {
        bool holds = false;
        std::optional<PresentationDeckSummary> text;
    };
    const std::shared_ptr<PresentationRendering> renderer = renderer_;
    // Runs on a pool thread. It works on copies of the entries and kept summaries; through `this`
    // it calls textSummary, which reads files but none of the strand's changing state.
    std::function<std::vector<Look>()> look = [this, known, entries, renderer] {
        std::vector<Look> looks(known.size());
        for (std::size_t i = 0; i < known.size(); ++i) {
            if (known[i]) {
                const std::vector<Input>& inputs = known[i]->inputs;
                bool same = std::all_of(inputs.begin(), inputs.end(), [](const Input& input) {
                    return stampOf(input.path) == input.stamp;
                });
                // Asked only when the files are unchanged, as it needs the renderer's answer. An
                // unchanged deck whose renderer now works from other inputs is built again.
                if (same && !known[i]->drawingInputs.empty())
                    same = drawingInputsOf(renderer.get(), deckFolderOf(entries[i])) ==
                           known[i]->drawingInputs;
                looks[i].holds = same;
            }
            if (looks[i].holds) continue;
            try {
                looks[i].text = textSummary(entries[i]);
            } catch (const std::exception&) {
                // Listed as a deck that cannot be built.
            }
        }
        return looks;
    };
    const std::vector<Look> looks = co_await awaitOnPool(pool_, look);
    // The library may have closed during the wait; then there is no answer, and no build is queued
    // below.
    throwIfClosed();

    std::vector<PresentationDeckSummary> out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (looks[i].holds) {
            out[i] = known[i]->summary;
            // Session and provider come from the entry, as remember strips them from what it
            // keeps. A deck registered again under another session thus shows the new one without
            // a build.
            out[i].sessionID = entries[i].sessionID;
            out[i].provider = entries[i].provider;
        } else if (!looks[i].text) {
            // No build is queued for a deck whose text could not be read; the next list looks at
            // it again.
            out[i] = unbuiltSummary(entries[i]);
        } else {
            // Until its build ends: the last summary built, else its text's.
            if (known[i]) {
                out[i] = known[i]->summary;
                out[i].sessionID = entries[i].sessionID;
                out[i].provider = entries[i].provider;
            } else {
                out[i] = *looks[i].text;
            }
            startBuild(entries[i].id);
        }
    }
    co_return out;
}

asio::awaitable<void> PresentationLibrary::builds() {
    return onStrand(buildsOnStrand());
}

// Returns once no build is waiting or running, at once if there is none. Each caller adds a gate
// of its own, and the build that empties building_ completes them all.
asio::awaitable<void> PresentationLibrary::buildsOnStrand() {
    if (building_.empty()) co_return;
    Gate<bool> ended;
    buildsEnded_.push_back(ended);
    co_await awaitGate(ended);
}

void PresentationLibrary::startBuild(const std::string& id) {
    // building_ holds the ids that wait as well as those that run, so a deck listed twice in quick
    // succession is queued once.
    if (!building_.insert(id).second) return;
    waitingBuilds_.push_back(id);
    startWaitingBuilds();
}

void PresentationLibrary::startWaitingBuilds() {
    // Called after an id is queued and again when a build ends, so a freed place is taken at once
    // and no more than concurrentBuilds run together.
    while (runningBuilds_ < concurrentBuilds && !waitingBuilds_.empty()) {
        std::string id = std::move(waitingBuilds_.front());
        waitingBuilds_.pop_front();
        ++runningBuilds_;
        {
            // Counted before the build is spawned, so the destructor cannot see zero while one is
            // scheduled but has not begun. The mutex is needed because the destructor may run on
            // another thread, outside the strand.
            std::lock_guard lock(unfinishedMutex_);
            ++unfinished_;
        }
        asio::co_spawn(strand(), build(std::move(id)), asio::detached);
    }
}

// Describes one deck in the background, with no deadline for its drawings, and stores the summary
// if it changed. The entry is looked up only now because the deck may have been removed while its
// id was in the queue; such an id passes straight to the bookkeeping at the end.
asio::awaitable<void> PresentationLibrary::build(std::string id) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.id == id; });
    if (found != entries_.end() && !closed_) {
        // A copy, since entries_ may grow or shrink while describe is suspended, which would leave
        // `found` pointing nowhere.
        const Entry entry = *found;
        try {
            const Described described =
                co_await describe(entry, PresentationDrawingRank(false), std::nullopt);
            if (remember(entry, described)) co_await storeSummaries();
        } catch (const std::exception&) {
            // Not kept: the next list finds the deck as it is then.
        }
    }
    // The id leaves building_ before the next builds start, so a list that runs later can queue
    // this deck again.
    building_.erase(id);
    --runningBuilds_;
    startWaitingBuilds();
    // Waiting ids are in building_ too, so empty means that the queue has drained as well, not
    // just that nothing is running.
    if (building_.empty()) {
        // The list is emptied before any gate is completed, so a builds() call that follows from
        // one of them adds itself to a fresh list.
        for (const Gate<bool>& ended : std::exchange(buildsEnded_, {}))
            ended.complete(true);
    }
    // The last use of this object: its destructor may go on once this is seen.
    std::lock_guard lock(unfinishedMutex_);
    --unfinished_;
    // Notified with the lock still held. If the lock were let go first, the destructor could see
    // zero and destroy the condition variable before it was used here.
    unfinishedEnded_.notify_all();
}

// Counts the manifest's issues, which include those of the theme, the drawings and the data files.
// The numbers can therefore be higher than textSummary's for the same text.
PresentationDeckSummary PresentationLibrary::summaryOf(const Entry& entry,
                                                       const Described& described) {
    PresentationDeckSummary summary = deckSummary(entry, described.deck);
    summary.revision = described.manifest.revision;
    summary.textHash = described.manifest.textHash;
    countIssues(described.manifest.issues, summary);
    return summary;
}

// The quick summary shown until a build ends: it reads and validates the deck but hashes no assets
// and asks for no drawings, so it has no revision. It runs on the pool and throws when the file
// cannot be read; summaries then lists the deck as one that cannot be built.
PresentationDeckSummary PresentationLibrary::textSummary(const Entry& entry) const {
    const fs::path file = entry.file;
    std::string bytes;
    try {
        bytes = bytesText(files::readFileBounded(file, maximumTextBytes));
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::tooLarge)
            throw PresentationLibraryError::tooLarge();
        throw;
    }
    const PresentationDeck deck = PresentationDeck::parse(libraryDecodedText(bytes));
    const fs::path folder = file.parent_path().lexically_normal();
    std::error_code error;
    // insideRoot compares resolved paths, so the root is resolved too; a deck folder reached
    // through a link would otherwise seem to contain none of its own files.
    fs::path root = fs::canonical(folder, error);
    if (error) root = folder;
    // The files the deck names that are there; their digests come with the build.
    std::map<std::string, std::string> present;
    for (const std::string& reference : deck.assetReferences()) {
        // The subscript alone adds the reference, with an empty digest as its value; being in the
        // map is what marks the file as there.
        if (insideRoot(folder / reference, root)) present[reference];
    }
    const PresentationTheme theme = chosenTheme(deck, themes());
    PresentationDeckSummary summary = deckSummary(entry, deck);
    // Taken of the raw bytes, not of the decoded text, because save compares its base with a
    // digest of the file's bytes. The two differ when ill-formed bytes were replaced.
    summary.textHash = SHA256Hex::text(bytes);
    countIssues(deck.validate(theme, present), summary);
    countIssues(theme.issues(), summary);
    return summary;
}

// Keeps what a finished build found and tells whether it differs from what was kept, so that
// callers write the summaries file only then. A deck removed during its build is refused here;
// otherwise its summary would come back after the removal.
bool PresentationLibrary::remember(const Entry& entry, const Described& described) {
    if (closed_) return false;
    const bool registered = std::any_of(entries_.begin(), entries_.end(),
                                        [&](const Entry& other) { return other.id == entry.id; });
    if (!registered) return false;
    // A build that started before the one kept read older files: it changes nothing.
    std::uint64_t& keptStart = keptStarts_[entry.id];
    if (keptStart > described.started) return false;
    keptStart = described.started;
    KnownSummary kept{described.inputs, described.drawingInputs, summaryOf(entry, described)};
    // The session and provider are the entry's, filled in when the summary is answered.
    kept.summary.sessionID.reset();
    kept.summary.provider.reset();
    auto found = known_.find(entry.id);
    // Session and provider are cleared before this comparison, so a change of session alone does
    // not cause a write.
    if (found != known_.end() && found->second == kept) return false;
    known_[entry.id] = std::move(kept);
    return true;
}

asio::awaitable<void> PresentationLibrary::storeSummaries() {
    std::map<std::string, KnownSummary> kept;
    for (const Entry& entry : entries_) {
        // Summaries of decks that are no longer registered are left out, so those still in the
        // file after a removal disappear with the next write.
        if (auto found = known_.find(entry.id); found != known_.end()) kept.insert(*found);
    }
    // Encoded here on the strand, where known_ cannot change meanwhile; the pool task gets just
    // the finished text and the folder.
    const std::string bytes = json::encode(kept, libraryEncodeOptions);
    const fs::path folder = folder_;
    // No wait for the disk: a file lost in a crash only costs builds at the next start.
    std::function<void()> write = [folder, bytes] {
        try {
            privateDirectory(folder);
            files::writeFileAtomically(folder / summariesFileName, bytes, files::privateFileMode,
                                       files::FileSync::later);
        } catch (const std::exception&) {
        }
    };
    co_await awaitOnPool(pool_, write);
}

void PresentationLibrary::throwIfClosed() const {
    if (closed_) throw std::runtime_error("the deck library is closing");
}

asio::awaitable<PresentationDeckSummary> PresentationLibrary::registerDeck(
    std::string path, std::optional<std::string> sessionID, std::optional<std::string> provider) {
    return onStrand(registerOnStrand(std::move(path), std::move(sessionID), std::move(provider)));
}

// Adds the deck, or finds the entry already there for the same file, and answers its summary.
// Registering a file twice keeps its id. Nothing in the registry is touched until the file has
// been read and recognized as a deck.
asio::awaitable<PresentationDeckSummary> PresentationLibrary::registerOnStrand(
    std::string path, std::optional<std::string> sessionID, std::optional<std::string> provider) {
    const fs::path file = deckFile(path);
    // One byte past the largest text: a deck's front matter is at its start, and a sequence cut
    // at the end of what was read is no fault of the file.
    std::function<std::string()> read = [file] { return readPrefix(file, maximumTextBytes + 1); };
    std::optional<std::string> prefix;
    bool linked = false;
    try {
        prefix = co_await awaitOnPool(pool_, read);
    } catch (const std::system_error& error) {
        // This is the ELOOP that readPrefix raises for a final link. It is noted apart so that the
        // caller learns the file is a link, not merely that it is no deck.
        linked = error.code() == std::errc::too_many_symbolic_link_levels;
    } catch (const std::exception&) {
    }
    if (linked) throw PresentationLibraryError::linked(file.string());
    if (!prefix || !isUTF8AllowingCutEnd(*prefix) || !PresentationDeck::isDeck(*prefix))
        throw PresentationLibraryError::notADeck(file.string());

    // Looked up after the read, not before: entries_ may have changed during that wait. From here
    // to the write nothing suspends, so two calls for one new file cannot both add it.
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.file == file.string(); });
    if (found == entries_.end()) {
        std::string id = unicode::lowerCased(Uuid::random().text());
        entries_.push_back({std::move(id), file.string(), sessionID, provider});
        // Adding may have moved the vector's storage, so `found` is set anew before it is used
        // below.
        found = std::prev(entries_.end());
        writeRegistry();
    } else if (sessionID) {
        // A call that names a session replaces both fields, so the provider is cleared if none was
        // given with it. A call without a session leaves the entry as it was.
        found->sessionID = sessionID;
        found->provider = provider;
        writeRegistry();
    }
    // Only this deck's summary: the others need not be looked at.
    std::vector<Entry> registered = {*found};
    std::vector<PresentationDeckSummary> summary = co_await summaries(std::move(registered));
    // summaries gives one answer for each entry it was given, and it was given one, so front() is
    // there.
    co_return std::move(summary.front());
}

asio::awaitable<PresentationDeckSummary> PresentationLibrary::create(
    std::string folder, std::string title, std::optional<std::string> theme,
    std::optional<std::string> sessionID, std::optional<std::string> provider) {
    return onStrand(createOnStrand(std::move(folder), std::move(title), std::move(theme),
                                   std::move(sessionID), std::move(provider)));
}

// Writes a new deck with a title slide and speaker notes, then registers it. Nothing suspends
// until that registration, so no other operation on the strand sees the folder half made.
asio::awaitable<PresentationDeckSummary> PresentationLibrary::createOnStrand(
    std::string folder, std::string title, std::optional<std::string> theme,
    std::optional<std::string> sessionID, std::optional<std::string> provider) {
    if (folder.empty() || folder.front() != '/') throw PresentationLibraryError::invalidPath();
    const fs::path deck = fs::path(folder) / "deck.md";
    // An early answer before any folder is made. The move without replacing further down is what
    // still holds if a deck.md appears after this test.
    if (files::exists(deck)) throw PresentationLibraryError::exists(deck.string());
    // The deck folder is the user's: default modes, as any folder they make.
    files::createFolders(fs::path(folder) / "assets", {}, 0777);

    // The title goes into a front-matter line and a heading. A line break in it could end the line
    // early and turn the rest into a field or text of its own.
    const std::string line = oneLine(std::move(title));
    const std::string themeName = oneLine(theme.value_or(PresentationTheme::technical().name));
    const std::string text = "---\ndeck: 1\ntitle: " + line + "\ntheme: " + themeName +
                             "\naspect: 16:9\n---\n\n<!-- id: title; layout: title -->\n# " + line +
                             "\n\n::: notes\n" + std::string(sentences::newDeckSpeakerNotes) +
                             "\n:::\n\n";
    // Written beside the deck file, then moved in without replacing what may have appeared. The
    // temporary is named as the file layer names them, and one that an earlier create of this
    // folder left in a crash goes first, since nothing else writes this deck file yet.
    files::removeLeftoverTemporaries(deck);
    const fs::path temporary = fs::path(folder) / files::temporaryNameFor(deck);
    {
        // O_EXCL makes the open fail if anything already has this name, so no existing file is
        // written to. Mode 0666 is narrowed by the process's umask, as for any file the user
        // makes.
        files::FileDescriptor fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) throw std::system_error(errno, std::generic_category(), temporary.string());
        std::size_t written = 0;
        // write may take only part of the text, so the loop goes on from what was written; an
        // interrupted call is simply made again.
        while (written < text.size()) {
            ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved before the unlink, which may set errno itself; the caller should learn why
                // the write failed.
                const int error = errno;
                ::unlink(temporary.c_str());
                throw std::system_error(error, std::generic_category(), temporary.string());
            }
            written += static_cast<std::size_t>(n);
        }
        // Synced before the move, so that a crash soon after does not leave a deck.md whose
        // content never reached the disk.
        if (files::syncToDisk(fd.get()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            throw std::system_error(error, std::generic_category(), temporary.string());
        }
    }
    try {
        files::moveNoReplace(temporary, deck);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Goes straight to the strand's version, as this coroutine already runs there. Registration
    // reads the new file back like any other deck.
    co_return co_await registerOnStrand(deck.string(), std::move(sessionID), std::move(provider));
}

asio::awaitable<PresentationManifest> PresentationLibrary::save(
    std::string id, std::string base, std::string text, std::optional<std::string> requestID,
    std::optional<std::chrono::milliseconds> drawingWait) {
    return onStrand(saveOnStrand(std::move(id), std::move(base), std::move(text),
                                 std::move(requestID), drawingWait));
}

// Replaces the deck's text only if the file still has the digest the caller started from, `base`;
// otherwise it reports a conflict and leaves the file as it is. Answers the manifest of the deck
// as it is after the save.
asio::awaitable<PresentationManifest> PresentationLibrary::saveOnStrand(
    std::string id, std::string base, std::string text, std::optional<std::string> requestID,
    std::optional<std::chrono::milliseconds> drawingWait) {
    // From the lookup to the write nothing suspends, so no other operation runs in between.
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.id == id; });
    if (found == entries_.end()) throw PresentationLibraryError::notFound();
    const Entry entry = *found;
    // The same limit that describe reads with, so a text accepted here is not too large for the
    // manifest built right after.
    if (text.size() > maximumTextBytes) throw PresentationLibraryError::tooLarge();
    const fs::path file = entry.file;
    const Bytes current = files::readFileBounded(file, maximumSavedFileBytes);
    const std::string digest = SHA256Hex::data(current);
    // Recognizes a repeated request whose write already took place. The file has digest A, and
    // request r with base A writes a text of digest B. If r comes again, the file has B, which
    // matches saves_[r], so the manifest is answered without a write; compared with base A it
    // would be a conflict.
    const bool replay = requestID && saves_.contains(*requestID) && saves_[*requestID] == digest;
    if (!replay) {
        if (digest != base) throw PresentationLibraryError::conflict();
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0)
            throw std::system_error(errno, std::generic_category(), file.string());
        // The replacement gets the permission bits the file had, so a save does not change who may
        // read it.
        files::writeFileAtomically(file, asBytes(text), status.st_mode & 07777);
        if (requestID) rememberSave(*requestID, SHA256Hex::text(text));
    }
    co_return co_await buildManifest(entry, drawingWait);
}

// Remembers what a request wrote, up to rememberedSaves requests. saveOrder_ lists each remembered
// id once, oldest first, in step with saves_; an id that comes again gets its new digest but keeps
// its place, and when there are too many the oldest goes.
void PresentationLibrary::rememberSave(const std::string& requestID, std::string digest) {
    if (!saves_.contains(requestID)) saveOrder_.push_back(requestID);
    saves_[requestID] = std::move(digest);
    while (saves_.size() > rememberedSaves) {
        saves_.erase(saveOrder_.front());
        saveOrder_.pop_front();
    }
}

asio::awaitable<PresentationManifest> PresentationLibrary::manifest(
    std::string id, std::optional<std::chrono::milliseconds> drawingWait) {
    return onStrand(manifestOnStrand(std::move(id), drawingWait));
}

asio::awaitable<PresentationManifest> PresentationLibrary::manifestOnStrand(
    std::string id, std::optional<std::chrono::milliseconds> drawingWait) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.id == id; });
    if (found == entries_.end()) throw PresentationLibraryError::notFound();
    // The entry is copied into buildManifest's parameter at the call, so later changes to entries_
    // do not reach the build.
    co_return co_await buildManifest(*found, drawingWait);
}

asio::awaitable<void> PresentationLibrary::remove(std::string id) {
    return onStrand(removeOnStrand(std::move(id)));
}

asio::awaitable<void> PresentationLibrary::removeOnStrand(std::string id) {
    co_await removeTrashingOnStrand(std::move(id), false);
}

asio::awaitable<bool> PresentationLibrary::remove(std::string id, bool trashingFolder) {
    return onStrand(removeTrashingOnStrand(std::move(id), trashingFolder));
}

// Takes the deck out of the registry and, if asked, its folder to the trash. The answer tells
// whether the folder went: for one that holds other things it is false, though the deck is no
// longer registered.
asio::awaitable<bool> PresentationLibrary::removeTrashingOnStrand(std::string id,
                                                                  bool trashingFolder) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.id == id; });
    if (found == entries_.end()) throw PresentationLibraryError::notFound();
    bool trashed = false;
    if (trashingFolder) {
        const fs::path file = found->file;
        const fs::path folder = file.parent_path();
        if (isDeckFolder(folder, file)) {
            // Comes before the registry is changed, so if moving to the trash fails the exception
            // leaves the deck registered.
            files::moveToTrash(folder);
            trashed = true;
        }
    }
    std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
    known_.erase(id);
    keptStarts_.erase(id);
    writeRegistry();
    co_return trashed;
}

asio::awaitable<std::optional<std::string>> PresentationLibrary::id(std::string forPath) {
    return onStrand(idOnStrand(std::move(forPath)));
}

// Accepts a path or an id. deckFile refuses anything that does not begin with a slash, so an id
// raises the error caught here and is compared with the entries' ids instead.
asio::awaitable<std::optional<std::string>> PresentationLibrary::idOnStrand(std::string forPath) {
    std::optional<fs::path> file;
    try {
        file = deckFile(forPath);
    } catch (const PresentationLibraryError&) {
    }
    for (const Entry& entry : entries_) {
        if (file ? entry.file == file->string() : entry.id == forPath) co_return entry.id;
    }
    co_return std::nullopt;
}

void PresentationLibrary::writeRegistry() {
    privateDirectory(folder_);
    const fs::path registry = folder_ / "registry.json";
    if (keepUnreadableRegistry_) {
        // The old bytes may hold registrations a passing fault hid: kept, never written over.
        const fs::path kept = folder_ / ("registry.json.unreadable-" + utcStamp());
        try {
            files::moveNoReplace(registry, kept);
            ::chmod(kept.c_str(), files::privateFileMode);
        } catch (const files::FileError& error) {
            // If the unreadable file has vanished there is nothing to keep. Any other failure, a
            // name already taken included, stops the write, so the old file is not replaced.
            if (error.kind() != files::FileErrorKind::notFound) throw;
        }
        // Cleared only once the old file is out of the way; after a failure the next write tries
        // the move again.
        keepUnreadableRegistry_ = false;
    }
    writePrivate(asBytes(json::encode(entries_, libraryEncodeOptions)), registry);
}

// ---- Manifests ------------------------------------------------------------------------------

asio::awaitable<std::vector<std::optional<PresentationLibrary::HashedFile>>>
PresentationLibrary::hash(std::vector<fs::path> paths) {
    std::function<std::vector<std::optional<FileStamp>>()> stat = [paths] {
        std::vector<std::optional<FileStamp>> stamps;
        for (const fs::path& path : paths) {
            struct stat status {};
            if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                stamps.emplace_back();
                continue;
            }
            // The stamp is taken before the content is hashed. If the file changes in between, the
            // new digest is kept under the old stamp, the next look finds another stamp, and the
            // file is hashed again.
            stamps.push_back(FileStamp{static_cast<std::int64_t>(status.st_size), status.st_mtim,
                                       status.st_ino, status.st_ctim});
        }
        return stamps;
    };
    std::vector<std::optional<FileStamp>> stamps = co_await awaitOnPool(pool_, stat);
    co_return co_await hashStamped(std::move(paths), std::move(stamps));
}

// Answers a digest for each path at the same index, empty where there was no stamp or the file
// could not be read. Files whose stamp equals the cached one are not read at all. The cache is
// used on the strand before and after the pool's work, not during it.
asio::awaitable<std::vector<std::optional<PresentationLibrary::HashedFile>>>
PresentationLibrary::hashStamped(std::vector<fs::path> paths,
                                 std::vector<std::optional<FileStamp>> stamps) {
    // The inode is compared too, since a file replaced by a rename is another file even when its
    // size and times agree.
    auto same = [](const FileStamp& a, const FileStamp& b) {
        return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
               a.modified.tv_nsec == b.modified.tv_nsec && a.inode == b.inode &&
               a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    };
    std::vector<std::optional<HashedFile>> digests(paths.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!stamps[i]) continue;
        auto cached = hashes_.find(paths[i].string());
        if (cached != hashes_.end() && same(cached->second.stamp, *stamps[i])) {
            digests[i] = HashedFile{cached->second.sha256, stamps[i]->size};
        } else {
            pending.push_back(i);
        }
    }
    if (pending.empty()) co_return digests;
    std::vector<fs::path> toHash;
    for (std::size_t i : pending)
        toHash.push_back(paths[i]);
    std::function<std::vector<std::optional<std::string>>()> compute = [toHash] {
        std::vector<std::optional<std::string>> out;
        for (const fs::path& path : toHash) {
            try {
                out.push_back(SHA256Hex::file(path));
            } catch (const std::exception&) {
                // A failure still takes its place in the list, so that result k belongs to
                // pending[k].
                out.emplace_back();
            }
        }
        return out;
    };
    std::vector<std::optional<std::string>> computed = co_await awaitOnPool(pool_, compute);
    for (std::size_t k = 0; k < pending.size(); ++k) {
        // Leads from the short list back to the full one. With three paths of which the first was
        // cached, pending is {1, 2}, and the second computed digest belongs to paths[2].
        const std::size_t i = pending[k];
        if (!computed[k]) continue;
        digests[i] = HashedFile{*computed[k], stamps[i]->size};
        hashes_[paths[i].string()] = {*stamps[i], *computed[k]};
    }
    co_return digests;
}

asio::awaitable<PresentationManifest> PresentationLibrary::buildManifest(
    Entry entry, std::optional<std::chrono::milliseconds> drawingWait) {
    // The rank says that somebody waits for these drawings; the background builds pass false here.
    Described described = co_await describe(entry, PresentationDrawingRank(true), drawingWait);
    throwIfClosed();
    // A manifest answered before its drawings is no summary of the deck.
    if (described.complete && remember(entry, described)) co_await storeSummaries();
    // Moved out last, as remember above still reads the manifest for its summary.
    co_return std::move(described.manifest);
}

// Limits how many bytes of data files the running checks may hold together. Returns when `bytes`
// have been counted for the caller, who must give the same number back through releaseData. One
// check larger than the whole limit is let in when nothing else is held; it would otherwise wait
// forever.
asio::awaitable<void> PresentationLibrary::holdData(std::size_t bytes, bool awaited) {
    // An awaited request queues only behind other awaited ones, while a background build queues
    // behind anybody. Without this a newcomer small enough to fit could keep passing those who
    // came first.
    const bool aheadOfThis =
        std::any_of(dataWaiting_.begin(), dataWaiting_.end(),
                    [&](const DataWaiter& w) { return w.awaited || !awaited; });
    if (!aheadOfThis && (dataBytesHeld_ == 0 || dataBytesHeld_ + bytes <= dataBytesAtOnce)) {
        dataBytesHeld_ += bytes;
        co_return;
    }
    DataWaiter waiter{bytes, awaited, Gate<bool>()};
    // The waiter is moved into the queue below, so a copy of its gate is kept here to wait on.
    const Gate<bool> granted = waiter.granted;
    // After the requests already waiting, before the background builds.
    auto place = awaited ? std::find_if(dataWaiting_.begin(), dataWaiting_.end(),
                                        [](const DataWaiter& w) { return !w.awaited; })
                         : dataWaiting_.end();
    dataWaiting_.insert(place, std::move(waiter));
    // releaseData has already counted the bytes when it opens the gate, so nothing is added after
    // the wait.
    co_await awaitGate(granted);
}

void PresentationLibrary::releaseData(std::size_t bytes) {
    dataBytesHeld_ -= bytes;
    // Lets waiters in strictly from the front. With a limit of 100, 60 held and 50 wanted by the
    // first, the loop stops, even if the second wants just 10; a large check is thus not passed
    // over again and again.
    while (
        !dataWaiting_.empty() &&
        (dataBytesHeld_ == 0 || dataBytesHeld_ + dataWaiting_.front().bytes <= dataBytesAtOnce)) {
        DataWaiter next = std::move(dataWaiting_.front());
        dataWaiting_.pop_front();
        // Counted here, not when the waiter resumes, so that the next turn of the loop already
        // sees these bytes as taken.
        dataBytesHeld_ += next.bytes;
        next.granted.complete(true);
    }
}

// Builds everything known of one deck, in this order: read and parse it, hash its assets, draw its
// drawings, work out the revision, collect the issues, then check the data files and store the
// snapshot. It changes no entry or kept summary; the callers do that through remember.
asio::awaitable<PresentationLibrary::Described> PresentationLibrary::describe(
    Entry entry, PresentationDrawingRank rank,
    std::optional<std::chrono::milliseconds> drawingWait) {
    // Numbered before the first wait, so the order of the numbers is the order in which builds
    // began, whichever ends first.
    const std::uint64_t started = ++describesStarted_;
    std::optional<MonotonicTime> deadline;
    // Fixed at the start: time spent on reading and hashing is taken from the wait for drawings,
    // not added to it.
    if (drawingWait) deadline = timeAfter(clock().monotonicNow(), *drawingWait);
    const fs::path file = entry.file;
    struct Read {
        std::string bytes;
        std::string text;
        PresentationDeck deck;
        fs::path folder;
        fs::path root;
        std::vector<ResolvedAsset> candidates;
        std::vector<PresentationTheme> themes;
        std::vector<Input> inputs;
        std::string drawingInputs;
    };
    // Reading and parsing the deck, resolving its references and reading the themes: on the pool.
    std::function<Read()> readDeck = [this, file] {
        Read read;
        // What the build reads, each stamped before it is read, so that a change made meanwhile
        // shows at the next list.
        read.inputs.push_back({file.string(), stampOf(file)});
        try {
            read.bytes = bytesText(files::readFileBounded(file, maximumTextBytes));
        } catch (const files::FileError& error) {
            if (error.kind() == files::FileErrorKind::tooLarge)
                throw PresentationLibraryError::tooLarge();
            throw;
        }
        read.text = libraryDecodedText(read.bytes);
        read.deck = PresentationDeck::parse(read.text);
        read.folder = file.parent_path().lexically_normal();
        std::error_code error;
        read.root = fs::canonical(read.folder, error);
        if (error) read.root = read.folder;
        const std::set<std::string> references = read.deck.assetReferences();
        for (const std::string& reference : references) {
            // References are recorded whether or not a file is there, so adding a picture that was
            // missing makes the kept summary out of date.
            const fs::path path = read.folder / reference;
            read.inputs.push_back({path.string(), stampOf(path)});
        }
        // The folder's stamp changes when a theme file comes or goes.
        read.inputs.push_back({themesFolder().string(), stampOf(themesFolder())});
        for (const fs::path& theme : themeFiles(themesFolder()))
            read.inputs.push_back({theme.string(), stampOf(theme)});
        if (!read.deck.drawings().empty() || !read.deck.vectorPictures().empty())
            read.drawingInputs = drawingInputsOf(renderer_.get(), read.folder);
        for (const std::string& reference : references) {
            std::optional<fs::path> resolved = insideRoot(read.folder / reference, read.root);
            if (!resolved) continue;
            struct stat status {};
            // Looked at again because the file may have gone since it was resolved. This stamp
            // goes to hashStamped, which uses it to look for a cached digest.
            if (::stat(resolved->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            read.candidates.push_back({reference,
                                       *resolved,
                                       {static_cast<std::int64_t>(status.st_size), status.st_mtim,
                                        status.st_ino, status.st_ctim}});
        }
        // Read after the theme files were stamped above, so a theme edited in between differs from
        // its stamp at the next list.
        read.themes = themes();
        return read;
    };
    Read read = co_await awaitOnPool(pool_, readDeck);

    Described described;
    described.started = started;
    PresentationManifest& manifest = described.manifest;
    described.deck = std::move(read.deck);
    described.inputs = std::move(read.inputs);
    described.drawingInputs = std::move(read.drawingInputs);
    const PresentationDeck& deck = described.deck;
    manifest.id = entry.id;
    manifest.deckFile = entry.file;
    manifest.text = std::move(read.text);
    // Of the bytes as they are on disk, while manifest.text is the decoded form. This is the value
    // to hand back to save as its base.
    manifest.textHash = SHA256Hex::text(read.bytes);
    manifest.sessionID = entry.sessionID;
    manifest.provider = entry.provider;

    std::vector<fs::path> paths;
    std::vector<std::optional<FileStamp>> stamps;
    for (const ResolvedAsset& candidate : read.candidates) {
        paths.push_back(candidate.file);
        stamps.push_back(candidate.stamp);
    }
    std::vector<std::optional<HashedFile>> digests =
        co_await hashStamped(std::move(paths), std::move(stamps));
    std::map<std::string, std::string> assets;
    std::map<std::string, fs::path> resolved;
    for (std::size_t i = 0; i < read.candidates.size(); ++i) {
        // A file that was there but could not be hashed is left out of the assets, the revision
        // and the snapshot alike.
        if (!digests[i]) continue;
        const ResolvedAsset& candidate = read.candidates[i];
        manifest.assets.push_back({candidate.reference, digests[i]->size, digests[i]->sha256});
        assets[candidate.reference] = digests[i]->sha256;
        resolved[candidate.reference] = candidate.file;
    }

    manifest.theme = chosenTheme(deck, read.themes);
    // Covers the text, the theme, the digests of the assets and the names referenced, so a change
    // to any of these can give another revision without a renderer.
    const std::string baseRevision = PresentationDeck::revision(
        manifest.text, manifest.theme.hash(), assets, deck.assetReferences());

    Drawn drawn = co_await render(deck, read.folder, manifest.theme, assets, rank, deadline);
    described.complete = drawn.complete;
    if (drawn.rendered.empty()) {
        manifest.revision = baseRevision;
    } else {
        // Drawn output is made part of the revision as key and digest, in the order render
        // answers. The same deck drawn differently is therefore another revision, while a deck
        // without output keeps the base revision as it is.
        std::vector<std::string> parts = {baseRevision};
        for (const PresentationManifest::Rendered& output : drawn.rendered)
            parts.push_back(output.key + "=" + output.sha256);
        manifest.revision = nulJoinedDigest(parts);
        manifest.rendered = std::move(drawn.rendered);
    }
    manifest.issues = deck.validate(manifest.theme, assets);
    for (PresentationIssue& issue : manifest.theme.issues())
        manifest.issues.push_back(std::move(issue));
    for (PresentationIssue& issue : drawn.issues)
        manifest.issues.push_back(std::move(issue));

    // Data files and stored copies are read where the references resolved, checked again inside
    // the deck folder, so a link swapped in meanwhile pulls in no outside file.
    const fs::path root = read.root;
    const fs::path snapshots = folder_ / "Snapshots";
    // A manifest whose drawings are still under way is no revision to keep.
    const bool complete = drawn.complete;
    // Copies: the call may outlive a cancelled build.
    std::function<std::vector<PresentationIssue>()> validateAndStore = [manifest, deck, resolved,
                                                                        root, snapshots, complete] {
        std::vector<PresentationIssue> issues =
            deck.validateData([&](const std::string& name) -> std::optional<Bytes> {
                auto found = resolved.find(name);
                if (found == resolved.end()) return std::nullopt;
                // The resolved path must still resolve to itself; a different answer or none means
                // something on the way was replaced, and the data file counts as missing.
                if (insideRoot(found->second, root) != found->second) return std::nullopt;
                try {
                    return files::readFileBounded(found->second, maximumDataBytes);
                } catch (const files::FileError&) {
                    return std::nullopt;
                }
            });
        if (complete) storeSnapshot(manifest, resolved, root, snapshots);
        return issues;
    };
    // Its data files are read one at a time: the largest is what the check holds at once.
    std::size_t dataBytes = 0;
    const std::set<std::string> dataFiles = deck.dataFiles();
    for (const PresentationManifest::Asset& asset : manifest.assets) {
        if (dataFiles.contains(asset.path))
            dataBytes = std::max(dataBytes, static_cast<std::size_t>(asset.size));
    }
    // Waits before Held is made, so if the wait ends in an exception no bytes are given back that
    // were not granted.
    if (dataBytes > 0) co_await holdData(dataBytes, rank.awaited());
    // Let go however the check ends, on the strand, where the coroutine unwinds.
    struct Held {
        PresentationLibrary& library;
        std::size_t bytes;
        ~Held() {
            if (bytes > 0) library.releaseData(bytes);
        }
    } held{*this, dataBytes};
    for (PresentationIssue& issue : co_await awaitOnPool(pool_, validateAndStore))
        manifest.issues.push_back(std::move(issue));
    co_return described;
}

// Stores the texts and files of one revision so that snapshot() can give them back later. Any
// mismatch on the way returns before the revision's file is written; copies stored by then stay
// under their digests and are reused by the next attempt.
void PresentationLibrary::storeSnapshot(const PresentationManifest& manifest,
                                        const std::map<std::string, fs::path>& resolved,
                                        const fs::path& root, const fs::path& snapshots) {
    try {
        // Each revision is stored once; its file is written last, so a stop is retried.
        if (files::exists(snapshots / (manifest.revision + ".json"))) return;
        privateDirectory(snapshots);
        privateDirectory(snapshots / "assets");
        std::map<std::string, std::string> names;
        for (const PresentationManifest::Asset& asset : manifest.assets) {
            // describe fills the manifest's assets and `resolved` together, so each asset's path
            // is found here.
            const fs::path& from = resolved.at(asset.path);
            if (insideRoot(from, root) != from) return;
            if (!storeCopy(from, snapshots / "assets", asset.sha256)) return;
            names[asset.path] = asset.sha256;
        }
        if (manifest.rendered) {
            for (const PresentationManifest::Rendered& output : *manifest.rendered) {
                // Rendered files are the renderer's own and need not lie in the deck folder, so
                // they are not tested against its root; storeCopy still checks their content.
                if (!storeCopy(output.file, snapshots / "assets", output.sha256)) return;
                names[output.key] = output.sha256;
            }
        }
        const StoredSnapshot stored{manifest.text, manifest.theme, std::move(names)};
        writePrivate(asBytes(json::encode(stored, libraryEncodeOptions)),
                     snapshots / (manifest.revision + ".json"));
    } catch (const std::exception&) {
        // Silent: the manifest is answered all the same.
    }
}

// Has the deck's drawings and vector pictures drawn and answers their outputs and issues in the
// order asked. Without a deadline it waits for them all; with one it answers what is ready by
// then, reports the rest as pending and marks the result incomplete, while the unfinished ones go
// on.
asio::awaitable<PresentationLibrary::Drawn> PresentationLibrary::render(
    const PresentationDeck& deck, const fs::path& folder, const PresentationTheme& theme,
    const std::map<std::string, std::string>& assets, PresentationDrawingRank rank,
    std::optional<MonotonicTime> deadline) {
    Drawn drawn;
    const std::vector<PresentationDrawingEntry> drawings = deck.drawings();
    std::vector<std::string> pictures;
    for (const std::string& picture : deck.vectorPictures()) {
        // A picture without a digest was not found or not readable, so the renderer is not asked
        // for it.
        if (assets.contains(picture)) pictures.push_back(picture);
    }
    if (drawings.empty() && pictures.empty()) co_return drawn;
    auto issue = [](std::string code, std::string message, std::optional<std::string> slide,
                    std::optional<std::int64_t> line) {
        return PresentationIssue{PresentationIssue::Severity::error, std::move(code),
                                 std::move(message), std::move(slide), line};
    };
    if (!renderer_) {
        for (const PresentationDrawingEntry& drawing : drawings) {
            drawn.issues.push_back(issue(
                "diagram-unavailable", localized(sentences::table, sentences::diagramsUnavailable),
                drawing.slideID, drawing.line));
        }
        co_return drawn;
    }

    // What is asked of the renderer, each drawing once: the deck's drawings, then its pictures.
    struct Asked {
        std::string key;
        const PresentationDrawingEntry* drawing = nullptr;  // none for a picture
        std::string source;
        std::optional<PresentationArea> size;
    };
    std::vector<Asked> asked;
    const PresentationAspect aspect = deck.aspect();
    std::set<std::string> handled;
    for (const PresentationDrawingEntry& drawing : drawings) {
        std::string key = drawing.drawing.key();
        // Drawings with the same key are drawn once. The first one's slide decides the size, and
        // an issue is reported at that slide.
        if (!handled.insert(key).second) continue;
        std::optional<PresentationArea> size;
        for (const PresentationSlide& slide : deck.slides) {
            if (slide.id == drawing.slideID) {
                size = theme.blockArea(slide, drawing.slot, aspect);
                break;
            }
        }
        // The pointer leads into `drawings`, which stays unchanged for the whole call. Progress
        // can outlive the call, so it gets a copy of the source instead of this pointer.
        asked.push_back({std::move(key), &drawing, drawing.drawing.source, size});
    }
    for (const std::string& picture : pictures)
        asked.push_back({picture, nullptr, {}, std::nullopt});

    // The drawings run drawingsAtOnce at a time, each started as one before it ends; what they
    // share outlives this call, since they go on after an answer given at the deadline.
    struct Drawing {
        bool picture = false;
        std::string source;  // for a picture, its file
        std::optional<PresentationArea> size;
    };
    // Shared by this call and the completion handlers, which may run after it has answered. The
    // mutex guards `next`, `left` and `results`; the other fields are set before the first drawing
    // starts and are only read from then on.
    struct Progress {
        std::shared_ptr<PresentationRendering> renderer;
        asio::any_io_executor executor;
        PresentationDrawingRank rank;
        fs::path folder;
        std::map<std::string, std::string> colors;
        std::vector<Drawing> drawings;
        std::mutex mutex;
        std::size_t next = 0;
        std::size_t left = 0;
        std::vector<std::optional<PresentationRenderResult>> results;
        Gate<bool> done;

        // Takes the next drawing and spawns it; its completion calls this again. Each of the first
        // calls thus begins a chain with one drawing under way, and a chain ends when none is left
        // to take.
        static void startNext(const std::shared_ptr<Progress>& progress) {
            std::size_t index = 0;
            {
                std::lock_guard lock(progress->mutex);
                if (progress->next == progress->drawings.size()) return;
                index = progress->next++;
            }
            const Drawing& drawing = progress->drawings[index];
            asio::awaitable<PresentationRenderResult> drawn =
                drawing.picture ? progress->renderer->renderPicture(
                                      progress->folder / drawing.source, progress->rank)
                                : progress->renderer->renderDrawing(
                                      drawing.source, progress->folder, progress->colors,
                                      drawing.size, progress->rank);
            asio::co_spawn(
                progress->executor, std::move(drawn),
                [progress, index](std::exception_ptr failure, PresentationRenderResult result) {
                    bool last = false;
                    {
                        std::lock_guard lock(progress->mutex);
                        // A renderer never throws; a failure is a drawing not made.
                        if (!failure) progress->results[index] = std::move(result);
                        // An empty result, not none: none would be read as still under way, while
                        // an empty one is reported as not drawn.
                        if (failure) progress->results[index].emplace();
                        last = --progress->left == 0;
                    }
                    // Completed after the lock is let go, so whoever is woken can take it at once.
                    if (last) progress->done.complete(true);
                    startNext(progress);
                });
        }
    };
    auto progress = std::make_shared<Progress>();
    progress->renderer = renderer_;
    progress->executor = co_await asio::this_coro::executor;
    progress->rank = rank;
    progress->folder = folder;
    progress->colors = theme.diagramColors();
    for (const Asked& one : asked)
        progress->drawings.push_back(one.drawing ? Drawing{false, one.source, one.size}
                                                 : Drawing{true, one.key, std::nullopt});
    // Set before anything starts, as a completion lowers `left` and writes to `results`. `asked`
    // is not empty here because of the early return above, so some last drawing does complete the
    // gate.
    progress->left = asked.size();
    progress->results.resize(asked.size());
    for (std::size_t i = 0; i < std::min(drawingsAtOnce, asked.size()); ++i)
        Progress::startNext(progress);
    const Gate<bool> done = progress->done;
    if (!deadline) {
        co_await awaitGate(done);
    } else {
        const auto left = *deadline - clock().monotonicNow();
        try {
            // When reading and hashing have used up the time, nothing is waited for and the
            // drawings finished so far are taken as they are.
            if (left > std::chrono::nanoseconds::zero())
                co_await withTimeout(awaitGate(done), left);
        } catch (const std::system_error& error) {
            // Running out of time is an expected end of this wait; any other error is passed on.
            if (!isTimeout(error)) throw;
        }
    }

    // Every answer in, in order, or the drawing named as pending; then the PDFs are hashed
    // together, and each answer gives its output or its issues in the same order.
    struct Answer {
        std::string key;
        PresentationRenderResult result;
        const PresentationDrawingEntry* drawing = nullptr;  // none for a picture
    };
    std::vector<Answer> answers;
    {
        // After a deadline the remaining drawings still write their results, so they are read
        // under the lock, and copied because Progress stays in use.
        std::lock_guard lock(progress->mutex);
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (progress->results[i]) {
                answers.push_back({asked[i].key, *progress->results[i], asked[i].drawing});
                continue;
            }
            drawn.complete = false;
            std::optional<std::string> slideID;
            std::optional<std::int64_t> line;
            std::string message;
            if (asked[i].drawing) {
                slideID = asked[i].drawing->slideID;
                line = asked[i].drawing->line;
                message = sentences::diagramStillDrawing;
            } else {
                // A picture carries no slide of its own, so the issue is placed at the first slide
                // that refers to it.
                for (const PresentationSlide& slide : deck.slides) {
                    const std::vector<std::string> references = slide.assetReferences();
                    if (std::find(references.begin(), references.end(), asked[i].key) !=
                        references.end()) {
                        slideID = slide.id;
                        line = slide.line;
                        break;
                    }
                }
                message = sentences::pictureStillDrawing(asked[i].key);
            }
            // A warning, not an error: the deck may be sound, and a later manifest can bring the
            // drawing.
            drawn.issues.push_back({PresentationIssue::Severity::warning,
                                    std::string(pendingDrawingCode), std::move(message), slideID,
                                    line});
        }
    }
    // Nobody waits for what is left any longer: it goes on behind the requests.
    if (!drawn.complete) {
        rank.set(false);
        renderer_->ranksChanged();
    }

    std::vector<fs::path> pdfs;
    for (const Answer& answer : answers) {
        // Must pick the same answers as the loop below when it reads `digests`. A drawing with
        // problems is left out even if it has a PDF; a picture with problems is kept.
        const bool drawingWithProblems = answer.drawing && !answer.result.problems.empty();
        if (answer.result.pdf && !drawingWithProblems) pdfs.push_back(*answer.result.pdf);
    }
    std::vector<std::optional<HashedFile>> digests = co_await hash(std::move(pdfs));
    std::size_t next = 0;
    for (const Answer& answer : answers) {
        const PresentationDrawingEntry* drawing = answer.drawing;
        if (drawing && !answer.result.problems.empty()) {
            for (const PresentationRenderResult::Problem& problem : answer.result.problems) {
                const std::int64_t line =
                    problem.line >= 1 ? drawing->line + problem.line - 1 : drawing->line;
                drawn.issues.push_back(
                    issue("diagram",
                          localized(sentences::table, sentences::diagramProblem, problem.message),
                          drawing->slideID, line));
            }
            continue;
        }
        std::optional<HashedFile> digest;
        // `next` moves on for each PDF that was handed to hash, whether or not it could be read.
        // For a PDF, a drawing with problems and another PDF, the digests are two, and the third
        // answer takes digests[1].
        if (answer.result.pdf) digest = digests[next++];
        if (digest) {
            drawn.rendered.push_back({answer.key, answer.result.pdf->string(), digest->size,
                                      digest->sha256, answer.result.smallestText});
            continue;
        }
        // Reached when there was no problem to name but also no PDF, or one that could not be
        // hashed.
        if (drawing) {
            drawn.issues.push_back(issue("diagram",
                                         localized(sentences::table, sentences::diagramNotDrawn),
                                         drawing->slideID, drawing->line));
            continue;
        }
        // Only a picture comes this far. Its issue names the first problem the renderer gave, or
        // just that it was not drawn when there is none.
        std::string message =
            answer.result.problems.empty()
                ? sentences::pictureNotDrawn(answer.key)
                : sentences::pictureProblem(answer.key, answer.result.problems.front().message);
        std::optional<std::string> slideID;
        std::optional<std::int64_t> line;
        for (const PresentationSlide& slide : deck.slides) {
            const std::vector<std::string> references = slide.assetReferences();
            if (std::find(references.begin(), references.end(), answer.key) != references.end()) {
                slideID = slide.id;
                line = slide.line;
                break;
            }
        }
        drawn.issues.push_back(issue("svg", std::move(message), slideID, line));
    }
    co_return drawn;
}

}  // namespace corvane::core
