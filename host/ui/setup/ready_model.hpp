// The ready face as plain values: the header's mood, its second line, the banner or the primary
// action's row, and the paired iPhones with their tooltips and the revoke command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/host/setup_vocabulary.hpp"
#include "setup/setup_row_model.hpp"

namespace corvane::host::ui {

struct ReadyInputs {
    SetupSummary summary;
    std::vector<SetupSubitem> clients;  // the iPhone step's subitems
    bool hasProblem = false;
    std::optional<std::string> selectedClientID;
    // The fingerprint of a paired iPhone's id; none: no tooltip.
    std::function<std::optional<std::string>(const std::string&)> fingerprint;
    bool canRevoke = false;
    bool isReachable = false;
};

enum class Mood { failing, caution, allSet, plain };
Mood mood(const ReadyInputs& in);
// The header's second line: the summary's detail, or with a banner the count of iPhones.
std::optional<std::string> detailLine(const ReadyInputs& in);

struct ReadySpec {
    enum class ClientsArea { list, noIPhones, unreachable };

    Mood mood = Mood::plain;
    std::string moodSymbol;
    SetupColor moodColor = SetupColor::accent;
    std::string headline;
    std::optional<std::string> detail;
    struct Banner {
        std::string text;
        bool working = false;                  // a spinner instead of the triangle
        SetupColor tint = SetupColor::orange;  // the triangle and the background at 0.12
        std::optional<ActionButtonSpec> button;
        bool operator==(const Banner&) const = default;
    };
    std::optional<Banner> banner;
    std::optional<ActionButtonSpec> primaryRow;  // without a banner
    ClientsArea clientsArea = ClientsArea::noIPhones;
    struct Client {
        ClientRowSpec row;
        std::string tooltip;  // the fingerprint, empty for none
        bool selected = false;
        bool operator==(const Client&) const = default;
    };
    std::vector<Client> clients;
    std::string revokeTitle;  // "Revoke Access"
    bool revokeEnabled = false;
    std::string emptyText;  // "No iPhones" or the reconnect sentence
    bool operator==(const ReadySpec&) const = default;
};
ReadySpec readySpec(const ReadyInputs& in);

}  // namespace corvane::host::ui
