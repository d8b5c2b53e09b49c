// Cell codes for characters: a scalar of the Basic Multilingual Plane is its own code; grapheme
// clusters of several scalars, and scalars above U+FFFF, are interned and get codes from
// 0x400001 up, kept for the life of the terminal.
//
// Bounds: a cluster of more than 1,024 UTF-8 bytes is never interned, and the table holds at
// most 65,536 clusters. Once it is full a single scalar is stored as its own value (which
// character() reads back the same) and a cluster not yet interned gets no code: the join that
// would have made it is refused and the cell keeps the text it had. The code range ends at the
// largest 32-bit signed value, which is never handed out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::termloom {

class GraphemeTable {
  public:
    static constexpr std::int32_t firstCode = 0x400001;
    // Codes are handed out below this, so the next code to hand out always fits the largest
    // value a checkpoint's "lastCharIndex" may hold (one less than the largest 32-bit integer).
    static constexpr std::int32_t endCode = 0x7FFFFFFE;
    static constexpr std::size_t maxEntries = 65'536;
    static constexpr std::size_t maxClusterBytes = 1'024;  // in UTF-8

    // The code of one user-perceived character (one or more scalars); none when it cannot be
    // stored (empty, too long, or new while the table is full).
    std::optional<std::int32_t> code(std::u32string_view character) {
        if (character.size() == 1) {
            const RecentSingle& recent = recentSingles_[character[0] % recentSingles_.size()];
            if (recent.scalar == character[0] && character[0] != 0) return recent.code;
        }
        return lookUpCode(character);
    }
    // code(base + s) for the code `baseCode` of the character `base`: the character with one
    // more scalar joined on. Recent answers are kept, so that the same join again (a letter and
    // its accent, line after line) builds no cluster.
    std::optional<std::int32_t> joinedCode(std::int32_t baseCode, std::u32string_view base,
                                           char32_t s) {
        RecentJoin& recent = recentJoinOf(baseCode, s);
        if (recent.baseCode == baseCode && recent.scalar == s) return recent.code;
        return joinUncached(recent, baseCode, base, s);
    }
    // The character of a code; a space for a code that stands for nothing.
    std::u32string character(std::int32_t code) const;
    // The last scalar of character(code).
    char32_t lastScalar(std::int32_t code) const;

    std::size_t size() const { return byCode_.size(); }
    std::int32_t nextCode() const { return nextCode_; }
    // Code -> cluster, in code order.
    const std::map<std::int32_t, std::u32string>& entries() const { return byCode_; }

    // A table of exactly `entries` that hands out `nextCode` next; where two codes hold the
    // same cluster, lookups give the lower code.
    static GraphemeTable fromEntries(std::map<std::int32_t, std::u32string> entries,
                                     std::int32_t nextCode);
    // Forgets every code handed out at or after `nextCode` and continues from there.
    void rollBack(std::int32_t nextCode);
    // Empty, handing out codes from firstCode again.
    void clear();

  private:
    std::optional<std::int32_t> lookUpCode(std::u32string_view character);
    struct RecentJoin;
    RecentJoin& recentJoinOf(std::int32_t baseCode, char32_t s) {
        // Both halves multiplied apart, so that a few letters and marks do not share entries.
        const std::uint32_t mixed = static_cast<std::uint32_t>(baseCode) * 0x9E3779B1u ^
                                    static_cast<std::uint32_t>(s) * 0x85EBCA6Bu;
        return recentJoins_[(mixed >> 24) % recentJoins_.size()];
    }
    std::optional<std::int32_t> joinUncached(RecentJoin& recent, std::int32_t baseCode,
                                             std::u32string_view base, char32_t s);

    std::unordered_map<std::u32string, std::int32_t> byCharacter_;
    // The codes of the single scalars in byCharacter_ (emoji and other scalars beyond 16 bits),
    // looked up without building a key.
    std::unordered_map<char32_t, std::int32_t> bySingleScalar_;
    // The last scalar of each code from firstCode on, while the codes are handed out in turn
    // (a restored table may have gaps; it then looks in byCode_).
    std::vector<char32_t> lastScalars_;
    bool lastScalarsDense_ = true;
    std::map<std::int32_t, std::u32string> byCode_;
    std::int32_t nextCode_ = firstCode;
    struct RecentJoin {
        std::int32_t baseCode = -1;
        char32_t scalar = 0;
        std::int32_t code = 0;
    };
    std::array<RecentJoin, 256> recentJoins_{};
    // The codes of single scalars asked for lately (0: none), so that emoji seen again skip the
    // checks and the map.
    struct RecentSingle {
        char32_t scalar = 0;
        std::int32_t code = 0;
    };
    std::array<RecentSingle, 256> recentSingles_{};
    void forgetRecentJoins() {
        recentJoins_.fill(RecentJoin{});
        recentSingles_.fill(RecentSingle{});
    }
};

}  // namespace corvane::termloom
