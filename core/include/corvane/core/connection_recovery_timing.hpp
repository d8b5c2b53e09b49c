// Small timing rules of the phone client: when a failing stream's notice shows, how previews back
// off after failures, and which interval applies while the machine saves power.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace corvane::core {

// The current run of stream failures. The notice shows `noticeDelay` after the run began; a run
// that recovers sooner shows none. Times are seconds on the caller's clock.
struct StreamRecoveryState {
    static constexpr double noticeDelay = 2.0;

    std::optional<double> beganAt;  // none while the stream is healthy

    // Later failures of the same run do not move its start.
    void failed(double at) {
        if (!beganAt) beganAt = at;
    }
    void recovered() { beganAt.reset(); }
    // Seconds until the notice shows (0: now), none while healthy.
    std::optional<double> delayUntilNotice(double now) const;

    bool operator==(const StreamRecoveryState&) const = default;
};

// The refresh of previews backs off after consecutive failures: 2 s, doubling, at most 30 s.
struct PreviewRefreshSchedule {
    int consecutiveFailures = 0;

    std::chrono::milliseconds nextDelay() const;
    void record(bool succeeded);

    bool operator==(const PreviewRefreshSchedule&) const = default;
};

// The machine's power-saving state: on while the ACPI platform profile reads "low-power", read
// afresh at each call; off when the profile cannot be read.
class LowPowerMode {
  public:
    static constexpr const char* platformProfilePath = "/sys/firmware/acpi/platform_profile";

    explicit LowPowerMode(std::filesystem::path profile = platformProfilePath)
        : profile_(std::move(profile)) {}

    bool isEnabled() const;
    std::chrono::nanoseconds interval(std::chrono::nanoseconds normal,
                                      std::chrono::nanoseconds lowPower) const {
        return isEnabled() ? lowPower : normal;
    }

  private:
    std::filesystem::path profile_;
};

}  // namespace corvane::core
