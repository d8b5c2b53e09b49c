// Agent answers, typed prompts and interrupts against real tmux servers whose pane runs a fake
// agent, and the conversation a running agent can be resumed with. The service's waits follow the
// test executor's clock, which moves only when a test sees exactly such a wait pending.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/terminal/conversation_bindings.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Outcome = TerminalSessions::PromptOutcome;
using State = TerminalReceipt::State;

// FakeAgentScript: reports conversation "c1" and a finished turn as the agents' hooks would, then
// appends every byte typed into its terminal to the file named by its second argument.
constexpr std::string_view fakeAgentScript = R"(#!/bin/sh
folder="$1"
printf '"c1"' > "$folder/conversation.json.new" && mv "$folder/conversation.json.new" "$folder/conversation.json"
stty -icanon -echo
printf '{"event":"stop","conversation":"c1"}' > "$folder/agent-event.json.new"
mv "$folder/agent-event.json.new" "$folder/agent-event.json"
exec cat >> "$2"
)";

// The bytes come back unchanged, control characters and NULs included, as binary mode converts
// nothing. A missing file reads as empty text instead of throwing, so callers can poll a path that
// does not exist yet.
std::string answerFileText(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

void writeFakeAgentScript(const fs::path& file, std::string_view text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before its mode is changed and before anything runs it.
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all);
}

