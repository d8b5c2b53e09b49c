// The steps face: its progress header, the reveal of the current step on the manual clock, the
// footer and the Return key, and rows kept by step across specs.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>

#include "setup/setup_steps_view.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace std::chrono_literals;
using Kind = SetupAction::Kind;

// Fills in just the fields these tests need and leaves the rest of the step at its defaults. The
// summary is built from the id, so each row's text tells it apart from the others.
SetupStep planned(SetupStepID id, SetupStatus status, std::vector<SetupAction> actions = {}) {
    SetupStep step;
    step.id = id;
    step.status = status;
    step.summary = "Summary of " + std::string(rawValue(id));
    step.actions = std::move(actions);
    return step;
}

// Ten steps: three complete, then ones that need the owner.
SetupStepsInputs tenSteps() {
    SetupStepsInputs in;
    for (SetupStepID id : allSetupSteps) {
        // The enum value doubles as the position in in.steps, and a later test indexes the vector
        // by it, so allSetupSteps has to stay in enum order.
        const auto index = static_cast<int>(id);
        in.steps.push_back(planned(id,
                                   index < 3 ? SetupStatus::complete : SetupStatus::actionRequired,
                                   {SetupAction::allow(id), Kind::skipStep}));
        if (index < 3) in.checkmarks.insert(id);
    }
    // Set by hand rather than taken from in.steps, so a test can change the total to 0 or 11
    // without touching the rows.
    in.summary.total = 10;
    return in;
}

// Member order matters: gui is built from clock and view from gui, and destruction runs in
// reverse, so view is gone before the vectors its callbacks write to.
struct StepsFixture {
    ManualClock clock;
    qt::GuiContext gui{clock};
    std::vector<SetupAction> performed;
    std::vector<std::optional<SetupStepID>> inspected;
    SetupStepsView view{gui,
                        {[this](const SetupAction& a) { performed.push_back(a); },
                         [this](std::optional<SetupStepID> s) { inspected.push_back(s); },
                         [](DragSourceSpec::Carries) { return std::filesystem::path("/opt"); }}};

    StepsFixture() {
        view.resize(640, 420);
        view.show();
        testing::drainEvents();
    }
    // Draining after the clock moves lets events queued by whatever came due run before the next
    // assertion.
    void advance(std::chrono::nanoseconds step) {
        clock.advance(step);
        testing::drainEvents();
    }
};

TEST(SetupStepsList, ShowsProgressClampedToTheBarAndTheTotalAsItIs) {
    StepsFixture f;
    SetupStepsInputs in = tenSteps();
    f.view.apply(setupStepsSpec(in));
    EXPECT_EQ(f.view.progressBar()->maximum(), 10);
    EXPECT_EQ(f.view.progressBar()->value(), 3);
    EXPECT_EQ(f.view.progressText()->text(), "3 of 10");
    EXPECT_EQ(f.view.progressBar()->accessibleName(), "Setup progress");
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(f.view.progressBar());
    EXPECT_EQ(spoken->text(QAccessible::Name), "Setup progress");
    EXPECT_EQ(spoken->text(QAccessible::Value), "3 of 10");

    // With a total of 0 the bar's maximum is raised to 1 and its value cut from 3 to 1, while the
    // text keeps the raw numbers. A QProgressBar whose minimum and maximum are both 0 would show a
    // busy indicator instead.
    in.summary.total = 0;
    f.view.apply(setupStepsSpec(in));
    EXPECT_EQ(f.view.progressBar()->maximum(), 1);
    EXPECT_EQ(f.view.progressBar()->value(), 1) << "three done steps fill a bar of one";
    EXPECT_EQ(f.view.progressText()->text(), "3 of 0");

    // With no steps left, row() answers null for an id rather than handing back a stale row.
    in.steps.clear();
    in.checkmarks.clear();
    f.view.apply(setupStepsSpec(in));
    EXPECT_EQ(f.view.progressText()->text(), "0 of 0");
    EXPECT_EQ(f.view.row(SetupStepID::service), nullptr);
}

