/*
 * Checks notification policies, messages and preview keys, decides the level at which a delivery
 * notifies, and keeps the devices' notification records in memory and in one JSON file. loadLocked
 * reads that file once, drops clients that are no longer paired and opens the sealed secrets;
 * saveLocked seals them again and rewrites the whole file. The methods with Locked in their names
 * share devices_ and take no lock themselves, so the caller must hold the one that guards it. Load
 * before saving, because a save writes just what memory holds.
 */
#include "corvane/transport/delivery_notifications.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "corvane/platform/files.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/error.hpp"
#include "text_rules.hpp"

namespace corvane::transport {

namespace fs = std::filesystem;

namespace {

// This table is both the list of known categories and their default levels. A category missing
// here is refused by validateNotificationPolicy and validateMessage, so a new one has to be added
// here first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> notificationCategories{{
    {"agent_attention", levelAlert},
    {"agent_finished", levelQuiet},
    {"agent_failed", levelAlert},
    {"custom_message", levelAlert},
    {"content_ready", levelQuiet},
    {"transfer_failed", levelAlert},
    {"connection_issue", levelAlert},
    {"connection_restored", levelOff},
}};

constexpr std::size_t maximumMessageTitleBytes = 256;
constexpr std::size_t maximumMessageBodyBytes = 8192;
constexpr std::size_t maximumMessageMetadataBytes = 256;
constexpr std::size_t maximumOverrideIDBytes = 256;

bool previewKeyIDCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

// An empty result doubles as the test for an unknown category, which is how the validators below
// use it.
std::optional<std::string_view> defaultNotificationLevel(std::string_view category) {
    for (const auto& [name, level] : notificationCategories)
        if (name == category) return level;
    return std::nullopt;
}

bool validNotificationLevel(std::string_view level) {
    return level == levelOff || level == levelQuiet || level == levelAlert;
}

// An explicit level wins over the detailedPreviews flag. The returned view can point into the
// policy, so it must not outlive it.
std::string_view NotificationPolicy::effectivePreviewLevel() const {
    if (!previewLevel.empty()) return previewLevel;
    return detailedPreviews ? "encrypted" : "connection";
}

// Stops at the first fault, with a separate error for the policy itself, its categories, and an
// override's target or category. An empty preview level passes because effectivePreviewLevel
// resolves it.
void validateNotificationPolicy(const NotificationPolicy& policy) {
    const std::string& preview = policy.previewLevel;
    if (policy.version < 1 || policy.overrides.size() > maximumNotificationOverrides ||
        !(preview.empty() || preview == "connection" || preview == "encrypted" ||
          preview == "status"))
        throw Error(std::string(errInvalidNotificationPolicy));
    for (const auto& [category, level] : policy.categories)
        if (!defaultNotificationLevel(category) || !validNotificationLevel(level))
            throw Error(std::string(errInvalidCategoryPolicy));
    for (const NotificationOverride& entry : policy.overrides) {
        if ((entry.scope != "session" && entry.scope != "project" && entry.scope != "mac") ||
            entry.id.empty() || entry.id.size() > maximumOverrideIDBytes ||
            !validNotificationLevel(entry.level))
            throw Error(std::string(errInvalidOverride));
        if (!defaultNotificationLevel(entry.category))
            throw Error(std::string(errInvalidOverrideCategory));
    }
}

std::string_view describe(const NotificationRelayGrant&) {
    return "Push relay grant (redacted)";
}

// The token is wrapped again from its own text and the other fields are copied one by one. A field
// added to the grant must be added here and in sameRelayGrant, or copies and comparisons will miss
// it.
NotificationRelayGrant copyRelayGrant(const NotificationRelayGrant& grant) {
    NotificationRelayGrant copy;
    copy.token = SecretText(std::string(grant.token.view()));
    copy.environment = grant.environment;
    copy.expiresUnix = grant.expiresUnix;
    copy.authorized = grant.authorized;
    return copy;
}

bool sameRelayGrant(const NotificationRelayGrant& a, const NotificationRelayGrant& b) {
    return a.token.view() == b.token.view() && a.environment == b.environment &&
           a.expiresUnix == b.expiresUnix && a.authorized == b.authorized;
}

// Requires an ID of 1 to 64 letters, digits, underscores or dashes and a key of exactly 32 bytes.
// saveLocked relies on this test and leaves a key that fails it out of the file.
bool validPreviewKey(const NotificationPreviewKey& key) {
    if (key.id.empty() || key.id.size() > 64) return false;
    for (char c : key.id)
        if (!previewKeyIDCharacter(c)) return false;
    return key.key.size() == 32;
}

// The expiry second itself no longer counts: with expiresUnix 1000 the device is registered at 999
// but not at 1000.
bool NotificationDevice::registered(std::int64_t nowUnix) const {
    return !relayGrant.token.empty() && nowUnix < relayGrant.expiresUnix;
}

