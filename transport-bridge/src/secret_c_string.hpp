// A secret argument as the library takes it: a NUL-terminated C string in memory that is zeroed
// when released. Moving it hands that memory over, so no copy of the secret stays behind.
#pragma once

#include <cstring>
#include <string>

#include "corvane/platform/secure_buffer.hpp"

namespace corvane::transport_bridge {

class SecretCString {
  public:
    // Takes the text and wipes `text`.
    explicit SecretCString(std::string& text) : buffer_(text.size() + 1) {
        std::memcpy(buffer_.data(), text.data(), text.size());
        secureZero(text.data(), text.size());
    }

    const char* c_str() const noexcept { return reinterpret_cast<const char*>(buffer_.data()); }

  private:
    SecureBuffer buffer_;  // zero-filled, so the last byte is the terminator
};

}  // namespace corvane::transport_bridge
