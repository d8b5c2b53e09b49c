/*
 * Cuts terminal history, oldest row first, into blocks and gives blocks and rows 64-bit hashes by
 * which two copies of a history can be compared without sending the rows. A row's text decides
 * where a block ends, while its identity bytes decide the block's hash. The cutting and hashing
 * run through BlockCutter and feedLengthPrefixed, so a block gets the same hash from lists and
 * from an emulator. Tails pack the newest block hashes and anchors the oldest row hashes. The
 * reply's encoding at the end limits the size before compressing and again while decompressing.
 */
#include <algorithm>
#include <limits>
#include <set>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/plist_records.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_reply.hpp"

namespace corvane::terminal {
namespace {

// Takes the first eight digest bytes, the first one highest. pack() writes in the same order, so a
// packed hash is exactly the start of its SHA-256.
std::uint64_t leadingDigestValue(const Sha256Digest& digest) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = (value << 8) | digest[i];
    return value;
}

// The length in front, four bytes with the highest first, keeps the row borders in the hash:
// without it the rows "ab", "c" and "a", "bc" would feed the same bytes.
void feedLengthPrefixed(Sha256& sha, ByteView identity) {
    auto length = static_cast<std::uint32_t>(identity.size());
    std::uint8_t prefix[4] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    sha.update(ByteView(prefix, 4));
    sha.update(identity);
}

// Cuts rows, given one at a time oldest first, into blocks: the block is closed after a row whose
// text's FNV-1a hash has the boundary bits set, or at maximumRows rows, and by finish() after the
// last row.
class BlockCutter {
  public:
    // Adds the next row; true when it closed a block.
    bool add(std::string_view text) {
        // The test looks at this row's text alone, so two histories that differ further up cut
        // together again after the next boundary row they share.
        const bool boundary =
            (TerminalHistoryBlocks::fnv(text) & TerminalHistoryBlocks::boundaryBits) ==
            TerminalHistoryBlocks::boundaryBits;
        ++rows_;
        // rows_ already counts the new row, so a block never exceeds maximumRows. Without this
        // limit a long run of equal rows that are no boundary would never be cut.
        if (!boundary && rows_ - start_ < TerminalHistoryBlocks::maximumRows) return false;
        close();
        return true;
    }
    // Closes the block of the rows left after the last cut; true when there were any.
    bool finish() {
        if (rows_ == start_) return false;
        close();
        return true;
    }
    // The rows of the block closed last, counted from the first row added.
    termloom::RowRange closed() const { return closed_; }

  private:
    void close() {
        // Upper is exclusive and the next block starts there, so the blocks follow each other
        // without gap or overlap.
        closed_ = {start_, rows_};
        start_ = rows_;
    }

    std::int64_t rows_ = 0;
    std::int64_t start_ = 0;
    termloom::RowRange closed_{};
};

}  // namespace

std::uint64_t TerminalHistoryBlocks::fnv(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : text) {
        // The cast keeps a byte above 0x7F from being sign-extended, which would flip the upper
        // bits of the hash where char is signed.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::uint64_t TerminalHistoryBlocks::rowHash(ByteView identity) {
    return leadingDigestValue(sha256(identity));
}

std::uint64_t TerminalHistoryBlocks::textHash(std::string_view text) {
    return leadingDigestValue(sha256(asBytes(text)));
}

// The order of the identities counts. Those of one block give the same value as that block's hash
// in blocks().
std::uint64_t TerminalHistoryBlocks::hash(const std::vector<Bytes>& identities) {
    Sha256 sha;
    for (const Bytes& identity : identities)
        feedLengthPrefixed(sha, identity);
    return leadingDigestValue(sha.finish());
}

std::uint64_t TerminalHistoryBlocks::hash(const std::vector<termloom::TerminalHistoryRow>& rows) {
    Sha256 sha;
    for (const auto& row : rows)
        feedLengthPrefixed(sha, row.identity());
    return leadingDigestValue(sha.finish());
}

