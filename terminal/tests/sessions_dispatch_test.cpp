// The devices' requests through `handle`: the shared checks, the small actions, attach and
// release against real tmux servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/uuid.hpp"
#include "sessions_fixture.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using Action = TerminalCommand::Action;

TerminalCommand commandFor(Action action, const std::optional<std::string>& id = std::nullopt) {
    return TerminalCommand(action, id);
}

// Compares the sentence the device gets, so two kinds of failure with the same sentence would not
// be told apart here.
void expectRefused(const TerminalReply& reply, const TerminalFailure& failure) {
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.error, failure.errorDescription());
}

// Terminals are switched on in the constructor, because until then each request is answered as
// unavailable, which the first test shows with a service of its own.
struct Dispatch : ::testing::Test {
    TerminalSessionsTestAccess access;
    Dispatch() { access.enable(); }

    // A terminal whose journal took 4,000 coloured lines, so its checkpoint takes several reads.
    TerminalSessionsTestAccess::Runtime& terminalWithLongScrollback() {
        TerminalSessionsTestAccess::Runtime& runtime =
            access.addRuntime(TerminalSessionsTestAccess::sessionRecord());
        std::string screen;
        for (int line = 0; line < 4000; ++line)
            screen +=
                "\x1b[3" + std::to_string(line % 8) + "mline " + std::to_string(line) + "\r\n";
        TerminalEvent output;
        output.kind = TerminalEvent::Kind::output;
        // The session's position is raised first and then given to the event, so that session and
        // journal agree on the latest position; the checkpoint tests compare the two.
        output.position = ++runtime.session.position;
        output.data = Bytes(screen.begin(), screen.end());
        runtime.journal->append(output);
        return runtime;
    }
};

// Walks through the enum's own list of cases, so an action added there is covered too. The session
// exists, which means the refusal comes from the switch and not from a failed lookup.
TEST_F(Dispatch, EveryActionIsUnavailableWhileTerminalsAreOff) {
    TerminalSessionsTestAccess off;
    const TerminalSession session =
        off.addRuntime(TerminalSessionsTestAccess::sessionRecord()).session;
    for (Action action : json::allCases<Action>())
        expectRefused(off.handle(commandFor(action, session.id)), TerminalFailure::unavailable());
}

// Follows one owner through revisions. The revocation at 5 outlasts a reconcile at 5, since that
// is not newer, and one at 6 that names just another owner. A reconcile at 6 that lists the owner
// lifts it: the number is held against the revocation's 5, so having been used once before does
// not matter.
TEST_F(Dispatch, AnEmptyOrRevokedOwnerIsForbiddenUntilReconciledByANewerRevision) {
    access.addRuntime(TerminalSessionsTestAccess::sessionRecord("owner-a"));
    expectRefused(access.handle(commandFor(Action::list), ""), TerminalFailure::forbidden());
    access.drive(access.service->revoke("owner-a", 5));
    // None of these actions names a session, so the refusal must come from the shared check of the
    // owner and not from the ownership of a terminal.
    for (Action action : {Action::list, Action::models, Action::directories})
        expectRefused(access.handle(commandFor(action), "owner-a"), TerminalFailure::forbidden());
    EXPECT_TRUE(access.handle(commandFor(Action::list), "owner-b").accepted);

    access.drive(access.service->reconcileAuthorization({"owner-a"}, 5));
    expectRefused(access.handle(commandFor(Action::list)), TerminalFailure::forbidden());
    access.drive(access.service->reconcileAuthorization({"owner-b"}, 6));
    expectRefused(access.handle(commandFor(Action::list)), TerminalFailure::forbidden());
    access.drive(access.service->reconcileAuthorization({"owner-a"}, 6));
    EXPECT_TRUE(access.handle(commandFor(Action::list)).accepted);
    access.drive(access.service->revoke("owner-a", 7));
    // A reset lifts the revocation at 7 without any revision being given.
    access.drive(access.service->resetAuthorization());
    EXPECT_TRUE(access.handle(commandFor(Action::list)).accepted);
}

