// Typing into a running agent on behalf of a phone, outside the phone's own requests: the answer
// to an agent interaction (typed at most once per response, recorded in a handoff file that
// outlives the helper), a prompt written elsewhere, and an interrupt. Each goes through the
// dispatcher as the phone would, so leases, receipts and confirmation are those of its requests.
//
// Also the conversation with which a running agent can be resumed, confirmed by the words of the
// pane's process and recorded in the session's bindings journal.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/terminal/conversation_bindings.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Action = TerminalCommand::Action;

// Types answers, prompts and interrupts into an agent's pane by building commands and passing them
// to execute, and finds the conversation a running agent can be resumed with. The delivering
// methods move to the strand, wait for restoreOf, look up the runtime and use its lease or obtain
// one by attaching. Other work can change the session during a wait, so readiness or the runtime's
// identity is tested again afterwards. An answer also has a handoff file, written as unconfirmed
// before typing and overwritten with the receipt after it; while the file exists, later calls read
// it instead of typing.
fs::path interactionHandoffFile(const fs::path& folder, const std::string& requestID) {
    return folder / ("agent-reply-" + requestID + ".json");
}

// An unknown receipt claims neither that the answer was typed nor that it was not. It is the
// provisional content of a handoff and the fallback when a handoff cannot be read.
TerminalReceipt interactionUnconfirmed(const std::string& requestID,
                                       std::optional<std::string> detail) {
    return TerminalReceipt{requestID, TerminalReceipt::State::unknown, std::move(detail)};
}

// A reply without a receipt counts as not delivered, just like one that is pending, rejected or
// unknown.
bool interactionReceiptDelivered(const TerminalReply& reply) {
    return reply.receipt && reply.receipt->state == TerminalReceipt::State::delivered;
}

// The first line of the reply to a query of the pane; empty when the query fails.
asio::awaitable<std::string> interactionPaneQuery(std::shared_ptr<TmuxControlClient> client,
                                                  std::string query) {
    try {
        const TmuxControlClient::Lines lines = co_await client->command(std::move(query));
        // A failed query and an empty reply look the same to the callers, so they must ask for the
        // value they need: typeInteraction wants exactly "0", and silence stops it.
        co_return lines.empty() ? std::string() : lines.front();
    } catch (const std::exception&) {
        co_return std::string();
    }
}

// Blocking calls of the service run here, never on its strand. The pool lives for the whole
// process, so that a call still waiting when the program exits holds nothing up.
ElasticThreadPool& interactionBlockingPool() {
    static ElasticThreadPool* pool = new ElasticThreadPool();
    return *pool;
}

// Records the binding on the pool and waits for it without holding the strand; the lock is waited
// for on the clock of `work`, whose owner waits for the task before it goes.
asio::awaitable<void> recordBindingOffStrand(std::string conversation, TerminalSession session,
                                             fs::path folder, std::shared_ptr<OwnedPoolWork> work) {
    Gate<std::exception_ptr> recorded;
    std::function<void()> task = [recorded, conversation = std::move(conversation),
                                  session = std::move(session), folder = std::move(folder),
                                  clock = work.get()] {
        TerminalBindingsLockWait wait;
        wait.clock = clock;
        try {
            TerminalConversationBindings::record(conversation, session, folder, wait);
            recorded.complete(nullptr);
        } catch (...) {
            recorded.complete(std::current_exception());
        }
    };
    if (!interactionBlockingPool().submit(OwnedPoolWork::track(work, std::move(task))))
        throw TerminalFailure::storage();
    const std::exception_ptr failure = co_await awaitGate(recorded);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Derives the request ID from the response ID alone, so the same response leads to the same
// handoff file and receipt even after a restart. The first 16 of the 32 digest bytes are written
// as upper-case hex, with dashes before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 shape of a
// UUID; the bytes 0A F3 become "0AF3".
std::string TerminalSessions::interactionRequestID(std::string_view responseID) {
    const Sha256Digest digest = sha256(asBytes(responseID));
    std::string id;
    for (std::size_t index = 0; index < 16; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) id += '-';
        // Two digits and the null that snprintf puts after them.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", digest[index]);
        id += digits;
    }
    return id;
}

// Compares the pointers and not just the IDs. A session can be replaced by a new Runtime under the
// same ID while a coroutine waits, and the holder of the old one must then stop.
bool TerminalSessions::isCurrent(const std::shared_ptr<Runtime>& runtime) const {
    auto found = runtimes_.find(runtime->session.id);
    return found != runtimes_.end() && found->second == runtime;
}

