// The welcome and ready faces: the welcome column's width, the action areas, the ready header's
// colours, the iPhone list with its selection, tooltip, context menu and Delete key, in both
// palettes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTest>

#include "kit/empty_state_widget.hpp"
#include "kit/symbol_icon.hpp"
#include "setup/ready_view.hpp"
#include "setup/welcome_view.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using testing::Appearance;
using Kind = SetupAction::Kind;
using Tone = SetupSummary::Tone;

// Applies specs built from plain inputs to the welcome and ready views, then reads the child
// widgets back to check text, colour, visibility and callbacks. Inputs go through welcomeSpec or
// readySpec and then into the view's apply, and several tests apply a second spec to the same view
// to prove that it updates in place. The helper here makes one list entry, where a connected phone
// becomes `complete` and any other `off`. Callbacks append to vectors or raise a counter, so a
// test sees how often they ran as well as with what.
SetupSubitem phone(std::string id, std::string name, bool connected) {
    return {std::move(id), std::move(name), connected ? SetupStatus::complete : SetupStatus::off,
            std::nullopt, std::nullopt};
}

TEST(WelcomeFace, KeepsA460PointColumnCentredInAWideWindow) {
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        // Declared before the view, so the palette is in force while the widgets are built and
        // drawn, and until after they are destroyed.
        testing::ScopedAppearance scoped(appearance);
        ManualClock clock;
        qt::GuiContext gui(clock);
        WelcomeView view(gui, nullptr);
        view.resize(1000, 720);
        view.apply(welcomeSpec(WelcomeInputs{}));
        testing::screenshot(view, std::string("welcome-") + testing::appearanceName(appearance));
        EXPECT_EQ(view.column()->width(), 460);
        // The free space is split evenly: (1000 - 460) / 2 = 270 points on the left, with one
        // point allowed for rounding in the layout.
        EXPECT_NEAR(view.column()->x(), (1000 - 460) / 2, 1);
        // isVisibleTo asks whether the widget would show if the view were shown, so it works
        // without the view being on screen.
        EXPECT_TRUE(view.features()->isVisibleTo(&view));
        EXPECT_EQ(view.defaultButton(), view.button());
    }
}

TEST(WelcomeFace, DrawsTheMoveAndStartingAreas) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    std::vector<SetupAction> performed;
    // The callback writes to a local vector by reference, so the vector is declared before the
    // view and outlives it.
    WelcomeView view(gui, [&](const SetupAction& a) { performed.push_back(a); });
    view.resize(800, 640);

    WelcomeInputs move;
    move.summary.primary = SetupAction(Kind::moveToApplications);
    move.summary.detail = "Move Corvane into Applications first.";
    // The tags are deliberate: the message has to reach the screen as typed.
    move.errorMessage = "<b>Corvane could not be copied</b>";
    view.apply(welcomeSpec(move));
    testing::screenshot(view, "welcome-move");
    EXPECT_FALSE(view.features()->isVisibleTo(&view));
    EXPECT_EQ(view.caption()->text().toStdString(), *move.errorMessage);
    // A label left on Qt's automatic format would take the <b> tags for rich text. Comparing the
    // text alone would not notice, because text() returns the source string either way.
    EXPECT_EQ(view.caption()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view.caption()->palette().color(QPalette::WindowText), kit::Theme::current().orange);
    view.button()->click();
    // One click gives exactly one action, and it is the summary's primary one.
    EXPECT_EQ(performed, (std::vector<SetupAction>{Kind::moveToApplications}));

    // Applied to the view that still holds the previous state, so the button and the orange
    // caption have to be taken away again, not merely left unset.
    WelcomeInputs starting;
    starting.summary.tone = Tone::working;
    view.apply(welcomeSpec(starting));
    EXPECT_EQ(view.statusText()->text(), "Starting Corvane…");
    EXPECT_FALSE(view.button()->isVisibleTo(&view));
    EXPECT_FALSE(view.caption()->isVisibleTo(&view));
}

struct ReadyFixture {
    ManualClock clock;
    qt::GuiContext gui{clock};
    std::vector<std::string> revoked;
    int revokedSelected = 0;
    std::vector<std::optional<std::string>> selected;
    // Declared last because its callbacks capture `this` and write to the members above; it is
    // therefore destroyed before them. The first callback is left null, as no test here uses it.
    ReadyView view{gui,
                   {nullptr, [this](const std::string& id) { revoked.push_back(id); },
                    [this] { ++revokedSelected; },
                    [this](std::optional<std::string> id) { selected.push_back(id); }}};
    ReadyFixture() { view.resize(640, 480); }
};

