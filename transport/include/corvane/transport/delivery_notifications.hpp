// Notification policy and devices: the categories and their default levels, a phone's policy
// and its checks, the decision whether a delivery raises a push and at which level, the checks of
// a message, and the device store beside the delivery queue (".notification-devices") that keeps
// each paired phone's policy, its sealed relay grant and image key, and its reported interaction
// capabilities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_interactions.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "corvane/transport/delivery_sealing.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

struct ContentCommand;

// Levels, weakest first.
inline constexpr std::string_view levelOff = "off";
inline constexpr std::string_view levelQuiet = "quiet";
inline constexpr std::string_view levelAlert = "alert";

// The largest device file the host reads.
inline constexpr std::size_t maximumNotificationDevicesBytes = 1048576;
inline constexpr std::size_t maximumNotificationOverrides = 100;
// The device file's name in the queue folder.
inline constexpr std::string_view notificationDevicesFileName = ".notification-devices";

// The default level of a known category; none for an unknown one.
std::optional<std::string_view> defaultNotificationLevel(std::string_view category);
// Whether the text is "off", "quiet" or "alert".
bool validNotificationLevel(std::string_view level);

struct NotificationOverride {
    std::string scope;  // "mac", "project" or "session"
    std::string id;
    std::string category;
    std::string level;

    bool operator==(const NotificationOverride&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationOverride;
        return std::tuple{json::field("scope", &S::scope, json::defaulted),
                          json::field("id", &S::id, json::defaulted),
                          json::field("category", &S::category, json::defaulted),
                          json::field("level", &S::level, json::defaulted)};
    }
};

struct NotificationPolicy {
    std::int64_t version = 0;
    bool enabled = false;
    std::int64_t snoozeUntilUnix = 0;
    bool detailedPreviews = false;
    std::string previewLevel;
    bool suppressActiveSession = false;
    std::map<std::string, std::string> categories;
    std::vector<NotificationOverride> overrides;

    bool operator==(const NotificationPolicy&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationPolicy;
        return std::tuple{
            json::field("version", &S::version, json::defaulted),
            json::field("enabled", &S::enabled, json::defaulted),
            json::field("snoozeUntilUnix", &S::snoozeUntilUnix, json::omitEmpty),
            json::field("detailedPreviews", &S::detailedPreviews, json::defaulted),
            json::field("previewLevel", &S::previewLevel, json::omitEmpty),
            json::field("suppressActiveSession", &S::suppressActiveSession, json::defaulted),
            json::field("categories", &S::categories, json::defaulted),
            json::field("overrides", &S::overrides, json::defaulted)};
    }

    // The preview level in force: previewLevel, else "encrypted" or "connection" by
    // detailedPreviews.
    std::string_view effectivePreviewLevel() const;
};

// Throws Error with the first failing check's sentence.
void validateNotificationPolicy(const NotificationPolicy& policy);

// The phone's authorization for the push relay. Its text form never shows the token.
struct NotificationRelayGrant {
    SecretText token;
    std::string environment;  // "sandbox" or "production"
    std::int64_t expiresUnix = 0;
    bool authorized = false;

    static constexpr auto jsonFields() {
        using S = NotificationRelayGrant;
        return std::tuple{json::field("token", &S::token, json::defaulted),
                          json::field("environment", &S::environment, json::defaulted),
                          json::field("expiresUnix", &S::expiresUnix, json::defaulted),
                          json::field("authorized", &S::authorized, json::defaulted)};
    }
};
// "Push relay grant (redacted)", whatever the grant holds.
std::string_view describe(const NotificationRelayGrant& grant);
// A copy of the grant, token included; whether two grants agree in every member.
NotificationRelayGrant copyRelayGrant(const NotificationRelayGrant& grant);
bool sameRelayGrant(const NotificationRelayGrant& a, const NotificationRelayGrant& b);

// The phone's key for sealed notification text and images.
struct NotificationPreviewKey {
    std::string id;
    SecretBytes key;

    static constexpr auto jsonFields() {
        using S = NotificationPreviewKey;
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("key", &S::key, json::defaulted)};
    }
};
// An id of 1 to 64 characters of A-Z, a-z, 0-9, "_" and "-", and a key of exactly 32 bytes.
bool validPreviewKey(const NotificationPreviewKey& key);

// Where the phone's user is right now; kept in memory only.
struct NotificationPresence {
    std::string sessionID;
    bool active = false;
    std::int64_t expiresUnix = 0;
};

