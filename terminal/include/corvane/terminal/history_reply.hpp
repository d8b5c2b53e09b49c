// The reply to a scroll-back request: served blocks and rows, or a stored-conversation page or
// manifest.
// On the wire it is always an LZFSE stream of its binary property list.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/history_block.hpp"
#include "corvane/terminal/segment_manifest.hpp"
#include "corvane/terminal/stored_history.hpp"
#include "corvane/termloom/history_row.hpp"

namespace corvane::terminal {

struct TerminalHistoryReply {
    static constexpr std::int64_t maximumEncodedBytes = 700 * 1024;
    static constexpr std::int64_t maximumPropertyListBytes = 16'777'216;

    std::vector<TerminalHistoryBlock> blocks;
    std::vector<termloom::TerminalHistoryRow> rows;
    // Replies of rows above an anchor: whether older rows exist above the first one served.
    std::optional<bool> more;
    // The answer to a "payload" query.
    std::optional<TerminalStoredHistoryPage> stored;
    // The answer to a "segments", "prompts" or "changes" query.
    std::optional<TerminalSegmentManifest> manifest;

    // The wire form; TerminalFailure::storage when the property list passes 16 MiB.
    Bytes encoded() const;
    // TerminalFailure::invalid for input over 716,800 bytes or a damaged stream; the property-list
    // reader's error for a body that is no reply.
    static TerminalHistoryReply decode(ByteView bytes);

    static constexpr auto jsonFields() {
        using S = TerminalHistoryReply;
        return std::tuple{json::field("blocks", &S::blocks), json::field("rows", &S::rows),
                          json::field("more", &S::more), json::field("stored", &S::stored),
                          json::field("manifest", &S::manifest)};
    }
};

}  // namespace corvane::terminal
