#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "corvane/platform/lzfse.hpp"
#include "lzfse_format.hpp"

namespace corvane::lzfse {
namespace {

using namespace format;

// Input is cut into pieces of this size; each is parsed and written as one or more blocks.
constexpr std::size_t encodeChunkSize = std::size_t(1) << 20;
constexpr std::size_t encodeSegmentSize = std::size_t(1) << 30;

void putLe32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}
void putLe64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

void storeLe32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = std::uint8_t(v >> (8 * i));
}

void appendRawBlock(ByteView bytes, Bytes& out) {
    putLe32(out, rawMagic);
    putLe32(out, std::uint32_t(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// One step of the parse: literals from `literalStart`, then a copy of `matchLength` bytes
// from `distance` back (none for the final literals of a chunk).
struct LzCommand {
    std::uint32_t literalStart;
    std::uint32_t literalLength;
    std::uint32_t matchLength;
    std::uint32_t distance;
};

// A hash table of buckets, each holding the latest positions whose prefix of four or twelve
// bytes hashes to it; a greedy parse. A bucket keeps its candidates side by side, so that their
// bytes are all fetched at once rather than one after another down a chain. Of the positions a
// match covers, every `insertStride`th one enters the table: a later match found a position or two
// late costs a literal or two.
//
// LZFSE codes its matches cheaply enough that only long ones matter: twelve-byte prefixes fill
// the buckets with such candidates only, so that a bucket's few slots reach far back among the
// copies of one prefix. LZVN, for small inputs, takes every match from four bytes on. Neither
// looks a position further for a longer match: in text, where short matches follow one another,
// that second search ran at nearly every match and saved a quarter of a percent of LZVN's output
// for a third of its time; every fourth covered position entering LZVN's table costs as little.
struct LzSearch {
    std::size_t hashLength;  // 4 or 12
    std::size_t insertStride;
};
constexpr LzSearch lzvnSearch = {4, 4};
constexpr LzSearch lzfseSearch = {12, 3};

// The memory of a match finder's table: its slots, and each bucket's count of positions taken.
template <typename Slot>
struct LzTableStorage {
    std::unique_ptr<Slot[]> slots;
    std::size_t slotCount = 0;
    std::vector<Slot> fill;
};

// `ways` is the slots of a bucket, a power of two. A slot holds a position, always one before
// any position searched later; down a bucket's ring from its newest slot the distances only
// grow. Inputs under 64 KiB keep positions and counts in 16 bits, which halves the table.
template <std::size_t ways, LzSearch search, typename Slot>
class LzMatchFinder {
  public:
    // The table lives in `storage`, which this finder sizes and may share with finders before
    // and after it (one at a time).
    LzMatchFinder(ByteView data, std::uint32_t maxDistance, int hashBits,
                  LzTableStorage<Slot>& storage)
        : data_(data), maxDistance_(maxDistance), hashBits_(hashBits) {
        // Only the slots a bucket has filled are read: they need no clearing.
        const std::size_t slotCount = ways << hashBits_;
        if (storage.slotCount < slotCount) {
            storage.slots = std::make_unique_for_overwrite<Slot[]>(slotCount);
            storage.slotCount = slotCount;
        }
        slots_ = storage.slots.get();
        storage.fill.assign(std::size_t(1) << hashBits_, 0);
        fill_ = storage.fill.data();
    }

    // Parses data[begin, end); matches may start before `begin` but never run past `end`.
    void parse(std::size_t begin, std::size_t end, std::vector<LzCommand>& commands) {
        std::size_t p = begin;
        std::size_t literalStart = begin;
        std::size_t misses = 0;
        while (p + minMatch <= end) {
            Match match = searchAndInsert(p, end);
            if (match.length < minMatch) {
                // Incompressible stretches are searched more and more sparsely.
                ++misses;
                p += 1 + std::min<std::size_t>(misses >> 5, 15);
                skipTo(p);
                continue;
            }
            misses = 0;
            commands.push_back({std::uint32_t(literalStart), std::uint32_t(p - literalStart),
                                std::uint32_t(match.length), std::uint32_t(match.distance)});
            p += match.length;
            literalStart = p;
        }
        if (end > literalStart)
            commands.push_back(
                {std::uint32_t(literalStart), std::uint32_t(end - literalStart), 0, 0});
    }

  private:
    static constexpr std::size_t minMatch = 4;
    static constexpr std::size_t hashLength = search.hashLength;
    // After a long match only its last positions enter the table.
    static constexpr std::size_t insertStride = search.insertStride;
    static constexpr std::size_t catchUpLimit = 256;

    struct Match {
        std::size_t length = 0;
        std::size_t distance = 0;
    };

    std::uint32_t bucketAt(std::size_t p) const {
        if constexpr (hashLength == 4) {
            std::uint32_t v;
            std::memcpy(&v, data_.data() + p, 4);
            return (v * 2654435761u) >> (32 - hashBits_);
        }
        // Bytes 8 to 11 are mixed into bytes 0 to 7 before the multiply that spreads them.
        const std::uint64_t v =
            load64(data_.data() + p) ^ (load64(data_.data() + p + 4) * 0xC2B2AE3D27D4EB4Fu) >> 17;
        return std::uint32_t((v * 0x9E3779B97F4A7C15u) >> (64 - hashBits_));
    }

    static std::uint64_t load64(const std::uint8_t* at) {
        std::uint64_t v;
        std::memcpy(&v, at, 8);
        return v;
    }

    // The mask of a loaded word's first `bytes` bytes in memory order, for 1 to 8.
    static std::uint64_t lowBytes(std::size_t bytes) {
        if (bytes >= 8) return ~std::uint64_t(0);
        const std::size_t bits = 8 * bytes;
        return std::endian::native == std::endian::little ? (std::uint64_t(1) << bits) - 1
                                                          : ~(~std::uint64_t(0) >> bits);
    }

    static std::size_t commonLength(const std::uint8_t* a, const std::uint8_t* b,
                                    std::size_t longest) {
        std::size_t length = 0;
        while (length + 8 <= longest) {
            std::uint64_t x, y;
            std::memcpy(&x, a + length, 8);
            std::memcpy(&y, b + length, 8);
            if (x != y) {
                const std::uint64_t difference = x ^ y;
                return length + std::size_t(std::endian::native == std::endian::little
                                                ? std::countr_zero(difference)
                                                : std::countl_zero(difference)) /
                                    8;
            }
            length += 8;
        }
        while (length < longest && a[length] == b[length])
            ++length;
        return length;
    }

    // Positions skipped over in incompressible bytes do not enter the table.
    void skipTo(std::size_t p) { nextInsert_ = std::max(nextInsert_, p); }

    // Each bucket is a ring: `fill_` counts the positions it has taken.
    void insert(std::size_t p) {
        if (p + hashLength > data_.size()) return;
        insertInto(bucketAt(p), p);
    }
    void insertInto(std::uint32_t bucket, std::size_t p) {
        Slot& filled = fill_[bucket];
        slots_[std::size_t(bucket) * ways + (filled & (ways - 1))] = Slot(p);
        ++filled;
    }

    Match searchAndInsert(std::size_t p, std::size_t end) {
        if (p > nextInsert_ + catchUpLimit) nextInsert_ = p - catchUpLimit;
        for (; nextInsert_ < p; nextInsert_ += insertStride)
            insert(nextInsert_);
        Match best;
        // The probe below reads eight bytes from here: the last few positions of the data
        // are not searched.
        if (p + std::max<std::size_t>(hashLength, 8) > data_.size()) return best;
        const std::uint8_t* here = data_.data() + p;
        const std::size_t longest = end - p;
        const std::uint32_t bucketIndex = bucketAt(p);
        const Slot* bucket = slots_ + std::size_t(bucketIndex) * ways;
        const std::size_t filled = fill_[bucketIndex];
        // Newest first: on equal lengths the nearer match wins. A longer match must agree with
        // this position on the bytes of `probeMask` in the eight from `probe`: the hashed
        // prefix at first, then the eight that end where the best match so far stops. One load
        // and one branch, which rarely passes, rule out a candidate; the probe never reads
        // past the data's end.
        std::size_t probe = 0;
        std::uint64_t probeMask = lowBytes(std::min<std::size_t>(hashLength, 8));
        std::uint64_t wanted = load64(here) & probeMask;
        for (std::size_t i = 1; i <= std::min(ways, filled); ++i) {
            const std::size_t distance = std::uint32_t(p) - bucket[(filled - i) & (ways - 1)];
            if (distance > maxDistance_) break;
            const std::uint8_t* there = here - distance;
            if ((load64(there + probe) & probeMask) == wanted) {
                const std::size_t length = commonLength(there, here, longest);
                if (length > best.length) {
                    best = {length, distance};
                    if (length == longest || p + length >= data_.size()) break;
                    probe = std::max<std::size_t>(length, 7) - 7;
                    probeMask = lowBytes(std::min<std::size_t>(length + 1, 8));
                    wanted = load64(here + probe) & probeMask;
                }
            }
        }
        insertInto(bucketIndex, p);
        nextInsert_ = p + 1;
        return best;
    }

    ByteView data_;
    std::uint32_t maxDistance_;
    Slot* slots_;
    int hashBits_;
    Slot* fill_;
    std::size_t nextInsert_ = 0;
};

// Calls `use` with a match finder for `data`. Every filled slot of a bucket is compared, and
// most of them hold other prefixes that hash alike: a search costs more the more positions share
// a bucket. Large inputs take about one slot for every byte, up to 1 MiB of table, in buckets of
// 32 that reach far back among the copies of one prefix. Inputs under 64 KiB take a bucket for
// every one or two bytes, up to 4096 buckets, of 16 slots each: a search then compares few
// candidates, and the table is never larger than a 64 KiB input's.
//
// The table of small inputs (at most 136 KiB) stays with the thread for the next one: an index
// compresses every item by itself, and allocating and freeing a table of that size for each cost
// the allocator more than a search does. A large input's table is its own.
template <LzSearch search, typename Use>
void withMatchFinder(ByteView data, std::uint32_t maxDistance, Use use) {
    const int width = int(std::bit_width(data.size()));
    if (data.size() < 65536) {
        thread_local LzTableStorage<std::uint16_t> kept;
        LzMatchFinder<16, search, std::uint16_t> finder(data, maxDistance,
                                                        std::clamp(width - 1, 8, 12), kept);
        use(finder);
    } else {
        LzTableStorage<std::uint32_t> own;
        LzMatchFinder<32, search, std::uint32_t> finder(data, maxDistance,
                                                        std::clamp(width - 6, 8, 13), own);
        use(finder);
    }
}

// ---------------------------------------------------------------------------------------------
// LZVN

constexpr std::size_t lzvnMaxMatchWithLiterals(std::size_t literals) {
    // The one-byte forms leave fewer match lengths the more literals they carry.
    constexpr std::array<std::size_t, 4> longest = {10, 8, 6, 4};
    return longest[literals];
}

// Writes the literals at `at` and returns the end of what it wrote.
std::uint8_t* writeLzvnLiterals(const std::uint8_t* literals, std::size_t count, std::uint8_t* at) {
    while (count > 0) {
        const std::size_t piece = count >= 16 ? std::min<std::size_t>(count, 271) : count;
        if (piece >= 16) {
            *at++ = 0xe0;
            *at++ = std::uint8_t(piece - 16);
        } else {
            *at++ = std::uint8_t(0xe0 | piece);
        }
        std::memcpy(at, literals, piece);
        at += piece;
        literals += piece;
        count -= piece;
    }
    return at;
}

void appendLzvnBlock(ByteView data, std::size_t begin, std::size_t end,
                     const std::vector<LzCommand>& commands, bool automatic, Bytes& out) {
    // The block is written in room made at once, its header's sizes filled in at the end: every
    // byte of the input once, as a literal or in a match, a byte in 64 for the opcodes of long
    // runs, and at most eight more for each command. The room of a small block stays with the
    // thread, and the block is copied out at its size, so that `out` is allocated once, at about
    // the size it keeps.
    const std::size_t rawBytes = end - begin;
    const std::size_t room = 12 + rawBytes + rawBytes / 64 + 8 * commands.size() + 8;
    constexpr std::size_t keptRoom = std::size_t(1) << 17;
    thread_local std::unique_ptr<std::uint8_t[]> kept =
        std::make_unique_for_overwrite<std::uint8_t[]>(keptRoom);
    std::unique_ptr<std::uint8_t[]> own;
    if (room > keptRoom) own = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    std::uint8_t* const block = own ? own.get() : kept.get();
    std::uint8_t* at = block;
    storeLe32(at, lzvnMagic);
    at += 12;
    std::size_t previousDistance = 0;
    for (const LzCommand& command : commands) {
        const std::uint8_t* literals = data.data() + command.literalStart;
        std::size_t matchLength = command.matchLength;
        const std::size_t distance = command.distance;
        const std::size_t carried =
            matchLength > 0 && command.literalLength <= 3 ? command.literalLength : 0;
        at = writeLzvnLiterals(literals, command.literalLength - carried, at);
        if (matchLength == 0) continue;
        literals += command.literalLength - carried;
        const std::size_t literalBits = carried << 6;
        std::size_t m = 0;
        if (distance == previousDistance && carried == 0) {
            // Only the match forms below are needed.
        } else if (distance == previousDistance) {
            m = std::min(matchLength, lzvnMaxMatchWithLiterals(carried));
            *at++ = std::uint8_t(literalBits | (m - 3) << 3 | 6);
        } else if (distance < 1536) {
            m = std::min(matchLength, lzvnMaxMatchWithLiterals(carried));
            *at++ = std::uint8_t(literalBits | (m - 3) << 3 | distance >> 8);
            *at++ = std::uint8_t(distance);
        } else if (distance < 16384) {
            m = std::min<std::size_t>(matchLength, 34);
            *at++ = std::uint8_t(0xa0 | carried << 3 | (m - 3) >> 2);
            *at++ = std::uint8_t((distance & 63) << 2 | ((m - 3) & 3));
            *at++ = std::uint8_t(distance >> 6);
        } else {
            m = std::min(matchLength, lzvnMaxMatchWithLiterals(carried));
            *at++ = std::uint8_t(literalBits | (m - 3) << 3 | 7);
            *at++ = std::uint8_t(distance);
            *at++ = std::uint8_t(distance >> 8);
        }
        std::memcpy(at, literals, carried);
        at += carried;
        previousDistance = distance;
        matchLength -= m;
        while (matchLength > 0) {  // the rest at the same distance
            const std::size_t piece =
                matchLength >= 16 ? std::min<std::size_t>(matchLength, 271) : matchLength;
            if (piece >= 16) {
                *at++ = 0xf0;
                *at++ = std::uint8_t(piece - 16);
            } else {
                *at++ = std::uint8_t(0xf0 | piece);
            }
            matchLength -= piece;
        }
    }
    *at++ = 0x06;  // end of stream, eight bytes in all
    std::memset(at, 0, 7);
    at += 7;

    const std::size_t payloadBytes = std::size_t(at - block) - 12;
    const bool stored = automatic && payloadBytes + 12 >= rawBytes + 8;
    // Room for the stream's end marker as well; geometric growth over many blocks.
    const std::size_t wanted = out.size() + (stored ? 8 + rawBytes : 12 + payloadBytes) + 4;
    if (out.capacity() < wanted) out.reserve(std::max(wanted, 2 * out.capacity()));
    if (stored) {
        appendRawBlock(data.subspan(begin, rawBytes), out);
        return;
    }
    storeLe32(block + 4, std::uint32_t(rawBytes));
    storeLe32(block + 8, std::uint32_t(payloadBytes));
    out.insert(out.end(), block, at);
}

// ---------------------------------------------------------------------------------------------
// LZFSE

// Writes bits from the low end up: the first bits written are the last ones a decoder reads.
// The buffer is sized once for at most `capacity` bytes; each flush stores the accumulator as a
// whole little-endian word and keeps only its complete bytes.
class ForwardBits {
  public:
    ForwardBits(Bytes& out, std::size_t capacity) : out_(out) { out_.resize(capacity + 8); }

    // Fewer than 57 bits may be held after a flush and before the next.
    void push(std::uint64_t bits, int count) {
        accumulator_ |= bits << count_;
        count_ += count;
    }

    void flush() {
        std::uint64_t word = accumulator_;
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        std::memcpy(out_.data() + size_, &word, 8);
        const int bytes = count_ >> 3;
        size_ += std::size_t(bytes);
        accumulator_ = bytes == 8 ? 0 : accumulator_ >> (8 * bytes);
        count_ &= 7;
    }

    // Writes the last partial byte; returns its unused bits as the header's -7..0 count.
    int finish() {
        flush();
        const int unused = count_ == 0 ? 0 : count_ - 8;
        size_ += count_ == 0 ? 0 : 1;  // the flush stored it already
        out_.resize(size_);
        accumulator_ = 0;
        count_ = 0;
        return unused;
    }

  private:
    Bytes& out_;
    std::size_t size_ = 0;
    std::uint64_t accumulator_ = 0;
    int count_ = 0;
};

// Scales counts to frequencies that sum to `states`, keeping every present symbol.
template <std::size_t N>
void normalizeCounts(const std::array<std::uint32_t, N>& counts, int states,
                     std::array<std::uint16_t, N>& frequencies) {
    std::uint64_t total = 0;
    for (std::uint32_t c : counts)
        total += c;
    frequencies.fill(0);
    if (total == 0) return;
    int sum = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (counts[i] == 0) continue;
        const std::uint64_t scaled =
            (std::uint64_t(counts[i]) * std::uint64_t(states) + total / 2) / total;
        frequencies[i] = std::uint16_t(std::max<std::uint64_t>(scaled, 1));
        sum += frequencies[i];
    }
    while (sum != states) {
        std::size_t largest = 0;
        for (std::size_t i = 1; i < N; ++i)
            if (frequencies[i] > frequencies[largest]) largest = i;
        if (sum < states) {
            frequencies[largest] = std::uint16_t(frequencies[largest] + (states - sum));
            sum = states;
        } else {
            const int cut = std::min(sum - states, frequencies[largest] - 1);
            frequencies[largest] = std::uint16_t(frequencies[largest] - cut);
            sum -= cut;
        }
    }
}

// The encoder's side of one symbol's states: from the state the decoder goes to next, find
// the symbol's state that leads there and the bits that say so.
struct FseSymbolCoder {
    int base = 0;  // where the symbol's states start, less its frequency
    int k = 0;
    int s0 = 0;  // next states from here on take k bits, those below k - 1
};

template <std::size_t N>
std::array<FseSymbolCoder, N> buildCoders(const std::array<std::uint16_t, N>& frequencies,
                                          int states) {
    std::array<FseSymbolCoder, N> coders{};
    const int statesZeros = std::countl_zero(std::uint32_t(states));
    int start = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const int f = frequencies[i];
        if (f == 0) continue;
        const int k = std::countl_zero(std::uint32_t(f)) - statesZeros;
        coders[i] = {start - f, k, (f << k) - states};
        start += f;
    }
    return coders;
}

struct StateStep {
    std::uint32_t bits;
    int count;
};

// A next state below s0 takes one bit fewer. Both kinds come from one formula, as `states` is a
// multiple of 2^k: no branch, which would be hard to predict.
inline StateStep encodeState(const FseSymbolCoder& c, int states, int& state) {
    const int next = state;
    const int k = c.k - int(next < c.s0);
    state = c.base + ((next + states) >> k);
    return {std::uint32_t(next) & ((1u << k) - 1), k};
}

// The symbol of an L or M value, looked up: both have few values.
template <std::size_t Values, std::size_t N>
constexpr std::array<std::uint8_t, Values> symbolTable(const std::array<std::uint32_t, N>& bases) {
    std::array<std::uint8_t, Values> symbols{};
    std::size_t symbol = 0;
    for (std::size_t value = 0; value < Values; ++value) {
        while (symbol + 1 < N && bases[symbol + 1] <= value)
            ++symbol;
        symbols[value] = std::uint8_t(symbol);
    }
    return symbols;
}
constexpr auto lSymbolOf = symbolTable<maxL + 1>(lBases);
constexpr auto mSymbolOf = symbolTable<maxM + 1>(mBases);

// D's symbols come in fours, the four of group e each covering 2^e values from 4 * (2^e - 1) on.
constexpr std::uint8_t dSymbolOf(std::uint32_t distance) {
    const int group = std::bit_width(distance / 4 + 1) - 1;
    return std::uint8_t(4 * group + int((distance - 4 * ((1u << group) - 1)) >> group));
}
constexpr bool dSymbolsMatchTheirBases() {
    for (std::size_t symbol = 0; symbol < dSymbols; ++symbol) {
        const std::uint32_t last = dBases[symbol] + (1u << dExtraBits[symbol]) - 1;
        if (dSymbolOf(dBases[symbol]) != symbol || dSymbolOf(last) != symbol) return false;
    }
    return true;
}
static_assert(dSymbolsMatchTheirBases());

struct LmdEntry {
    std::uint32_t l;
    std::uint32_t m;
    std::uint32_t d;  // the match's distance; the block decides where it repeats
};

Bytes encodeLzfseBlock(const std::vector<LmdEntry>& entries, Bytes& literals,
                       std::uint32_t rawBytes) {
    LzfseHeader h;
    h.rawBytes = rawBytes;
    h.matchCount = std::uint32_t(entries.size());
    while (literals.size() % 4 != 0)
        literals.push_back(literals.front());  // never read: only whole groups of four are coded
    h.literalCount = std::uint32_t(literals.size());

    struct Coded {
        std::uint8_t lSymbol, mSymbol, dSymbol;
        std::uint32_t dValue;
    };
    std::vector<Coded> coded(entries.size());
    std::array<std::uint32_t, lSymbols> lCounts{};
    std::array<std::uint32_t, mSymbols> mCounts{};
    std::array<std::uint32_t, dSymbols> dCounts{};
    std::array<std::uint32_t, literalSymbols> literalCounts{};
    // A decoder starts each block without a last distance, and the code zero (repeat the last
    // distance) is valid only once a triple of the block has set one, even in a triple without
    // a match. Such a triple takes the last distance where there is one, else 1, which is always
    // in reach after its literals.
    std::uint32_t lastDistance = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LmdEntry& e = entries[i];
        const std::uint32_t distance = e.m > 0 ? e.d : (lastDistance != 0 ? lastDistance : 1);
        const std::uint32_t d = distance == lastDistance ? 0 : distance;
        lastDistance = distance;
        coded[i] = {lSymbolOf[e.l], mSymbolOf[e.m], dSymbolOf(d), d};
        ++lCounts[coded[i].lSymbol];
        ++mCounts[coded[i].mSymbol];
        ++dCounts[coded[i].dSymbol];
    }
    for (std::uint8_t b : literals)
        ++literalCounts[b];
    normalizeCounts(lCounts, lStates, h.frequencies.l);
    normalizeCounts(mCounts, mStates, h.frequencies.m);
    normalizeCounts(dCounts, dStates, h.frequencies.d);
    normalizeCounts(literalCounts, literalStates, h.frequencies.literal);

    // A payload may be shorter than a decoder's first word: the bytes before it are the header.
    Bytes literalStream;
    if (!literals.empty()) {
        const auto coders = buildCoders(h.frequencies.literal, literalStates);
        // At most ten bits for every literal.
        ForwardBits bits(literalStream, literals.size() * 10 / 8 + 1);
        std::array<int, 4> states{};
        for (std::size_t i = literals.size(); i > 0; i -= 4) {
            for (int s = 3; s >= 0; --s) {
                const StateStep step =
                    encodeState(coders[literals[i - 4 + s]], literalStates, states[s]);
                bits.push(step.bits, step.count);
            }
            bits.flush();
        }
        h.literalBits = bits.finish();
        for (int s = 0; s < 4; ++s)
            h.literalStates[s] = std::uint16_t(states[s]);
    }

    Bytes lmdStream;
    if (!entries.empty()) {
        const auto lCoders = buildCoders(h.frequencies.l, lStates);
        const auto mCoders = buildCoders(h.frequencies.m, mStates);
        const auto dCoders = buildCoders(h.frequencies.d, dStates);
        ForwardBits bits(lmdStream, entries.size() * maxTripleBits / 8 + 1);
        int lState = 0;
        int mState = 0;
        int dState = 0;
        auto pushValue = [&](const FseSymbolCoder& coder, int states, int& state,
                             std::uint8_t extraBits, std::uint32_t extra) {
            const StateStep step = encodeState(coder, states, state);
            bits.push(std::uint64_t(step.bits) << extraBits | extra, step.count + extraBits);
        };
        for (std::size_t i = entries.size(); i-- > 0;) {
            const Coded& c = coded[i];
            pushValue(dCoders[c.dSymbol], dStates, dState, dExtraBits[c.dSymbol],
                      c.dValue - dBases[c.dSymbol]);
            pushValue(mCoders[c.mSymbol], mStates, mState, mExtraBits[c.mSymbol],
                      entries[i].m - mBases[c.mSymbol]);
            pushValue(lCoders[c.lSymbol], lStates, lState, lExtraBits[c.lSymbol],
                      entries[i].l - lBases[c.lSymbol]);
            bits.flush();
        }
        h.lmdBits = bits.finish();
        h.lState = std::uint16_t(lState);
        h.mState = std::uint16_t(mState);
        h.dState = std::uint16_t(dState);
    }
    h.literalPayloadBytes = std::uint32_t(literalStream.size());
    h.lmdPayloadBytes = std::uint32_t(lmdStream.size());

    Bytes frequencyBytes;
    {
        // A frequency's code takes at most 14 bits.
        ForwardBits bits(frequencyBytes, frequencyCount * 14 / 8 + 1);
        auto pushAll = [&](std::span<const std::uint16_t> values) {
            for (std::uint16_t v : values) {
                const FrequencyCode code = encodeFrequency(v);
                bits.push(code.bits, code.length);
                bits.flush();
            }
        };
        pushAll(h.frequencies.l);
        pushAll(h.frequencies.m);
        pushAll(h.frequencies.d);
        pushAll(h.frequencies.literal);
        bits.finish();
    }

    auto field = [](std::uint64_t value, int offset) { return value << offset; };
    const std::uint64_t v0 = field(h.literalCount, 0) | field(h.literalPayloadBytes, 20) |
                             field(h.matchCount, 40) | field(std::uint64_t(h.literalBits + 7), 60);
    std::uint64_t v1 = field(h.lmdPayloadBytes, 40) | field(std::uint64_t(h.lmdBits + 7), 60);
    for (int s = 0; s < 4; ++s)
        v1 |= field(h.literalStates[s], 10 * s);
    const std::uint64_t headerSize = packedHeaderFixedSize + frequencyBytes.size();
    const std::uint64_t v2 =
        field(headerSize, 0) | field(h.lState, 32) | field(h.mState, 42) | field(h.dState, 52);

    Bytes block;
    block.reserve(headerSize + literalStream.size() + lmdStream.size());
    putLe32(block, packedHeaderMagic);
    putLe32(block, h.rawBytes);
    putLe64(block, v0);
    putLe64(block, v1);
    putLe64(block, v2);
    block.insert(block.end(), frequencyBytes.begin(), frequencyBytes.end());
    block.insert(block.end(), literalStream.begin(), literalStream.end());
    block.insert(block.end(), lmdStream.begin(), lmdStream.end());
    return block;
}

