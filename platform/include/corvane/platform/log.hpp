// The log: each Logger names a subsystem and a category ("net.halberk.corvane", "terminal") and
// writes entries at five levels, formatted with fmt. Entries go to the systemd journal, with
// SUBSYSTEM and CATEGORY as journal fields, when the journal's socket exists; otherwise, and for
// an entry the journal does not take, to standard error, one line each. The journal is written
// in its native protocol, without libsystemd, which the command-line tool would otherwise load on
// every start. The choice is made once per process. Nothing is ever written to standard output.
// Never pass a secret to the log.
#pragma once

#include <filesystem>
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

// The journal's fields of an entry, in the order they are sent: MESSAGE, PRIORITY (its syslog
// level), SUBSYSTEM, CATEGORY and SYSLOG_IDENTIFIER (this program's name).
std::vector<std::pair<std::string, std::string>> journalFields(const Entry& entry);
// The fields in the journal's native form: "NAME=value" and a line feed each, or, for a value
// that holds a line feed, NAME, a line feed, the value's length as 64-bit little-endian, the
// value and a line feed.
std::string journalDatagram(const std::vector<std::pair<std::string, std::string>>& fields);
// Sends the fields to the journal's datagram socket at `socketPath`, as a sealed memory file
// passed along when they are too large for one datagram. False when they could not be sent.
bool sendToJournal(const std::filesystem::path& socketPath,
                   const std::vector<std::pair<std::string, std::string>>& fields);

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
