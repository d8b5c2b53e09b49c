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
// Letters, digits, hyphen and underscore need no escaping in a URL query, so the fixtures can be
// joined into the URL as they are.
const std::string fixtureToken = "TokenFixture9876543210_-ABCDEFGHIJKLMNOPQRS";
// Defined after the two fixtures because globals of one source file are initialised in order;
// above them it would read strings not yet constructed.
const std::string invitationUrl =
    "corvane://pair?version=1&host=192.168.1.20&port=47815&pin=" + fixturePin +
    "&token=" + fixtureToken;

// Tallies of the view's callbacks. The callbacks hold a reference to it, so a test declares its
// Counts before the view or sheet, which is then destroyed first.
struct Counts {
    int renew = 0;
    int cancel = 0;
    int settings = 0;
};

PairingInvitationView::Callbacks countingCallbacks(Counts& counts) {
    // The callbacks are matched by position: renew, cancel, settings. Swapping two would still
    // compile and count the wrong button.
    return {[&counts] { ++counts.renew; }, [&counts] { ++counts.cancel; },
            [&counts] { ++counts.settings; }};
}

// The sheet's spec with an open invitation, as the window hands it over.
PairingSheetSpec openInvitation(const ManualClock& clock) {
    PairingSheetSpec spec;
    spec.heading = "Add iPhone";
    spec.instructions = "On a new iPhone, install Corvane and choose Scan QR Code.";
    spec.code = PairingCodeState::image;
    spec.codeAccessibility = "Corvane pairing QR code";
    spec.waitingLabel = "Waiting for iPhone";
    spec.afterScanning = "After scanning, finish adding this Mac on your iPhone.";
    spec.expiresLabel = "Code expires in";
    // Measured from the manual clock, so the countdown starts at exactly 5:00 however slowly the
    // test runs.
    spec.expiresAt = clock.wallNow() + 5min;
    spec.addressText = "Your iPhone connects to 192.168.1.20 (Wi-Fi)";
    spec.changeAddress = "Change…";
    spec.cancelTitle = "Cancel Invitation";
    return spec;
}

PairingSheetSpec codeAreaOnly(PairingCodeState state, const char* title,
                              std::optional<std::string> button) {
    PairingSheetSpec spec;
    spec.heading = "Add iPhone";
    spec.code = state;
    spec.codeTitle = title;
    spec.codeButton = std::move(button);
    spec.cancelTitle = "Cancel Invitation";
    // While the state is working, the sheet can be neither cancelled nor dismissed; the other
    // states allow both.
    spec.cancelEnabled = state != PairingCodeState::working;
    spec.dismissible = state != PairingCodeState::working;
    return spec;
}

// Decodes the QR codes in a PNG with zbarimg.
std::string decodeQr(const QImage& image) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("corvane-ui-qr-" + std::to_string(::getpid()) + ".png");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns a string.
    EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
    process::RunOptions options;
    // zbarimg is named without a folder, so it has to be looked up on the search path.
    options.searchPath = true;
    options.environment = process::currentEnvironment();
    // With --raw the decoder prints the data without a symbology prefix, and -q leaves out its
    // status lines, so the output can be compared directly.
    const process::RunResult result =
        process::run({"zbarimg", "--raw", "-q", file.string()}, options);
    std::filesystem::remove(file);
    return result.output;
}

