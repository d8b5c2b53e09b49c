// A running slide show as a plain value: where the presenter stands on the route of slides and
// reveal steps, the history that `back` follows, the branch into optional slides, blanking and
// freezing of the audience output, show values, and a memory of the last controls so that a
// repeated control is never applied twice. With it the commands that steer it, the outcomes they
// get, the reports the holder of a show sends and the receipts of the controls it handled.
//
// Identifiers and keys (show ids, command ids, slide ids, value keys) compare by canonical
// equivalence and keep the spelling they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/unicode.hpp"

namespace corvane::core {

// A map of show values (text to text) whose keys compare canonically.
using PresentationValues = unicode::CanonicalMap<std::string>;

// A place in a show: a slide id and the reveal step on it, counted from 0.
struct PresentationPosition {
    std::string slideID;
    std::int64_t step = 0;

    bool operator==(const PresentationPosition& other) const;
    static constexpr auto jsonFields() {
        using S = PresentationPosition;
        return std::tuple{json::field("slideID", &S::slideID), json::field("step", &S::step)};
    }
};

// What the audience output is to show: nothing from the show, a blanked screen, or one slide of
// one revision at one step.
struct AudienceSurface {
    struct Neutral {};
    struct Blank {};
    struct Slide {
        std::string revision;
        PresentationPosition position;
    };
    std::variant<Neutral, Blank, Slide> payload;

    static AudienceSurface neutral() { return {Neutral{}}; }
    static AudienceSurface blank() { return {Blank{}}; }
    static AudienceSurface slide(std::string revision, PresentationPosition position) {
        return {Slide{std::move(revision), std::move(position)}};
    }
    bool isNeutral() const { return payload.index() == 0; }
    bool isBlank() const { return payload.index() == 1; }
    const Slide* slide() const { return std::get_if<Slide>(&payload); }

    bool operator==(const AudienceSurface& other) const;
    static AudienceSurface fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
};

// Why a show did not carry out a control it understood.
enum class PresentationRefusal {
    frozen,
    unknownSlide,
    successorRequired,
    emptyRevision,
    ended,
    invalidRevision,
    held,
};
constexpr auto jsonEnumValues(PresentationRefusal) {
    using R = PresentationRefusal;
    return std::array<std::pair<R, std::string_view>, 7>{{
        {R::frozen, "frozen"},
        {R::unknownSlide, "unknownSlide"},
        {R::successorRequired, "successorRequired"},
        {R::emptyRevision, "emptyRevision"},
        {R::ended, "ended"},
        {R::invalidRevision, "invalidRevision"},
        {R::held, "held"},
    }};
}

// The answer of a show to one control.
struct PresentationControlOutcome {
    enum class Kind { applied, duplicate, stale, refused };
    Kind kind = Kind::applied;
    PresentationRefusal refusal = PresentationRefusal::frozen;  // meaningful for `refused` only

    static PresentationControlOutcome applied() { return {Kind::applied}; }
    static PresentationControlOutcome duplicate() { return {Kind::duplicate}; }
    static PresentationControlOutcome stale() { return {Kind::stale}; }
    static PresentationControlOutcome refused(PresentationRefusal why) {
        return {Kind::refused, why};
    }
    // "applied", "duplicate", "stale" or "refused".
    std::string_view name() const;

    bool operator==(const PresentationControlOutcome& other) const {
        return kind == other.kind && (kind != Kind::refused || refusal == other.refusal);
    }
    static PresentationControlOutcome fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
};

// One instruction to a running show.
struct PresentationCommand {
    struct Next {};
    struct Back {};
    struct Jump {
        std::string slideID;
    };
    struct ReturnFromBranch {};
    struct Set {
        std::string key;
        std::optional<std::string> value;  // absent removes the key
    };
    struct Blank {
        bool on = false;
    };
    struct Freeze {
        bool on = false;
    };
    struct ResumeOutput {};
    struct Publish {
        PresentationRoute route;
        std::optional<std::string> slideID;
    };
    struct End {};
    using Payload = std::variant<Next, Back, Jump, ReturnFromBranch, Set, Blank, Freeze,
                                 ResumeOutput, Publish, End>;
    Payload payload;

