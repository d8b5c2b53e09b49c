// The gallery: named fixture states of every face, row and sheet drawn in both palettes into
// build/screenshots/gallery-NAME-PALETTE.png, for a person to look at; each must draw something.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kit/buttons.hpp"
#include "setup/pairing_invitation_view.hpp"
#include "setup/ready_view.hpp"
#include "setup/setup_row.hpp"
#include "setup/setup_steps_view.hpp"
#include "setup/welcome_view.hpp"
#include "widget_support.hpp"

namespace corvane::host::ui {
namespace {

using namespace std::chrono_literals;
using testing::Appearance;
using Kind = SetupAction::Kind;
using Tone = SetupSummary::Tone;

// Builds setup faces and pairing sheets from hand-written inputs and draws every one in a light
// and a dark palette, saving a screenshot of each. A table pairs a name and a size with a factory;
// the factories fill in the inputs, turn them into a spec and apply it to a new view. The single
// test walks the table with a new clock and GUI context per drawing, so states do not influence
// one another. It checks just the size and that something was painted, leaving the appearance to
// the person who looks at the pictures.
struct GalleryState {
    const char* name;
    QSize size;  // empty: the widget's own
    std::function<std::unique_ptr<QWidget>(qt::GuiContext&, const ManualClock&)> make;
};

SetupStep galleryStep(SetupStepID id, SetupStatus status, std::vector<SetupAction> actions) {
    SetupStep step;
    step.id = id;
    step.status = status;
    // Every status other than complete gets the same text, including `problem`; a state that needs
    // more to say sets the step's detail itself.
    step.summary = status == SetupStatus::complete ? "Done" : "Needs your permission";
    step.actions = std::move(actions);
    return step;
}

SetupStepsInputs galleryPlan() {
    SetupStepsInputs in;
    for (SetupStepID id : allSetupSteps) {
        const auto index = static_cast<int>(id);
        // Steps are appended in the order of allSetupSteps, and the lines below index the vector
        // by the enum's value. Both agree only while that list follows the enum from zero without
        // gaps.
        in.steps.push_back(galleryStep(
            id, index < 2 ? SetupStatus::complete : SetupStatus::actionRequired,
            {SetupAction::allow(id), Kind::skipStep, Kind::checkAgain, Kind::openPrivacySettings}));
        // The first two steps, index 0 and 1, are complete and carry a checkmark; the rest still
        // ask for action, so one picture shows both kinds of row.
        if (index < 2) in.checkmarks.insert(id);
    }
    // A reference into the vector, valid because no step is added after this point.
    SetupStep& tools = in.steps[static_cast<std::size_t>(SetupStepID::tools)];
    // One tool is missing and offers a command to copy, the other is installed and has no action,
    // so both forms of the sub-row are drawn.
    tools.subitems = {{"tmux", "tmux", SetupStatus::actionRequired, "Not installed",
                       SetupAction::copyInstallCommand("sudo apt-get install tmux", "tmux")},
                      {"git", "git", SetupStatus::complete, std::nullopt, std::nullopt}};
    // Marks the step that offers the draggable item; the "steps-drag-source" state inspects this
    // same step to bring it into view.
    in.steps[static_cast<std::size_t>(SetupStepID::accessibility)].showsPermissionDragSource = true;
    in.summary.total = 10;
    in.summary.secondary = SetupAction(Kind::skipStep);
    return in;
}

std::unique_ptr<QWidget> stepsFace(qt::GuiContext& gui, SetupStepsInputs in) {
    // The third callback returns a fixed path whatever kind of item is asked for, so the drawing
    // does not depend on where the program is installed. The other two are null because nothing is
    // clicked.
    auto view = std::make_unique<SetupStepsView>(
        gui, SetupStepsView::Callbacks{nullptr, nullptr, [](DragSourceSpec::Carries) {
                                           return std::filesystem::path("/opt/Corvane");
                                       }});
    view->apply(setupStepsSpec(in));
    return view;
}

std::unique_ptr<QWidget> welcomeFace(qt::GuiContext& gui, const WelcomeInputs& in) {
    auto view = std::make_unique<WelcomeView>(gui, nullptr);
    view->apply(welcomeSpec(in));
    return view;
}

std::unique_ptr<QWidget> readyFace(qt::GuiContext& gui, const ReadyInputs& in) {
    // Default callbacks suffice, since the view is drawn and not operated.
    auto view = std::make_unique<ReadyView>(gui, ReadyView::Callbacks{});
    view->apply(readySpec(in));
    return view;
}

std::unique_ptr<QWidget> sheet(qt::GuiContext& gui, const PairingSheetInputs& in,
                               std::optional<PairingImage> image) {
    // The picture is handed over beside the spec, not inside it, so a caller has to keep the image
    // and the hasImage input in step.
    auto view = std::make_unique<PairingInvitationView>(gui, PairingInvitationView::Callbacks{});
    view->apply(pairingSheetSpec(in), image);
    return view;
}

const std::vector<GalleryState>& galleryStates() {
    // Built once, on first use, by a lambda that is called immediately, and shared by both
    // palettes. The factories capture nothing and create their inputs on each call, so no widget
    // or palette colour is kept in the table. Names must be unique, because they become the
    // screenshots' file names.
    static const std::vector<GalleryState> states = [] {
        std::vector<GalleryState> all;
        all.push_back(
            {"welcome", {820, 640}, [](auto& gui, auto&) { return welcomeFace(gui, {}); }});
        all.push_back({"welcome-move", {820, 640}, [](auto& gui, auto&) {
                           WelcomeInputs in;
                           in.summary.primary = SetupAction(Kind::moveToApplications);
                           in.summary.detail = "Move Corvane into Applications first.";
                           in.errorMessage = "No Applications folder is writable.";
                           return welcomeFace(gui, in);
                       }});
        all.push_back({"welcome-problem", {820, 640}, [](auto& gui, auto&) {
                           WelcomeInputs in;
                           in.service = galleryStep(SetupStepID::service, SetupStatus::problem,
                                                    {Kind::restartService});
                           // Set afterwards because galleryStep takes no detail text.
                           in.service->detail = "The service stopped answering.";
                           return welcomeFace(gui, in);
                       }});
        all.push_back({"steps", {720, 620}, [](auto& gui, auto&) {
                           SetupStepsInputs in = galleryPlan();
                           // Inspecting the tools step brings the two sub-items of the plan into
                           // the picture.
                           in.inspectedStep = SetupStepID::tools;
                           return stepsFace(gui, in);
                       }});
        all.push_back({"steps-drag-source", {720, 620}, [](auto& gui, auto&) {
                           SetupStepsInputs in = galleryPlan();
                           in.inspectedStep = SetupStepID::accessibility;
                           // The error names the step being inspected, so message and drag source
                           // are drawn together.
                           in.lastError = SetupStepError{SetupStepID::accessibility,
                                                         "The permission was not granted."};
                           return stepsFace(gui, in);
                       }});
        all.push_back({"steps-waiting-elsewhere", {720, 620}, [](auto& gui, auto&) {
                           SetupStepsInputs in = galleryPlan();
                           in.isActive = true;
                           // The active and busy step differs from the inspected one, which is the
                           // point of this state: the user looks at one step while another is at
                           // work.
                           in.activeStep = SetupStepID::terminals;
                           in.inspectedStep = SetupStepID::files;
                           in.busyStep = SetupStepID::terminals;
                           return stepsFace(gui, in);
                       }});
        all.push_back({"steps-reconnecting", {720, 420}, [](auto& gui, auto&) {
                           SetupStepsInputs in = galleryPlan();
                           in.reconnecting = true;
                           return stepsFace(gui, in);
                       }});
        all.push_back(
            {"ready", {640, 460}, [](auto& gui, auto&) {
                 ReadyInputs in;
                 in.isReachable = in.canRevoke = true;
                 in.summary.tone = Tone::ready;
                 in.summary.headline = "This computer is ready";
                 in.summary.detail = "Open Corvane on your iPhone.";
                 // One entry has a line of detail and the other has none, so both row forms appear
                 // in one list.
                 in.clients = {
                     {"a", "Ana's iPhone", SetupStatus::complete, "Last used today", std::nullopt},
                     {"b", "Ben's iPhone", SetupStatus::off, std::nullopt, std::nullopt}};
                 return readyFace(gui, in);
             }});
        all.push_back({"ready-banner", {640, 460}, [](auto& gui, auto&) {
                           ReadyInputs in;
                           in.isReachable = true;
                           // Combines the problem colour, a banner and a primary action, with a
                           // phone still listed below them.
                           in.hasProblem = true;
                           in.summary.headline = "Corvane needs attention";
                           in.summary.banner = "Screen sharing stopped working.";
                           in.summary.primary = SetupAction(Kind::reviewSetup);
                           in.clients = {{"a", "Ana's iPhone", SetupStatus::complete, std::nullopt,
                                          std::nullopt}};
                           return readyFace(gui, in);
                       }});
        all.push_back({"ready-no-iphones", {640, 460}, [](auto& gui, auto&) {
                           ReadyInputs in;
                           // Reachable with an empty client list selects the empty-state widget;
                           // unreachable would give a plain line of text instead.
                           in.isReachable = true;
                           in.summary.headline = "Add your iPhone";
                           return readyFace(gui, in);
                       }});
        all.push_back({"sheet-code", {}, [](auto& gui, auto& clock) {
                           PairingSheetInputs in;
                           in.hasImage = true;
                           // Counted from the manual clock, so the remaining time is 299 seconds
                           // on every run and the picture does not vary with the time of day.
                           in.expiresAt = clock.wallNow() + 4min + 59s;
                           in.connectionAddress = "192.168.1.20 (Wi-Fi)";
                           in.canChangeAddress = true;
                           // The only sheet here with a code; it sets hasImage and passes the
                           // picture together.
                           return sheet(gui, in, pairingQrCode("corvane://pair?version=1"));
                       }});
        all.push_back({"sheet-working", {}, [](auto& gui, auto&) {
                           PairingSheetInputs in;
                           in.isWorking = true;
                           return sheet(gui, in, std::nullopt);
                       }});
        all.push_back({"sheet-expired", {}, [](auto& gui, auto&) {
                           PairingSheetInputs in;
                           in.expired = true;
                           return sheet(gui, in, std::nullopt);
                       }});
        all.push_back({"sheet-network", {}, [](auto& gui, auto&) {
                           PairingSheetInputs in;
                           // No code is passed for this state, yet the address can still be
                           // changed, so the sheet is drawn with a reason and a way forward.
                           in.unavailableReason = "This Mac has no private network address.";
                           in.canChangeAddress = true;
                           return sheet(gui, in, std::nullopt);
                       }});
        all.push_back({"sheet-paired", {}, [](auto& gui, auto&) {
                           PairingSheetInputs in;
                           in.pairedName = "Ana's iPhone";
                           return sheet(gui, in, std::nullopt);
                       }});
        return all;
    }();
    return states;
}

TEST(SetupGallery, DrawsEveryNamedStateInBothPalettes) {
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        testing::ScopedAppearance scoped(appearance);
        for (const GalleryState& state : galleryStates()) {
            // Adds the state's name and palette to any failure below, which would otherwise not
            // tell which drawing went wrong.
            SCOPED_TRACE(std::string(state.name) + " " + testing::appearanceName(appearance));
            ManualClock clock;
            qt::GuiContext gui(clock);
            // Declared after the clock and the context, so the widget is destroyed before the
            // objects it was built with.
            std::unique_ptr<QWidget> widget = state.make(gui, clock);
            // A default QSize is invalid and counts as empty, so the sheets keep the size their
            // own layout gives them.
            if (!state.size.isEmpty()) widget->resize(state.size);
            widget->show();
            const QImage shot =
                testing::screenshot(*widget, std::string("gallery-") + state.name + "-" +
                                                 testing::appearanceName(appearance));
            if (!state.size.isEmpty()) {
                // Qt does not shrink a widget below its minimum size, so a face whose content has
                // outgrown its listed size fails here instead of being saved larger.
                EXPECT_EQ(shot.size(), state.size);
            }
            // A blank background gives one colour and a flat shape on it two, so at least three
            // are required before the drawing counts as real content.
            EXPECT_GT(testing::colorsIn(shot, shot.rect()).size(), 2u) << "nothing was drawn";
        }
    }
}

}  // namespace
}  // namespace corvane::host::ui
