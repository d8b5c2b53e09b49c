// The request a paired device sends to act on the account's terminals, and the one reply to it.
// Decoding checks only the kinds of the members; ids, sizes, lengths and the fit between an
// action and its members are checked where the command runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/agent_options.hpp"
#include "corvane/terminal/history_block.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/model_catalog.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/termloom/history_row.hpp"

namespace corvane::terminal {

struct TerminalCommand {
    enum class Action {
        list,
        directories,
        create,
        rename,
        attach,
        read,
        input,
        receipt,
        resize,
        release,
        interrupt,
        reload,
        end,
        delete_,  // "delete"
        follow,
        history,
        models,
        activity
    };

    Action action = Action::list;
    std::optional<std::string> id;
    std::optional<std::string> requestID;
    std::optional<std::string> epoch;
    std::optional<std::string> lease;
    std::optional<std::uint64_t> position;
    std::optional<TerminalSize> size;
    std::optional<std::string> name;
    std::optional<TerminalProvider> provider;
    std::optional<std::string> directory;
    std::optional<TerminalAgentOptions> agent;
    std::optional<Bytes> data;
    std::optional<bool> submit;
    std::optional<bool> takeControl;
    std::optional<bool> resumeEnded;
    std::optional<std::int64_t> checkpointOffset;
    std::optional<bool> paste;
    std::optional<std::int64_t> followVersion;
    std::optional<Bytes> historyTail;
    std::optional<bool> noRepair;
    std::optional<Bytes> historyQuery;  // JSON text of a TerminalStoredHistoryQuery
    std::optional<Bytes> blocks;
    std::optional<Bytes> anchor;
    std::optional<Bytes> anchorText;
    std::optional<std::int64_t> anchorDepth;
    std::optional<std::int64_t> rows;

    TerminalCommand() = default;
    explicit TerminalCommand(Action action, std::optional<std::string> id = std::nullopt)
        : action(action), id(std::move(id)) {}

    bool operator==(const TerminalCommand&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalCommand;
        return std::tuple{json::field("action", &S::action),
                          json::field("id", &S::id),
                          json::field("requestID", &S::requestID),
                          json::field("epoch", &S::epoch),
                          json::field("lease", &S::lease),
                          json::field("position", &S::position),
                          json::field("size", &S::size),
                          json::field("name", &S::name),
                          json::field("provider", &S::provider),
                          json::field("directory", &S::directory),
                          json::field("agent", &S::agent),
                          json::field("data", &S::data),
                          json::field("submit", &S::submit),
                          json::field("takeControl", &S::takeControl),
                          json::field("resumeEnded", &S::resumeEnded),
                          json::field("checkpointOffset", &S::checkpointOffset),
                          json::field("paste", &S::paste),
                          json::field("followVersion", &S::followVersion),
                          json::field("historyTail", &S::historyTail),
                          json::field("noRepair", &S::noRepair),
                          json::field("historyQuery", &S::historyQuery),
                          json::field("blocks", &S::blocks),
                          json::field("anchor", &S::anchor),
                          json::field("anchorText", &S::anchorText),
                          json::field("anchorDepth", &S::anchorDepth),
                          json::field("rows", &S::rows)};
    }
};

constexpr auto jsonEnumValues(TerminalCommand::Action) {
    using A = TerminalCommand::Action;
    return std::array{std::pair{A::list, std::string_view("list")},
                      std::pair{A::directories, std::string_view("directories")},
                      std::pair{A::create, std::string_view("create")},
                      std::pair{A::rename, std::string_view("rename")},
                      std::pair{A::attach, std::string_view("attach")},
                      std::pair{A::read, std::string_view("read")},
                      std::pair{A::input, std::string_view("input")},
                      std::pair{A::receipt, std::string_view("receipt")},
                      std::pair{A::resize, std::string_view("resize")},
                      std::pair{A::release, std::string_view("release")},
                      std::pair{A::interrupt, std::string_view("interrupt")},
                      std::pair{A::reload, std::string_view("reload")},
                      std::pair{A::end, std::string_view("end")},
                      std::pair{A::delete_, std::string_view("delete")},
                      std::pair{A::follow, std::string_view("follow")},
                      std::pair{A::history, std::string_view("history")},
                      std::pair{A::models, std::string_view("models")},
                      std::pair{A::activity, std::string_view("activity")}};
}

struct TerminalReply {
    bool accepted = true;
    std::optional<std::string> error;
    std::optional<std::vector<TerminalSession>> sessions;
    std::optional<TerminalSession> session;
    std::optional<std::vector<std::string>> directories;
    std::optional<std::vector<TerminalProvider>> providers;
    std::optional<std::vector<TerminalAgentModel>> models;
    std::optional<std::string> lease;
    std::optional<std::vector<TerminalEvent>> events;
    std::optional<Bytes> checkpoint;
    std::optional<std::uint64_t> checkpointPosition;
    std::optional<std::int64_t> checkpointOffset;
    std::optional<std::int64_t> checkpointBytes;
    std::optional<TerminalReceipt> receipt;
    std::optional<std::int64_t> followVersion;
    // The follow stream's encoded history reply, carried as it is.
    std::optional<Bytes> history;

