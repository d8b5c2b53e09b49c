/*
 * Decides what the audience window shows by polling the service in two loops. follow() draws the
 * show the service reports, while own() accepts a show handed to this computer, applies the
 * controls sent for it and reports back. owned_ links them: while it is set, follow() redraws the
 * held show and ignores the reported one. Both publish through frame_ and note_ and share the
 * versions cached by snapshot(). This state has no lock, so both loops must run on the main
 * executor that the detached sends use; only decoding goes to the pool.
 */
#include "audience/audience_model.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <system_error>

#include "corvane/host/host_words.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/blocking.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::host::ui {
namespace {

constexpr std::string_view audienceTable = "Audience";

// Compares with none, so a cancellation of any type ends a loop.
asio::awaitable<bool> audienceLoopCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits `duration`; false when the wait was cancelled.
asio::awaitable<bool> audienceWait(std::chrono::nanoseconds duration) {
    try {
        co_await sleepFor(duration);
    } catch (const std::system_error&) {
        co_return false;
    }
    // The sleep can end normally although a cancel has arrived meanwhile, so the state is asked
    // again.
    co_return !(co_await audienceLoopCancelled());
}

// The request is a parameter and so lives in the coroutine's frame until the answer came. The
// client is only borrowed and must outlive the call.
asio::awaitable<std::string> askPresentation(CorvaneServiceClient* client, std::string request) {
    co_return co_await client->presentation(std::move(request), AudienceModel::requestLimit);
}

// A value as a member of a request: its plain JSON encoding, null when there is none or it
// cannot be encoded.
template <class T>
json::MutableValue requestMember(const std::optional<T>& value) {
    if (!value) return {};
    try {
        // Encoded and parsed again to turn a typed value into a tree that can be set as a member.
        // A failure gives null instead of spoiling the whole request.
        return json::MutableValue::parse(json::encode(*value));
    } catch (const std::exception&) {
        return {};
    }
}

json::MutableValue audienceRequest(std::string_view action) {
    json::MutableValue request = json::MutableValue::object();
    request.set("action", action);
    return request;
}

// Drops the map's keys and files each value under its name. If two entries share a name, the later
// one in the map's order wins.
core::PresentationShowValues plainValues(const core::PresentationValues& values) {
    core::PresentationShowValues out;
    for (const auto& entry : values)
        out.insert_or_assign(entry.second.name, entry.second.value);
    return out;
}

// Canonical equality lets "é" written as one code point match "e" with a combining accent. The
// result points into `deck` and is valid only as long as the deck is.
const core::PresentationSlide* slideWithID(const core::PresentationDeck& deck,
                                           std::string_view id) {
    for (const core::PresentationSlide& slide : deck.slides)
        if (unicode::canonicallyEqual(slide.id, id)) return &slide;
    return nullptr;
}

// Reads the files a version names (never through a link, regular files only, within the limits)
// and parses its deck. Runs on the pool.
std::shared_ptr<const AudienceModel::Version> decodeVersion(
    const core::PresentationSnapshot& snapshot) {
    std::map<std::string, Bytes> files;
    std::size_t budget = AudienceModel::maximumVersionBytes;
    for (const auto& [name, path] : snapshot.assets) {
        try {
            Bytes bytes =
                files::readFileBounded(path, std::min(AudienceModel::maximumAssetBytes, budget));
            // The read is bounded by the budget, so this cannot wrap below zero. A file that
            // failed costs nothing, and a smaller one after it may still fit.
            budget -= bytes.size();
            files.emplace(name, std::move(bytes));
        } catch (const std::exception&) {
            // A file that cannot be read is left out; its slide is drawn without it.
        }
    }
    auto version = std::make_shared<AudienceModel::Version>();
    // Outside the try above: a missing file is tolerated, but a deck that does not parse fails the
    // version, and snapshot() then returns null.
    version->deck = core::PresentationDeck::parse(snapshot.text);
    version->theme = snapshot.theme;
    version->assets = presentations::SlideAssets::fromFiles(files, {});
    return version;
}

// The unused parameter is the point: it stays in this coroutine's frame and keeps the model alive
// until `work`, which uses a bare `this`, has ended.
asio::awaitable<void> keepingModel([[maybe_unused]] std::shared_ptr<AudienceModel> model,
                                   asio::awaitable<void> work) {
    co_await std::move(work);
}

}  // namespace