TEST(ReadyFace, HeaderColourFollowsTheMoodInBothPalettes) {
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(testing::appearanceName(appearance));
        testing::ScopedAppearance scoped(appearance);
        // Read after the appearance is set, so the expected colours belong to the palette being
        // drawn.
        const kit::Theme theme = kit::Theme::current();
        ReadyFixture f;
        ReadyInputs in;
        in.isReachable = true;
        in.summary.tone = Tone::ready;
        // Tone and problem flag contradict each other on purpose, to fix which of them decides the
        // colour.
        in.hasProblem = true;
        f.view.apply(readySpec(in));
        EXPECT_EQ(f.view.moodSymbol()->color(), theme.red) << "a problem beats a ready tone";

        in.hasProblem = false;
        in.summary.tone = Tone::neutral;
        in.summary.banner = "The background service is restarting.";
        // One phone, connected, gives the counts 1 and 1 in the detail line.
        in.clients = {phone("a", "Ana's iPhone", true)};
        f.view.apply(readySpec(in));
        testing::screenshot(f.view,
                            std::string("ready-banner-") + testing::appearanceName(appearance));
        EXPECT_EQ(f.view.moodSymbol()->color(), theme.orange);
        EXPECT_EQ(f.view.detail()->text(), "1 iPhone authorized · 1 connected");
        EXPECT_TRUE(f.view.bannerRow()->isVisibleTo(&f.view));
    }
}

TEST(ReadyFace, ShowsTheEmptyStatesByReachability) {
    ReadyFixture f;
    ReadyInputs in;
    in.isReachable = true;
    f.view.apply(readySpec(in));
    // The area holds a different kind of widget for each state, so it is fetched again after every
    // apply and its type is tested with a cast. The assertion stops the test before a null pointer
    // is used.
    auto* empty = dynamic_cast<kit::EmptyStateWidget*>(f.view.clientsArea());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->title(), "No iPhones");
    in.isReachable = false;
    f.view.apply(readySpec(in));
    auto* text = dynamic_cast<QLabel*>(f.view.clientsArea());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "Your iPhones will appear when Corvane reconnects.");
}

TEST(ReadyFace, ListsIPhonesLiterallyAndRevokesThroughMenuAndDelete) {
    ReadyFixture f;
    const std::string name = "<b>R&D</b><img src=x>";
    ReadyInputs in;
    in.isReachable = true;
    in.clients = {phone("a", name, true), phone("b", "Ben's iPhone", false)};
    // The first phone has a fingerprint containing markup and the second has none, which covers
    // both the escaped tooltip and the empty one.
    in.fingerprint = [&](const std::string& id) -> std::optional<std::string> {
        if (id == "a") return "<i>AB:CD</i>";
        return std::nullopt;
    };
    in.canRevoke = false;
    f.view.apply(readySpec(in));
    f.view.show();
    testing::screenshot(f.view, "ready-markup-name");
    // The status dot keeps the header's 20-point margin from the window's edge.
    EXPECT_GE(f.view.clientRow("a")->dot()->mapTo(&f.view, QPoint()).x(), 20);
    EXPECT_EQ(f.view.clientRow("a")->title()->text().toStdString(), name);
    EXPECT_EQ(f.view.clientRow("a")->title()->textFormat(), Qt::PlainText);
    // Qt shows a tooltip as rich text when it looks like markup, so the fingerprint is escaped
    // inside the paragraph: <i> becomes &lt;i&gt; and is displayed literally.
    EXPECT_EQ(f.view.clientItem("a")->toolTip(),
              "<p style='white-space:pre-wrap'>&lt;i&gt;AB:CD&lt;/i&gt;</p>");
    EXPECT_EQ(f.view.clientItem("b")->toolTip(), "");

    QMenu* menu = f.view.contextMenu("a");
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), "Revoke Access");
    // Without permission to revoke, the entry stays in the menu but is disabled.
    EXPECT_FALSE(menu->actions().front()->isEnabled());
    in.canRevoke = true;
    f.view.apply(readySpec(in));
    // Fetched again after the new spec, so that the enabled state reflects canRevoke as it is now.
    menu = f.view.contextMenu("a");
    EXPECT_TRUE(menu->actions().front()->isEnabled());
    menu->actions().front()->trigger();
    EXPECT_EQ(f.revoked, std::vector<std::string>{"a"});

    // Selecting reports the id; a new spec keeps the row and its selection.
    SetupClientRow* row = f.view.clientRow("b");
    f.view.clientItem("b")->setSelected(true);
    EXPECT_EQ(f.selected, (std::vector<std::optional<std::string>>{std::string("b")}));
    // Feeds the reported selection back in, as the view's owner would. Applying it must not report
    // it again, or owner and view would keep answering each other.
    in.selectedClientID = "b";
    // Changes the other phone, so the spec really differs and the list has something to update.
    in.clients[0].status = SetupStatus::off;
    f.view.apply(readySpec(in));
    EXPECT_EQ(f.view.clientRow("b"), row);
    EXPECT_TRUE(f.view.clientItem("b")->isSelected());
    EXPECT_EQ(f.selected.size(), 1u) << "applying a spec reports no selection";

    f.view.list()->setFocus();
    QTest::keyClick(f.view.list(), Qt::Key_Delete);
    // Delete takes a different path from the menu: it calls the callback without an id, leaving
    // the receiver to know what is selected.
    EXPECT_EQ(f.revokedSelected, 1);
}

}  // namespace
}  // namespace corvane::host::ui
