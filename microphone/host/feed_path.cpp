#include "corvane/microphone/feed.hpp"
#include "corvane/platform/files.hpp"

namespace corvane::microphone {

std::filesystem::path feedSocketPath() {
    return files::runtimeFolder() / feedSocketName;
}

}  // namespace corvane::microphone