// Whether a block's literals alone, at their entropy, would take nearly all of its raw size:
// then the stored block is written without coding the block to find out.
bool literalsCostTheRawSize(ByteView literals, std::size_t rawBytes) {
    if (literals.size() < rawBytes - rawBytes / 64) return false;
    std::array<std::uint32_t, literalSymbols> counts{};
    for (std::uint8_t b : literals)
        ++counts[b];
    double bits = 0;
    for (std::uint32_t c : counts)
        if (c > 0) bits += double(c) * std::log2(double(literals.size()) / double(c));
    return bits / 8 >= double(rawBytes) - double(rawBytes) / 128;
}

// Splits the commands into entries the format can hold and cuts blocks at its limits.
void appendLzfseBlocks(ByteView data, std::size_t begin, const std::vector<LzCommand>& commands,
                       bool automatic, Bytes& out) {
    std::vector<LmdEntry> entries;
    Bytes literals;
    std::size_t blockStart = begin;
    std::size_t blockRaw = 0;
    auto flush = [&] {
        if (entries.empty()) return;
        if (automatic && literalsCostTheRawSize(literals, blockRaw)) {
            appendRawBlock(data.subspan(blockStart, blockRaw), out);
        } else {
            const Bytes block = encodeLzfseBlock(entries, literals, std::uint32_t(blockRaw));
            if (automatic && block.size() >= blockRaw + 8)
                appendRawBlock(data.subspan(blockStart, blockRaw), out);
            else
                out.insert(out.end(), block.begin(), block.end());
        }
        blockStart += blockRaw;
        blockRaw = 0;
        entries.clear();
        literals.clear();
    };
    auto add = [&](const std::uint8_t* literal, std::uint32_t l, std::uint32_t m, std::uint32_t d) {
        if (entries.size() == matchesPerBlock || literals.size() + l > literalsPerBlock) flush();
        entries.push_back({l, m, d});
        literals.insert(literals.end(), literal, literal + l);
        blockRaw += l + m;
    };
    for (const LzCommand& command : commands) {
        const std::uint8_t* literal = data.data() + command.literalStart;
        std::uint32_t literalLength = command.literalLength;
        while (literalLength > maxL) {
            add(literal, maxL, 0, 0);
            literal += maxL;
            literalLength -= maxL;
        }
        std::uint32_t matchLength = command.matchLength;
        if (literalLength == 0 && matchLength == 0) continue;
        std::uint32_t piece = std::min(matchLength, maxM);
        add(literal, literalLength, piece, command.distance);
        matchLength -= piece;
        while (matchLength > 0) {
            piece = std::min(matchLength, maxM);
            add(literal, 0, piece, command.distance);
            matchLength -= piece;
        }
    }
    flush();
}

}  // namespace

