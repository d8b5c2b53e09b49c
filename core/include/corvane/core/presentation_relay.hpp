// The meeting point of a running show's holder (a phone, or the Mac's audience window after a
// hand-off) and the agent side: it keeps each phone's latest report, queues controls for the
// holder, keeps the receipts it sends back, counts changes for long polls, and carries a show
// from the phone to the audience window and back. It never applies a control itself.
//
// An actor: operations run one at a time on its strand and suspend only while they wait. Waits
// end at the next change of the relay or at a deadline on the boot clock (which keeps counting
// while the machine sleeps), and every wake tests the deadline again. Make it with `create`: the
// timers that end waits hold it weakly.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/core/presentation_show.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::core {

// A relay operation that failed; `what()` is the sentence for the user.
class PresentationRelayError : public std::runtime_error {
  public:
    enum class Kind { noShow, unanswered, hostUnavailable };

    explicit PresentationRelayError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    static std::string sentence(Kind kind);

  private:
    Kind kind_;
};

class PresentationRelay : public Actor, public std::enable_shared_from_this<PresentationRelay> {
  public:
    using Span = std::chrono::nanoseconds;
    // A queued control older than this is not handed to the phone.
    static constexpr Span controlLifetime = std::chrono::seconds(10);
    // How many receipts the relay keeps, for the phones and for the Mac alike.
    static constexpr std::size_t keptReceipts = 256;

    struct Watched {
        std::uint64_t generation = 0;
        std::vector<PresentationControl> controls;
    };
    struct RunningShow {
        std::string controller;
        PresentationShowReport report;
    };
    struct Answered {
        PresentationControlReceipt receipt;
        PresentationShowReport report;
    };
    struct Events {
        std::uint64_t generation = 0;
        std::uint64_t reports = 0;
    };
    struct HostWork {
        std::optional<PresentationHandoff> offer;
        std::vector<PresentationControl> controls;
        bool takeback = false;
    };

    static std::shared_ptr<PresentationRelay> create(const asio::any_io_executor& executor);
    ~PresentationRelay();

    // Advances the generation and wakes every waiter.
    asio::awaitable<void> changed();
    asio::awaitable<Watched> watch(std::string controller, std::optional<std::uint64_t> seen,
                                   std::optional<PresentationShowReport> report,
                                   std::vector<PresentationControlReceipt> outcomes, Span hold);
    asio::awaitable<std::optional<RunningShow>> show(std::optional<std::string> controller);
    // Queues the command for the phone with the latest running report and waits for its receipt;
    // throws PresentationRelayError (noShow, unanswered).
    asio::awaitable<Answered> control(PresentationCommand command,
                                      std::optional<std::string> controller,
                                      std::optional<std::string> showID,
                                      std::optional<std::uint64_t> expectedSequence,
                                      std::optional<std::string> commandID, Span timeout);
    asio::awaitable<Events> events(std::uint64_t after, std::optional<std::uint64_t> reportsAfter,
                                   Span hold);

    // The hand-off.
    asio::awaitable<bool> offerHandoff(PresentationHandoff handoff, std::string controller,
                                       Span timeout);
    asio::awaitable<HostWork> hostEvents(Span hold);
    asio::awaitable<HostWork> hostWork();
    asio::awaitable<void> answerHandoff(std::string id, bool accepted,
                                        std::optional<PresentationShowReport> report);
    asio::awaitable<void> hostReport(std::optional<PresentationShowReport> report,
                                     std::vector<PresentationControlReceipt> receipts,
                                     std::optional<PresentationShow> ended);
    asio::awaitable<std::optional<PresentationShowReport>> hostShow();
    // The controller of the phone whose show the Mac runs.
    asio::awaitable<std::optional<std::string>> hostOwner();
    // Throws PresentationRelayError (noShow, unanswered).
    asio::awaitable<PresentationControlReceipt> hostControl(PresentationControl control,
                                                            Span timeout);
    asio::awaitable<std::optional<PresentationShow>> takeBack(Span timeout);

    // Ends every wait as at its deadline, now and from then on: the relay is being shut down.
    asio::awaitable<void> close();

  private:
    explicit PresentationRelay(const asio::any_io_executor& executor);

