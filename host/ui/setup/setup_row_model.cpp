/*
 * Turns setup state into the plain specs that the widgets draw, without touching a widget. The row
 * builders combine the smaller mappings: a status gives an icon, an action gives a button's label
 * and tooltip. Only CopyFeedback keeps state, the times of recent presses. It has no clock or
 * timer, so its caller passes the time in, asks copied() what to show and nextChange() when to ask
 * again.
 */
#include "setup/setup_row_model.hpp"

#include <algorithm>

namespace corvane::host::ui {

// Each case sets exactly one of numeral, symbol and spinner, and SetupMarker picks what to draw by
// which one is present. pending and needsYou show the same numeral and differ only in colour.
MarkerLook markerLook(const MarkerKind& kind) {
    using Case = MarkerKind::Case;
    MarkerLook look;
    switch (kind.kind) {
        case Case::pending:
            look.numeral = hostText("%lld", kind.number);
            look.color = SetupColor::tertiary;
            look.ring = SetupColor::quaternary;
            break;
        case Case::needsYou:
            look.numeral = hostText("%lld", kind.number);
            look.color = SetupColor::accent;
            look.ring = SetupColor::accentRing;
            break;
        case Case::complete:
            look.symbol = "checkmark.circle.fill";
            look.color = SetupColor::green;
            look.pointSize = 22;
            break;
        case Case::working:
            look.spinner = true;
            break;
        case Case::waitingForOwner:
            look.symbol = "hourglass";
            look.color = SetupColor::orange;
            look.pointSize = 17;
            look.semibold = true;
            break;
        case Case::off:
            look.symbol = "minus.circle";
            look.color = SetupColor::secondary;
            look.pointSize = 21;
            break;
        case Case::problem:
            look.symbol = "exclamationmark.circle.fill";
            look.color = SetupColor::red;
            look.pointSize = 22;
            break;
    }
    return look;
}

// Only complete, actionRequired and problem get a colour of their own; the other states stay
// secondary. A value outside the enumerators looks like unknown.
StatusIcon statusIcon(SetupStatus status) {
    switch (status) {
        case SetupStatus::complete:
            return {"checkmark.circle.fill", SetupColor::green};
        case SetupStatus::actionRequired:
            return {"exclamationmark.circle.fill", SetupColor::orange};
        case SetupStatus::problem:
            return {"xmark.circle.fill", SetupColor::red};
        case SetupStatus::working:
            return {"progress.indicator", SetupColor::secondary};
        case SetupStatus::waiting:
            return {"clock", SetupColor::secondary};
        case SetupStatus::waitingForUser:
            return {"person.wave.2", SetupColor::secondary};
        case SetupStatus::off:
            return {"minus.circle", SetupColor::secondary};
        case SetupStatus::recommended:
            return {"lightbulb", SetupColor::secondary};
        case SetupStatus::unknown:
            return {"questionmark.circle", SetupColor::secondary};
    }
    return {"questionmark.circle", SetupColor::secondary};
}

std::string actionButtonLabel(const SetupAction& action, bool copied) {
    // The flag matters for the copy action alone; other actions keep their title whatever it says.
    if (action.kind == SetupAction::Kind::copyInstallCommand && copied) return hostText("Copied");
    return action.title();
}

std::string actionButtonTooltip(const SetupAction& action,
                                const std::optional<std::string>& tooltip) {
    // A given tooltip wins even if it is an empty string, as only nullopt selects the fallbacks.
    if (tooltip) return *tooltip;
    if (action.kind == SetupAction::Kind::copyInstallCommand)
        return hostText("Paste into Terminal and press Return.");
    return action.title();
}

ActionButtonSpec actionButton(const SetupAction& action,
                              const std::optional<std::string>& tooltip) {
    ActionButtonSpec button{.action = action,
                            .label = actionButtonLabel(action, false),
                            .tooltip = actionButtonTooltip(action, tooltip)};
    return button;
}

void CopyFeedback::press(MonotonicTime now) {
    // Presses whose timers have ended and that came before the newest one no longer matter.
    presses_.erase(std::remove_if(presses_.begin(), presses_.end(),
                                  [now](MonotonicTime p) { return p + shownFor <= now; }),
                   presses_.end());
    // Appending keeps presses_ sorted as long as the times passed in never go back, and the binary
    // search in copied() relies on that order.
    presses_.push_back(now);
}

bool CopyFeedback::copied(MonotonicTime now) const {
    // The last press up to `now` set the flag; the earliest timer ending after it clears it.
    auto last = std::upper_bound(presses_.begin(), presses_.end(), now);
    // Every recorded press is later than now, or there is none.
    if (last == presses_.begin()) return false;
    const MonotonicTime setAt = *std::prev(last);
    for (auto p = presses_.begin(); p != last; ++p)
        if (*p + shownFor > setAt) return *p + shownFor > now;
    return false;
}

std::optional<MonotonicTime> CopyFeedback::nextChange(MonotonicTime now) const {
    std::optional<MonotonicTime> next;
    for (MonotonicTime p : presses_) {
        const MonotonicTime end = p + shownFor;
        // Strictly after now, so a timer firing exactly at an end doesn't schedule itself again
        // with no delay. For presses at 0 and 1.0 the answer is 1.5 when asked at 1.2, and 2.5
        // when asked at 1.5; the relabel at 2.5 then changes nothing. No end ahead gives nullopt,
        // and no timer.
        if (end > now && (!next || end < *next)) next = end;
    }
    return next;
}

SubitemRowSpec subitemRow(const SetupSubitem& subitem, bool disabled) {
    SubitemRowSpec row;
    row.id = subitem.id;
    row.title = subitem.title;
    row.detail = subitem.detail;
    row.icon = statusIcon(subitem.status);
    // The icon tells the status by shape and colour alone, so it is also given in words.
    row.iconAccessibility = label(subitem.status);
    // A subitem without an action gets no button, and the row widget hides its own. disabled
    // affects only the button; the texts and icon stay as they are.
    if (subitem.action) {
        ActionButtonSpec button = actionButton(*subitem.action);
        button.enabled = !disabled;
        button.style = ButtonStyle::bordered;
        row.button = std::move(button);
    }
    return row;
}

ClientRowSpec clientRow(const SetupSubitem& client) {
    ClientRowSpec row;
    row.id = client.id;
    row.title = client.title;
    row.detail = client.detail;
    // For a client, complete stands for being connected. The dot and the extra text both follow
    // from this one flag, so they can't disagree.
    row.connected = client.status == SetupStatus::complete;
    row.dotSymbol = row.connected ? "circle.fill" : "circle";
    row.dotColor = row.connected ? SetupColor::green : SetupColor::tertiary;
    if (row.connected) row.connectedText = hostText("Connected");
    return row;
}

DragSourceSpec dragSource(SetupStepID step) {
    DragSourceSpec spec;
    // One flag decides both what is carried and the name shown under the icon, so the two match.
    // Every step other than screenRecording gets the background service.
    const bool app = step == SetupStepID::screenRecording;
    spec.carries =
        app ? DragSourceSpec::Carries::runningApp : DragSourceSpec::Carries::backgroundService;
    spec.name = app ? "Corvane" : "CorvaneService";
    spec.accessibilityHint = hostText("Drag into the permission list in this computer's settings.");
    spec.caption = hostText("If it is missing, drag this icon into the list.");
    return spec;
}

}  // namespace corvane::host::ui
