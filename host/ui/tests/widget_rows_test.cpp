// The setup rows' widgets: the copy button's clipboard and feedback on the manual clock, the
// badge's colours in both palettes, and outside text shown literally.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QUrl>

#include "kit/clipboard.hpp"
#include "kit/theme.hpp"
#include "setup/setup_row.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace std::chrono_literals;
using testing::Appearance;

// A bordered button for `action`, labelled as the rows label it.
ActionButtonSpec buttonFor(const SetupAction& action) {
    // The values are positional, so they must follow the field order of ActionButtonSpec; a field
    // added in the middle shifts what comes after it. Tests that need a tooltip or a busy button
    // set those by name afterwards.
    return {
        action, actionButtonLabel(action, false), "", false, 0, true, ButtonStyle::bordered, false,
        false};
}

TEST(SetupRowCopy, TheClipboardHoldsOnlyThePlainCommandAfterAnImage) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    clipboard->setImage(image);
    // Checks the starting point: without an image on the clipboard, its absence at the end would
    // prove nothing.
    ASSERT_TRUE(clipboard->mimeData()->hasImage());

    kit::replaceClipboardWithPlainText(QStringLiteral("sudo apt-get install tmux"));
    const QMimeData* data = clipboard->mimeData();
    // Comparing the whole list also rules out any further format beside the plain text, which a
    // check of the text alone would miss.
    EXPECT_EQ(data->formats(), QStringList{QStringLiteral("text/plain")});
    EXPECT_EQ(data->text(), QStringLiteral("sudo apt-get install tmux"));
    EXPECT_FALSE(data->hasImage());
}

TEST(SetupRowCopy, ShowsCopiedFromTheFirstPressUntilOneAndAHalfSecondsLater) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    std::vector<SetupAction> performed;
    SetupActionButton button(gui, [&](const SetupAction& action) { performed.push_back(action); });
    const SetupAction copy = SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux");
    const ActionButtonSpec spec = buttonFor(copy);
    button.apply(spec);
    const QString idle = button.title();
    // If the idle title were already "Copied", the checks below could not tell feedback from rest.
    ASSERT_NE(idle, "Copied");

    button.click();
    EXPECT_EQ(button.title(), "Copied");
    clock.advance(1s);
    testing::drainEvents();
    button.click();
    EXPECT_EQ(button.title(), "Copied");
    // Now 1.499 s after the first press and 0.499 s after the second.
    clock.advance(499ms);
    testing::drainEvents();
    EXPECT_EQ(button.title(), "Copied");
    // Reaches 1.5 s after the first press. Had the second press restarted the timer, the title
    // would stay "Copied" until 2.5 s.
    clock.advance(1ms);
    testing::drainEvents();
    EXPECT_EQ(button.title(), idle) << "the first press's timer ends the feedback";
    // The press made during the feedback performed its action too; the feedback affects the title
    // and does not block the button.
    EXPECT_EQ(performed, (std::vector<SetupAction>{copy, copy}));

    // Another action performs without feedback.
    const ActionButtonSpec other = buttonFor(SetupAction::Kind::checkAgain);
    button.apply(other);
    button.click();
    EXPECT_EQ(button.title(), QString::fromStdString(other.action.title()));
}

TEST(SetupRowCopy, ABusyButtonCannotBePressedAndKeepsItsTooltip) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    int pressed = 0;
    SetupActionButton button(gui, [&](const SetupAction&) { ++pressed; });
    ActionButtonSpec spec = buttonFor(SetupAction::Kind::checkAgain);
    // Contains a tag and an ampersand, so the expected tooltip shows both being escaped inside the
    // paragraph that the button adds itself.
    spec.tooltip = "<b>Check</b> & see";
    spec.busy = true;
    button.apply(spec);
    button.click();
    EXPECT_EQ(pressed, 0);
    EXPECT_FALSE(button.isEnabled());
    EXPECT_FALSE(button.icon().isNull());
    EXPECT_EQ(button.toolTip(),
              "<p style='white-space:pre-wrap'>&lt;b&gt;Check&lt;/b&gt; &amp; see</p>");
}

// Whether `image` has a pixel within a few steps of `color` (the ring and glyph are antialiased).
bool hasColorNear(const QImage& image, const QColor& color) {
    for (QRgb pixel : testing::colorsIn(image, image.rect())) {
        const QColor seen = QColor::fromRgb(pixel);
        // The three channels must each differ by less than 12, so an expected red of 200 accepts
        // 189 to 211. One matching pixel is enough, which tells that the colour occurs but not
        // where.
        if (std::abs(seen.red() - color.red()) < 12 &&
            std::abs(seen.green() - color.green()) < 12 &&
            std::abs(seen.blue() - color.blue()) < 12)
            return true;
    }
    return false;
}

