#include "corvane/service/clipboard_uploads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/confined_folder.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/upload_records.hpp"

namespace corvane::service {

namespace {

namespace fs = std::filesystem;

const log::Logger uploadsLogger("net.halberk.corvane", "uploads");

// How many names a file tries before its save fails: "name", then "name (2)" to this number.
constexpr int maximumNameNumber = 10000;
constexpr std::size_t receivedCopyChunkBytes = 128 * 1024;
constexpr std::chrono::seconds userDirectoryToolLimit{10};
// The largest "user-dirs.dirs" read when looking for the download folder's line.
constexpr std::size_t userDirsReadBytes = 64 * 1024;
// The file name whose hidden temporaries hold a save's copies until each gets its own name.
constexpr std::string_view unfinishedCopyName = "corvane-upload";

constexpr std::string_view copyOperation = "copy a received file";

// A failed open, read, write or flush of a copy, named by its path and errno.
[[noreturn]] void failCopy(int errorNumber, const fs::path& path) {
    throw files::FileError(files::FileErrorKind::io, errorNumber, copyOperation, path);
}

// Gives the copy `temporary` in `folder` the first free name of `name`: the name itself, then
// "name (2)", …; whatever stands at a name, even a dangling link, stays and takes that name.
std::string nameCopy(const files::ConfinedFolder& folder, const std::string& temporary,
                     const std::string& name) {
    for (int number = 1;; ++number) {
        const std::string candidate = number == 1 ? name : numberedName(name, number);
        try {
            folder.renameNoReplace(temporary, candidate);
            return candidate;
        } catch (const files::FileError& error) {
            if (error.kind() != files::FileErrorKind::exists || number == maximumNameNumber) throw;
        }
    }
}

void copyContents(int from, const fs::path& source, int to, const fs::path& target) {
    std::vector<char> buffer(receivedCopyChunkBytes);
    while (true) {
        const ssize_t count = ::read(from, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            failCopy(errno, source);
        }
        if (count == 0) break;
        for (ssize_t written = 0; written < count;) {
            const ssize_t step =
                ::write(to, buffer.data() + written, static_cast<std::size_t>(count - written));
            if (step < 0) {
                if (errno == EINTR) continue;
                failCopy(errno, target);
            }
            written += step;
        }
    }
    if (::fsync(to) != 0) failCopy(errno, target);
}

// Whether the user's "user-dirs.dirs", where xdg-user-dir reads it, has a line setting
// XDG_DOWNLOAD_DIR, as xdg-user-dirs-update writes one.
bool userDirsNameDownloadFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const fs::path config = configHome != nullptr && configHome[0] != '\0'
                                ? fs::path(configHome)
                                : files::homeFolder() / ".config";
    // Read only where the tool reads it: a regular file, links followed as the tool follows them.
    const fs::path path = config / "user-dirs.dirs";
    const files::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    std::optional<Bytes> contents;
    try {
        contents =
            files::readToEndBounded(file.get(), userDirsReadBytes, "read the user folder settings");
    } catch (const files::FileError&) {
        return false;
    }
    if (!contents) return false;
    const std::string_view text = asText(*contents);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.starts_with("XDG_DOWNLOAD_DIR=")) return true;
        start = end + 1;
    }
    return false;
}

// The path without the separators it ends in ("/" stays).
std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    return path;
}

}  // namespace

fs::path downloadFolder() {
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    options.timeout = userDirectoryToolLimit;
    options.maxOutputBytes = maximumDownloadFolderBytes + 1;
    options.errorOutput = process::Stream::null;
    try {
        const process::RunResult result = process::run({"xdg-user-dir", "DOWNLOAD"}, options);
        std::string_view printed = result.output;
        if (printed.ends_with('\n')) printed.remove_suffix(1);
        // Where nothing names a download folder the tool prints the home folder itself, which
        // would put received files straight into it.
        const bool homeByDefault = withoutTrailingSlashes(printed) ==
                                       withoutTrailingSlashes(files::homeFolder().string()) &&
                                   !userDirsNameDownloadFolder();
        if (result.status.succeeded() && !result.outputTruncated && printed.starts_with('/') &&
            printed.size() <= maximumDownloadFolderBytes &&
            printed.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos &&
            !homeByDefault)
            return fs::path(printed);
    } catch (const process::ProcessError&) {
        // Not installed: the usual folder.
    }
    return files::homeFolder() / "Downloads";
}

std::string numberedName(std::string_view name, int number) {
    const std::size_t dot = name.rfind('.');
    const std::string suffix = fmt::format(" ({})", number);
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
    return fmt::format("{}{}{}", name.substr(0, dot), suffix, name.substr(dot));
}

