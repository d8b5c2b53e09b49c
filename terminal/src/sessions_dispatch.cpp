// The devices' requests: the checks every request shares, the per-session mutation slot, the
// actions whose work is small, attach and release, and the revocation of an owner's control.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "corvane/platform/files.hpp"
#include "corvane/platform/shell.hpp"
#include "corvane/terminal/history_index.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::terminal {
namespace {

// The readable name of an error's type, for the failure record.
std::string dispatchErrorTypeName(const std::exception& error) {
    // Applied to a reference to a polymorphic class, typeid yields the type actually thrown, so
    // the record names the derived class and not std::exception.
    const char* mangled = typeid(error).name();
    int status = 0;
    // Given a null buffer, __cxa_demangle allocates the text with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // Falls back to the mangled name when demangling fails. Either way the characters are copied
    // into the returned string before the buffer is freed.
    return status == 0 && readable ? readable.get() : mangled;
}

// The number logged beside the type name. A failure kind of value 0 is recorded as 1, because 0 is
// the answer for an error of neither known type. Kinds and system codes can share a number; the
// logged category tells them apart.
long dispatchErrorCode(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const TerminalFailure*>(&error))
        return static_cast<long>(failure->kind()) + 1;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system->code().value();
    return 0;
}

// Looks the action up in its JSON value table, so the log uses the same words as the protocol. A
// value absent from the table gives "unknown".
std::string_view actionText(TerminalCommand::Action action) {
    for (const auto& [value, text] : jsonEnumValues(action))
        if (value == action) return text;
    return "unknown";
}

// Added to the current time as seconds, 2.0, whenever attach hands control to either side.
constexpr std::chrono::milliseconds controlRedrawGrace{2000};

}  // namespace

asio::awaitable<TerminalReply> TerminalSessions::handle(TerminalCommand command, std::string owner,
                                                        std::optional<BootTime> received) {
    // Keeps this object alive in the coroutine frame until the strand has finished the request,
    // even if every other owner lets go meanwhile.
    auto self = shared_from_this();
    co_return co_await onStrand(handleOnStrand(std::move(command), std::move(owner), received));
}

// Runs the request on the strand and turns each std::exception into a failed reply, so the caller
// receives an answer instead of a throw. It also measures how long the request waited and ran.
asio::awaitable<TerminalReply> TerminalSessions::handleOnStrand(TerminalCommand command,
                                                                std::string owner,
                                                                std::optional<BootTime> received) {
    const BootTime started = clock().bootNow();
    const TerminalCommand::Action action = command.action;
    TerminalReply reply;
    try {
        reply = co_await execute(std::move(command), std::move(owner));
        // One instant is used for the whole reply, so all sessions of a list are presented as of
        // the same time.
        const ReferenceDate at = now();
        if (reply.session) reply.session = presented(*reply.session, at);
        if (reply.sessions)
            for (TerminalSession& session : *reply.sessions)
                session = presented(session, at);
    } catch (const std::exception& error) {
        // Only the action, the error's type and its code are logged; the error's own text is left
        // out.
        serviceLog().error("Terminal operation failed: action={} category={} code={}",
                           actionText(action), dispatchErrorTypeName(error),
                           dispatchErrorCode(error));
        const auto* failure = dynamic_cast<const TerminalFailure*>(&error);
        // A TerminalFailure carries a description meant for the device. Any other error is
        // answered with the general storage failure, so its internal text stays out of the reply.
        reply = TerminalReply::failed(failure ? failure->errorDescription()
                                              : TerminalFailure::storage().errorDescription());
    }
    const auto ran =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().bootNow() - started);
    // The wait counts as zero when no arrival time was given or when it isn't earlier than the
    // start. Received at 1000 ms, started at 1300 and finished at 1500 gives a wait of 300 and a
    // run of 200; their sum, 500, is compared with the limit.
    const auto waited =
        received && *received < started
            ? std::chrono::duration_cast<std::chrono::milliseconds>(started - *received)
            : std::chrono::milliseconds(0);
    if (waited + ran >= slowRequest)
        timingLog().notice("Terminal request slow: action={} waitedMS={} ranMS={}",
                           actionText(action), waited.count(), ran.count());
    co_return reply;
}

