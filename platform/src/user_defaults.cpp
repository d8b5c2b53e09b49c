/*
 * Keeps settings as one JSON object, in memory or in a file, behind typed accessors. The accessors
 * take a snapshot through `read` and look their key up in it; `set` and `remove` hand a change
 * function to `modify`, where a result of true asks for the changed domain to be stored. Snapshots
 * are shared and immutable, so a reader keeps a consistent view while a writer puts another in
 * place. The file form caches its snapshot by an `lstat` stamp and serialises writers, across
 * processes too, with a lock file.
 */
#include "corvane/platform/user_defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

const log::Logger defaultsLogger("net.halberk.corvane", "defaults");

// One shared instance serves every empty domain, which works because holders can only read it.
std::shared_ptr<const json::MutableValue> emptyDomain() {
    static const auto empty =
        std::make_shared<const json::MutableValue>(json::MutableValue::object());
    return empty;
}

class MemoryDefaults final : public UserDefaults {
  protected:
    std::shared_ptr<const json::MutableValue> read() const override {
        std::lock_guard guard(lock_);
        return domain_;
    }
    bool modify(const std::function<bool(json::MutableValue&)>& change) override {
        std::lock_guard guard(lock_);
        // The change is made on a copy, so snapshots already handed out by `read` do not move
        // under their holders.
        json::MutableValue changed = *domain_;
        if (change(changed))
            domain_ = std::make_shared<const json::MutableValue>(std::move(changed));
        return true;
    }

  private:
    mutable std::mutex lock_;
    std::shared_ptr<const json::MutableValue> domain_ = emptyDomain();
};

// What one `lstat` tells about the file; equal stamps mean the cached domain is current.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

class FileDefaults final : public UserDefaults {
  public:
    explicit FileDefaults(fs::path path) : path_(std::move(path)) {
        // The lock is a file of its own because an atomic write replaces the file at `path_`, and
        // a lock held on the replaced file would no longer exclude anyone opening the new one.
        lockPath_ = path_;
        lockPath_ += ".lock";
    }

  protected:
    std::shared_ptr<const json::MutableValue> read() const override {
        // Taken before the load. If the file changes in between, the cache holds newer content
        // under an older stamp, and the next `read` sees a mismatch and loads again.
        const FileStamp stamp = currentStamp();
        std::lock_guard guard(cacheLock_);
        if (cached_ && cachedStamp_ == stamp) return cached_;
        cached_ = load(stamp);
        cachedStamp_ = stamp;
        return cached_;
    }

    bool modify(const std::function<bool(json::MutableValue&)>& change) override {
        try {
            files::createFolders(path_.parent_path());
            files::FileDescriptor lock(::open(lockPath_.c_str(),
                                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                              files::privateFileMode));
            if (!lock)
                throw files::FileError(files::FileErrorKind::io, errno, "open the lock", lockPath_);
            // Blocks until other holders let go; a signal may interrupt the wait, which then
            // starts over.
            while (::flock(lock.get(), LOCK_EX) != 0)
                if (errno != EINTR)
                    throw files::FileError(files::FileErrorKind::io, errno, "lock", lockPath_);
            // Under the lock the file is read afresh: another process may have written it within
            // the same stamp's granularity.
            json::MutableValue domain = *load(currentStamp());
            // Nothing to store counts as success, and the file keeps its stamp, so caches stay
            // valid. After a real write, `read` notices the new stamp by itself.
            if (!change(domain)) return true;
            files::writeFileAtomically(path_, domain.encode({.pretty = true}));
            return true;
        } catch (const std::exception& error) {
            defaultsLogger.error("The user defaults could not be saved: {}", error.what());
            return false;
        }
    }

  private:
    FileStamp currentStamp() const {
        struct stat status {};
        // Any failure gives the default stamp, whose `exists` is false, so `load` returns the
        // empty domain without opening the file.
        if (::lstat(path_.c_str(), &status) != 0) return {};
        // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2'000'000'005.
        return {true, status.st_dev, status.st_ino, status.st_size,
                static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                    status.st_mtim.tv_nsec};
    }

