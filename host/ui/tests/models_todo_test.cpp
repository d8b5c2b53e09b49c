// The Add Todo model over a real todo store on a list file and the agent's own commands.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <filesystem>
#include <stdexcept>

#include "corvane/platform/files.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/todos/agent.hpp"
#include "corvane/todos/store.hpp"
#include "corvane/todos/sync_wire.hpp"
#include "todo_test_support.hpp"

namespace corvane::host::ui {
namespace {

namespace fs = std::filesystem;
using todos::TodoAgentAction;
using todos::TodoAgentCommand;
using todos::TodoAgentReply;
using Problem = TodoCapture::Problem;
using namespace todo_test;

struct TodoOnListFile {
    TestExecutor test;
    TodoAgentOnListFile way{test.clock()};
    std::deque<Passage>& passages = way.passages;
    std::vector<TodoAgentAction>& sent = way.sent;
    std::optional<Gate<bool>>& hold = way.hold;
    todos::TodoStore& store = way.store;
    // Built last, since it needs the executor and the command of way, which both have to exist
    // before it.
    std::shared_ptr<TodoCapture> model = TodoCapture::create(test.executor(), way.command());

    // Runs the save as far as it can go without waiting. With hold set it stops at its first
    // command, and the future is not ready until the gate is completed and the executor is run
    // again.
    std::future<bool> startSave(bool asNew = false) {
        auto future = asio::co_spawn(test.executor(), model->save(asNew), asio::use_future);
        test.runReady();
        return future;
    }
    // For saves that end by themselves. get would block on a held one, because nothing else runs
    // the executor.
    bool save(bool asNew = false) { return startSave(asNew).get(); }

