#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "corvane/platform/lzfse.hpp"
#include "lzfse_format.hpp"

namespace corvane::lzfse {
namespace {

using namespace format;

constexpr const char* incompleteStream = "not a complete LZFSE stream";

[[noreturn]] void fail(const char* reason) {
    throw DecodeError(reason);
}

std::uint32_t readLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t readLe16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}
std::uint64_t readLe64(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    return std::uint64_t(readLe32(p)) | std::uint64_t(readLe32(p + 4)) << 32;
}

// Copies a match byte by byte in effect, so that a distance shorter than the length repeats
// the last `distance` bytes; done in non-overlapping pieces.
void copyMatch(std::uint8_t* out, std::size_t distance, std::size_t length) {
    const std::uint8_t* from = out - distance;
    while (length > 0) {
        std::size_t piece = std::min(length, std::size_t(out - from));
        std::memcpy(out, from, piece);
        out += piece;
        length -= piece;
    }
}

// Copies `length` bytes in pieces of 16, so up to 15 bytes more; `from` is at least 16 bytes
// before `out` where the two overlap.
void copyPieces(std::uint8_t* out, const std::uint8_t* from, std::size_t length) {
    for (std::size_t i = 0; i < length; i += 16)
        std::memcpy(out + i, from + i, 16);
}

// As copyPieces, for the lengths of most literal runs and matches: 32 bytes without a test.
void copyShort(std::uint8_t* out, const std::uint8_t* from, std::size_t length) {
    std::memcpy(out, from, 16);
    std::memcpy(out + 16, from + 16, 16);
    if (length > 32) copyPieces(out + 32, from + 32, length - 32);
}

// As copyShort, where `from` is at least 32 bytes before `out`: each 32 bytes are read whole
// before they are written, so that no read waits on the write before it.
void copyFar(std::uint8_t* out, const std::uint8_t* from, std::size_t length) {
    std::size_t i = 0;
    do {
        std::uint8_t piece[32];
        std::memcpy(piece, from + i, 32);
        std::memcpy(out + i, piece, 32);
        i += 32;
    } while (i < length);
}

// Reads an LZFSE payload stream from its end towards its start: the stream is one
// little-endian number whose highest bits were written last. A payload may be shorter than the
// reader's first word, even empty (a table of one symbol reads no bits); only taking a bit the
// payload does not hold is an error.
class BackwardBits {
  public:
    // `unusedBits` is the header's -7..0 count of padding bits at the top of the last byte.
    BackwardBits(const std::uint8_t* begin, const std::uint8_t* end, int unusedBits)
        : begin_(begin), position_(end) {
        const std::size_t first = std::min<std::size_t>(unusedBits == 0 ? 7 : 8, end - begin);
        for (std::size_t i = 0; i < first; ++i)
            accumulator_ = accumulator_ << 8 | *--position_;
        count_ = int(first * 8) + unusedBits;
        if (count_ < 0) fail("LZFSE payload stream too short");
        if (count_ < 64 && accumulator_ >> count_ != 0) fail("LZFSE payload padding bits are set");
    }

    // Brings at least 56 bits into the accumulator while bytes remain. Every payload follows
    // its block's header, so the eight bytes before it are in the stream: a whole word is read
    // ending at the last new byte, and only the new bytes are taken from it.
    void refill() {
        const std::size_t wanted = std::size_t(63 - count_) >> 3;
        if (wanted > 0 && std::size_t(position_ - begin_) >= wanted) {
            position_ -= wanted;
            const std::uint64_t word = readLe64(position_ + wanted - 8);
            accumulator_ = accumulator_ << (8 * wanted) | word >> (64 - 8 * wanted);
            count_ += int(8 * wanted);
            return;
        }
        while (count_ < 56 && position_ > begin_) {
            accumulator_ = accumulator_ << 8 | *--position_;
            count_ += 8;
        }
    }

    int available() const { return count_; }