asio::awaitable<TerminalReply> TerminalSessions::execute(TerminalCommand command,
                                                         std::string owner) {
    using Action = TerminalCommand::Action;
    // A request for a session still being restored is answered once it is. A list is answered
    // at once, except that it waits for the restores of records stored while their create was
    // under way: those come back running or exited, and no phone is shown a create a crash cut
    // short as still starting.
    if (command.action == Action::list) {
        // The ids are copied out first because other work may change restoring_ while this
        // coroutine is suspended, which would invalidate an iterator held across the await.
        std::vector<std::string> unsettled;
        for (const auto& [id, restoring] : restoring_)
            if (restoring.stored && restoring.stored->state == TerminalSession::State::starting)
                unsettled.push_back(id);
        for (std::string& id : unsettled)
            co_await restoreOf(std::move(id));
    } else if (command.id) {
        co_await restoreOf(*command.id);
    }
    // Checked after the restores above, so a switch-off or revocation that happened during the
    // wait still refuses the request.
    if (!enabled_) throw TerminalFailure::unavailable();
    if (owner.empty() || revoked_.contains(owner)) throw TerminalFailure::forbidden();
    // These three actions concern no single session and are answered before an id is demanded.
    switch (command.action) {
        case Action::models: {
            TerminalReply reply;
            reply.models = codexModels();
            co_return reply;
        }
        case Action::list:
            co_return list(owner);
        case Action::directories:
            co_return directories(command);
        default:
            break;
    }
    if (!command.id || !TerminalSession::validID(*command.id)) throw TerminalFailure::invalid();
    // A copy, because the command is moved into the action while the id is still needed afterwards
    // to release the slot.
    const std::string id = *command.id;

    if (command.action == Action::create) {
        // A repeated create joins the one under way instead of starting a second. The owner is
        // compared before waiting, so another owner learns nothing of the outcome.
        if (const auto underWay = createsUnderWay_.find(id); underWay != createsUnderWay_.end()) {
            if (underWay->second.owner != owner) throw TerminalFailure::forbidden();
            // Copied out of the map entry, which the first create erases before it completes the
            // gate. Copies share one completion.
            const Gate<std::exception_ptr> ended = underWay->second.ended;
            // The joined request fails with the same exception as the first. On success it falls
            // through and finds the finished session below.
            if (const std::exception_ptr failure = co_await awaitGate(ended))
                std::rethrow_exception(failure);
        }
        // Create can be repeated: an id that already has a session returns that session as it
        // stands, without looking at the command's other fields.
        if (Runtime* existing = runtime(id)) {
            if (existing->session.owner != owner) throw TerminalFailure::forbidden();
            TerminalReply reply;
            reply.session = existing->session;
            co_return reply;
        }
        // The first create of this id still runs: the sentence of a taken slot, not the limit
        // of running sessions.
        if (mutations_.contains(id))
            throw TerminalFailure::command(std::string(TerminalFailure::operationStillCompleting));
        // Nothing suspends between the check above and this insertion, so two requests on the
        // strand can't both take the slot.
        mutations_.insert(id);
        const Gate<std::exception_ptr> ended;
        createsUnderWay_.emplace(id, CreateUnderWay{owner, ended});
        TerminalReply reply;
        std::exception_ptr failure;
        try {
            reply.session = co_await create(std::move(command), owner, id, std::nullopt);
        } catch (...) {
            failure = std::current_exception();
        }
        // Slot and entry are cleared before the gate completes, so a waiter that resumes never
        // meets the leftovers of this create. The exception is held until then, which gives
        // success and failure the same cleanup.
        mutations_.erase(id);
        createsUnderWay_.erase(id);
        ended.complete(failure);
        if (failure) std::rethrow_exception(failure);
        co_return reply;
    }

    auto found = runtimes_.find(id);
    if (found == runtimes_.end()) throw TerminalFailure::notFound();
    // A shared reference keeps the runtime valid across suspensions, even if its map entry is
    // removed meanwhile.
    std::shared_ptr<Runtime> runtime = found->second;
    if (runtime->session.owner != owner) throw TerminalFailure::forbidden();

    // These actions don't take the mutation slot, so they are answered while a change to the same
    // session is still running.
    switch (command.action) {
        case Action::history: {
            TerminalReply reply = history(command, *runtime);
            // For a stored query, history() only checks the combination of fields and returns an
            // empty reply; the search happens here because it has to be awaited.
            if (command.historyQuery) {
                const TerminalStoredHistoryQuery query =
                    TerminalStoredHistoryQuery::decode(asBytes(asText(*command.historyQuery)));
                reply.history = co_await storedHistory(runtime, query, owner);
            }
            co_return reply;
        }
        case Action::receipt:
            co_return receipt(command, *runtime);
        case Action::read:
            co_return co_await readJournal(std::move(command), owner, std::move(runtime));
        default:
            break;
    }

    // A second change is refused at once and not queued. The device gets the "still completing"
    // text and may ask again.
    if (mutations_.contains(id) || runtime->recoveringCollector)
        throw TerminalFailure::command(std::string(TerminalFailure::operationStillCompleting));
    // The slot is released on every way out of the action.
    mutations_.insert(id);
    TerminalReply reply;
    std::exception_ptr failure;
    try {
        reply = co_await executeWithSlot(std::move(command), std::move(owner), std::move(runtime));
    } catch (...) {
        failure = std::current_exception();
    }
    mutations_.erase(id);
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

// The caller must hold the session's mutation slot and must already have checked the owner;
// neither is checked again here.
asio::awaitable<TerminalReply> TerminalSessions::executeWithSlot(TerminalCommand command,
                                                                 std::string owner,
                                                                 std::shared_ptr<Runtime> runtime) {
    using Action = TerminalCommand::Action;
    switch (command.action) {
        case Action::attach:
            co_return co_await attach(std::move(command), std::move(owner), std::move(runtime));
        case Action::release:
            co_return release(command, *runtime);
        case Action::input:
        case Action::interrupt:
            co_return co_await input(std::move(command), std::move(runtime));
        case Action::rename:
            co_return renameSession(command, *runtime);
        case Action::resize:
            co_return co_await resizeSession(std::move(command), std::move(runtime));
        case Action::end:
            co_return co_await endSession(std::move(command), std::move(runtime));
        case Action::reload:
            co_return co_await reloadSession(std::move(command), std::move(runtime));
        case Action::delete_: {
            // Copied in a statement of its own because the runtime is moved in the next call, and
            // the order in which arguments are evaluated isn't fixed.
            std::string id = runtime->session.id;
            co_await deleteExited(std::move(runtime), std::move(id));
            co_return TerminalReply();
        }
        default:  // follow and activity have entry points of their own
            throw TerminalFailure::invalid();
    }
}

TerminalReply TerminalSessions::list(const std::string& owner) const {
    std::vector<TerminalSession> sessions;
    // Sessions being restored are skipped here and taken from their stored record below, so none
    // appears twice.
    for (const auto& [id, runtime] : runtimes_)
        if (runtime->session.owner == owner && !restoring_.contains(id))
            sessions.push_back(runtime->session);
    // A session still being restored is shown as its record was stored, without a controller:
    // after a restart no device holds control.
    for (const auto& [id, restoring] : restoring_)
        if (restoring.stored && restoring.stored->owner == owner) {
            sessions.push_back(*restoring.stored);
            // Clears the controller on the copy in the reply; the stored record keeps its value.
            sessions.back().controller.reset();
        }
    // Newest first. Sessions created at the same instant keep their order, running ones ahead of
    // those being restored.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const TerminalSession& left, const TerminalSession& right) {
                         return left.createdAt > right.createdAt;
                     });
    TerminalReply reply;
    reply.sessions = std::move(sessions);
    reply.providers =
        std::vector<TerminalProvider>(allTerminalProviders.begin(), allTerminalProviders.end());
    reply.followVersion = TerminalPolicy::followVersion;
    return reply;
}