// Like the two notes below, localized on first use and kept, so the reference stays valid for the
// rest of the run.
const std::string& AudienceModel::unreachableNote() {
    static const std::string note =
        localized(audienceTable, "The Corvane service is not reachable.");
    return note;
}

const std::string& AudienceModel::waitingNote() {
    static const std::string note =
        localized(audienceTable, "Waiting for a presentation on the iPhone.");
    return note;
}

const std::string& AudienceModel::missingVersionNote() {
    static const std::string note = localized(
        audienceTable, hostWording("This Mac does not have the version the iPhone shows."));
    return note;
}

// Captures a pointer, so the client must outlive every model that was given this command.
AudienceModel::Command AudienceModel::serviceCommand(CorvaneServiceClient& client) {
    return [client = &client](std::string request) {
        return askPresentation(client, std::move(request));
    };
}

// follow(), own() and startDetached() call shared_from_this(), which throws unless a shared_ptr
// owns the model.
std::shared_ptr<AudienceModel> AudienceModel::create(asio::any_io_executor main, Command command,
                                                     ElasticThreadPool& pool) {
    return std::shared_ptr<AudienceModel>(
        new AudienceModel(std::move(main), std::move(command), pool));
}

AudienceModel::AudienceModel(asio::any_io_executor main, Command command, ElasticThreadPool& pool)
    : main_(std::move(main)), command_(std::move(command)), pool_(pool), note_(waitingNote()) {}

// Any failure, in sending or in decoding the reply, leaves as an exception, and each caller here
// catches it.
asio::awaitable<AudienceModel::Reply> AudienceModel::command(json::MutableValue request) {
    std::string text = request.encode();
    const std::string payload = co_await command_(std::move(text));
    co_return decodeServiceReply<Reply>(payload);
}

asio::awaitable<void> AudienceModel::follow() {
    // Keeps the model alive for as long as the loop runs, even if its owner lets go.
    auto self = shared_from_this();
    std::optional<std::uint64_t> after;
    std::optional<std::uint64_t> reportsAfter;
    while (!(co_await audienceLoopCancelled())) {
        json::MutableValue request = audienceRequest("presentation-events");
        request.set("waitMilliseconds", json::MutableValue::integer(pollWait.count()));
        // Both marks are left out until a first reply came. After one with generation 7 and
        // reports 3 the next request says after 7 and reportsAfter 3, and a failed poll keeps them
        // for the retry.
        if (after) request.set("after", json::MutableValue::unsignedInteger(*after));
        if (reportsAfter)
            request.set("reportsAfter", json::MutableValue::unsignedInteger(*reportsAfter));
        // Declared outside the try because co_await is not allowed in a catch handler: a failure
        // is remembered as an empty reply and the waiting is done below.
        std::optional<Reply> reply;
        try {
            reply = co_await command(std::move(request));
        } catch (const std::exception&) {
        }
        if (!reply) {
            // A cancel can also make the command fail, and that must not be shown as an
            // unreachable service.
            if (co_await audienceLoopCancelled()) co_return;
            setNote(unreachableNote());
            if (!(co_await audienceWait(retryDelay))) co_return;
            continue;
        }
        after = reply->generation;
        reportsAfter = reply->reports;
        co_await show(std::move(reply->show));
    }
}

asio::awaitable<void> AudienceModel::show(std::optional<core::PresentationShowReport> report) {
    // The held show wins over the reported one; it is redrawn from owned_ and the report is
    // dropped.
    if (owned_) {
        render();
        co_return;
    }
    const core::AudienceSurface::Slide* surface =
        report && report->running && report->surface ? report->surface->slide() : nullptr;
    if (!surface) {
        clearFrame();
        // A show that runs without a slide on its surface leaves the window blank with no note;
        // the waiting note is for no running show.
        setNote(report && report->running ? std::nullopt
                                          : std::optional<std::string>(waitingNote()));
        co_return;
    }
    const core::AudienceSurface::Slide wanted = *surface;
    // This pointer keeps the version alive while `slide` points into it, even if the cache drops
    // the version.
    const std::shared_ptr<const Version> version = co_await snapshot(wanted.revision);
    const core::PresentationSlide* slide =
        version ? slideWithID(version->deck, wanted.position.slideID) : nullptr;
    if (!slide) {
        clearFrame();
        setNote(missingVersionNote());
        co_return;
    }
    frame_.set(
        Frame{*slide, version->theme, version->deck.aspect(), wanted.position.step, version->assets,
              report->values ? plainValues(*report->values) : core::PresentationShowValues{}});
    setNote(std::nullopt);
}