// With three texts of which only the second is a boundary, the result is 0 to 2 and 2 to 3, uppers
// exclusive, as long as maximumRows isn't reached.
std::vector<termloom::RowRange> TerminalHistoryBlocks::ranges(
    const std::vector<std::string>& texts) {
    std::vector<termloom::RowRange> result;
    BlockCutter cutter;
    for (const std::string& text : texts)
        if (cutter.add(text)) result.push_back(cutter.closed());
    if (cutter.finish()) result.push_back(cutter.closed());
    return result;
}

std::vector<TerminalHistoryBlock> TerminalHistoryBlocks::blocks(
    const std::vector<std::string>& texts, const std::vector<Bytes>& identities) {
    std::vector<TerminalHistoryBlock> result;
    auto usable = static_cast<std::int64_t>(std::min(texts.size(), identities.size()));
    for (const termloom::RowRange& range : ranges(texts)) {
        // A block is left out unless all of its rows have identities, and so are those after it:
        // with 7 identities, the ranges 0 to 4 and 4 to 10 give only the first block.
        if (range.upper > usable) break;
        Sha256 sha;
        for (std::int64_t i = range.lower; i < range.upper; ++i)
            feedLengthPrefixed(sha, identities[static_cast<std::size_t>(i)]);
        result.push_back({leadingDigestValue(sha.finish()), range.upper - range.lower});
    }
    return result;
}

TerminalHistoryBlocks::BlockList TerminalHistoryBlocks::blocks(
    TerminalEmulator& emulator, std::optional<termloom::RowRange> range,
    const RowObserver& observe) {
    const std::int64_t count = emulator.historyRowCount();
    // A range outside the history or with its ends reversed is clamped, at worst to no rows. The
    // ranges in the result count from this lower row, so they are history rows only when it is 0.
    const std::int64_t lower = range ? std::clamp<std::int64_t>(range->lower, 0, count) : 0;
    const std::int64_t upper = range ? std::clamp<std::int64_t>(range->upper, lower, count) : count;
    BlockList list;
    BlockCutter cutter;
    Sha256 sha;
    const auto close = [&] {
        const termloom::RowRange closed = cutter.closed();
        list.ranges.push_back(closed);
        list.blocks.push_back({leadingDigestValue(sha.finish()), closed.upper - closed.lower});
    };
    // A step of rows at a time: the texts and identities of a whole scroll-back (tens of
    // megabytes) are never held at once.
    for (std::int64_t step = lower; step < upper; step += maximumRows) {
        // Steps needn't end where blocks do: cutter and sha carry an open block over into the next
        // step, so the cuts are those of a single pass.
        const termloom::RowRange rows{step, std::min(upper, step + maximumRows)};
        const std::vector<std::string> texts = emulator.historyTexts(rows);
        const std::vector<Bytes> identities = emulator.historyIdentities(rows);
        const std::size_t read = std::min(texts.size(), identities.size());
        for (std::size_t i = 0; i < read; ++i) {
            if (observe) observe(texts[i], identities[i]);
            // The row is hashed before it is added to the cutter, because add() may close the
            // block, whose hash has to include its last row.
            feedLengthPrefixed(sha, identities[i]);
            if (cutter.add(texts[i])) close();
        }
    }
    if (cutter.finish()) close();
    return list;
}

Bytes TerminalHistoryBlocks::tail(const std::vector<TerminalHistoryBlock>& blocks,
                                  std::int64_t count) {
    // Of five blocks and a count of 2, the last two are packed, the older first. A count of zero
    // or less packs none.
    std::size_t kept = count <= 0 ? 0 : std::min(blocks.size(), static_cast<std::size_t>(count));
    std::vector<std::uint64_t> newest;
    for (std::size_t i = blocks.size() - kept; i < blocks.size(); ++i)
        newest.push_back(blocks[i].hash);
    return pack(newest);
}

