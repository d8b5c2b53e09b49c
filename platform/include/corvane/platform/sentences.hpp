// Every sentence this library shows a person or an agent's model, in this computer's words.
// Record keys, wire values and error codes are not here; neither are the texts of failures that
// callers tell apart by their kind and say in their own words (frames of the local socket,
// decoding JSON and property lists), nor the operations callers name in a file error ("read the
// attributes of"), which stay beside the code that does them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::platform::sentences {

// Files: a file operation that failed, and why. `reason` is one of the reasons below or the
// system's words for an error number.
std::string fileOperationFailed(std::string_view operation, std::string_view path,
                                std::string_view reason);
inline constexpr std::string_view fileNotFound = "it does not exist";
inline constexpr std::string_view fileExists = "something already exists there";
inline constexpr std::string_view fileIsSymbolicLink = "it is a symbolic link";
inline constexpr std::string_view fileTooLarge = "it is larger than allowed";
inline constexpr std::string_view fileNotRegular = "it is not a regular file";
inline constexpr std::string_view fileNotFolder = "it is not a folder";
inline constexpr std::string_view filePathNotAcceptable = "the path is not acceptable";
inline constexpr std::string_view fileForeignOwner = "it belongs to another user";

// Child processes: a step of starting or watching one that failed, with the system's reason.
std::string processStepFailed(std::string_view step, std::string_view reason);

// Socket folders: why a folder for the local sockets is not used.
inline constexpr std::string_view socketFolderRefusal =
    "Corvane keeps its sockets only in a folder that no other user can change.";
std::string socketFolderForeignOwner(std::string_view folder, std::string_view owner);
std::string socketFolderWritableByOthers(std::string_view folder, std::string_view owner);
std::string sharedSocketFolderForeignOwner(std::string_view folder, std::string_view owner);
std::string sharedSocketFolderNotPrivate(std::string_view folder, unsigned mode);
// A socket path too long for an address, and `reason` why the shared folder does not serve.
std::string socketPathTooLongFor(std::string_view path, std::size_t bytes, std::string_view reason);
std::string sharedSocketPathTooLong(std::string_view sharedFolder);
std::string sharedSocketFolderUnusable(std::string_view why);

// The local socket: why a request or a listener cannot use its path.
std::string socketPathTooLong(std::string_view path);
inline constexpr std::string_view nothingAnswers = "Nothing answers on the control socket.";
inline constexpr std::string_view peerNotAccepted =
    "The program on the control socket is not an accepted one.";
std::string socketPathUnexaminable(std::string_view path);
std::string socketPathTakenByOther(std::string_view path);
std::string socketAlreadyServed(std::string_view path);
std::string socketUnprobeable(std::string_view path);
inline constexpr std::string_view socketModeNotSet = "The socket's mode cannot be set.";

// The background service: why it could not be turned on, off or started (C strings, as the
// error type takes them).
inline constexpr const char* serviceCannotRegister =
    "The background service could not be turned on.";
inline constexpr const char* serviceCannotUnregister =
    "The background service could not be turned off.";
inline constexpr const char* serviceMissingUnit =
    "This copy of Corvane is missing its background service's unit file.";
inline constexpr const char* serviceCannotStart = "The background service could not be started.";
inline constexpr const char* serviceControlCharacter =
    "A folder or program path of the background service contains a control character.";

}  // namespace corvane::platform::sentences