// Gives the version from the cache or asks the service and decodes it; null when either fails.
// Failures are not cached, so the next call asks again. The revision is taken by value because it
// is needed after the awaits.
asio::awaitable<std::shared_ptr<const AudienceModel::Version>> AudienceModel::snapshot(
    std::string revision) {
    if (auto found = versions_.find(revision); found != versions_.end()) co_return found->second;
    json::MutableValue request = audienceRequest("presentation-snapshot");
    request.set("revision", revision);
    std::optional<Reply> reply;
    try {
        reply = co_await command(std::move(request));
    } catch (const std::exception&) {
    }
    if (!reply || !reply->snapshot) co_return nullptr;
    std::shared_ptr<const Version> version;
    // A named local: g++ 12 destroys a capturing temporary inside a co_await twice.
    std::function<std::shared_ptr<const Version>()> decode =
        [snapshot = std::move(*reply->snapshot)] { return decodeVersion(snapshot); };
    try {
        version = co_await awaitOnPool<std::shared_ptr<const Version>>(pool_, std::move(decode));
    } catch (const std::exception&) {
        co_return nullptr;
    }
    // The other loop may have stored the same revision during the awaits; the entry is then
    // replaced and the cache does not grow.
    versions_.insert_or_assign(revision, version);
    if (versions_.size() > keptVersions) {
        // Which one goes is of no matter; never the one just decoded.
        auto victim = versions_.begin();
        // The cache is at most one over its limit here, so one removal is enough. If keptVersions
        // were 2 and the new entry came first of three, the second would go. The limit must be at
        // least 1, or there would be no second entry.
        if (victim->first == revision) ++victim;
        versions_.erase(victim);
    }
    co_return version;
}

// Draws the held show from cached versions only and never asks the service, so it can run between
// awaits. own() calls snapshot() before it takes a show, which puts the version there. Without a
// held show nothing changes.
void AudienceModel::render() {
    if (!owned_) return;
    // Kept in a local because `wanted` points into it.
    const core::AudienceSurface surface = owned_->show.audienceSurface();
    const core::AudienceSurface::Slide* wanted = surface.slide();
    const auto version = wanted ? versions_.find(wanted->revision) : versions_.end();
    const core::PresentationSlide* slide =
        version != versions_.end() ? slideWithID(version->second->deck, wanted->position.slideID)
                                   : nullptr;
    if (!slide) {
        clearFrame();
        return;
    }
    frame_.set(Frame{*slide, version->second->theme, version->second->deck.aspect(),
                     wanted->position.step, version->second->assets,
                     plainValues(owned_->show.audienceValues())});
    setNote(std::nullopt);
}

// Serves one reply in a fixed order: the handoff, then the controls, then the take-back. Controls
// that arrive with a handoff thus act on the show just accepted, and a take-back returns the show
// with them applied.
asio::awaitable<void> AudienceModel::own() {
    auto self = shared_from_this();
    while (!(co_await audienceLoopCancelled())) {
        json::MutableValue request = audienceRequest("presentation-mac-events");
        request.set("waitMilliseconds", json::MutableValue::integer(pollWait.count()));
        std::optional<Reply> reply;
        try {
            reply = co_await command(std::move(request));
        } catch (const std::exception&) {
        }
        if (!reply) {
            if (!(co_await audienceWait(retryDelay))) co_return;
            continue;
        }
        if (reply->handoff) {
            core::PresentationHandoff& handoff = *reply->handoff;
            // Accepted only if the show's version can be drawn here. A refusal leaves owned_ as it
            // was.
            const bool accepted = co_await snapshot(handoff.state.route().revision) != nullptr;
            if (accepted) {
                owned_ = Owned{handoff.deck, handoff.state};
                render();
            }
            json::MutableValue answer = audienceRequest("presentation-mac-answer");
            answer.set("id", handoff.id);
            answer.set("accepted", accepted);
            // Built after owned_ is set, so an accepted handoff is answered with the state of the
            // new show; null when nothing is held.
            answer.set("report", ownedReport());
            try {
                co_await command(std::move(answer));
            } catch (const std::exception&) {
            }
        }
        // True even if every control is dropped below, so a report still goes out.
        const bool controlsCame = reply->hostControls && !reply->hostControls->empty();
        if (reply->hostControls) {
            for (const core::PresentationControl& control : *reply->hostControls) {
                if (!owned_) continue;  // nothing held: dropped without a receipt
                const core::PresentationControlOutcome outcome = owned_->show.apply(control, false);
                receipts_.push_back({control.commandID, outcome, owned_->show.sequence()});
                // A control can end the show, and later ones in the same reply are then dropped:
                // of three controls where the second ends it, two get receipts.
                if (!owned_->show.running()) owned_.reset();
            }
        }
        if (reply->takeback == true && owned_) {
            // Taken out of owned_ before the await, so a key press or a poll during the sending
            // finds nothing held and cannot change a show already given back.
            core::PresentationShow ended = std::move(owned_->show);
            owned_.reset();
            co_await sendEnded(std::move(ended));
            clearFrame();
            continue;
        }
        if (controlsCame) {
            render();
            co_await sendReport();
            continue;
        }
        // A pending take-back with nothing held is answered at once; do not spin on it.
        if (reply->takeback == true && !(co_await audienceWait(takebackPause))) co_return;
    }
}

