// The agents' todo commands over a real list file, with a manual clock for capture times.
#include <fmt/core.h>

#include <functional>

#include "corvane/platform/uuid.hpp"
#include "corvane/todos/agent.hpp"
#include "sync_log.hpp"
#include "todo_test_support.hpp"

namespace corvane::todos {
namespace {

using namespace test_support;

// 2026-01-05T14:03:27.512Z, a time whose seconds since 2001 have no exact double.
const WallTime agentCaptureTime = WallTime{std::chrono::milliseconds{1'767'621'807'512}};

// A store on a list file in a temporary folder and an agent over it.
struct AgentOnListFile {
    // The order of these members matters. The store is built from file and clock and the agent
    // from the store, and in reverse order the folder goes last, after everything that uses it.
    TodoTemporaryFolder root;
    fs::path file = root.path() / "Todos" / "todos.json";
    ManualClock clock{agentCaptureTime};
    TodoStore store{file, "Mac", std::nullopt, clock};
    TodoAgent agent;

    // A small maximumBytes lets a test reach the size limit with short commands.
    explicit AgentOnListFile(std::size_t maximumBytes = TodoWire::maximumBytes)
        : agent(store, maximumBytes, clock) {}

    TodoAgentReply run(std::string_view commandJson) {
        return agent.handle(json::decode<TodoAgentCommand>(commandJson));
    }
    // The ID and text are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    TodoAgentReply create(const std::string& id, const std::string& text) {
        return run(fmt::format(R"({{"action":"create","id":"{}","text":"{}"}})", id, text));
    }
};

// Lower case lets a test see that an ID is kept as sent and not rewritten in another form.
std::string agentLowerCaseUuid() {
    std::string text = Uuid::random().text();
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The failure `action` throws: its TodoSyncFailure raw text, "TodoError", or "none".
std::string agentFailureOf(const std::function<void()>& action) {
    // Other exceptions, such as one from decoding a malformed command, are not caught here and
    // fail the test.
    try {
        action();
    } catch (const TodoSyncError& error) {
        return std::string(json::rawText(error.failure()));
    } catch (const TodoError&) {
        return "TodoError";
    }
    return "none";
}

TEST(TodoAgentTest, CreateMakesTheItemAndARetryWritesNothing) {
    AgentOnListFile fixture;
    const std::string id = agentLowerCaseUuid();
    const TodoAgentReply created = fixture.run(fmt::format(
        R"({{"action":"create","id":"{}","text":"Ship it","due":"2026-03-01T09:30:00.250+01:00"}})",
        id));
    ASSERT_TRUE(created.item);
    const TodoItem& item = *created.item;
    EXPECT_FALSE(created.error);
    EXPECT_EQ(item.id, id);  // stored as sent
    // 09:30 at an offset of +01:00 is 08:30 in UTC, and the milliseconds are kept.
    EXPECT_EQ(item.due, "2026-03-01T08:30:00.250Z");
    EXPECT_EQ(item.priority, 1);
    EXPECT_EQ(item.origins, std::vector<std::string>{"MCP"});
    EXPECT_EQ(item.state, TodoState::open);
    EXPECT_EQ(item.createdAt, "2026-01-05T14:03:27.512Z");
    EXPECT_EQ(item.texts, std::vector<std::string>{"Ship it"});
    EXPECT_EQ(item.originals, std::vector<std::string>{"Ship it"});
    EXPECT_TRUE(created.items.empty());
    // The reply's generation already includes the change.
    EXPECT_EQ(created.generation, fixture.agent.generation());

    // The list file holds the todo, read by python3.
    EXPECT_EQ(python("value = json.loads(sys.argv[1])\nprint(len(value['records']), "
                     "value['records'][0]['id'])",
                     {fileText(fixture.file)}),
              fmt::format("1 {}\n", id));

    // A write replaces the list file with a new temporary, so an unchanged inode shows that
    // nothing was written.
    const ino_t inode = inodeOf(fixture.file);
    fixture.clock.advance(std::chrono::hours(1));
    const TodoAgentReply again = fixture.create(id, "Ship it");
    EXPECT_EQ(again.item, created.item);
    EXPECT_EQ(again.generation, created.generation);
    EXPECT_EQ(inodeOf(fixture.file), inode);  // nothing written

    EXPECT_EQ(agentFailureOf([&] { fixture.create(id, "Ship it later"); }), "TodoError");
    EXPECT_EQ(fixture.store.currentRecords().size(), 1u);
}

// Each change an agent makes writes the list once, the first todo of a fresh list too (the
// list's identity goes in the same write); a list of a fresh list writes its identity alone,
// and a create asked again writes nothing. A write is one synced temporary.
TEST(TodoAgentTest, EachChangeWritesTheListOnceTheFirstTodoOfAFreshListToo) {
#ifndef CORVANE_TEST_BUILD
    // Without the sync log the counts below would have nothing to read.
    GTEST_SKIP() << "only a test build logs its syncs";
#endif
    const std::string first = Uuid::random().text();
    const std::string second = Uuid::random().text();
    const struct {
        const char* name;
        bool listFirst;  // the fresh list is listed before the steps
        std::vector<std::pair<std::string, std::size_t>> creates;  // id, writes it makes
    } cases[] = {
        {"a fresh list", false, {{first, 1}, {first, 0}, {second, 1}}},
        {"a fresh list listed first", true, {{first, 1}, {second, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentOnListFile fixture;
        // The log lies in the fixture's own folder, so a case does not count the writes of the one
        // before.
        const std::string log = (fixture.root.path() / "syncs.log").string();
        ::setenv("CORVANE_TEST_SYNC_LOG", log.c_str(), 1);
        std::size_t counted = 0;
        // Gives the writes since the previous call. The log only grows, so exchange stores the new
        // total and hands back the old one: totals of 1, 1 and 2 come out as 1, 0 and 1.
        const auto writesSince = [&] {
            // Only syncs of the temporaries that hold a list are counted. Syncs of other paths in
            // the same log would spoil the numbers.
            const std::size_t all =
                testing::loggedSyncWaits(log, [](const testing::SyncWait& wait) {
                    return fs::path(wait.path).filename().string().starts_with(".todo-");
                }).size();
            return all - std::exchange(counted, all);
        };
        if (c.listFirst) {
            fixture.run(R"({"action":"list"})");
            EXPECT_EQ(writesSince(), 1u) << "list";
        }
        for (const auto& [id, writes] : c.creates) {
            ASSERT_TRUE(fixture.create(id, "Ship it").item);
            EXPECT_EQ(writesSince(), writes) << id;
        }
        ::unsetenv("CORVANE_TEST_SYNC_LOG");
        // The one write held the list's identity and both todos.
        const TodoListSnapshot saved = TodoListSnapshot::decode(fileText(fixture.file));
        // The saved identity must be the one the store uses in memory, otherwise the next start
        // would see another list.
        EXPECT_EQ(saved.listID, fixture.store.listID());
        EXPECT_EQ(saved.records.size(), 2u);
    }
}

TEST(TodoAgentTest, CommandsRefusedBeforeAnythingHappens) {
    const std::string id = Uuid::random().text();
    struct Case {
        std::string command;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {R"({"action":"list","state":"discarded"})", "invalidRequest"},
        {R"({"action":"read","id":")" + id + R"(","state":"discarded"})", "invalidRequest"},
        {R"({"action":"create","id":")" + id + R"(","text":"a","state":"discarded"})",
         "invalidRequest"},
        {R"({"action":"update","id":")" + id + R"(","state":"discarded"})", "invalidRequest"},
        {R"({"action":"complete","id":")" + id + R"(","state":"discarded"})", "invalidRequest"},
        {R"({"action":"list","after":"x"})", "invalidRequest"},
        {R"({"action":"read"})", "invalidRequest"},
        {R"({"action":"create","text":"a"})", "invalidRequest"},
        {R"({"action":"create","id":"todo-1","text":"a"})", "invalidRequest"},
        {R"({"action":"create","id":")" + id + R"("})", "invalidRequest"},
        {R"({"action":"create","id":")" + id + R"(","text":"a","due":"2026-03-01"})",
         "invalidRequest"},
        {R"({"action":"create","id":")" + id + R"(","text":"  "})", "TodoError"},
        {R"({"action":"create","id":")" + id + R"(","text":"a","priority":7})", "TodoError"},
    };
    for (const Case& c : cases) {
        // A new fixture for each command, so the check for an empty store cannot be affected by an
        // earlier row.
        AgentOnListFile fixture;
        EXPECT_EQ(agentFailureOf([&] { fixture.run(c.command); }), c.failure) << c.command;
        EXPECT_TRUE(fixture.store.currentRecords().empty()) << c.command;
    }

    // Over the limit is tooLarge first, even for a command also refused for another reason.
    const std::string discarded = R"({"action":"list","state":"discarded"})";
    // The limit is one byte short of this command, which would also be invalid for its state.
    // Getting tooLarge shows that the size is checked first.
    AgentOnListFile small(discarded.size() - 1);
    EXPECT_EQ(agentFailureOf([&] { small.run(discarded); }), "tooLarge");
    EXPECT_FALSE(fs::exists(small.file));  // not even the recovery step ran
}

TEST(TodoAgentTest, ListPagesWithinTheLimitAndAgainstTheGeneration) {
    AgentOnListFile fixture;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(Uuid::random().text());
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids)
        fixture.create(id, "Todo " + id);

    const TodoAgentReply all = fixture.run(R"({"action":"list"})");
    ASSERT_EQ(all.items.size(), 3u);
    EXPECT_FALSE(all.next);
    EXPECT_EQ(all.items[0].id, ids[0]);

    // A limit that takes two items and the cursor, not three.
    TodoAgentReply two = all;
    // Builds the expected first page by hand: the full reply without its last item, plus the
    // cursor. Its encoded size is then the exact limit, so two items fit and a third cannot.
    two.items.pop_back();
    two.next = ids[1];
    const std::size_t limit = TodoWire::encode(two, TodoWire::maximumBytes).size();
    TodoAgent paging(fixture.store, limit, fixture.clock);
    const TodoAgentReply first = paging.handle({.action = TodoAgentAction::list});
    EXPECT_EQ(first.items, two.items);
    EXPECT_EQ(first.next, ids[1]);
    // The cursor is the ID of the last item seen, and the next page starts after it. The
    // generation ties the cursor to the list it was taken from.
    TodoAgentCommand after{.action = TodoAgentAction::list};
    after.after = first.next;
    after.generation = first.generation;
    const TodoAgentReply second = paging.handle(after);
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_EQ(second.items[0].id, ids[2]);
    EXPECT_FALSE(second.next);

    // A first item alone over the limit.
    TodoAgent tiny(fixture.store, TodoWire::encode(all, TodoWire::maximumBytes).size() / 4,
                   fixture.clock);
    // Three items of equal length make up nearly the whole reply, so a quarter of its size cannot
    // hold one. The agent must throw here, since an empty page would give the caller no way
    // forward.
    EXPECT_EQ(agentFailureOf([&] { tiny.handle({.action = TodoAgentAction::list}); }), "tooLarge");

    // Done and discarded todos, the state filter, and a stale generation.
    fixture.run(R"({"action":"complete","id":")" + ids[0] + R"("})");
    fixture.store.discard(ids[1]);
    const TodoAgentReply open = fixture.run(R"({"action":"list","state":"open"})");
    ASSERT_EQ(open.items.size(), 1u);
    EXPECT_EQ(open.items[0].id, ids[2]);
    EXPECT_EQ(fixture.run(R"({"action":"list"})").items.size(), 2u);
    // The complete and the discard came after this generation was taken, so the cursor is refused.
    // That is a normal reply with the current generation, not an exception, so the caller can
    // start over.
    const TodoAgentReply stale = fixture.run(R"({"action":"list","after":")" + ids[0] +
                                             R"(","generation":")" + first.generation + R"("})");
    EXPECT_EQ(stale.error, "generationChanged");
    EXPECT_EQ(stale.generation, fixture.agent.generation());
    EXPECT_TRUE(stale.items.empty());
    // A discarded todo is still read.
    const TodoAgentReply read = fixture.run(R"({"action":"read","id":")" + ids[1] + R"("})");
    ASSERT_TRUE(read.item);
    EXPECT_EQ(read.item->state, TodoState::discarded);
    // An unknown ID is also answered in the reply, unlike a malformed command, which throws.
    const TodoAgentReply missing =
        fixture.run(R"({"action":"read","id":")" + Uuid::random().text() + R"("})");
    EXPECT_EQ(missing.error, "missing");
    EXPECT_FALSE(missing.item);
}

TEST(TodoAgentTest, UpdatesCheckTheRevisionAndTheirChanges) {
    AgentOnListFile fixture;
    const std::string id = Uuid::random().text();
    const TodoAgentReply created = fixture.create(id, "Write the notes");
    const std::string revision = created.item->revision;
    fixture.run(R"({"action":"update","id":")" + id + R"(","priority":2})");
    const ino_t inode = inodeOf(fixture.file);

    // A stale revision is a conflict with the current todo, also for an update without change.
    for (const char* members : {R"("text":"Other")", R"("clear":[])", ""}) {
        // The comma is added only when there are further members, so the empty case is still valid
        // JSON.
        const TodoAgentReply conflict =
            fixture.run(fmt::format(R"({{"action":"update","id":"{}","ifRevision":"{}"{}{}}})", id,
                                    revision, *members ? "," : "", members));
        EXPECT_EQ(conflict.error, "conflict") << members;
        ASSERT_TRUE(conflict.item);
        EXPECT_EQ(conflict.item->priority, 2);
    }
    // None of the refused updates may have written the file.
    EXPECT_EQ(inodeOf(fixture.file), inode);

    for (const char* members :
         {R"("clear":["text"])", R"("clear":["original"])", R"("clear":["state"])",
          R"("priority":1,"clear":["priority"])", R"("clear":["due","due"])", R"("clear":[])",
          R"("due":"2026-03-01")", ""}) {
        EXPECT_EQ(agentFailureOf([&] {
                      fixture.run(fmt::format(R"({{"action":"update","id":"{}"{}{}}})", id,
                                              *members ? "," : "", members));
                  }),
                  "invalidRequest")
            << members;
    }
    EXPECT_EQ(inodeOf(fixture.file), inode);

    // A due time without fractions is stored with milliseconds, so 09:30:00Z comes back as
    // 09:30:00.000Z.
    const TodoAgentReply due = fixture.run(R"({"action":"update","id":")" + id +
                                           R"(","due":"2026-03-01T09:30:00Z","minutes":30})");
    EXPECT_EQ(due.item->due, "2026-03-01T09:30:00.000Z");
    EXPECT_EQ(due.item->minutes, 30);
    // The revision comes from the reply just before, so it is current and the update passes. Its
    // origin is added after the first one and does not replace it.
    const TodoAgentReply cleared =
        fixture.run(R"({"action":"update","id":")" + id + R"(","clear":["due","minutes"],)" +
                    R"("ifRevision":")" + due.item->revision + R"(","origin":"Mac"})");
    EXPECT_FALSE(cleared.item->due);
    EXPECT_FALSE(cleared.item->minutes);
    EXPECT_EQ(cleared.item->origins, (std::vector<std::string>{"MCP", "Mac"}));