TEST_F(Dispatch, AListHoldsOnlyTheOwnersSessionsNewestFirst) {
    TerminalReply empty = access.handle(commandFor(Action::list));
    // An owner without terminals gets a list that is present but empty, so a device can tell it
    // from a reply that carries no list.
    ASSERT_TRUE(empty.sessions);
    EXPECT_TRUE(empty.sessions->empty());
    EXPECT_EQ(empty.providers,
              (std::vector<TerminalProvider>{TerminalProvider::codex, TerminalProvider::claude,
                                             TerminalProvider::shell}));
    EXPECT_EQ(empty.followVersion, 8);

    std::vector<std::string> expected;
    // The times are out of order on purpose: 10, 30 and 20 are stored at indices 0, 1 and 2, so
    // newest first must give the indices 1, 2, 0. Neither the order of creation nor its reverse
    // would pass.
    for (double createdAt : {10.0, 30.0, 20.0}) {
        TerminalSession session = TerminalSessionsTestAccess::sessionRecord("owner-a");
        session.createdAt = ReferenceDate{createdAt};
        access.addRuntime(session);
        expected.push_back(session.id);
    }
    // Belongs to another owner and must be missing from the ids compared below.
    access.addRuntime(TerminalSessionsTestAccess::sessionRecord("owner-b"));
    const TerminalReply listed = access.handle(commandFor(Action::list));
    ASSERT_TRUE(listed.sessions);
    std::vector<std::string> ids;
    for (const TerminalSession& session : *listed.sessions) {
        ids.push_back(session.id);
        EXPECT_TRUE(session.activity) << "sessions carry their activity";
    }
    EXPECT_EQ(ids, (std::vector<std::string>{expected[1], expected[2], expected[0]}));
}

TEST_F(Dispatch, SessionIdsMustBeCanonicalAndFollowAndActivityAreRefused) {
    const TerminalSession session =
        access.addRuntime(TerminalSessionsTestAccess::sessionRecord()).session;
    // The canonical form has upper-case letters. The same id in lower case is refused as invalid
    // and not matched to the existing session.
    std::string lower = session.id;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    expectRefused(access.handle(commandFor(Action::read, lower)), TerminalFailure::invalid());
    expectRefused(access.handle(commandFor(Action::read)), TerminalFailure::invalid());
    // Two rounds are needed: if a refusal kept the session's slot, the next request for the same
    // session would meet a taken slot.
    for (int repeat = 0; repeat < 2; ++repeat)  // the slot is free again after each refusal
        for (Action action : {Action::follow, Action::activity})
            expectRefused(access.handle(commandFor(action, session.id)),
                          TerminalFailure::invalid());
    EXPECT_FALSE(access.slotTaken(session.id));
    // A well-formed id that nobody has is answered as not found, while an existing session of
    // another owner is answered as forbidden.
    expectRefused(access.handle(commandFor(Action::read, Uuid::random().text())),
                  TerminalFailure::notFound());
    expectRefused(access.handle(commandFor(Action::read, session.id), "owner-b"),
                  TerminalFailure::forbidden());
    // A refused action leaves the slot free.
    expectRefused(access.handle(commandFor(Action::rename, session.id)),
                  TerminalFailure::invalid());
    EXPECT_FALSE(access.slotTaken(session.id));
}