// Returns the level and a reason, which stays empty unless something turned the notification off.
// The level comes from the device's category choice or the table's default, is then replaced by
// matching overrides, and last is lowered by the delivery's own request or by an active session.
std::pair<std::string, std::string> notificationDecision(const NotificationPolicy& policy,
                                                         const NotificationPresence& presence,
                                                         std::int64_t nowUnix,
                                                         const DeliverySummary& summary,
                                                         std::string_view hostID) {
    if (!policy.enabled) return {std::string(levelOff), "disabled"};
    std::string level;
    if (auto chosen = policy.categories.find(summary.category); chosen != policy.categories.end())
        level = chosen->second;
    else if (auto fallback = defaultNotificationLevel(summary.category))
        level = std::string(*fallback);

    // Narrower scopes come later, so a session override beats a project one, which beats the
    // Mac's; within a scope the last matching override wins.
    const std::array<std::pair<std::string_view, std::string_view>, 3> scopes{
        {{"mac", hostID}, {"project", summary.projectID}, {"session", summary.sessionID}}};
    // With an alert override for the Mac and a quiet one for the session, the loop sets alert,
    // then quiet, and quiet stands.
    for (const auto& [scope, id] : scopes) {
        if (id.empty()) continue;
        for (const NotificationOverride& entry : policy.overrides)
            if (entry.scope == scope && entry.id == id && entry.category == summary.category)
                level = entry.level;
    }
    // Tested before the delivery's own level, so a delivery that asks for an alert cannot raise a
    // muted category.
    if (level == levelOff) return {std::string(levelOff), "category_muted"};
    if (summary.notificationLevel == levelOff) return {std::string(levelOff), "requested_off"};
    // A request can lower the level but not raise it: quiet turns an alert policy quiet, while a
    // request for an alert under a quiet policy stays quiet.
    if (summary.notificationLevel == levelQuiet) level = levelQuiet;
    // Presence counts while it is active and unexpired and names this very session. A delivery
    // without a session is not suppressed here.
    if (policy.suppressActiveSession && !summary.sessionID.empty() &&
        presence.sessionID == summary.sessionID && presence.active &&
        presence.expiresUnix > nowUnix)
        return {std::string(levelOff), "active_session"};
    return {level, ""};
}

// The limits count UTF-8 bytes, not characters. Title and body must have visible text, while the
// source, the IDs and the link may be empty.
void validateMessage(const ContentCommand& command) {
    if (blankText(command.title) || blankText(command.body) ||
        command.title.size() > maximumMessageTitleBytes ||
        command.body.size() > maximumMessageBodyBytes || !utf8::isValid(command.title) ||
        !utf8::isValid(command.body))
        throw Error(std::string(errMessageTitleAndBody));
    for (const std::string* text :
         {&command.source, &command.eventID, &command.sessionID, &command.projectID})
        if (text->size() > maximumMessageMetadataBytes || !utf8::isValid(*text))
            throw Error(std::string(errInvalidMessageMetadata));
    if (!defaultNotificationLevel(command.category))
        throw Error(std::string(errUnknownNotificationCategory));
    if (!command.url.empty() && !validOpenURL(command.url))
        throw Error(std::string(errInvalidMessageLink));
}

NotificationDevices::Devices decodeNotificationDevices(std::string_view text) {
    if (text.size() > maximumNotificationDevicesBytes)
        throw Error(std::string(errNotificationPreferencesTooLarge));
    // Empty text is what loadLocked passes when there is no file yet. It means no devices and is
    // not a decoding error.
    if (text.empty()) return {};
    // Null entries are dropped, so they are read as optional first.
    std::map<std::string, std::optional<NotificationDevice>> entries;
    try {
        entries = json::decode<std::map<std::string, std::optional<NotificationDevice>>>(text);
    } catch (const json::DecodeError&) {
        throw Error(std::string(errNotificationPreferencesUnavailable));
    }
    NotificationDevices::Devices devices;
    for (auto& [clientID, device] : entries)
        if (device) devices.emplace(clientID, std::move(*device));
    return devices;
}

