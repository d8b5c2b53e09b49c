/*
 * Computes SHA-256 digests of data that may arrive in pieces. Sha256 passes each piece to its
 * Context, which compresses whole blocks straight from the caller's memory and keeps the remainder
 * until more arrives; finish pads that remainder, reads out the digest and starts afresh. The
 * compression is called through a pointer, set to either plain C++ or the processor's SHA
 * instructions. Both take and leave the state as the same eight words, so they are
 * interchangeable.
 */
#include "corvane/platform/sha256.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// __has_feature is tested in an #if of its own because a preprocessor without it could not parse
// the call.
#define CORVANE_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef CORVANE_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace corvane {

namespace {

#ifdef CORVANE_ADDRESS_SANITIZER
// Reports an access to the `size` bytes at `begin` as AddressSanitizer reports a bad access when
// any of them is not the program's to touch.
void checkAccess(const void* begin, std::size_t size, bool writes) {
    if (void* bad = __asan_region_is_poisoned(const_cast<void*>(begin), size))
        __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0),
                            __builtin_frame_address(0), bad, writes ? 1 : 0, size);
}
#endif

constexpr std::size_t blockBytes = 64;

// One constant per round, in order: the plain code takes them singly, the SHA instructions load
// four at a time.
constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> initialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Bits must be from 1 to 31, as a shift by 32 is undefined. Rotating 1 by 7 gives 1 << 25.
constexpr std::uint32_t rotateRight(std::uint32_t value, int bits) {
    return value >> bits | value << (32 - bits);
}

// The compression of whole blocks in plain C++.
void compressPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += blockBytes) {
        std::uint32_t w[64];
        // Words are big-endian: the bytes 61 62 63 80 become 0x61626380. Widening each byte first
        // keeps the shift by 24 out of a signed int's sign bit.
        for (int t = 0; t < 16; ++t)
            w[t] = std::uint32_t{data[4 * t]} << 24 | std::uint32_t{data[4 * t + 1]} << 16 |
                   std::uint32_t{data[4 * t + 2]} << 8 | std::uint32_t{data[4 * t + 3]};
        // Each further word depends on words 2, 7, 15 and 16 places back, so they have to be made
        // in order. The sums wrap at 32 bits, as the algorithm requires.
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 =
                rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 =
                rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t first = h + s1 + choice + roundConstants[t] + w[t];
            const std::uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t second = s0 + majority;
            // The variables move along from h back to a, so each is copied before it is
            // overwritten; e needs the old d, and a comes last.
            h = g;
            g = f;
            f = e;
            e = d + first;
            d = c;
            c = b;
            b = a;
            a = first + second;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The compression of whole blocks on the SHA extensions, four rounds per instruction pair. The
// instructions keep the state as the lanes ABEF and CDGH. Under AddressSanitizer the loop's
// loads and stores are not checked one by one, which made hashing about ten times slower there
// (the files of an installed folder of such programs took 10 s): what it reads and writes is
// checked whole before it starts.
__attribute__((target("sha,sse4.1,ssse3"), no_sanitize("address"))) void compressWithShaExtensions(
    std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
#ifdef CORVANE_ADDRESS_SANITIZER
    checkAccess(state, 8 * sizeof(std::uint32_t), true);
    checkAccess(data, blocks * blockBytes, false);
#endif
    // Reverses the bytes within each 32-bit lane, turning big-endian message words into native
    // ones.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // From the highest lane down, the two shuffles leave c d a b and e f g h. Joining the middle
    // halves gives a b e f, and blending the outer ones gives c d g h.
    dcba = _mm_shuffle_epi32(dcba, 0xB1);
    hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    for (; blocks > 0; --blocks, data += blockBytes) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i words[16];
        for (int group = 0; group < 4; ++group)
            words[group] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), byteSwap);
        // Makes four schedule words at a time. For group 4, words 16 to 19, msg1 combines words 0
        // to 4, the alignment picks out words 9 to 12, and msg2 adds the part from words 14 and 15
        // and from the two words it has just made.
        for (int group = 4; group < 16; ++group)
            words[group] = _mm_sha256msg2_epu32(
                _mm_add_epi32(_mm_sha256msg1_epu32(words[group - 4], words[group - 3]),
                              _mm_alignr_epi8(words[group - 1], words[group - 2], 4)),
                words[group - 1]);
        for (int group = 0; group < 16; ++group) {
            __m128i message = _mm_add_epi32(
                words[group],
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * group)));
            // Each instruction does two rounds with the low two lanes of the message and returns
            // the new ABEF, while the old ABEF serves as the new CDGH. The variables therefore
            // swap roles after the first call and are right again after the second. The shuffle
            // between them brings down the upper two lanes.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    // Undoes the lane order from before the loop, so the state is stored as a to h again.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

