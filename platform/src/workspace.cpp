/*
 * Opens addresses and shows files in the user's desktop session. An address goes to the opener
 * program found on PATH. A file is first offered to the file manager over the session bus, and if
 * that fails its folder is opened with the same program. Lookups use the environment stored in the
 * options, and failures are reported as false.
 */
#include "corvane/platform/workspace.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "corvane/platform/process.hpp"

#ifdef CORVANE_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view openerName = "xdg-open";

// The first `name` in the colon-separated `searchPath` that is an executable regular file.
std::optional<fs::path> findProgram(std::string_view name, std::string_view searchPath) {
    while (!searchPath.empty()) {
        const std::size_t colon = searchPath.find(':');
        // Without a further colon, substr takes the rest of the string and the search path then
        // becomes empty, which ends the loop.
        const std::string_view folder = searchPath.substr(0, colon);
        searchPath =
            colon == std::string_view::npos ? std::string_view() : searchPath.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;  // relative entries are not searched
        fs::path candidate = fs::path(folder) / name;
        struct stat status {};
        // stat follows links, so a link to an executable file is found. The file type is tested
        // too because a folder can also carry execute permission.
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string fileURI(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char byte : path.native()) {
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                           byte == '_' || byte == '~' || byte == '/';
        if (plain) {
            uri.push_back(static_cast<char>(byte));
        } else {
            uri.push_back('%');
            uri.push_back(hex[byte >> 4]);
            uri.push_back(hex[byte & 0x0F]);
        }
    }
    return uri;
}

}  // namespace

Workspace::Workspace() : Workspace(Options{}) {}

Workspace::Workspace(Options options) : options_(std::move(options)) {
    // An empty environment in the options stands for "not given" and is replaced with that of this
    // process.
    if (options_.environment.empty()) options_.environment = process::currentEnvironment();
}

// Gives an empty string both for a variable that is missing and for one that is set to nothing, so
// callers treat the two alike.
std::string Workspace::environmentValue(std::string_view name) const {
    for (const std::string& entry : options_.environment) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return {};
}

// Waits for the opener to end, for at most openLimit. A run past that limit counts as a failure,
// like a failing exit status.
bool Workspace::runOpener(const std::string& argument) const {
    const std::optional<fs::path> opener = findProgram(openerName, environmentValue("PATH"));
    if (!opener) return false;
    process::RunOptions run;
    run.environment = options_.environment;
    run.timeout = options_.openLimit;
    run.errorOutput = process::Stream::null;
    run.maxOutputBytes = 4096;
    try {
        const process::RunResult result = process::run({opener->string(), argument}, run);
        return !result.timedOut && result.status.succeeded();
    } catch (const process::ProcessError&) {
        return false;
    }
}

bool Workspace::openURL(std::string_view address) const {
    // The address becomes a command-line argument, and a leading '-' would make the opener read it
    // as an option.
    if (address.empty() || address.size() > maxURLBytes || address.front() == '-') return false;
    const bool hasControl = std::any_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (hasControl) return false;
    return runOpener(std::string(address));
}

bool Workspace::showItemOnBus(const fs::path& path) const {
#ifdef CORVANE_HAVE_SYSTEMD
    std::string address = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    // Without an explicit address, the socket named "bus" in the runtime folder is tried, the
    // usual place of the session bus.
    if (address.empty()) {
        const std::string runtime = environmentValue("XDG_RUNTIME_DIR");
        if (runtime.empty() || runtime.front() != '/') return false;
        const fs::path socket = fs::path(runtime) / "bus";
        std::error_code error;
        if (!fs::is_socket(socket, error)) return false;
        address = "unix:path=" + socket.string();
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(options_.openLimit);
    // Each step runs only if the one before succeeded. The call timeout is set before the start so
    // that it also applies to the greeting that a bus client sends.
    bool shown = sd_bus_set_address(bus, address.c_str()) >= 0 &&
                 sd_bus_set_bus_client(bus, 1) >= 0 &&
                 sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(limit.count())) >= 0 &&
                 sd_bus_start(bus) >= 0;
    if (shown) {
        const std::string uri = fileURI(path);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // The signature "ass" means an array of strings followed by a string, and the 1 is the
        // number of array elements, here the one URI.
        shown = sd_bus_call_method(bus, "org.freedesktop.FileManager1",
                                   "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                   "ShowItems", &error, &reply, "ass", 1, uri.c_str(), "") >= 0;
        // Both calls accept what a failed call leaves behind, including a null reply, so they run
        // in either case.
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    // Reached on success and failure alike once sd_bus_new has worked, and it releases the
    // connection.
    sd_bus_flush_close_unref(bus);
    return shown;
#else
    (void)path;
    return false;
#endif
}

bool Workspace::reveal(const fs::path& path) const {
    // A file URI needs an absolute path, so a relative one is completed from the current folder.
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
    if (showItemOnBus(absolute)) return true;
    // The fallback shows the containing folder without selecting the item in it.
    return runOpener(absolute.parent_path().string());
}

}  // namespace corvane