// A "read" that needs a checkpoint gets the state of the moment it asked, encoded off the
// actor, with the session beside it; its next chunk comes from the same transfer.
TEST_F(Dispatch, AReadOfAnUnknownEpochGetsTheCheckpointOfItsMoment) {
    TerminalSessionsTestAccess::Runtime& runtime = terminalWithLongScrollback();
    // The expected bytes, encoded directly from the emulator before the read; both chunks below
    // are compared with them.
    const Bytes whole = runtime.journal->emulator().checkpoint(TerminalPolicy::historyBytes);
    // The checkpoint must not fit into one read, or there would be no second chunk to ask for.
    ASSERT_GT(whole.size(), static_cast<std::size_t>(TerminalJournal::readBudgetBytes));

    TerminalCommand read = commandFor(Action::read, runtime.session.id);
    // This is not the session's epoch, so the phone's position means nothing here and the reply
    // has to start with a checkpoint.
    read.epoch = "other";
    const TerminalReply first = access.handle(read);
    ASSERT_TRUE(first.accepted) << first.error.value_or("");
    ASSERT_TRUE(first.checkpoint && first.session);
    EXPECT_EQ(first.session->id, runtime.session.id);
    EXPECT_EQ(first.checkpointPosition, runtime.session.position);
    // The size given is that of the whole checkpoint, not of this chunk; from it the phone can
    // tell how much is still to come.
    EXPECT_EQ(first.checkpointBytes, static_cast<std::int64_t>(whole.size()));
    // Compares as many bytes as the chunk holds with the start of the whole.
    EXPECT_TRUE(std::equal(first.checkpoint->begin(), first.checkpoint->end(), whole.begin()));

    // The next request repeats the checkpoint's position and asks from the end of what has
    // arrived: after a first chunk of n bytes the offset is n. The epoch stays "other", as the
    // phone has not finished the checkpoint yet.
    read.position = first.checkpointPosition;
    read.checkpointOffset = static_cast<std::int64_t>(first.checkpoint->size());
    const TerminalReply second = access.handle(read);
    ASSERT_TRUE(second.checkpoint) << second.error.value_or("");
    EXPECT_TRUE(std::equal(second.checkpoint->begin(), second.checkpoint->end(),
                           whole.begin() + *read.checkpointOffset));
}

// A phone that stops reading leaves its transfer behind: a timer drops it when its idle limit
// passes, while nothing else happens in the terminal; each chunk read keeps it that long again.
TEST_F(Dispatch, AReadsTransferIsDroppedWhenItsIdleLimitPassesWithoutActivity) {
    TerminalSessionsTestAccess::Runtime& runtime = terminalWithLongScrollback();

    TerminalCommand read = commandFor(Action::read, runtime.session.id);
    read.epoch = "other";
    const TerminalReply first = access.handle(read);
    ASSERT_TRUE(first.checkpoint) << first.error.value_or("");
    // With more than two budgets of data, the chunk read at the offset of one budget is not the
    // last, so the transfer is still needed after it.
    ASSERT_GT(*first.checkpointBytes, 2 * TerminalJournal::readBudgetBytes);
    read.position = first.checkpointPosition;
    read.checkpointOffset = TerminalJournal::readBudgetBytes;

    constexpr std::chrono::seconds limit = TerminalJournal::transferIdleLimit;
    struct Step {
        std::chrono::seconds wait;
        bool readChunk;  // the phone reads the next chunk after the wait
        std::size_t held;
    };
    // One second before the limit the transfer is held, and the read restarts the wait. After
    // another limit minus one second it is still held, which it would not be without that restart.
    // One more second completes the limit and it is gone; the last step shows that it stays gone.
    for (const Step& step : std::vector<Step>{{limit - std::chrono::seconds(1), true, 1},
                                              {limit - std::chrono::seconds(1), false, 1},
                                              {std::chrono::seconds(1), false, 0},
                                              {limit, false, 0}}) {
        access.test.advance(step.wait);
        // Counted before the read of the same step, so this shows what the timer left and not what
        // the read did.
        EXPECT_EQ(runtime.journal->transferCount(), step.held);
        if (step.readChunk) {
            EXPECT_TRUE(access.handle(read).checkpoint);
        }
    }
    // The phone that comes back starts again from the first chunk.
    expectRefused(access.handle(read), TerminalFailure::stale());
    // Without a position and with offset 0 the request asks for a new checkpoint, which becomes a
    // transfer of its own with a full idle limit.
    read.position.reset();
    read.checkpointOffset = 0;
    EXPECT_TRUE(access.handle(read).checkpoint);
    EXPECT_EQ(runtime.journal->transferCount(), 1u);
    access.test.advance(limit);
    EXPECT_EQ(runtime.journal->transferCount(), 0u);
}

