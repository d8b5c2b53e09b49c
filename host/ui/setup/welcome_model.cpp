/*
 * Turns the setup plan's state into the plain values that the welcome face draws. welcomeSpec does
 * the work: it picks the title, the subtitle and one of four action areas from the same small set
 * of tests on WelcomeInputs, so a changed test moves text, features and button together. The
 * result depends on the inputs and on a feature list that is built once and then kept.
 */
#include "setup/welcome_model.hpp"

#include "corvane/host/setup_plan.hpp"

namespace corvane::host::ui {

// The list is built on the first call and kept for the life of the program, so the returned
// reference stays valid. Steps that become planned later are not picked up.
const std::vector<std::vector<TurnedOnEntry>>& turnedOnRows() {
    // The features the first run turns on, of the steps this system plans.
    static const std::vector<std::vector<TurnedOnEntry>> rows = [] {
        const std::vector<std::vector<TurnedOnEntry>> all{
            {{SetupStepID::screenRecording, "rectangle.on.rectangle"},
             {SetupStepID::accessibility, "cursorarrow.click.2"},
             {SetupStepID::terminals, "apple.terminal"}},
            {{SetupStepID::clipboard, "doc.on.clipboard"}, {SetupStepID::agents, "sparkles"}},
        };
        std::vector<TurnedOnEntry> planned;
        for (const std::vector<TurnedOnEntry>& row : all)
            for (const TurnedOnEntry& entry : row)
                if (SetupPlan::isPlanned(entry.step)) planned.push_back(entry);
        // The source rows are flattened in order into a single row. If all steps but the clipboard
        // are planned, it holds screen recording, accessibility, terminals and agents. If none is
        // planned, there is still one row, and it is empty.
        return std::vector<std::vector<TurnedOnEntry>>{planned};
    }();
    return rows;
}

bool needsMove(const WelcomeInputs& in) {
    return in.summary.primary == SetupAction(SetupAction::Kind::moveToApplications);
}

namespace {

// A plan without a service step matches no status, so it leads neither to the problem area nor, by
// itself, to the starting area.
bool serviceIs(const WelcomeInputs& in, SetupStatus status) {
    return in.service && in.service->status == status;
}

// Begins with the action's usual button and overrides its label and look, so the fields not set
// here keep what actionButton gave them.
ActionButtonSpec welcomeButton(const SetupAction& action, std::string label, int inset,
                               bool ownsReturn) {
    ActionButtonSpec button = actionButton(action);
    button.label = std::move(label);
    button.labelInset = inset;
    button.style = ButtonStyle::borderedProminent;
    button.large = true;
    button.ownsReturn = ownsReturn;
    return button;
}

}  // namespace

// Someone who set up before and turned remote access off, not a newcomer.
bool returning(const WelcomeInputs& in) {
    // A needed move comes first: until the app is moved, even someone who finished setup before
    // gets the move face.
    return in.setupCompletedBefore && !needsMove(in);
}

// True exactly when welcomeSpec ends in the getStarted area for a newcomer. A new area there needs
// a matching condition here.
bool showsTurnedOn(const WelcomeInputs& in) {
    return !needsMove(in) && !returning(in) && in.summary.tone != SetupSummary::Tone::working &&
           !serviceIs(in, SetupStatus::working) && !serviceIs(in, SetupStatus::problem);
}

std::string startingText(const WelcomeInputs& in) {
    if (serviceIs(in, SetupStatus::working) && !in.service->summary.empty())
        return in.service->summary;
    return hostText("Starting Corvane…");
}

WelcomeSpec welcomeSpec(const WelcomeInputs& in) {
    using Kind = SetupAction::Kind;
    WelcomeSpec spec;
    spec.title = returning(in) ? hostText("Remote access is off") : hostText("Welcome to Corvane");
    spec.subtitle = needsMove(in) ? in.summary.detail
                    : returning(in)
                        ? hostText(
                              "Setup is done. Turn remote access on to use this computer from "
                              "your iPhone again.")
                        : hostText("Set up this Mac once. Then use it from your iPhone.");
    spec.showsTurnedOn = showsTurnedOn(in);
    if (spec.showsTurnedOn) {
        for (const auto& row : turnedOnRows()) {
            std::vector<WelcomeSpec::Feature> features;
            for (const TurnedOnEntry& entry : row)
                features.push_back({entry.symbol, title(entry.step)});
            spec.features.push_back(std::move(features));
        }
        spec.featuresFootnote =
            hostText("Get Started sets these up one at a time. Each can wait until you need it.");
    }
    spec.spaceAboveArea = spec.showsTurnedOn ? 28 : 26;
    // The order decides when several cases hold. If the summary's tone is working while the
    // service step reports a problem, the starting area wins and no button is shown.
    if (needsMove(in)) {
        spec.area = WelcomeSpec::Area::move;
        const SetupAction move(Kind::moveToApplications);
        spec.button = welcomeButton(move, move.title(), 14, false);
        if (in.errorMessage) {
            spec.caption = in.errorMessage;
            spec.captionColor = SetupColor::orange;
        }
    } else if (in.summary.tone == SetupSummary::Tone::working ||
               serviceIs(in, SetupStatus::working)) {
        spec.area = WelcomeSpec::Area::starting;
        spec.statusText = startingText(in);
    } else if (serviceIs(in, SetupStatus::problem)) {
        spec.area = WelcomeSpec::Area::problem;
        spec.statusText = in.service->summary;
        // Only the first action gets a button; with no actions the spec has none, and the view
        // hides it.
        if (!in.service->actions.empty()) {
            const SetupAction& first = in.service->actions.front();
            spec.button = welcomeButton(first, first.title(), 0, false);
        }
        if (in.service->detail) {
            spec.caption = in.service->detail;
            spec.captionColor = SetupColor::secondary;
        }
    } else {
        spec.area = WelcomeSpec::Area::getStarted;
        // Both labels perform the same action. This is the one button here that owns the Return
        // key.
        spec.button = welcomeButton(
            SetupAction(Kind::setUpEverything),
            returning(in) ? hostText("Turn On Remote Access") : hostText("Get Started"), 22, true);
    }
    return spec;
}

}  // namespace corvane::host::ui
