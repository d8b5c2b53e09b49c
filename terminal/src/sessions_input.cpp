// Guarded typing for the phone that holds a terminal's lease: every request is answered by a
// receipt that is stored before the first byte is typed, so a repeated request is never typed
// twice.
#include <cinttypes>
#include <fstream>
#include <sstream>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/sessions.hpp"

namespace corvane::terminal {
namespace {

// Turns a phone's input or interrupt command into bytes, types them into a tmux pane as hex
// send-keys commands tied to the lease, and answers with a receipt. The receipt starts as pending
// and ends as delivered, rejected or unknown, kept in the runtime's receipts map under the request
// ID. The order carries the guarantee: check the lease, build the bytes, look for a repeated
// request, journal the pending receipt, and only then type. The small helpers build the commands
// and read tmux's replies, and each reply to the phone leaves through completeInput.
constexpr std::uint8_t escapeByte = 0x1B;
constexpr std::uint8_t submitByte = 0x0D;
constexpr std::uint8_t shellInterruptByte = 0x03;
constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";

// The bytes with every paste marker taken out, so pasted text cannot end the paste early and be
// read as keystrokes. Terminals do the same with what they paste.
Bytes withoutPasteMarkers(Bytes data) {
    for (std::string_view marker : {pasteStart, pasteEnd}) {
        const ByteView needle = asBytes(marker);
        for (auto found = std::search(data.begin(), data.end(), needle.begin(), needle.end());
             found != data.end();
             found = std::search(found, data.end(), needle.begin(), needle.end()))
            found = data.erase(found, found + static_cast<std::ptrdiff_t>(needle.size()));
    }
    return data;
}

// Each byte becomes a space and two hex digits, hence three characters reserved per byte: the
// bytes 1B 5B become " 1b 5b". With -H tmux reads the arguments as character codes, so quotes,
// spaces and control bytes in the input need no escaping.
std::string sendKeysCommand(const std::string& tmuxName, ByteView chunk) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line = "send-keys -t " + tmuxName + " -H";
    line.reserve(line.size() + chunk.size() * 3);
    for (std::uint8_t byte : chunk) {
        line += ' ';
        line += digits[byte >> 4];
        line += digits[byte & 0x0F];
    }
    return line;
}

// Only a line equal to the whole marker counts. The callers take it to mean that the keys of that
// guarded command were not typed.
bool holdsStaleMarker(const TmuxControlClient::Lines& lines) {
    return std::find(lines.begin(), lines.end(), TmuxControlClient::staleControlMarker) !=
           lines.end();
}

// The first line that reads as a decimal 32-bit integer, with an optional sign.
std::optional<std::int32_t> firstProcessID(const TmuxControlClient::Lines& lines) {
    for (const std::string& line : lines) {
        // A sign with nothing after it makes digitsFrom equal to the size and is skipped, as is an
        // empty line, where both are 0.
        std::size_t digitsFrom = !line.empty() && (line[0] == '-' || line[0] == '+') ? 1 : 0;
        if (digitsFrom == line.size() ||
            !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(digitsFrom), line.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // stoll throws when the digits exceed 64 bits. Such a line is passed over like one outside
        // 32 bits, for example 3000000000, and the search goes on.
        try {
            const long long value = std::stoll(line);
            if (value >= INT32_MIN && value <= INT32_MAX) return static_cast<std::int32_t>(value);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

}  // namespace

// Words a failure for the receipt's detail. When typed is not zero, a sentence about the part
// already typed is added, because that text may still stand at the prompt.
std::string TerminalSessions::inputFailureDetail(const std::exception& error, std::size_t typed) {
    std::string detail;
    if (const auto* failure = dynamic_cast<const TerminalFailure*>(&error))
        detail = failure->kind() == TerminalFailure::Kind::unavailable
                     ? std::string(connectionClosedDuringInput)
                     : failure->errorDescription();
    else
        detail = error.what();
    if (typed != 0) detail += partOfInputTyped;
    return detail;
}

// Refuses when the pane's process has handed the terminal to another process group, as a program
// does while a child runs in the foreground. It throws only on positive evidence: a missing or
// non-positive pid, an unreadable stat file or fields that do not parse let the input pass.
void TerminalSessions::requirePromptForeground(std::optional<std::int32_t> pid) {
    if (!pid || *pid <= 0) return;
    std::ifstream file("/proc/" + std::to_string(*pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // The command name may hold spaces and parentheses; the fields follow its last ")".
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string state;
    // These are the fields after the name: state, parent, process group, session, terminal and the
    // terminal's foreground group. For "4242 (node) S 4000 4242 4242 34817 4242" group and
    // foreground are both 4242 and the check passes; with 5100 as the last number it throws.
    long long parent = 0, group = 0, session = 0, terminal = 0, foreground = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal >> foreground)) return;
    const bool noForeground = foreground == 0 || foreground == -1;
    if (group != 0 && !noForeground && group != foreground)
        throw TerminalFailure::command(std::string(promptNotInForeground));
}

// Also answers repeated requests, so a stored delivered receipt refreshes updatedAt again although
// nothing is typed. The session is copied into the reply after that change, so the phone sees the
// new time.
TerminalReply TerminalSessions::completeInput(Runtime& runtime, TerminalReceipt receipt) {
    if (receipt.state == TerminalReceipt::State::delivered) {
        runtime.session.updatedAt = now();
        runtime.redrawUntil = ReferenceDate::distantPast();  // output from now on is activity
    }
    // The records changed by typing are written after the reply, off the echo's way.
    persistLater(runtime, true);
    TerminalReply reply;
    reply.session = runtime.session;
    reply.receipt = std::move(receipt);
    return reply;
}

asio::awaitable<TerminalReply> TerminalSessions::input(TerminalCommand command,
                                                       std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    validateLease(command, live);
    if (!command.requestID || !TerminalSession::validID(*command.requestID) || !command.lease)
        throw TerminalFailure::invalid();
    const std::string requestID = *command.requestID;
    const std::string lease = *command.lease;
    const bool agent = live.session.provider != TerminalProvider::shell;
    const bool interrupt = command.action == TerminalCommand::Action::interrupt;
    const bool paste = command.paste.value_or(false);
    const bool submit = command.submit.value_or(false);
    const std::string name = live.session.tmuxName();

    Bytes bytes;
    bool agentFollowUp = false;
    if (!interrupt) {
        bytes = command.data.value_or(Bytes{});
    } else if (!agent) {
        bytes = {shellInterruptByte};
    } else if (agentEvent(live) == "stop") {
        co_return completeInput(live,
                                TerminalReceipt{requestID, TerminalReceipt::State::delivered, {}});
    } else {
        bytes = {escapeByte};
        agentFollowUp = true;
    }
    const termloom::Terminal& screen = live.journal->emulator().terminal();
    if (paste && screen.bracketedPasteMode) {
        Bytes wrapped(pasteStart.begin(), pasteStart.end());
        const Bytes inner = withoutPasteMarkers(std::move(bytes));
        wrapped.insert(wrapped.end(), inner.begin(), inner.end());
        wrapped.insert(wrapped.end(), pasteEnd.begin(), pasteEnd.end());
        bytes = std::move(wrapped);
    }
    if (submit) bytes.push_back(submitByte);
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(TerminalPolicy::maximumInputBytes))
        throw TerminalFailure::invalid();
    const bool endsWithReturn = bytes.back() == submitByte;

    const Sha256Digest digest = sha256(bytes);
    const Bytes digestBytes(digest.begin(), digest.end());
    if (auto found = live.receipts.find(requestID); found != live.receipts.end()) {
        const StoredReceipt& stored = found->second;
        const bool repetition = stored.action != TerminalCommand::Action::reload &&
                                command.epoch == stored.epoch && lease == stored.lease &&
                                digestBytes == stored.digest;
        if (!repetition) throw TerminalFailure::invalid();
        co_return completeInput(live, stored.receipt);
    }
    if (live.receipts.size() >= maximumStoredReceipts)
        throw TerminalFailure::command(std::string(inputHistoryFull));
    StoredReceipt stored;
    stored.epoch = live.session.epoch;
    stored.lease = lease;
    stored.digest = digestBytes;
    stored.receipt = TerminalReceipt{requestID, TerminalReceipt::State::pending, {}};
    stored.recordedAt = now();
    live.receipts[requestID] = stored;
    // One line in the receipts journal: the pending receipt is in the file before a byte is typed.
    live.changedReceipts.insert(requestID);
    journalReceipts(live);
    // The agent has the line as soon as tmux has written it, before tmux's answer is read here,
    // and may have ended its turn by then: an event it reported meanwhile stands over the turn the
    // line implies.
    const std::uint64_t agentEventsBeforeTyping = live.agentEventsRecorded;

    TerminalReceipt receipt = stored.receipt;
    std::size_t typed = 0;
    try {
        const bool splitReturn = paste && submit;
        std::optional<std::int32_t> panePID;
        if (splitReturn) {
            bytes.pop_back();
            if (agent && !screen.isCurrentBufferAlternate()) {
                std::string askPID = "display-message -p -t " + name + " '#{pane_pid}'";
                const TmuxControlClient::Lines lines =
                    co_await live.client->command(std::move(askPID));
                panePID = firstProcessID(lines);
                requirePromptForeground(panePID);
            }
        }
        bool stopped = false;
        for (std::size_t offset = 0; offset < bytes.size(); offset += inputChunkBytes) {
            const std::size_t length = std::min(inputChunkBytes, bytes.size() - offset);
            std::string chunk = sendKeysCommand(name, ByteView(bytes).subspan(offset, length));
            const TmuxControlClient::Lines reply =
                co_await live.client->guarded(std::move(chunk), lease);
            if (holdsStaleMarker(reply)) {
                receipt.state =
                    typed == 0 ? TerminalReceipt::State::rejected : TerminalReceipt::State::unknown;
                receipt.detail = typed == 0 ? TerminalFailure::stale().errorDescription()
                                            : std::string(controlChangedPartway);
                stopped = true;
                break;
            }
            typed += length;
        }
        if (!stopped && splitReturn) {
            co_await sleepFor(submitDelay);
            validateLease(command, live);
            requirePromptForeground(panePID);
            std::string enter = "send-keys -t " + name + " Enter";
            const TmuxControlClient::Lines reply =
                co_await live.client->guarded(std::move(enter), lease);
            receipt.state = holdsStaleMarker(reply) ? TerminalReceipt::State::unknown
                                                    : TerminalReceipt::State::delivered;
            if (receipt.state == TerminalReceipt::State::unknown)
                receipt.detail = std::string(controlChangedBeforeReturn);
        } else if (!stopped) {
            receipt.state = TerminalReceipt::State::delivered;
        }
    } catch (const std::exception& error) {
        const auto* failure = dynamic_cast<const TerminalFailure*>(&error);
        const bool refused = failure && failure->kind() == TerminalFailure::Kind::command;
        receipt.state = typed == 0 && refused ? TerminalReceipt::State::rejected
                                              : TerminalReceipt::State::unknown;
        receipt.detail = inputFailureDetail(error, typed);
        agentFollowUp = false;
    }
    if (agentFollowUp && receipt.state == TerminalReceipt::State::delivered) {
        try {
            co_await sleepFor(agentInterruptFollowUpDelay);
            validateLease(command, live);
            std::string clearKeys = "send-keys -t " + name + " -H 20 7f";
            co_await live.client->guarded(std::move(clearKeys), lease);
        } catch (const std::exception&) {
            // The escape was delivered; the follow-up keys only clear what it left behind.
        }
    }

    stored.receipt = receipt;
    live.receipts[requestID] = stored;
    live.changedReceipts.insert(requestID);
    if (receipt.state == TerminalReceipt::State::delivered && submit)
        live.notifiedFailureEventID.reset();
    if (receipt.state == TerminalReceipt::State::delivered) {
        // A delivered interrupt, or a lone ESC, ends an agent's turn; a submitted line starts one.
        const bool loneEscape =
            !interrupt && !submit && !paste && command.data && *command.data == Bytes{escapeByte};
        const bool stopped = agent && (interrupt || loneEscape);
        if (stopped)
            recordAgentEvent(live.session.id, "stop", std::nullopt);
        else if (live.lastAgentEvent != "working" && (!agent || endsWithReturn) &&
                 live.agentEventsRecorded == agentEventsBeforeTyping)
            recordAgentEvent(live.session.id, "working", std::nullopt);
    }
    co_return completeInput(live, std::move(receipt));
}

}  // namespace corvane::terminal
