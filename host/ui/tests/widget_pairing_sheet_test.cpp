// The pairing sheet: the QR code read back by a real decoder in both palettes, the code area's
// states, the countdown on the manual clock, the keys of each face and a phone name that is not
// markup. Tokens here are fixtures.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QStackedWidget>
#include <filesystem>
#include <fstream>

#include "corvane/host/pairing_image.hpp"
#include "corvane/platform/process.hpp"
#include "kit/buttons.hpp"
#include "kit/countdown_label.hpp"
#include "setup/pairing_invitation_view.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace std::chrono_literals;
using testing::Appearance;

// The invitation URL with fixture secrets of the real lengths.
const std::string fixturePin = "PinFixture0123456789-_abcdefghijklmnopqrstu";
const std::string fixtureToken = "TokenFixture9876543210_-ABCDEFGHIJKLMNOPQRS";
const std::string invitationUrl =
    "corvane://pair?version=1&host=192.168.1.20&port=47815&pin=" + fixturePin +
    "&token=" + fixtureToken;

struct Counts {
    int renew = 0;
    int cancel = 0;
    int settings = 0;
};

PairingInvitationView::Callbacks countingCallbacks(Counts& counts) {
    return {[&counts] { ++counts.renew; }, [&counts] { ++counts.cancel; },
            [&counts] { ++counts.settings; }};
}

PairingInvitationSpec openInvitation(const ManualClock& clock) {
    PairingInvitationSpec spec;
    spec.image = pairingQrCode(invitationUrl);
    spec.expiresAt = clock.wallNow() + 5min;
    spec.connectionAddress = "192.168.1.20 (Wi-Fi)";
    spec.canChangeAddress = true;
    return spec;
}

// Decodes the QR codes in a PNG with zbarimg.
std::string decodeQr(const QImage& image) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("corvane-ui-qr-" + std::to_string(::getpid()) + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
    process::RunOptions options;
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    const process::RunResult result =
        process::run({"zbarimg", "--raw", "-q", file.string()}, options);
    std::filesystem::remove(file);
    return result.output;
}

TEST(PairingSheetCode, DecodesToTheInvitationUrlWithTwoColoursInBothPalettes) {
    ASSERT_EQ(fixturePin.size(), 43u);
    ASSERT_EQ(fixtureToken.size(), 43u);
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(testing::appearanceName(appearance));
        testing::ScopedAppearance scoped(appearance);
        ManualClock clock;
        qt::GuiContext gui(clock);
        Counts counts;
        PairingInvitationView view(gui, countingCallbacks(counts));
        view.apply(openInvitation(clock));
        // The screenshot of a fixture invitation; a real token never reaches a file.
        const QImage shot = testing::screenshot(
            view, std::string("pairing-sheet-code-") + testing::appearanceName(appearance));
        const QRect square(view.codeWidget()->mapTo(&view, QPoint(0, 0)),
                           view.codeWidget()->size());
        EXPECT_EQ(square.size(), QSize(236, 236));
        EXPECT_EQ(testing::colorsIn(shot, square),
                  (std::set<QRgb>{qRgb(0, 0, 0), qRgb(255, 255, 255)}));
        EXPECT_EQ(decodeQr(shot.copy(square)), invitationUrl + "\n");
        EXPECT_EQ(view.codeWidget()->accessibleName(), "Corvane pairing QR code");
        EXPECT_EQ(view.addressLabel()->text(), "Your iPhone connects to 192.168.1.20 (Wi-Fi)");
    }
}

TEST(PairingSheetCode, ChoosesTheCodeAreaStateInOrder) {
    PairingImage image = pairingQrCode("corvane://pair?version=1");
    struct Case {
        const char* name;
        bool image;
        bool reason;
        bool working;
        bool expired;
        PairingCodeState state;
    };
    const Case cases[] = {
        {"image beats expiry", true, false, false, true, PairingCodeState::code},
        {"image beats work", true, true, true, false, PairingCodeState::code},
        {"reason while idle", false, true, false, true, PairingCodeState::waitingForNetwork},
        {"reason while working", false, true, true, false, PairingCodeState::working},
        {"expired while idle", false, false, false, true, PairingCodeState::expired},
        {"expired while working", false, false, true, true, PairingCodeState::working},
        {"nothing at all", false, false, false, false, PairingCodeState::unavailable},
    };
    ManualClock clock;
    qt::GuiContext gui(clock);
    Counts counts;
    PairingInvitationView view(gui, countingCallbacks(counts));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingInvitationSpec spec;
        if (c.image) spec.image = image;
        if (c.reason) spec.unavailableReason = "No private network";
        spec.isWorking = c.working;
        spec.expired = c.expired;
        EXPECT_EQ(pairingCodeState(spec), c.state);
        view.apply(spec);
        // The code's details follow the image, and the cancel button the work.
        EXPECT_EQ(view.countdown()->parentWidget()->parentWidget()->isVisibleTo(&view), c.image);
        EXPECT_EQ(view.cancelButton()->isEnabled(), !c.working);
    }
}