std::vector<fs::path> saveReceivedFiles(const fs::path& folder,
                                        const std::vector<ReceivedFile>& received) {
    files::createFolders(folder);
    const files::ConfinedFolder target(folder);
    // Every file is copied and flushed under a hidden temporary name before any gets its own, so
    // that a crash leaves nothing half-written, nor a part of the upload, under a name a person
    // sees, and the phone's retry finds its names free.
    std::vector<std::string> unnamed;
    std::vector<std::string> named;
    try {
        for (const ReceivedFile& file : received) {
            const files::FileDescriptor source(
                ::open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!source) failCopy(errno, file.source);
            const files::ConfinedFolder::CreatedTemporary copy =
                target.createTemporaryFile(std::string(unfinishedCopyName));
            unnamed.push_back(copy.name);
            copyContents(source.get(), file.source, copy.file.get(), folder / copy.name);
        }
        for (std::size_t index = 0; index < received.size(); ++index) {
            named.push_back(nameCopy(target, unnamed[index], received[index].name));
            unnamed[index].clear();
        }
        if (::fsync(target.descriptor()) != 0) failCopy(errno, folder);
    } catch (...) {
        for (const std::vector<std::string>* names : {&unnamed, &named}) {
            for (const std::string& name : *names) {
                if (name.empty()) continue;
                try {
                    target.removeTree(name);
                } catch (const files::FileError& error) {
                    uploadsLogger.error("an unfinished copy was left: {}", error.what());
                }
            }
        }
        throw;
    }
    std::vector<fs::path> paths;
    for (const std::string& name : named)
        paths.push_back(folder / name);
    return paths;
}

std::size_t removeUnfinishedCopies(const fs::path& folder) {
    return files::removeLeftoverTemporaries(folder / unfinishedCopyName);
}

ClipboardUploads::ClipboardUploads(std::shared_ptr<transport::Server> server)
    : server_(std::move(server)) {
    uploads_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "corvane-uploads");
        removeUnfinishedSaves();
        receiveUploads();
    });
    requests_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "corvane-clipboard");
        refuseClipboardRequests();
    });
}

ClipboardUploads::~ClipboardUploads() {
    stop();
}

void ClipboardUploads::stop() {
    stop_.cancel();
    if (uploads_.joinable()) uploads_.join();
    if (requests_.joinable()) requests_.join();
}

void ClipboardUploads::removeUnfinishedSaves() {
    // Runs before this service's first save, so every such copy is one a crash left.
    try {
        if (const std::size_t removed =
                removeUnfinishedCopies(downloadFolder() / receivedFilesFolderName))
            uploadsLogger.notice("removed {} unfinished copies of phone files", removed);
    } catch (const files::FileError& error) {
        uploadsLogger.error("unfinished copies of phone files could not be removed: {}",
                            error.what());
    }
}

void ClipboardUploads::receiveUploads() {
    while (true) {
        transport::FileUploadDelivery delivery;
        try {
            delivery = server_->receiveFileUpload(stop_.context);
        } catch (const transport::ContextEndedError&) {
            return;
        } catch (const std::exception& error) {
            // The upload server has stopped: nothing arrives any more.
            uploadsLogger.info("phone uploads end: {}", error.what());
            return;
        }
        transport::FileUploadResult result;
        std::vector<fs::path> saved;
        if (delivery.manifest.kind != "clipboard") {
            result.error = std::string(uploadKindRefusedSentence);
        } else {
            try {
                std::vector<ReceivedFile> received;
                for (std::size_t index = 0; index < delivery.manifest.files.size(); ++index)
                    received.push_back(
                        {delivery.manifest.files[index].name, delivery.paths.at(index)});
                saved = saveReceivedFiles(downloadFolder() / receivedFilesFolderName, received);
                result.accepted = true;
            } catch (const std::exception& error) {
                uploadsLogger.error("a phone's clipboard files could not be saved: {}",
                                    error.what());
                result.error = std::string(clipboardFilesNotSavedSentence);
            }
        }
        try {
            server_->completeFileUpload(delivery.id, result, true);
            if (result.accepted)
                uploadsLogger.notice("saved {} clipboard file(s) from a phone", saved.size());
        } catch (const std::exception& error) {
            // The phone was not told its files arrived and sends them again: the copies go, so
            // that they are not kept twice.
            uploadsLogger.error("a phone's upload could not be answered: {}", error.what());
            for (const fs::path& path : saved) {
                try {
                    files::removeFile(path);
                } catch (const files::FileError& failure) {
                    uploadsLogger.error("a saved copy could not be removed: {}", failure.what());
                }
            }
        }
    }
}

void ClipboardUploads::refuseClipboardRequests() {
    while (std::optional<transport::ClipboardRequest> request =
               server_->receiveClipboardRequest(stop_.context)) {
        if (request->update) request->update->clear();
        try {
            server_->completeClipboardRequest(request->requestID, false, std::nullopt, "");
        } catch (const std::exception& error) {
            uploadsLogger.info("a clipboard request could not be refused: {}", error.what());
        }
    }
}

}  // namespace corvane::service