Bytes TerminalHistoryBlocks::tail(TerminalEmulator& emulator, std::int64_t count) {
    // Keeps (count + 1) * maximumRows below from overflowing.
    if (count <= 0 || count >= std::numeric_limits<std::int64_t>::max() / maximumRows) return {};
    std::int64_t rows = emulator.historyRowCount();
    // One block more than asked for: as no block is longer than maximumRows, at least count blocks
    // remain after the first is dropped.
    std::int64_t window = (count + 1) * maximumRows;
    std::int64_t lower = std::max<std::int64_t>(0, rows - window);
    std::vector<TerminalHistoryBlock> found =
        blocks(emulator, termloom::RowRange{lower, rows}).blocks;
    // When the window leaves out older rows, its first block starts at the window's edge, perhaps
    // in the middle of a real block, and its hash would then be of no use.
    if (window < rows && !found.empty()) found.erase(found.begin());
    return tail(found, count);
}

Bytes TerminalHistoryBlocks::pack(const std::vector<std::uint64_t>& hashes) {
    Bytes packed;
    packed.reserve(hashes.size() * 8);
    for (std::uint64_t hash : hashes) {
        for (int shift = 56; shift >= 0; shift -= 8)
            packed.push_back(static_cast<std::uint8_t>(hash >> shift));
    }
    return packed;
}

std::int64_t TerminalHistoryBlocks::anchorLength(const std::vector<std::uint64_t>& rowHashes) {
    std::size_t considered =
        std::min(rowHashes.size(), static_cast<std::size_t>(maximumAnchorRows));
    std::set<std::uint64_t> distinct;
    for (std::size_t i = 0; i < considered; ++i) {
        distinct.insert(rowHashes[i]);
        // An anchor needs 16 rows and four different hashes, as a run of equal rows, blank ones
        // for instance, would match in many places. If the first 30 rows are equal and the next
        // three all differ, it is 33 rows long. A history that never gets there gives all the rows
        // considered.
        if (i >= 15 && distinct.size() >= 4) return static_cast<std::int64_t>(i + 1);
    }
    return static_cast<std::int64_t>(considered);
}

TerminalHistoryBlocks::Anchor TerminalHistoryBlocks::anchor(TerminalEmulator& emulator) {
    std::int64_t count = std::min(emulator.historyRowCount(), maximumAnchorRows);
    std::vector<std::uint64_t> rowHashes;
    for (const Bytes& identity : emulator.historyIdentities(termloom::RowRange{0, count}))
        rowHashes.push_back(rowHash(identity));
    // The length comes from the identity hashes and is used for the texts too, so both lists
    // describe the same oldest rows.
    std::int64_t length = anchorLength(rowHashes);
    rowHashes.resize(static_cast<std::size_t>(length));
    std::vector<std::uint64_t> textHashes;
    for (const std::string& text : emulator.historyTexts(termloom::RowRange{0, length}))
        textHashes.push_back(textHash(text));
    return {pack(rowHashes), pack(textHashes)};
}

Bytes TerminalHistoryBlocks::anchor(const std::vector<termloom::TerminalHistoryRow>& rows) {
    std::size_t count = std::min(rows.size(), static_cast<std::size_t>(maximumAnchorRows));
    std::vector<std::uint64_t> rowHashes;
    for (std::size_t i = 0; i < count; ++i)
        rowHashes.push_back(rowHash(rows[i].identity()));
    rowHashes.resize(static_cast<std::size_t>(anchorLength(rowHashes)));
    return pack(rowHashes);
}

Bytes TerminalHistoryReply::encoded() const {
    // The limit is the one decode() puts on the plain bytes. The compressed size isn't checked
    // here, so callers compare it with maximumEncodedBytes themselves.
    Bytes plist = plist::encodeRecord(*this);
    if (plist.size() > static_cast<std::size_t>(maximumPropertyListBytes))
        throw TerminalFailure::storage();
    return TerminalCompression::compress(plist);
}

TerminalHistoryReply TerminalHistoryReply::decode(ByteView bytes) {
    if (bytes.size() > static_cast<std::size_t>(maximumEncodedBytes))
        throw TerminalFailure::invalid();
    // The limit is passed on because a small compressed input can expand to a very large one.
    Bytes plain = TerminalCompression::decompress(bytes, maximumPropertyListBytes);
    plist::Limits limits;
    limits.maxBytes = static_cast<std::size_t>(maximumPropertyListBytes);
    return plist::decodeRecord<TerminalHistoryReply>(plain, limits);
}

}  // namespace corvane::terminal