// A phone that has read a transfer to its end needs it no longer: the timer drops it once it is
// unused for the shorter limit, though it was waiting for the longer one when the read began. A
// transfer read part-way stays for the longer limit (the test above).
TEST_F(Dispatch, ATransferReadToItsEndIsDroppedByTheTimerAfterTheShorterLimit) {
    TerminalSessionsTestAccess::Runtime& runtime = terminalWithLongScrollback();
    TerminalCommand read = commandFor(Action::read, runtime.session.id);
    read.epoch = "other";
    TerminalReply reply = access.handle(read);
    ASSERT_TRUE(reply.checkpoint) << reply.error.value_or("");
    const std::int64_t total = *reply.checkpointBytes;
    std::int64_t offset = static_cast<std::int64_t>(reply.checkpoint->size());
    ASSERT_LT(offset, total);
    read.position = reply.checkpointPosition;
    while (offset < total) {
        read.checkpointOffset = offset;
        reply = access.handle(read);
        ASSERT_TRUE(reply.checkpoint) << reply.error.value_or("");
        offset += static_cast<std::int64_t>(reply.checkpoint->size());
    }
    constexpr std::chrono::seconds shorter = TerminalJournal::readTransferIdleLimit;
    static_assert(shorter < TerminalJournal::transferIdleLimit);
    access.test.advance(shorter - std::chrono::seconds(1));
    EXPECT_EQ(runtime.journal->transferCount(), 1u);
    access.test.advance(std::chrono::seconds(1));
    EXPECT_EQ(runtime.journal->transferCount(), 0u);
    EXPECT_EQ(runtime.journal->transferBytes(), 0u);
}

TEST_F(Dispatch, AReceiptOfAnUnknownRequestIsUnconfirmed) {
    TerminalSessionsTestAccess::Runtime& runtime =
        access.addRuntime(TerminalSessionsTestAccess::sessionRecord());
    expectRefused(access.handle(commandFor(Action::receipt, runtime.session.id)),
                  TerminalFailure::invalid());
    TerminalCommand query = commandFor(Action::receipt, runtime.session.id);
    // A request id is free text chosen by the device; unlike a session id it need not have the
    // form of a UUID.
    query.requestID = "any text";
    TerminalReply reply = access.handle(query);
    ASSERT_TRUE(reply.receipt);
    EXPECT_EQ(reply.receipt->id, "any text");
    // An unknown request is still a valid question: the reply holds a receipt in the unknown state
    // under the asked id, with no session beside it.
    EXPECT_EQ(reply.receipt->state, TerminalReceipt::State::unknown);
    EXPECT_EQ(reply.receipt->detail, TerminalSessions::unconfirmedDelivery);
    EXPECT_FALSE(reply.session);

    StoredReceipt stored;
    stored.receipt.id = "any text";
    stored.receipt.state = TerminalReceipt::State::delivered;
    // Put straight into the terminal's map under the request id, which is where the query looks;
    // the same query now returns the stored receipt unchanged.
    runtime.receipts["any text"] = stored;
    EXPECT_EQ(access.handle(query).receipt, stored.receipt);
}

TEST_F(Dispatch, AFolderListingHoldsTheFirst500SubFoldersByPath) {
    const fs::path folder = access.folder / "many";
    // The padding to three digits makes the order by path equal the order by number, so the first
    // 500 of the 600 end at d499.
    for (int index = 0; index < 600; ++index)
        fs::create_directories(folder / fmt::format("d{:03}", index));
    // Both ".hidden" and "a-file" sort before "d000". If either were listed, it would be at the
    // front and push "d499" out of the listing.
    fs::create_directories(folder / ".hidden");
    std::ofstream(folder / "a-file") << "x";
    TerminalCommand command = commandFor(Action::directories);
    command.directory = folder.string();
    const TerminalReply reply = access.handle(command);
    ASSERT_TRUE(reply.directories);
    ASSERT_EQ(reply.directories->size(), 500u);
    EXPECT_EQ(reply.directories->front(), (folder / "d000").string());
    EXPECT_EQ(reply.directories->back(), (folder / "d499").string());

    command.directory = (folder / "a-file").string();
    expectRefused(access.handle(command),
                  TerminalFailure::command((folder / "a-file").string() +
                                           " is not a folder on the computer."));
}

