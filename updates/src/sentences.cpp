/*
 * Turns a path, a reason or a channel name into a complete English sentence about an update
 * problem.
 */
#include "corvane/updates/sentences.hpp"

#include <fmt/core.h>

namespace corvane::updates {
namespace {

// An entry as its sentence names it.
std::string entryName(std::string_view path) {
    // An empty path stands for the folder itself, so "" gives "The folder differs from ..." while
    // "bin/x" keeps its quotes.
    return path.empty() ? std::string("The folder") : fmt::format("\"{}\"", path);
}

}  // namespace

std::string entryMissingSentence(std::string_view path) {
    return entryName(path) + " is listed in the folder's manifest but missing.";
}

std::string entryUnlistedSentence(std::string_view path) {
    return entryName(path) + " is not listed in the folder's manifest.";
}

std::string entryChangedSentence(std::string_view path) {
    return entryName(path) + " differs from the folder's manifest.";
}

std::string entryRefusedSentence(std::string_view path) {
    return entryName(path) + " is of a kind a Corvane folder may not hold.";
}

// The reason lands mid-sentence and the full stop is added here, so pass it without one.
std::string archiveNotUnpackedBecause(std::string_view reason) {
    return fmt::format("The update archive could not be unpacked: {}.", reason);
}

std::string noFeedForChannelSentence(std::string_view channel) {
    return fmt::format("No update feed is set for the channel \"{}\".", channel);
}

}  // namespace corvane::updates