// Drives the operation, moving the clock whenever the next timer is one of the input's waits.
template <typename T>
T driveAnswerTyping(TerminalSessionsTestAccess& access, std::future<T> result) {
    // Other timers, such as the time limit of a tmux command, are left alone: moving the clock for
    // them would make a command fail while the real tmux is still working on its answer.
    access.driveUntil([&] {
        // Both values are read before the loop, so one pass compares a single pending deadline
        // with each of the two waits. With the clock at 10 s and a wait of 200 ms, only a timer
        // due at exactly 10.2 s moves it.
        const auto next = access.test.clock().nextTimer();
        const auto now = access.test.clock().monotonicNow();
        for (std::chrono::nanoseconds wait :
             {std::chrono::nanoseconds(TerminalSessions::submitDelay),
              std::chrono::nanoseconds(TerminalSessions::agentInterruptFollowUpDelay)})
            if (next && *next == now + wait) access.test.advance(wait);
        // A zero wait only asks whether the result is there. Blocking here would stop the loop
        // that has to keep moving the clock for the operation.
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // If the operation ended in an exception, get() throws it here, into the test that started it.
    return result.get();
}

struct AgentAnswers : ::testing::Test {
    TerminalSessionsTestAccess access;
    std::string id;
    fs::path folder;
    // The initializer reads access.folder, so access has to stay declared above this member.
    fs::path typed = access.folder / "typed";

    AgentAnswers() {
        access.enable();
        TerminalSession session = TerminalSessionsTestAccess::sessionRecord();
        session.provider = TerminalProvider::codex;
        id = session.id;
        folder = access.sessionFolder(id);
        const fs::path script = access.folder / "fake-agent";
        writeFakeAgentScript(script, fakeAgentScript);
        std::ofstream(typed).close();
        // Each step replaces the process before it: the pane's shell becomes the script, and the
        // script ends by becoming cat. The pane therefore keeps one process id throughout. The
        // paths are joined without quotes, so they must not contain blanks.
        access.registerWithTmux(session, "exec /bin/sh " + script.string() + " " + folder.string() +
                                             " " + typed.string());
        // The script renames the event file into place last, after conversation.json and after
        // stty. Once it exists, both files are complete and the terminal neither echoes nor holds
        // back input until a line ends, so what is typed from here on reaches the file byte by
        // byte.
        access.driveUntil([&] { return fs::exists(folder / "agent-event.json"); });
    }

    // The runtime is looked up on each call and dereferenced unchecked, so the session must still
    // be registered with the service.
    TerminalSessions::Runtime& runtime() { return *access.runtime(id); }
    // The name is built from the digest of the response id, not from the id itself, so it has a
    // fixed length and needs no escaping. For an empty response id it would be
    // agent-reply-E3B0C442-98FC-1C14-9AFB-F4C8996FB924.json.
    fs::path handoff(const std::string& responseID) const {
        return folder / ("agent-reply-" +
                         TerminalSessionsTestAccess::interactionRequestID(responseID) + ".json");
    }
    // This changes the event file alone. The runtime's lastAgentEvent stays as it was, which lets
    // a test make the two disagree; agentTurnEnds reports an event through the service instead.
    void agentEvent(const std::string& event, const std::string& conversation) {
        TerminalFiles::write(
            std::map<std::string, std::string>{{"event", event}, {"conversation", conversation}},
            folder / "agent-event.json");
    }

    template <typename T>
    T driveTyping(std::future<T> result) {
        return driveAnswerTyping(access, std::move(result));
    }
    // The delivery is started but not driven, so a test can arrange something while it is still
    // under way. Whoever takes the future has to pass it to driveTyping, or its waits stay
    // pending.
    std::future<std::optional<TerminalReceipt>> startDelivery(
        const std::string& responseID, const std::string& text,
        const std::string& conversation = "c1", const std::string& owner = "owner-a") {
        return access.spawn(
            access.service->deliverInteraction(id, owner, conversation, responseID, text));
    }
    std::optional<TerminalReceipt> deliver(const std::string& responseID, const std::string& text,
                                           const std::string& conversation = "c1") {
        return driveTyping(startDelivery(responseID, text, conversation));
    }
    // The default request id is drawn anew at every call, so two prompts with equal text still
    // count as two requests.
    Outcome typePrompt(const std::string& text,
                       const std::string& requestID = Uuid::random().text(),
                       const std::string& owner = "owner-a") {
        return driveTyping(access.spawn(access.service->typePrompt(id, owner, text, requestID)));
    }
    // The agent's hook at the end of a turn ("stop", or "failure" for one that ended in an
    // error) after a typed prompt: it can be answered again.
    void agentTurnEnds(const std::string& event = "stop") {
        std::future<void> noted = access.spawn(access.service->noteAgentEvent(id, event));
        // The clock stays still here: noting an event has to finish without waiting for a timer.
        access.driveUntil(
            [&] { return noted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        noted.get();
    }
    // The whole file is compared, so a missing, repeated or additional byte keeps it unequal. It
    // returns at the first match, though, and would miss text arriving later; that is why tests
    // type a further prompt when they need to show that nothing came before it.
    void waitTyped(const std::string& expected) {
        access.driveUntil([&] { return answerFileText(typed) == expected; });
    }
};

TEST(InteractionRequestID, IsTheUpperCaseDigestPrefixAndPassesAsACanonicalID) {
    // SHA-256 of no bytes begins e3b0c442 98fc 1c14 9afb f4c8996fb924: version digit 1, not 4.
    const std::string empty = TerminalSessionsTestAccess::interactionRequestID("");
    EXPECT_EQ(empty, "E3B0C442-98FC-1C14-9AFB-F4C8996FB924");
    EXPECT_TRUE(TerminalSession::validID(empty));  // no version bits are asked of a canonical id
    // The id has to depend on the response id alone, because a repeated delivery finds the handoff
    // of the first one by computing the same file name again.
    EXPECT_EQ(TerminalSessionsTestAccess::interactionRequestID("response-1"),
              TerminalSessionsTestAccess::interactionRequestID("response-1"));
    EXPECT_NE(TerminalSessionsTestAccess::interactionRequestID("response-1"),
              TerminalSessionsTestAccess::interactionRequestID("response-2"));
}

TEST_F(AgentAnswers, AnAnswerIsTypedOnceAndARepeatReturnsItsHandoffUntyped) {
    const std::optional<TerminalReceipt> receipt = deliver("response-1", "yes please");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->id, TerminalSessionsTestAccess::interactionRequestID("response-1"));
    EXPECT_EQ(receipt->state, State::delivered);
    // The caller's receipt and the stored one must agree in every field, since a repeat is
    // answered from the file.
    EXPECT_EQ(TerminalFiles::read<TerminalReceipt>(handoff("response-1"), 4096), *receipt);
    EXPECT_EQ(runtime().session.controller, "phone");
    // The newline is the submit, which is sent after the text and a delay of its own. Text without
    // it would have been typed but not handed to the agent.
    waitTyped("yes please\n");

    EXPECT_EQ(deliver("response-1", "yes please"), receipt);
    // A prompt typed afterwards arrives right behind the first answer: the repeat typed nothing.
    EXPECT_EQ(typePrompt("after"), Outcome::delivered);
    waitTyped("yes please\nafter\n");

    // Acknowledged, the handoff goes; a session id in another spelling removes nothing.
    std::string lowerCase = id;
    // Hexadecimal letters change and digits and dashes do not, so the result names the same UUID
    // but is no longer the canonical spelling that the session is registered under.
    std::transform(lowerCase.begin(), lowerCase.end(), lowerCase.begin(), ::tolower);
    access.drive(access.service->acknowledgeInteractionHandoff(lowerCase, "response-1"));
    EXPECT_TRUE(fs::exists(handoff("response-1")));
    access.drive(access.service->acknowledgeInteractionHandoff(id, "response-1"));
    EXPECT_FALSE(fs::exists(handoff("response-1")));
}

TEST_F(AgentAnswers, ATurnThatEndedInAnErrorIsAnsweredOnceAsAStoppedOneIs) {
    // The failure is reported through the service. In the table of refused cases further down, the
    // same event is only written to the file while the runtime still says "working", and there the
    // answer is refused.
    agentTurnEnds("failure");
    const std::optional<TerminalReceipt> receipt = deliver("response-1", "yes please");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->state, State::delivered);
    EXPECT_EQ(TerminalFiles::read<TerminalReceipt>(handoff("response-1"), 4096), *receipt);
    waitTyped("yes please\n");

    // The turn the answer started fails too: the answer is not typed again, a new one is.
    agentTurnEnds("failure");
    // The repeat comes after the turn has ended, when a new answer would be accepted. The agent
    // being busy thus cannot be the reason why nothing is typed, and response-2 confirms it by
    // going through in the same state.
    EXPECT_EQ(deliver("response-1", "yes please"), receipt);
    const std::optional<TerminalReceipt> next = deliver("response-2", "second");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->state, State::delivered);
    waitTyped("yes please\nsecond\n");
}

TEST_F(AgentAnswers, AHandoffLeftByAnEarlierCallIsAnsweredWithoutTyping) {
    // The test writes what a call leaves behind when it stops between its provisional handoff and
    // the confirmed receipt. Whether the text reached the agent is then not known, so it must not
    // be typed on a guess.
    TerminalFiles::write(
        TerminalReceipt{TerminalSessionsTestAccess::interactionRequestID("response-1"),
                        State::unknown, std::string(TerminalSessions::unconfirmedHandoff)},
        handoff("response-1"));
    const std::optional<TerminalReceipt> stored = deliver("response-1", "yes");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, State::unknown);
    EXPECT_EQ(stored->detail, TerminalSessions::unconfirmedHandoff);

    // One that cannot be decoded still stops the answer, with an unknown receipt and no detail.
    TerminalFiles::writeData(asBytes(std::string_view("{")), handoff("response-2"));
    const std::optional<TerminalReceipt> damaged = deliver("response-2", "yes");
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->state, State::unknown);
    EXPECT_EQ(damaged->detail, std::nullopt);

    // The prompt serves as a probe: if either answer had been typed, its text would stand in front
    // of "after" in the file.
    EXPECT_EQ(typePrompt("after"), Outcome::delivered);
    waitTyped("after\n");
}

