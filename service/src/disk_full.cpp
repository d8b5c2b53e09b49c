/*
 * Answers a full-disk exception with a sentence, logging only the first failure for each `what` in
 * this process.
 */
#include "corvane/service/disk_full.hpp"

#include <mutex>
#include <set>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/service/sentences.hpp"

namespace corvane::service {

std::optional<std::string> diskFullRefusal(const std::exception& error, std::string_view what) {
    if (!files::isDiskFull(error)) return std::nullopt;
    static const log::Logger logger("net.halberk.corvane", "service");
    static std::mutex mutex;
    static std::set<std::string, std::less<>> told;
    bool first = false;
    {
        std::lock_guard lock(mutex);
        // True only when `what` was not yet in the set, which is never cleared.
        first = told.emplace(what).second;
    }
    // Runs after the lock is released, so other callers don't wait for this write.
    if (first)
        logger.error("the disk of {} is full: {} could not be saved: {}",
                     files::dataFolder().string(), what, error.what());
    return diskFullSentence(what);
}

}  // namespace corvane::service
