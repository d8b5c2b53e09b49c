/*
 * Builds the English messages for failed file, process and socket steps, putting the caller's
 * words into fixed sentences. Most are complete alone; a few return or take a clause, so wording
 * and punctuation have to agree between them.
 */
#include "corvane/platform/sentences.hpp"

#include <fmt/core.h>

namespace corvane::platform::sentences {

// "open", "/a" and "No such file" give "Could not open /a: No such file.", so the operation is a
// bare verb and the reason carries no full stop.
std::string fileOperationFailed(std::string_view operation, std::string_view path,
                                std::string_view reason) {
    return fmt::format("Could not {} {}: {}.", operation, path, reason);
}

std::string processStepFailed(std::string_view step, std::string_view reason) {
    return fmt::format("Could not {}: {}.", step, reason);
}

// socketFolderRefusal ends the message, and no full stop is added after it here.
std::string socketFolderForeignOwner(std::string_view folder, std::string_view owner) {
    return fmt::format("The folder {} belongs to {}, not to this user: {}", folder, owner,
                       socketFolderRefusal);
}

std::string socketFolderWritableByOthers(std::string_view folder, std::string_view owner) {
    return fmt::format("Other users can write to the folder {} (owned by {}): {}", folder, owner,
                       socketFolderRefusal);
}

std::string sharedSocketFolderForeignOwner(std::string_view folder, std::string_view owner) {
    return fmt::format("The shared socket folder {} belongs to {}, not to this user.", folder,
                       owner);
}

// The mode prints in octal with at least four digits: 0755 stays "0755". File type bits would
// print too, so a folder's raw 040755 would show as "40755".
std::string sharedSocketFolderNotPrivate(std::string_view folder, unsigned mode) {
    return fmt::format(
        "The shared socket folder {} has mode {:04o}: others can use it, so it is not this "
        "user's alone.",
        folder, mode);
}

// The reason finishes the sentence after "and" and brings its own full stop, for example "so is
// its path in /run/x.".
std::string socketPathTooLongFor(std::string_view path, std::size_t bytes,
                                 std::string_view reason) {
    return fmt::format("The socket path {} ({} bytes) is too long for a socket address, and {}",
                       path, bytes, reason);
}

std::string sharedSocketPathTooLong(std::string_view sharedFolder) {
    return "so is its path in " + std::string(sharedFolder) + ".";
}

// Starts in lower case to follow "and"; the text passed in has to supply the full stop.
std::string sharedSocketFolderUnusable(std::string_view why) {
    return "the shared socket folder cannot take it either: " + std::string(why);
}

std::string socketPathTooLong(std::string_view path) {
    return fmt::format("The socket path {} is too long for a socket address.", path);
}

std::string socketPathUnexaminable(std::string_view path) {
    return fmt::format("The socket path {} cannot be examined.", path);
}

std::string socketPathTakenByOther(std::string_view path) {
    return fmt::format("Something other than this user's socket is at {}.", path);
}

std::string socketAlreadyServed(std::string_view path) {
    return fmt::format("Another service already listens on {}.", path);
}

std::string socketUnprobeable(std::string_view path) {
    return fmt::format("The socket at {} cannot be probed.", path);
}

}  // namespace corvane::platform::sentences