TEST_F(AgentAnswers, AnInputThatFailsLeavesTheProvisionalHandoffForTheNextCall) {
    ASSERT_EQ(typePrompt("first"), Outcome::delivered);  // the runtime now holds a lease
    agentTurnEnds();
    // A full input history makes the input command fail after the provisional handoff.
    for (std::size_t index = 0; runtime().receipts.size() < TerminalSessions::maximumStoredReceipts;
         ++index)
        runtime().receipts["filler-" + std::to_string(index)] = StoredReceipt{};
    // The first call writes its provisional handoff, then fails at the full history and returns
    // nothing. The second finds that handoff and returns it, which is how the caller learns that
    // the outcome is unknown.
    EXPECT_EQ(deliver("response-1", "lost"), std::nullopt);
    const std::optional<TerminalReceipt> left = deliver("response-1", "lost");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->state, State::unknown);
    EXPECT_EQ(left->detail, TerminalSessions::unconfirmedHandoff);
    // With the history emptied, typing would succeed again. The unchanged receipt therefore comes
    // from the handoff and not from the limit.
    runtime().receipts.clear();
    EXPECT_EQ(deliver("response-1", "lost"), left);  // never typed a second time
    EXPECT_EQ(typePrompt("after"), Outcome::delivered);
    waitTyped("first\nafter\n");
}

