// The follow stream's records and their frames.
//
// One frame carries one record: a flag byte (0x00 plain, 0x01 LZFSE) and a binary property list
// of the record's dictionary. Records go compressed only when that is strictly shorter, and a
// record carrying a checkpoint chunk (already LZFSE data) always goes plain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/history_block.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/transcript_source.hpp"
#include "corvane/termloom/history_row.hpp"

namespace corvane::terminal {

using termloom::TerminalHistoryRow;

// One chunk of a compressed emulator checkpoint.
struct TerminalFollowCheckpoint {
    std::string epoch;
    std::uint64_t position = 0;
    std::int64_t rawBytes = 0;
    std::int64_t compressedBytes = 0;
    std::int64_t offset = 0;
    Bytes chunk;

    bool operator==(const TerminalFollowCheckpoint&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalFollowCheckpoint;
        return std::tuple{json::field("epoch", &S::epoch),
                          json::field("position", &S::position),
                          json::field("rawBytes", &S::rawBytes),
                          json::field("compressedBytes", &S::compressedBytes),
                          json::field("offset", &S::offset),
                          json::field("chunk", &S::chunk)};
    }
};

// A repair of the device's scroll-back: the host's working state and every block of its
// scroll-back; the rows of blocks `rowsFrom` onwards follow in `rowRecords` records.
struct TerminalFollowRepair {
    std::string epoch;
    std::uint64_t position = 0;
    Bytes workingState;
    std::vector<TerminalHistoryBlock> blocks;
    std::int64_t rowsFrom = 0;
    std::int64_t rowRecords = 0;

    bool operator==(const TerminalFollowRepair&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalFollowRepair;
        return std::tuple{json::field("epoch", &S::epoch),
                          json::field("position", &S::position),
                          json::field("workingState", &S::workingState),
                          json::field("blocks", &S::blocks),
                          json::field("rowsFrom", &S::rowsFrom),
                          json::field("rowRecords", &S::rowRecords)};
    }
};

// Consecutive rows of a repair, `offset` counted from the first row of block `rowsFrom`.
struct TerminalFollowRepairRows {
    std::int64_t offset = 0;
    std::vector<TerminalHistoryRow> rows;

    bool operator==(const TerminalFollowRepairRows&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalFollowRepairRows;
        return std::tuple{json::field("offset", &S::offset), json::field("rows", &S::rows)};
    }
};

struct TerminalFollowRecord {
    static constexpr std::string_view versionMismatch = "version-mismatch";
    static constexpr std::string_view repairUnavailable = "repair-unavailable";

    std::optional<std::string> targetEpoch;
    std::optional<std::uint64_t> targetPosition;
    std::optional<TerminalSession> session;
    std::optional<std::vector<TerminalSession>> sessions;
    std::optional<std::vector<TerminalReceipt>> receipts;
    std::optional<TerminalTranscriptSource> source;
    std::optional<std::vector<TerminalEvent>> events;
    std::optional<TerminalFollowCheckpoint> checkpoint;
    std::optional<TerminalFollowRepair> repair;
    std::optional<TerminalFollowRepairRows> repairRows;
    std::optional<std::string> error;
    std::optional<std::string> errorCode;

    // True when no checkpoint, repair, repair rows, error or error code is present.
    bool carriesOnlyOutput() const;
    // 64, plus the checkpoint chunk, plus 32 and the data of every event.
    std::int64_t heldBytes() const;
    // Merges each run of output-only records (after the first, without targets) into one.
    static std::vector<TerminalFollowRecord> coalesced(std::vector<TerminalFollowRecord> records);

    bool operator==(const TerminalFollowRecord&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalFollowRecord;
        return std::tuple{json::field("targetEpoch", &S::targetEpoch),
                          json::field("targetPosition", &S::targetPosition),
                          json::field("session", &S::session),
                          json::field("sessions", &S::sessions),
                          json::field("receipts", &S::receipts),
                          json::field("source", &S::source),
                          json::field("events", &S::events),
                          json::field("checkpoint", &S::checkpoint),
                          json::field("repair", &S::repair),
                          json::field("repairRows", &S::repairRows),
                          json::field("error", &S::error),
                          json::field("errorCode", &S::errorCode)};
    }
};

// LZFSE streams with an output limit; every failure is TerminalFailure::invalid.
struct TerminalCompression {
    TerminalCompression() = delete;
    // The stream of `input`, at most n + n/8 + 65,536 bytes.
    static Bytes compress(ByteView input);
    // The bytes of a complete stream whose output is at most `limit` bytes.
    static Bytes decompress(ByteView stream, std::int64_t limit);
};

struct TerminalFollowCodec {
    TerminalFollowCodec() = delete;
    static constexpr std::int64_t maximumRecordBytes = 1'048'576;
    static constexpr std::int64_t maximumDecodedBytes = 16'777'216;
    static constexpr std::int64_t checkpointChunkBytes = 786'432;
    static constexpr std::int64_t maximumCheckpointBytes = 100'663'296;

    static constexpr std::uint8_t plainFlag = 0x00;
    static constexpr std::uint8_t compressedFlag = 0x01;

    // The frame of a record; TerminalFailure::invalid when it does not fit, the property-list
    // writer's error when a value has no form there.
    static Bytes encode(const TerminalFollowRecord& record);
    // The record of a frame; TerminalFailure::invalid for a bad frame, plist::DecodeError when
    // the body is no record.
    static TerminalFollowRecord decode(ByteView frame);
};

}  // namespace corvane::terminal
