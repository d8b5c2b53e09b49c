/*
 * Verifies how a buffer groups shell-prompt rows and keeps track of where the active group starts
 * while rows scroll, are recycled or are copied. A group is begun on a row and then given marks;
 * the start row, row kinds and click origins are worked out from those marks and the group's
 * identifier. Until an opening mark is set, a begun group has no start row. The last tests cover
 * the small value types for prompt kinds, marks and click modifiers, without a buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "buffer_fixture.hpp"
#include "corvane/termloom/buffer.hpp"

namespace corvane::termloom {
namespace {

using testing::makeBuffer;
using testing::print;

TEST(SemanticGroupsTest, IdentifiersSkipZero) {
    auto buffer = makeBuffer(10, 3, 10);
    buffer->semanticGroupCounter = UINT64_MAX;
    buffer->beginSemanticPromptGroup(0);
    // Counting on from the largest 64-bit value wraps to 0, which is skipped, so the next
    // identifier is 1.
    EXPECT_EQ(buffer->activeSemanticGroupID, 1u);
    buffer->beginSemanticPromptGroup(1);
    EXPECT_EQ(buffer->activeSemanticGroupID, 2u);
    // A row outside the ring starts no group and uses up no identifier.
    buffer->beginSemanticPromptGroup(99);  // outside the ring
    EXPECT_EQ(buffer->activeSemanticGroupID, 2u);
    EXPECT_EQ(buffer->semanticPromptStartRow(), std::nullopt);  // no opening mark yet
}

TEST(SemanticGroupsTest, StartRowFollowsItsRowAndRebinds) {
    auto buffer = makeBuffer(10, 4, 6);  // a ring of 10 rows
    auto& lines = buffer->lines();
    // Finds a line by pointer identity, which gives the tests a position that does not depend on
    // the buffer's own tracking.
    auto rowOf = [&](const BufferLinePtr& line) -> std::optional<std::int64_t> {
        for (std::int64_t i = 0; i < lines.count(); ++i)
            if (lines.row(i) == line) return i;
        return std::nullopt;
    };
    print(*buffer, "one\n");
    // The cursor's y is relative to the screen, so yBase is added to get the absolute row, here 1.
    const std::int64_t start = buffer->yBase() + buffer->y();
    const BufferLinePtr startLine = lines.row(start);
    buffer->beginSemanticPromptGroup(start);
    buffer->setSemanticMark(SemanticPromptKind::initial, start, 2);
    buffer->semanticInput = SemanticInputState::prompt;
    EXPECT_EQ(buffer->semanticPromptStartRow(), start);
    // Reuse needs the open input state set just above as well as the mark on this row.
    EXPECT_TRUE(buffer->canReuseSemanticGroup(start));
    EXPECT_EQ(buffer->activeSemanticPromptOrigin(), (Position{2, start}));

    // Scrolling into history keeps the absolute row while the ring has room.
    for (int i = 0; i < 6; ++i)
        print(*buffer, "out\n");
    ASSERT_LT(lines.count(), lines.maxLength());
    EXPECT_EQ(buffer->semanticPromptStartRow(), start);
    // While the remembered row still holds the start line, no search through the ring is needed.
    EXPECT_EQ(buffer->semanticPromptRowScanCount, 0);

    // Once the ring is full, each scroll drops the oldest row and the start row moves up.
    print(*buffer, "a\nb\nc\n");
    ASSERT_EQ(lines.count(), lines.maxLength());
    // The cursor was on row 7 and the ring ends at row 9, so two of the three newlines still fit
    // and the third drops the oldest row. The start line moves from row 1 to row 0.
    ASSERT_LT(*rowOf(startLine), start);
    EXPECT_EQ(buffer->semanticPromptStartRow(), rowOf(startLine));
    // The remembered row no longer matched, so one scan found the line again.
    EXPECT_EQ(buffer->semanticPromptRowScanCount, 1);

    // A secondary mark of the group elsewhere takes over once the first start row is recycled.
    const std::int64_t other = buffer->yBase() + buffer->y();
    const BufferLinePtr otherLine = lines.row(other);
    buffer->setSemanticMark(SemanticPromptKind::secondary, other, 0);
    for (int i = 0; i < 3; ++i)
        print(*buffer, "more\n");
    // Holding a pointer to a line does not prove that it is still the prompt: once trimmed, the
    // line is used again without its marks, so the marks must be checked.
    ASSERT_TRUE(startLine->semanticMarks().empty());  // recycled
    EXPECT_EQ(buffer->semanticPromptStartRow(), rowOf(otherLine));
    EXPECT_EQ(buffer->semanticPromptStartLine, otherLine);

    // Twelve newlines turn over the whole ring of 10 rows, so no mark of the group is left and the
    // kept line pointer is released.
    for (int i = 0; i < 12; ++i)
        print(*buffer, "gone\n");
    EXPECT_EQ(buffer->semanticPromptStartRow(), std::nullopt);
    EXPECT_FALSE(buffer->semanticPromptStartLine);
}

TEST(SemanticGroupsTest, ReuseNeedsAnOpenInputState) {
    auto buffer = makeBuffer(10, 4, 6);
    buffer->beginSemanticPromptGroup(0);
    buffer->setSemanticMark(SemanticPromptKind::initial, 0, 0);
    // The mark and the row are right in both rounds, so the input state alone prevents reuse.
    for (auto state : {SemanticInputState::idle, SemanticInputState::submitted}) {
        buffer->semanticInput = state;
        EXPECT_FALSE(buffer->canReuseSemanticGroup(0));
    }
    buffer->semanticInput = SemanticInputState::armed;
    EXPECT_TRUE(buffer->canReuseSemanticGroup(0));
    // The state allows it, but the group's mark is on row 0, not row 1.
    EXPECT_FALSE(buffer->canReuseSemanticGroup(1));
}

TEST(SemanticGroupsTest, RowKinds) {
    auto buffer = makeBuffer(10, 8, 0);
    buffer->beginSemanticPromptGroup(1);
    buffer->setSemanticMark(SemanticPromptKind::initial, 1, 0);
    const std::uint64_t group = buffer->activeSemanticGroupID;
    auto& lines = buffer->lines();
    // Rows join a prompt in two ways: by soft wrap from the row above, or by carrying the group's
    // identifier after a hard line break. Row 4 gets neither, which leaves a gap above row 5.
    lines[2].setWrapped(true);                       // soft wrap of the prompt row
    lines[3].semanticHardContinuationGroup = group;  // a hard continuation of the group
    lines[5].semanticHardContinuationGroup = group;
    lines[6].semanticHardContinuationGroup = group + 1;

    EXPECT_EQ(buffer->semanticRowKind(1), SemanticPromptKind::initial);
    EXPECT_EQ(buffer->semanticRowKind(2), SemanticPromptKind::continuation);
    EXPECT_EQ(buffer->semanticRowKind(3), SemanticPromptKind::continuation);
    EXPECT_EQ(buffer->semanticRowKind(4), std::nullopt);  // unwrapped, no hard group
    EXPECT_EQ(buffer->semanticRowKind(0), std::nullopt);
    EXPECT_EQ(buffer->semanticRowKind(99), std::nullopt);
    EXPECT_TRUE(buffer->rowContinuesActiveGroupHard(3));
    EXPECT_FALSE(buffer->rowContinuesActiveGroupHard(4));

    // Closing the gap makes rows 1 to 5 an unbroken run, so row 5 now traces back to the initial
    // mark. Row 6 carries another identifier and stays outside.
    lines[4].semanticHardContinuationGroup = group;
    EXPECT_EQ(buffer->semanticRowKind(5), SemanticPromptKind::continuation);
    EXPECT_EQ(buffer->semanticRowKind(6), std::nullopt);  // another hard group below ours
}

TEST(SemanticGroupsTest, ClickOriginsAndMarks) {
    auto buffer = makeBuffer(10, 6, 0);
    buffer->beginSemanticPromptGroup(1);
    buffer->setSemanticMark(SemanticPromptKind::initial, 1, 2);
    buffer->setSemanticMark(SemanticPromptKind::secondary, 2, 4);
    // A click belongs to the last mark at or before it in reading order, with marks at (2,1) and
    // (4,2). One that comes before them both falls back to the group's origin.
    EXPECT_EQ(buffer->semanticPromptRelativeOrigin({0, 0}), (Position{2, 1}));  // above the origin
    EXPECT_EQ(buffer->semanticPromptRelativeOrigin({3, 2}), (Position{2, 1}));  // left of the mark
    EXPECT_EQ(buffer->semanticPromptRelativeOrigin({5, 2}), (Position{4, 2}));
    EXPECT_EQ(buffer->semanticPromptRelativeOrigin({0, 4}), (Position{4, 2}));

    // Column 50 does not exist in a 10-column row, so the mark is reported in the last column, 9.
    buffer->lines()[3].setSemanticMark(SemanticPromptKind::right, 50, 1);
    EXPECT_EQ(buffer->semanticPromptMarks(3),
              (std::vector<SemanticPromptAnchor>{{{9, 3}, SemanticPromptKind::right}}));
    EXPECT_TRUE(buffer->semanticPromptMarks(99).empty());
}

TEST(SemanticGroupsTest, MovingTheOriginMarkMovesThePromptStart) {
    auto buffer = makeBuffer(10, 6, 0);
    buffer->beginSemanticPromptGroup(1);
    buffer->setSemanticMark(SemanticPromptKind::initial, 1, 3);
    auto& lines = buffer->lines();
    // Copying the full row moves the mark instead of duplicating it: row 1 loses it, and the
    // tracked start line and row both change to row 4. Two rows with the same initial mark would
    // leave the start ambiguous.
    lines[4].copyFrom(lines[1], 0, 0, 10);
    EXPECT_EQ(buffer->semanticPromptStartLine, lines.row(4));
    EXPECT_TRUE(lines[1].semanticMarks().empty());
    EXPECT_EQ(buffer->semanticPromptStartRow(), 4);
}

}  // namespace
}  // namespace corvane::termloom

namespace corvane::termloom {
namespace {

TEST(SemanticPromptValues, NamesAndEquality) {
    using K = SemanticPromptKind;
    const std::vector<std::tuple<K, std::string_view, std::string_view>> kinds = {
        {K::initial, "i", "initial"},
        {K::right, "r", "right"},
        {K::continuation, "c", "continuation"},
        {K::secondary, "s", "secondary"},
    };
    for (const auto& [kind, tag, text] : kinds) {
        EXPECT_EQ(tagName(kind), tag);
        EXPECT_EQ(description(kind), text);
        EXPECT_EQ(SemanticContent::prompt(kind).description(), "prompt(" + std::string(text) + ")");
    }
    EXPECT_EQ(SemanticContent::input().description(), "input");

    EXPECT_NE((SemanticMark{K::initial, 3, 1}), (SemanticMark{K::initial, 3, 2}));

    using B = SemanticPromptClickBehavior;
    using M = SemanticPromptClickModifiers;
    // The modifiers are bit flags: shift is 1 and command is 8, which together make 9.
    EXPECT_EQ((M{M::shift, M::command}).rawValue, 9);
    // Requiring an empty set is a different value from plain enabled, even though the modifiers
    // are equal, because the case takes part in the comparison.
    const B emptyRequirement{B::Case::requireModifier, M{}};
    EXPECT_NE(emptyRequirement, (B{B::Case::enabled, M{}}));
    EXPECT_TRUE(emptyRequirement.accepts(M{}));
    // The order in which modifiers are listed has no effect on equality.
    EXPECT_EQ((B{B::Case::requireModifier, M{M::command, M::option}}),
              (B{B::Case::requireModifier, M{M::option, M::command}}));
    // Enabled without modifiers does not accept a click with option held.
    EXPECT_FALSE((B{B::Case::enabled, M{}}).accepts(M{M::option}));
    EXPECT_EQ(SemanticPromptPointerSnapshot{},
              (SemanticPromptPointerSnapshot{false, false, 0, false}));
}

TEST(SemanticPromptClickModifiers, BehavesAsASetOfHeldKeys) {
    using M = SemanticPromptClickModifiers;
    M shiftControl{M::shift, M::control};
    M commandOnly{M::command};
    EXPECT_EQ(shiftControl.rawValue, 3);
    EXPECT_EQ((shiftControl | commandOnly).rawValue, 11);
    EXPECT_TRUE((shiftControl & commandOnly).empty());
    // Shift is in both sets and cancels out, leaving the two keys that differ.
    EXPECT_EQ((shiftControl ^ M{M::shift, M::option}).rawValue, M::control | M::option);
    EXPECT_TRUE(M{M::shift}.isSubset(shiftControl));
    EXPECT_FALSE(shiftControl.isSubset(M{M::shift}));
    EXPECT_TRUE(shiftControl.isDisjoint(commandOnly));
    // Starts with no keys held; removing option must leave shift in place.
    M held;
    held.insert(M::option);
    held.insert(M::shift);
    held.remove(M::option);
    EXPECT_EQ(held, M{M::shift});
}

}  // namespace
}  // namespace corvane::termloom