TEST_F(AgentAnswers, AnOverlappingDeliveryOfTheSameResponseReturnsNothing) {
    // The stopped server holds the first delivery at its question whether the pane is dead.
    const std::string server = access.serverOf(0).run({"display-message", "-p", "#{pid}"}).output;
    const pid_t serverPID = std::stoi(server);
    ASSERT_EQ(::kill(serverPID, SIGSTOP), 0);
    // A failed ASSERT leaves the test early, and a server that is still stopped would then answer
    // no command during the cleanup. The second SIGCONT on the normal path does nothing to a
    // running process.
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resume{serverPID};
    std::future<std::optional<TerminalReceipt>> first = startDelivery("response-1", "one answer");
    const std::string requestID = TerminalSessionsTestAccess::interactionRequestID("response-1");
    // The second delivery may start only once the service has noted the first one as under way;
    // otherwise the two could change places.
    access.driveUntil([&] { return access.deliveringInteraction(requestID); });

    // This returns while the server is still stopped, so the overlap is refused without an answer
    // from tmux. No handoff exists yet either, so the refusal rests on the service's note of the
    // running delivery.
    EXPECT_EQ(deliver("response-1", "one answer"), std::nullopt);
    EXPECT_FALSE(fs::exists(handoff("response-1")));
    ::kill(serverPID, SIGCONT);
    const std::optional<TerminalReceipt> receipt = driveTyping(std::move(first));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->state, State::delivered);
    waitTyped("one answer\n");
    // The note has to go when the delivery ends, or later calls with this response would be turned
    // away instead of getting their receipt.
    EXPECT_FALSE(access.deliveringInteraction(requestID));
}

TEST_F(AgentAnswers, AnotherConversationEventOrControllerTypesNothingAndWritesNoFile) {
    // Each case departs from a state in which the answer would be typed. The conversation is the
    // one asked for in the call and stays "c1" unless a case names another.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string conversation = "c1";
    };
    const std::vector<Case> cases{
        {"another conversation in the event", [&] { agentEvent("stop", "c2"); }},
        {"another conversation asked for", [] {}, "c2"},
        {"a turn still running", [&] { agentEvent("working", "c1"); }},
        {"a question to the agent's user", [&] { agentEvent("attention", "c1"); }},
        {"the agent's program ended", [&] { agentEvent("process_failure", "c1"); }},
        {"a turn that failed, last seen running",
         [&] {
             // A failure normally permits an answer, but the runtime has not seen it yet. The file
             // and the last event must agree before a turn counts as ended.
             agentEvent("failure", "c1");
             runtime().lastAgentEvent = "working";
         }},
        {"a last event that differs from the file's",
         [&] { runtime().lastAgentEvent = "working"; }},
        {"no event file", [&] { fs::remove(folder / "agent-event.json"); }},
        {"another saved conversation",
         [&] { TerminalFiles::write(std::string("c2"), folder / "conversation.json"); }},
        {"a lease without a controller", [&] { runtime().lease = Uuid::random().text(); }},
        {"the Mac in control",
         [&] {
             runtime().lease = Uuid::random().text();
             runtime().session.controller = "mac";
         }},
        {"another operation on the session", [&] { access.takeSlot(id); }},
    };
    int response = 0;
    for (const Case& current : cases) {
        SCOPED_TRACE(current.name);
        // Every round starts again from the accepted state: a finished turn, the saved
        // conversation, no last event, no lease or controller and a free slot. Without this, a
        // refusal could come from what an earlier case left behind.
        agentEvent("stop", "c1");
        TerminalFiles::write(std::string("c1"), folder / "conversation.json");
        runtime().lastAgentEvent.reset();
        runtime().lease.reset();
        runtime().session.controller.reset();
        access.releaseSlot(id);
        current.arrange();
        // A new response id for each round keeps a handoff from one case from answering the next.
        const std::string responseID = "response-" + std::to_string(++response);
        EXPECT_EQ(deliver(responseID, "no", current.conversation), std::nullopt);
        EXPECT_FALSE(fs::exists(handoff(responseID)));
    }
    // The last case leaves the session's slot taken. It is given back so that the probe prompt can
    // be typed and show that none of the refused answers reached the pane.
    access.releaseSlot(id);
    runtime().lease.reset();
    EXPECT_EQ(typePrompt("after"), Outcome::delivered);
    waitTyped("after\n");

    // Another owner, and terminals off, are refused before anything is looked at.
    agentEvent("stop", "c1");
    EXPECT_EQ(driveTyping(startDelivery("response-x", "no", "c1", "owner-b")), std::nullopt);
    // Switching terminals off comes last because it affects every call that follows.
    access.drive(access.service->setEnabled(false));
    EXPECT_EQ(deliver("response-y", "no"), std::nullopt);
    EXPECT_EQ(typePrompt("no"), Outcome::unavailable);
}

