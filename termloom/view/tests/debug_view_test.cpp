// The debug overlay: the ring's slots in storage order beside the logical lines it holds.
#include <gtest/gtest.h>

#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/view/terminal_debug_view.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

// A 4 × 24 terminal with the debug view attached. Without a scrollback value the ring has just the
// 24 screen rows; with one it has further slots that start unfilled.
struct DebugFixture {
    explicit DebugFixture(std::optional<std::int64_t> scrollback)
        : gui(clock),
          view(
              FontSet::match("DejaVu Sans Mono", 14),
              std::make_shared<ExecutorScheduler>(gui.get_executor()),
              [&] {
                  TerminalOptions options;
                  options.cols = 4;
                  options.rows = 24;
                  options.scrollback = scrollback.value_or(0);
                  return options;
              }(),
              nullptr, clock),
          debug(nullptr, view) {
        // The options take a plain number, so the view starts with 0 and the absent value is
        // applied afterwards.
        if (!scrollback) view.changeScrollback(std::nullopt);
    }
    // The debug view refers to the view, so it comes last and is destroyed first.
    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
    TerminalDebugView debug;
};

TEST(TerminalDebugView, ShowsEverySlotWithTheViewportMarkers) {
    DebugFixture fixture(std::nullopt);
    // The label has no figures until the view's first redraw.
    EXPECT_EQ(fixture.debug.label().text(), "WAITING");
    fixture.view.feed("ab");
    fixture.view.updateDisplay();
    EXPECT_EQ(fixture.debug.label().text(), "x: 2 y: 0 yDisp: 0 yBase: 0 clc: 24 startIndex: 0");
    const std::vector<QString> rows = fixture.debug.rowTexts();
    ASSERT_EQ(rows.size(), 24u);
    // DB marks row 0 because yDisp and yBase are both 0. Row 1 has two spaces in that place, then
    // its four blank cells.
    EXPECT_EQ(rows[0], "[000:000]DBab  [000]DBab  ");
    EXPECT_EQ(rows[1], "[001:001]      [001]      ");
}

TEST(TerminalDebugView, UnfilledSlotsShowEmptyAndNothingPastTheCountIsRead) {
    DebugFixture fixture(100);
    Buffer& buffer = fixture.view.getTerminal().buffer();
    // Taken before rowTexts(), so the check below can tell whether reading added lines.
    const std::int64_t count = buffer.lines().count();
    ASSERT_EQ(count, 24);
    ASSERT_GT(buffer.lines().maxLength(), count);
    const std::vector<QString> rows = fixture.debug.rowTexts();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(buffer.lines().maxLength()));
    // Slot 30 is past the 24 filled lines but inside the ring, so it must be reported without
    // being created.
    EXPECT_EQ(rows[30], "[030:030]  <empty>");
    EXPECT_EQ(buffer.lines().count(), count) << "reading made no line";
    EXPECT_FALSE(buffer.lines().peek(30)) << "nor filled a slot";
}

}  // namespace
}  // namespace corvane::termloom::view