// Null means that no prompt or interrupt may go to this session. The result is the shared pointer
// from the map, so a caller can keep the runtime alive across its waits.
std::shared_ptr<TerminalSessions::Runtime> TerminalSessions::promptRuntime(
    const std::string& id, const std::string& owner) {
    if (!interactionRuntime(id, owner)) return nullptr;
    std::shared_ptr<Runtime> found = runtimes_.at(id);
    if (found->session.provider == TerminalProvider::shell ||
        found->session.state != TerminalSession::State::running)
        return nullptr;
    return found;
}

// Tells whether the agent waits at its prompt in the very conversation the answer belongs to. The
// event file, the event in memory, the session's state, the owner and the saved conversation must
// all agree. typeInteraction asks again after its waits, because an agent that has begun another
// turn would take the answer for something else.
bool TerminalSessions::answerReady(const Runtime& runtime, const std::string& owner,
                                   const std::string& conversation) const {
    const TerminalSession& session = runtime.session;
    std::map<std::string, std::string> event;
    try {
        event = TerminalFiles::read<std::map<std::string, std::string>>(
            sessionFolder(session.id) / "agent-event.json", TerminalFiles::agentEventLimit);
    } catch (const std::exception&) {
        // An event file that cannot be read counts as not ready, so in doubt nothing is typed.
        return false;
    }
    const auto named = event.find("conversation");
    if (named == event.end() || named->second != conversation) return false;
    const auto last = event.find("event");
    // If memory says "working" and the file says "stop", the agent's state is uncertain and the
    // answer is refused. With no event in memory the file decides alone.
    if (last == event.end() ||
        (runtime.lastAgentEvent && *runtime.lastAgentEvent != last->second) ||
        !TerminalSession::endsTurnAtPrompt(last->second))
        return false;
    if (session.provider == TerminalProvider::shell ||
        session.state != TerminalSession::State::running)
        return false;
    if (!TerminalSession::validConversationID(conversation)) return false;
    const Runtime* answerable = interactionRuntime(session.id, owner);
    return answerable && savedConversation(*answerable) == conversation;
}

// Takes control through an attach command, as the phone would. An attach that succeeds without
// granting control gives an empty result, while a failed one throws; typePrompt reports the two
// differently.
asio::awaitable<std::optional<std::string>> TerminalSessions::attachForLease(std::string id,
                                                                             std::string owner) {
    TerminalReply attached = co_await execute(TerminalCommand(Action::attach, id), owner);
    co_return attached.lease;
}

// With paste and submit both set, input() types the text first and sends the return separately
// after a pause. The epoch is read here, so build the command after any attach and not before it.
TerminalCommand TerminalSessions::promptInput(const Runtime& runtime, std::string requestID,
                                              std::string lease, const std::string& text) {
    TerminalCommand input(Action::input, runtime.session.id);
    input.requestID = std::move(requestID);
    input.epoch = runtime.session.epoch;
    input.lease = std::move(lease);
    input.data = Bytes(text.begin(), text.end());
    input.submit = true;
    input.paste = true;
    return input;
}

asio::awaitable<std::optional<TerminalReceipt>> TerminalSessions::deliverInteraction(
    std::string id, std::string owner, std::string conversation, std::string responseID,
    std::string text) {
    // Keeps this object alive until the inner coroutine has finished with it.
    auto self = shared_from_this();
    co_return co_await onStrand(deliverInteractionOnStrand(std::move(id), std::move(owner),
                                                           std::move(conversation),
                                                           std::move(responseID), std::move(text)));
}

