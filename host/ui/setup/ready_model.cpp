/*
 * Turns the setup summary and the list of paired clients into the values the ready face shows. The
 * mood is settled first and fixes the header's symbol and colour; the summary's banner then
 * decides both what the second line says and where the primary action goes. The client area is
 * chosen last, from the list and from whether the host is reachable.
 */
#include "setup/ready_model.hpp"

#include <algorithm>

namespace corvane::host::ui {

// The first match wins, so a problem or an unreachable host gives failing even when the tone is
// ready. The banner counts only for the tones not named above it: a ready tone with a banner is
// still allSet.
Mood mood(const ReadyInputs& in) {
    using Tone = SetupSummary::Tone;
    if (in.hasProblem || !in.isReachable) return Mood::failing;
    if (in.summary.tone == Tone::problem) return Mood::failing;
    if (in.summary.tone == Tone::attention) return Mood::caution;
    if (in.summary.tone == Tone::ready) return Mood::allSet;
    if (in.summary.banner) return Mood::caution;
    return Mood::plain;
}

std::optional<std::string> detailLine(const ReadyInputs& in) {
    // With a banner the summary's detail gives way to a count: three clients of which two are
    // complete read "3 iPhones authorized · 2 connected". With a banner and no clients there is no
    // second line.
    if (!in.summary.banner) return in.summary.detail;
    if (in.clients.empty()) return std::nullopt;
    const auto connected = std::count_if(in.clients.begin(), in.clients.end(), [](const auto& c) {
        return c.status == SetupStatus::complete;
    });
    if (in.clients.size() == 1) return hostText("1 iPhone authorized · %lld connected", connected);
    return hostText("%lld iPhones authorized · %lld connected",
                    static_cast<std::int64_t>(in.clients.size()), connected);
}

ReadySpec readySpec(const ReadyInputs& in) {
    ReadySpec spec;
    spec.mood = mood(in);
    switch (spec.mood) {
        case Mood::failing:
            spec.moodSymbol = "exclamationmark.triangle.fill";
            spec.moodColor = SetupColor::red;
            break;
        case Mood::caution:
            spec.moodSymbol = "exclamationmark.triangle.fill";
            spec.moodColor = SetupColor::orange;
            break;
        case Mood::allSet:
            spec.moodSymbol = "checkmark.circle.fill";
            spec.moodColor = SetupColor::green;
            break;
        case Mood::plain:
            spec.moodSymbol = "iphone";
            spec.moodColor = SetupColor::accent;
            break;
    }
    spec.headline = in.summary.headline;
    spec.detail = detailLine(in);
    std::optional<ActionButtonSpec> primary;
    if (in.summary.primary) {
        ActionButtonSpec button = actionButton(*in.summary.primary);
        // Replaces whatever style actionButton chose, in the banner and in the row alike.
        button.style = ButtonStyle::bordered;
        primary = std::move(button);
    }
    if (in.summary.banner) {
        ReadySpec::Banner banner;
        banner.text = *in.summary.banner;
        banner.working = in.summary.bannerIsWorking;
        banner.tint = in.hasProblem ? SetupColor::red : SetupColor::orange;
        // The one action is moved either into the banner or into primaryRow below, so it never
        // appears twice.
        if (primary) {
            primary->labelInset = 4;
            banner.button = std::move(primary);
        }
        spec.banner = std::move(banner);
    } else {
        spec.primaryRow = std::move(primary);
    }
    // Tested before reachability, so known clients stay listed while the host is unreachable; that
    // sentence appears only for an empty list.
    if (!in.clients.empty()) {
        spec.clientsArea = ReadySpec::ClientsArea::list;
        for (const SetupSubitem& client : in.clients) {
            ReadySpec::Client row;
            row.row = clientRow(client);
            // The function may be empty, and calling it then would throw. No function and no
            // fingerprint both end as an empty tooltip.
            if (in.fingerprint) row.tooltip = in.fingerprint(client.id).value_or("");
            // An unset selection equals no id, not even an empty one, so no row is selected then.
            row.selected = in.selectedClientID == client.id;
            spec.clients.push_back(std::move(row));
        }
    } else if (in.isReachable) {
        spec.clientsArea = ReadySpec::ClientsArea::noIPhones;
        spec.emptyText = hostText("No iPhones");
    } else {
        spec.clientsArea = ReadySpec::ClientsArea::unreachable;
        spec.emptyText = hostText("Your iPhones will appear when Corvane reconnects.");
    }
    spec.revokeTitle = hostText("Revoke Access");
    spec.revokeEnabled = in.canRevoke;
    return spec;
}

}  // namespace corvane::host::ui
