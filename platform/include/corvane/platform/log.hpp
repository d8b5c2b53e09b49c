// The log: each Logger names a subsystem and a category ("net.halberk.corvane", "terminal") and
// writes entries at five levels, formatted with fmt. Entries go to the systemd journal, with
// SUBSYSTEM and CATEGORY as journal fields, when this build has libsystemd and the journal's
// socket exists; otherwise to standard error, one line each. The choice is made once per process.
// Nothing is ever written to standard output. Never pass a secret to the log.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace corvane::log {

namespace detail {
struct CaptureStore;
}

enum class Level { debug, info, notice, error, fault };

std::string_view levelName(Level level);

struct Entry {
    Level level = Level::info;
    std::string subsystem;
    std::string category;
    std::string message;
    bool operator==(const Entry&) const = default;
};

class Logger {
  public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        write(Level::debug, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        write(Level::info, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        write(Level::notice, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        write(Level::error, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void fault(fmt::format_string<Args...> format, Args&&... args) const {
        write(Level::fault, fmt::format(format, std::forward<Args>(args)...));
    }

    // Writes an already formatted message.
    void write(Level level, std::string_view message) const;

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

  private:
    std::string subsystem_;
    std::string category_;
};

// While it exists, every entry of every logger, from any thread, is kept here instead of being
// written out. Captures nest: the newest one receives the entries, and removing it (destroying
// it) gives them back to the one before, or to the process's own sink.
class CaptureSink {
  public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Entry> entries() const;
    void clear();

  private:
    std::shared_ptr<detail::CaptureStore> store_;
};

}  // namespace corvane::log