    std::shared_ptr<const json::MutableValue> load(const FileStamp& stamp) const {
        if (!stamp.exists) return emptyDomain();
        try {
            const Bytes bytes = files::readFileBounded(path_, maximumBytes);
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (auto domain = parseDefaults(text))
                return std::make_shared<const json::MutableValue>(std::move(*domain));
            reportUnreadable("it is not one JSON object");
        } catch (const files::FileError& error) {
            // The file may vanish between the `lstat` and the read; that is the ordinary empty
            // case and is not logged.
            if (error.kind() == files::FileErrorKind::notFound) return emptyDomain();
            reportUnreadable(error.what());
        }
        return emptyDomain();
    }

    void reportUnreadable(std::string_view reason) const {
        // `exchange` lets only the first caller log, so repeated loads of a bad file do not fill
        // the log.
        if (!reportedUnreadable_.exchange(true))
            defaultsLogger.error("The user defaults file {} reads as empty: {}", path_.string(),
                                 reason);
    }

    fs::path path_;
    fs::path lockPath_;
    // Guards `cached_` and `cachedStamp_`, which must change together. `modify` uses neither of
    // them.
    mutable std::mutex cacheLock_;
    mutable std::shared_ptr<const json::MutableValue> cached_;
    mutable FileStamp cachedStamp_;
    mutable std::atomic<bool> reportedUnreadable_{false};
};

}  // namespace

// Accepts only a JSON object without duplicate keys; text that fails to parse and other JSON
// values such as `[]` both give nullopt.
std::optional<json::MutableValue> parseDefaults(std::string_view text) {
    try {
        json::MutableValue domain = json::MutableValue::parse(text, {.refuseDuplicateKeys = true});
        if (domain.isObject()) return domain;
    } catch (const json::DecodeError&) {
    }
    return std::nullopt;
}

const std::shared_ptr<UserDefaults>& UserDefaults::standard() {
    // Made on the first call and shared from then on; the language makes that initialisation safe
    // between threads.
    static const std::shared_ptr<UserDefaults> domain =
        file(files::configFolder() / "defaults.json");
    return domain;
}

std::shared_ptr<UserDefaults> UserDefaults::file(fs::path path) {
    return std::make_shared<FileDefaults>(std::move(path));
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory() {
    return std::make_shared<MemoryDefaults>();
}

std::optional<json::MutableValue> UserDefaults::value(std::string_view key) const {
    // Held in a local because `found` points into the snapshot, which a concurrent write could
    // otherwise release.
    const auto domain = read();
    if (const json::MutableValue* found = domain->find(key)) return *found;
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    const auto domain = read();
    const json::MutableValue* found = domain->find(key);
    return found ? found->boolean() : std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const auto domain = read();
    const json::MutableValue* found = domain->find(key);
    if (!found || !found->string()) return std::nullopt;
    return *found->string();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    const auto domain = read();
    const json::MutableValue* found = domain->find(key);
    // A value of another kind reads as absent, so a stored `1.0` or `"1"` is not converted.
    if (!found || found->kind() != json::MutableValue::Kind::integer) return std::nullopt;
    const std::string& text = *found->numberText();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An integer outside 64 bits, such as 9223372036854775808, sets `error` and reads as absent
    // instead of being clipped.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> UserDefaults::strings(std::string_view key) const {
    const auto domain = read();
    const json::MutableValue* found = domain->find(key);
    if (!found || !found->isArray()) return std::nullopt;
    std::vector<std::string> texts;
    for (const json::MutableValue& element : found->elements()) {
        // One element that is not a string refuses the whole array, while an empty array gives an
        // empty vector rather than nullopt.
        if (!element.string()) return std::nullopt;
        texts.push_back(*element.string());
    }
    return texts;
}

bool UserDefaults::set(std::string_view key, json::MutableValue value) {
    return modify([&](json::MutableValue& domain) {
        // Compared before the move, and an equal value returns false so that the store is left
        // untouched.
        if (const json::MutableValue* stored = domain.find(key); stored && *stored == value)
            return false;
        domain.set(key, std::move(value));
        return true;
    });
}

bool UserDefaults::set(std::string_view key, const std::vector<std::string>& values) {
    json::MutableValue array = json::MutableValue::array();
    for (const std::string& text : values)
        array.push(json::MutableValue(text));
    return set(key, std::move(array));
}

// Removing a missing key changes nothing and still returns true: the result tells whether saving
// failed, not whether the key was there.
bool UserDefaults::remove(std::string_view key) {
    return modify([&](json::MutableValue& domain) { return domain.remove(key).has_value(); });
}

}  // namespace corvane
