/*
 * Carries show reports, controls, receipts and one hand-off offer between parties that poll with a
 * hold time and senders that wait for an answer. Public calls hop onto the actor's strand through
 * onStrand, and the matching OnStrand coroutine does the work, so the maps, counters and flags
 * need no lock. A change is written to the shared state first and then announced with wakeAll.
 * Waiting coroutines loop: they test their own condition, sleep in wait, and test again, because a
 * wake-up says only that something changed. Controls go out through watch or hostWork and
 * hostEvents, and their receipts come back through watch or hostReport.
 */
#include "corvane/core/presentation_relay.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <system_error>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::core {

// The base class is built before kind_, so sentence gets the kind as an argument and does not read
// the member.
PresentationRelayError::PresentationRelayError(Kind kind)
    : std::runtime_error(sentence(kind)), kind_(kind) {}

std::string PresentationRelayError::sentence(Kind kind) {
    switch (kind) {
        case Kind::noShow:
            return localized(sentences::table, sentences::showNotRunning);
        case Kind::unanswered:
            return localized(sentences::table, sentences::showCommandUnanswered);
        // Leaves the switch for the shared return below, which also gives a value outside the enum
        // a sentence.
        case Kind::hostUnavailable:
            break;
    }
    return localized(sentences::table, sentences::showHostUnavailable);
}

// A relay has to be owned by a shared_ptr, because wait calls weak_from_this. Without such an
// owner the weak pointer would be empty, and endWaitAt could not find the relay to end a wait at
// its deadline.
std::shared_ptr<PresentationRelay> PresentationRelay::create(
    const asio::any_io_executor& executor) {
    return std::shared_ptr<PresentationRelay>(new PresentationRelay(executor));
}

PresentationRelay::PresentationRelay(const asio::any_io_executor& executor) : Actor(executor) {}

PresentationRelay::~PresentationRelay() = default;

// ---- Waiting ---------------------------------------------------------------------------------

asio::awaitable<void> PresentationRelay::wait(BootTime deadline) {
    // After closing, no waiter is registered any more, since the wakeAll of closeOnStrand has
    // already run and would not reach it.
    if (closed_) co_return;
    const Uuid key = Uuid::random();
    Gate<bool> woken;
    auto timer = std::make_shared<asio::cancellation_signal>();
    // The map gets its own copy of the gate, and completing that copy resumes the coroutine
    // suspended below. The entry must exist before the timer task runs, because endWaitAt takes a
    // missing key to mean that the waiter was already woken.
    waiters_.emplace(key, Waiter{woken, timer});
    // The timer task gets a weak pointer, so a long deadline does not keep the relay alive.
    // Binding the slot lets wakeAll end the sleep early.
    asio::co_spawn(strand(), endWaitAt(weak_from_this(), key, deadline, timer),
                   asio::bind_cancellation_slot(timer->slot(), asio::detached));
    co_await awaitGate(woken);
}

asio::awaitable<void> PresentationRelay::endWaitAt(
    std::weak_ptr<PresentationRelay> relay, Uuid key, BootTime deadline,
    std::shared_ptr<asio::cancellation_signal> timer) {
    // Both ways out of the sleep, the deadline and a cancellation, continue below. The lookup in
    // waiters_ decides what is left to do, not the reason the sleep ended.
    try {
        co_await sleepUntil(deadline);
    } catch (const std::system_error&) {
        // Cancelled because the waiter woke first, or the executor is going away.
    }
    const std::shared_ptr<PresentationRelay> self = relay.lock();
    if (!self) co_return;
    auto found = self->waiters_.find(key);
    // Whoever removes the entry completes the gate. If wakeAll took it first, there is nothing
    // left to do here, and so a gate is not completed twice.
    if (found == self->waiters_.end()) co_return;
    // The gate is copied out before erase destroys the entry that holds it.
    const Gate<bool> woken = found->second.woken;
    self->waiters_.erase(found);
    woken.complete(true);
    (void)timer;  // kept alive for as long as its slot is bound to this task
}

void PresentationRelay::wakeAll() {
    std::map<Uuid, Waiter> woken;
    // The map is emptied before any gate completes. A woken coroutine whose condition still fails
    // registers a new waiter in waiters_, and that must neither disturb this loop nor be woken by
    // it. Cancelled timer tasks likewise find their key gone.
    woken.swap(waiters_);
    for (auto& [key, waiter] : woken) {
        waiter.timer->emit(asio::cancellation_type::terminal);
        waiter.woken.complete(true);
    }
}

