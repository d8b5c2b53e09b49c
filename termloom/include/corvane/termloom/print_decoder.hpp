// Turns the printable runs the parser hands over into characters, one scalar at a time, keeping
// an incomplete UTF-8 sequence at the end of a run back for the next run.
//
// Malformed input never stops printing. A lead byte whose sequence is broken stands for itself
// (its value, which the print side shows as the Latin-1 character or drops when it has no
// width); the continuation bytes read so far belong to the broken sequence, and the first byte
// that is no continuation byte starts the next character, so a broken sequence never swallows
// the text after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::termloom {

class Utf8PrintDecoder {
  public:
    // Calls emit(char32_t) for every character of `run`, after the bytes kept back before.
    template <class Emit>
    void decode(ByteView run, Emit&& emit);

    // Drops a kept-back incomplete sequence (at ESC and at the end of a string).
    void reset() { pendingCount_ = 0; }
    ByteView pending() const { return ByteView(pending_.data(), pendingCount_); }
    // Bytes to decode in front of the next run, as a restored terminal held them back.
    static constexpr std::size_t maxPending = 8;
    // False (and nothing kept) for more than maxPending bytes.
    bool restorePending(ByteView bytes) {
        if (bytes.size() > maxPending) return false;
        pendingCount_ = bytes.size();
        for (std::size_t i = 0; i < pendingCount_; ++i)
            pending_[i] = bytes[i];
        return true;
    }

  private:
    // Decodes the character at bytes[0]: false when the bytes end inside a sequence that is
    // still intact, else its scalar and the bytes it took.
    // Whole sequences of the usual kind are decoded in line; the rest goes to decodeOther.
    [[gnu::always_inline]] static bool decodeOne(const std::uint8_t* bytes, std::size_t available,
                                                 char32_t& scalar, std::size_t& consumed);
    [[gnu::cold]] static bool decodeOther(const std::uint8_t* bytes, std::size_t available,
                                          char32_t& scalar, std::size_t& consumed);

    std::array<std::uint8_t, maxPending> pending_{};
    std::size_t pendingCount_ = 0;
};

inline bool Utf8PrintDecoder::decodeOne(const std::uint8_t* bytes, std::size_t available,
                                        char32_t& scalar, std::size_t& consumed) {
    const std::uint8_t lead = bytes[0];
    // A whole sequence of the usual kind first, without the loops below; the value rules are
    // the same.
    const auto continues = [&](std::size_t k) { return (bytes[k] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF && available >= 2 && continues(1)) {
        scalar = static_cast<char32_t>((lead & 0x1F) << 6 | (bytes[1] & 0x3F));
        consumed = 2;
        return true;
    }
    if (lead >= 0xE0 && lead <= 0xEF && available >= 3 && continues(1) && continues(2)) {
        const auto value =
            static_cast<char32_t>((lead & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F));
        scalar = value >= 0x800 && (value < 0xD800 || value > 0xDFFF) ? value : lead;
        consumed = 3;
        return true;
    }
    if (lead >= 0xF0 && lead <= 0xF4 && available >= 4 && continues(1) && continues(2) &&
        continues(3)) {
        const auto value = static_cast<char32_t>((lead & 0x07) << 18 | (bytes[1] & 0x3F) << 12 |
                                                 (bytes[2] & 0x3F) << 6 | (bytes[3] & 0x3F));
        scalar = value >= 0x10000 && value <= 0x10FFFF ? value : lead;
        consumed = 4;
        return true;
    }
    return decodeOther(bytes, available, scalar, consumed);
}

inline bool Utf8PrintDecoder::decodeOther(const std::uint8_t* bytes, std::size_t available,
                                          char32_t& scalar, std::size_t& consumed) {
    const std::uint8_t lead = bytes[0];
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 1;
    scalar = lead;
    consumed = 1;
    if (length == 1) return true;
    std::size_t seen = 1;
    while (seen < length && seen < available && (bytes[seen] & 0xC0) == 0x80)
        ++seen;
    if (seen < length) {
        if (seen == available) return false;
        consumed = seen;
        return true;
    }
    consumed = length;
    // The lead byte's payload bits, then six bits of each continuation byte; overlong forms,
    // surrogates and values past U+10FFFF keep the lead byte's own value.
    char32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k)
        value = value << 6 | (bytes[k] & 0x3F);
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value >= minimum && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) scalar = value;
    return true;
}

template <class Emit>
void Utf8PrintDecoder::decode(ByteView run, Emit&& emit) {
    std::size_t start = 0;
    char32_t scalar = 0;
    std::size_t consumed = 0;
    if (pendingCount_ > 0) {
        // Finish the kept-back sequence from the front of this run.
        std::array<std::uint8_t, maxPending + 3> window{};
        std::size_t taken = run.size() < 3 ? run.size() : 3;
        for (std::size_t i = 0; i < pendingCount_; ++i)
            window[i] = pending_[i];
        for (std::size_t i = 0; i < taken; ++i)
            window[pendingCount_ + i] = run[i];
        const std::size_t size = pendingCount_ + taken;
        std::size_t position = 0;
        while (position < pendingCount_) {
            if (!decodeOne(window.data() + position, size - position, scalar, consumed)) {
                // Still incomplete: the whole run is in the window.
                pendingCount_ = size - position;
                for (std::size_t i = 0; i < pendingCount_; ++i)
                    pending_[i] = window[position + i];
                return;
            }
            emit(scalar);
            position += consumed;
        }
        start = position - pendingCount_;
        pendingCount_ = 0;
    }
    const std::uint8_t* bytes = run.data();
    const std::size_t size = run.size();
    for (std::size_t i = start; i < size;) {
        if (bytes[i] < 0x80) {
            emit(static_cast<char32_t>(bytes[i]));
            ++i;
            continue;
        }
        if (!decodeOne(bytes + i, size - i, scalar, consumed)) {
            pendingCount_ = size - i;
            for (std::size_t k = 0; k < pendingCount_; ++k)
                pending_[k] = bytes[i + k];
            return;
        }
        emit(scalar);
        i += consumed;
    }
}

}  // namespace corvane::termloom
