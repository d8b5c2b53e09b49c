// The pieces every setup row is drawn from, as plain values: the step badge, the status icon of a
// checklist line, a paired iPhone's line, an action button, the "Copied" feedback of a copy
// button, and the app tile that is dragged into a permission list. The widgets draw these specs
// and hold no rules of their own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/host/host_words.hpp"
#include "corvane/host/setup_vocabulary.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::host::ui {

// `english` in this system's words and the app's strings, its placeholders filled in.
template <class... Values>
std::string hostText(std::string_view english, Values&&... values) {
    return host::hostText(english, {LocalizedValue(std::forward<Values>(values))...});
}

// The system's semantic colours, as the theme maps them.
enum class SetupColor {
    primary,
    secondary,   // secondary label
    tertiary,    // tertiary label
    quaternary,  // quaternary label
    accent,
    accentRing,  // the accent at 0.7 opacity
    green,
    orange,
    red,
};

enum class ButtonStyle { plain, bordered, borderedProminent, borderless, link };

// What a step's badge shows; two kinds carry the step's number, counted from 1.
struct MarkerKind {
    enum class Case { pending, needsYou, complete, working, waitingForOwner, off, problem };
    Case kind = Case::pending;
    int number = 0;  // pending and needsYou only

    static MarkerKind pending(int n) { return {Case::pending, n}; }
    static MarkerKind needsYou(int n) { return {Case::needsYou, n}; }
    static MarkerKind of(Case plain) { return {plain, 0}; }
    bool operator==(const MarkerKind&) const = default;
};

// How the 24 × 24 badge draws a kind: a numeral in a ring, a symbol, or a small spinner.
struct MarkerLook {
    std::optional<std::string> numeral;  // the number's text
    std::optional<std::string> symbol;
    bool spinner = false;
    SetupColor color = SetupColor::primary;  // the numeral's or symbol's colour
    SetupColor ring = SetupColor::quaternary;
    int pointSize = 13;
    bool semibold = false;
    bool operator==(const MarkerLook&) const = default;
};
MarkerLook markerLook(const MarkerKind& kind);

// The status icon of a checklist line.
struct StatusIcon {
    std::string symbol;
    SetupColor color = SetupColor::secondary;
    bool operator==(const StatusIcon&) const = default;
};
StatusIcon statusIcon(SetupStatus status);

// A button that raises one action.
struct ActionButtonSpec {
    SetupAction action;
    std::string label;    // as plain text
    std::string tooltip;  // empty: none
    bool busy = false;    // shows the spinner before the label
    int labelInset = 0;   // points on each side of the label
    bool enabled = true;  // false also while busy
    ButtonStyle style = ButtonStyle::bordered;
    bool large = false;       // large control size, else small
    bool ownsReturn = false;  // the window's default action
    bool operator==(const ActionButtonSpec&) const = default;
};

// The label of an action's button: "Copied" on a copy button while its feedback shows.
std::string actionButtonLabel(const SetupAction& action, bool copied);
// The help text: the caller's `tooltip`, else "Paste into Terminal and press Return." for a copy
// button, else the action's title.
std::string actionButtonTooltip(const SetupAction& action,
                                const std::optional<std::string>& tooltip);

// A button for `action` with its label and help text and the other fields at their defaults.
ActionButtonSpec actionButton(const SetupAction& action,
                              const std::optional<std::string>& tooltip = std::nullopt);

// "Copied" on a copy button: each press starts its own 1.5 s timer, and the first timer that ends
// takes the label back, whatever presses came after it. Readings come from the executor's clock.
class CopyFeedback {
  public:
    static constexpr std::chrono::milliseconds shownFor{1500};

    void press(MonotonicTime now);
    bool copied(MonotonicTime now) const;
    // When the label changes next, if it will.
    std::optional<MonotonicTime> nextChange(MonotonicTime now) const;

  private:
    std::vector<MonotonicTime> presses_;  // ascending
};

// One checklist line of an open step.
struct SubitemRowSpec {
    std::string id;
    std::string title;
    std::optional<std::string> detail;
    StatusIcon icon;
    std::string iconAccessibility;  // the status's label
    std::optional<ActionButtonSpec> button;
    bool operator==(const SubitemRowSpec&) const = default;
};
// The line of `subitem`; its button disabled when `disabled` (the step's action runs).
SubitemRowSpec subitemRow(const SetupSubitem& subitem, bool disabled);

// One paired iPhone on the ready face.
struct ClientRowSpec {
    std::string id;
    std::string title;
    std::optional<std::string> detail;
    bool connected = false;  // a filled green dot and "Connected"
    std::string dotSymbol;   // "circle.fill" or "circle"
    SetupColor dotColor = SetupColor::tertiary;
    std::optional<std::string> connectedText;
    bool operator==(const ClientRowSpec&) const = default;
};
ClientRowSpec clientRow(const SetupSubitem& client);

// The app tile of a permission step: what a drag carries, and its name (shown literally).
struct DragSourceSpec {
    enum class Carries { runningApp, backgroundService };
    Carries carries = Carries::backgroundService;
    std::string name;  // "Corvane" or "CorvaneService"
    std::string accessibilityHint;
    std::string caption;  // "If it is missing, drag this icon into the list."
    bool operator==(const DragSourceSpec&) const = default;
};
DragSourceSpec dragSource(SetupStepID step);

}  // namespace corvane::host::ui