// ---- Receipts --------------------------------------------------------------------------------

void PresentationRelay::Receipts::store(const std::vector<PresentationControlReceipt>& receipts) {
    // Ids of this call are collected first, so that trimming can spare them. An id seen before
    // gets its new receipt but keeps its old place in order. With a limit of 3 and order a, b, c,
    // storing d and a gives a, b, c, d. Trimming skips a because it just arrived, drops b, and
    // leaves a, c, d.
    unicode::CanonicalSet arriving;
    for (const PresentationControlReceipt& receipt : receipts) {
        arriving.insert(receipt.commandID);
        if (!byCommand.contains(receipt.commandID)) order.push_back(receipt.commandID);
        byCommand.set(receipt.commandID, receipt);
    }
    // The oldest go first, but never a receipt of this call, which a waiting sender may be
    // about to collect.
    for (auto id = order.begin(); byCommand.size() > keptReceipts && id != order.end();) {
        if (arriving.contains(*id)) {
            ++id;
            continue;
        }
        byCommand.erase(*id);
        id = order.erase(id);
    }
}

// ---- The phones' half ------------------------------------------------------------------------

asio::awaitable<void> PresentationRelay::changed() {
    return onStrand(changedOnStrand());
}

asio::awaitable<void> PresentationRelay::changedOnStrand() {
    // The counter stops at its top instead of wrapping, so it does not return to a number a caller
    // may have seen earlier.
    if (generation_ != std::numeric_limits<std::uint64_t>::max()) ++generation_;
    wakeAll();
    co_return;
}

// Empties the controller's queue and returns what is still fresh. A control whose age has reached
// controlLifetime is dropped with the queue. Whatever is returned here is not queued again, so the
// caller must deliver it.
std::vector<PresentationControl> PresentationRelay::takeControls(const std::string& controller) {
    std::vector<PresentationControl> controls;
    std::vector<Queued>* queue = pending_.find(controller);
    if (!queue) return controls;
    const BootTime at = now();
    for (Queued& queued : *queue) {
        if (at - queued.at < controlLifetime) controls.push_back(std::move(queued.control));
    }
    // Erasing invalidates queue, so the controls were moved out beforehand. Senders look up
    // pending_ again after a wait for the same reason.
    pending_.erase(controller);
    return controls;
}

asio::awaitable<PresentationRelay::Watched> PresentationRelay::watch(
    std::string controller, std::optional<std::uint64_t> seen,
    std::optional<PresentationShowReport> report, std::vector<PresentationControlReceipt> outcomes,
    Span hold) {
    // Arguments are taken by value and moved along, because the coroutine can run on after the
    // caller's own variables are gone.
    return onStrand(
        watchOnStrand(std::move(controller), seen, std::move(report), std::move(outcomes), hold));
}

asio::awaitable<PresentationRelay::Watched> PresentationRelay::watchOnStrand(
    std::string controller, std::optional<std::uint64_t> seen,
    std::optional<PresentationShowReport> report, std::vector<PresentationControlReceipt> outcomes,
    Span hold) {
    if (report) {
        const Stored* stored = reports_.find(controller);
        // The report number rises only when the content differs, so repeating an unchanged report
        // does not end a hold in eventsOnStrand. The stored time is renewed either way, because
        // runningShow picks the newest report by it.
        if ((!stored || !(stored->report == *report)) &&
            reportSequence_ != std::numeric_limits<std::uint64_t>::max())
            ++reportSequence_;
        reports_.set(controller, Stored{std::move(*report), now()});
    }
    // Report and receipts are both stored before wakeAll, so a sender woken in controlOnStrand
    // finds its receipt together with the state that belongs to it.
    receipts_.store(outcomes);
    const Uuid token = Uuid::random();
    // A new watch by the same controller replaces the token. The earlier watch is woken below,
    // sees a foreign token and returns without controls.
    watchTokens_.set(controller, token);
    wakeAll();
    const BootTime deadline = deadlineAfter(hold);
    while (true) {
        const Uuid* current = watchTokens_.find(controller);
        // This test must come before takeControls, otherwise a replaced watch could empty the
        // queue and hand the controls to a caller that has moved on.
        if (!current || *current != token) co_return Watched{generation_, {}};
        std::vector<PresentationControl> controls = takeControls(controller);
        // A caller without a seen number gets its answer at once, and so does one whose number is
        // out of date. This way a change made between two calls is not missed.
        if (!controls.empty() || !seen || *seen != generation_ || over(deadline))
            co_return Watched{generation_, std::move(controls)};
        co_await wait(deadline);
    }
}

