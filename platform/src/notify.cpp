#include "corvane/platform/notify.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "corvane/platform/files.hpp"

namespace corvane::notify {

namespace {

constexpr std::size_t maximumNotificationNameLength = 128;

// Opens the notification file of `name` (`access` O_WRONLY to post, O_RDONLY to watch), creating
// the folder and the file when missing; refuses a link or anything but a regular file of this
// user.
files::FileDescriptor openNotificationFile(std::string_view name, int access) {
    const std::filesystem::path folder = notificationFolder();
    files::createFolders(folder);
    const std::filesystem::path path = folder / std::string(name);
    files::FileDescriptor file(
        ::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
               files::privateFileMode));
    struct stat status {};
    if (file && (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
                 status.st_uid != ::geteuid()))
        file.reset();
    return file;
}

}  // namespace

bool isValidName(std::string_view name) {
    return !name.empty() && name.size() <= maximumNotificationNameLength &&
           std::all_of(name.begin(), name.end(),
                       [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
                       }) &&
           name != "." && name != "..";
}

std::filesystem::path notificationFolder() {
    return files::runtimeFolder() / "notify";
}

bool post(std::string_view name) {
    if (!isValidName(name)) return false;
    try {
        return static_cast<bool>(openNotificationFile(name, O_WRONLY));  // closing it is the post
    } catch (const files::FileError&) {
        return false;
    }
}

std::optional<FileWatch> observe(std::string_view name, asio::any_io_executor executor,
                                 std::function<void()> handler) {
    if (!isValidName(name)) return std::nullopt;
    files::FileDescriptor file;
    try {
        file = openNotificationFile(name, O_RDONLY);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
    if (!file) return std::nullopt;
    // Watched through the descriptor, so the watch is on the file just checked, never on what a
    // link in its place would lead to.
    const std::string opened = "/proc/self/fd/" + std::to_string(file.get());
    return watchFile(opened, IN_CLOSE_WRITE, std::move(executor),
                     [handler = std::move(handler)](std::uint32_t events) {
                         if (events & IN_CLOSE_WRITE) handler();
                     });
}

}  // namespace corvane::notify