void NotificationDevices::loadLocked() {
    // devices_ is set at the very end, so a load that throws leaves it unset and the next call
    // tries again.
    if (devices_) return;
    const fs::path root = environment_.root();
    files::createFolders(root, {}, files::privateFolderMode);
    const fs::path path = root / notificationDevicesFileName;

    Bytes contents;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (static_cast<std::uintmax_t>(status.st_size) > maximumNotificationDevicesBytes)
            throw Error(std::string(errNotificationPreferencesTooLarge));
        // The bound passed is one byte above the limit, so a text of limit plus one bytes can
        // still reach decodeNotificationDevices, which refuses it as too large.
        try {
            // Opened without following a link, and never more than the bound is read.
            contents = files::readFileBounded(path, maximumNotificationDevicesBytes + 1);
        } catch (const std::exception&) {
            throw Error(std::string(errNotificationPreferencesUnavailable));
        }
    } else if (errno != ENOENT) {
        throw Error(std::string(errNotificationPreferencesUnavailable));
    }
    Devices loaded = decodeNotificationDevices(asText(contents));

    std::optional<NotificationGrantCipher> cipher;
    for (auto entry = loaded.begin(); entry != loaded.end();) {
        if (!environment_.pairedClient(entry->first)) {
            // erase returns the next entry, so the loop continues without advancing; another step
            // would skip a device.
            entry = loaded.erase(entry);
            continue;
        }
        NotificationDevice& device = entry->second;
        if (!device.sealedPreviewKey.empty() || !device.sealedGrant.empty()) {
            try {
                // The cipher is fetched for the first device that has something sealed and reused
                // for later ones. Without sealed fields it is not asked for at all.
                if (!cipher) cipher = environment_.cipher();
            } catch (const std::exception&) {
                // Without the host's key nothing sealed opens; the policy stays.
            }
        }
        if (!device.sealedPreviewKey.empty()) {
            try {
                // Throwing into the handler below gives a missing cipher the same outcome as a
                // value that does not open.
                if (!cipher) throw Error(std::string(errInvalidNotificationImageKey));
                device.previewKey =
                    openNotificationPreviewKey(*cipher, entry->first, device.sealedPreviewKey);
            } catch (const std::exception&) {
                device.sealedPreviewKey.clear();
            }
        }
        if (!device.sealedGrant.empty()) {
            try {
                if (!cipher) throw Error(std::string(errInvalidPushAuthorization));
                device.relayGrant =
                    openNotificationGrant(*cipher, entry->first, device.sealedGrant);
            } catch (const std::exception&) {
                device.sealedGrant.clear();
                device.relayGrant = {};
            }
        }
        ++entry;
    }
    devices_ = std::move(loaded);
}

// An empty map created here counts as loaded for loadLocked, so call loadLocked first wherever the
// file's entries matter.
NotificationDevices::Devices& NotificationDevices::devicesLocked() {
    if (!devices_) devices_.emplace();
    return *devices_;
}

// Null means either that nothing is loaded or that the client is unknown. The pointer leads into
// devices_ and must not be kept once the record can be erased.
NotificationDevice* NotificationDevices::deviceLocked(std::string_view clientID) {
    if (!devices_) return nullptr;
    auto device = devices_->find(clientID);
    return device == devices_->end() ? nullptr : &device->second;
}

void NotificationDevices::putLocked(const std::string& clientID, NotificationDevice device) {
    loadLocked();
    (*devices_)[clientID] = std::move(device);
    saveLocked();
}

void NotificationDevices::saveLocked() {
    const fs::path root = environment_.root();
    std::optional<NotificationGrantCipher> cipher;
    std::string text = "{";
    bool first = true;
    for (auto& [clientID, device] : devicesLocked()) {
        // A fresh record takes the fields meant for the file, so the plain preview key and relay
        // grant stay out of the encoded text.
        NotificationDevice stored;
        stored.interactions = device.interactions;
        stored.policy = device.policy;
        const bool sealKey = validPreviewKey(device.previewKey);
        const bool sealGrant = !device.relayGrant.token.empty();
        if ((sealKey || sealGrant) && !cipher) cipher = environment_.cipher();
        if (sealKey)
            stored.sealedPreviewKey =
                sealNotificationPreviewKey(*cipher, clientID, device.previewKey);
        if (sealGrant)
            stored.sealedGrant = sealNotificationGrant(*cipher, clientID, device.relayGrant);
        // Memory keeps the same sealed text that goes into the file, including an empty one when
        // there was nothing to seal.
        device.sealedPreviewKey = stored.sealedPreviewKey;
        device.sealedGrant = stored.sealedGrant;
        if (!first) text += ",";
        first = false;
        text += json::encode(clientID);
        text += ":";
        text += json::encode(stored);
    }
    text += "}";
    environment_.write(root / notificationDevicesFileName, text);
}

// Neither a failed load nor a failed save reaches the caller. If the load fails, nothing is
// removed.
void NotificationDevices::purgeLocked(std::string_view clientID) {
    try {
        loadLocked();
    } catch (const std::exception&) {
        return;
    }
    auto device = devices_->find(clientID);
    if (device == devices_->end()) return;
    devices_->erase(device);
    try {
        saveLocked();
    } catch (const std::exception&) {
        // The record goes from memory now and from the file with the next save or load.
    }
}

}  // namespace corvane::transport