TEST(PairingSheetCode, DecodesToTheInvitationUrlWithTwoColoursInBothPalettes) {
    // Guards the fixtures: an edit that changed their length would also change how much data the
    // QR code under test has to carry.
    ASSERT_EQ(fixturePin.size(), 43u);
    ASSERT_EQ(fixtureToken.size(), 43u);
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(testing::appearanceName(appearance));
        testing::ScopedAppearance scoped(appearance);
        ManualClock clock;
        qt::GuiContext gui(clock);
        Counts counts;
        PairingInvitationView view(gui, countingCallbacks(counts));
        const PairingImage image = pairingQrCode(invitationUrl);
        view.apply(openInvitation(clock), image);
        // Applying the same image again must reuse the converted picture, hence one conversion
        // after two calls.
        view.apply(openInvitation(clock), image);
        EXPECT_EQ(view.codeWidget()->conversions(), 1);
        // The screenshot of a fixture invitation; a real token never reaches a file.
        const QImage shot = testing::screenshot(
            view, std::string("pairing-sheet-code-") + testing::appearanceName(appearance));
        // The screenshot covers the whole view, so the code's rectangle is mapped into the view's
        // coordinates before it is cropped.
        const QRect square(view.codeWidget()->mapTo(&view, QPoint(0, 0)),
                           view.codeWidget()->size());
        EXPECT_EQ(square.size(), QSize(236, 236));
        // Exactly black and white: a grey from smoothed scaling or a tint from the dark palette
        // would add a third colour.
        EXPECT_EQ(testing::colorsIn(shot, square),
                  (std::set<QRgb>{qRgb(0, 0, 0), qRgb(255, 255, 255)}));
        // zbarimg ends a decoded code with a newline. A second code in the crop would add another
        // line and fail the comparison.
        EXPECT_EQ(decodeQr(shot.copy(square)), invitationUrl + "\n");
        EXPECT_EQ(view.codeWidget()->accessibleName(), "Corvane pairing QR code");
        EXPECT_EQ(view.countdown()->text(), "5:00");
        EXPECT_EQ(view.addressLabel()->text(), "Your iPhone connects to 192.168.1.20 (Wi-Fi)");
    }
}

TEST(PairingSheetCode, ShowsOneCodeAreaAndItsButtonsCall) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    Counts counts;
    // One view serves all the cases in turn, so applying a spec must also undo what the previous
    // one showed, such as the code left by the first case.
    PairingInvitationView view(gui, countingCallbacks(counts));
    const PairingImage image = pairingQrCode("corvane://pair?version=1");
    struct Case {
        const char* name;
        PairingSheetSpec spec;
        bool code;
        std::optional<QString> button;
        // The counter that the button should raise; null in the cases that expect no button, where
        // it is not read.
        int Counts::*pressed;
    };
    const Case cases[] = {
        {"code", openInvitation(clock), true, std::nullopt, nullptr},
        {"network",
         codeAreaOnly(PairingCodeState::waitingForNetwork, "Waiting for Network",
                      "Change Address…"),
         false, "Change Address…", &Counts::settings},
        {"network-one-address",
         codeAreaOnly(PairingCodeState::waitingForNetwork, "Waiting for Network", std::nullopt),
         false, std::nullopt, nullptr},
        {"expired", codeAreaOnly(PairingCodeState::expired, "The code expired.", "Renew"), false,
         "Renew", &Counts::renew},
        {"working", codeAreaOnly(PairingCodeState::working, "", std::nullopt), false, std::nullopt,
         nullptr},
        {"unavailable",
         codeAreaOnly(PairingCodeState::unavailable, "Invitation Unavailable", std::nullopt), false,
         std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is passed in every case, so the state alone has to decide whether the code is
        // shown.
        view.apply(c.spec, image);
        testing::screenshot(view, std::string("pairing-sheet-") + c.name);
        // isVisibleTo() asks whether the widget would show if the view did, so the check doesn't
        // depend on the view being on screen.
        EXPECT_EQ(view.codeWidget()->isVisibleTo(&view), c.code);
        EXPECT_EQ(view.codeDetails()->isVisibleTo(&view), c.code);
        EXPECT_EQ(view.cancelButton()->isEnabled(), c.spec.cancelEnabled);
        kit::StyledButton* button = view.codeButton();
        EXPECT_EQ(button ? std::optional(button->title()) : std::nullopt, c.button);
        if (button) {
            // The counters run on across the cases, so the click is measured against a copy taken
            // just before it: for "expired", renew goes from 0 to 1.
            const Counts before = counts;
            button->click();
            EXPECT_EQ(counts.*c.pressed, before.*c.pressed + 1);
        }
    }
}