std::optional<PresentationRelay::RunningShow> PresentationRelay::runningShow(
    const std::optional<std::string>& controller) const {
    // The pointers lead into reports_ and stay good because nothing suspends before the result is
    // copied. When two reports have the same time, the one met first is kept.
    const std::string* latestController = nullptr;
    const Stored* latest = nullptr;
    for (const auto& [key, entry] : reports_) {
        const Stored& stored = entry.value;
        if (!stored.report.running) continue;
        if (controller && !unicode::canonicallyEqual(entry.name, *controller)) continue;
        if (!latest || stored.at > latest->at) {
            latest = &stored;
            latestController = &entry.name;
        }
    }
    if (!latest) return std::nullopt;
    return RunningShow{*latestController, latest->report};
}

asio::awaitable<std::optional<PresentationRelay::RunningShow>> PresentationRelay::show(
    std::optional<std::string> controller) {
    return onStrand(showOnStrand(std::move(controller)));
}

asio::awaitable<std::optional<PresentationRelay::RunningShow>> PresentationRelay::showOnStrand(
    std::optional<std::string> controller) {
    co_return runningShow(controller);
}

asio::awaitable<PresentationRelay::Answered> PresentationRelay::control(
    PresentationCommand command, std::optional<std::string> controller,
    std::optional<std::string> showID, std::optional<std::uint64_t> expectedSequence,
    std::optional<std::string> commandID, Span timeout) {
    return onStrand(controlOnStrand(std::move(command), std::move(controller), std::move(showID),
                                    expectedSequence, std::move(commandID), timeout));
}

asio::awaitable<PresentationRelay::Answered> PresentationRelay::controlOnStrand(
    PresentationCommand command, std::optional<std::string> controller,
    std::optional<std::string> showID, std::optional<std::uint64_t> expectedSequence,
    std::optional<std::string> commandID, Span timeout) {
    const std::optional<RunningShow> current = runningShow(controller);
    if (!current) throw PresentationRelayError(PresentationRelayError::Kind::noShow);
    // A repeated command id whose receipt is already here is answered from the store, so a sender
    // can retry without running the command again.
    if (commandID) {
        if (const PresentationControlReceipt* stored = receipts_.find(*commandID))
            co_return Answered{*stored, current->report};
    }
    PresentationControl control;
    control.commandID = commandID ? *commandID : Uuid::random().text();
    control.showID = showID ? *showID : current->report.showID;
    control.expectedSequence = expectedSequence;
    // A step without an expected sequence is tied to the report the sender could see. Two quick
    // next commands made at sequence 7 both carry 7. The first is applied and raises the show to
    // 8, and the second then comes back stale instead of skipping a slide.
    if (!expectedSequence && (std::holds_alternative<PresentationCommand::Next>(command.payload) ||
                              std::holds_alternative<PresentationCommand::Back>(command.payload)))
        control.expectedSequence = current->report.sequence;
    control.command = std::move(command);

    // Refers into current, which lives in the coroutine frame and so outlasts the waits below.
    const std::string& target = current->controller;
    std::vector<Queued>* queue = pending_.find(target);
    if (!queue) {
        pending_.set(target, {});
        queue = pending_.find(target);
    }
    // A retry whose first copy is still queued is not queued twice. Both senders then wait for the
    // same receipt.
    const bool queued = std::any_of(queue->begin(), queue->end(), [&](const Queued& entry) {
        return unicode::canonicallyEqual(entry.control.commandID, control.commandID);
    });
    if (!queued) {
        queue->push_back(Queued{control, now()});
        wakeAll();
    }
    const BootTime deadline = deadlineAfter(timeout);
    while (true) {
        if (over(deadline)) {
            // The unanswered control is withdrawn so that a later watch does not deliver it after
            // the sender has been told of the failure. The queue is looked up afresh because
            // takeControls may have erased it. A control already taken cannot be called back.
            if (std::vector<Queued>* left = pending_.find(target)) {
                std::erase_if(*left, [&](const Queued& entry) {
                    return unicode::canonicallyEqual(entry.control.commandID, control.commandID);
                });
            }
            throw PresentationRelayError(PresentationRelayError::Kind::unanswered);
        }
        if (const PresentationControlReceipt* receipt = receipts_.find(control.commandID)) {
            // The newest report is preferred, since it can already show the effect of the command.
            // The earlier one serves if the entry has gone meanwhile, as after an accepted
            // hand-off.
            const Stored* latest = reports_.find(target);
            co_return Answered{*receipt, latest ? latest->report : current->report};
        }
        co_await wait(deadline);
    }
}