TEST_F(AgentAnswers, ADeadPaneTypesNothing) {
    testing::TmuxServer& server = access.serverOf(0);
    const std::string name = runtime().session.tmuxName();
    // Without this option tmux would close the pane together with its process, and there would be
    // no dead pane left to ask about.
    server.run({"set-option", "-t", name, "remain-on-exit", "on"});
    const pid_t agent = std::stoi(server.run({"display-message", "-p", "#{pane_pid}"}).output);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    // The kill returns before tmux has noticed the death. Delivering before the pane is marked
    // dead would test a different path.
    access.driveUntil([&] {
        return server.run({"display-message", "-p", "#{pane_dead}"}).output == "1\n";
    });
    EXPECT_EQ(deliver("response-1", "no one reads this"), std::nullopt);
    EXPECT_FALSE(fs::exists(handoff("response-1")));
}

TEST_F(AgentAnswers, AnAnswerOf1048544BytesPassesAndOneMoreByteDoesNot) {
    // The limit is 32 bytes short of a mebibyte: 1,048,576 - 32 = 1,048,544.
    const std::string largest(TerminalSessions::maximumPromptBytes, 'a');
    EXPECT_EQ(largest.size(), 1'048'544u);
    // At 1,048,545 bytes the answer is turned away before a handoff is written. That tells this
    // refusal apart from the rejected receipt that the largest permitted answer gets below.
    EXPECT_EQ(deliver("response-too-long", largest + "a"), std::nullopt);
    EXPECT_FALSE(fs::exists(handoff("response-too-long")));
    EXPECT_EQ(typePrompt(largest + "a"), Outcome::unavailable);

    // Typing a mebibyte key by key takes tmux long: control moves elsewhere in tmux, so what
    // passes the limit is refused at its first chunk, typing nothing.
    ASSERT_EQ(typePrompt("first"), Outcome::delivered);
    agentTurnEnds();
    access.serverOf(0).run(
        {"set-option", "-t", runtime().session.tmuxName(), "@corvane-controller", "someone-else"});
    const std::optional<TerminalReceipt> receipt = deliver("response-largest", largest);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->state, State::rejected);
    EXPECT_EQ(TerminalFiles::read<TerminalReceipt>(handoff("response-largest"), 4096), *receipt);
    // A prompt over the limit is "unavailable", so "unconfirmed" shows that this one passed the
    // size check and failed only at the input.
    EXPECT_EQ(typePrompt(largest), Outcome::unconfirmed);
    waitTyped("first\n");
}

TEST_F(AgentAnswers, APromptWaitsForNoTurnButStopsForAQuestionOrARefusedRequest) {
    // In this state an answer is refused, as the table above shows. A prompt may be typed into a
    // running turn, so the two operations differ here on purpose.
    agentEvent("working", "c1");
    EXPECT_EQ(typePrompt("first"), Outcome::delivered);
    waitTyped("first\n");

    // The test last wrote "working" to the file, so the question can be known only from the
    // runtime: its last event takes precedence over the file.
    runtime().lastAgentEvent = "attention";
    EXPECT_EQ(typePrompt("held"), Outcome::needsUser);
    runtime().lastAgentEvent.reset();
    agentEvent("attention", "c1");  // without a last event, the file's event decides
    EXPECT_EQ(typePrompt("held"), Outcome::needsUser);
    // The question is withdrawn first, so the refusals below come from the request id or the owner
    // and not from a waiting question.
    agentEvent("stop", "c1");

    std::string lowerCase = Uuid::random().text();
    std::transform(lowerCase.begin(), lowerCase.end(), lowerCase.begin(), ::tolower);
    EXPECT_EQ(typePrompt("refused", lowerCase), Outcome::unavailable);
    EXPECT_EQ(typePrompt("refused", "not-a-uuid"), Outcome::unavailable);
    EXPECT_EQ(typePrompt("refused", Uuid::random().text(), "owner-b"), Outcome::unavailable);
    // Revoking follows the other refusals because from here on the owner is turned away whatever
    // the request looks like.
    access.revoke("owner-a");
    EXPECT_EQ(typePrompt("refused"), Outcome::unavailable);
    EXPECT_FALSE(access.drive(access.service->interruptAgent(id, "owner-a")));
    EXPECT_EQ(answerFileText(typed), "first\n");
}

