// What the person switched on through the host app, kept across starts of the service in
// dataFolder()/"service-settings.json" (0600, replaced atomically): the feature switches and the
// address phones are told to use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/json.hpp"

namespace corvane::service {

inline constexpr std::string_view serviceSettingsFileName = "service-settings.json";
// Larger files are not read: the record is a few hundred bytes.
inline constexpr std::size_t maximumServiceSettingsBytes = 65536;

struct ServiceSettings {
    bool screenSharingRequested = false;
    bool remoteInputRequested = false;
    bool clipboardSharingRequested = false;
    // On until switched off: the service has always served terminals.
    bool terminalAccessRequested = true;
    // An IPv4 address text; none for the automatic choice.
    std::optional<std::string> advertisedAddress;

    bool operator==(const ServiceSettings&) const = default;
    static constexpr auto jsonFields() {
        using S = ServiceSettings;
        return std::tuple{json::field("screenSharingRequested", &S::screenSharingRequested),
                          json::field("remoteInputRequested", &S::remoteInputRequested),
                          json::field("clipboardSharingRequested", &S::clipboardSharingRequested),
                          json::field("terminalAccessRequested", &S::terminalAccessRequested),
                          json::field("advertisedAddress", &S::advertisedAddress)};
    }
};

// dataFolder()/"service-settings.json".
std::filesystem::path defaultServiceSettingsPath();

// The stored settings; the defaults when there is no file, and (logged) when the file is larger
// than the limit, is not the record, or names an address that is not an IPv4 address.
ServiceSettings loadServiceSettings(const std::filesystem::path& path);
// Replaces the stored settings; throws files::FileError.
void storeServiceSettings(const std::filesystem::path& path, const ServiceSettings& settings);

}  // namespace corvane::service
