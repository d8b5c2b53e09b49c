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

inline constexpr std::string_view emptyNameSentence = "Enter a terminal name.";
inline constexpr std::string_view unsafeNameSentence =
    "Terminal names cannot contain control characters or bidirectional overrides.";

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
