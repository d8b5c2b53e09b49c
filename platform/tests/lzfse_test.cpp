#include "corvane/platform/lzfse.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "corvane/platform/process.hpp"

namespace corvane::lzfse {
namespace {

constexpr std::size_t mebibyte = std::size_t(1) << 20;

Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

Bytes randomData(std::size_t n, std::uint32_t seed = 7) {
    std::mt19937 generator(seed);
    Bytes bytes(n);
    for (auto& b : bytes)
        b = std::uint8_t(generator());
    return bytes;
}

// Shell prompts, coloured listings, compiler lines and progress bars, as a terminal shows them.
Bytes terminalOutput(std::size_t n) {
    std::mt19937 generator(42);
    const std::vector<std::string> words = {"src",     "build",  "main.cpp",    "README.md",
                                            "warning", "error",  "Makefile",    "libcorvane.a",
                                            "tests",   "config", "node_modules"};
    std::string text;
    while (text.size() < n) {
        switch (generator() % 4) {
            case 0:
                text += "\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/work/" +
                        words[generator() % words.size()] + "\x1b[0m$ ls -la\r\n";
                break;
            case 1:
                text += "-rw-r--r--  1 user staff " + std::to_string(generator() % 100000) +
                        " Dec 17 04:" + std::to_string(10 + generator() % 50) + " \x1b[0;36m" +
                        words[generator() % words.size()] + "\x1b[0m\r\n";
                break;
            case 2:
                text += "[" + std::to_string(generator() % 100) + "%] Building CXX object " +
                        words[generator() % words.size()] + "/" +
                        words[generator() % words.size()] + ".o\r\n";
                break;
            default:
                text += "\r\x1b[K" + std::string(generator() % 60, '#') + " " +
                        std::to_string(generator() % 1000) + " KiB/s";
                break;
        }
    }
    text.resize(n);
    return toBytes(text);
}

// Sentences of an agent's answer: common words, the first of the list far more often.
Bytes prose(std::size_t n, std::uint32_t seed = 3) {
    std::mt19937 generator(seed);
    const std::vector<std::string> words = {
        "the",   "to",     "and",    "a",       "of",     "is",      "in",    "it",
        "that",  "this",   "for",    "file",    "test",   "should",  "error", "change",
        "code",  "check",  "value",  "returns", "output", "line",    "fix",   "update",
        "build", "commit", "branch", "session", "index",  "history", "query", "`main.cpp`"};
    std::string text;
    while (text.size() < n) {
        const std::size_t a = generator() % words.size();
        const std::size_t b = generator() % words.size();
        text += words[std::min(a, b)];
        text += generator() % 9 == 0 ? ". " : " ";
    }
    text.resize(n);
    return toBytes(text);
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// The magic of every block of a well-formed stream, the end block last.
std::vector<std::string> blockMagics(const Bytes& stream) {
    std::vector<std::string> magics;
    std::size_t at = 0;
    for (;;) {
        std::string magic(stream.begin() + at, stream.begin() + at + 4);
        magics.push_back(magic);
        if (magic == "bvx$") return magics;
        if (magic == "bvx-") {
            at += 8 + le32(stream, at + 4);
        } else if (magic == "bvxn") {
            at += 12 + le32(stream, at + 8);
        } else if (magic == "bvx2") {
            std::uint64_t v0 = 0, v1 = 0;
            for (int i = 7; i >= 0; --i) {
                v0 = v0 << 8 | stream[at + 8 + i];
                v1 = v1 << 8 | stream[at + 16 + i];
            }
            at += le32(stream, at + 24) + ((v0 >> 20) & 0xfffff) + ((v1 >> 40) & 0xfffff);
        } else {
            ADD_FAILURE() << "unexpected block " << magic;
            return magics;
        }
    }
}

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
void appendLe(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// ---------------------------------------------------------------------------------------------
// Hand-assembled blocks

Bytes rawBlock(std::string_view text) {
    Bytes b;
    append(b, "bvx-");
    appendLe(b, text.size(), 4);
    append(b, text);
    return b;
}

// Uses every LZVN opcode form; the expected output is built by the same steps on a string.
struct LzvnSample {
    Bytes block;
    std::string output;
};
LzvnSample lzvnSample() {
    std::string out;
    auto copy = [&](std::size_t distance, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            out.push_back(out[out.size() - distance]);
    };
    Bytes p;
    append(p, {0xe5});  // five literals
    append(p, "hello");
    out += "hello";
    append(p, {0x50, 0x06, ' '});  // small distance: one literal, copy 5 from 6 back
    out += " ";
    copy(6, 5);
    append(p, {0x56, ' '});  // previous distance: one literal, copy 5
    out += " ";
    copy(6, 5);
    append(p, {0xf3});  // small match at the previous distance: copy 3
    copy(6, 3);
    append(p, {0x0e, 0x16});  // no operations
    append(p, {0xe0, 0x04});  // large literal run of 20
    append(p, "ABCDEFGHIJKLMNOPQRST");
    out += "ABCDEFGHIJKLMNOPQRST";
    append(p, {0xa4, 0xa1, 0x00});  // medium distance: copy 20 from 40 back
    copy(40, 20);
    append(p, {0x8f, 0x32, 0x00, 'x', 'y'});  // large distance: two literals, copy 4 from 50
    out += "xy";
    copy(50, 4);
    append(p, {0xf0, 0x04});  // large match at the previous distance: copy 20
    copy(50, 20);
    append(p, {0x06, 0, 0, 0, 0, 0, 0, 0});  // end of stream
    Bytes block;
    append(block, "bvxn");
    appendLe(block, out.size(), 4);
    appendLe(block, p.size(), 4);
    block.insert(block.end(), p.begin(), p.end());
    return {block, out};
}

// An LZFSE block built by hand. Literals 'a' and 'b' split the 1,024 states, so each literal
// state reads one bit. L has the symbols 0 and 4 and D the symbols 2 (distance 2) and 5
// (distance 6 or 7, one extra bit), each symbol holding half the states, so each reads one state
// bit; M has the single symbol 17 (24 plus five extra bits) filling all states.
//
// Literals "abab"; match 1: L 4, M 24 + 22, D 2; match 2: L 0, M 24 + 9, D 6 + 1. The bits read,
// in order, are L's state bit 1, M's 10110, D's state bit 1, L's 0, M's 01001, then D's state bit
// 1 above its extra bit 1: 110110100100111, the top of the 56 bits of the stream.
struct LzfseSample {
    std::uint32_t rawBytes = 83;
    std::uint32_t literals = 4;
    std::uint32_t matches = 2;
    std::uint16_t literalStates[4] = {0, 512, 3, 600};  // a, b, a, b
    std::int32_t literalBits = -4;
    // Sixty bits in eight bytes; the four read first are the low half of the last byte.
    Bytes literalPayload = {0, 0, 0, 0, 0, 0, 0, 0x0a};
    std::int32_t lmdBits = 0;
    Bytes lmdPayload = {0, 0, 0, 0, 0, 0x4e, 0xda};
    // States go to symbols in order, so L's symbol 4 holds states 32-63: state 42 reads the bit
    // 1 and goes to 2 * 10 + 1, a state of symbol 0. D's state 100 (symbol 2) goes to 201
    // (symbol 5).
    std::uint16_t lState = 42, mState = 63, dState = 100;
    std::vector<std::pair<int, int>> l = {{0, 32}, {4, 32}};  // symbol, frequency
    std::vector<std::pair<int, int>> m = {{17, 64}};
    std::vector<std::pair<int, int>> d = {{2, 128}, {5, 128}};
    std::vector<std::pair<int, int>> literal = {{'a', 512}, {'b', 512}};

    // The 360 frequencies in their stored order.
    std::vector<int> frequencies() const {
        std::vector<int> all;
        for (const auto& [table, size] :
             {std::pair{&l, 20}, std::pair{&m, 20}, std::pair{&d, 64}, std::pair{&literal, 256}}) {
            std::vector<int> values(std::size_t(size), 0);
            for (auto [symbol, frequency] : *table)
                values[std::size_t(symbol)] = frequency;
            all.insert(all.end(), values.begin(), values.end());
        }
        return all;
    }

    static std::string output() {
        std::string out = "abab";
        auto copy = [&](std::size_t distance, std::size_t length) {
            for (std::size_t i = 0; i < length; ++i)
                out.push_back(out[out.size() - distance]);
        };
        copy(2, 46);
        copy(7, 33);
        return out;
    }
};

Bytes plainBlock(const LzfseSample& s) {
    Bytes b;
    append(b, "bvx1");
    appendLe(b, s.rawBytes, 4);
    appendLe(b, s.literalPayload.size() + s.lmdPayload.size(), 4);
    appendLe(b, s.literals, 4);
    appendLe(b, s.matches, 4);
    appendLe(b, s.literalPayload.size(), 4);
    appendLe(b, s.lmdPayload.size(), 4);
    appendLe(b, std::uint32_t(s.literalBits), 4);
    for (std::uint16_t state : s.literalStates)
        appendLe(b, state, 2);
    appendLe(b, std::uint32_t(s.lmdBits), 4);
    appendLe(b, s.lState, 2);
    appendLe(b, s.mState, 2);
    appendLe(b, s.dState, 2);
    for (int f : s.frequencies())
        appendLe(b, std::uint32_t(f), 2);
    appendLe(b, 0, 2);  // the header's padding to 772 bytes
    b.insert(b.end(), s.literalPayload.begin(), s.literalPayload.end());
    b.insert(b.end(), s.lmdPayload.begin(), s.lmdPayload.end());
    return b;
}

Bytes packedBlock(const LzfseSample& s) {
    // Frequencies in their variable-length code, low bits first: 0 is "00" in two bits, and
    // every other value here takes the fourteen-bit form 1111 followed by ten bits of value - 24.
    Bytes table;
    std::uint64_t accumulator = 0;
    int count = 0;
    auto push = [&](std::uint32_t bits, int length) {
        accumulator |= std::uint64_t(bits) << count;
        count += length;
        while (count >= 8) {
            table.push_back(std::uint8_t(accumulator));
            accumulator >>= 8;
            count -= 8;
        }
    };
    auto frequency = [&](int value) {
        if (value == 0)
            push(0, 2);
        else
            push(15 | std::uint32_t(value - 24) << 4, 14);
    };
    for (int f : s.frequencies())
        frequency(f);
    if (count > 0) table.push_back(std::uint8_t(accumulator));

    const std::uint64_t v0 =
        std::uint64_t(s.literals) | std::uint64_t(s.literalPayload.size()) << 20 |
        std::uint64_t(s.matches) << 40 | std::uint64_t(s.literalBits + 7) << 60;
    std::uint64_t v1 = std::uint64_t(s.lmdPayload.size()) << 40 | std::uint64_t(s.lmdBits + 7)
                                                                      << 60;
    for (int i = 0; i < 4; ++i)
        v1 |= std::uint64_t(s.literalStates[i]) << (10 * i);
    const std::uint64_t v2 = std::uint64_t(32 + table.size()) | std::uint64_t(s.lState) << 32 |
                             std::uint64_t(s.mState) << 42 | std::uint64_t(s.dState) << 52;
    Bytes b;
    append(b, "bvx2");
    appendLe(b, s.rawBytes, 4);
    appendLe(b, v0, 8);
    appendLe(b, v1, 8);
    appendLe(b, v2, 8);
    b.insert(b.end(), table.begin(), table.end());
    b.insert(b.end(), s.literalPayload.begin(), s.literalPayload.end());
    b.insert(b.end(), s.lmdPayload.begin(), s.lmdPayload.end());
    return b;
}

// The extra bits and base values of the M and D symbols, as the format lists them.
constexpr std::array<int, 20> mExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
constexpr std::array<int, 64> dExtraBits = {
    0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};
template <std::size_t N>
std::uint32_t baseOf(const std::array<int, N>& extraBits, int symbol) {
    std::uint32_t base = 0;
    for (int i = 0; i < symbol; ++i)
        base += std::uint32_t(1) << extraBits[std::size_t(i)];
    return base;
}

// A block of zero bytes built from its tables alone. Every table holds one symbol, whose states
// all lead back to themselves without reading a bit: each triple takes four literals (all zero)
// and a match of `mSymbol` at a distance of `dSymbol`, and the payloads hold only the extra bits
// of M and D, the literal payload none at all. Distance symbol 0 is the code that repeats the
// last distance; 1 to 3 are those distances.
struct ZeroTriple {
    std::uint32_t mExtra = 0;
    std::uint32_t dExtra = 0;
};
LzfseSample zeroSample(int mSymbol, int dSymbol, const std::vector<ZeroTriple>& triples) {
    const int mWidth = mExtraBits[std::size_t(mSymbol)];
    const int dWidth = dExtraBits[std::size_t(dSymbol)];
    LzfseSample s;
    s.literals = 4 * std::uint32_t(triples.size());
    s.matches = std::uint32_t(triples.size());
    s.rawBytes = s.literals;
    std::vector<bool> bits;  // in the order the decoder reads them, each value's top bit first
    auto push = [&](std::uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i)
            bits.push_back((value >> i & 1) != 0);
    };
    for (const ZeroTriple& t : triples) {
        s.rawBytes += baseOf(mExtraBits, mSymbol) + t.mExtra;
        push(t.mExtra, mWidth);
        push(t.dExtra, dWidth);
    }
    // The first bit read is the highest bit of the payload under its padding.
    s.lmdPayload.assign((bits.size() + 7) / 8, 0);
    s.lmdBits = -int(s.lmdPayload.size() * 8 - bits.size());
    for (std::size_t k = 0; k < bits.size(); ++k) {
        const std::size_t bit = bits.size() - 1 - k;
        if (bits[k]) s.lmdPayload[bit / 8] |= std::uint8_t(1 << (bit % 8));
    }
    s.literalPayload = {};
    s.literalBits = 0;
    for (std::uint16_t& state : s.literalStates)
        state = 0;
    s.lState = s.mState = s.dState = 0;
    s.l = {{4, 64}};
    s.m = {{mSymbol, 64}};
    s.d = {{dSymbol, 256}};
    s.literal = {{0, 1024}};
    return s;
}

Bytes lzvnPayloadBlock(std::uint32_t rawBytes, const Bytes& payload) {
    Bytes b;
    append(b, "bvxn");
    appendLe(b, rawBytes, 4);
    appendLe(b, payload.size(), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes endBlock() {
    return toBytes("bvx$");
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string decodeText(const Bytes& stream) {
    return std::string(asText(decode(stream, 1 << 20)));
}

// ---------------------------------------------------------------------------------------------

TEST(Lzfse, HandAssembledBlocksOfEveryKindDecode) {
    const LzvnSample lzvn = lzvnSample();
    const LzfseSample lzfse;
    struct Case {
        const char* name;
        Bytes stream;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"end only", endBlock(), ""},
        {"raw", concat({rawBlock("stored bytes"), endBlock()}), "stored bytes"},
        {"empty raw", concat({rawBlock(""), endBlock()}), ""},
        {"lzvn", concat({lzvn.block, endBlock()}), lzvn.output},
        {"plain header", concat({plainBlock(lzfse), endBlock()}), lzfse.output()},
        {"packed header", concat({packedBlock(lzfse), endBlock()}), lzfse.output()},
        {"mixed",
         concat({rawBlock("ab"), lzvn.block, packedBlock(lzfse), rawBlock("!"), plainBlock(lzfse),
                 endBlock()}),
         "ab" + lzvn.output + lzfse.output() + "!" + lzfse.output()},
        // The last distance carries into the next block: "ab", copy 3 from 2 back, then in a
        // block of its own, copy 3 more from the same distance.
        {"distance kept across blocks",
         concat({lzvnPayloadBlock(5, {0xe2, 'a', 'b', 0x00, 0x02, 0x06, 0, 0, 0, 0, 0, 0, 0}),
                 lzvnPayloadBlock(3, {0xf3, 0x06, 0, 0, 0, 0, 0, 0, 0}), endBlock()}),
         "abababab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeText(c.stream), c.output);
        // Whatever follows the end block is never read.
        Bytes trailing = concat({c.stream, toBytes("bvx-\xff\xff\xff\xffgarbage")});
        EXPECT_EQ(decodeText(trailing), c.output);
    }
}

TEST(Lzfse, RoundTripsThroughEveryBlockKind) {
    struct Data {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Data> data = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"three zeros", zeros(3)},
        {"zeros 5000", zeros(5000)},
        {"zeros 16 MiB", zeros(16 * mebibyte)},
        {"random 7", randomData(7)},
        {"random 4095", randomData(4095)},
        {"random 1 MiB + 3", randomData(mebibyte + 3)},
        {"terminal 100", terminalOutput(100)},
        {"prose 300", prose(300)},
        {"prose 1500", prose(1500)},
        {"terminal 4096", terminalOutput(4096)},
        {"prose 8192", prose(8192)},
        // The largest input that the match finder's small table takes, and the smallest that
        // its large one takes.
        {"terminal 65535", terminalOutput(65535)},
        {"terminal 65536", terminalOutput(65536)},
        {"terminal 3 MiB + 1", terminalOutput(3 * mebibyte + 1)},
    };
    struct Kind {
        BlockKind kind;
        const char* magic;
    };
    const std::vector<Kind> kinds = {{BlockKind::automatic, nullptr},
                                     {BlockKind::raw, "bvx-"},
                                     {BlockKind::lzvn, "bvxn"},
                                     {BlockKind::lzfse, "bvx2"}};
    for (const Data& d : data) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(d.name) + " as " + (k.magic ? k.magic : "automatic"));
            const Bytes stream = encode(d.bytes, {k.kind});
            EXPECT_LE(stream.size(), encodeBound(d.bytes.size()));
            const std::vector<std::string> magics = blockMagics(stream);
            EXPECT_EQ(magics.back(), "bvx$");
            if (k.magic) {
                for (std::size_t i = 0; i + 1 < magics.size(); ++i)
                    EXPECT_EQ(magics[i], k.magic);
            }
            EXPECT_EQ(decode(stream, d.bytes.size()), d.bytes);
        }
    }
}

// Where the match finder's bookkeeping changes: matches that run to the last byte, copies that
// overlap what they write, runs longer than one match can hold, repeats across the 1 MiB pieces
// the input is parsed in, and a copy far beyond the reach of any match.
TEST(Lzfse, RoundTripsAtTheMatchFindersEdges) {
    auto repeated = [](ByteView pattern, std::size_t n) {
        Bytes out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = pattern[i % pattern.size()];
        return out;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const Bytes stretch = randomData(200 * 1024, 11);
    const Bytes head = randomData(4096, 12);
    struct Data {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Data> data = {
        {"a phrase repeated to the last byte", repeated(asBytes("status: ok\r\n"), 6007)},
        {"random, then its copy to the end", join({randomData(5000, 3), randomData(5000, 3)})},
        {"short periods from 1 to 17",
         join({repeated(asBytes("a"), 3000), repeated(asBytes("ab"), 3001),
               repeated(asBytes("abc"), 3002), repeated(asBytes("abcdefg"), 3003),
               repeated(asBytes("abcdefghijklmno"), 3004),
               repeated(asBytes("abcdefghijklmnop"), 3005),
               repeated(asBytes("abcdefghijklmnopq"), 3006)})},
        {"one prefix before thousands of others, overflowing its bucket",
         [] {
             std::mt19937 generator(9);
             std::string text;
             while (text.size() < 30000) {
                 text += "the ";
                 for (int i = 0; i < 3; ++i)
                     text += char('a' + generator() % 26);
                 text += ' ';
             }
             return toBytes(text);
         }()},
        {"a run of 100000 between random bytes",
         join({randomData(1000, 4), zeros(100000), randomData(1000, 5)})},
        {"200 KiB of random bytes six times, across piece boundaries",
         join({stretch, stretch, stretch, stretch, stretch, stretch})},
        {"terminal output of one piece less one", terminalOutput(mebibyte - 1)},
        {"terminal output of one piece plus one", terminalOutput(mebibyte + 1)},
        // The copy starts 2^24 bytes after the original, whose slots are then out of reach.
        {"a stretch seen again 16 MiB later",
         join({head, zeros(16 * mebibyte - head.size()), head})},
    };
    for (const Data& d : data) {
        for (BlockKind kind : {BlockKind::automatic, BlockKind::lzvn, BlockKind::lzfse}) {
            SCOPED_TRACE(std::string(d.name) + " as kind " + std::to_string(int(kind)));
            const Bytes stream = encode(d.bytes, {kind});
            EXPECT_LE(stream.size(), encodeBound(d.bytes.size()));
            EXPECT_EQ(decode(stream, d.bytes.size()), d.bytes);
        }
    }
}

TEST(Lzfse, EncoderPicksTheBlockThatPays) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> magics;
        std::size_t atMost;  // bytes of stream
    };
    const std::vector<Case> cases = {
        {"small text", terminalOutput(2000), {"bvxn", "bvx$"}, 1200},
        {"small random", randomData(2000), {"bvx-", "bvx$"}, 2012},
        // Items of the agent history index: an answer and a piece of a tool's output.
        {"prose answer", prose(1500), {"bvxn", "bvx$"}, 720},
        {"long answer", prose(8192), {"bvx2", "bvx$"}, 4000},
        {"tool output", terminalOutput(8192), {"bvx2", "bvx$"}, 1750},
        {"terminal output", terminalOutput(200000), {"bvx2", "bvx$"}, 40000},
        {"large random", randomData(100000), {"bvx-", "bvx-", "bvx-", "bvx$"}, 100028},
        {"zeros", zeros(2 * mebibyte), {"bvx2", "bvx2", "bvx$"}, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = encode(c.bytes);
        EXPECT_EQ(blockMagics(stream), c.magics);
        EXPECT_LE(stream.size(), c.atMost);
    }
}

TEST(Lzfse, OutputOfExactlyTheLimitPassesAndOneMoreByteFails) {
    constexpr std::size_t limit = 16 * mebibyte;
    for (BlockKind kind : {BlockKind::raw, BlockKind::lzvn, BlockKind::lzfse}) {
        SCOPED_TRACE(int(kind));
        const Bytes exact = encode(zeros(limit), {kind});
        const Bytes decoded = decode(exact, limit);
        EXPECT_EQ(decoded.size(), limit);
        EXPECT_LE(decoded.capacity(), limit);
        EXPECT_THROW(decode(encode(zeros(limit + 1), {kind}), limit), DecodeError);
    }
    // A declared size alone is refused before anything is written.
    Bytes huge;
    append(huge, "bvx-");
    appendLe(huge, limit + 1, 4);
    EXPECT_THROW(decode(concat({huge, zeros(limit + 1), endBlock()}), limit), DecodeError);
}

TEST(Lzfse, MalformedStreamsFailCleanly) {
    const LzvnSample lzvn = lzvnSample();
    const LzfseSample good;
    auto lzfseWith = [&](auto change) {
        LzfseSample s;
        change(s);
        return concat({packedBlock(s), endBlock()});
    };
    auto lzvnBlock = [](std::uint32_t rawBytes, const Bytes& payload) {
        return concat({lzvnPayloadBlock(rawBytes, payload), endBlock()});
    };
    Bytes plainBadSizes = plainBlock(good);
    plainBadSizes[8] ^= 1;  // payload bytes no longer the sum of its two parts
    struct Case {
        const char* name;
        Bytes stream;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"partial magic", toBytes("bvx")},
        {"no end block", rawBlock("abc")},
        {"bad magic", concat({toBytes("bvx3"), endBlock()})},
        {"raw size past the bytes",
         concat({toBytes(std::string_view("bvx-\x10\0\0\0abc", 11)), endBlock()})},
        {"lzvn distance before the output",
         lzvnBlock(4, {0xe1, 'a', 0x00, 0x02, 0x06, 0, 0, 0, 0, 0, 0, 0})},
        {"lzvn previous distance unset",
         lzvnBlock(4, {0xe1, 'a', 0xf3, 0x06, 0, 0, 0, 0, 0, 0, 0})},
        {"lzvn undefined opcode", lzvnBlock(1, {0xd0, 0x06, 0, 0, 0, 0, 0, 0, 0})},
        {"lzvn short of its size", lzvnBlock(9, {0xe1, 'a', 0x06, 0, 0, 0, 0, 0, 0, 0})},
        {"lzvn past its size", lzvnBlock(1, {0xe2, 'a', 'b', 0x06, 0, 0, 0, 0, 0, 0, 0})},
        {"lzvn without end marker", lzvnBlock(1, {0xe1, 'a'})},
        // The first distance becomes 6 or 7, before the fifth byte.
        {"lzfse distance before the output", lzfseWith([](LzfseSample& s) { s.dState = 200; })},
        {"lzfse repeated distance unset", lzfseWith([](LzfseSample& s) { s.d[0].first = 0; })},
        {"lzfse state out of range", lzfseWith([](LzfseSample& s) { s.lState = 64; })},
        {"lzfse literal count past the block limit",
         lzfseWith([](LzfseSample& s) { s.literals = 40004; })},
        {"lzfse too few literals", lzfseWith([](LzfseSample& s) { s.literals = 0; })},
        {"lzfse raw size disagrees", lzfseWith([](LzfseSample& s) { s.rawBytes = 84; })},
        {"lzfse padding bits set", lzfseWith([](LzfseSample& s) { s.literalPayload[7] = 0x1a; })},
        {"lzfse payload ends before its last bit",
         lzfseWith([](LzfseSample& s) { s.lmdPayload = {0xda}; })},
        {"lzfse plain sizes disagree", concat({plainBadSizes, endBlock()})},
        // Read ahead for the output's size, this block would take no bytes at all.
        {"lzfse packed header of size zero", concat({toBytes("bvx2"), zeros(28), endBlock()})},
        {"lzfse frequencies past the states",
         lzfseWith([](LzfseSample& s) { s.l[0].second = 33; })},
        {"lzfse frequencies short of the states",
         lzfseWith([](LzfseSample& s) { s.l[0].second = 31; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode(c.stream, 1 << 20), DecodeError);
    }

    // Every proper prefix of a stream holding each kind of block fails.
    const Bytes sample = concat({rawBlock("ab"), lzvn.block, packedBlock(good), plainBlock(good),
                                 encode(terminalOutput(3000))});
    ASSERT_EQ(decode(sample, 1 << 20).size(), 2 + lzvn.output.size() + 2 * 83 + 3000);
    for (std::size_t size = 0; size < sample.size(); ++size)
        EXPECT_THROW(decode(ByteView(sample).first(size), 1 << 20), DecodeError) << size;
}

TEST(Lzfse, PayloadsShorterThanTheReadersFirstWordDecode) {
    struct Case {
        const char* name;
        LzfseSample block;
    };
    const std::vector<Case> cases = {
        // Another encoder's 1 MiB of zero bytes: four literals from the states alone, then
        // matches of 2,358 and 2,357 bytes at distance 1; the literal payload is empty.
        {"1 MiB of zeros", zeroSample(19, 1,
                                      [] {
                                          std::vector<ZeroTriple> triples(292, {2358 - 312, 0});
                                          triples.resize(444, {2357 - 312, 0});
                                          return triples;
                                      }())},
        // Match payloads of 22 bits, 3 bits and none.
        {"three-byte match payload", zeroSample(19, 1, {{5, 0}, {2000, 0}})},
        {"one-byte match payload", zeroSample(16, 1, {{5, 0}})},
        {"both payloads empty", zeroSample(0, 1, {{}, {}, {}})},
        {"distance of the literals just written", zeroSample(0, 4, {{0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = concat({packedBlock(c.block), endBlock()});
        const Bytes decoded = decode(stream, 1 << 20);
        EXPECT_EQ(decoded, zeros(c.block.rawBytes));
        EXPECT_EQ(decoded, decode(encode(decoded), 1 << 20));
        EXPECT_EQ(decode(concat({plainBlock(c.block), endBlock()}), 1 << 20), decoded);
    }
    EXPECT_EQ(cases[0].block.rawBytes, mebibyte);
}

TEST(Lzfse, ABlockRepeatsOnlyADistanceItSetItself) {
    const Bytes setsDistance = packedBlock(zeroSample(19, 1, {{5, 0}}));
    struct Case {
        const char* name;
        Bytes stream;
    };
    const std::vector<Case> cases = {
        {"first triple of the stream",
         concat({packedBlock(zeroSample(19, 0, {{5, 0}})), endBlock()})},
        {"first triple after a block that set one",
         concat({setsDistance, packedBlock(zeroSample(19, 0, {{5, 0}})), endBlock()})},
        {"in a plain header",
         concat({setsDistance, plainBlock(zeroSample(19, 0, {{5, 0}})), endBlock()})},
        {"literals only", concat({setsDistance, packedBlock(zeroSample(0, 0, {{}})), endBlock()})},
        {"literals only, distance past the output",
         concat({packedBlock(zeroSample(0, 4, {{0, 1}})), endBlock()})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode(c.stream, 1 << 20), DecodeError);
    }
    EXPECT_EQ(decode(concat({setsDistance, setsDistance, endBlock()}), 1 << 20), zeros(2 * 321));
}

// Inputs whose streams other decoders refused: blocks that open with bytes no match covers.
TEST(Lzfse, BlocksThatOpenWithLiteralsSetTheirDistance) {
    std::string mixed(asText(randomData(5000)));
    mixed += std::string(200000, '\0');
    for (int i = 0; i < 50000; ++i)
        mixed += "abc";
    Bytes runs;  // random stretches between repetitive ones, across many blocks
    std::mt19937 generator(3);
    while (runs.size() < 3 * mebibyte) {
        const Bytes noise = randomData(generator() % 3000 + 1, generator());
        runs.insert(runs.end(), noise.begin(), noise.end());
        runs.insert(runs.end(), generator() % 20000, std::uint8_t('a' + generator() % 3));
    }
    for (const Bytes& input : {toBytes(mixed), runs}) {
        for (BlockKind kind : {BlockKind::automatic, BlockKind::lzfse}) {
            const Bytes stream = encode(input, {kind});
            EXPECT_EQ(decode(stream, input.size()), input);
        }
    }
}

TEST(Lzfse, ToolEncodesDecodesAndRefusesBadStreams) {
    auto runTool = [](const char* mode, const Bytes& input) {
        process::RunOptions options;
        options.input = std::string(asText(input));
        options.maxOutputBytes = 4 * mebibyte;
        return process::run({process::besideThisProgram(CORVANE_LZFSE_TOOL), mode}, options);
    };
    const Bytes text = terminalOutput(100000);
    const process::RunResult encoded = runTool("-encode", text);
    ASSERT_TRUE(encoded.status.succeeded()) << encoded.errorOutput;
    EXPECT_EQ(decode(toBytes(encoded.output), text.size()), text);
    const process::RunResult decoded = runTool("-decode", toBytes(encoded.output));
    ASSERT_TRUE(decoded.status.succeeded()) << decoded.errorOutput;
    EXPECT_EQ(toBytes(decoded.output), text);

    for (const Bytes& bad : {Bytes{}, rawBlock("no end"), toBytes("bvx3")}) {
        const process::RunResult refused = runTool("-decode", bad);
        EXPECT_EQ(refused.status.exitCode, 1);
        EXPECT_EQ(refused.output, "");
        EXPECT_EQ(std::count(refused.errorOutput.begin(), refused.errorOutput.end(), '\n'), 1)
            << refused.errorOutput;
    }
}

// The tool reads its input whole however it arrives: in many pieces through a pipe, past the
// room it starts with, or from a file, and an empty one too.
TEST(Lzfse, ToolReadsItsWholeInputFromAPipeOrAFile) {
    const Bytes text = terminalOutput(5 * mebibyte + 12345);
    char folder[] = "/tmp/corvane-lzfse-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/input";
    struct Case {
        const char* name;
        std::size_t bytes;
        bool fromFile;
    };
    for (const Case& c :
         {Case{"one byte through a pipe", 1, false},
          Case{"5 MiB through a pipe", text.size(), false},
          Case{"5 MiB from a file", text.size(), true}, Case{"an empty file", 0, true}}) {
        const Bytes input(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(c.bytes));
        process::RunOptions options;
        options.maxOutputBytes = encodeBound(input.size());
        const std::string tool = process::besideThisProgram(CORVANE_LZFSE_TOOL).string();
        std::vector<std::string> arguments{tool, "-encode"};
        if (c.fromFile) {
            FILE* out = std::fopen(file.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), out), input.size());
            ASSERT_EQ(std::fclose(out), 0);
            arguments = {"/bin/sh", "-c", "exec \"$0\" -encode < \"$1\"", tool, file};
        } else {
            options.input = std::string(asText(input));
        }
        const process::RunResult encoded = process::run(arguments, options);
        ASSERT_TRUE(encoded.status.succeeded()) << c.name << ": " << encoded.errorOutput;
        EXPECT_EQ(decode(toBytes(encoded.output), input.size()), input) << c.name;
    }
    std::remove(file.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace corvane::lzfse