TEST_F(AgentAnswers, AnAttachThatGivesNoLeaseMeansTheMacControls) {
    process::SpawnOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    const std::string socket = access.serverOf(0).socket();
    // A plain tmux attach needs a terminal, and a test run may have none. script supplies a
    // pseudo-terminal for it, and the transcript it would keep goes to /dev/null.
    process::Child window =
        process::Child::spawn({"/usr/bin/script", "-qfc",
                               std::string(testing::tmuxProgram) + " -S " + socket + " attach -t " +
                                   runtime().session.tmuxName(),
                               "/dev/null"},
                              options);
    // The service's own clients run in control mode and are listed as 1, so a 0 anywhere in the
    // list is the attached window. Prompting before it appears would find nobody else in control.
    access.driveUntil([&] {
        return access.serverOf(0)
                   .run({"list-clients", "-F", "#{client_control_mode}"})
                   .output.find('0') != std::string::npos;
    });
    EXPECT_EQ(typePrompt("held"), Outcome::hostControls);
    // The refused prompt also records whom it found in control, and the answer and the interrupt
    // below are refused as well.
    EXPECT_EQ(runtime().session.controller, "mac");
    EXPECT_EQ(deliver("response-1", "held"), std::nullopt);
    EXPECT_FALSE(fs::exists(handoff("response-1")));
    EXPECT_FALSE(access.drive(access.service->interruptAgent(id, "owner-a")));
}

TEST_F(AgentAnswers, AnInterruptOfAWorkingAgentSendsEscapeAndIsConfirmed) {
    runtime().lastAgentEvent = "working";
    // The interrupt has a follow-up after agentInterruptFollowUpDelay, so it needs driveTyping to
    // move the clock. The refused interrupts elsewhere return before any timer and use plain
    // drive.
    EXPECT_TRUE(driveTyping(access.spawn(access.service->interruptAgent(id, "owner-a"))));
    // Escape, then a space and a delete that clear what the escape may leave behind.
    waitTyped("\x1b \x7f");
}

// An agent session the service created, so that a restore re-attaches it: its shell becomes the
// fake agent.
struct RestoredAgentAnswers : ::testing::Test {
    TerminalSessionsTestAccess access;
    std::string id = Uuid::random().text();
    fs::path folder = access.sessionFolder(id);
    fs::path typed = access.folder / "typed";
    std::string socket;

    RestoredAgentAnswers() {
        access.turnOnAndRestore();
        // The session is created as a shell so that no real agent program is needed; its record is
        // turned into an agent's once the script runs.
        TerminalCommand create(TerminalCommand::Action::create);
        create.provider = TerminalProvider::shell;
        create.size = TerminalSize{80, 24};
        create.directory = "/";
        access.create(std::move(create), "owner-a", id);
        // The path is worked out from the session id and the root folder, which lets the test talk
        // to a server that the service started by itself.
        socket = TerminalFiles::tmuxSocketPath(id, access.folder / "Terminals");
        const fs::path script = access.folder / "fake-agent";
        writeFakeAgentScript(script, fakeAgentScript);
        std::ofstream(typed).close();
        // The command is typed at the shell's prompt and uses exec, so the pane keeps its process
        // and the script reads the terminal directly.
        askTmux({"send-keys", "-t", runtime().session.tmuxName(),
                 "exec /bin/sh " + script.string() + " " + folder.string() + " " + typed.string(),
                 "Enter"});
        access.driveUntil([&] { return fs::exists(folder / "agent-event.json"); });
        runtime().session.provider = TerminalProvider::codex;
        // A restore reads the record from disk. Without this write the session would come back as
        // a shell, although the runtime in memory already says codex.
        access.persist(runtime());
    }
    // Shutting the service down leaves the tmux server running, as the restore below relies on, so
    // the server has to be ended here. This body runs before the members are destroyed, while the
    // socket's folder still exists.
    ~RestoredAgentAnswers() override { askTmux({"kill-server"}); }

    // The command goes to the server directly, past the service, and its output and exit status
    // are ignored, so a server that is already gone does not disturb the cleanup.
    void askTmux(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {testing::tmuxProgram, "-S", socket});
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        process::run(arguments, options);
    }
    TerminalSessions::Runtime& runtime() { return *access.runtime(id); }
    std::optional<TerminalReceipt> deliver(const std::string& responseID, const std::string& text) {
        return driveAnswerTyping(access, access.spawn(access.service->deliverInteraction(
                                             id, "owner-a", "c1", responseID, text)));
    }
    void waitTyped(const std::string& expected) {
        access.driveUntil([&] { return answerFileText(typed) == expected; });
    }
};