TEST_F(Dispatch, ARequestThatWaitedAndRanTooLongIsLoggedSlow) {
    // Has to exist before the requests are made, so that it catches what they log.
    log::CaptureSink capture;
    const BootTime now = access.test.clock().bootNow();
    // The third argument is the moment the request arrived. The test clock stands still during the
    // call, so the time waited is exactly 149 or 150 ms and the time run is 0. Just the second
    // request is logged: the limit includes 150.
    access.handle(commandFor(Action::list), "owner-a", now - std::chrono::milliseconds(149));
    access.handle(commandFor(Action::list), "owner-a", now - std::chrono::milliseconds(150));
    std::vector<std::string> slow;
    for (const log::Entry& entry : capture.entries())
        if (entry.category == "terminal-timing") slow.push_back(entry.message);
    EXPECT_EQ(
        slow,
        (std::vector<std::string>{"Terminal request slow: action=list waitedMS=150 ranMS=0"}));
}

// The state decides before the age does. The pending receipt is among the oldest and is kept,
// while the delivered and rejected ones are newer than the rest and are dropped.
TEST(AttachReceipts, PendingAndTheNewestUnknownReceiptsAreKept) {
    StoredReceipts receipts;
    auto add = [&](const std::string& id, TerminalReceipt::State state, double at) {
        StoredReceipt stored;
        stored.receipt.id = id;
        stored.receipt.state = state;
        stored.recordedAt = ReferenceDate{at};
        receipts[id] = stored;
    };
    add("pending", TerminalReceipt::State::pending, 0);
    add("delivered", TerminalReceipt::State::delivered, 1000);
    add("rejected", TerminalReceipt::State::rejected, 1000);
    // Each index is also the recording time, so the newest 200 of the 250 are 050 to 249. With the
    // pending one that makes 201.
    for (int index = 0; index < 250; ++index)
        add(fmt::format("unknown-{:03}", index), TerminalReceipt::State::unknown, index);
    const StoredReceipts kept = TerminalSessionsTestAccess::receiptsKeptOnAttach(receipts);
    EXPECT_EQ(kept.size(), 201u);
    EXPECT_TRUE(kept.contains("pending"));
    EXPECT_FALSE(kept.contains("delivered"));
    EXPECT_FALSE(kept.contains("rejected"));
    EXPECT_FALSE(kept.contains("unknown-049"));
    EXPECT_TRUE(kept.contains("unknown-050"));
    EXPECT_TRUE(kept.contains("unknown-249"));
}

// Attach and release against a server created through the service.
struct Control : ::testing::Test {
    TerminalSessionsTestAccess access;
    std::string id = Uuid::random().text();
    std::string socket;

    Control() {
        access.enable();
        TerminalCommand create = commandFor(Action::create, id);
        create.provider = TerminalProvider::shell;
        create.size = TerminalSize{80, 24};
        // The path follows from the id and the root alone, so it is known before the create and
        // the destructor can stop the server even if the create failed halfway.
        socket = TerminalFiles::shortTmuxSocketPath(id, access.service->root());
        const TerminalReply created = access.handle(create);
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor.
        EXPECT_TRUE(created.accepted) << created.error.value_or("");
    }
    // Runs before the members are destroyed, so the server is stopped while its temporary root is
    // still there.
    ~Control() override { askTmux({"kill-server"}); }

    std::string askTmux(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {testing::tmuxProgram, "-S", socket});
        process::RunOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        process::RunResult result = process::run(arguments, options);
        std::string output(result.output.begin(), result.output.end());
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }
    // Needs the terminal to be registered, as `runtime(id)` is dereferenced without a check.
    std::string tmuxName() { return access.runtime(id)->session.tmuxName(); }

    TerminalReply attach(bool takeControl = false) {
        TerminalCommand command = commandFor(Action::attach, id);
        // Left unset unless asked for, so a plain attach sends the request of a device that does
        // not mention control.
        if (takeControl) command.takeControl = true;
        return access.handle(command);
    }
    TerminalReply release(const std::optional<std::string>& lease) {
        TerminalCommand command = commandFor(Action::release, id);
        // Sends the current epoch, so that a stale answer in these tests is due to the lease and
        // not to the epoch.
        command.epoch = access.runtime(id)->session.epoch;
        command.lease = lease;
        return access.handle(command);
    }
};

