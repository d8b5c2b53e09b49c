/*
 * Holds the state of a running show and the rules by which controls change it, with the JSON forms
 * of outcomes, commands and the show itself. A control enters through apply, which screens
 * repeats, lets decide check and carry it out, and stores the outcome under the command id.
 * Navigation works on position_, the history in visited_ and the origin of a side branch. What the
 * audience sees is derived on request from the position and the running, resumed, blanked and
 * frozen states. Each applied control raises sequence_, which senders can name to have outdated
 * navigation turned away.
 */
#include "corvane/core/presentation_show.hpp"

#include <algorithm>
#include <limits>

namespace corvane::core {

namespace {

// The positions equal the numeric values of Kind: name casts the kind to an index here, and
// fromJson casts the index back.
constexpr std::array<std::pair<int, std::string_view>, 4> outcomeCaseNames{{
    {0, "applied"},
    {1, "duplicate"},
    {2, "stale"},
    {3, "refused"},
}};

// The order must follow the alternatives of the command payload, because name indexes by
// payload.index(). The switch in fromJson relies on the same numbers, so a new case has to be
// added in all three places.
constexpr std::array<std::pair<int, std::string_view>, 10> commandCaseNames{{
    {0, "next"},
    {1, "back"},
    {2, "jump"},
    {3, "returnFromBranch"},
    {4, "set"},
    {5, "blank"},
    {6, "freeze"},
    {7, "resumeOutput"},
    {8, "publish"},
    {9, "end"},
}};

bool showSameText(std::string_view a, std::string_view b) {
    return unicode::canonicallyEqual(a, b);
}

// An absent text equals only another absent one, so it differs from an empty text.
bool showSameOptionalText(const std::optional<std::string>& a,
                          const std::optional<std::string>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return showSameText(*a, *b);
}

// Counters rise by one and stop at the top of their range instead of wrapping.
void raiseSaturating(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}
void raiseSaturating(std::int64_t& counter) {
    if (counter != std::numeric_limits<std::int64_t>::max()) ++counter;
}

// The last reveal step of a slide with `steps` steps; 0 for a slide with fewer than one step,
// which only a route from outside can have.
std::int64_t lastStepOf(std::int64_t steps) {
    return steps < 1 ? 0 : steps - 1;
}

// Reads the payload member `key` of a command case into `target`.
template <class T>
void readPayload(json::Value inner, T& target, std::string_view key) {
    json::detail::readField(inner, target, key, 0);
}

}  // namespace

// ---- Outcomes --------------------------------------------------------------------------------

std::string_view PresentationControlOutcome::name() const {
    return outcomeCaseNames[static_cast<std::size_t>(kind)].second;
}

PresentationControlOutcome PresentationControlOutcome::fromJson(json::Value value) {
    const std::size_t which = json::findSingleCase(value, outcomeCaseNames);
    // The first three outcomes have no payload, so the case number is the whole result. Only
    // refused goes on to read its reason.
    if (which != 3) return {static_cast<Kind>(which)};
    PresentationRefusal why{};
    try {
        readPayload(*value.find("refused"), why, "_0");
    } catch (const json::DecodeError& error) {
        json::detail::throwAt("refused", error);
    }
    return refused(why);
}

void PresentationControlOutcome::toJson(json::Writer& writer) const {
    writer.beginObject();
    writer.key(name());
    writer.beginObject();
    if (kind == Kind::refused) {
        writer.key("_0");
        json::encodeInto(writer, refusal);
    }
    writer.endObject();
    writer.endObject();
}

// ---- Commands and controls -------------------------------------------------------------------

bool PresentationCommand::isNavigation() const {
    // These commands form one group for three rules: they can be held, they are checked against
    // the expected sequence, and they are refused while the show is frozen.
    return std::holds_alternative<Next>(payload) || std::holds_alternative<Back>(payload) ||
           std::holds_alternative<Jump>(payload) ||
           std::holds_alternative<ReturnFromBranch>(payload);
}

std::string_view PresentationCommand::name() const {
    return commandCaseNames[payload.index()].second;
}

bool PresentationCommand::operator==(const PresentationCommand& other) const {
    // With the cases equal, the std::get calls below cannot throw. Commands without a payload are
    // settled by this comparison and reach the final true.
    if (payload.index() != other.payload.index()) return false;
    if (const auto* jump = std::get_if<Jump>(&payload))
        return showSameText(jump->slideID, std::get<Jump>(other.payload).slideID);
    if (const auto* set = std::get_if<Set>(&payload)) {
        const auto& theirs = std::get<Set>(other.payload);
        return showSameText(set->key, theirs.key) && showSameOptionalText(set->value, theirs.value);
    }
    if (const auto* blank = std::get_if<Blank>(&payload))
        return blank->on == std::get<Blank>(other.payload).on;
    if (const auto* freeze = std::get_if<Freeze>(&payload))
        return freeze->on == std::get<Freeze>(other.payload).on;
    if (const auto* publish = std::get_if<Publish>(&payload)) {
        const auto& theirs = std::get<Publish>(other.payload);
        return publish->route == theirs.route &&
               showSameOptionalText(publish->slideID, theirs.slideID);
    }
    return true;
}

PresentationCommand PresentationCommand::fromJson(json::Value value) {
    const std::size_t which = json::findSingleCase(value, commandCaseNames);
    // The name views a string literal from the table, so it can still be used in the error path
    // after the value has been read.
    const std::string_view name = commandCaseNames[which].second;
    const json::Value inner = *value.find(name);
    try {
        switch (which) {
            case 0:
                return next();
            case 1:
                return back();
            case 2: {
                Jump jump;
                readPayload(inner, jump.slideID, "slideID");
                return {std::move(jump)};
            }
            case 3:
                return returnFromBranch();
            case 4: {
                Set set;
                readPayload(inner, set.key, "key");
                readPayload(inner, set.value, "value");
                return {std::move(set)};
            }
            case 5: {
                Blank blank;
                readPayload(inner, blank.on, "_0");
                return {blank};
            }
            case 6: {
                Freeze freeze;
                readPayload(inner, freeze.on, "_0");
                return {freeze};
            }
            case 7:
                return resumeOutput();
            case 8: {
                Publish publish;
                readPayload(inner, publish.route, "_0");
                readPayload(inner, publish.slideID, "slideID");
                return {std::move(publish)};
            }
            default:
                return end();
        }
    } catch (const json::DecodeError& error) {
        json::detail::throwAt(name, error);
    }
}

// Writes one key named after the case, with an object inside even when there is no payload, so
// next becomes {"next":{}}. Member names must match those fromJson reads.
void PresentationCommand::toJson(json::Writer& writer) const {
    writer.beginObject();
    writer.key(name());
    writer.beginObject();
    if (const auto* jump = std::get_if<Jump>(&payload)) {
        json::detail::writeField(writer, jump->slideID, "slideID", 0);
    } else if (const auto* set = std::get_if<Set>(&payload)) {
        json::detail::writeField(writer, set->key, "key", 0);
        json::detail::writeField(writer, set->value, "value", 0);
    } else if (const auto* blank = std::get_if<Blank>(&payload)) {
        json::detail::writeField(writer, blank->on, "_0", 0);
    } else if (const auto* freeze = std::get_if<Freeze>(&payload)) {
        json::detail::writeField(writer, freeze->on, "_0", 0);
    } else if (const auto* publish = std::get_if<Publish>(&payload)) {
        json::detail::writeField(writer, publish->route, "_0", 0);
        json::detail::writeField(writer, publish->slideID, "slideID", 0);
    }
    writer.endObject();
    writer.endObject();
}

bool PresentationControl::operator==(const PresentationControl& other) const {
    return expectedSequence == other.expectedSequence && command == other.command &&
           showSameText(commandID, other.commandID) && showSameText(showID, other.showID);
}

// ---- The show --------------------------------------------------------------------------------

std::optional<PresentationShow> PresentationShow::start(std::string showID, PresentationRoute route,
                                                        const std::optional<std::string>& slideID) {
    // A show needs a slide to stand on, and the fallback to the front slide below would not be
    // valid on an empty route.
    if (route.slides.empty()) return std::nullopt;
    PresentationShow show;
    show.showID_ = std::move(showID);
    const PresentationRoute::Slide* first = slideID ? route.find(*slideID) : nullptr;
    // An unknown slide id falls back to the first slide instead of failing. The id has to be
    // copied before the route is moved on the next line, since first points into it.
    show.position_ = {first ? first->id : route.slides.front().id, 0};
    show.route_ = std::move(route);
    return show;
}

// Handles a command id once: a repeat returns duplicate and changes nothing. Refused and stale
// outcomes are remembered as well, so a sender who wants to try again needs a new id. Once
// remember has dropped an old id, that id counts as new.
PresentationControlOutcome PresentationShow::apply(const PresentationControl& control, bool held) {
    if (recent_.contains(control.commandID)) return PresentationControlOutcome::duplicate();
    const PresentationControlOutcome outcome =
        held && running_ && showSameText(control.showID, showID_)
            ? PresentationControlOutcome::refused(PresentationRefusal::held)
            : decide(control);
    remember(control.commandID, outcome);
    return outcome;
}

// Checks come before changes in each branch, so a stale or refused control leaves the show as it
// was. The order matters for the answer: a control for another show is stale even if this one has
// ended, and outdated navigation is stale even while frozen.
PresentationControlOutcome PresentationShow::decide(const PresentationControl& control) {
    using Outcome = PresentationControlOutcome;
    using Command = PresentationCommand;
    if (!showSameText(control.showID, showID_)) return Outcome::stale();
    if (!running_) return Outcome::refused(PresentationRefusal::ended);
    const Command::Payload& payload = control.command.payload;
    if (control.command.isNavigation() || std::holds_alternative<Command::Set>(payload)) {
        // Only navigation depends on where the show stood when the sender looked. Setting a value
        // is not compared with the sequence, but a freeze stops both.
        if (control.command.isNavigation() && control.expectedSequence &&
            *control.expectedSequence != sequence_)
            return Outcome::stale();
        if (frozen_) return Outcome::refused(PresentationRefusal::frozen);
    }

    if (const auto* jump = std::get_if<Command::Jump>(&payload)) {
        const PresentationRoute::Slide* target = route_.find(jump->slideID);
        if (!target) return Outcome::refused(PresentationRefusal::unknownSlide);
        // A jump to a main slide ends any side branch. A jump from a main slide to an optional one
        // notes where to return. Going from one optional slide to another keeps the first origin,
        // so main slide A, then optional X, then optional Y still returns to A.
        if (!target->optional) {
            branchOrigin_.reset();
        } else {
            const PresentationRoute::Slide* current = route_.find(position_.slideID);
            if (!current || !current->optional) branchOrigin_ = position_;
        }
        visited_.push_back(position_);
        // Stores the id as the sender spelled it. Later lookups compare canonical forms, so this
        // finds the same slide.
        position_ = {jump->slideID, 0};
    } else if (std::holds_alternative<Command::Next>(payload)) {
        moveForward();
    } else if (std::holds_alternative<Command::Back>(payload)) {
        moveBack();
    } else if (std::holds_alternative<Command::ReturnFromBranch>(payload)) {
        // Publishing a new route does not clear the origin, so its slide may have disappeared
        // since the branch began.
        if (!branchOrigin_ || !route_.find(branchOrigin_->slideID))
            return Outcome::refused(PresentationRefusal::unknownSlide);
        visited_.push_back(position_);
        position_ = *branchOrigin_;
        branchOrigin_.reset();
    } else if (const auto* set = std::get_if<Command::Set>(&payload)) {
        // The limit counts bytes, not characters, and a key or value of exactly that size is still
        // accepted.
        if (set->key.size() > maximumValueBytes ||
            (set->value && set->value->size() > maximumValueBytes))
            return Outcome::refused(PresentationRefusal::unknownSlide);
        if (set->value) {
            values_.set(set->key, *set->value);
        } else {
            // A set without a value removes the key.
            values_.erase(set->key);
        }
    } else if (const auto* blank = std::get_if<Command::Blank>(&payload)) {
        blanked_ = blank->on;
    } else if (const auto* freeze = std::get_if<Command::Freeze>(&payload)) {
        if (freeze->on) {
            // Surface and values are captured together, so the audience keeps a matching pair.
            // Unfreezing clears both, and audienceSurface and audienceValues then return to the
            // live state.
            frozen_ = AudienceSurface::slide(route_.revision, position_);
            frozenValues_ = values_;
        } else {
            frozen_.reset();
            frozenValues_ = {};
        }
    } else if (const auto* publish = std::get_if<Command::Publish>(&payload)) {
        const PresentationRoute& route = publish->route;
        if (route.slides.empty()) return Outcome::refused(PresentationRefusal::emptyRevision);
        // Without a named slide the show tries to stay where it is. The reference may lead into
        // position_, so next takes a copy of the id before position_ is replaced.
        const std::string& targetID = publish->slideID ? *publish->slideID : position_.slideID;
        const PresentationRoute::Slide* target = route.find(targetID);
        // The two refusals differ in cause: a named slide is not in the new route, or none was
        // named and the current slide has been removed from it.
        if (!target)
            return Outcome::refused(publish->slideID ? PresentationRefusal::unknownSlide
                                                     : PresentationRefusal::successorRequired);
        PresentationPosition next{targetID, 0};
        if (showSameText(targetID, position_.slideID)) {
            // Staying on the same slide keeps the step as far as the new version allows. At step 4
            // with only 3 steps left, the result is min(4, 2) = 2. A move to another slide starts
            // at step 0 and is entered in the history.
            next.step =
                std::max<std::int64_t>(0, std::min(position_.step, lastStepOf(target->steps)));
        } else {
            visited_.push_back(position_);
        }
        route_ = route;
        position_ = std::move(next);
        // Runs after route_ is replaced, because the test must ask the new route. Entries for
        // removed slides could not be returned to.
        std::erase_if(visited_, [&](const PresentationPosition& entry) {
            return !route_.find(entry.slideID);
        });
        // The frozen picture is moved to the new revision, so it does not keep naming a route that
        // has been replaced. The frozen values stay as they were captured.
        if (frozen_) frozen_ = AudienceSurface::slide(route_.revision, position_);
    } else if (std::holds_alternative<Command::ResumeOutput>(payload)) {
        outputResumed_ = true;
    } else if (std::holds_alternative<Command::End>(payload)) {
        // From here on decide refuses further controls for this show as ended, and the audience
        // surface turns neutral.
        running_ = false;
    }
    // Reached by each accepted control, even one that changed nothing, such as next on the last
    // slide. Navigation sent with the earlier number is stale after this.
    raiseSaturating(sequence_);
    return Outcome::applied();
}

// Goes to the next step, then the next slide. Take A with 2 steps, optional B and C. From A step
// 0, next gives A step 1 and then C, passing over B. After a jump from A step 1 to B, next returns
// to A step 1, and the following next reaches C.
void PresentationShow::moveForward() {
    const std::optional<std::size_t> index = route_.indexOf(position_.slideID);
    if (!index) return;
    const PresentationRoute::Slide& slide = route_.slides[*index];
    // The range test comes first, so that adding 1 cannot overflow.
    if (position_.step < std::numeric_limits<std::int64_t>::max() &&
        position_.step + 1 < slide.steps) {
        visited_.push_back(position_);
        ++position_.step;
        return;
    }
    // On a branch, neighbouring optional slides are shown in turn before returning to the origin.
    // If the origin's slide has left the route, the position stays. An optional slide reached
    // without an origin, such as a starting slide, goes on to the search for the next main slide.
    if (slide.optional && branchOrigin_) {
        if (*index + 1 < route_.slides.size() && route_.slides[*index + 1].optional) {
            visited_.push_back(position_);
            position_ = {route_.slides[*index + 1].id, 0};
        } else if (route_.find(branchOrigin_->slideID)) {
            visited_.push_back(position_);
            position_ = *branchOrigin_;
            branchOrigin_.reset();
        }
        return;
    }
    // When no main slide follows, the loop ends without a move and without a history entry.
    for (std::size_t later = *index + 1; later < route_.slides.size(); ++later) {
        if (route_.slides[later].optional) continue;
        visited_.push_back(position_);
        position_ = {route_.slides[later].id, 0};
        return;
    }
}

void PresentationShow::moveBack() {
    // History comes first, so back retraces the path actually taken, including jumps. Entries
    // whose slide is missing from the route are thrown away on the way. Nothing is pushed here, so
    // repeated back commands keep going further back.
    while (!visited_.empty()) {
        PresentationPosition entry = std::move(visited_.back());
        visited_.pop_back();
        if (route_.find(entry.slideID)) {
            position_ = std::move(entry);
            return;
        }
    }
    // With no usable history, as for a show started in the middle, back follows the route order
    // and does not skip optional slides. From step 0 it enters the slide before at its last step,
    // so one with 4 steps opens at step 3.
    const std::optional<std::size_t> index = route_.indexOf(position_.slideID);
    if (!index) return;
    if (position_.step > 0) {
        --position_.step;
        return;
    }
    if (*index == 0) return;
    const PresentationRoute::Slide& before = route_.slides[*index - 1];
    position_ = {before.id, lastStepOf(before.steps)};
}

void PresentationShow::remember(const std::string& commandID, PresentationControlOutcome outcome) {
    // Measured before the push, so the list keeps its length once it has reached the limit.
    // Callers must have checked that the id is new. If it stood in the order twice, dropping the
    // older entry would erase the outcome that belongs to the newer one.
    const bool full = recentOrder_.size() >= rememberedControls;
    recent_.set(commandID, outcome);
    recentOrder_.push_back(commandID);
    if (full) {
        recent_.erase(recentOrder_.front());
        recentOrder_.erase(recentOrder_.begin());
    }
}

// Navigation is held before the start and while the screen is blanked; other commands pass. apply
// does not ask this itself but takes the decision as its held argument.
bool PresentationShow::holds(const PresentationCommand& command, bool started) const {
    return command.isNavigation() && (!started || blanked_);
}

// A newly attached output shows the neutral surface until a resumeOutput command arrives. The
// raised sequence makes navigation sent for the earlier state stale.
void PresentationShow::outputAttached() {
    raiseSaturating(outputGeneration_);
    outputResumed_ = false;
    raiseSaturating(sequence_);
}

// Has the same effect as a new output, except that the output generation stays, since no output
// was attached.
void PresentationShow::restored() {
    outputResumed_ = false;
    raiseSaturating(sequence_);
}

std::optional<PresentationControlOutcome> PresentationShow::outcome(
    std::string_view commandID) const {
    const PresentationControlOutcome* found = recent_.find(commandID);
    if (!found) return std::nullopt;
    return *found;
}

// Settles the fate of a command id. An unknown id is recorded as stale, so if its control arrives
// afterwards, apply reports a duplicate and does not carry it out.
PresentationControlOutcome PresentationShow::resolve(const std::string& commandID) {
    if (const PresentationControlOutcome* found = recent_.find(commandID)) return *found;
    remember(commandID, PresentationControlOutcome::stale());
    return PresentationControlOutcome::stale();
}

PresentationPosition PresentationShow::nextPosition() const {
    // Runs the real step on a copy, so the preview follows the same branch and step rules and the
    // show is untouched. At the end of the route the result is the current position.
    PresentationShow copy = *this;
    copy.moveForward();
    return copy.position_;
}

// The order sets the priority: an ended or not yet resumed show is neutral whatever else is set, a
// blank covers a frozen picture, and a frozen picture covers the live position.
AudienceSurface PresentationShow::audienceSurface() const {
    if (!running_ || !outputResumed_) return AudienceSurface::neutral();
    if (blanked_) return AudienceSurface::blank();
    if (frozen_) return *frozen_;
    return AudienceSurface::slide(route_.revision, position_);
}

// Returns a reference into the show, so a caller who needs the values beyond the next change must
// copy them.
const PresentationValues& PresentationShow::audienceValues() const {
    return frozen_ ? frozenValues_ : values_;
}

// Compares the remembered outcomes and their order too, since they affect how later controls are
// answered. The four-iterator form of std::equal also finds lists of different length unequal.
bool PresentationShow::operator==(const PresentationShow& other) const {
    return sequence_ == other.sequence_ && route_ == other.route_ && position_ == other.position_ &&
           visited_ == other.visited_ && blanked_ == other.blanked_ && frozen_ == other.frozen_ &&
           values_ == other.values_ && frozenValues_ == other.frozenValues_ &&
           branchOrigin_ == other.branchOrigin_ && running_ == other.running_ &&
           outputGeneration_ == other.outputGeneration_ && outputResumed_ == other.outputResumed_ &&
           recent_ == other.recent_ &&
           std::equal(recentOrder_.begin(), recentOrder_.end(), other.recentOrder_.begin(),
                      other.recentOrder_.end(), showSameText) &&
           showSameText(showID_, other.showID_);
}

PresentationShow PresentationShow::fromJson(json::Value value) {
    // Rejects anything but an object before the members are read by name. The names below must
    // match those in toJson, or a saved show would not read back.
    if (!value.isObject()) json::detail::throwWrongKind(json::Value::Kind::object, value.kind());
    PresentationShow show;
    json::detail::readField(value, show.showID_, "showID", 0);
    json::detail::readField(value, show.sequence_, "sequence", 0);
    json::detail::readField(value, show.route_, "route", 0);
    json::detail::readField(value, show.position_, "position", 0);
    json::detail::readField(value, show.visited_, "visited", 0);
    json::detail::readField(value, show.blanked_, "blanked", 0);
    json::detail::readField(value, show.frozen_, "frozen", 0);
    json::detail::readField(value, show.values_, "values", 0);
    json::detail::readField(value, show.frozenValues_, "frozenValues", 0);
    json::detail::readField(value, show.branchOrigin_, "branchOrigin", 0);
    json::detail::readField(value, show.running_, "running", 0);
    json::detail::readField(value, show.outputGeneration_, "outputGeneration", 0);
    json::detail::readField(value, show.outputResumed_, "outputResumed", 0);
    // Both halves of the memory are read back: the outcomes, and the order in which remember drops
    // them. They have to list the same ids, or an old outcome would never be erased.
    json::detail::readField(value, show.recent_, "recent", 0);
    json::detail::readField(value, show.recentOrder_, "recentOrder", 0);
    return show;
}

void PresentationShow::toJson(json::Writer& writer) const {
    writer.beginObject();
    json::detail::writeField(writer, showID_, "showID", 0);
    json::detail::writeField(writer, sequence_, "sequence", 0);
    json::detail::writeField(writer, route_, "route", 0);
    json::detail::writeField(writer, position_, "position", 0);
    json::detail::writeField(writer, visited_, "visited", 0);
    json::detail::writeField(writer, blanked_, "blanked", 0);
    json::detail::writeField(writer, frozen_, "frozen", 0);
    json::detail::writeField(writer, values_, "values", 0);
    json::detail::writeField(writer, frozenValues_, "frozenValues", 0);
    json::detail::writeField(writer, branchOrigin_, "branchOrigin", 0);
    json::detail::writeField(writer, running_, "running", 0);
    json::detail::writeField(writer, outputGeneration_, "outputGeneration", 0);
    json::detail::writeField(writer, outputResumed_, "outputResumed", 0);
    json::detail::writeField(writer, recent_, "recent", 0);
    json::detail::writeField(writer, recentOrder_, "recentOrder", 0);
    writer.endObject();
}

// ---- Reports, receipts and hand-offs ---------------------------------------------------------

PresentationShowReport PresentationShowReport::of(std::string deck,
                                                  std::optional<std::string> title,
                                                  const PresentationShow& show,
                                                  bool outputConnected,
                                                  std::optional<std::uint64_t> submittedSequence) {
    // Copies a snapshot of the show, so the report stays as it is when the show moves on. Whether
    // output is connected and what was last submitted come from the caller, because the show does
    // not know them.
    PresentationShowReport report;
    report.deck = std::move(deck);
    report.title = std::move(title);
    report.showID = show.showID();
    report.sequence = show.sequence();
    report.revision = show.route().revision;
    report.position = show.position();
    // A position whose slide is not in the route is reported as index 0, the same as the first
    // slide.
    report.slideIndex =
        static_cast<std::int64_t>(show.route().indexOf(show.position().slideID).value_or(0));
    report.slideCount = static_cast<std::int64_t>(show.route().slides.size());
    report.blanked = show.blanked();
    report.frozen = show.frozen().has_value();
    report.running = show.running();
    report.outputConnected = outputConnected;
    report.outputResumed = show.outputResumed();
    // Can differ from the position above: while frozen or blanked, the audience sees something
    // other than the place where the presenter stands. The values follow the freeze in the same
    // way.
    report.surface = show.audienceSurface();
    report.values = show.audienceValues();
    report.submittedSequence = submittedSequence;
    return report;
}

// The relay uses this comparison to decide whether a report is news. A new field that is left out
// here would change without waking those who wait for changed reports.
bool PresentationShowReport::operator==(const PresentationShowReport& other) const {
    return sequence == other.sequence && position == other.position &&
           slideIndex == other.slideIndex && slideCount == other.slideCount &&
           blanked == other.blanked && frozen == other.frozen && running == other.running &&
           outputConnected == other.outputConnected && outputResumed == other.outputResumed &&
           surface == other.surface && values == other.values &&
           submittedSequence == other.submittedSequence && showSameText(deck, other.deck) &&
           showSameOptionalText(title, other.title) && showSameText(showID, other.showID) &&
           showSameText(revision, other.revision);
}

// Ids are compared canonically, in keeping with the lookups by command id.
bool PresentationControlReceipt::operator==(const PresentationControlReceipt& other) const {
    return outcome == other.outcome && sequence == other.sequence &&
           showSameText(commandID, other.commandID);
}

bool PresentationHandoff::operator==(const PresentationHandoff& other) const {
    return state == other.state && showSameText(id, other.id) && showSameText(deck, other.deck);
}

}  // namespace corvane::core