TEST_F(RestoredAgentAnswers, ARepeatAfterARestoreReturnsTheHandoffUntyped) {
    const std::optional<TerminalReceipt> receipt = deliver("response-1", "yes please");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->state, State::delivered);
    waitTyped("yes please\n");

    // After this only the files and the tmux server carry the session over, so the repeat has to
    // be recognised from its stored handoff.
    access.drive(access.service->shutdown());
    access.turnOnAndRestore();
    // runtime() dereferences the pointer without a check, so a failed restore has to end the test
    // here.
    ASSERT_NE(access.runtime(id), nullptr);
    ASSERT_EQ(runtime().session.state, TerminalSession::State::running);
    EXPECT_FALSE(runtime().fromEarlierHelper);

    EXPECT_EQ(deliver("response-1", "yes please"), receipt);
    // A prompt typed afterwards arrives right behind the first answer: the repeat typed nothing.
    EXPECT_EQ(driveAnswerTyping(access, access.spawn(access.service->typePrompt(
                                            id, "owner-a", "after", Uuid::random().text()))),
              Outcome::delivered);
    waitTyped("yes please\nafter\n");
}

// How many of this process's descriptors are open on the file `descriptor` is open on, whether
// or not it still has a name.
std::size_t descriptorsOnFileOf(int descriptor) {
    struct stat file {};
    if (::fstat(descriptor, &file) != 0) return 0;
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat other {};
        if (::stat(entry.path().c_str(), &other) == 0 && other.st_dev == file.st_dev &&
            other.st_ino == file.st_ino)
            ++count;
    }
    return count;
}

// The conversation with which a running agent can be resumed.
struct ResumableConversation : ::testing::Test {
    // Owned apart, so that a test can let the service and its clock go while it runs.
    std::unique_ptr<TerminalSessionsTestAccess> owned =
        std::make_unique<TerminalSessionsTestAccess>();
    TerminalSessionsTestAccess& access = *owned;

