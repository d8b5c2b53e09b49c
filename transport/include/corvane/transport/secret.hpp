// Secret members of JSON records (private keys, tokens): their memory is overwritten with zeros
// whenever it is released, and they cannot be copied by accident.
#pragma once

#include <string>
#include <string_view>

#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane::transport {

// Secret bytes, written in JSON as standard padded base64.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(SecureBuffer buffer) : buffer_(std::move(buffer)) {}

    ByteView view() const noexcept { return buffer_.view(); }
    bool empty() const noexcept { return buffer_.empty(); }
    std::size_t size() const noexcept { return buffer_.size(); }
    void clear() noexcept { buffer_.clear(); }
    std::uint8_t* data() noexcept { return buffer_.data(); }

    static SecretBytes fromJson(json::Value value);
    void toJson(json::Writer& writer) const;

  private:
    SecureBuffer buffer_;
};

// A secret text, such as a pairing token.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    ~SecretText() { clear(); }
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            clear();
            text_ = std::move(other.text_);
            other.clear();
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }
    void clear() noexcept {
        secureZero(text_.data(), text_.size());
        text_.clear();
    }

    static SecretText fromJson(json::Value value) {
        return SecretText(std::string(value.asString()));
    }
    void toJson(json::Writer& writer) const { writer.string(text_); }

  private:
    std::string text_;
};

}  // namespace corvane::transport

// Secrets are read straight from the text, so no JSON tree of their own is built and left
// unwiped when it is freed.
template <>
struct corvane::json::Codec<corvane::transport::SecretBytes> {
    static void read(Value json, transport::SecretBytes& out) {
        out = transport::SecretBytes::fromJson(json);
    }
    static void read(Reader& reader, transport::SecretBytes& out);
    static void write(Writer& writer, const transport::SecretBytes& value) { value.toJson(writer); }
};

template <>
struct corvane::json::Codec<corvane::transport::SecretText> {
    static void read(Value json, transport::SecretText& out) {
        out = transport::SecretText::fromJson(json);
    }
    static void read(Reader& reader, transport::SecretText& out) {
        out = transport::SecretText(std::string(reader.readString()));
    }
    static void write(Writer& writer, const transport::SecretText& value) { value.toJson(writer); }
};

namespace corvane::transport {

// Overwrites a text's characters with zeros and empties it.
inline void wipe(std::string& text) noexcept {
    secureZero(text.data(), text.size());
    text.clear();
}
inline void wipe(Bytes& bytes) noexcept {
    secureZero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace corvane::transport