TerminalReply TerminalSessions::directories(const TerminalCommand& command) const {
    const std::string folder =
        command.directory ? *command.directory : files::homeFolder().string();
    TerminalToolPreparation::preflightDirectory(folder, root_,
                                                &TerminalToolPreparation::fullDiskAccessProbe);
    const std::filesystem::path checked = validDirectory(folder);
    std::vector<std::string> paths;
    // A folder that can't be opened throws a filesystem error, which is a std::system_error:
    // handleOnStrand logs its code and answers with the storage failure.
    for (const auto& entry : std::filesystem::directory_iterator(checked)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) continue;
        std::error_code error;
        // The test follows symbolic links, so a link to a folder is listed. An entry whose type
        // can't be read is left out instead of failing the whole list.
        if (entry.is_directory(error) && !error) paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    // Cut only after sorting, since the iterator's order is unspecified; the entries kept are then
    // the first by name on every call.
    if (paths.size() > maximumListedDirectories) paths.resize(maximumListedDirectories);
    TerminalReply reply;
    reply.directories = std::move(paths);
    return reply;
}

// Serves three forms: a stored query, which is left to the caller; no row count, which returns the
// recent history with the requested blocks; and a row count, which returns rows above an anchor.
TerminalReply TerminalSessions::history(const TerminalCommand& command, Runtime& runtime) {
    TerminalReply reply;
    if (command.historyQuery) {
        if (command.rows || command.blocks || command.anchor) throw TerminalFailure::invalid();
        return reply;  // the caller answers the query
    }
    TerminalJournal& journal = *runtime.journal;
    const HistoryIndex& index = historyIndex(journal, runtime.historyIndex);
    if (!command.rows) {
        reply.history = historyReply(journal.emulator(), command.blocks, &index);
        return reply;
    }
    std::optional<std::uint64_t> position;
    // A position has meaning only within the epoch it was taken in. After the epoch has changed it
    // is dropped, and the anchor with its text and depth must locate the place.
    if (command.epoch && *command.epoch == runtime.session.epoch) position = command.position;
    reply.history = historyAbove(journal.emulator(), command.anchor, command.anchorText,
                                 command.anchorDepth, position, *command.rows, &index);
    return reply;
}