asio::awaitable<PresentationRelay::Events> PresentationRelay::events(
    std::uint64_t after, std::optional<std::uint64_t> reportsAfter, Span hold) {
    return onStrand(eventsOnStrand(after, reportsAfter, hold));
}

asio::awaitable<PresentationRelay::Events> PresentationRelay::eventsOnStrand(
    std::uint64_t after, std::optional<std::uint64_t> reportsAfter, Span hold) {
    const BootTime deadline = deadlineAfter(hold);
    while (true) {
        // Without reportsAfter, a changed report alone does not end the hold. Both counters are
        // returned, so the caller can pass them to its next call and miss nothing in between.
        if (generation_ != after || (reportsAfter && *reportsAfter != reportSequence_) ||
            over(deadline))
            co_return Events{generation_, reportSequence_};
        co_await wait(deadline);
    }
}

// ---- The hand-off ----------------------------------------------------------------------------

asio::awaitable<bool> PresentationRelay::offerHandoff(PresentationHandoff handoff,
                                                      std::string controller, Span timeout) {
    return onStrand(offerHandoffOnStrand(std::move(handoff), std::move(controller), timeout));
}

asio::awaitable<bool> PresentationRelay::offerHandoffOnStrand(PresentationHandoff handoff,
                                                              std::string controller,
                                                              Span timeout) {
    const std::string id = handoff.id;
    // There is one slot for an offer, so a new offer replaces the one before it.
    handoffOffer_ = Offer{std::move(handoff), std::move(controller)};
    // An answer left over from an earlier offer with the same id would otherwise be read as the
    // answer to this one.
    handoffAnswers_.erase(id);
    wakeAll();
    const BootTime deadline = deadlineAfter(timeout);
    while (!over(deadline)) {
        if (const bool* answer = handoffAnswers_.find(id)) {
            // The value is copied first, because answer points into the entry that erase removes.
            const bool accepted = *answer;
            handoffAnswers_.erase(id);
            co_return accepted;
        }
        co_await wait(deadline);
    }
    // The slot may hold a newer offer by now, and that one must stay.
    if (handoffOffer_ && unicode::canonicallyEqual(handoffOffer_->handoff.id, id))
        handoffOffer_.reset();
    co_return false;
}

// Controls are handed over once, by swapping the queue out. The offer and the take-back request
// stay in place and are repeated on each call until an answer, an end or a timeout clears them, so
// the receiver must cope with seeing them again.
PresentationRelay::HostWork PresentationRelay::takeHostWork() {
    HostWork work;
    work.controls.swap(macControls_);
    if (handoffOffer_) work.offer = handoffOffer_->handoff;
    work.takeback = takebackRequested_;
    return work;
}

asio::awaitable<PresentationRelay::HostWork> PresentationRelay::hostWork() {
    return onStrand(hostWorkOnStrand());
}

asio::awaitable<PresentationRelay::HostWork> PresentationRelay::hostWorkOnStrand() {
    co_return takeHostWork();
}

asio::awaitable<PresentationRelay::HostWork> PresentationRelay::hostEvents(Span hold) {
    return onStrand(hostEventsOnStrand(hold));
}

asio::awaitable<PresentationRelay::HostWork> PresentationRelay::hostEventsOnStrand(Span hold) {
    const BootTime deadline = deadlineAfter(hold);
    while (!handoffOffer_ && macControls_.empty() && !takebackRequested_ && !over(deadline))
        co_await wait(deadline);
    co_return takeHostWork();
}

asio::awaitable<void> PresentationRelay::answerHandoff(
    std::string id, bool accepted, std::optional<PresentationShowReport> report) {
    return onStrand(answerHandoffOnStrand(std::move(id), accepted, std::move(report)));
}

asio::awaitable<void> PresentationRelay::answerHandoffOnStrand(
    std::string id, bool accepted, std::optional<PresentationShowReport> report) {
    // An answer that comes after its offer timed out or was replaced is ignored, and the owner
    // stays as it was.
    if (!handoffOffer_ || !unicode::canonicallyEqual(handoffOffer_->handoff.id, id)) co_return;
    const std::string controller = std::move(handoffOffer_->controller);
    handoffOffer_.reset();
    handoffAnswers_.set(id, accepted);
    if (accepted) {
        macOwner_ = Owner{controller, std::move(report)};
        // The show now belongs to macOwner_. With the old report gone, runningShow no longer finds
        // it under its former controller.
        reports_.erase(controller);
    }
    wakeAll();
}