asio::awaitable<void> AudienceModel::sendReport() {
    // Taken before the await, so receipts added while this report is under way go into the next
    // one.
    std::vector<core::PresentationControlReceipt> taken = std::move(receipts_);
    receipts_.clear();
    json::MutableValue request = audienceRequest("presentation-mac-report");
    request.set("report", ownedReport());
    json::MutableValue receipts = requestMember(std::optional(std::move(taken)));
    // requestMember() gives null when encoding fails; the member is sent as an array in any case.
    request.set("receipts", receipts.isArray() ? std::move(receipts) : json::MutableValue::array());
    try {
        co_await command(std::move(request));
    } catch (const std::exception&) {
        // Receipts of a failed report are not sent again.
    }
}

// Takes the show by value, since the caller no longer holds it when this runs. It uses the
// report's action, with "ended" in place of "report".
asio::awaitable<void> AudienceModel::sendEnded(core::PresentationShow show) {
    json::MutableValue request = audienceRequest("presentation-mac-report");
    request.set("ended", requestMember(std::optional(std::move(show))));
    try {
        co_await command(std::move(request));
    } catch (const std::exception&) {
    }
}

json::MutableValue AudienceModel::ownedReport() const {
    if (!owned_) return {};
    return requestMember(std::optional(core::PresentationShowReport::of(
        owned_->deck, std::nullopt, owned_->show, true, std::nullopt)));
}

// Applies the owner's key like a control from the service, under a fresh random ID, but records no
// receipt because no one sent it. "ignored" means only that nothing is held: the outcome of
// apply() is not looked at.
AudienceModel::KeyResult AudienceModel::ownerApply(const core::PresentationCommand& command) {
    if (!owned_) return KeyResult::ignored;
    const core::PresentationControl control{Uuid::random().text(), owned_->show.showID(),
                                            std::nullopt, command};
    owned_->show.apply(control, false);
    if (!owned_->show.running()) owned_.reset();
    render();
    // The coroutine's body runs only once started, so the report describes the state at that time,
    // not at this line.
    startDetached(sendReport());
    return KeyResult::handled;
}

// Gives the show back without being asked to. The frame is not cleared here; with owned_ empty,
// follow() decides it again at its next reply.
void AudienceModel::handBack() {
    if (!owned_) return;
    core::PresentationShow ended = std::move(owned_->show);
    owned_.reset();
    startDetached(sendEnded(std::move(ended)));
}

// Nobody waits for the work or learns of its result, so it must deal with its own failures, as
// both senders do.
void AudienceModel::startDetached(asio::awaitable<void> work) {
    asio::co_spawn(main_, keepingModel(shared_from_this(), std::move(work)), asio::detached);
}

void AudienceModel::setNote(std::optional<std::string> note) {
    note_.setWhenChanged(std::move(note));
}

// Sets the value only when there is a frame to remove, so repeated clearing publishes nothing.
void AudienceModel::clearFrame() {
    if (frame_.value()) frame_.set(std::nullopt);
}

}  // namespace corvane::host::ui
