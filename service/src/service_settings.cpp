/*
 * Loads and stores the service's settings as JSON in a file at the path the caller gives. A file
 * that cannot be read or decoded costs the caller nothing but its contents: loading logs the
 * reason and returns default settings.
 */
#include "corvane/service/service_settings.hpp"

#include <arpa/inet.h>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"

namespace corvane::service {

namespace {

const log::Logger settingsLogger("net.halberk.corvane", "service");

bool ipv4Address(const std::string& text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

}  // namespace

std::filesystem::path defaultServiceSettingsPath() {
    return files::dataFolder() / serviceSettingsFileName;
}

ServiceSettings loadServiceSettings(const std::filesystem::path& path) {
    Bytes bytes;
    try {
        bytes = files::readFileBounded(path, maximumServiceSettingsBytes);
    } catch (const files::FileError& error) {
        // A file that does not exist yet is an ordinary case, so it gives the defaults without a
        // log entry.
        if (error.kind() != files::FileErrorKind::notFound)
            settingsLogger.error("the service settings could not be read, defaults used: {}",
                                 error.what());
        return {};
    }
    std::optional<ServiceSettings> settings = json::tryDecode<ServiceSettings>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // An absent address is valid. A malformed one discards the whole file, not just that field.
    if (!settings || (settings->advertisedAddress && !ipv4Address(*settings->advertisedAddress))) {
        settingsLogger.error("the service settings in {} are not valid, defaults used",
                             path.string());
        return {};
    }
    return *settings;
}

void storeServiceSettings(const std::filesystem::path& path, const ServiceSettings& settings) {
    // The folder may be missing on the first store, and the write needs it.
    files::createFolders(path.parent_path());
    files::writeFileAtomically(path, json::encode(settings));
}

}  // namespace corvane::service
