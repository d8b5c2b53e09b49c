// The welcome face as plain values: the subtitle, the five features setup turns on, and the one
// action area that fits the first run's situation (move the app, the service starting, a problem
// with the service, or "Get Started"). After a setup that was done once, the face shows while
// the service is not registered (remote access turned off): it says so, without the first run's
// features, and its button turns remote access on again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/host/setup_vocabulary.hpp"
#include "setup/setup_row_model.hpp"

namespace corvane::host::ui {

struct WelcomeInputs {
    SetupSummary summary;
    std::optional<SetupStep> service;         // the plan's service step
    std::optional<std::string> errorMessage;  // the home model's access error
    // Setup was done once: the face greets someone who turned remote access off, not a newcomer.
    bool setupCompletedBefore = false;
};

struct TurnedOnEntry {
    SetupStepID step = SetupStepID::screenRecording;
    std::string symbol;
    bool operator==(const TurnedOnEntry&) const = default;
};
// Two rows: screens, mouse and keyboard, terminals; then clipboard and agents.
const std::vector<std::vector<TurnedOnEntry>>& turnedOnRows();

bool needsMove(const WelcomeInputs& in);
bool showsTurnedOn(const WelcomeInputs& in);
// The service step's summary while it works, else "Starting Corvane…".
std::string startingText(const WelcomeInputs& in);

struct WelcomeSpec {
    enum class Area { move, starting, problem, getStarted };

    std::string title;     // "Welcome to Corvane"
    std::string subtitle;  // the summary's detail when the app must move
    bool showsTurnedOn = false;
    struct Feature {
        std::string symbol;
        std::string title;
        bool operator==(const Feature&) const = default;
    };
    std::vector<std::vector<Feature>> features;  // empty unless shown
    std::string featuresFootnote;
    Area area = Area::getStarted;
    int spaceAboveArea = 28;
    std::optional<ActionButtonSpec> button;  // move, the service's first action, Get Started
    std::optional<std::string> caption;      // the move error (orange) or the service detail
    SetupColor captionColor = SetupColor::secondary;
    std::optional<std::string> statusText;  // the starting text, or the service's summary
    bool operator==(const WelcomeSpec&) const = default;
};
WelcomeSpec welcomeSpec(const WelcomeInputs& in);

}  // namespace corvane::host::ui