    static PresentationCommand next() { return {Next{}}; }
    static PresentationCommand back() { return {Back{}}; }
    static PresentationCommand jump(std::string slideID) { return {Jump{std::move(slideID)}}; }
    static PresentationCommand returnFromBranch() { return {ReturnFromBranch{}}; }
    static PresentationCommand set(std::string key, std::optional<std::string> value) {
        return {Set{std::move(key), std::move(value)}};
    }
    static PresentationCommand blank(bool on) { return {Blank{on}}; }
    static PresentationCommand freeze(bool on) { return {Freeze{on}}; }
    static PresentationCommand resumeOutput() { return {ResumeOutput{}}; }
    static PresentationCommand publish(PresentationRoute route,
                                       std::optional<std::string> slideID = std::nullopt) {
        return {Publish{std::move(route), std::move(slideID)}};
    }
    static PresentationCommand end() { return {End{}}; }

    // The navigation commands, which the sequence check and holding apply to.
    bool isNavigation() const;
    // The case name: "next", "jump", "publish" ...
    std::string_view name() const;

    bool operator==(const PresentationCommand& other) const;
    static PresentationCommand fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
};

// A command with the identifiers that let the show recognise a repeat or an out-of-date sender.
struct PresentationControl {
    std::string commandID;
    std::string showID;
    std::optional<std::uint64_t> expectedSequence;
    PresentationCommand command;

    bool operator==(const PresentationControl& other) const;
    static constexpr auto jsonFields() {
        using S = PresentationControl;
        return std::tuple{json::field("commandID", &S::commandID),
                          json::field("showID", &S::showID),
                          json::field("expectedSequence", &S::expectedSequence),
                          json::field("command", &S::command)};
    }
};

class PresentationShow {
  public:
    // How many command ids a show remembers.
    static constexpr std::size_t rememberedControls = 128;
    // The longest key or value, in UTF-8 bytes, that `set` stores.
    static constexpr std::size_t maximumValueBytes = 256;

    // No show for a route without slides. Starts on step 0 of `slideID` when the route has it,
    // else on step 0 of the first slide.
    static std::optional<PresentationShow> start(std::string showID, PresentationRoute route,
                                                 const std::optional<std::string>& slideID);

    PresentationControlOutcome apply(const PresentationControl& control, bool held);
    // Whether a control with this command is held back: navigation before the presenter started
    // the show, and navigation while the output is blanked.
    bool holds(const PresentationCommand& command, bool started) const;
    void outputAttached();
    void restored();
    std::optional<PresentationControlOutcome> outcome(std::string_view commandID) const;
    // The remembered outcome, or `stale`, which is then remembered so that the control, should it
    // still arrive, is never applied.
    PresentationControlOutcome resolve(const std::string& commandID);
    PresentationPosition nextPosition() const;
    AudienceSurface audienceSurface() const;
    const PresentationValues& audienceValues() const;

    const std::string& showID() const { return showID_; }
    std::uint64_t sequence() const { return sequence_; }
    const PresentationRoute& route() const { return route_; }
    const PresentationPosition& position() const { return position_; }
    const std::vector<PresentationPosition>& visited() const { return visited_; }
    bool blanked() const { return blanked_; }
    const std::optional<AudienceSurface>& frozen() const { return frozen_; }
    const PresentationValues& values() const { return values_; }
    const PresentationValues& frozenValues() const { return frozenValues_; }
    const std::optional<PresentationPosition>& branchOrigin() const { return branchOrigin_; }
    bool running() const { return running_; }
    std::int64_t outputGeneration() const { return outputGeneration_; }
    bool outputResumed() const { return outputResumed_; }

