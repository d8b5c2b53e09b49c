// The transcript source of agent sessions and the conversation readers behind it: which readers
// exist, what becomes of their reports, and when they are suspended, retired and closed.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>

#include "corvane/platform/blocking.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {
namespace {

using Binding = TerminalConversationBindings::Binding;

// The bindings journal blocks its caller on a file lock, so it is read here, never on the strand.
// The pool lives for the whole process, so that a read still waiting at exit holds nothing up.
ElasticThreadPool& transcriptBlockingPool() {
    static ElasticThreadPool* pool = new ElasticThreadPool();
    return *pool;
}

// Stops a retired reader after the previous retirement of its conversation, then opens
// `finished`.
asio::awaitable<void> retireReader(std::optional<TerminalNativeHistory::Finished> previous,
                                   std::shared_ptr<TerminalNativeHistory> reader,
                                   TerminalNativeHistory::Finished finished) {
    // Waiting here makes the stops of one conversation's readers run one after another, in the
    // order of their retirement.
    if (previous) co_await awaitGate(*previous);
    try {
        co_await reader->stop();
    } catch (const std::exception&) {
        // A reader that fails to stop has still let go of its files.
    }
    // The gate opens after a failed stop as well, otherwise whatever waits for this retirement
    // would wait without end.
    finished.complete({});
}

bool readerServes(const TerminalSessions::Runtime& runtime, const std::string& conversation) {
    // The identity alone is not enough: refreshTranscriptSource records it even when no binding
    // matches and no reader is made.
    return runtime.nativeIdentity == conversation && runtime.nativeReader;
}

std::function<std::vector<Binding>()> bindingsRead(std::filesystem::path folder,
                                                   TerminalSession session,
                                                   TerminalBindingsLockWait wait) {
    // The closure owns copies of the folder, the session and the wait, because it runs on a pool
    // thread while the strand may go on changing the runtime's session.
    return [folder = std::move(folder), session = std::move(session), wait = std::move(wait)] {
        return TerminalConversationBindings::read(folder, session, wait);
    };
}

}  // namespace

asio::awaitable<std::vector<TerminalConversationBindings::Binding>> TerminalSessions::readBindings(
    const TerminalSession& session) {
    TerminalBindingsLockWait wait;
    wait.clock = poolWork_.get();
    return awaitOnPool(transcriptBlockingPool(),
                       OwnedPoolWork::track(poolWork_, bindingsRead(sessionFolder(session.id),
                                                                    session, std::move(wait))));
}

// Each report becomes a post to the actor's strand, which keeps their order and never blocks the
// reader; the post holds the actor weakly. Once finished, reports are dropped.
class TerminalSessions::TranscriptReports {
  public:
    TranscriptReports(std::weak_ptr<TerminalSessions> service, Actor::Strand strand, std::string id,
                      std::uint64_t generation)
        : service_(std::move(service)),
          strand_(std::move(strand)),
          id_(std::move(id)),
          generation_(generation) {}

    void send(TranscriptReport report) {
        // This stops reports sent after finish. One posted before it can still reach the strand,
        // where received drops it because closeTranscriptReader has raised the generation.
        if (!open_.load(std::memory_order_acquire)) return;
        // The members are copied into the post, so it does not need this object to live until it
        // runs.
        asio::post(strand_, [service = service_, report = std::move(report), id = id_,
                             generation = generation_] {
            if (auto live = service.lock()) live->received(report, id, generation);
        });
    }
    void finish() { open_.store(false, std::memory_order_release); }

  private:
    const std::weak_ptr<TerminalSessions> service_;
    const Actor::Strand strand_;
    const std::string id_;
    const std::uint64_t generation_;
    // Atomic, so that finish on the strand and send from a reader's thread need no lock.
    std::atomic<bool> open_{true};
};

TerminalNativeHistory::SourceChanged TerminalSessions::sourceReports(
    std::shared_ptr<TranscriptReports> reports) {
    return [reports](std::optional<TerminalTranscriptSource> source) {
        reports->send({TranscriptReport::Kind::source, std::move(source), std::nullopt});
    };
}