// An empty result does not prove that nothing was typed: it also follows when execute throws or
// the final handoff cannot be written. Only the handoff tells a later call whether typing may have
// begun.
asio::awaitable<std::optional<TerminalReceipt>> TerminalSessions::deliverInteractionOnStrand(
    std::string id, std::string owner, std::string conversation, std::string responseID,
    std::string text) {
    co_await restoreOf(id);
    if (!interactionRuntime(id, owner)) co_return std::nullopt;
    std::shared_ptr<Runtime> runtime = runtimes_.at(id);
    const std::string requestID = interactionRequestID(responseID);
    const fs::path handoff = interactionHandoffFile(sessionFolder(id), requestID);

    // An answer with a handoff may already have been typed: only its record is given back. A
    // handoff that cannot even be looked at counts as one.
    struct stat status {};
    // lstat does not follow links, so even a dangling link counts as a handoff. ENOENT alone shows
    // that there is none.
    if (::lstat(handoff.c_str(), &status) == 0 || errno != ENOENT) {
        try {
            co_return TerminalFiles::read<TerminalReceipt>(handoff, TerminalFiles::agentReplyLimit);
        } catch (const std::exception&) {
            co_return interactionUnconfirmed(requestID, std::nullopt);
        }
    }

    // The handoff is written only after several waits, and a second call for the same response
    // could pass the test above in the meantime. Holding the ID in this set closes that gap; the
    // second call gets no value.
    if (!deliveringInteractions_.insert(requestID).second) co_return std::nullopt;
    std::optional<TerminalReceipt> result;
    std::exception_ptr failure;
    try {
        result = co_await typeInteraction(std::move(runtime), std::move(owner),
                                          std::move(conversation), requestID, std::move(text));
    } catch (...) {
        failure = std::current_exception();
    }
    // Must run on failure too, which is why the exception is held back until here. An ID left in
    // the set would turn away every later call for this response.
    deliveringInteractions_.erase(requestID);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Works in a fixed order: check, lease, check again, record, type. A refusal before the
// provisional handoff leaves no trace, so the answer can be tried again; once that file exists, a
// later call only reads it.
asio::awaitable<std::optional<TerminalReceipt>> TerminalSessions::typeInteraction(
    std::shared_ptr<Runtime> runtime, std::string owner, std::string conversation,
    std::string requestID, std::string text) {
    const std::string id = runtime->session.id;
    if (!answerReady(*runtime, owner, conversation) || mutations_.contains(id) ||
        text.size() > maximumPromptBytes)
        co_return std::nullopt;

    std::string askPaneDead =
        "display-message -p -t " + runtime->session.tmuxName() + " '#{pane_dead}'";
    // pane_dead is 1 when the program has exited but tmux still keeps its pane, where typed text
    // would reach nobody.
    if (co_await interactionPaneQuery(runtime->client, std::move(askPaneDead)) != "0")
        co_return std::nullopt;
    if (!answerReady(*runtime, owner, conversation)) co_return std::nullopt;

    std::optional<std::string> lease = runtime->lease;
    if (!lease) {
        try {
            lease = co_await attachForLease(id, owner);
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
        if (!lease) co_return std::nullopt;
    }
    // The last test before typing. During the attach the phone may have lost control, the owner
    // may have been revoked or the runtime replaced. No co_await lies between this and the
    // handoff, so what is found here still holds when the file is written.
    if (!answerReady(*runtime, owner, conversation) || runtime->session.controller != "phone" ||
        !enabled_ || revoked_.contains(owner) || !isCurrent(runtime) || mutations_.contains(id) ||
        runtime->recoveringCollector)
        co_return std::nullopt;

    // From here the answer may be typed: the provisional handoff keeps any later call from
    // typing it again, whatever happens to this one.
    const fs::path handoff = interactionHandoffFile(sessionFolder(id), requestID);
    try {
        TerminalFiles::write(interactionUnconfirmed(requestID, std::string(unconfirmedHandoff)),
                             handoff);
    } catch (const std::exception&) {
        // Without the provisional record a later call could type the answer a second time, so
        // nothing is typed at all.
        co_return std::nullopt;
    }
    TerminalReply reply;
    try {
        reply = co_await execute(promptInput(*runtime, requestID, *lease, text), owner);
    } catch (const std::exception&) {
        // The handoff stays in place, since the exception does not say whether any text reached
        // the pane. Later calls then return that record instead of typing.
        co_return std::nullopt;
    }
    TerminalReceipt receipt =
        reply.receipt ? *reply.receipt
                      : interactionUnconfirmed(requestID, std::string(unconfirmedHandoff));
    try {
        TerminalFiles::write(receipt, handoff);
    } catch (const std::exception&) {
        // The receipt is known but not stored. The caller gets no value, because a later call
        // answers from the file and could contradict it.
        co_return std::nullopt;
    }
    co_return receipt;
}

asio::awaitable<TerminalSessions::PromptOutcome> TerminalSessions::typePrompt(
    std::string id, std::string owner, std::string text, std::string requestID) {
    auto self = shared_from_this();
    co_return co_await onStrand(
        typePromptOnStrand(std::move(id), std::move(owner), std::move(text), std::move(requestID)));
}

// A prompt has no handoff file. Protection against typing it twice rests on requestID, so a caller
// repeating a prompt must send the same ID. The unconfirmed outcome is broad: it covers a failed
// attach, an exception and any receipt that is not delivered, including a rejected one.
asio::awaitable<TerminalSessions::PromptOutcome> TerminalSessions::typePromptOnStrand(
    std::string id, std::string owner, std::string text, std::string requestID) {
    co_await restoreOf(id);
    std::shared_ptr<Runtime> runtime = promptRuntime(id, owner);
    if (!runtime || !TerminalSession::validID(requestID) || text.size() > maximumPromptBytes)
        co_return PromptOutcome::unavailable;
    // The agent is waiting for a decision by the user, and a prompt typed now could be taken as
    // that decision.
    if (agentEvent(*runtime) == "attention") co_return PromptOutcome::needsUser;

    std::optional<std::string> lease = runtime->lease;
    if (!lease) {
        try {
            lease = co_await attachForLease(id, owner);
        } catch (const std::exception&) {
            co_return PromptOutcome::unconfirmed;
        }
        // Tested before the lease, because after a replacement the result of the attach may
        // concern another Runtime, and hostControls would be the wrong answer.
        if (!isCurrent(runtime)) co_return PromptOutcome::unavailable;
        if (!lease) co_return PromptOutcome::hostControls;
    }
    try {
        const TerminalReply reply =
            co_await execute(promptInput(*runtime, std::move(requestID), *lease, text), owner);
        co_return interactionReceiptDelivered(reply) ? PromptOutcome::delivered
                                                     : PromptOutcome::unconfirmed;
    } catch (const std::exception&) {
        co_return PromptOutcome::unconfirmed;
    }
}

asio::awaitable<bool> TerminalSessions::interruptAgent(std::string id, std::string owner) {
    auto self = shared_from_this();
    co_return co_await onStrand(interruptAgentOnStrand(std::move(id), std::move(owner)));
}

// True only for a delivered receipt. When the agent's last event is already "stop", input()
// reports delivery without typing, so an idle agent gives true as well. False covers both an
// interrupt never sent and one not confirmed.
asio::awaitable<bool> TerminalSessions::interruptAgentOnStrand(std::string id, std::string owner) {
    co_await restoreOf(id);
    std::shared_ptr<Runtime> runtime = promptRuntime(id, owner);
    if (!runtime) co_return false;
    std::optional<std::string> lease = runtime->lease;
    if (!lease) {
        try {
            lease = co_await attachForLease(id, owner);
        } catch (const std::exception&) {
            co_return false;
        }
        if (!isCurrent(runtime) || !lease) co_return false;
    }
    TerminalCommand interrupt(Action::interrupt, id);
    interrupt.requestID = Uuid::random().text();  // interrupts are never merged with one another
    interrupt.epoch = runtime->session.epoch;
    interrupt.lease = *lease;
    try {
        const TerminalReply reply = co_await execute(std::move(interrupt), owner);
        co_return interactionReceiptDelivered(reply);
    } catch (const std::exception&) {
        co_return false;
    }
}

// Call this only when the response will not be sent again: with its file gone, deliverInteraction
// no longer sees that the answer was handled.
asio::awaitable<void> TerminalSessions::acknowledgeInteractionHandoff(std::string id,
                                                                      std::string responseID) {
    return onActor([this, id = std::move(id), responseID = std::move(responseID)] {
        // The ID becomes part of a path, so an invalid one must not get as far as sessionFolder.
        if (!TerminalSession::validID(id)) return;
        std::error_code ignored;
        // A file that is already gone is no error, so acknowledging twice does no harm.
        fs::remove(interactionHandoffFile(sessionFolder(id), interactionRequestID(responseID)),
                   ignored);
    });
}

asio::awaitable<std::string> TerminalSessions::resumableConversation(
    std::shared_ptr<Runtime> runtime) {
    if (std::optional<std::string> saved = savedConversation(*runtime)) co_return *saved;
    const TerminalSession& session = runtime->session;
    if (session.provider == TerminalProvider::shell ||
        session.state != TerminalSession::State::running)
        throw TerminalFailure::invalid();
    if (!session.conversationID || !TerminalSession::validConversationID(*session.conversationID))
        throw TerminalFailure::command(std::string(conversationNotReported));
    const std::string conversation = *session.conversationID;

    std::string askPanePID =
        "display-message -p -t " + runtime->session.tmuxName() + " '#{pane_pid}'";
    const std::string panePID =
        co_await interactionPaneQuery(runtime->client, std::move(askPanePID));
    if (isCurrent(runtime) && runtime->session.state == TerminalSession::State::running) {
        const std::vector<std::string> words = processArguments(panePID);
        if (std::find(words.begin(), words.end(), conversation) != words.end()) {
            co_await recordBindingOffStrand(conversation, runtime->session,
                                            sessionFolder(runtime->session.id), poolWork_);
            co_return conversation;
        }
    }
    throw TerminalFailure::command(std::string(conversationNotConfirmed));
}

}  // namespace corvane::terminal