    bool operator==(const PresentationShow& other) const;
    static PresentationShow fromJson(json::Value value);
    void toJson(json::Writer& writer) const;

    PresentationShow() = default;  // for decoding; a real show comes from `start` or JSON

  private:
    PresentationControlOutcome decide(const PresentationControl& control);
    void moveForward();
    void moveBack();
    void remember(const std::string& commandID, PresentationControlOutcome outcome);

    std::string showID_;
    std::uint64_t sequence_ = 0;
    PresentationRoute route_;
    PresentationPosition position_;
    std::vector<PresentationPosition> visited_;
    bool blanked_ = false;
    std::optional<AudienceSurface> frozen_;
    PresentationValues values_;
    PresentationValues frozenValues_;
    std::optional<PresentationPosition> branchOrigin_;
    bool running_ = true;
    std::int64_t outputGeneration_ = 0;
    bool outputResumed_ = true;
    unicode::CanonicalMap<PresentationControlOutcome> recent_;
    std::vector<std::string> recentOrder_;
};

// What the holder of a show tells the rest of the system about it.
struct PresentationShowReport {
    std::string deck;
    std::optional<std::string> title;
    std::string showID;
    std::uint64_t sequence = 0;
    std::string revision;
    PresentationPosition position;
    std::int64_t slideIndex = 0;
    std::int64_t slideCount = 0;
    bool blanked = false;
    bool frozen = false;
    bool running = false;
    bool outputConnected = false;
    bool outputResumed = false;
    std::optional<AudienceSurface> surface;
    std::optional<PresentationValues> values;
    std::optional<std::uint64_t> submittedSequence;

    static PresentationShowReport of(std::string deck, std::optional<std::string> title,
                                     const PresentationShow& show, bool outputConnected,
                                     std::optional<std::uint64_t> submittedSequence);

    bool operator==(const PresentationShowReport& other) const;
    static constexpr auto jsonFields() {
        using S = PresentationShowReport;
        return std::tuple{json::field("deck", &S::deck),
                          json::field("title", &S::title),
                          json::field("showID", &S::showID),
                          json::field("sequence", &S::sequence),
                          json::field("revision", &S::revision),
                          json::field("position", &S::position),
                          json::field("slideIndex", &S::slideIndex),
                          json::field("slideCount", &S::slideCount),
                          json::field("blanked", &S::blanked),
                          json::field("frozen", &S::frozen),
                          json::field("running", &S::running),
                          json::field("outputConnected", &S::outputConnected),
                          json::field("outputResumed", &S::outputResumed),
                          json::field("surface", &S::surface),
                          json::field("values", &S::values),
                          json::field("submittedSequence", &S::submittedSequence)};
    }
};

// The answer of the holder of a show to one control it handled.
struct PresentationControlReceipt {
    std::string commandID;
    PresentationControlOutcome outcome;
    std::uint64_t sequence = 0;  // the show's sequence afterwards

    bool operator==(const PresentationControlReceipt& other) const;
    static constexpr auto jsonFields() {
        using S = PresentationControlReceipt;
        return std::tuple{json::field("commandID", &S::commandID),
                          json::field("outcome", &S::outcome),
                          json::field("sequence", &S::sequence)};
    }
};

// The offer of a running show from a phone to the Mac's audience window.
struct PresentationHandoff {
    std::string id;
    std::string deck;
    PresentationShow state;

    bool operator==(const PresentationHandoff& other) const;
    static constexpr auto jsonFields() {
        using S = PresentationHandoff;
        return std::tuple{json::field("id", &S::id), json::field("deck", &S::deck),
                          json::field("state", &S::state)};
    }
};

}  // namespace corvane::core

template <>
struct std::hash<corvane::core::PresentationPosition> {
    std::size_t operator()(const corvane::core::PresentationPosition& position) const noexcept;
};
template <>
struct std::hash<corvane::core::AudienceSurface> {
    std::size_t operator()(const corvane::core::AudienceSurface& surface) const noexcept;
};