    struct Queued {
        PresentationControl control;
        BootTime at;
    };
    struct Stored {
        PresentationShowReport report;
        BootTime at;
    };
    struct Offer {
        PresentationHandoff handoff;
        std::string controller;
    };
    struct Owner {
        std::string controller;
        std::optional<PresentationShowReport> report;
    };
    // Receipts by command id with their order of arrival; the oldest go first beyond the bound,
    // never one of the receipts being stored.
    struct Receipts {
        unicode::CanonicalMap<PresentationControlReceipt> byCommand;
        std::deque<std::string> order;
        void store(const std::vector<PresentationControlReceipt>& receipts);
        const PresentationControlReceipt* find(std::string_view commandID) const {
            return byCommand.find(commandID);
        }
    };

    BootTime now() const { return clock().bootNow(); }
    BootTime deadlineAfter(Span span) const { return timeAfter(now(), span); }
    // Whether a wait towards `deadline` is over: the deadline passed or the relay closed.
    bool over(BootTime deadline) const { return closed_ || now() >= deadline; }
    asio::awaitable<void> wait(BootTime deadline);
    static asio::awaitable<void> endWaitAt(std::weak_ptr<PresentationRelay> relay, Uuid key,
                                           BootTime deadline,
                                           std::shared_ptr<asio::cancellation_signal> timer);
    void wakeAll();
    std::vector<PresentationControl> takeControls(const std::string& controller);
    std::optional<RunningShow> runningShow(const std::optional<std::string>& controller) const;

    asio::awaitable<void> changedOnStrand();
    asio::awaitable<Watched> watchOnStrand(std::string controller,
                                           std::optional<std::uint64_t> seen,
                                           std::optional<PresentationShowReport> report,
                                           std::vector<PresentationControlReceipt> outcomes,
                                           Span hold);
    asio::awaitable<std::optional<RunningShow>> showOnStrand(std::optional<std::string> controller);
    asio::awaitable<Answered> controlOnStrand(PresentationCommand command,
                                              std::optional<std::string> controller,
                                              std::optional<std::string> showID,
                                              std::optional<std::uint64_t> expectedSequence,
                                              std::optional<std::string> commandID, Span timeout);
    asio::awaitable<Events> eventsOnStrand(std::uint64_t after,
                                           std::optional<std::uint64_t> reportsAfter, Span hold);
    asio::awaitable<bool> offerHandoffOnStrand(PresentationHandoff handoff, std::string controller,
                                               Span timeout);
    asio::awaitable<HostWork> hostEventsOnStrand(Span hold);
    asio::awaitable<HostWork> hostWorkOnStrand();
    asio::awaitable<void> answerHandoffOnStrand(std::string id, bool accepted,
                                                std::optional<PresentationShowReport> report);
    asio::awaitable<void> hostReportOnStrand(std::optional<PresentationShowReport> report,
                                             std::vector<PresentationControlReceipt> receipts,
                                             std::optional<PresentationShow> ended);
    asio::awaitable<std::optional<PresentationShowReport>> hostShowOnStrand();
    asio::awaitable<std::optional<std::string>> hostOwnerOnStrand();
    asio::awaitable<PresentationControlReceipt> hostControlOnStrand(PresentationControl control,
                                                                    Span timeout);
    asio::awaitable<std::optional<PresentationShow>> takeBackOnStrand(Span timeout);
    asio::awaitable<void> closeOnStrand();
    HostWork takeHostWork();

    bool closed_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t reportSequence_ = 0;
    unicode::CanonicalMap<Uuid> watchTokens_;
    struct Waiter {
        Gate<bool> woken;
        std::shared_ptr<asio::cancellation_signal> timer;  // ends the waiter's timer early
    };
    std::map<Uuid, Waiter> waiters_;
    unicode::CanonicalMap<Stored> reports_;
    unicode::CanonicalMap<std::vector<Queued>> pending_;
    Receipts receipts_;

    std::optional<Offer> handoffOffer_;
    unicode::CanonicalMap<bool> handoffAnswers_;
    std::optional<Owner> macOwner_;
    std::vector<PresentationControl> macControls_;
    Receipts macReceipts_;
    bool takebackRequested_ = false;
    std::optional<PresentationShow> finalShow_;
};

}  // namespace corvane::core