TerminalNativeHistory::ActivityChanged TerminalSessions::activityReports(
    std::shared_ptr<TranscriptReports> reports) {
    return [reports](std::optional<TerminalNativeActivity> activity) {
        reports->send({TranscriptReport::Kind::activity, std::nullopt, std::move(activity)});
    };
}

std::optional<std::string> TerminalSessions::namedConversation(const std::string& id) const {
    try {
        // A read that throws counts as no conversation being named, so callers handle one empty
        // result and no exception.
        return TerminalFiles::read<std::string>(sessionFolder(id) / legacyConversationName,
                                                TerminalFiles::conversationLimit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

asio::awaitable<void> TerminalSessions::beginTranscript(std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    if (live.session.provider == TerminalProvider::shell) co_return;
    // For the first follower a reader that already exists must report anew before its activity
    // counts as ready. Without a reader there is nothing to wait for.
    if (live.nativeFollowers == 0) live.nativeReady = !live.nativeReader;
    // The follower is counted before the refresh, which returns at once when there are neither
    // followers nor demands.
    ++live.nativeFollowers;
    const TranscriptRefresh refresh = co_await refreshTranscriptSource(runtime);
    // With the conversation unchanged, the first follower finds the reader that endTranscript may
    // have suspended, so it is resumed.
    if (refresh.unchanged && live.nativeFollowers == 1 && live.nativeReader)
        live.nativeReader->resume();
}

void TerminalSessions::endTranscript(Runtime& runtime) {
    if (runtime.session.provider == TerminalProvider::shell) return;
    // Each call balances one beginTranscript, and the floor at zero keeps a surplus call from
    // making the count negative.
    runtime.nativeFollowers = std::max<std::int64_t>(runtime.nativeFollowers - 1, 0);
    // Followers and demands share one reader, so it is suspended when the last of both has gone.
    if (runtime.nativeFollowers == 0 && runtime.nativeDemand == 0 && runtime.nativeReader)
        runtime.nativeReader->suspend();
}

void TerminalSessions::endTranscriptDemand(Runtime& runtime) {
    // No check for a shell is needed here: beginTranscriptDemand returns for a shell before it
    // counts a demand.
    runtime.nativeDemand = std::max<std::int64_t>(runtime.nativeDemand - 1, 0);
    if (runtime.nativeFollowers == 0 && runtime.nativeDemand == 0 && runtime.nativeReader)
        runtime.nativeReader->suspend();
}

// The bindings journal is read off the strand before anything changes; once it is read, the
// checks run again, and the reader is made without another suspension only when
// "conversation.json" still names the conversation it was read for.
asio::awaitable<TerminalSessions::TranscriptRefresh> TerminalSessions::refreshTranscriptSource(
    std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    TranscriptRefresh outcome;
    std::optional<std::string> readFor;
    std::optional<std::vector<Binding>> bindings;  // none: the read failed
    // Usually the first pass reads the bindings and the second, with `readFor` equal to the
    // identity, acts on them. If the file changes from A to B during the read, the second pass
    // reads again for B and a third one acts.
    while (true) {
        if ((live.nativeFollowers < 1 && live.nativeDemand < 1) || live.resettingHistory)
            co_return outcome;
        // A runtime that left the service while the journal was read gets no new reader: nothing
        // would close it.
        if (outcome.suspended && !isCurrent(runtime)) co_return outcome;
        const std::optional<std::string> identity = namedConversation(live.session.id);
        // Two empty values are equal too: a session that names no conversation and had none is
        // unchanged.
        if (identity == live.nativeIdentity) {
            outcome.unchanged = true;
            co_return outcome;
        }
        const bool valid = identity && TerminalSession::validConversationID(*identity);
        if (valid && readFor != identity) {
            readFor = identity;
            bindings.reset();
            try {
                bindings = co_await readBindings(live.session);
            } catch (const std::exception&) {
                // `readFor` stays set after a failed read, so the next pass does not read again.
                // It closes the old reader and returns without a new one.
                bindings.reset();
            }
            outcome.suspended = true;
            continue;
        }

        // The old reader is closed before the identity changes, because its retirement is filed
        // under the old identity. This also raises the generation that the new reports are given
        // below.
        closeTranscriptReader(live);
        live.nativeIdentity = identity;
        live.nativeReady = true;
        if (!valid || !bindings) co_return outcome;
        const Binding* match = nullptr;
        // The search runs from the end, so the latest binding of this conversation and provider
        // wins over earlier ones.
        for (auto binding = bindings->rbegin(); binding != bindings->rend(); ++binding) {
            if (binding->conversation == *identity && binding->provider == live.session.provider) {
                match = &*binding;
                break;
            }
        }
        if (!match) co_return outcome;
        // From here a reader will exist, and the state is not ready until its first activity
        // report arrives.
        live.nativeReady = false;

        // A stored history reader of the same conversation is retired first, so that makeReader
        // finds its gate and passes it to the new reader.
        if (live.storedHistoryIdentity == identity && live.storedHistoryReader) {
            retire(live, std::move(live.storedHistoryReader), *identity);
            live.storedHistoryReader.reset();
            live.storedHistoryIdentity.reset();
        }
        auto reports = std::make_shared<TranscriptReports>(weak_from_this(), strand(),
                                                           live.session.id, live.nativeGeneration);
        live.nativeReports = reports;
        live.nativeReader = makeReader(live, *identity, match->sequence, sourceReports(reports),
                                       activityReports(reports));
        co_return outcome;
    }
}

void TerminalSessions::watchCodexTurn(const std::shared_ptr<Runtime>& runtime,
                                      const std::string& event) {
    Runtime& live = *runtime;
    // If the reader is held, its demand is given back here. If it is still being made, clearing
    // `watchingTurn` tells holdReaderForTurn to give the demand back itself.
    if (TerminalSession::endsTurnAtPrompt(event)) {
        live.watchingTurn = false;
        if (live.turnWatchHeld) {
            live.turnWatchHeld = false;
            endTranscriptDemand(live);
        }
        return;
    }
    if (event != "working" || live.watchingTurn) return;
    const std::optional<std::string> conversation = savedConversation(live);
    if (!conversation) return;
    // Set before the coroutine runs, so that a second "working" event in the meantime does not
    // take a second demand.
    live.watchingTurn = true;
    asio::co_spawn(strand().get_inner_executor(), holdReaderForTurn(runtime, *conversation),
                   asio::detached);
}

asio::awaitable<void> TerminalSessions::holdReaderForTurn(std::shared_ptr<Runtime> runtime,
                                                          std::string conversation) {
    // Keeps the service alive while the coroutine is suspended.
    auto self = shared_from_this();
    Runtime& live = *runtime;
    std::shared_ptr<TerminalNativeHistory> reader;
    try {
        reader = co_await beginTranscriptDemand(runtime, std::move(conversation));
    } catch (const std::exception&) {
        reader.reset();
    }
    // When beginTranscriptDemand returns null it has already given its demand back, so just the
    // flag is cleared.
    if (!reader) {
        live.watchingTurn = false;
        co_return;
    }
    // The turn ended while the reader was being made.
    if (!live.watchingTurn || !isCurrent(runtime)) {
        endTranscriptDemand(live);
        co_return;
    }
    // From here the demand belongs to the turn, and the event that ends it releases it through
    // watchCodexTurn.
    live.turnWatchHeld = true;
    reader->resume();
}

void TerminalSessions::received(const TranscriptReport& report, const std::string& id,
                                std::uint64_t generation) {
    Runtime* found = runtime(id);
    // A report from a reader closed since carries an older generation and is dropped, even if the
    // session has a new reader by now.
    if (!found || found->nativeGeneration != generation) return;
    if (report.kind == TranscriptReport::Kind::activity) {
        // The first report after a wait goes through even when the activity is the same, since it
        // makes the state ready and readers must be woken for that.
        if (found->nativeReady && found->nativeActivity == report.activity) return;
        found->nativeReady = true;
        found->nativeActivity = report.activity;
        wakeReaders(*found);
        wakeCatalogWatchers(found->session.owner);
        // A Codex turn that ended in an error runs no hook: its log is what tells the turn
        // ended, and the phone's answer is typed after it as after Claude's failure hook.
        const std::optional<TerminalNativeActivity>& seen = report.activity;
        // The failure must be later than the last "working" event, or an old one in the log would
        // end a new turn. With "working" at 100, a failure at 95 is passed over and one at 105 is
        // recorded.
        if (found->session.provider == TerminalProvider::codex && seen && !seen->working &&
            seen->failed && found->lastAgentEvent == "working" && found->lastAgentEventAt &&
            seen->at > *found->lastAgentEventAt) {
            recordAgentEvent(id, "failure", std::nullopt);
            if (agentTurnEnded_) agentTurnEnded_(id);
        }
        return;
    }
    if (found->nativeSource == report.source) return;
    found->nativeSource = report.source;
    wakeReaders(*found);
}

std::shared_ptr<TerminalNativeHistory> TerminalSessions::makeReader(
    Runtime& runtime, const std::string& conversation, std::uint64_t binding,
    TerminalNativeHistory::SourceChanged sourceChanged,
    TerminalNativeHistory::ActivityChanged activityChanged) {
    TerminalNativeHistory::Start start;
    start.executor = strand().get_inner_executor();
    start.provider = runtime.session.provider;
    start.identity = conversation;
    start.binding = binding;
    start.home = nativeHome_;
    start.indexFolder = sessionFolder(runtime.session.id) / bindingsFolderName;
    if (auto found = runtime.retiringReaders.find(conversation);
        found != runtime.retiringReaders.end()) {
        // The gate of this conversation's last retirement moves from the map to the new reader's
        // start. When that reader is retired in turn, retire finds no earlier gate for it.
        start.after = found->second;
        runtime.retiringReaders.erase(found);
    }
    start.sourceChanged = std::move(sourceChanged);
    start.activityChanged = std::move(activityChanged);
    return nativeHistory_(std::move(start));
}

TerminalNativeHistory::Finished TerminalSessions::retire(
    Runtime& runtime, std::shared_ptr<TerminalNativeHistory> reader,
    const std::string& conversation) {
    // The reader is cancelled at once, while its stop waits its turn in the spawned coroutine.
    reader->cancel();
    std::optional<TerminalNativeHistory::Finished> previous;
    // The earlier gate is taken before the new one replaces it in the map, so awaiting the newest
    // gate also covers the retirements chained before it.
    if (auto found = runtime.retiringReaders.find(conversation);
        found != runtime.retiringReaders.end())
        previous = found->second;
    TerminalNativeHistory::Finished finished;
    asio::co_spawn(strand().get_inner_executor(),
                   retireReader(std::move(previous), std::move(reader), finished), asio::detached);
    runtime.retiringReaders.insert_or_assign(conversation, finished);
    return finished;
}

void TerminalSessions::closeTranscriptReader(Runtime& runtime) {
    // Reports are shut off before the reader is retired, so nothing it sends while stopping is
    // posted.
    if (runtime.nativeReports) runtime.nativeReports->finish();
    runtime.nativeReports.reset();
    // The identity is read here and left set. Callers replace or clear it afterwards.
    if (runtime.nativeReader && runtime.nativeIdentity)
        retire(runtime, std::move(runtime.nativeReader), *runtime.nativeIdentity);
    runtime.nativeReader.reset();
    ++runtime.nativeGeneration;  // wraps to 0 after the largest value
    runtime.nativeSource.reset();
    runtime.nativeActivity.reset();
}

asio::awaitable<std::shared_ptr<TerminalNativeHistory>> TerminalSessions::beginTranscriptDemand(
    std::shared_ptr<Runtime> runtime, std::string conversation) {
    Runtime& live = *runtime;
    if (live.session.provider == TerminalProvider::shell) co_return nullptr;
    // The demand is counted before the refresh, which otherwise might do nothing. A caller that
    // receives a reader owes one endTranscriptDemand for it.
    ++live.nativeDemand;
    // The refresh follows the conversation named on disk, so it runs only when that is the one
    // asked for. Otherwise it could switch the reader to another conversation.
    if (!readerServes(live, conversation) && namedConversation(live.session.id) == conversation)
        co_await refreshTranscriptSource(runtime);
    // Checked again, because the refresh can suspend, find no binding or meet a changed file.
    if (readerServes(live, conversation)) co_return live.nativeReader;
    endTranscriptDemand(live);
    co_return nullptr;
}

asio::awaitable<std::shared_ptr<TerminalNativeHistory>> TerminalSessions::storedHistoryReader(
    std::shared_ptr<Runtime> runtime, Binding binding, std::function<void()> authorized) {
    Runtime& live = *runtime;
    while (true) {
        // Called on every pass, since the permission may have changed during the wait below. It
        // returns nothing, so it can refuse only by throwing.
        authorized();
        const std::string& conversation = binding.conversation;
        // The live transcript has this conversation as its own, so no second reader is opened on
        // it.
        if (live.nativeIdentity == conversation) throw TerminalFailure::stale();
        if (live.storedHistoryReader && live.storedHistoryIdentity == conversation)
            co_return live.storedHistoryReader;
        if (live.storedHistoryReader && live.storedHistoryIdentity) {
            // The other reader leaves the runtime before the wait, so that no caller is handed it
            // while it stops. The loop then starts over, because another caller may have made a
            // reader meanwhile.
            std::shared_ptr<TerminalNativeHistory> other = std::move(live.storedHistoryReader);
            const std::string identity = *live.storedHistoryIdentity;
            live.storedHistoryReader.reset();
            live.storedHistoryIdentity.reset();
            TerminalNativeHistory::Finished retired = retire(live, std::move(other), identity);
            co_await awaitGate(retired);
            continue;
        }
        // Nothing suspends between the checks above and the assignments below, so two callers
        // cannot each make a reader. The empty callbacks mean that this reader reports neither
        // source nor activity.
        std::shared_ptr<TerminalNativeHistory> made =
            makeReader(live, conversation, binding.sequence, {}, {});
        live.storedHistoryReader = made;
        live.storedHistoryIdentity = conversation;
        co_return made;
    }
}

asio::awaitable<void> TerminalSessions::closeReaders(std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    // This comes before the identities are cleared, because both retirements need them as keys.
    closeTranscriptReader(live);
    if (live.storedHistoryReader && live.storedHistoryIdentity)
        retire(live, std::move(live.storedHistoryReader), *live.storedHistoryIdentity);
    live.storedHistoryReader.reset();
    live.nativeIdentity.reset();
    live.storedHistoryIdentity.reset();
    // The loop walks a copy, since the runtime's map can change during each wait.
    const std::map<std::string, TerminalNativeHistory::Finished> retiring = live.retiringReaders;
    for (const auto& [conversation, task] : retiring) {
        co_await awaitGate(task);
        auto found = live.retiringReaders.find(conversation);
        // The entry may by now hold the gate of a newer retirement of the same conversation, and
        // that one must stay.
        if (found != live.retiringReaders.end() && found->second == task)
            live.retiringReaders.erase(found);
    }
}

asio::awaitable<void> TerminalSessions::resetDerivedHistory(std::shared_ptr<Runtime> runtime) {
    Runtime& live = *runtime;
    // While this is set, refreshTranscriptSource makes no reader, so none opens the derived files
    // between the closing and the discarding.
    live.resettingHistory = true;
    live.nativeReady = false;
    co_await closeReaders(runtime);
    std::exception_ptr failure;
    // The runtime may have left the service during the wait. Its folder is then left alone and the
    // caller is told the request is stale.
    if (!isCurrent(runtime)) {
        failure = std::make_exception_ptr(TerminalFailure::stale());
    } else {
        try {
            TerminalNativeHistoryIndex::discardDerivedFiles(sessionFolder(live.session.id) /
                                                            bindingsFolderName);
        } catch (...) {
            // The exception is kept until the end, so that the flag is cleared and the readers are
            // woken after a failure too.
            failure = std::current_exception();
        }
    }
    // Cleared before the refresh, which would otherwise return at once. closeReaders has cleared
    // the identity, so a conversation still named on disk counts as new and gets a reader if one
    // is wanted and a binding matches.
    live.resettingHistory = false;
    if (isCurrent(runtime)) co_await refreshTranscriptSource(runtime);
    wakeReaders(live);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::terminal