TerminalReply TerminalSessions::receipt(const TerminalCommand& command, const Runtime& runtime) {
    if (!command.requestID) throw TerminalFailure::invalid();
    TerminalReply reply;
    if (auto found = runtime.receipts.find(*command.requestID); found != runtime.receipts.end()) {
        reply.receipt = found->second.receipt;
    } else {
        // An id without a record is answered as unknown and not as an error. This receipt is built
        // for the reply only and isn't added to the runtime.
        TerminalReceipt unknown;
        unknown.id = *command.requestID;
        unknown.state = TerminalReceipt::State::unknown;
        unknown.detail = std::string(unconfirmedDelivery);
        reply.receipt = std::move(unknown);
    }
    return reply;
}

// Stores the session before building the reply, so a throw while storing prevents a success from
// being reported.
TerminalReply TerminalSessions::finish(Runtime& runtime) {
    persist(runtime);
    TerminalReply reply;
    reply.session = runtime.session;
    return reply;
}

// Keeps each pending receipt and the newest unknown ones up to the limit; receipts in other states
// are dropped. The result is a new map, so the caller can assign it over the argument.
StoredReceipts TerminalSessions::receiptsKeptOnAttach(const StoredReceipts& receipts) {
    StoredReceipts kept;
    // Points into the argument, which outlives this call, to sort without copying the receipts.
    std::vector<const StoredReceipts::value_type*> unknown;
    for (const auto& entry : receipts) {
        if (entry.second.receipt.state == TerminalReceipt::State::pending) kept.insert(entry);
        if (entry.second.receipt.state == TerminalReceipt::State::unknown)
            unknown.push_back(&entry);
    }
    // Undated receipts count as the oldest. Entries recorded at 10, at no time and at 30 sort as
    // 30, 10, undated, so the undated one is cut first.
    std::stable_sort(unknown.begin(), unknown.end(), [](const auto* left, const auto* right) {
        return left->second.recordedAt.value_or(ReferenceDate::distantPast()) >
               right->second.recordedAt.value_or(ReferenceDate::distantPast());
    });
    if (unknown.size() > keptUnknownReceipts) unknown.resize(keptUnknownReceipts);
    for (const auto* entry : unknown)
        kept.insert(*entry);
    return kept;
}

