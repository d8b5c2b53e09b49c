// Secrets of the phone (a push relay token, a preview key) held in memory that is zeroed when
// released. Copies are deliberate and each copy is zeroed in turn; a moved-from secret is zeroed
// and left empty. Their text form for logs and test output is "(redacted)".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

class SecretStorage {
  public:
    SecretStorage() = default;
    explicit SecretStorage(std::string_view bytes) : bytes_(bytes) {}
    explicit SecretStorage(ByteView bytes) : bytes_(asText(bytes)) {}
    SecretStorage(const SecretStorage& other) : bytes_(other.bytes_) {}
    SecretStorage(SecretStorage&& other) noexcept;
    SecretStorage& operator=(const SecretStorage& other);
    SecretStorage& operator=(SecretStorage&& other) noexcept;
    ~SecretStorage() { wipe(); }

    std::string_view view() const { return bytes_; }
    ByteView bytes() const { return asBytes(bytes_); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Zeroes and releases the contents.
    void clear() noexcept;

    bool operator==(const SecretStorage& other) const { return bytes_ == other.bytes_; }

  protected:
    // For writers that fill the buffer in place (reserve first: a reallocation would leave an
    // unzeroed copy behind).
    std::string& buffer() { return bytes_; }

  private:
    void wipe() noexcept;
    std::string bytes_;
};

// A secret that travels as a JSON string, such as a push relay token.
class SecretText : public SecretStorage {
  public:
    using SecretStorage::SecretStorage;
    static SecretText fromJson(json::Value json);
    void toJson(json::Writer& writer) const;
    friend std::ostream& operator<<(std::ostream& out, const SecretText&) {
        return out << "(redacted)";
    }
    // JSON text that carries secrets, written straight into zeroing memory.
    template <class T>
    static SecretText encoded(const T& value, std::size_t capacity) {
        SecretText out;
        out.buffer().reserve(capacity);
        json::Writer writer(out.buffer());
        json::encodeInto(writer, value);
        return out;
    }
};

// Secret bytes that travel as standard padded base64, such as a symmetric key.
class SecretBytes : public SecretStorage {
  public:
    using SecretStorage::SecretStorage;
    static SecretBytes fromJson(json::Value json);
    void toJson(json::Writer& writer) const;
    friend std::ostream& operator<<(std::ostream& out, const SecretBytes&) {
        return out << "(redacted)";
    }
};

}  // namespace corvane::core