using Compress = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

// The SHA extensions where the processor has them (CPUID leaf 7, EBX bit 29), with the SSE4.1 and
// SSSE3 shuffles they are used with.
Compress chosenCompress() {
    // A static local is initialised once, even with several threads, so the processor is queried
    // only on the first call.
    static const Compress chosen = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return &compressPortable;
        const bool shuffles = (ecx & bit_SSE4_1) != 0 && (ecx & bit_SSSE3) != 0;
        // __get_cpuid_count returns 0 when the processor has no leaf 7, and the plain code is used
        // then.
        if (!shuffles || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
            return &compressPortable;
        return (ebx & bit_SHA) != 0 ? &compressWithShaExtensions : &compressPortable;
    }();
    return chosen;
}

}  // namespace

// The hash in progress. Between calls pendingBytes stays below blockBytes, and state covers all
// the data except those pending bytes.
struct Sha256::Context {
    std::array<std::uint32_t, 8> state = initialState;
    std::uint8_t pending[blockBytes] = {};
    std::size_t pendingBytes = 0;
    Compress compress = chosenCompress();
    std::uint64_t totalBytes = 0;

    void add(const std::uint8_t* data, std::size_t size) {
        totalBytes += size;
        if (pendingBytes > 0) {
            // With 60 bytes pending and 10 arriving, 4 complete the block and the other 6 end up
            // pending. If the block is still not full, there is nothing to compress yet.
            const std::size_t taken = std::min(size, blockBytes - pendingBytes);
            std::memcpy(pending + pendingBytes, data, taken);
            pendingBytes += taken;
            data += taken;
            size -= taken;
            if (pendingBytes < blockBytes) return;
            compress(state.data(), pending, 1);
            pendingBytes = 0;
        }
        if (size >= blockBytes) {
            // Whole blocks are compressed without copying: of 200 bytes, 192 go through here as 3
            // blocks and 8 are kept.
            compress(state.data(), data, size / blockBytes);
            data += size / blockBytes * blockBytes;
            size %= blockBytes;
        }
        std::memcpy(pending, data, size);
        pendingBytes = size;
    }

    Sha256Digest digest() {
        // Taken before the padding is added, since add counts those bytes as well.
        const std::uint64_t bits = totalBytes * 8;
        std::uint8_t padding[2 * blockBytes] = {0x80};
        // The padding is 0x80, then zeros, then the 8-byte bit count, ending exactly on a block
        // boundary. With 3 bytes pending this is 53, and 3 + 53 + 8 = 64. With 56 pending the
        // count no longer fits in the block, so it is 64, and 56 + 64 + 8 = 128.
        const std::size_t paddingBytes =
            (pendingBytes < blockBytes - 8 ? blockBytes : 2 * blockBytes) - pendingBytes - 8;
        for (int byte = 0; byte < 8; ++byte)
            padding[paddingBytes + byte] = static_cast<std::uint8_t>(bits >> (56 - 8 * byte));
        // Leaves nothing pending, so state now holds the final value. The context has to be
        // replaced before it can hash anything else.
        add(padding, paddingBytes + 8);
        Sha256Digest out{};
        for (std::size_t word = 0; word < state.size(); ++word)
            for (int byte = 0; byte < 4; ++byte)
                out[4 * word + byte] = static_cast<std::uint8_t>(state[word] >> (24 - 8 * byte));
        return out;
    }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}

// Defaulted here, where Context is complete, as the unique_ptr needs that to delete it. A
// moved-from object has no context and must be assigned a new value before it is used again.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) context_->add(data.data(), data.size());
}

Sha256Digest Sha256::finish() {
    // The digest is copied out before the context is reset, after which the same object can hash a
    // new message.
    const Sha256Digest digest = context_->digest();
    *context_ = Context{};
    return digest;
}

Sha256Digest sha256(ByteView data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

std::string sha256Hex(ByteView data) {
    return hexEncode(sha256(data));
}

// Goes round the processor check by setting the pointer itself; the other members keep their
// defaults. The digest equals that of sha256 for the same data.
Sha256Digest detail::sha256InPlainCode(ByteView data) {
    Sha256::Context context{.compress = &compressPortable};
    context.add(data.data(), data.size());
    return context.digest();
}

}  // namespace corvane
