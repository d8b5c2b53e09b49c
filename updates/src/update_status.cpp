/*
 * Keeps the outcome of an update check in a small JSON file and holds the user's choice about
 * automatic updates. saveStatus encodes, writes and then posts a notification; readStatus goes the
 * other way and corrects what the file can no longer vouch for, using the running build and the
 * holder of the lock file. A file that cannot be read or decoded gives a default status.
 */
#include "corvane/updates/update_status.hpp"

#include <cmath>

#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/notify.hpp"
#include "corvane/platform/user_defaults.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/sentences.hpp"

namespace corvane::updates {

namespace {

// The file's record: `available`, `needsAuthorization` and `message` required.
struct StatusRecord {
    static constexpr auto jsonFields() {
        using S = StatusRecord;
        return std::tuple{json::field("lastCheck", &S::lastCheck),
                          json::field("available", &S::available),
                          json::field("needsAuthorization", &S::needsAuthorization),
                          json::field("checkedBuild", &S::checkedBuild),
                          json::field("message", &S::message),
                          json::field("working", &S::working)};
    }
    std::optional<double> lastCheck;
    bool available = false;
    bool needsAuthorization = false;
    std::optional<std::string> checkedBuild;
    std::string message;
    std::optional<bool> working;
};

}  // namespace

// Subtracts the reference date's own Unix time, so a moment before that date comes out negative.
double referenceSeconds(WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() -
           referenceDateUnixSeconds;
}

// The cast drops what is finer than the clock's tick, so a round trip through referenceSeconds may
// lose a fraction. Seconds outside the clock's range would overflow it; decodeStatus refuses such
// values of lastCheck.
WallTime wallTimeOfReferenceSeconds(double seconds) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double>(seconds + referenceDateUnixSeconds)));
}

std::string encodeStatus(const UpdateStatus& status) {
    StatusRecord record;
    record.lastCheck = status.lastCheck;
    record.available = status.available;
    record.needsAuthorization = status.needsAuthorization;
    record.checkedBuild = status.checkedBuild;
    record.message = status.message;
    if (status.working == true) record.working = true;  // never written as false
    return json::encode(record);
}

std::optional<UpdateStatus> decodeStatus(std::string_view text) {
    if (text.size() > maximumStatusBytes) return std::nullopt;
    try {
        const StatusRecord record = json::decode<StatusRecord>(text);
        // A time beyond the clocks' range (about 126 years either side) is no time of a check.
        constexpr double maximumReferenceSeconds = 4e9;
        // Written as a negated less-than so that NaN, for which the comparison is false, is
        // refused as well.
        if (record.lastCheck && !(std::fabs(*record.lastCheck) < maximumReferenceSeconds))
            return std::nullopt;
        UpdateStatus status;
        status.lastCheck = record.lastCheck;
        status.available = record.available;
        status.needsAuthorization = record.needsAuthorization;
        status.checkedBuild = record.checkedBuild;
        status.message = record.message;
        // A stored false is read as absent. That leaves working either true or unset, so
        // readStatus needs to test only whether it is set.
        if (record.working == true) status.working = true;
        return status;
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

namespace UpdatePreferences {

std::filesystem::path directory() {
    return files::dataFolder();
}

std::filesystem::path statusPath() {
    return directory() / "update-status.json";
}

std::filesystem::path lockPath() {
    return directory() / "update.lock";
}

std::filesystem::path logPath() {
    return directory() / "Logs" / "updater.log";
}

const std::shared_ptr<UserDefaults>& defaults() {
    return UserDefaults::standard();
}

// Gives 1 for on, 2 for off and 0 for no choice. A stored number other than 1 or 2, such as 3,
// counts as no choice too.
int automaticUpdatesChoice(const UserDefaults& defaults) {
    const auto value = defaults.value(choiceKey);
    if (!value) return 0;
    const auto number = value->number();
    if (number == 1.0) return 1;
    if (number == 2.0) return 2;
    return 0;
}

// Off is stored as 2, not 0, to keep it apart from the 0 that automaticUpdatesChoice gives for a
// missing value. The value is set before the notification, so a listener that reads it back finds
// the new choice.
void choose(bool on, UserDefaults& defaults) {
    defaults.set(choiceKey, json::MutableValue::integer(on ? 1 : 2));
    notify::post(changed);
}

void choose(bool on) {
    choose(on, *defaults());
}

}  // namespace UpdatePreferences

UpdateStatus readStatus(const std::filesystem::path& statusPath,
                        const std::filesystem::path& lockPath,
                        const std::optional<std::string>& runningBuild) {
    std::optional<UpdateStatus> decoded;
    try {
        decoded = decodeStatus(asText(files::readFileBounded(statusPath, maximumStatusBytes)));
    } catch (const files::FileError&) {
    }
    if (!decoded) return UpdateStatus{};
    UpdateStatus status = std::move(*decoded);
    // The check was made for another build than the one now running, so its offer is stale. With
    // 41 checked and 42 running, the flags are cleared and the message replaced, while lastCheck
    // stays. If either build is unknown, the status is left as it was read.
    if (status.checkedBuild && runningBuild && *status.checkedBuild != *runningBuild) {
        status.available = false;
        status.needsAuthorization = false;
        status.message = updatedMessage;
        status.working.reset();
    }
    // A process that ended in the middle of its work leaves working set in the file. Only a held
    // lock bears it out, so without a holder it is dropped.
    if (status.working && !files::lockHolder(lockPath)) status.working.reset();
    return status;
}

UpdateStatus readStatus() {
    return readStatus(UpdatePreferences::statusPath(), UpdatePreferences::lockPath(),
                      runningBundleVersion());
}

void saveStatus(const UpdateStatus& status, const std::filesystem::path& statusPath) {
    try {
        files::createFolders(statusPath.parent_path());
        // The folder must exist before the write. A failure in either step returns from the
        // handler below, so the notification is posted only for a status that reached the disk.
        files::writeFileAtomically(statusPath, encodeStatus(status));
    } catch (const std::exception&) {
        return;  // the engine's own status stays authoritative; the next save tries again
    }
    notify::post(UpdatePreferences::statusChanged);
}

void saveStatus(const UpdateStatus& status) {
    saveStatus(status, UpdatePreferences::statusPath());
}

}  // namespace corvane::updates