TEST(SetupStepsList, TwoCurrentChangesTenMillisecondsApartScrollOnceToTheSecond) {
    StepsFixture f;
    SetupStepsInputs in = tenSteps();
    in.inspectedStep = SetupStepID::iPhone;
    f.view.apply(setupStepsSpec(in));
    f.advance(40ms);
    // Uses up the reveal for the initial step, so the counts below concern only the two later
    // changes.
    ASSERT_EQ(f.view.reveals(), 1);
    QScrollBar* bar = f.view.list()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the list must scroll for this test";
    const int before = bar->value();

    in.inspectedStep = SetupStepID::tools;
    f.view.apply(setupStepsSpec(in));
    f.advance(10ms);
    in.inspectedStep = SetupStepID::files;
    f.view.apply(setupStepsSpec(in));
    // Now 35 ms after the change to tools but only 25 ms after the change to files. A delay
    // counted from the first change would have run out by now; one restarted by the second has
    // not.
    f.advance(25ms);
    EXPECT_EQ(f.view.reveals(), 1) << "the first change's reveal was cancelled";
    EXPECT_EQ(bar->value(), before);
    // At 30 ms after the second change the reveal is due. The two checks together pin the delay
    // above 25 ms and at most 30 ms.
    f.advance(5ms);
    EXPECT_EQ(f.view.reveals(), 2);

    testing::screenshot(f.view, "steps-list-revealed");
    StepRowWidget* row = f.view.row(SetupStepID::files);
    // Mapped into the viewport, the row's middle reflects the current scroll offset. The tolerance
    // of 1 below absorbs the rounding of halved integer heights.
    const int rowCentre = row->mapTo(f.view.list()->viewport(), QPoint(0, row->height() / 2)).y();
    EXPECT_NEAR(rowCentre, f.view.list()->viewport()->height() / 2, 1);
    EXPECT_TRUE(row->spec().highlighted);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(row->header())->state().selected);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(f.view.row(SetupStepID::tools)->header())
                     ->state()
                     .selected);
    EXPECT_TRUE(row->body()->isVisibleTo(row));
    EXPECT_FALSE(f.view.row(SetupStepID::tools)->body()->isVisibleTo(row));
}

TEST(SetupStepsList, TheFooterAndTheReturnKeyFollowTheSpec) {
    StepsFixture f;
    SetupStepsInputs in = tenSteps();
    // No inspectedStep is set here, so it is the active step that opens the terminals row.
    in.activeStep = SetupStepID::terminals;
    in.isActive = true;
    in.summary.primary = SetupAction(Kind::stopSetup);
    f.view.apply(setupStepsSpec(in));
    ASSERT_TRUE(f.view.footer()->isVisibleTo(&f.view));
    EXPECT_EQ(f.view.footerPrimary()->buttonStyle(), kit::ButtonStyle::bordered);
    // Stop is never the default: the open row's prominent button takes Return.
    EXPECT_EQ(f.view.defaultButton(), f.view.row(SetupStepID::terminals)->firstButton());
    f.view.footerPrimary()->click();
    EXPECT_EQ(f.performed, (std::vector<SetupAction>{Kind::stopSetup}));

    // The open row's own first action as primary: no footer at all.
    in.summary.primary = SetupAction::allow(SetupStepID::terminals);
    f.view.apply(setupStepsSpec(in));
    EXPECT_FALSE(f.view.footer()->isVisibleTo(&f.view));
}

TEST(SetupStepsList, RowsKeepTheirButtonsAndMenusAcrossSpecs) {
    StepsFixture f;
    SetupStepsInputs in = tenSteps();
    in.inspectedStep = SetupStepID::tools;
    // A reference into in.steps, valid only while the vector is not resized.
    SetupStep& tools = in.steps[static_cast<std::size_t>(SetupStepID::tools)];
    // Two copy actions differing only in their command: the first becomes the row's button, the
    // second goes to the menu, where the command in its object name tells them apart.
    tools.actions = {
        SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux"), Kind::checkAgain,
        SetupAction::copyInstallCommand("sudo apt-get install git", "git"), Kind::skipStep};
    tools.help = {SetupAction::openURL("https://example.com/help")};
    // Tags and an ampersand would change the label if it were read as rich text, so the status
    // line must show them literally.
    tools.summary = "<b>R&D</b>";
    f.view.apply(setupStepsSpec(in));
    StepRowWidget* row = f.view.row(SetupStepID::tools);
    SetupActionButton* copy = row->firstButton();
    copy->click();
    EXPECT_EQ(copy->title(), "Copied");

    // The new total makes the spec differ while the tools step stays the same. Comparing pointers
    // proves the row and button were reused, and the "Copied" title, which lives in the widget and
    // not in the spec, survives with them.
    in.summary.total = 11;
    f.view.apply(setupStepsSpec(in));
    EXPECT_EQ(f.view.row(SetupStepID::tools), row);
    EXPECT_EQ(row->firstButton(), copy);
    EXPECT_EQ(copy->title(), "Copied");

    ASSERT_NE(row->moreMenu(), nullptr);
    QStringList items;
    for (QAction* action : row->moreMenu()->actions())
        items << action->objectName();
    // Menu order is the leftover actions, then the help links. Check again is absent, since it is
    // not offered through this menu.
    EXPECT_EQ(items, (QStringList{"copyInstallCommand:sudo apt-get install git", "skipStep",
                                  "openURL:https://example.com/help"}));
    EXPECT_EQ(row->moreButton()->accessibleName(), "More");
    EXPECT_EQ(row->statusLine()->text(), "<b>R&D</b> · optional");
    EXPECT_EQ(row->statusLine()->textFormat(), Qt::PlainText);

    row->header()->findChild<QLabel*>();
    static_cast<QAbstractButton*>(f.view.row(SetupStepID::files)->header())->click();
    // Exactly one entry: the earlier click on the copy button did not count as inspecting a step.
    EXPECT_EQ(f.inspected, (std::vector<std::optional<SetupStepID>>{SetupStepID::files}));
}

}  // namespace
}  // namespace corvane::host::ui