    // Unchecked only where `available()` was seen to cover every bit taken.
    template <bool checked = true>
    std::uint64_t pull(int bits) {
        if (checked && bits > count_) fail("LZFSE payload stream ends early");
        count_ -= bits;
        std::uint64_t value = accumulator_ >> count_;
        accumulator_ &= (std::uint64_t(1) << count_) - 1;
        return value;
    }

  private:
    const std::uint8_t* begin_;
    const std::uint8_t* position_;
    std::uint64_t accumulator_ = 0;
    int count_ = 0;
};

void readFrequencies(const std::uint8_t* begin, const std::uint8_t* end, Frequencies& frequencies) {
    std::uint32_t accumulator = 0;
    int count = 0;
    auto next = [&]() -> std::uint16_t {
        while (begin < end && count + 8 <= 32) {
            accumulator |= std::uint32_t(*begin++) << count;
            count += 8;
        }
        FrequencyCode code = decodeFrequency(accumulator);
        if (code.length > count) fail("LZFSE frequency table ends early");
        accumulator >>= code.length;
        count -= code.length;
        return std::uint16_t(code.bits);
    };
    for (auto& f : frequencies.l)
        f = next();
    for (auto& f : frequencies.m)
        f = next();
    for (auto& f : frequencies.d)
        f = next();
    for (auto& f : frequencies.literal)
        f = next();
    if (begin != end || count >= 8) fail("LZFSE frequency table has trailing bytes");
}

// Returns the header and its size in bytes.
std::size_t readPlainHeader(ByteView block, LzfseHeader& header) {
    if (block.size() < plainHeaderSize) fail(incompleteStream);
    const std::uint8_t* p = block.data();
    header.rawBytes = readLe32(p + 4);
    const std::uint32_t payloadBytes = readLe32(p + 8);
    header.literalCount = readLe32(p + 12);
    header.matchCount = readLe32(p + 16);
    header.literalPayloadBytes = readLe32(p + 20);
    header.lmdPayloadBytes = readLe32(p + 24);
    header.literalBits = std::int32_t(readLe32(p + 28));
    for (int i = 0; i < 4; ++i)
        header.literalStates[i] = readLe16(p + 32 + 2 * i);
    header.lmdBits = std::int32_t(readLe32(p + 40));
    header.lState = readLe16(p + 44);
    header.mState = readLe16(p + 46);
    header.dState = readLe16(p + 48);
    const std::uint8_t* f = p + 50;
    Frequencies& t = header.frequencies;
    for (std::span<std::uint16_t> table :
         {std::span<std::uint16_t>(t.l), std::span<std::uint16_t>(t.m),
          std::span<std::uint16_t>(t.d), std::span<std::uint16_t>(t.literal)}) {
        for (std::uint16_t& v : table) {
            v = readLe16(f);
            f += 2;
        }
    }
    if (std::uint64_t(header.literalPayloadBytes) + header.lmdPayloadBytes != payloadBytes)
        fail("LZFSE payload sizes disagree");
    return plainHeaderSize;
}

std::size_t readPackedHeader(ByteView block, LzfseHeader& header) {
    if (block.size() < packedHeaderFixedSize) fail(incompleteStream);
    const std::uint8_t* p = block.data();
    header.rawBytes = readLe32(p + 4);
    const std::uint64_t v0 = readLe64(p + 8);
    const std::uint64_t v1 = readLe64(p + 16);
    const std::uint64_t v2 = readLe64(p + 24);
    auto field = [](std::uint64_t word, int offset, int bits) {
        return std::uint32_t((word >> offset) & ((std::uint64_t(1) << bits) - 1));
    };
    header.literalCount = field(v0, 0, 20);
    header.literalPayloadBytes = field(v0, 20, 20);
    header.matchCount = field(v0, 40, 20);
    header.literalBits = std::int32_t(field(v0, 60, 3)) - 7;
    for (int i = 0; i < 4; ++i)
        header.literalStates[i] = std::uint16_t(field(v1, 10 * i, 10));
    header.lmdPayloadBytes = field(v1, 40, 20);
    header.lmdBits = std::int32_t(field(v1, 60, 3)) - 7;
    const std::uint32_t headerSize = field(v2, 0, 32);
    header.lState = std::uint16_t(field(v2, 32, 10));
    header.mState = std::uint16_t(field(v2, 42, 10));
    header.dState = std::uint16_t(field(v2, 52, 10));
    if (headerSize < packedHeaderFixedSize) fail("LZFSE header size out of range");
    if (headerSize > block.size()) fail(incompleteStream);
    readFrequencies(p + packedHeaderFixedSize, p + headerSize, header.frequencies);
    return headerSize;
}

// A table in use must cover every state; an unused one only must not overflow.
void checkTable(std::span<const std::uint16_t> frequencies, int states, bool used) {
    const int sum = frequencySum(frequencies);
    if (used ? sum != states : sum > states) fail("LZFSE frequency table out of range");
}

void checkHeader(const LzfseHeader& h) {
    if (h.literalCount > literalsPerBlock || h.matchCount > matchesPerBlock)
        fail("LZFSE block counts out of range");
    if (h.literalBits < -7 || h.literalBits > 0 || h.lmdBits < -7 || h.lmdBits > 0)
        fail("LZFSE bit counts out of range");
    for (std::uint16_t state : h.literalStates)
        if (state >= literalStates) fail("LZFSE state out of range");
    if (h.lState >= lStates || h.mState >= mStates || h.dState >= dStates)
        fail("LZFSE state out of range");
    if (h.rawBytes > std::uint64_t(h.literalCount) + std::uint64_t(h.matchCount) * maxM)
        fail("LZFSE block size out of range");
    const bool matches = h.matchCount > 0;
    checkTable(h.frequencies.l, lStates, matches);
    checkTable(h.frequencies.m, mStates, matches);
    checkTable(h.frequencies.d, dStates, matches);
    checkTable(h.frequencies.literal, literalStates, h.literalCount > 0);
}

struct ValueDecoder {
    std::span<const ValueEntry> table;
    int state;