TEST_F(Control, ARepeatedCreateAnswersWithTheSessionItMade) {
    TerminalCommand again = commandFor(Action::create, id);
    again.provider = TerminalProvider::shell;
    // Differs from the first create on purpose: the reply must show the existing 80x24, so the
    // repeat neither resizes the terminal nor starts another.
    again.size = TerminalSize{100, 30};
    const TerminalReply reply = access.handle(again);
    ASSERT_TRUE(reply.session);
    EXPECT_EQ(reply.session->size, (TerminalSize{80, 24}));
    // The id alone does not open the terminal to others: another owner who repeats the create is
    // refused.
    expectRefused(access.handle(again, "owner-b"), TerminalFailure::forbidden());
    EXPECT_EQ(access.runtimeCount(), 1u);
}

TEST_F(Control, ThePhoneGetsANewLeaseOnEachAttachAndLosesItOnRelease) {
    const TerminalReply first = attach();
    ASSERT_TRUE(first.lease) << first.error.value_or("");
    EXPECT_TRUE(TerminalSession::validID(*first.lease));
    EXPECT_EQ(first.session->controller, "phone");
    // The lease is also kept in a user option of the tmux session, where it can be read from
    // outside the service.
    EXPECT_EQ(askTmux({"show-options", "-v", "-t", tmuxName(), "@corvane-controller"}),
              *first.lease);

    const TerminalReply second = attach();
    ASSERT_TRUE(second.lease);
    // A new attach replaces the lease even though the first was not released, so a release with
    // the old one is stale and leaves the new holder in control.
    EXPECT_NE(*second.lease, *first.lease);
    expectRefused(release(first.lease), TerminalFailure::stale());

    const TerminalReply released = release(second.lease);
    ASSERT_TRUE(released.accepted) << released.error.value_or("");
    EXPECT_FALSE(released.session->controller);
    // The release must also reach the stored record, not just the session in memory.
    EXPECT_EQ(
        TerminalFiles::read<TerminalSession>(access.sessionFolder(id) / "session.json", 1 << 20)
            .controller,
        std::nullopt);
    // A lease works for one release; repeating it is stale because nobody holds control any more.
    expectRefused(release(second.lease), TerminalFailure::stale());
}

TEST_F(Control, AWindowOnTheMacKeepsControlUnlessThePhoneTakesIt) {
    process::SpawnOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    // tmux attaches a normal client only from a terminal, so `script` provides a pseudo-terminal
    // to run it in; its recording goes to /dev/null.
    process::Child window = process::Child::spawn(
        {"/usr/bin/script", "-qfc",
         std::string(testing::tmuxProgram) + " -S " + socket + " attach -t " + tmuxName(),
         "/dev/null"},
        options);
    // Counts the clients that are ordinary windows: the flag is 0 for them and 1 for a client in
    // control mode, so a line like "0:/dev/pts/3" counts and one that starts with "1:" does not.
    auto plainClients = [&] {
        int count = 0;
        std::stringstream lines(
            askTmux({"list-clients", "-F", "#{client_control_mode}:#{client_name}"}));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("0:/dev/pts/")) ++count;
        return count;
    };
    // The window attaches in a process of its own. If the phone asked before it is there, it would
    // find no window and get control at once.
    access.driveUntil([&] { return plainClients() == 1; });

    const TerminalReply kept = attach();
    ASSERT_TRUE(kept.accepted) << kept.error.value_or("");
    // The attach is accepted, but without a lease: the phone can follow the terminal while the
    // window keeps control and stays attached.
    EXPECT_FALSE(kept.lease);
    EXPECT_EQ(kept.session->controller, "mac");
    EXPECT_EQ(plainClients(), 1);

    const TerminalReply taken = attach(true);
    ASSERT_TRUE(taken.lease) << taken.error.value_or("");
    EXPECT_EQ(taken.session->controller, "phone");
    // Taking control detaches the window. The client goes away in its own time, so the test waits
    // for it instead of counting once.
    access.driveUntil([&] { return plainClients() == 0; });
    // The change of controller must leave the fixed window size in force.
    EXPECT_EQ(askTmux({"show-options", "-gv", "window-size"}), "manual");
}

}  // namespace
}  // namespace corvane::terminal
