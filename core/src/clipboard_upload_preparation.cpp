/*
 * Turns clipboard items or source files into one upload body in a folder of its own under the
 * root. Items are first written to a temporary staging folder and then take the same path as
 * sources: checked, moved or copied in, made private, packed into the body and deleted. The public
 * methods hand this work to the actor's strand. Until an upload is complete, a guard removes its
 * folder on any exception; afterwards the folder lasts until the caller passes the upload to
 * discard.
 */
#include "corvane/core/clipboard_upload_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cerrno>
#include <system_error>

#include "corvane/core/clipboard_upload_policy.hpp"
#include "corvane/core/recording_files.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/uuid.hpp"
#include "file_copy.hpp"

namespace corvane::core {

namespace {

namespace fs = std::filesystem;
using files::FileDescriptor;
using files::FileError;
using files::FileErrorKind;

[[noreturn]] void failClipboardStaging() {
    throw RecordingFiles::Failure(RecordingFiles::Failure::Case::invalid);
}

// Removes a folder with everything in it when it goes out of scope, unless kept.
struct ClipboardFolderRemoval {
    fs::path folder;
    bool keep = false;
    ~ClipboardFolderRemoval() {
        if (keep) return;
        // The error_code form keeps a failed removal from throwing out of a destructor, which
        // during unwinding would end the program.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Sets a staged file to 0600 through a descriptor that refuses a symbolic link, so that a source
// swapped for a link just before it was moved never has the link's target changed.
void makeStagedClipboardFilePrivate(const fs::path& file) {
    const FileDescriptor staged(
        ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!staged) {
        // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, which is reported as an
        // invalid source rather than as an input or output error.
        if (errno == ELOOP) failClipboardStaging();
        throw FileError(FileErrorKind::io, errno, "open", file);
    }
    struct stat status {};
    // The type check and the mode change use one descriptor, so both apply to the same file even
    // if the path is pointed elsewhere in between.
    if (::fstat(staged.get(), &status) != 0)
        throw FileError(FileErrorKind::io, errno, "read the attributes of", file);
    if (!S_ISREG(status.st_mode)) failClipboardStaging();
    if (::fchmod(staged.get(), files::privateFileMode) != 0)
        throw FileError(FileErrorKind::io, errno, "set the mode of", file);
}

// Removes `directory` when it lies directly inside `root` and is named by a UUID.
void removeClipboardUploadFolder(const fs::path& root, const fs::path& directory) {
    std::error_code error;
    // Both sides are resolved before they are compared, so that links or ".." in either path do
    // not matter. A folder that fails a test is left alone without an error.
    const fs::path parent = fs::weakly_canonical(directory.parent_path(), error);
    if (error) return;
    const fs::path canonicalRoot = fs::weakly_canonical(root, error);
    if (error || parent != canonicalRoot) return;
    if (!Uuid::parse(directory.filename().string())) return;
    // Errors are dropped, and a folder already gone is no error, so discarding twice does no harm.
    fs::remove_all(directory, error);
}

// Takes the sources over into a new upload folder and builds its body.
PreparedClipboardUpload stageClipboardSources(const fs::path& root,
                                              const std::vector<UploadSource>& sources,
                                              const asio::cancellation_state& state) {
    if (sources.empty() ||
        sources.size() > static_cast<std::size_t>(ClipboardUploadPolicy::maximumFileCount))
        failClipboardStaging();
    std::int64_t total = 0;
    for (const UploadSource& source : sources) {
        struct stat status {};
        // lstat looks at the link itself, so a symbolic link fails the regular file check instead
        // of being followed.
        if (::lstat(source.url.c_str(), &status) != 0)
            throw FileError(errno == ENOENT ? FileErrorKind::notFound : FileErrorKind::io, errno,
                            "read the attributes of", source.url);
        if (!S_ISREG(status.st_mode)) failClipboardStaging();
        // Compares with the remaining room instead of adding first, so the sum cannot overflow.
        // With a limit of 100 and 60 counted, a file of 50 is refused because 50 is more than 40.
        // The total never passes the limit, so the room is never negative.
        if (status.st_size > ClipboardUploadPolicy::maximumBytes - total) failClipboardStaging();
        total += status.st_size;
    }
    // Folders are made only after every source has passed, so a refused list leaves nothing
    // behind.
    RecordingFiles::prepareDirectory(root, true);
    const std::string id = Uuid::random().text();
    const fs::path folder = root / id;
    RecordingFiles::prepareDirectory(folder, false);
    // From here until keep is set, any exception removes the folder with all that was put into it.
    ClipboardFolderRemoval removeUpload{folder};

    // Names compare by canonical equivalence, as the body's own check does.
    unicode::CanonicalSet used;
    std::vector<UploadSource> staged;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Cancellation is looked at once per file, before that file is taken over.
        if (state.cancelled() != asio::cancellation_type::none)
            throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
        std::string name = sources[i].name;
        // A repeated name gets its position in front: a second "a.png" at index 1 becomes
        // "2-a.png". It is cleaned again because the prefix can push it past the length limit.
        if (used.contains(name))
            name = ClipboardUploadPolicy::uploadName(std::to_string(i + 1) + "-" + name);
        used.insert(name);
        if (!UploadFile::validName(name)) failClipboardStaging();
        // The file on disk is named by index, so the upload name has no influence on the path.
        const fs::path file = folder / ("source-" + std::to_string(i));
        try {
            // A move can fail where a copy still works, for instance between file systems. Errors
            // of the copy itself go to the caller.
            files::moveNoReplace(sources[i].url, file);
        } catch (const FileError&) {
            copyFileNoReplace(sources[i].url, file);
        }
        makeStagedClipboardFilePrivate(file);
        staged.push_back({std::move(name), file});
    }
    PreparedClipboardUpload prepared;
    prepared.directory = folder;
    prepared.body = folder / "upload.gz";
    prepared.manifest =
        FileUploadManifest::prepare(id, "clipboard", staged, std::nullopt, prepared.body);
    // The staged files may go only now, since the body is built from them; afterwards the folder
    // no longer holds the contents twice.
    for (const UploadSource& file : staged) {
        if (::unlink(file.url.c_str()) != 0)
            throw FileError(FileErrorKind::io, errno, "remove", file.url);
    }
    // Set as the last step, so that a failed unlink still removes the whole folder.
    removeUpload.keep = true;
    return prepared;
}

// Writes the items into a staging folder, removed at the end, and stages them as files.
PreparedClipboardUpload stageClipboardItems(const fs::path& root,
                                            const std::vector<ClipboardUploadItem>& items,
                                            const asio::cancellation_state& state) {
    if (items.empty() ||
        items.size() > static_cast<std::size_t>(ClipboardUploadPolicy::maximumFileCount))
        failClipboardStaging();
    RecordingFiles::prepareDirectory(root, true);
    // The prefix keeps this name from parsing as a UUID, so discard does not accept a staging
    // folder; its own guard removes it.
    const fs::path staging = root / ("staging-" + Uuid::random().text());
    RecordingFiles::prepareDirectory(staging, false);
    ClipboardFolderRemoval removeStaging{staging};
    std::vector<UploadSource> sources;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const fs::path file = staging / ("item-" + std::to_string(i));
        files::writeFileAtomically(file, items[i].data);
        sources.push_back({items[i].name, file});
    }
    // The staging folder outlives this call, as its guard runs only after the sources were taken
    // over or the call threw.
    return stageClipboardSources(root, sources, state);
}

}  // namespace

ClipboardUploadPreparation::ClipboardUploadPreparation(const asio::any_io_executor& executor,
                                                       fs::path root)
    : Actor(executor), root_(std::move(root)) {}

asio::awaitable<PreparedClipboardUpload> ClipboardUploadPreparation::prepare(
    std::vector<ClipboardUploadItem> items) {
    // The items are moved into the coroutine's own parameter, so they stay alive until the strand
    // gets to them.
    return onStrand(prepareItemsOnStrand(std::move(items)));
}

asio::awaitable<PreparedClipboardUpload> ClipboardUploadPreparation::prepare(
    std::vector<UploadSource> sources) {
    return onStrand(prepareSourcesOnStrand(std::move(sources)));
}

asio::awaitable<void> ClipboardUploadPreparation::discard(PreparedClipboardUpload upload) {
    return onStrand(discardOnStrand(std::move(upload)));
}

asio::awaitable<PreparedClipboardUpload> ClipboardUploadPreparation::prepareItemsOnStrand(
    std::vector<ClipboardUploadItem> items) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return stageClipboardItems(root_, items, state);
}

asio::awaitable<PreparedClipboardUpload> ClipboardUploadPreparation::prepareSourcesOnStrand(
    std::vector<UploadSource> sources) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return stageClipboardSources(root_, sources, state);
}

asio::awaitable<void> ClipboardUploadPreparation::discardOnStrand(PreparedClipboardUpload upload) {
    removeClipboardUploadFolder(root_, upload.directory);
    co_return;
}

}  // namespace corvane::core