asio::awaitable<void> PresentationRelay::hostReport(
    std::optional<PresentationShowReport> report, std::vector<PresentationControlReceipt> receipts,
    std::optional<PresentationShow> ended) {
    return onStrand(hostReportOnStrand(std::move(report), std::move(receipts), std::move(ended)));
}

asio::awaitable<void> PresentationRelay::hostReportOnStrand(
    std::optional<PresentationShowReport> report, std::vector<PresentationControlReceipt> receipts,
    std::optional<PresentationShow> ended) {
    macReceipts_.store(receipts);
    // A final show settles any take-back, ends the ownership and takes precedence over a report in
    // the same call. Otherwise the report replaces the owner's, even with none, and is dropped
    // when there is no owner.
    if (ended) {
        takebackRequested_ = false;
        finalShow_ = std::move(ended);
        macOwner_.reset();
    } else if (macOwner_) {
        macOwner_->report = std::move(report);
    }
    wakeAll();
    co_return;
}

asio::awaitable<std::optional<PresentationShowReport>> PresentationRelay::hostShow() {
    return onStrand(hostShowOnStrand());
}

asio::awaitable<std::optional<PresentationShowReport>> PresentationRelay::hostShowOnStrand() {
    // The caller gets the same empty result for no owner as for an owner that has not reported
    // yet. hostOwner tells the two apart.
    if (!macOwner_) co_return std::nullopt;
    co_return macOwner_->report;
}

asio::awaitable<std::optional<std::string>> PresentationRelay::hostOwner() {
    return onStrand(hostOwnerOnStrand());
}

asio::awaitable<std::optional<std::string>> PresentationRelay::hostOwnerOnStrand() {
    if (!macOwner_) co_return std::nullopt;
    co_return macOwner_->controller;
}

asio::awaitable<PresentationControlReceipt> PresentationRelay::hostControl(
    PresentationControl control, Span timeout) {
    return onStrand(hostControlOnStrand(std::move(control), timeout));
}

asio::awaitable<PresentationControlReceipt> PresentationRelay::hostControlOnStrand(
    PresentationControl control, Span timeout) {
    if (!macOwner_) throw PresentationRelayError(PresentationRelayError::Kind::noShow);
    // Kept apart because control is moved into the queue on the next line, while the id is needed
    // for the receipt and for the withdrawal.
    const std::string commandID = control.commandID;
    macControls_.push_back(std::move(control));
    wakeAll();
    const BootTime deadline = deadlineAfter(timeout);
    while (!over(deadline)) {
        if (const PresentationControlReceipt* receipt = macReceipts_.find(commandID))
            co_return *receipt;
        co_await wait(deadline);
    }
    // Withdraws the control if it is still queued, so that the next takeHostWork does not hand out
    // a command its sender has given up.
    std::erase_if(macControls_, [&](const PresentationControl& queued) {
        return unicode::canonicallyEqual(queued.commandID, commandID);
    });
    throw PresentationRelayError(PresentationRelayError::Kind::unanswered);
}

asio::awaitable<std::optional<PresentationShow>> PresentationRelay::takeBack(Span timeout) {
    return onStrand(takeBackOnStrand(timeout));
}

asio::awaitable<std::optional<PresentationShow>> PresentationRelay::takeBackOnStrand(Span timeout) {
    if (!macOwner_) co_return std::nullopt;
    // A final show left from an earlier end must not pass for the answer to this request.
    finalShow_.reset();
    takebackRequested_ = true;
    wakeAll();
    const BootTime deadline = deadlineAfter(timeout);
    while (!over(deadline)) {
        if (finalShow_) {
            std::optional<PresentationShow> show = std::move(finalShow_);
            // A moved-from optional still holds a value, so it is cleared explicitly. Another
            // caller waiting here would otherwise receive an emptied show.
            finalShow_.reset();
            co_return show;
        }
        co_await wait(deadline);
    }
    // The request is withdrawn after a timeout, but macOwner_ is kept, so the show stays with its
    // present owner.
    takebackRequested_ = false;
    co_return std::nullopt;
}

asio::awaitable<void> PresentationRelay::close() {
    return onStrand(closeOnStrand());
}

asio::awaitable<void> PresentationRelay::closeOnStrand() {
    // The flag is set before the wake-up, so that a woken coroutine that calls wait again comes
    // straight back instead of registering anew.
    closed_ = true;
    wakeAll();
    co_return;
}

}  // namespace corvane::core