// A phone's device record. Only the interaction capabilities, the policy and the two sealed
// texts reach the file.
struct NotificationDevice {
    std::optional<InteractionCapabilities> interactions;
    NotificationPolicy policy;
    NotificationRelayGrant relayGrant;
    std::string sealedGrant;
    NotificationPreviewKey previewKey;
    std::string sealedPreviewKey;
    NotificationPresence presence;

    static constexpr auto jsonFields() {
        using S = NotificationDevice;
        return std::tuple{json::field("interactions", &S::interactions),
                          json::field("policy", &S::policy, json::defaulted),
                          json::field("sealedGrant", &S::sealedGrant, json::omitEmpty),
                          json::field("sealedPreviewKey", &S::sealedPreviewKey, json::omitEmpty)};
    }

    // Whether the grant has a token and has not expired at `nowUnix`.
    bool registered(std::int64_t nowUnix) const;
};

// The level a delivery gets (empty for an unknown category) and why it is suppressed (empty
// when it is not).
std::pair<std::string, std::string> notificationDecision(const NotificationPolicy& policy,
                                                         const NotificationPresence& presence,
                                                         std::int64_t nowUnix,
                                                         const DeliverySummary& summary,
                                                         std::string_view hostID);

// The checks of a message delivery; throws Error with the first failing check's sentence.
void validateMessage(const ContentCommand& command);

// One row of the provider status the host app shows.
struct NotificationDeviceStatus {
    std::string clientID;
    std::string environment;
    bool authorized = false;
    bool registered = false;
    std::string lastStatus;

    bool operator==(const NotificationDeviceStatus&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationDeviceStatus;
        return std::tuple{json::field("clientID", &S::clientID, json::defaulted),
                          json::field("environment", &S::environment, json::defaulted),
                          json::field("authorized", &S::authorized, json::defaulted),
                          json::field("registered", &S::registered, json::defaulted),
                          json::field("lastStatus", &S::lastStatus, json::omitEmpty)};
    }
};

struct NotificationProviderStatus {
    std::vector<NotificationDeviceStatus> devices;
    bool configured = false;
    bool enabledSandbox = false;
    bool enabledProduction = false;

    bool operator==(const NotificationProviderStatus&) const = default;
    static constexpr auto jsonFields() {
        using S = NotificationProviderStatus;
        return std::tuple{json::field("devices", &S::devices, json::defaulted),
                          json::field("configured", &S::configured, json::defaulted),
                          json::field("enabledSandbox", &S::enabledSandbox, json::defaulted),
                          json::field("enabledProduction", &S::enabledProduction, json::defaulted)};
    }
};

// What the device store needs from its host.
struct NotificationDeviceEnvironment {
    std::function<std::filesystem::path()> root;
    std::function<bool(std::string_view clientID)> pairedClient;
    // The host's sealing key; throws Error "Host identity unavailable for push authorization".
    std::function<NotificationGrantCipher()> cipher;
    // The atomic JSON writer.
    std::function<void(const std::filesystem::path&, std::string_view)> write;
};

// The device records of the paired phones, loaded lazily and saved whole on every change. Every
// member runs with the delivery lock held.
class NotificationDevices {
  public:
    using Devices = std::map<std::string, NotificationDevice, std::less<>>;

    explicit NotificationDevices(NotificationDeviceEnvironment environment)
        : environment_(std::move(environment)) {}

    // Reads the file once; a no-op while loaded. Throws "Notification preferences unavailable",
    // "Notification preferences too large" or the root's Error; the records then stay absent.
    void loadLocked();
    bool loadedLocked() const { return devices_.has_value(); }
    // The loaded records (empty when not loaded).
    Devices& devicesLocked();
    // The phone's record, or null.
    NotificationDevice* deviceLocked(std::string_view clientID);
    // Puts the phone's record in place and saves the file.
    void putLocked(const std::string& clientID, NotificationDevice device);
    // Writes every record, grants and image keys sealed afresh. Throws the sealing and writing
    // errors.
    void saveLocked();
    // Removes the phone's record and saves; an unloadable file or a failed save is left alone.
    void purgeLocked(std::string_view clientID);

  private:
    NotificationDeviceEnvironment environment_;
    std::optional<Devices> devices_;
};

// Decodes the device file's text: an object of client ids to device records. Throws
// "Notification preferences too large" or "Notification preferences unavailable".
NotificationDevices::Devices decodeNotificationDevices(std::string_view text);

}  // namespace corvane::transport