TEST(PairingSheetCode, ExpiredStateRenewsAndTheNetworkPanelOpensSettings) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    Counts counts;
    PairingInvitationView view(gui, countingCallbacks(counts));
    PairingInvitationSpec spec;
    spec.expired = true;
    view.apply(spec);
    view.renewButton()->click();
    EXPECT_EQ(counts.renew, 1);
    spec = {};
    spec.unavailableReason = "The chosen address is missing.";
    spec.canChangeAddress = true;
    view.apply(spec);
    testing::screenshot(view, "pairing-sheet-waiting-for-network");
    auto* change = view.currentCodeArea()->findChild<StyledButton*>();
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->title(), "Change Address…");
    change->click();
    EXPECT_EQ(counts.settings, 1);
}

TEST(PairingSheetCountdown, CountsDownOnTheManualClockAndReadsZeroOncePast) {
    EXPECT_EQ(countdownText(-3s), "0:00");
    EXPECT_EQ(countdownText(59s + 999ms), "0:59");
    EXPECT_EQ(countdownText(10min), "10:00");
    EXPECT_EQ(countdownText(1h + 2min + 3s), "1:02:03");

    ManualClock clock;
    qt::GuiContext gui(clock);
    Counts counts;
    PairingInvitationView view(gui, countingCallbacks(counts));
    PairingInvitationSpec spec = openInvitation(clock);
    spec.expiresAt = clock.wallNow() + 65s;
    view.apply(spec);
    EXPECT_EQ(view.countdown()->text(), "1:05");
    clock.advance(1s);
    testing::drainEvents();
    EXPECT_EQ(view.countdown()->text(), "1:04");
    clock.advance(70s);
    testing::drainEvents();
    EXPECT_EQ(view.countdown()->text(), "0:00");

    spec.expiresAt = clock.wallNow() - 10min;
    view.apply(spec);
    EXPECT_EQ(view.countdown()->text(), "0:00");
}

TEST(PairingSheetKeys, EscapeIsIgnoredWhileWorkingAndReturnPressesDone) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    QMainWindow window;
    window.resize(600, 400);
    window.show();
    Counts counts;
    int dismissed = 0;
    PairingSheet sheet(window, gui, countingCallbacks(counts), [&] { ++dismissed; });
    PairingInvitationSpec spec;
    spec.isWorking = true;
    sheet.apply(spec);
    sheet.open();
    testing::drainEvents();
    ASSERT_TRUE(sheet.isVisible());

    testing::pressKey(sheet, Qt::Key_Escape);
    sheet.close();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(counts.cancel, 0);
    EXPECT_EQ(dismissed, 0);

    spec = openInvitation(clock);
    sheet.apply(spec);
    testing::pressKey(sheet, Qt::Key_Escape);
    EXPECT_EQ(counts.cancel, 1);
    testing::pressKey(sheet, Qt::Key_Return);
    EXPECT_EQ(counts.cancel, 1) << "the invitation face has no default button";
    sheet.close();
    EXPECT_EQ(dismissed, 1);

    spec.pairedName = "Ana's iPhone";
    spec.isWorking = true;  // the confirmation face can always be dismissed
    sheet.apply(spec);
    testing::pressKey(sheet, Qt::Key_Return);
    EXPECT_EQ(counts.cancel, 2);
    EXPECT_EQ(sheet.width(), 380);
}

TEST(PairingSheetConfirmation, ShowsAPhoneNameLiterally) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    Counts counts;
    PairingInvitationView view(gui, countingCallbacks(counts));
    PairingInvitationSpec spec = openInvitation(clock);
    spec.pairedName = "<b>R&D</b><img src=x>";
    view.apply(spec);
    testing::screenshot(view, "pairing-sheet-paired");
    EXPECT_EQ(view.pairedHeading()->text(), "<b>R&D</b><img src=x> is paired");
    EXPECT_EQ(view.pairedHeading()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(view.doneButton()->isVisibleTo(&view));
    EXPECT_FALSE(view.cancelButton()->isVisibleTo(&view));
}

}  // namespace
}  // namespace corvane::host::ui