    static TerminalSession agentRecord(std::optional<std::string> conversation = "conv-1") {
        TerminalSession session = TerminalSessionsTestAccess::sessionRecord();
        session.provider = TerminalProvider::claude;
        session.conversationID = std::move(conversation);
        return session;
    }
    // A running fake Claude whose command line carries `arguments`.
    std::string startFakeClaude(const TerminalSession& session, const std::string& arguments) {
        const fs::path script = access.folder / "fake-claude";
        writeFakeAgentScript(script, "#!/bin/sh\nread -r line\n");
        access.registerWithTmux(session, "exec /bin/sh " + script.string() + " " + arguments);
        // Until the pane's process runs the script itself, its command line is tmux's own or the
        // shell's that holds the exec line, and while it execs the script it is empty for a moment.
        // The script's own arguments are NUL-separated: "/bin/sh", then the script.
        testing::TmuxServer& server = *access.servers.back();
        const std::string running = std::string("/bin/sh") + '\0' + script.string() + '\0';
        access.driveUntil([&] {
            const std::string pid = server.run({"display-message", "-p", "#{pane_pid}"}).output;
            return answerFileText("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline")
                .starts_with(running);
        });
        return session.id;
    }
    // The session's bindings lock, held by the test from a descriptor of its own; none when it
    // cannot be taken.
    files::FileDescriptor heldBindingsLock(const TerminalSession& session) {
        const fs::path history = access.sessionFolder(session.id) / "history";
        TerminalFiles::directory(history);
        files::FileDescriptor lock(
            ::open((history / "bindings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (lock && ::flock(lock.get(), LOCK_EX) != 0) return files::FileDescriptor();
        return lock;
    }
    std::string resumable(const std::string& id) {
        std::future<std::string> result = access.resumableConversation(id);
        return testing::driveUntilReady(access.test, result);
    }
    std::string failure(const std::string& id) {
        try {
            resumable(id);
        } catch (const TerminalFailure& error) {
            return error.errorDescription();
        }
        return "no failure";
    }
};

TEST_F(ResumableConversation, TheSavedConversationAnswersAndOtherwiseTheRecordMustBeUsable) {
    TerminalSession saved = agentRecord();
    access.addRuntime(saved);
    TerminalFiles::write(std::string("conv-9"),
                         access.sessionFolder(saved.id) / "conversation.json");
    // The record says conv-1 and the file conv-9, so the file takes precedence. No tmux server
    // runs for this session: a saved conversation is returned without asking a pane.
    EXPECT_EQ(resumable(saved.id), "conv-9");
    // Nothing is recorded when the answer comes from the file; a binding is written when the
    // pane's command line has confirmed the conversation.
    EXPECT_FALSE(fs::exists(access.sessionFolder(saved.id) / "history"));

    TerminalSession shell = TerminalSessionsTestAccess::sessionRecord();
    TerminalSession exited = agentRecord();
    exited.state = TerminalSession::State::exited;
    TerminalSession unreported = agentRecord(std::nullopt);
    // The blank makes this id unusable, and it is treated as if no conversation had been reported.
    TerminalSession malformed = agentRecord("conv 1");
    const std::string notReported(TerminalSessions::conversationNotReported);
    for (const auto& [session, expected] :
         {std::pair{shell, TerminalFailure::invalid().errorDescription()},
          std::pair{exited, TerminalFailure::invalid().errorDescription()},
          std::pair{unreported, notReported}, std::pair{malformed, notReported}}) {
        access.addRuntime(session);
        EXPECT_EQ(failure(session.id), expected);
    }
}

TEST_F(ResumableConversation, TheConversationOnThePanesCommandLineIsRecordedAsABinding) {
    const TerminalSession session = agentRecord();
    // The pane's shell strips the quotes, so the process has conv-1 as a word of its own, followed
    // by the prompt as one word with blanks in it.
    startFakeClaude(session, "--resume \"conv-1\" 'a quoted prompt'");
    EXPECT_EQ(resumable(session.id), "conv-1");
    const auto bindings = TerminalConversationBindings::read(access.sessionFolder(session.id), {});
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].conversation, "conv-1");
    EXPECT_EQ(bindings[0].provider, TerminalProvider::claude);
    EXPECT_EQ(bindings[0].epoch, session.epoch);
    // The confirmed conversation is saved as well, so a later request can be answered from the
    // file without the pane.
    EXPECT_EQ(TerminalFiles::read<std::string>(
                  access.sessionFolder(session.id) / "conversation.json", 4096),
              "conv-1");
}

TEST_F(ResumableConversation, APaneWithoutTheConversationDoesNotConfirmIt) {
    const TerminalSession session = agentRecord();
    // Both words begin with conv-1, so a search for the bare text would succeed. Only a complete
    // word may confirm the conversation.
    startFakeClaude(session, "--resume conv-10 conv-1x");
    EXPECT_EQ(failure(session.id), TerminalSessions::conversationNotConfirmed);
    EXPECT_FALSE(fs::exists(access.sessionFolder(session.id) / "history" / "bindings.jsonl"));
}

TEST_F(ResumableConversation, AHeldBindingsLockFailsInTimeWithoutHoldingTheActor) {
    const TerminalSession session = agentRecord();
    startFakeClaude(session, "--resume conv-1");
    const files::FileDescriptor lock = heldBindingsLock(session);
    ASSERT_TRUE(lock);

    std::future<std::string> result = access.resumableConversation(session.id);
    access.test.runReady();  // asks tmux for the pane's process
    // tmux answers in order: once a later command is answered, the pane's process is known and no
    // command is left whose time limit the clock could run out.
    std::string later = "display-message -p later";
    access.drive(access.runtime(session.id)->client->command(std::move(later)));
    EXPECT_EQ(access.drive(access.service->sessionCounts()).running, 1);
    access.driveUntil([&] {
        access.test.advance(std::chrono::seconds(1));
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    try {
        result.get();
        ADD_FAILURE() << "the binding was recorded while another held its lock";
    } catch (const TerminalFailure& error) {
        EXPECT_EQ(error.kind(), TerminalFailure::Kind::storage);
    }
}

// A service that goes while its work on a pool waits for a held bindings lock takes that work with
// it: the wait ends at once, before the service and the clock it waited on are gone, and the
// lock's descriptor is closed.
TEST_F(ResumableConversation, AServiceThatGoesEndsItsWaitForAHeldBindingsLockFirst) {
    const TerminalSession session = agentRecord();
    startFakeClaude(session, "--resume conv-1");
    const files::FileDescriptor lock = heldBindingsLock(session);
    ASSERT_TRUE(lock);

    struct Case {
        const char* name;
        std::function<void()> start;
    };
    std::future<std::string> recorded;
    std::future<std::vector<TerminalConversationBindings::Binding>> read;
    const std::vector<Case> cases{
        {"a binding being recorded", [&] { recorded = access.resumableConversation(session.id); }},
        {"the bindings being read", [&] { read = access.readBindings(session.id); }},
    };
    std::size_t open = 1;  // the test's own
    for (const Case& current : cases) {
        SCOPED_TRACE(current.name);
        current.start();
        ++open;
        access.driveUntil([&] { return descriptorsOnFileOf(lock.get()) == open; });
    }
    owned.reset();
    EXPECT_EQ(descriptorsOnFileOf(lock.get()), 1u);
}

}  // namespace
}  // namespace corvane::terminal
