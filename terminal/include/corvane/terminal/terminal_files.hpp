// The terminal service's files: private folders and atomically replaced private files, read
// back within a size limit, holding JSON records such as each terminal's "session.json".
//
// A symbolic link, a file where a folder belongs, anything but a regular file where a file
// belongs, and a file over the reader's limit are refused with TerminalFailure::storage; other
// system errors pass on as files::FileError, and records that do not decode as json::DecodeError.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/socket_folders.hpp"
#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {

struct TerminalFiles {
    TerminalFiles() = delete;

    // Read limits of the terminal service's own files, in bytes.
    static constexpr std::size_t sessionRecordLimit = 32 * 1024 * 1024;   // "session.json"
    static constexpr std::size_t receiptsLimit = 32 * 1024 * 1024;        // "receipts.json"
    static constexpr std::size_t receiptsJournalLimit = 4 * 1024 * 1024;  // its journal
    static constexpr std::size_t helperLaunchLimit = 4096;                // "helper.json"
    static constexpr std::size_t serverFlagLimit = 16;                    // the two flag files
    static constexpr std::size_t conversationLimit = 4096;                // "conversation.json"
    static constexpr std::size_t monitoredConversationLimit = 1024;       // re-read by the monitor
    static constexpr std::size_t agentEventLimit = 4096;                  // "agent-event.json"
    static constexpr std::size_t agentReplyLimit = 4096;                  // "agent-reply-*.json"
    static constexpr std::size_t socketFolderLimit = 4096;                // its socket folder
    // A Unix socket address holds 104 bytes with its terminating zero on some systems; paths stay
    // within that everywhere, although Linux holds 108.
    static constexpr std::size_t maximumSocketPathBytes = files::maximumSocketPathBytes;
    // The folder a terminal's dedicated server listens in when that lies outside the terminal's
    // own folder: a JSON text, written before its first server starts and kept from then on.
    static constexpr std::string_view socketFolderFile = "tmux-socket-folder.json";
    // A socket path that fits in no folder, runtime or shared.
    static constexpr std::string_view socketPathTooLong = terminal::socketPathTooLong;

    // The terminals root: the product's data folder, then "Terminals" (not created here).
    static std::filesystem::path hostRoot();
    // The preferred folder of short socket paths: the Corvane folder of the user's runtime folder
    // by the service's own rule (files::userRuntimeFolder) when there is one, else the shared
    // socket folder "/tmp/corvane-tmux-" and the real user id (not created here).
    static std::filesystem::path shortSocketDirectory();
    // Every folder the terminals under `root` may have a short socket in: the preferred one and
    // each one a terminal recorded (readable records only), each once.
    static std::vector<std::filesystem::path> shortSocketDirectories(
        const std::filesystem::path& root);
    // The socket of a terminal's tmux server, chosen by its "dedicated-tmux.json" and
    // "short-tmux.json" flags (a missing flag is false); with both, shortTmuxSocketPath's, but
    // a recorded folder is not created. Throws TerminalFailure::invalid for an id that is not a
    // canonical upper-case UUID and TerminalFailure::storage for a path over
    // maximumSocketPathBytes, a folder record that is not a usable folder, or the short flag
    // without the dedicated one.
    static std::string tmuxSocketPath(std::string_view id, const std::filesystem::path& root);
    // The socket of the terminal's next dedicated server in a short socket folder: in the folder
    // recorded in its socketFolderFile when it has one, else in the folder chosen now (the
    // preferred one when the path fits, else the shared one; files::socketFolder). The folder is
    // created private when missing and must be one no other user can change
    // (files::trustSocketFolder); the shared one is trusted only as a real folder of this user
    // with mode 0700. A folder refused throws TerminalFailure::command with a sentence naming it
    // and what is wrong with it, and logs it. A path that fits no folder throws
    // TerminalFailure::command with socketPathTooLong, and the log names the path and its length.
    static std::string shortTmuxSocketPath(std::string_view id, const std::filesystem::path& root);
    // Records in the terminal's folder that its dedicated server listens at `socket` in a short
    // socket folder: the folder, then the two flags.
    static void recordShortTmuxServer(const std::filesystem::path& folder,
                                      const std::string& socket);
    // The same record, put in place by the batch's commit.
    static void recordShortTmuxServer(const std::filesystem::path& folder,
                                      const std::string& socket, files::AtomicWriteBatch& batch);
    // The Boolean of a server flag file ("dedicated-tmux.json", "short-tmux.json"); a missing file
    // is false, any other failure passes on.
    static bool serverFlag(const std::filesystem::path& file);

    // Creates the folder and its parents with mode 0700 and requires a real folder of mode 0700.
    static void directory(const std::filesystem::path& folder);
    // As directory, leaving the syncs of the folders it makes to the batch's commit.
    static void directory(const std::filesystem::path& folder, files::AtomicWriteBatch& batch);
    // For a folder that lies in a folder every user may write to: files::trustSharedFolder, with
    // anything but a private real folder of the effective user refused as
    // TerminalFailure::command, whose sentence names the folder and its owner (also logged), and
    // left as it is.
    static void trustedSharedFolder(const std::filesystem::path& folder);
    // Replaces the file atomically with mode 0600, creating its folder first. A dangling
    // symbolic link in its place counts as absent and is replaced; any other link is refused.
    static void writeData(ByteView data, const std::filesystem::path& file);
    // As writeData, the file put in place by the batch's commit, beside the batch's others.
    static void writeData(ByteView data, const std::filesystem::path& file,
                          files::AtomicWriteBatch& batch);
    // writeData for contents written in pieces: the folder made and the target checked as
    // writeData does, then the file's new contents go into the writer, and commit() puts them in
    // place.
    static files::AtomicFileWriter replacingWriter(const std::filesystem::path& file,
                                                   files::FileSync sync = files::FileSync::now);
    // As writeData, for a file written on the path of a reply: the new contents are in place for
    // every reader (and outlive a crash of this process) when it returns, and reach the disk in
    // a batch on a thread of their own, so a burst of writes costs one sync of each file.
    static void writeDataSyncingLater(ByteView data, const std::filesystem::path& file);
    // Waits until every file written by writeDataSyncingLater before this call is on the disk.
    static void awaitLaterSyncs();
    static Bytes readData(const std::filesystem::path& file, std::size_t limit);
    // Opens a file of the service's own for writing with `flags` added (O_CREAT, O_APPEND, ...):
    // a link or anything but a regular file in its place throws TerminalFailure::storage, and
    // nothing waits on a FIFO put there.
    static files::FileDescriptor openForWriting(const std::filesystem::path& file, int flags);

    template <class T>
    static T read(const std::filesystem::path& file, std::size_t limit) {
        Bytes data = readData(file, limit);
        return json::decode<T>(asText(data));
    }

    template <class T>
    static void write(const T& value, const std::filesystem::path& file) {
        writeData(asBytes(json::encode(value)), file);
    }
    template <class T>
    static void write(const T& value, const std::filesystem::path& file,
                      files::AtomicWriteBatch& batch) {
        writeData(asBytes(json::encode(value)), file, batch);
    }
    template <class T>
    static void writeSyncingLater(const T& value, const std::filesystem::path& file) {
        writeDataSyncingLater(asBytes(json::encode(value)), file);
    }
};

}  // namespace corvane::terminal