    // complete takes nothing but the state, and a second one saves nothing.
    const TodoAgentReply done = fixture.run(R"({"action":"complete","id":")" + id +
                                            R"(","text":"ignored","clear":["text"]})");
    EXPECT_EQ(done.item->state, TodoState::done);
    EXPECT_EQ(done.item->texts, std::vector<std::string>{"Write the notes"});
    const ino_t doneInode = inodeOf(fixture.file);
    const TodoAgentReply again = fixture.run(R"({"action":"complete","id":")" + id + R"("})");
    EXPECT_EQ(again.item, done.item);
    EXPECT_EQ(inodeOf(fixture.file), doneInode);

    const TodoAgentReply missing =
        fixture.run(R"({"action":"complete","id":")" + Uuid::random().text() + R"("})");
    EXPECT_EQ(missing.error, "missing");
}

TEST(TodoAgentTest, AReplyOverTheLimitFailsWithTheChangeKept) {
    AgentOnListFile fixture(400);
    const std::string id = Uuid::random().text();
    EXPECT_EQ(agentFailureOf([&] { fixture.create(id, std::string(300, 'x')); }), "tooLarge");
    // A caller that gets tooLarge therefore cannot conclude that nothing was changed.
    ASSERT_EQ(fixture.store.currentRecords().size(), 1u);
    EXPECT_EQ(fixture.store.currentRecords()[0].id, id);
}

}  // namespace
}  // namespace corvane::todos