    std::vector<std::vector<std::string>> storedTexts() const { return way.storedTexts(); }
    TodoAgentReply run(TodoAgentCommand command) { return way.run(command); }
};

TodoAgentReply errorReply(std::string error) {
    TodoAgentReply reply;
    reply.error = std::move(error);
    return reply;
}
TodoAgentReply itemReply(todos::TodoItem item) {
    TodoAgentReply reply;
    reply.item = std::move(item);
    return reply;
}

using Actions = std::vector<TodoAgentAction>;
constexpr auto readAction = TodoAgentAction::read;
constexpr auto createAction = TodoAgentAction::create;
constexpr auto updateAction = TodoAgentAction::update;

TEST(TodoCaptureModel, AFirstSaveCreatesTheDraftAsTypedAndStartsANewDraft) {
    TodoOnListFile fixture;
    const std::string firstID = fixture.model->id();
    EXPECT_EQ(firstID.size(), 36u);
    fixture.model->setText("  milk ");
    EXPECT_TRUE(fixture.save());
    // Even a first save reads before it writes: an earlier attempt might have stored this id
    // already.
    EXPECT_EQ(fixture.sent, (Actions{readAction, createAction}));
    EXPECT_EQ(fixture.storedTexts(), (std::vector<std::vector<std::string>>{{"  milk "}}));
    const TodoAgentReply stored = fixture.run(phoneCommand(readAction, firstID));
    ASSERT_TRUE(stored.item);
    EXPECT_EQ(stored.item->origins, std::vector<std::string>{"Mac"});
    EXPECT_EQ(fixture.model->text().value(), "");
    EXPECT_NE(fixture.model->id(), firstID);
    EXPECT_FALSE(fixture.model->saving().value());
    EXPECT_EQ(fixture.model->problem().value(), std::nullopt);
}

TEST(TodoCaptureModel, ARetryAfterALostCreateReplyReadsOnceAndWritesNothing) {
    TodoOnListFile fixture;
    fixture.model->setText("  milk ");
    // The read passes, the create is carried out, and only its reply is lost. The model cannot
    // tell this from a create that did not happen, so it keeps text and id for a retry.
    fixture.passages = {{}, {Passage::Kind::failAfter}};
    EXPECT_FALSE(fixture.save());
    EXPECT_EQ(fixture.model->problem().value(), Problem::unavailable);
    EXPECT_EQ(fixture.model->text().value(), "  milk ");
    const std::string id = fixture.model->id();

    fixture.sent.clear();
    EXPECT_TRUE(fixture.save());
    // The read finds the draft's own text under its id, which is confirmation enough. A second
    // create is not sent.
    EXPECT_EQ(fixture.sent, Actions{readAction});
    EXPECT_EQ(fixture.storedTexts(), (std::vector<std::vector<std::string>>{{"  milk "}}));
    EXPECT_NE(fixture.model->id(), id);
}

TEST(TodoCaptureModel, ADraftChangedAfterALostCreateUpdatesTheTodoUnderItsRevision) {
    TodoOnListFile fixture;
    fixture.model->setText("milk");
    fixture.passages = {{}, {Passage::Kind::failAfter}};
    EXPECT_FALSE(fixture.save());
    fixture.model->setText("oat milk");
    fixture.sent.clear();
    EXPECT_TRUE(fixture.save());
    EXPECT_EQ(fixture.sent, (Actions{readAction, updateAction}));
    EXPECT_EQ(fixture.storedTexts(), (std::vector<std::vector<std::string>>{{"oat milk"}}));
}

TEST(TodoCaptureModel, SavesThatDoNothingLeaveTheModelAsItWas) {
    TodoOnListFile fixture;
    // Text made only of blanks is refused before any command is sent. The list of commands checked
    // at the end of this test holds nothing from these rounds.
    for (const char* blank : {"", "  ", " \n\t\r\n"}) {
        fixture.model->setText(blank);
        EXPECT_FALSE(fixture.save()) << '"' << blank << '"';
    }
    fixture.model->setText("milk");
    const std::string id = fixture.model->id();
    EXPECT_FALSE(fixture.save(/*asNew=*/true));  // no problem: nothing to save as new
    EXPECT_EQ(fixture.model->id(), id);
    fixture.passages = {{Passage::Kind::failBefore}};
    EXPECT_FALSE(fixture.save());
    EXPECT_EQ(fixture.model->problem().value(), Problem::unavailable);
    EXPECT_FALSE(fixture.save(/*asNew=*/true));  // unavailable: a retry, not a new todo
    EXPECT_EQ(fixture.model->id(), id);
    EXPECT_EQ(fixture.sent, Actions{readAction});  // the failed read, and no write after it
    EXPECT_TRUE(fixture.storedTexts().empty());
}

TEST(TodoCaptureModel, OneSaveAtATimeAndADraftTypedOnIsNotConfirmed) {
    TodoOnListFile fixture;
    fixture.model->setText("milk");
    Gate<bool> release;
    // The gate is shared by its copies: the fixture holds one and release completes it.
    fixture.hold = release;
    auto first = fixture.startSave();
    EXPECT_TRUE(fixture.model->saving().value());
    EXPECT_FALSE(fixture.save());  // refused at once while the first is under way
    fixture.model->setText("milk and bread");
    // Reset before the gate is completed, so the commands that follow in this save are not held
    // again.
    fixture.hold.reset();
    release.complete(true);
    fixture.test.runReady();
    // The save stored "milk", the text it started with, but the draft has moved on. Reporting
    // success would clear words that are not stored.
    EXPECT_FALSE(first.get());
    EXPECT_EQ(fixture.model->problem().value(), Problem::unavailable);
    EXPECT_FALSE(fixture.model->saving().value());

    fixture.sent.clear();
    EXPECT_TRUE(fixture.save());  // reads the todo stored as "milk" and updates it
    EXPECT_EQ(fixture.sent, (Actions{readAction, updateAction}));
    EXPECT_EQ(fixture.storedTexts(), (std::vector<std::vector<std::string>>{{"milk and bread"}}));
}

// The todo written by a failed save, then changed elsewhere before the retry.
TEST(TodoCaptureModel, ATodoChangedElsewhereIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void(TodoOnListFile&, const std::string& id)> change;
        // Empty means that the save is confirmed. The expected result of save is worked out from
        // it.
        std::optional<Problem> problem;
        Actions sent;
    };
    const std::vector<Case> cases = {
        {"edited on the phone",
         [](TodoOnListFile& f, const std::string& id) {
             f.run(phoneCommand(updateAction, id, "bread"));
         },
         Problem::changed, Actions{readAction}},
        {"discarded", [](TodoOnListFile& f, const std::string& id) { f.store.discard(id); },
         Problem::changed, Actions{readAction}},
        {"done with the draft's text",
         [](TodoOnListFile& f, const std::string& id) {
             f.run(phoneCommand(TodoAgentAction::complete, id));
         },
         std::nullopt, Actions{readAction}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TodoOnListFile fixture;
        fixture.model->setText("milk");
        fixture.passages = {{}, {Passage::Kind::failAfter}};
        EXPECT_FALSE(fixture.save());
        c.change(fixture, fixture.model->id());
        fixture.sent.clear();
        EXPECT_EQ(fixture.save(), !c.problem);
        EXPECT_EQ(fixture.model->problem().value(), c.problem);
        EXPECT_EQ(fixture.sent, c.sent);
    }
}

TEST(TodoCaptureModel, SavingAsNewAfterAChangeCreatesASecondTodo) {
    TodoOnListFile fixture;
    fixture.model->setText("milk");
    fixture.passages = {{}, {Passage::Kind::failAfter}};
    EXPECT_FALSE(fixture.save());
    const std::string id = fixture.model->id();
    fixture.run(phoneCommand(updateAction, id, "bread"));
    EXPECT_FALSE(fixture.save());
    ASSERT_EQ(fixture.model->problem().value(), Problem::changed);
    fixture.sent.clear();
    // Allowed now because the problem is changed. The draft goes out under a new id, so "bread"
    // stays and "milk" is stored beside it.
    EXPECT_TRUE(fixture.save(/*asNew=*/true));
    EXPECT_EQ(fixture.sent, (Actions{readAction, createAction}));
    EXPECT_EQ(fixture.storedTexts().size(), 2u);
    EXPECT_EQ(fixture.model->problem().value(), std::nullopt);
}

// Answers the agent does not give for these commands, standing in for its reply.
TEST(TodoCaptureModel, OddAnswersAreNotConfirmations) {
    // Carries the draft's own text under another id, so an answer that matches only by its text
    // must not pass as a confirmation.
    todos::TodoItem foreign;
    foreign.id = "00000000-0000-4000-8000-000000000000";
    foreign.texts = {"milk"};
    foreign.originals = {"milk"};
    struct Case {
        const char* name;
        std::deque<Passage> passages;
        Problem problem;
    };
    const std::vector<Case> cases = {
        {"read of another id", {{Passage::Kind::answer, itemReply(foreign)}}, Problem::unavailable},
        {"read error", {{Passage::Kind::answer, errorReply("busy")}}, Problem::unavailable},
        {"read without item", {{Passage::Kind::answer, {}}}, Problem::unavailable},
        {"write conflict", {{}, {Passage::Kind::answer, errorReply("conflict")}}, Problem::changed},
        {"write error",
         {{}, {Passage::Kind::answer, errorReply("tooLarge")}},
         Problem::unavailable},
        {"write of another id",
         {{}, {Passage::Kind::answer, itemReply(foreign)}},
         Problem::unavailable},
        {"write failed", {{}, {Passage::Kind::failBefore}}, Problem::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TodoOnListFile fixture;
        fixture.model->setText("milk");
        const std::string id = fixture.model->id();
        fixture.passages = c.passages;
        EXPECT_FALSE(fixture.save());
        EXPECT_EQ(fixture.model->problem().value(), c.problem);
        EXPECT_EQ(fixture.model->text().value(), "milk");
        EXPECT_EQ(fixture.model->id(), id);
        EXPECT_FALSE(fixture.model->saving().value());
    }
}

TEST(TodoCaptureModel, AWriteRaceLostToAnotherEditIsAChange) {
    TodoOnListFile fixture;
    fixture.model->setText("milk");
    fixture.passages = {{}, {Passage::Kind::failAfter}};
    EXPECT_FALSE(fixture.save());
    fixture.model->setText("oat milk");
    // The todo changes between this save's read and its update.
    const std::string id = fixture.model->id();
    fixture.passages = {{}, {Passage::Kind::answer, {}}};
    fixture.passages.back().reply =
        fixture.run(phoneCommand(updateAction, id, "bread", std::string("stale-revision")));
    EXPECT_EQ(fixture.passages.back().reply.error, "conflict");
    EXPECT_FALSE(fixture.save());
    EXPECT_EQ(fixture.model->problem().value(), Problem::changed);
}

}  // namespace
}  // namespace corvane::host::ui
