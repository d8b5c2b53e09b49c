// What the host app and the service share about updates: the status record in
// "update-status.json", the record of who is using the computer, and the owner's choice about
// automatic updates with the notifications that announce changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/clock.hpp"
#include "corvane/updates/sentences.hpp"

namespace corvane {
class UserDefaults;
}

namespace corvane::updates {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the reference date of `lastCheck`.
inline constexpr double referenceDateUnixSeconds = 978'307'200;

struct UpdateStatus {
    std::optional<double> lastCheck;  // seconds since the reference date, with fraction
    bool available = false;
    bool needsAuthorization = false;
    std::optional<std::string> checkedBuild;
    std::string message{notCheckedMessage};
    std::optional<bool> working;  // true or absent; false reads as absent
    bool operator==(const UpdateStatus&) const = default;
};

// A larger status file is not read.
inline constexpr std::size_t maximumStatusBytes = 64 * 1024;

// `lastCheck` for the wall time `time`, and back.
double referenceSeconds(WallTime time);
WallTime wallTimeOfReferenceSeconds(double seconds);

// The status file's compact JSON, and the record it holds; nothing for a text that is not one.
std::string encodeStatus(const UpdateStatus& status);
std::optional<UpdateStatus> decodeStatus(std::string_view text);

struct UpdateActivity {
    std::optional<std::int64_t> runningTerminals;  // absent: cannot be determined
    std::optional<std::int64_t> connectedPhones;   // absent: cannot be determined
    bool changingService = false;
    bool operator==(const UpdateActivity&) const = default;

    // Idle only with both counts known and 0 and no change of the service's registration.
    bool isIdle() const {
        return runningTerminals == 0 && connectedPhones == 0 && !changingService;
    }
};

namespace UpdatePreferences {

// Notification names (platform/notify.hpp).
inline constexpr std::string_view changed = "net.halberk.corvane.updates.preferences";
inline constexpr std::string_view statusChanged = "net.halberk.corvane.updates.status";
// The user default of the owner's choice: 0 or absent not chosen yet, 1 on, 2 off.
inline constexpr std::string_view choiceKey = "automaticUpdatesChoice";

// The product's data folder, where the status and lock files lie.
std::filesystem::path directory();
std::filesystem::path statusPath();  // directory()/"update-status.json"
std::filesystem::path lockPath();    // directory()/"update.lock"
std::filesystem::path logPath();     // directory()/"Logs"/"updater.log"
// The user defaults the app and the service share.
const std::shared_ptr<UserDefaults>& defaults();

// The stored choice: 0, 1 or 2 (anything else reads as 0).
int automaticUpdatesChoice(const UserDefaults& defaults);
// Stores 1 (on) or 2 (off) and posts `changed`.
void choose(bool on, UserDefaults& defaults);
void choose(bool on);

}  // namespace UpdatePreferences

// The status as a reader sees it (never fails): the empty status for a missing, unreadable or
// undecodable file; with a `checkedBuild` other than `runningBuild`, the program has been updated
// since: not available, no approval needed, "Corvane has been updated.", not working. `working`
// counts only while somebody holds the update lock at `lockPath`: an engine that was killed
// mid-check leaves it true in the file.
UpdateStatus readStatus(const std::filesystem::path& statusPath,
                        const std::filesystem::path& lockPath,
                        const std::optional<std::string>& runningBuild);
// readStatus of the standard files for the running program's build.
UpdateStatus readStatus();

// Writes the status atomically (0600, in a 0700 folder, never through a link) and posts
// `statusChanged`; a failed write is ignored and posts nothing.
void saveStatus(const UpdateStatus& status, const std::filesystem::path& statusPath);
void saveStatus(const UpdateStatus& status);

}  // namespace corvane::updates