// Ends in one of three ways: an ended session is returned unchanged, a host terminal keeps
// control, or the device takes control and receives a new lease. Runs under the mutation slot, yet
// revocation can still interleave at each await.
asio::awaitable<TerminalReply> TerminalSessions::attach(TerminalCommand command, std::string owner,
                                                        std::shared_ptr<Runtime> runtime) {
    using State = TerminalSession::State;
    Runtime& live = *runtime;
    if (live.session.state == State::exited || live.session.state == State::failed) {
        // An ended session is resumed only on explicit request, and a shell never is. Otherwise
        // the reply shows the ended session and carries no lease.
        if (!command.resumeEnded.value_or(false) ||
            live.session.provider == TerminalProvider::shell) {
            TerminalReply reply;
            reply.session = live.session;
            co_return reply;
        }
        // After a resume the code continues below, so the same request also settles who has
        // control.
        co_await resumeEnded(runtime);
        co_await resetDerivedHistory(runtime);
    }
    const std::string name = live.session.tmuxName();
    // Command lines are built as locals: g++ 12 mishandles temporaries inside `co_await`.
    std::string listClients =
        "list-clients -t " + name + " -F '#{client_control_mode}:#{client_name}'";
    const TmuxControlClient::Lines clients = co_await live.client->command(std::move(listClients));
    std::vector<std::string> hostClients;
    // A leading 0 marks a client that isn't in tmux control mode, that is, an ordinary terminal.
    // "0:/dev/ttys003" yields "/dev/ttys003", while a "1:" line, such as this service's own
    // control client, is passed over.
    for (const std::string& line : clients)
        if (line.starts_with("0:")) hostClients.push_back(line.substr(2));

    // With a host terminal attached, control is taken from it only if the device asks for that.
    // Otherwise any earlier lease ends here and the reply has none.
    if (!hostClients.empty() && !command.takeControl.value_or(false)) {
        live.lease.reset();
        live.session.controller = "mac";
        live.redrawUntil = ReferenceDate{now().secondsSinceReference +
                                         std::chrono::duration<double>(controlRedrawGrace).count()};
        co_return finish(live);
    }

    co_await restartIfUpdated(runtime);
    for (const std::string& client : hostClients) {
        // Quoted because the client's name becomes part of a command line.
        std::string detach = "detach-client -t " + shellQuote(client);
        co_await live.client->command(std::move(detach));
    }
    // In manual mode tmux no longer derives the window's size from the clients attached to it.
    std::string manualSize = "set-window-option -t " + name + " window-size manual";
    co_await live.client->command(std::move(manualSize));
    const std::string lease = Uuid::random().text();
    std::string setLease = "set-option -t " + name + " @corvane-controller " + lease;
    co_await live.client->command(std::move(setLease));
    // Asked again because either state may have changed during the awaits above. No await follows,
    // so the lease can't be recorded after a revocation that slipped in between.
    if (!enabled_ || revoked_.contains(owner)) throw TerminalFailure::unavailable();

    live.receipts = receiptsKeptOnAttach(live.receipts);
    persistReceipts(live);
    live.lease = lease;
    live.session.controller = "phone";
    live.redrawUntil = ReferenceDate{now().secondsSinceReference +
                                     std::chrono::duration<double>(controlRedrawGrace).count()};
    TerminalReply reply = finish(live);
    // The device learns its lease from this reply; later requests that need control are checked
    // against it.
    reply.lease = lease;
    co_return reply;
}

TerminalReply TerminalSessions::release(const TerminalCommand& command, Runtime& runtime) {
    // Comes before any change, so a command that fails the check leaves the current holder's
    // control in place.
    validateLease(command, runtime);
    runtime.lease.reset();
    runtime.session.controller.reset();
    return finish(runtime);
}

asio::awaitable<void> TerminalSessions::revoke(std::string owner, std::uint64_t revision) {
    auto self = shared_from_this();
    co_await onStrand(revokeOnStrand(std::move(owner), revision));
}

asio::awaitable<void> TerminalSessions::revokeOnStrand(std::string owner, std::uint64_t revision) {
    // Recorded before the first await, so new requests of this owner are refused, and an attach
    // already under way fails its second check, while the sessions are still being visited.
    revoked_[owner] = revision;
    // A separate list of shared references, because runtimes_ may change while the loop below is
    // suspended.
    std::vector<std::shared_ptr<Runtime>> visiting;
    for (const auto& [id, runtime] : runtimes_)
        if (runtime->session.owner == owner) visiting.push_back(runtime);
    for (const std::shared_ptr<Runtime>& runtime : visiting) {
        // Control is dropped in memory before tmux is told and before readers wake, so they resume
        // to a session without a lease. An error from one session's tmux doesn't stop the visit to
        // the others.
        runtime->lease.reset();
        runtime->session.controller.reset();
        wakeReaders(*runtime);
        try {
            std::string revoked =
                "set-option -t " + runtime->session.tmuxName() + " @corvane-controller revoked";
            co_await runtime->client->command(std::move(revoked));
        } catch (const std::exception&) {
            // The runtime holds no lease any more, so no guarded command of the owner can match.
        }
    }
}

// Lifts a revocation only for owners named in the set, and only if it is older than the given
// revision. An owner revoked at 7 stays revoked for revision 7 and is restored by revision 8.
asio::awaitable<void> TerminalSessions::reconcileAuthorization(std::set<std::string> owners,
                                                               std::uint64_t revision) {
    return onActor([this, owners = std::move(owners), revision] {
        std::erase_if(revoked_, [&](const auto& entry) {
            return owners.contains(entry.first) && entry.second < revision;
        });
    });
}

// Lifts every revocation whatever its revision, unlike the reconciliation above. Leases that were
// dropped don't come back; a device has to attach again.
asio::awaitable<void> TerminalSessions::resetAuthorization() {
    return onActor([this] { revoked_.clear(); });
}

}  // namespace corvane::terminal