    // A failed reply carrying the sentence the user reads.
    static TerminalReply failed(std::string error) {
        TerminalReply reply;
        reply.accepted = false;
        reply.error = std::move(error);
        return reply;
    }

    bool operator==(const TerminalReply&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalReply;
        return std::tuple{json::field("accepted", &S::accepted),
                          json::field("error", &S::error),
                          json::field("sessions", &S::sessions),
                          json::field("session", &S::session),
                          json::field("directories", &S::directories),
                          json::field("providers", &S::providers),
                          json::field("models", &S::models),
                          json::field("lease", &S::lease),
                          json::field("events", &S::events),
                          json::field("checkpoint", &S::checkpoint),
                          json::field("checkpointPosition", &S::checkpointPosition),
                          json::field("checkpointOffset", &S::checkpointOffset),
                          json::field("checkpointBytes", &S::checkpointBytes),
                          json::field("receipt", &S::receipt),
                          json::field("followVersion", &S::followVersion),
                          json::field("history", &S::history)};
    }
};

// Packed lists of 64-bit row and block hashes as commands carry them.
class TerminalEmulator;

// Scroll-back summaries that host and device compute bit for bit alike: rows are cut into
// blocks after rows whose text's FNV-1a hash has its low five bits set (or at 256 rows), and
// blocks, rows and texts are named by the first eight bytes of a SHA-256, most significant first.
struct TerminalHistoryBlocks {
    TerminalHistoryBlocks() = delete;
    static constexpr std::int64_t maximumRows = 256;
    static constexpr std::int64_t maximumAnchorRows = 64;
    static constexpr std::uint64_t boundaryBits = 0x1F;

    struct BlockList {
        std::vector<termloom::RowRange> ranges;
        std::vector<TerminalHistoryBlock> blocks;
    };
    struct Anchor {
        Bytes identities;
        Bytes texts;
    };

    // FNV-1a of the text's bytes.
    static std::uint64_t fnv(std::string_view text);
    static std::uint64_t rowHash(ByteView identity);
    static std::uint64_t textHash(std::string_view text);
    // One SHA-256 over each identity's 4-byte big-endian length followed by its bytes.
    static std::uint64_t hash(const std::vector<Bytes>& identities);
    static std::uint64_t hash(const std::vector<termloom::TerminalHistoryRow>& rows);
    // Block ranges over the list's positions, in order, without gaps.
    static std::vector<termloom::RowRange> ranges(const std::vector<std::string>& texts);
    // The lists must have the same length.
    static std::vector<TerminalHistoryBlock> blocks(const std::vector<std::string>& texts,
                                                    const std::vector<Bytes>& identities);
    // Called with each row's text and identity bytes, oldest first, as blocks() reads them.
    using RowObserver = std::function<void(std::string_view text, ByteView identity)>;
    // Blocks of the scroll-back rows in `range` (all when absent); ranges count from its first row.
    // The rows are read a step at a time.
    static BlockList blocks(TerminalEmulator& emulator,
                            std::optional<termloom::RowRange> range = std::nullopt,
                            const RowObserver& observe = {});
    // The packed hashes of the last `count` blocks.
    static Bytes tail(const std::vector<TerminalHistoryBlock>& blocks, std::int64_t count);
    // The packed hashes of the newest `count` blocks, read from the last (count + 1) * 256 rows.
    static Bytes tail(TerminalEmulator& emulator, std::int64_t count);
    static Bytes pack(const std::vector<std::uint64_t>& hashes);
    // Eight bytes per hash, most significant first; empty when absent or when the length is not
    // a multiple of eight.
    static std::vector<std::uint64_t> hashes(const std::optional<Bytes>& packed);
    // At least 16 rows when there are, then until 4 distinct rows were met, at most 64.
    static std::int64_t anchorLength(const std::vector<std::uint64_t>& rowHashes);
    // Row and text hashes of the oldest rows of the scroll-back.
    static Anchor anchor(TerminalEmulator& emulator);
    static Bytes anchor(const std::vector<termloom::TerminalHistoryRow>& rows);
};

}  // namespace corvane::terminal
