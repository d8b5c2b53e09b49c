// What the session service keeps in each terminal's folder beside the session record: the
// idempotency receipts of input requests, kept bounded, and the journal folders of old epochs,
// removed. Also the checks of what a client may put into a session record: its working
// directory and its name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/date.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {

// The idempotency record of one input request, stored in "receipts.json" by request id.
struct StoredReceipt {
    std::string epoch;
    std::string lease;
    Bytes digest;  // SHA-256 of the bytes typed for the request
    TerminalReceipt receipt;
    std::optional<TerminalCommand::Action> action;
    std::optional<ReferenceDate> recordedAt = ReferenceDate::now();

    bool operator==(const StoredReceipt&) const = default;
    static constexpr auto jsonFields() {
        using R = StoredReceipt;
        return std::tuple{
            json::field("epoch", &R::epoch),   json::field("lease", &R::lease),
            json::field("digest", &R::digest), json::field("receipt", &R::receipt),
            json::field("action", &R::action), json::field("recordedAt", &R::recordedAt)};
    }
};

using StoredReceipts = std::map<std::string, StoredReceipt>;

// Resolved (delivered or rejected) receipts a session keeps after each write of its receipts.
inline constexpr std::size_t keptResolvedReceipts = 200;
// Longest working directory a client may ask for, in bytes.
inline constexpr std::size_t maximumDirectoryBytes = 4096;

// The receipts without the resolved ones beyond the `limit` newest (no time counts as oldest);
// pending and unknown receipts always stay.
StoredReceipts prunedReceipts(StoredReceipts receipts, std::size_t limit = keptResolvedReceipts);

// The JSON text of a receipts map, as json::encode writes it, kept receipt by receipt so that each
// write encodes only the receipts that changed since the one before.
class EncodedReceipts {
  public:
    const std::string& encode(const StoredReceipts& receipts);

  private:
    struct Entry {
        StoredReceipt stored;
        std::string text;  // "id":{...}
    };
    std::map<std::string, Entry> entries_;
    std::string text_;
};

// The receipts journal, "receipts-journal.jsonl" beside "receipts.json": the receipts changed
// since the receipts file was last written whole, one JSON line per change, so that recording one
// receipt costs one short append instead of a rewrite of every receipt. Its first line names the
// receipts file it extends by that file's SHA-256 digest; a journal that names any other file is
// older than the receipts file and is ignored. Each later line is one receipt as it became, and
// the newest line of a request id wins. A line without its final newline (the tail of a write cut
// short by a crash) and everything after a line that does not decode are ignored.
inline constexpr std::string_view receiptsJournalFileName = "receipts-journal.jsonl";

struct ReceiptsJournalHeader {
    Bytes receiptsDigest;  // SHA-256 of the bytes of the "receipts.json" this journal extends

    static constexpr auto jsonFields() {
        return std::tuple{json::field("receiptsDigest", &ReceiptsJournalHeader::receiptsDigest)};
    }
};

struct ReceiptsJournalEntry {
    std::string id;  // the request id
    StoredReceipt stored;

    static constexpr auto jsonFields() {
        using E = ReceiptsJournalEntry;
        return std::tuple{json::field("id", &E::id), json::field("stored", &E::stored)};
    }
};

// The header line, newline included, of a journal that extends a receipts file of these bytes.
std::string receiptsJournalHeader(ByteView receiptsFile);
// The journal line, newline included, of one receipt.
std::string receiptsJournalLine(const std::string& id, const StoredReceipt& stored);
// Applies the journal's receipts to `receipts`, the map read from `receiptsFile`, and returns how
// many lines it applied; a journal that does not extend these bytes applies nothing.
std::size_t replayReceiptsJournal(StoredReceipts& receipts, ByteView receiptsFile,
                                  ByteView journal);

// The receipts of a session folder: "receipts.json" with the changes of the receipts journal
// after it, pruned as every write prunes them. An unreadable receipts file gives no receipts, and
// a missing or unreadable journal, or one of another receipts file, no changes.
StoredReceipts readStoredReceipts(const std::filesystem::path& folder);

// Removes every folder inside `folder` named by a canonical upper-case UUID other than `epoch`.
// Nothing is reported: what cannot be listed or removed stays for the next time.
void pruneEpochs(const std::filesystem::path& folder, std::string_view epoch);

// The resolved folder of an absolute working directory, links followed; throws
// TerminalFailure::invalid for a relative path, one over 4096 bytes or holding NUL, or one that
// is not an existing folder.
std::filesystem::path validDirectory(std::string_view path);

// The name unchanged; throws TerminalFailure::command for an empty name or one holding a control
// character or a bidirectional override.
std::string checkedName(std::string_view name);

}  // namespace corvane::terminal
