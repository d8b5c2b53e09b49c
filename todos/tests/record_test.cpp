// Registers, derived properties, checks and merges of records, and the replica's operations.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "corvane/platform/uuid.hpp"
#include "corvane/todos/replica.hpp"

namespace corvane::todos {
namespace {

const WallTime recordCaptureTime = WallTime{std::chrono::seconds{1'700'000'000}};

// The clock names only the writer itself, at the same 1 as the counter, so versions from two
// different writers never cover each other and count as concurrent.
TodoVersion versionOf(std::string writer, TodoValue value) {
    return TodoVersion{writer, 1, {{writer, 1}}, "test", std::move(value)};
}

// A live record whose `field` register holds `values`, each written concurrently by a writer of
// its own.
TodoRecord recordWith(TodoField field, std::vector<TodoValue> values) {
    TodoRecord record;
    record.id = "todo";
    record.seen = {{"base", 1}};
    // These registers are filled first because a live record needs more than the one under test;
    // validation refuses one without "original", for example.
    for (TodoField base : {TodoField::original, TodoField::text, TodoField::state})
        record.fields[fieldKey(base)] = {versionOf("base", base == TodoField::state
                                                               ? TodoValue::state(TodoState::open)
                                                               : TodoValue::text("base text"))};
    // For text or state this is the register just filled, and clearing it drops the base version.
    // For other fields the lookup creates an empty one.
    std::vector<TodoVersion>& register_ = record.fields[fieldKey(field)];
    register_.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string writer = "w" + std::to_string(i);
        register_.push_back(versionOf(writer, values[i]));
        // Validation wants seen to cover every version's clock. Two values thus give seen {base:
        // 1, w0: 1, w1: 1}.
        record.seen[writer] = 1;
    }
    // A case that sets up an invalid record throws here, before a derived property could give a
    // misleading answer.
    record.validate();
    record.normalize();
    return record;
}

TodoError::Kind todoErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TodoError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no TodoError";
    // ADD_FAILURE does not leave the function, so something must be returned. No test here expects
    // this kind, so the caller's comparison fails as well.
    return TodoError::Kind::changed;
}

// Two replicas that both hold todo "t" as first captured by `a`.
struct TwoReplicas {
    // Without a writer passed in, a replica writes under a random UUID, so what a and b write
    // later is told apart by writer.
    TodoReplica a{std::nullopt, "Mac"};
    TodoReplica b{std::nullopt, "Phone"};
    TwoReplicas() {
        a.capture("buy milk", "t", recordCaptureTime);
        // After this both hold the same versions and the same seen, so the next edit on either
        // side is concurrent with the other's.
        b.merge(a.records());
    }
    // This refers to the record inside the replica, so a test that needs an earlier state takes a
    // copy before changing anything.
    const TodoRecord& inA() const { return a.records().at(0); }
    const TodoRecord& inB() const { return b.records().at(0); }
};

// Each closure builds its own records, so the cases do not depend on their order. A failed ASSERT
// inside one returns from that closure only, and the remaining cases still run.
TEST(TodoRegisters, ConcurrentVersionsReadWithFixedTieBreaks) {
    const TodoContext home{"home", std::nullopt, std::nullopt};
    const TodoContext work{"work", "mac-1", std::nullopt};
    struct Case {
        const char* name;
        std::function<void()> check;
    };
    const std::vector<Case> cases{
        {"texts sorted, a conflict",
         [] {
             // The texts go in as beta, alpha, so the expected order can only come from sorting,
             // not from the order of writing.
             auto r =
                 recordWith(TodoField::text, {TodoValue::text("beta"), TodoValue::text("alpha")});
             EXPECT_EQ(r.texts(), (std::vector<std::string>{"alpha", "beta"}));
             EXPECT_TRUE(r.hasTextConflict());
         }},
        {"one text twice is no conflict",
         [] {
             // The register holds two versions, by w0 and w1, but a conflict is judged by distinct
             // texts, not by the number of versions.
             auto r =
                 recordWith(TodoField::text, {TodoValue::text("same"), TodoValue::text("same")});
             EXPECT_EQ(r.texts(), std::vector<std::string>{"same"});
             EXPECT_FALSE(r.hasTextConflict());
         }},
        {"done beats open",
         [] {
             auto r = recordWith(TodoField::state, {TodoValue::state(TodoState::open),
                                                    TodoValue::state(TodoState::done)});
             EXPECT_EQ(r.state(), TodoState::done);
         }},
        {"priority 0 beside 2 reads 2",
         [] {
             // Reading 2 here means the larger number wins. It also tells the result apart from 1,
             // which is what a priority without a number reads as.
             EXPECT_EQ(recordWith(TodoField::priority, {TodoValue::number(0), TodoValue::number(2)})
                           .priority(),
                       2);
         }},
        {"a lone none priority reads 1",
         [] { EXPECT_EQ(recordWith(TodoField::priority, {TodoValue::none()}).priority(), 1); }},
        {"the larger minutes",
         [] {
             EXPECT_EQ(recordWith(TodoField::minutes, {TodoValue::number(5), TodoValue::number(30)})
                           .minutes(),
                       30);
         }},
        {"the earlier due wins, read as milliseconds",
         [] {
             // The earlier date stands second, so taking the first version would fail.
             // 1,600,000,000,500 ms divided by 1000 is 1,600,000,000.5 s, which a double holds
             // exactly, so plain equality is enough.
             auto r = recordWith(TodoField::due, {TodoValue::number(1'700'000'000'000),
                                                  TodoValue::number(1'600'000'000'500)});
             EXPECT_EQ(r.dueUnixSeconds(), 1'600'000'000.5);
         }},
        {"context beside none gives no context",
         [&] {
             // Unlike priority or minutes, contexts have no order to choose by, so any
             // disagreement, even with a none, reads as no context.
             EXPECT_FALSE(
                 recordWith(TodoField::context, {TodoValue::context(home), TodoValue::none()})
                     .context());
         }},
        {"two contexts give none, one twice gives it",
         [&] {
             EXPECT_FALSE(recordWith(TodoField::context,
                                     {TodoValue::context(home), TodoValue::context(work)})
                              .context());
             // Agreement is judged by value: two writers who chose the same context still give
             // that context.
             EXPECT_EQ(recordWith(TodoField::context,
                                  {TodoValue::context(work), TodoValue::context(work)})
                           .context(),
                       work);
         }},
        {"a discard beats an edit that had not seen it; undo restores a conflict",
         [] {
             TwoReplicas replicas;
             TodoReplica c{std::nullopt, "Watch"};
             // The third replica joins before either text edit, so both edits replace the same
             // captured text and neither has seen the other.
             c.merge(replicas.a.records());
             replicas.a.edit("t", {{TodoField::text, TodoValue::text("oat milk")}});
             c.edit("t", {{TodoField::text, TodoValue::text("soy milk")}});
             replicas.a.merge(c.records());
             // This must be a copy: the discard below empties the record's fields, and the undo
             // needs the versions as they were.
             const TodoRecord conflicted = replicas.inA();
             ASSERT_TRUE(conflicted.hasTextConflict());

             replicas.b.edit("t", {{TodoField::priority, TodoValue::number(2)}});  // unseen
             replicas.a.discard("t");
             replicas.a.merge(replicas.b.records());
             EXPECT_EQ(replicas.inA().state(), TodoState::discarded);
             EXPECT_TRUE(replicas.inA().fields.empty());

             replicas.a.undoDiscard(conflicted);
             // The undo brings back both texts, so the conflict is open again and not settled by
             // the discard.
             EXPECT_EQ(replicas.inA().texts(), (std::vector<std::string>{"oat milk", "soy milk"}));
             EXPECT_EQ(replicas.inA().state(), TodoState::open);
             // The copy had no priority, so it reads the default 1. A 2 would mean that the edit
             // dropped by the discard had come back.
             EXPECT_EQ(replicas.inA().priority(), 1);
             // Brought back for good: another replica holding the discard keeps the restored
             // versions too.
             replicas.b.merge(replicas.a.records());
             // The replica b held its own priority of 2 until this merge. Being equal to a's
             // record, which reads 1, it has given that edit up.
             EXPECT_EQ(replicas.inB(), replicas.inA());
             EXPECT_EQ(todoErrorOf([&] { replicas.a.undoDiscard(conflicted); }),
                       TodoError::Kind::invalidChange);
         }},
        {"merging either way gives equal revisions",
         [] {
             TwoReplicas replicas;
             replicas.a.edit("t", {{TodoField::text, TodoValue::text("a/b")}});
             replicas.b.edit("t", {{TodoField::state, TodoValue::state(TodoState::done)},
                                   {TodoField::minutes, TodoValue::number(15)}});
             // Both directions work on copies, so the second merge starts from the unmerged
             // records and not from the first result.
             TodoRecord ab = replicas.inA();
             ab.merge(replicas.inB());
             TodoRecord ba = replicas.inB();
             ba.merge(replicas.inA());
             EXPECT_EQ(ab, ba);
             EXPECT_EQ(ab.revision(), ba.revision());
             EXPECT_EQ(ab.state(), TodoState::done);
             TodoRecord seenOnly = ab;
             seenOnly.seen["someone"] = 1;
             // Only seen differs here, and no register does. The revision has to cover it, or two
             // copies with different histories would pass for the same one.
             EXPECT_NE(seenOnly.revision(), ab.revision());
         }},
        {"an invalid record in a batch changes nothing",
         [] {
             TwoReplicas replicas;
             TodoReplica other{std::nullopt, "Phone"};
             // The valid record goes first in the batch, so a merge that applied records one by
             // one would already have added it when it met the broken one.
             other.capture("new one", "a-first", recordCaptureTime);
             TodoRecord broken = other.records().at(0);
             broken.id = "z-broken";
             // Writer, counter and clock all agree with seen, which leaves the priority of 3 as
             // the only thing to refuse.
             broken.fields[fieldKey(TodoField::priority)] = {
                 {broken.seen.begin()->first, 1, broken.seen, "x", TodoValue::number(3)}};
             const auto before = replicas.a.records();
             EXPECT_EQ(todoErrorOf([&] {
                           replicas.a.merge({other.records().at(0), broken});
                       }),
                       TodoError::Kind::invalidRecord);
             EXPECT_EQ(replicas.a.records(), before);
         }},
        {"a counter at its end cannot write",
         [] {
             TwoReplicas replicas;
             // A merged record that has seen this writer at the largest counter.
             TodoRecord last = replicas.inA();
             // No version carries this counter; seen alone is enough to raise the replica's own
             // counter when the record is merged.
             last.seen[*replicas.a.writer()] = std::numeric_limits<std::uint64_t>::max();
             replicas.a.merge({last});
             ASSERT_EQ(replicas.a.counter(), std::numeric_limits<std::uint64_t>::max());
             // One more than the largest 64-bit value would wrap to 0, which validation refuses as
             // a counter, so edit and discard both stop before changing the record.
             EXPECT_EQ(todoErrorOf([&] {
                           replicas.a.edit("t", {{TodoField::minutes, TodoValue::number(1)}});
                       }),
                       TodoError::Kind::counterExhausted);
             EXPECT_EQ(todoErrorOf([&] { replicas.a.discard("t"); }),
                       TodoError::Kind::counterExhausted);
             EXPECT_EQ(replicas.inA(), last);
         }},
        {"a merged seen of 7 for this writer makes the next change use 8",
         [] {
             TwoReplicas replicas;
             const std::string writer = *replicas.a.writer();
             TodoRecord seven = replicas.inA();
             // The replica itself has used only counter 1. Going on with 2 would write a version
             // that a seen of 7 already covers, so it would look like an old one.
             seven.seen[writer] = 7;
             replicas.a.merge({seven});
             EXPECT_EQ(replicas.a.counter(), 7u);
             replicas.a.edit("t", {{TodoField::priority, TodoValue::number(0)}});
             EXPECT_EQ(replicas.inA().versions(TodoField::priority).at(0).counter, 8u);
             EXPECT_EQ(replicas.inA().seen.at(writer), 8u);
         }},
    };
    for (const Case& testCase : cases) {
        // The name is printed with each failure inside the closure, since the line alone would not
        // say which case was running.
        SCOPED_TRACE(testCase.name);
        testCase.check();
    }
}

// The steps share one replica, so the counters add up: 1 for the first capture, 2 and 3 for the
// two priority edits, 4 for the capture of "a" and 5 for the discard. Inserting a writing step
// shifts every later expectation.
TEST(TodoReplica, CaptureAndEditRules) {
    TodoReplica replica{std::nullopt, "Mac"};
    EXPECT_EQ(replica.capture("  call Ann ", "t", recordCaptureTime), "t");
    const TodoRecord first = replica.records().at(0);
    const std::string writer = *replica.writer();
    EXPECT_EQ(Uuid::parse(writer)->text(), writer);
    EXPECT_EQ(first.seen, (VectorClock{{writer, 1}}));
    // Blank text is refused further down, yet the spaces around real text are stored as given.
    EXPECT_EQ(first.texts(), std::vector<std::string>{"  call Ann "});
    // One capture takes one counter for all three registers, so each version's clock is {writer:
    // 1}, the same as seen.
    for (TodoField field : {TodoField::original, TodoField::text, TodoField::state})
        EXPECT_EQ(first.versions(field).at(0).clock, first.seen);

    // Repeating a capture with the same id and text succeeds and leaves the record as it was, so a
    // caller unsure of the first attempt can send it again.
    EXPECT_EQ(replica.capture("  call Ann ", "t", recordCaptureTime), "t");
    EXPECT_EQ(replica.records().at(0), first);
    using K = TodoError::Kind;
    // U+3000, the ideographic space, counts as blank too, so a check for ASCII spaces alone would
    // let this text through.
    EXPECT_EQ(todoErrorOf([&] { replica.capture(" \n\u3000", "", recordCaptureTime); }),
              K::emptyText);
    EXPECT_EQ(todoErrorOf([&] { replica.capture("other", "t", recordCaptureTime); }),
              K::invalidChange);
    EXPECT_EQ(todoErrorOf([&] { replica.edit("nope", {}); }), K::missing);
    // Each pair breaks one rule of edit: original never changes, priority ends at 2, minutes start
    // above 0, discarding is left to discard, and text may not be blank.
    for (const auto& [field, value] : std::vector<std::pair<TodoField, TodoValue>>{
             {TodoField::original, TodoValue::text("x")},
             {TodoField::priority, TodoValue::number(3)},
             {TodoField::minutes, TodoValue::number(0)},
             {TodoField::state, TodoValue::state(TodoState::discarded)},
             {TodoField::text, TodoValue::text("   ")}})
        EXPECT_EQ(todoErrorOf([&, &field = field, &value = value] {
                      replica.edit("t", {{field, value}});
                  }),
                  K::invalidChange);

    // Changes that change nothing take no counter.
    replica.edit("t", {{TodoField::text, TodoValue::text("  call Ann ")},
                       {TodoField::priority, TodoValue::none()}});
    EXPECT_EQ(replica.counter(), 1u);
    replica.edit("t", {{TodoField::priority, TodoValue::number(2)}});
    // Going back to none is a real change, as the register holds 2 by then, so it takes counter 3.
    // Writing none to a priority never set took nothing.
    replica.edit("t", {{TodoField::priority, TodoValue::none()}});
    EXPECT_EQ(replica.records().at(0).priority(), 1);
    EXPECT_EQ(replica.counter(), 3u);

    replica.capture("earlier id", "a", recordCaptureTime);
    // Records are kept in id order, not order of capture. From here on "t" is at index 1, which
    // the last line relies on.
    EXPECT_EQ(replica.records().at(0).id, "a");
    replica.discard("t");
    replica.discard("t");
    EXPECT_EQ(replica.counter(), 5u);  // one more for the capture of "a", none for the repeat
    EXPECT_EQ(todoErrorOf([&] { replica.capture("  call Ann ", "t", recordCaptureTime); }),
              K::discarded);
    EXPECT_EQ(todoErrorOf([&] { replica.edit("t", {}); }), K::discarded);
    // The record handed in is the discarded one itself, so it holds no versions to restore.
    EXPECT_EQ(todoErrorOf([&] { replica.undoDiscard(replica.records().at(1)); }), K::invalidChange);
}

TEST(TodoRecordChecks, ValidationRefusesEachBrokenRule) {
    TodoReplica replica{std::nullopt, "Mac"};
    replica.capture("x", "t", recordCaptureTime);
    const TodoRecord valid = replica.records().at(0);
    const std::string w = *replica.writer();
    // This returns a reference into the record it is given, so a breakage changes that copy and
    // leaves valid alone.
    auto state = [&](TodoRecord& r) -> TodoVersion& { return r.fields.at("state").at(0); };
    const std::vector<std::pair<const char*, std::function<void(TodoRecord&)>>> breakages{
        {"empty id", [](TodoRecord& r) { r.id.clear(); }},
        {"infinite date",
         [](TodoRecord& r) { r.createdAt = std::numeric_limits<double>::infinity(); }},
        {"empty seen", [](TodoRecord& r) { r.seen.clear(); }},
        {"seen entry 0", [](TodoRecord& r) { r.seen["other"] = 0; }},
        {"seen misses deletion", [](TodoRecord& r) { r.deletion["other"] = 1; }},
        {"unknown field", [](TodoRecord& r) { r.fields["colour"] = r.fields.at("text"); }},
        {"empty register", [](TodoRecord& r) { r.fields["due"] = {}; }},
        {"counter 0", [&](TodoRecord& r) { state(r).counter = 0; }},
        {"clock differs from counter",
         [&](TodoRecord& r) {
             // The counter stays 1 while the clock says 2. Raising seen as well keeps it covering
             // the clock, so the mismatch is the only broken rule.
             state(r).clock[w] = 2;
             r.seen[w] = 2;
         }},
        {"clock entry 0", [&](TodoRecord& r) { state(r).clock["other"] = 0; }},
        {"clock not covered by seen", [&](TodoRecord& r) { state(r).clock["other"] = 1; }},
        {"state discarded",
         [&](TodoRecord& r) { state(r).value = TodoValue::state(TodoState::discarded); }},
        {"no original", [](TodoRecord& r) { r.fields.erase("original"); }},
    };
    // This is the control: since the starting record passes, each refusal below comes from its
    // breakage.
    EXPECT_NO_THROW(valid.validate());
    for (const auto& [name, breakRecord] : breakages) {
        TodoRecord broken = valid;
        breakRecord(broken);
        EXPECT_EQ(todoErrorOf([&] { broken.validate(); }), TodoError::Kind::invalidRecord) << name;
    }
    TodoRecord discarded = valid;
    // With a deletion, the record passes without any registers, although a live one is refused for
    // lacking just original.
    discarded.deletion = discarded.seen;
    discarded.fields.clear();
    EXPECT_NO_THROW(discarded.validate());

    // A repeat that disagrees with the kept version.
    TodoRecord repeated = valid;
    // Writer and counter stay the same and only the value changes, so one write now claims to be
    // both open and done. Dropping either as a duplicate would be a guess, so normalize throws.
    TodoVersion changed = state(repeated);
    changed.value = TodoValue::state(TodoState::done);
    repeated.fields.at("state").push_back(changed);
    EXPECT_EQ(todoErrorOf([&] { repeated.normalize(); }), TodoError::Kind::invalidRecord);
    TodoRecord otherID = valid;
    otherID.id = "u";
    TodoRecord unchanged = valid;
    EXPECT_EQ(todoErrorOf([&] { unchanged.merge(otherID); }), TodoError::Kind::invalidRecord);
    // The failed merge must leave its target as it was, not half joined.
    EXPECT_EQ(unchanged, valid);
}

TEST(TodoRecordJson, ValuesAreOneMemberCaseObjects) {
    struct Case {
        std::string_view json;
        std::optional<TodoValue> value;  // none: reading fails with the one-case message
    };
    // An unknown second member such as "other" is ignored, but a second one that names a case, as
    // "none" does, makes the object ambiguous. No case at all gives the same error.
    const std::vector<Case> cases{
        {R"({"none":{}})", TodoValue::none()},
        {R"({"none":{"ignored":[1]}})", TodoValue::none()},
        {R"({"words":{"_0":["x"]},"other":{}})", TodoValue::words({"x"})},
        {R"({"number":{"_0":-9223372036854775808}})",
         TodoValue::number(std::numeric_limits<std::int64_t>::min())},
        {R"({"context":{"_0":{"mac":"m","project":null}}})",
         TodoValue::context({std::nullopt, "m", std::nullopt})},
        {R"({})", std::nullopt},
        {R"({"words":{"_0":["x"]},"none":{}})", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.value) {
            EXPECT_EQ(json::decode<TodoValue>(c.json), *c.value) << c.json;
            continue;
        }
        try {
            json::decode<TodoValue>(c.json);
            ADD_FAILURE() << c.json;
        } catch (const json::DecodeError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.") << c.json;
        }
    }
    // Here the case is known but its content is not usable: "discard" is no state, and 1.5 is not
    // a whole number.
    EXPECT_THROW(json::decode<TodoValue>(R"({"state":{"_0":"discard"}})"), json::DecodeError);
    EXPECT_THROW(json::decode<TodoValue>(R"({"number":{"_0":1.5}})"), json::DecodeError);

    TodoReplica replica{"W/1", "Mac"};
    replica.capture("a/b \"q\"", "t", recordCaptureTime);
    const TodoRecord record = replica.records().at(0);
    const std::string text = json::encode(record, canonicalJson);
    EXPECT_NE(text.find(R"("a\/b \"q\"")"), std::string::npos);
    // Keys are sorted, so createdAt comes before deletion, fields, id and seen. The brace, the
    // quoted key and the colon make up the 13 characters.
    EXPECT_EQ(text.substr(0, 13), R"({"createdAt":)");
    EXPECT_EQ(json::decode<TodoRecord>(text), record);
}

}  // namespace
}  // namespace corvane::todos
