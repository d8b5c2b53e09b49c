/*
 * Encodes a session's receipts as one JSON file plus journal lines, reads both back, and checks
 * the folders and names that a request brings. The journal's first line carries the SHA-256 of the
 * receipts file it extends, so readStoredReceipts replays a journal only onto that very file and
 * prunes the result afterwards. Pruning removes resolved receipts alone; unresolved ones stay
 * whatever their number. Stored data that cannot be read yields fewer receipts or none, while a
 * bad directory or name throws TerminalFailure.
 */
#include "corvane/terminal/session_records.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

bool isResolved(const StoredReceipt& stored) {
    return stored.receipt.state == TerminalReceipt::State::delivered ||
           stored.receipt.state == TerminalReceipt::State::rejected;
}

// Control characters (general category Cc) and the two bidirectional overrides.
bool isUnsafeInName(char32_t scalar) {
    return scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0) || scalar == 0x202D ||
           scalar == 0x202E;
}

}  // namespace

// Erases the oldest resolved receipts until at most limit of them are left. A receipt without
// recordedAt counts as minus infinity and so goes first. With limit 2 and resolved times 5, 9 and
// 7, the one at 5 is erased.
StoredReceipts prunedReceipts(StoredReceipts receipts, std::size_t limit) {
    const auto timeOf = [](StoredReceipts::iterator entry) {
        return entry->second.recordedAt ? entry->second.recordedAt->secondsSinceReference
                                        : -std::numeric_limits<double>::infinity();
    };
    // One pass counts the resolved receipts and finds the oldest: the last in id order of the
    // equally oldest, as the ordering below would choose.
    std::size_t resolvedCount = 0;
    // Here end() means that none was found yet. The erase through oldest further down is reached
    // only when limit + 1 receipts are resolved, so at least one was found by then.
    auto oldest = receipts.end();
    for (auto entry = receipts.begin(); entry != receipts.end(); ++entry) {
        if (!isResolved(entry->second)) continue;
        ++resolvedCount;
        if (oldest == receipts.end() || timeOf(entry) <= timeOf(oldest)) oldest = entry;
    }
    if (resolvedCount <= limit) return receipts;
    if (resolvedCount == limit + 1) {
        // One over, as after every typed key: no sorting needed.
        receipts.erase(oldest);
        return receipts;
    }
    std::vector<StoredReceipts::iterator> resolved;
    resolved.reserve(resolvedCount);
    for (auto entry = receipts.begin(); entry != receipts.end(); ++entry)
        if (isResolved(entry->second)) resolved.push_back(entry);
    // Newest first, with equal times left in id order, so the later ids fall past the limit. With
    // limit 1 and a, b, c all at the same time, a stays.
    std::stable_sort(resolved.begin(), resolved.end(),
                     [&](auto a, auto b) { return timeOf(a) > timeOf(b); });
    for (std::size_t index = limit; index < resolved.size(); ++index)
        receipts.erase(resolved[index]);
    return receipts;
}

// Reuses the text of each receipt that has not changed since the last call and encodes only new or
// changed ones. The returned reference points at text_, which the next call overwrites.
const std::string& EncodedReceipts::encode(const StoredReceipts& receipts) {
    std::erase_if(entries_, [&](const auto& entry) { return !receipts.contains(entry.first); });
    text_.assign(1, '{');
    for (const auto& [id, stored] : receipts) {
        auto [entry, added] = entries_.try_emplace(id);
        if (added || entry->second.stored != stored) {
            entry->second.stored = stored;
            entry->second.text = json::encode(id) + ':' + json::encode(stored);
        }
        // A size of 1 means that only the opening brace is there, so the first entry gets no
        // comma.
        if (text_.size() > 1) text_ += ',';
        text_ += entry->second.text;
    }
    text_ += '}';
    return text_;
}

std::string receiptsJournalHeader(ByteView receiptsFile) {
    const Sha256Digest digest = sha256(receiptsFile);
    return json::encode(ReceiptsJournalHeader{Bytes(digest.begin(), digest.end())}) + '\n';
}