    template <bool checked>
    std::uint32_t next(BackwardBits& in) {
        const ValueEntry& e = table[std::size_t(state)];
        const std::uint64_t bits = in.template pull<checked>(e.totalBits);
        state = e.delta + int(bits >> e.extraBits);
        return e.base + std::uint32_t(bits & ((1u << e.extraBits) - 1));
    }
};

// Decodes one LZFSE block's payload into out[start, start + rawBytes); matches may reach back
// to out[0]. Each block starts without a last distance: a triple may repeat one (distance code
// zero) only after an earlier triple of the same block set it, whatever its match length.
void decodeLzfsePayload(const LzfseHeader& h, const std::uint8_t* payload, std::uint8_t* out,
                        std::size_t start) {
    std::array<LiteralEntry, literalStates> literalTable{};
    std::array<ValueEntry, lStates> lTable{};
    std::array<ValueEntry, mStates> mTable{};
    std::array<ValueEntry, dStates> dTable{};
    buildLiteralTable(h.frequencies.literal, literalStates, literalTable);
    buildValueTable(h.frequencies.l, lStates, lExtraBits, lBases, lTable);
    buildValueTable(h.frequencies.m, mStates, mExtraBits, mBases, mTable);
    buildValueTable(h.frequencies.d, dStates, dExtraBits, dBases, dTable);

    // Four interleaved states, one literal each in turn.
    const std::size_t literalsDecoded = (std::size_t(h.literalCount) + 3) & ~std::size_t(3);
    // Room for the last pieces that a copy of literals reads.
    std::array<std::uint8_t, literalsPerBlock + 32> literals;
    if (h.literalCount > 0) {
        BackwardBits in(payload, payload + h.literalPayloadBytes, h.literalBits);
        std::array<int, 4> states;
        for (int i = 0; i < 4; ++i)
            states[i] = h.literalStates[i];
        // A literal state reads at most 10 bits.
        for (std::size_t i = 0; i < literalsDecoded; i += 4) {
            in.refill();
            if (in.available() >= 40) {
                for (int s = 0; s < 4; ++s) {
                    const LiteralEntry& e = literalTable[std::size_t(states[s])];
                    literals[i + s] = e.symbol;
                    states[s] = e.delta + int(in.pull<false>(e.stateBits));
                }
            } else {
                for (int s = 0; s < 4; ++s) {
                    const LiteralEntry& e = literalTable[std::size_t(states[s])];
                    literals[i + s] = e.symbol;
                    states[s] = e.delta + int(in.pull(e.stateBits));
                }
            }
        }
    }

    std::size_t position = start;
    const std::size_t end = start + h.rawBytes;
    std::size_t literalIndex = 0;
    if (h.matchCount > 0) {
        const std::uint8_t* lmd = payload + h.literalPayloadBytes;
        BackwardBits in(lmd, lmd + h.lmdPayloadBytes, h.lmdBits);
        ValueDecoder l{lTable, h.lState};
        ValueDecoder m{mTable, h.mState};
        ValueDecoder d{dTable, h.dState};
        std::uint32_t distance = 0;
        for (std::uint32_t i = 0; i < h.matchCount; ++i) {
            in.refill();
            std::uint32_t literalLength, matchLength, newDistance;
            if (in.available() >= maxTripleBits) {
                literalLength = l.next<false>(in);
                matchLength = m.next<false>(in);
                newDistance = d.next<false>(in);
            } else {
                literalLength = l.next<true>(in);
                matchLength = m.next<true>(in);
                newDistance = d.next<true>(in);
            }
            if (newDistance != 0)
                distance = newDistance;
            else if (distance == 0)
                fail("LZFSE block repeats a distance it never set");
            if (literalLength > h.literalCount - literalIndex)
                fail("LZFSE block uses more literals than it holds");
            if (literalLength + matchLength > end - position)
                fail("LZFSE block writes past its size");
            // Away from the block's end, copies may write up to 31 bytes past their length:
            // the next triple writes over them.
            const bool room = end - position >= literalLength + matchLength + 32;
            if (room)
                copyShort(out + position, literals.data() + literalIndex, literalLength);
            else if (literalLength > 0)
                std::memcpy(out + position, literals.data() + literalIndex, literalLength);
            position += literalLength;
            literalIndex += literalLength;
            // Checked for literal-only triples too, as other decoders do.
            if (distance > position) fail("LZFSE match distance out of range");
            if (room && distance >= 32) {
                copyFar(out + position, out + position - distance, matchLength);
            } else if (room && distance >= 16) {
                copyShort(out + position, out + position - distance, matchLength);
            } else if (room && matchLength > 0 && matchLength <= 64) {
                // A short distance repeats a short pattern: write one whole period of at least
                // 16 bytes, then copy in pieces from that period back. (Long runs double their
                // pieces in copyMatch.)
                const std::size_t period = distance * (15 / distance + 1);
                std::uint8_t* to = out + position;
                const std::size_t head = std::min<std::size_t>(period, matchLength);
                for (std::size_t j = 0; j < head; ++j)
                    to[j] = to[j - distance];
                if (matchLength > period) copyPieces(to + period, to, matchLength - period);
            } else if (matchLength > 0)
                copyMatch(out + position, distance, matchLength);
            position += matchLength;
        }
    }
    if (position != end) fail("LZFSE block is shorter than its size");
}

// Decodes one LZVN payload into out[start, end); matches may reach back to out[0]. The last
// distance is kept from block to block.
void decodeLzvnPayload(ByteView payload, std::uint8_t* out, std::size_t start, std::size_t end,
                       std::size_t& distance) {
    const std::uint8_t* p = payload.data();
    const std::size_t size = payload.size();
    std::size_t i = 0;
    std::size_t position = start;
    auto need = [&](std::size_t bytes) {
        if (size - i < bytes) fail("LZVN payload ends early");
    };
    for (;;) {
        need(1);
        const std::uint8_t op = p[i];
        std::size_t literalLength = 0;
        std::size_t matchLength = 0;
        if (op >= 0xf0) {  // match at the last distance: 1111MMMM, or 11110000 MMMMMMMM
            if (op == 0xf0) {
                need(2);
                matchLength = std::size_t(p[i + 1]) + 16;
                i += 2;
            } else {
                matchLength = op & 15;
                i += 1;
            }
        } else if (op >= 0xe0) {  // literals: 1110LLLL, or 11100000 LLLLLLLL
            if (op == 0xe0) {
                need(2);
                literalLength = std::size_t(p[i + 1]) + 16;
                i += 2;
            } else {
                literalLength = op & 15;
                i += 1;
            }
        } else if (op >= 0xd0 || (op >= 0x70 && op < 0x80)) {
            fail("LZVN opcode undefined");
        } else if (op >= 0xa0 && op < 0xc0) {  // 101LLMMM DDDDDDMM DDDDDDDD
            need(3);
            literalLength = (op >> 3) & 3;
            matchLength = (std::size_t(op & 7) << 2 | (p[i + 1] & 3)) + 3;
            distance = std::size_t(p[i + 1] >> 2) | std::size_t(p[i + 2]) << 6;
            i += 3;
        } else {  // LLMMMDDD: small, previous or large distance
            literalLength = op >> 6;
            matchLength = ((op >> 3) & 7) + 3;
            const int low = op & 7;
            if (low == 7) {  // LLMMM111 DDDDDDDD DDDDDDDD
                need(3);
                distance = std::size_t(p[i + 1]) | std::size_t(p[i + 2]) << 8;
                i += 3;
            } else if (low == 6) {
                if (literalLength == 0) {
                    if (op == 0x06) {  // end of stream: the opcode and seven more bytes
                        need(8);
                        break;
                    }
                    if (op == 0x0e || op == 0x16) {  // no operation
                        i += 1;
                        continue;
                    }
                    fail("LZVN opcode undefined");
                }
                i += 1;  // LLMMM110: previous distance
            } else {     // LLMMMDDD DDDDDDDD
                need(2);
                distance = std::size_t(low) << 8 | p[i + 1];
                i += 2;
            }
        }
        if (literalLength > 0) {
            need(literalLength);
            if (literalLength > end - position) fail("LZVN block writes past its size");
            std::memcpy(out + position, p + i, literalLength);
            i += literalLength;
            position += literalLength;
        }
        if (matchLength > 0) {
            if (distance == 0 || distance > position) fail("LZVN match distance out of range");
            if (matchLength > end - position) fail("LZVN block writes past its size");
            copyMatch(out + position, distance, matchLength);
            position += matchLength;
        }
    }
    if (position != end) fail("LZVN block is shorter than its size");
}

// Grows `out` by `bytes` without ever reserving more than `limit` in all.
std::uint8_t* grow(Bytes& out, std::size_t bytes, std::size_t limit) {
    if (bytes > limit - out.size()) fail("LZFSE output passes its limit");
    const std::size_t size = out.size() + bytes;
    if (size > out.capacity()) out.reserve(std::min(limit, std::max(size, 2 * out.capacity())));
    out.resize(size);
    return out.data() + size - bytes;
}

// The output size the blocks' headers declare, read ahead so that the output is reserved once,
// not grown by copies. Untrusted: it stops at anything odd, and the caller caps it.
std::size_t declaredSize(ByteView stream) {
    std::uint64_t total = 0;
    std::size_t at = 0;
    while (stream.size() - at >= 32) {
        const std::uint8_t* p = stream.data() + at;
        const std::uint32_t magic = readLe32(p);
        const std::uint64_t rawBytes = readLe32(p + 4);
        std::uint64_t blockBytes = 0;
        if (magic == rawMagic) {
            blockBytes = 8 + rawBytes;
        } else if (magic == lzvnMagic) {
            blockBytes = 12 + std::uint64_t(readLe32(p + 8));
        } else if (magic == plainHeaderMagic) {
            blockBytes = plainHeaderSize + std::uint64_t(readLe32(p + 8));
        } else if (magic == packedHeaderMagic) {
            const std::uint32_t headerSize = readLe32(p + 24);
            // A header shorter than its fixed part is refused when decoded; stopping here keeps
            // a block that declares no bytes at all from holding this loop in place.
            if (headerSize < packedHeaderFixedSize) break;
            blockBytes = std::uint64_t(headerSize) + ((readLe64(p + 8) >> 20) & 0xfffff) +
                         ((readLe64(p + 16) >> 40) & 0xfffff);
        } else {
            break;
        }
        total += rawBytes;
        if (blockBytes > stream.size() - at) break;
        at += std::size_t(blockBytes);
    }
    return std::size_t(std::min<std::uint64_t>(total, SIZE_MAX));
}

}  // namespace