Bytes encode(ByteView input, EncodeOptions options) {
    const bool automatic = options.kind == BlockKind::automatic;
    BlockKind kind = options.kind;
    if (automatic) kind = input.size() < lzvnThreshold ? BlockKind::lzvn : BlockKind::lzfse;

    // An LZVN block makes its own room in `out`.
    Bytes out;
    if (kind != BlockKind::lzvn) out.reserve(input.size() / 2 + 64);
    if (kind == BlockKind::raw) {
        for (std::size_t begin = 0; begin < input.size(); begin += encodeChunkSize)
            appendRawBlock(input.subspan(begin, std::min(encodeChunkSize, input.size() - begin)),
                           out);
    } else {
        // Positions are 32-bit: very large inputs are parsed in segments that share no matches.
        for (std::size_t offset = 0; offset < input.size(); offset += encodeSegmentSize) {
            const ByteView segment =
                input.subspan(offset, std::min(encodeSegmentSize, input.size() - offset));
            auto encodeSegment = [&](auto& finder) {
                // Text takes a command for every ten bytes or so: room for most at once. A
                // small input's commands are kept in the thread's list, as its table is.
                thread_local std::vector<LzCommand> kept;
                std::vector<LzCommand> own;
                std::vector<LzCommand>& commands = segment.size() < 65536 ? kept : own;
                commands.reserve(std::min(segment.size(), encodeChunkSize) / 8 + 16);
                for (std::size_t begin = 0; begin < segment.size(); begin += encodeChunkSize) {
                    const std::size_t end = std::min(segment.size(), begin + encodeChunkSize);
                    commands.clear();
                    finder.parse(begin, end, commands);
                    if (kind == BlockKind::lzvn)
                        appendLzvnBlock(segment, begin, end, commands, automatic, out);
                    else
                        appendLzfseBlocks(segment, begin, commands, automatic, out);
                }
            };
            if (kind == BlockKind::lzvn)
                withMatchFinder<lzvnSearch>(segment, lzvnMaxDistance, encodeSegment);
            else
                withMatchFinder<lzfseSearch>(segment, maxD, encodeSegment);
        }
    }
    putLe32(out, endMagic);
    return out;
}

}  // namespace corvane::lzfse