std::string receiptsJournalLine(const std::string& id, const StoredReceipt& stored) {
    return json::encode(ReceiptsJournalEntry{id, stored}) + '\n';
}

// Returns how many entries were applied; 0 also covers a missing header line and a digest that
// belongs to another receipts file. Entries go in file order, so a later line for the same id
// replaces the earlier one.
std::size_t replayReceiptsJournal(StoredReceipts& receipts, ByteView receiptsFile,
                                  ByteView journal) {
    const std::string_view text = asText(journal);
    std::size_t lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) return 0;
    try {
        const Sha256Digest digest = sha256(receiptsFile);
        if (json::decode<ReceiptsJournalHeader>(text.substr(0, lineEnd)).receiptsDigest !=
            Bytes(digest.begin(), digest.end()))
            return 0;
    } catch (const json::DecodeError&) {
        return 0;
    }
    std::size_t applied = 0;
    // Only lines closed by a newline are taken, so a last line that was cut short while being
    // written is ignored.
    for (std::size_t start = lineEnd + 1;
         (lineEnd = text.find('\n', start)) != std::string_view::npos; start = lineEnd + 1) {
        try {
            ReceiptsJournalEntry entry =
                json::decode<ReceiptsJournalEntry>(text.substr(start, lineEnd - start));
            receipts[std::move(entry.id)] = std::move(entry.stored);
        } catch (const json::DecodeError&) {
            // What follows an unreadable line is not applied; the entries before it stay.
            break;
        }
        ++applied;
    }
    return applied;
}

StoredReceipts readStoredReceipts(const std::filesystem::path& folder) {
    StoredReceipts receipts;
    Bytes file;
    try {
        file = TerminalFiles::readData(folder / "receipts.json", TerminalFiles::receiptsLimit);
        receipts = json::decode<StoredReceipts>(asText(file));
    } catch (const std::exception&) {
        // Without a readable receipts file the journal has nothing to extend and is not even
        // opened.
        return {};
    }
    try {
        const Bytes journal = TerminalFiles::readData(folder / receiptsJournalFileName,
                                                      TerminalFiles::receiptsJournalLimit);
        if (replayReceiptsJournal(receipts, file, journal) == 0) return receipts;
    } catch (const std::exception&) {
        return receipts;  // no journal, or one that cannot be read: the receipts file alone
    }
    // Replayed entries may have pushed the resolved receipts over the limit, so the cut is made
    // again here.
    return prunedReceipts(std::move(receipts), keptResolvedReceipts);
}

// Removes each entry whose name is a valid ID other than the given epoch; entries with other names
// stay. The paths are gathered first because deleting while a directory_iterator runs may or may
// not show in its listing.
void pruneEpochs(const std::filesystem::path& folder, std::string_view epoch) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    std::vector<std::filesystem::path> removing;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name != epoch && TerminalSession::validID(name)) removing.push_back(entry.path());
    }
    for (const auto& path : removing) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

// Takes an absolute path within the length limit and without a NUL byte, which would end the path
// early in system calls. The result has its links resolved and is an existing directory.
std::filesystem::path validDirectory(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() > maximumDirectoryBytes ||
        path.find('\0') != std::string_view::npos)
        throw TerminalFailure::invalid();
    std::error_code error;
    std::filesystem::path resolved =
        std::filesystem::canonical(std::filesystem::path(path).lexically_normal(), error);
    if (error || !std::filesystem::is_directory(resolved, error) || error)
        throw TerminalFailure::invalid();
    return resolved;
}

std::string checkedName(std::string_view name) {
    if (name.empty()) throw TerminalFailure::command(std::string(emptyNameSentence));
    std::size_t index = 0;
    while (index < name.size()) {
        std::optional<char32_t> scalar = utf8::decodeNext(name, index);
        // A byte that does not decode is stepped over here, and it stays in the returned name.
        if (!scalar) {
            ++index;
            continue;
        }
        if (isUnsafeInName(*scalar))
            throw TerminalFailure::command(std::string(unsafeNameSentence));
    }
    return std::string(name);
}

}  // namespace corvane::terminal
