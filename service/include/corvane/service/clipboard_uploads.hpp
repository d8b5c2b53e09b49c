// What the service does with the clipboards phones share: each clipboard upload's files are copied
// into the user's download folder under "Corvane", never over anything already there, and every
// clipboard text request (a fetch of this computer's clipboard, or the phone's text pushed to it)
// is refused, since this computer shares no clipboard text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/platform/context.hpp"

namespace corvane::transport {
class Server;
}

namespace corvane::service {

// The folder inside the download folder that received files go to.
inline constexpr std::string_view receivedFilesFolderName = "Corvane";
// The longest download folder path taken from `xdg-user-dir`, in bytes.
inline constexpr std::size_t maximumDownloadFolderBytes = 4096;

// The user's download folder: what `xdg-user-dir DOWNLOAD` prints (the user's "user-dirs.dirs"
// or XDG_DOWNLOAD_DIR) when that tool runs and prints one absolute path of at most 4096 bytes,
// else ~/Downloads. The home folder itself, which the tool prints when neither names one, counts
// as none unless "user-dirs.dirs" names it.
std::filesystem::path downloadFolder();

// `name` with " (number)" before its extension: "a.txt" → "a (2).txt", ".profile" →
// ".profile (2)", "notes" → "notes (2)".
std::string numberedName(std::string_view name, int number);

struct ReceivedFile {
    std::string name;              // the name the phone gave it (a valid upload name)
    std::filesystem::path source;  // where the upload server unpacked it
};

// Copies each file into `folder` (created with its parents when missing; neither it nor anything
// below it reached through a symbolic link) as a new file under its name, or the first of
// "name (2)", "name (3)", … that nothing (not even a link) stands at. All copies are written and
// flushed to disk under hidden temporary names first and only then moved to their names, never
// replacing anything, so a crash leaves no part of the upload under a name a person sees.
// Returns the paths written, in order. Throws files::FileError, having removed every file it
// created.
std::vector<std::filesystem::path> saveReceivedFiles(const std::filesystem::path& folder,
                                                     const std::vector<ReceivedFile>& files);

// Removes the hidden copies that saveReceivedFiles into `folder`, cut short by a crash, left
// behind, and nothing else; returns how many. Run it while no save into `folder` runs.
std::size_t removeUnfinishedCopies(const std::filesystem::path& folder);

// The two loops on a host, each on a thread of its own from construction to stop(): the
// upload loop first removes the unfinished copies a crash left in downloadFolder()/"Corvane",
// then takes each verified upload and answers it (the clipboard's files saved there and
// accepted, or refused with the reason), and the clipboard loop refuses every clipboard request
// (not accepted, no code).
class ClipboardUploads {
  public:
    explicit ClipboardUploads(std::shared_ptr<transport::Server> server);
    ~ClipboardUploads();
    ClipboardUploads(const ClipboardUploads&) = delete;
    ClipboardUploads& operator=(const ClipboardUploads&) = delete;

    // Ends both loops (an upload being saved is answered first) and waits for their threads.
    // Safe to call more than once.
    void stop();

  private:
    void removeUnfinishedSaves();
    void receiveUploads();
    void refuseClipboardRequests();

    std::shared_ptr<transport::Server> server_;
    ContextAndCancel stop_ = withCancel(Context::background());
    std::thread uploads_;
    std::thread requests_;
};

}  // namespace corvane::service