Bytes decode(ByteView stream, std::size_t outputLimit) {
    Bytes out;
    // Beyond 64 bytes of output for every byte of stream, the output grows as it goes.
    out.reserve(std::min({declaredSize(stream), outputLimit, 64 * stream.size()}));
    std::size_t at = 0;
    std::size_t lzvnDistance = 0;
    for (;;) {
        const ByteView rest = stream.subspan(at);
        if (rest.size() < 4) fail(incompleteStream);
        const std::uint32_t magic = readLe32(rest.data());
        if (magic == endMagic) return out;
        if (magic == rawMagic) {
            if (rest.size() < 8) fail(incompleteStream);
            const std::uint32_t rawBytes = readLe32(rest.data() + 4);
            if (rawBytes > rest.size() - 8) fail(incompleteStream);
            std::uint8_t* target = grow(out, rawBytes, outputLimit);
            if (rawBytes > 0) std::memcpy(target, rest.data() + 8, rawBytes);
            at += 8 + std::size_t(rawBytes);
        } else if (magic == lzvnMagic) {
            if (rest.size() < 12) fail(incompleteStream);
            const std::uint32_t rawBytes = readLe32(rest.data() + 4);
            const std::uint32_t payloadBytes = readLe32(rest.data() + 8);
            if (payloadBytes > rest.size() - 12) fail(incompleteStream);
            // No opcode writes more than 271 bytes for every two it takes.
            if (rawBytes > std::uint64_t(payloadBytes) * 136) fail("LZVN block size out of range");
            const std::size_t start = out.size();
            grow(out, rawBytes, outputLimit);
            decodeLzvnPayload(rest.subspan(12, payloadBytes), out.data(), start, out.size(),
                              lzvnDistance);
            at += 12 + std::size_t(payloadBytes);
        } else if (magic == plainHeaderMagic || magic == packedHeaderMagic) {
            LzfseHeader header;
            const std::size_t headerSize = magic == plainHeaderMagic
                                               ? readPlainHeader(rest, header)
                                               : readPackedHeader(rest, header);
            checkHeader(header);
            const std::size_t payloadBytes =
                std::size_t(header.literalPayloadBytes) + header.lmdPayloadBytes;
            if (payloadBytes > rest.size() - headerSize) fail(incompleteStream);
            const std::size_t start = out.size();
            grow(out, header.rawBytes, outputLimit);
            decodeLzfsePayload(header, rest.data() + headerSize, out.data(), start);
            at += headerSize + payloadBytes;
        } else {
            fail("bad LZFSE block magic");
        }
    }
}

}  // namespace corvane::lzfse
