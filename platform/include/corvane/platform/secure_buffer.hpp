// Memory for secrets (keys, tokens): zeroed when released, in a way the compiler cannot drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/platform/bytes.hpp"

namespace corvane {

// Overwrites `size` bytes at `data` with zeros, even when they are never read again.
void secureZero(void* data, std::size_t size);

// A fixed-size byte buffer that zeroes its memory before releasing it, on destruction and on
// assignment over it. Moving hands the memory itself to the new owner and leaves the moved-from
// buffer empty, so no copy of the secret stays behind. It cannot be copied implicitly;
// SecureBuffer(other.view()) copies on purpose.
class SecureBuffer {
  public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t size);  // zero-filled
    explicit SecureBuffer(ByteView bytes);
    // The parts one after another, in one buffer.
    static SecureBuffer joined(std::span<const ByteView> parts);
    ~SecureBuffer();
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
    ByteView view() const noexcept { return {data_, size_}; }

    // Zeroes and releases the contents, leaving an empty buffer.
    void clear() noexcept;

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace corvane
