// A byte stream over a fuzzer's input, handed out in pieces whose sizes come from the input's
// first byte, so that messages split at every point are tried.
#pragma once

#include <corvane/https/stream.hpp>

#include <algorithm>
#include <cstring>

namespace corvane::https {

class FuzzInputStream final : public ByteStream {
  public:
    FuzzInputStream(const std::uint8_t* data, std::size_t size)
        : piece_(size > 0 ? data[0] % 64 + 1 : 1),
          data_(data + (size > 0)),
          size_(size - (size > 0)) {}

    Result<std::size_t> read(const Context&, std::span<std::uint8_t> buffer) override {
        std::size_t n = std::min({piece_, buffer.size(), size_ - offset_});
        std::memcpy(buffer.data(), data_ + offset_, n);
        offset_ += n;
        return n;
    }
    Error write(const Context&, ByteView) override { return {}; }
    Error closeWrite(const Context&) override { return {}; }
    void close() override {}

  private:
    std::size_t piece_;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace corvane::https
