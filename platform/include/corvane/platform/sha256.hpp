// SHA-256 (FIPS 180-4) of our own, on the processor's SHA instructions where it has them, so that
// a program that hashes needs no cryptography library: the command-line tool's hooks hash on every
// start.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/platform/bytes.hpp"

namespace corvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

namespace detail {
// The digest in plain C++ whatever the processor has, so that the tests check that code too on a
// processor with the SHA instructions.
Sha256Digest sha256InPlainCode(ByteView data);
}  // namespace detail

Sha256Digest sha256(ByteView data);
// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256Hex(ByteView data);

// SHA-256 of data given in chunks.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteView data);
    // The digest of everything given since construction or the last finish(); starts afresh.
    Sha256Digest finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    friend Sha256Digest detail::sha256InPlainCode(ByteView data);
};

}  // namespace corvane
