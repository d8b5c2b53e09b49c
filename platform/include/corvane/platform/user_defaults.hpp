// The app's user defaults: one domain of named JSON values, shared by the host app and the
// background service. The standard domain is the file `files::configFolder()/"defaults.json"`,
// one JSON object; tests use a domain kept in memory.
//
// The file is written by more than one process and may be edited by hand, so reads are bounded
// (at most `maximumBytes`), strictly parsed, and never follow a symbolic link; a file that cannot
// be read as an object reads as empty (logged once per domain) and is replaced only by the next
// write. Reads come from a cache that one `stat` (inode, size, modification time) checks, so the
// file is read again only when it changed. A write is a read-modify-write under an exclusive
// `flock` on "defaults.json.lock" beside the file, and writes the file (atomically) only when
// the value really changes.
//
// A value of another JSON type than the one asked for reads as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/json_mutable.hpp"

namespace corvane {

class UserDefaults {
  public:
    // A larger defaults file is not read.
    static constexpr std::size_t maximumBytes = 1 << 20;

    virtual ~UserDefaults() = default;

    // The process's standard domain over `files::configFolder()/"defaults.json"`, created at
    // first use and kept for the life of the process.
    static const std::shared_ptr<UserDefaults>& standard();
    // A domain over the file `path` (its lock file beside it).
    static std::shared_ptr<UserDefaults> file(std::filesystem::path path);
    // A domain that lives in this process only.
    static std::shared_ptr<UserDefaults> inMemory();

    // The stored value of `key`, of any type.
    std::optional<json::MutableValue> value(std::string_view key) const;
    // The value when it has the asked type; absent for any other type.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    // A number written without fraction or exponent that fits 64 bits.
    std::optional<std::int64_t> integer(std::string_view key) const;
    // An array whose elements are all texts.
    std::optional<std::vector<std::string>> strings(std::string_view key) const;

    // Stores `value` under `key`, writing only when it differs from what is stored. False when
    // the write failed (logged); the stored value is then unchanged.
    bool set(std::string_view key, json::MutableValue value);
    bool set(std::string_view key, bool value) { return set(key, json::MutableValue(value)); }
    bool set(std::string_view key, const std::vector<std::string>& values);
    // Removes `key`, writing only when it is stored.
    bool remove(std::string_view key);

  protected:
    // The whole domain: always an object.
    virtual std::shared_ptr<const json::MutableValue> read() const = 0;
    // Runs `change` on the current domain under the domain's lock; when it returns true, the
    // changed object is stored. False when storing failed.
    virtual bool modify(const std::function<bool(json::MutableValue&)>& change) = 0;
};

// Reads a defaults file's text as the domain it stores: the object, or nothing for any text
// that is not one JSON object (refused by the strict parser or of another kind).
std::optional<json::MutableValue> parseDefaults(std::string_view text);

}  // namespace corvane
