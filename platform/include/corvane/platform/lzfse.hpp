// LZFSE streams, written and read by a codec of our own.
//
// A stream is a sequence of blocks, each opened by its four-byte magic, and closed by the
// end-of-stream block "bvx$"; there is no header or length around it. Blocks are stored bytes
// ("bvx-"), LZVN ("bvxn"), or LZFSE with a plain ("bvx1") or a packed ("bvx2") header, whose
// literals and match triples are coded with finite-state entropy tables.
//
// The decoder checks every header field, table, state and match distance against the format's
// bounds and the bytes present, trusts no declared size, and never holds more output than the
// caller's limit. It reads nothing after the end-of-stream block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "corvane/platform/bytes.hpp"

namespace corvane::lzfse {

// Input that is not a complete, well-formed stream, or whose output passes the caller's limit.
class DecodeError : public std::runtime_error {
  public:
    explicit DecodeError(const std::string& reason) : std::runtime_error("lzfse: " + reason) {}
};

enum class BlockKind : std::uint8_t {
    automatic,  // LZFSE where it pays, LZVN for small inputs, stored where nothing helps
    raw,
    lzvn,
    lzfse,
};

struct EncodeOptions {
    // Anything but `automatic` writes every block of that kind, even where it does not pay.
    BlockKind kind = BlockKind::automatic;
};

// Inputs below this size are written as LZVN when the encoder chooses.
inline constexpr std::size_t lzvnThreshold = 4096;

// The largest stream `encode` writes for `inputSize` bytes: n + n/8 + 65,536.
constexpr std::size_t encodeBound(std::size_t inputSize) {
    return inputSize + inputSize / 8 + 65536;
}

Bytes encode(ByteView input, EncodeOptions options = {});

// Throws DecodeError for anything but a complete stream whose output fits in `outputLimit`.
Bytes decode(ByteView stream, std::size_t outputLimit);

}  // namespace corvane::lzfse