TEST(SetupRowMarker, DrawsEachKindInItsColourInBothPalettes) {
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(testing::appearanceName(appearance));
        testing::ScopedAppearance scoped(appearance);
        // Read after the appearance is switched, so that the expected colours come from the
        // palette the marker is drawn with. This is also why the table of cases is built inside
        // the loop.
        const kit::Theme theme = kit::Theme::current();
        struct Case {
            const char* name;
            MarkerKind kind;
            QColor expected;
        };
        const Case cases[] = {
            {"needs-you", MarkerKind::needsYou(3), theme.accent},
            {"complete", MarkerKind::of(MarkerKind::Case::complete), theme.green},
            {"problem", MarkerKind::of(MarkerKind::Case::problem), theme.red},
            {"waiting-for-owner", MarkerKind::of(MarkerKind::Case::waitingForOwner), theme.orange},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SetupMarker marker;
            marker.apply(c.kind, "Needs You");
            // The file name joins kind and appearance, which keeps the eight images, four kinds in
            // two palettes, from overwriting one another.
            const QImage shot =
                testing::screenshot(marker, std::string("marker-") + c.name + "-" +
                                                testing::appearanceName(appearance));
            EXPECT_EQ(shot.size(), QSize(24, 24));
            EXPECT_TRUE(hasColorNear(shot, c.expected));
            EXPECT_EQ(marker.accessibleName(), "Needs You");
        }
    }
}

TEST(SetupRowText, ShowsAPhoneNameAndDetailsLiterally) {
    const std::string name = "<b>R&D</b><img src=x>";
    SetupClientRow client;
    client.apply(clientRow(SetupSubitem{"id-1", name, SetupStatus::complete, "<i>detail</i>", {}}));
    testing::screenshot(client, "client-row-markup-name");
    EXPECT_EQ(client.title()->text().toStdString(), name);
    // The text alone would compare equal even if the label rendered it as markup. The format is
    // what makes QLabel show the tags as characters, since its default guesses from the content.
    EXPECT_EQ(client.title()->textFormat(), Qt::PlainText);

    ManualClock clock;
    qt::GuiContext gui(clock);
    SetupSubitemRow line(gui, nullptr);
    line.apply(subitemRow(SetupSubitem{"s", name, SetupStatus::recommended, {}, {}}, false));
    EXPECT_EQ(line.title()->text().toStdString(), name);
    EXPECT_EQ(line.title()->textFormat(), Qt::PlainText);
    // Asked relative to the row because the row itself is never shown; isVisible() would be false
    // here even for a button that the row offers.
    EXPECT_FALSE(line.button()->isVisibleTo(&line));
}

TEST(SetupRowDragSource, CarriesTheFolderItFindsWhenTheDragStarts) {
    std::filesystem::path running = "/opt/Corvane";
    // Captures the path by reference and answers from its current value. The service's folder is
    // derived from it: /opt/Corvane gives /opt/Corvane/libexec/corvane.
    PermissionDragSource tile([&](DragSourceSpec::Carries carries) {
        return carries == DragSourceSpec::Carries::runningApp ? running
                                                              : running / "libexec/corvane";
    });
    tile.apply(dragSource(SetupStepID::screenRecording));
    EXPECT_EQ(tile.dragURL(), QUrl::fromLocalFile("/opt/Corvane"));
    running = "/home/ana/Applications/Corvane";  // moved while the row was open
    // There was no apply() since the move, so the new path shows that the tile asks for its folder
    // at the time of the call and keeps no earlier answer.
    EXPECT_EQ(tile.dragURL(), QUrl::fromLocalFile("/home/ana/Applications/Corvane"));
    // This step carries the service's folder rather than the running app, so the same tile now
    // takes the other branch of the lambda.
    tile.apply(dragSource(SetupStepID::accessibility));
    EXPECT_EQ(tile.dragURL(),
              QUrl::fromLocalFile("/home/ana/Applications/Corvane/libexec/corvane"));
    testing::screenshot(tile, "drag-source");
    QStringList names;
    for (QLabel* label : tile.findChildren<QLabel*>())
        names << label->text();
    EXPECT_TRUE(names.contains("CorvaneService"));
}

}  // namespace
}  // namespace corvane::host::ui
