/*
 * Gives the path clients connect to, derived from the socket's name alone.
 */
#include "corvane/microphone/feed.hpp"
#include "corvane/platform/socket_folders.hpp"

namespace corvane::microphone {

std::filesystem::path feedSocketPath() {
    return files::runtimeSocketPath(feedSocketName);
}

}  // namespace corvane::microphone
