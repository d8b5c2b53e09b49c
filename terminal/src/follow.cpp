/*
 * Prepares follow records for transport: runs of plain output records are merged, and a record is
 * turned into a frame of one flag byte and a property-list body, compressed where that makes it
 * smaller. Decoding reads the flag to choose the way back, with limits on both the frame and the
 * decoded body.
 */
#include "corvane/terminal/follow.hpp"

#include "corvane/platform/lzfse.hpp"
#include "corvane/platform/plist_records.hpp"

namespace corvane::terminal {

bool TerminalFollowRecord::carriesOnlyOutput() const {
    return !checkpoint && !repair && !repairRows && !error && !errorCode;
}

std::int64_t TerminalFollowRecord::heldBytes() const {
    // An estimate from fixed charges plus payload: 64 for the record and 32 for an event. Two
    // events, one with 100 bytes and one without data, give 64 + 132 + 32 = 228.
    std::int64_t total = 64;
    if (checkpoint) total += static_cast<std::int64_t>(checkpoint->chunk.size());
    if (events) {
        for (const TerminalEvent& event : *events)
            total += 32 + (event.data ? static_cast<std::int64_t>(event.data->size()) : 0);
    }
    return total;
}

namespace {
template <class T>
void appendFollowList(std::optional<std::vector<T>>& into, std::optional<std::vector<T>>& from) {
    // An empty list is treated like an absent one, so merging it does not create a list in the
    // target.
    if (!from || from->empty()) return;
    if (!into) into.emplace();
    into->insert(into->end(), std::make_move_iterator(from->begin()),
                 std::make_move_iterator(from->end()));
}
}  // namespace

std::vector<TerminalFollowRecord> TerminalFollowRecord::coalesced(
    std::vector<TerminalFollowRecord> records) {
    std::vector<TerminalFollowRecord> output;
    output.reserve(records.size());
    for (TerminalFollowRecord& record : records) {
        // A record with a target may begin a run but not join one, as its target would be lost in
        // the merge. Plain output after it can still join, and order is kept because merging looks
        // no further back than the last record.
        bool merges = !output.empty() && output.back().carriesOnlyOutput() &&
                      record.carriesOnlyOutput() && !record.targetEpoch && !record.targetPosition;
        if (!merges) {
            output.push_back(std::move(record));
            continue;
        }
        TerminalFollowRecord& last = output.back();
        appendFollowList(last.events, record.events);
        // For these fields the later value replaces the earlier one, while events and receipts are
        // appended.
        if (record.session) last.session = std::move(record.session);
        if (record.sessions) last.sessions = std::move(record.sessions);
        if (record.source) last.source = std::move(record.source);
        appendFollowList(last.receipts, record.receipts);
    }
    return output;
}

Bytes TerminalCompression::compress(ByteView input) {
    Bytes stream = lzfse::encode(input);
    if (stream.size() > lzfse::encodeBound(input.size())) throw TerminalFailure::invalid();
    return stream;
}

Bytes TerminalCompression::decompress(ByteView stream, std::int64_t limit) {
    // Checked before the cast below, which would turn a negative limit into a huge one.
    if (limit < 0) throw TerminalFailure::invalid();
    try {
        return lzfse::decode(stream, static_cast<std::size_t>(limit));
    } catch (const lzfse::DecodeError&) {
        throw TerminalFailure::invalid();
    }
}

namespace {
// One byte of the record limit is reserved for the flag.
constexpr std::size_t maximumFollowBodyBytes = TerminalFollowCodec::maximumRecordBytes - 1;

Bytes framedFollowBody(std::uint8_t flag, const Bytes& body) {
    Bytes frame;
    frame.reserve(body.size() + 1);
    frame.push_back(flag);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}
}  // namespace

Bytes TerminalFollowCodec::encode(const TerminalFollowRecord& record) {
    Bytes body = plist::encodeRecord(record);
    // Records with a checkpoint skip compression. For others the compressed form is used when
    // strictly smaller; if even that exceeds the limit, the larger plain body could not fit
    // either.
    if (!record.checkpoint) {
        std::optional<Bytes> compressed;
        try {
            compressed = TerminalCompression::compress(body);
        } catch (const std::exception&) {
            // A failed compression only means the record goes out plain.
        }
        if (compressed && compressed->size() < body.size()) {
            if (compressed->size() > maximumFollowBodyBytes) throw TerminalFailure::invalid();
            return framedFollowBody(compressedFlag, *compressed);
        }
    }
    if (body.size() > maximumFollowBodyBytes) throw TerminalFailure::invalid();
    return framedFollowBody(plainFlag, body);
}

TerminalFollowRecord TerminalFollowCodec::decode(ByteView frame) {
    // The empty check must come first, because the flag is read from the first byte.
    if (frame.empty() || frame.size() > static_cast<std::size_t>(maximumRecordBytes))
        throw TerminalFailure::invalid();
    ByteView body = frame.subspan(1);
    plist::Limits limits;
    limits.maxBytes = static_cast<std::size_t>(maximumDecodedBytes);
    switch (frame[0]) {
        case plainFlag:
            return plist::decodeRecord<TerminalFollowRecord>(body, limits);
        case compressedFlag: {
            Bytes plain = TerminalCompression::decompress(body, maximumDecodedBytes);
            return plist::decodeRecord<TerminalFollowRecord>(plain, limits);
        }
        default:
            throw TerminalFailure::invalid();
    }
}

}  // namespace corvane::terminal
