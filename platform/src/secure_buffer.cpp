/*
 * Holds bytes in a heap array that is wiped before it is freed. Each buffer is the sole owner of
 * its array: moves hand the pointer over and leave the source empty, and both destruction and move
 * assignment go through clear.
 */
#include "corvane/platform/secure_buffer.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

namespace corvane {

void secureZero(void* data, std::size_t size) {
    // explicit_bzero is a store the compiler may not drop as dead, like OPENSSL_cleanse, without
    // loading libcrypto into every program that holds a secret.
    if (size != 0) ::explicit_bzero(data, size);
}

SecureBuffer::SecureBuffer(std::size_t size)
    : data_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

SecureBuffer::SecureBuffer(ByteView bytes) : SecureBuffer(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_);
}

SecureBuffer SecureBuffer::joined(std::span<const ByteView> parts) {
    std::size_t size = 0;
    for (ByteView part : parts)
        size += part.size();
    // Allocated once at the full size, so no growing leaves an unwiped copy behind.
    SecureBuffer buffer(size);
    std::uint8_t* at = buffer.data_;
    for (ByteView part : parts)
        at = std::copy(part.begin(), part.end(), at);
    return buffer;
}

SecureBuffer::~SecureBuffer() {
    clear();
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    // Without this test, a self-move would wipe the buffer's own bytes.
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// Wiping has to come before delete[]. The reset members make a second call harmless.
void SecureBuffer::clear() noexcept {
    secureZero(data_, size_);
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace corvane