TEST(PairingSheetCountdown, CountsDownOnTheManualClockAndReadsZeroOncePast) {
    // Time past the end is clamped to zero, part seconds are dropped rather than rounded (59.999 s
    // reads 0:59), and from an hour on the minutes are padded to two digits.
    EXPECT_EQ(kit::countdownText(-3s), "0:00");
    EXPECT_EQ(kit::countdownText(59s + 999ms), "0:59");
    EXPECT_EQ(kit::countdownText(10min), "10:00");
    EXPECT_EQ(kit::countdownText(1h + 2min + 3s), "1:02:03");

    ManualClock clock;
    qt::GuiContext gui(clock);
    Counts counts;
    PairingInvitationView view(gui, countingCallbacks(counts));
    const PairingImage image = pairingQrCode("corvane://pair?version=1");
    PairingSheetSpec spec = openInvitation(clock);
    spec.expiresAt = clock.wallNow() + 65s;
    view.apply(spec, image);
    EXPECT_EQ(view.countdown()->text(), "1:05");
    clock.advance(1s);
    // The label is read after the pending events have run, so an update queued by the clock's step
    // has taken effect.
    testing::drainEvents();
    EXPECT_EQ(view.countdown()->text(), "1:04");
    // 64 seconds were left, so this step passes the expiry by 6; the label must stop at 0:00 and
    // not turn negative.
    clock.advance(70s);
    testing::drainEvents();
    EXPECT_EQ(view.countdown()->text(), "0:00");

    // An invitation that has already expired when it is applied must read zero at once, without a
    // step of the clock.
    spec.expiresAt = clock.wallNow() - 10min;
    view.apply(spec, image);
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
    // Applied before the sheet opens, so it is in the working state, not dismissible, from its
    // first moment on screen.
    sheet.apply(codeAreaOnly(PairingCodeState::working, "", std::nullopt), std::nullopt);
    sheet.open();
    testing::drainEvents();
    ASSERT_TRUE(sheet.isVisible());

    testing::pressKey(sheet, Qt::Key_Escape);
    // Closing the window is another way out besides Escape and must be refused too, with neither
    // callback run.
    sheet.close();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(counts.cancel, 0);
    EXPECT_EQ(dismissed, 0);

    PairingSheetSpec spec = openInvitation(clock);
    sheet.apply(spec, pairingQrCode("corvane://pair?version=1"));
    // On the invitation face Escape acts as the cancel button, so it raises the cancel count.
    testing::pressKey(sheet, Qt::Key_Escape);
    EXPECT_EQ(counts.cancel, 1);
    testing::pressKey(sheet, Qt::Key_Return);
    EXPECT_EQ(counts.cancel, 1) << "the invitation face has no default button";
    sheet.close();
    // Closing an open invitation reports through the dismissed callback. It adds no cancel, as the
    // later total of 2 confirms.
    EXPECT_EQ(dismissed, 1);

    PairingSheetSpec paired;
    paired.face = PairingSheetSpec::Face::confirmation;
    paired.pairedHeading = "Ana's iPhone is paired";
    paired.doneTitle = "Done";
    sheet.apply(paired, std::nullopt);
    // Done is the default button of this face and reports through the cancel callback, which takes
    // the count from 1 to 2.
    testing::pressKey(sheet, Qt::Key_Return);
    EXPECT_EQ(counts.cancel, 2);
    EXPECT_EQ(sheet.width(), 380);
}

TEST(PairingSheetConfirmation, ShowsAPhoneNameLiterally) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    Counts counts;
    PairingInvitationView view(gui, countingCallbacks(counts));
    PairingSheetSpec spec;
    spec.face = PairingSheetSpec::Face::confirmation;
    // Holds a tag, an ampersand and an image element, which a label left to detect its format
    // could render as rich text.
    spec.pairedHeading = "<b>R&D</b><img src=x> is paired";
    spec.pairedMessage = "Open Corvane on the iPhone and choose this computer to connect.";
    spec.doneTitle = "Done";
    view.apply(spec, std::nullopt);
    testing::screenshot(view, "pairing-sheet-paired");
    EXPECT_EQ(view.pairedHeading()->text(), "<b>R&D</b><img src=x> is paired");
    // QLabel::text() returns the string it was given in any format, so it is this check that shows
    // the markup is drawn as plain characters.
    EXPECT_EQ(view.pairedHeading()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(view.doneButton()->isVisibleTo(&view));
    // The confirmation face swaps Cancel for Done, so the two buttons are not offered together.
    EXPECT_FALSE(view.cancelButton()->isVisibleTo(&view));
}

}  // namespace
}  // namespace corvane::host::ui
