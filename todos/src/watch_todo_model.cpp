#include "corvane/todos/watch_todo_model.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/synchronizer.hpp"

namespace corvane::todos {
namespace {

// Throws the code asio itself uses for a cancelled operation, so isAborted recognises both and
// liveLoop ends without reporting a problem.
[[noreturn]] void throwAborted() {
    throw std::system_error(asio::error::operation_aborted);
}

// An exchange can still deliver its reply after a cancel was requested, so the coroutines call
// this after awaiting to drop such a reply.
asio::awaitable<void> failIfModelWorkCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throwAborted();
}

bool isAborted(const std::exception_ptr& error) {
    try {
        // An exception_ptr can be inspected only by rethrowing it, and it must not be null.
        // liveLoop keeps to this, since it reaches the call only after catching something.
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        return failure.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string freshEpoch() {
    return Uuid::random().text();
}

std::size_t openCount(const std::vector<TodoRecord>& records) {
    std::size_t count = 0;
    for (const TodoRecord& record : records)
        if (record.state() == TodoState::open) ++count;
    return count;
}

// The pointer reaches into the store's own records, so it must not be used after a write to the
// store. Null means that no record has the ID.
const TodoRecord* findRecord(const TodoStore& store, const std::string& id) {
    for (const TodoRecord& record : store.currentRecords())
        if (record.id == id) return &record;
    return nullptr;
}

}  // namespace

WatchTodoModel::WatchTodoModel(asio::any_io_executor executor, Load load, Pending pending,
                               Bind bind, Exchange exchange)
    : executor_(std::move(executor)),
      load_(std::move(load)),
      pending_(std::move(pending)),
      bind_(std::move(bind)),
      exchange_(std::move(exchange)),
      epoch_(freshEpoch()),
      life_(std::make_shared<Life>(Life{this})) {
    storeSubscription_ =
        store_.subscribe([this](const std::shared_ptr<TodoStore>& next) { followOpenCount(next); });
}

// stop() cancels only the task in work_. A synchronize() or useCurrentHostList() that a caller
// awaits is not held there and ends through the epoch and life_ checks.
WatchTodoModel::~WatchTodoModel() {
    stop();
    life_->model = nullptr;  // sync work still suspended finds the model gone
}

void WatchTodoModel::followOpenCount(const std::shared_ptr<TodoStore>& next) {
    // Passes over the same store share this object. A new store gets a new one, so nothing
    // gathered for the previous list carries over.
    refusedUploads_ = std::make_shared<TodoRefusedUploads>();
    // Dropped before the new store is followed, so later changes in the old store cannot overwrite
    // the count.
    recordsSubscription_ = {};
    if (next) {
        recordsSubscription_ =
            next->records().subscribe([this](const std::vector<TodoRecord>& records) {
                openCounts_.setWhenChanged(openCount(records));
            });
    }
    // Sets the count at once instead of waiting for the next record change. Without a store it is
    // 0.
    openCounts_.setWhenChanged(next ? openCount(next->currentRecords()) : 0);
}

// Null both when nothing is selected and when the selected pin has left the host list. The pointer
// is into macs_, so it is good only until that list is replaced.
const WatchTodoHost* WatchTodoModel::selectedHost() const {
    if (!selectedPin_.value()) return nullptr;
    for (const WatchTodoHost& mac : macs_.value())
        if (mac.pin == *selectedPin_.value()) return &mac;
    return nullptr;
}

// Compares revisions by record ID. With a saved at r1, a record a at r2 or a new record b makes
// this true. A saved entry whose record is gone is not looked at.
bool WatchTodoModel::hasUnsavedChanges() const {
    const std::shared_ptr<TodoStore>& store = store_.value();
    if (!store) return false;
    const RevisionMap& saved = store->currentSavedRevisions();
    for (const TodoRecord& record : store->currentRecords()) {
        const auto entry = saved.find(record.id);
        if (entry == saved.end()) return true;
        try {
            if (entry->second != record.revision()) return true;
        } catch (...) {
            return true;  // a record without a revision cannot have been saved by the Mac
        }
    }
    return false;
}

void WatchTodoModel::stop() {
    // The new epoch also ends work that cancel cannot reach, because current() throws for the old
    // one.
    epoch_ = freshEpoch();
    if (work_) work_->cancel();
    work_.reset();
}

// Takes the complete host list, not a change to it. A host that comes without sessions keeps those
// last known for its pin, filled in before the comparison so that their absence alone does not
// count as a change.
void WatchTodoModel::receive(std::vector<WatchTodoHost> macs) {
    for (WatchTodoHost& mac : macs) {
        if (mac.sessions) continue;
        for (const WatchTodoHost& known : macs_.value()) {
            if (known.pin == mac.pin) {
                mac.sessions = known.sessions;
                break;
            }
        }
    }
    if (macs == macs_.value()) return;
    const WatchTodoHost* before = selectedHost();
    // Read before macs_ is replaced, since before points into the old list.
    const bool wasReady = before != nullptr && before->ready;
    macs_.set(std::move(macs));
    // A sole host is selected without asking, but only while nothing is selected. select()
    // refreshes by itself, hence the return, and a failed load becomes a reported problem instead
    // of reaching the caller.
    if (!selectedPin_.value() && macs_.value().size() == 1) {
        try {
            select(macs_.value().front().pin);
        } catch (...) {
            report(std::current_exception());
        }
        return;
    }
    const WatchTodoHost* after = selectedHost();
    // A host missing from the list counts as not ready. If a ready host disappears, wasReady is
    // true and the new value false, so refresh runs and stops the task. Other changes leave a
    // running task alone.
    if ((after != nullptr && after->ready) != wasReady) refresh();
}

void WatchTodoModel::select(const std::optional<std::string>& pin) {
    if (pin == selectedPin_.value()) return;
    std::shared_ptr<TodoStore> store;
    bool unbound = false;
    if (pin) {
        // Loading comes before any state is changed, so if it throws, the earlier selection and
        // its running task stay as they were.
        store = load_(*pin);
        if (!store) {
            // No list is known for this pin yet. Edits go to the pending store, and needsBinding_
            // makes the next pass ask the host for its list ID first.
            store = pending_(*pin);
            unbound = true;
        }
    }
    stop();
    needsBinding_ = unbound;
    // A pass that binds the store leaves this ID alone, so associateSession still accepts an edit
    // begun before the binding. Only select and adoptCurrentList change it.
    editingListID_ = store ? std::optional<std::string>(store->listID()) : std::nullopt;
    selectedPin_.set(pin);
    store_.setWhenChanged(std::move(store));
    listChanged_.setWhenChanged(false);
    problem_.setWhenChanged(std::nullopt);
    updatesPaused_.setWhenChanged(false);
    // Called once the new selection is fully in place, so the listener sees the new store and
    // cleared flags.
    if (selectionChanged) selectionChanged(pin);
    refresh();
}

// Turns a failure into the problem to show, with cannotUpdate for whatever is not recognised. A
// changed list also sets listChanged_, which blocks edits and syncing until another selection or
// adoptCurrentList clears it.
void WatchTodoModel::report(std::exception_ptr error) {
    Problem problem = Problem::cannotUpdate;
    try {
        std::rethrow_exception(error);
    } catch (const TodoSyncError& failure) {
        if (failure.failure() == TodoSyncFailure::listChanged) {
            listChanged_.setWhenChanged(true);
            problem = Problem::newList;
        }
    } catch (const WatchMessageFailure& failure) {
        if (failure.code() == WatchMessageError::locked ||
            failure.code() == WatchMessageError::unavailable)
            problem = Problem::phoneUnavailable;
    } catch (...) {
    }
    problem_.setWhenChanged(problem);
}

// Safe to call after any change of state, as it stops the old task before deciding on a new one. A
// hidden model with an unsaved edit still gets a task, which ends after one pass.
void WatchTodoModel::refresh() {
    stop();
    const WatchTodoHost* mac = selectedHost();
    if (!active_ || !(visible_ || hasUnsavedChanges()) || mac == nullptr || !mac->ready ||
        listChanged_.value())
        return;
    // Must follow stop(), which has just made the epoch that this task is tied to.
    work_ = Task<void>::spawn(executor_, liveLoop(life_, epoch_));
}

void WatchTodoModel::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    refresh();
}

// Visible as long as one owner shows it. If A and B show it and A hides, nothing happens; when B
// hides too, visible_ changes and refresh runs.
void WatchTodoModel::setVisible(bool visible, const std::string& owner) {
    if (visible)
        visibleOwners_.insert(owner);
    else
        visibleOwners_.erase(owner);
    const bool wasVisible = visible_;
    visible_ = !visibleOwners_.empty();
    if (visible_ != wasVisible) refresh();
}

std::shared_ptr<TodoStore> WatchTodoModel::requireEditableStore() const {
    if (listChanged_.value()) throw TodoError(TodoError::Kind::changed);
    if (!store_.value()) throw TodoError(TodoError::Kind::missing);
    return store_.value();
}

TodoRecord WatchTodoModel::capture(const std::string& text, const std::string& id) {
    if (listChanged_.value()) throw TodoError(TodoError::Kind::changed);
    if (!store_.value() || !selectedPin_.value()) throw TodoError(TodoError::Kind::missing);
    const std::shared_ptr<TodoStore> store = store_.value();
    // Recovery comes before the lookup, so both the lookup and the write work on recovered
    // records.
    store->recoverIfNeeded();
    if (const TodoRecord* found = findRecord(*store, id)) {
        const std::vector<std::string> texts = found->texts();
        const std::vector<std::string> originals = found->originals();
        if (texts == std::vector<std::string>{text} && found->state() != TodoState::discarded) {
            TodoRecord existing = *found;
            refresh();
            return existing;
        }
        // Only a text nobody changed since the capture may be replaced.
        if (found->state() != TodoState::open || originals.size() != 1 || texts != originals)
            throw TodoError(TodoError::Kind::changed);
        store->edit(id, {{TodoField::text, TodoValue::text(text)}});
    } else {
        store->capture(text, id, executorClock(executor_).wallNow());
    }
    // Looked up afresh, because the write may have moved the record that found pointed to.
    TodoRecord result = *findRecord(*store, id);
    refresh();
    return result;
}

void WatchTodoModel::edit(const std::string& id, TodoChanges changes,
                          const std::optional<std::string>& ifRevision) {
    const std::shared_ptr<TodoStore> store = requireEditableStore();
    store->recoverIfNeeded();
    // With a revision given, a record that has disappeared is reported as changed too, not as
    // missing.
    if (ifRevision) {
        const TodoRecord* found = findRecord(*store, id);
        if (found == nullptr || found->revision() != *ifRevision)
            throw TodoError(TodoError::Kind::changed);
    }
    store->edit(id, std::move(changes));
    refresh();
}

void WatchTodoModel::associateSession(const std::optional<std::string>& sessionID,
                                      const TodoRecord& record,
                                      const std::optional<std::string>& pin,
                                      const std::optional<std::string>& listID) {
    if (pin != selectedPin_.value() || listID != editingListID_)
        throw TodoError(TodoError::Kind::changed);
    // Collects the distinct values among the context versions. Two equal versions count as one,
    // but A and B are a conflict that setting a session would silently settle, so that throws.
    std::vector<TodoValue> values;
    for (const TodoVersion& version : record.versions(TodoField::context))
        if (std::find(values.begin(), values.end(), version.value) == values.end())
            values.push_back(version.value);
    if (values.size() > 1) throw TodoError(TodoError::Kind::changed);
    const TodoContext current = record.context().value_or(TodoContext{});
    const TodoContext next{current.project, current.mac, sessionID};
    // A context left with no project, mac or session is stored as none, as when the session was
    // its only member and is now removed.
    const TodoValue value = next == TodoContext{} ? TodoValue::none() : TodoValue::context(next);
    edit(record.id, {{TodoField::context, value}}, record.revision());
}

void WatchTodoModel::discard(const std::string& id) {
    requireEditableStore()->discard(id);
    refresh();
}

void WatchTodoModel::undoDiscard(const TodoRecord& record) {
    requireEditableStore()->undoDiscard(record);
    refresh();
}

WatchTodoModel* WatchTodoModel::living(const WeakLife& life) {
    const std::shared_ptr<Life> alive = life.lock();
    return alive ? alive->model : nullptr;
}

// Resolves the model for work that belongs to one epoch and throws the abort error if the model is
// gone or has moved on. Some callers want only that check and ignore the result.
WatchTodoModel& WatchTodoModel::current(const WeakLife& life, const std::string& epoch) {
    WatchTodoModel* model = living(life);
    if (model == nullptr || model->epoch_ != epoch) throwAborted();
    return *model;
}

asio::awaitable<void> WatchTodoModel::bindCurrentList(WeakLife life, std::string epoch,
                                                      std::string pin) {
    // Copied out of the model, which may be destroyed while the exchange is suspended.
    Exchange exchange = current(life, epoch).exchange_;
    const TodoSyncReply reply = co_await exchange(pin, TodoSyncCommand{});
    co_await failIfModelWorkCancelled();
    WatchTodoModel& model = current(life, epoch);
    if (reply.error) throw TodoSyncError(*reply.error);
    if (!Uuid::parse(reply.listID)) throw TodoSyncError(TodoSyncFailure::invalidReply);
    model.store_.setWhenChanged(model.bind_(pin, reply.listID));
    // Cleared only after bind_ has succeeded, so a failed binding is tried again by the next pass.
    model.needsBinding_ = false;
}

asio::awaitable<TodoSyncReply> WatchTodoModel::passExchange(WeakLife life, std::string epoch,
                                                            std::string pin,
                                                            TodoSyncCommand command) {
    if (living(life) == nullptr) throwAborted();
    co_await failIfModelWorkCancelled();
    Exchange exchange = current(life, epoch).exchange_;
    TodoSyncReply reply = co_await exchange(std::move(pin), std::move(command));
    co_await failIfModelWorkCancelled();
    current(life, epoch);
    co_return reply;
}

// One full sync, which returns the generation reached. The pin and epoch are copied before the
// first suspension, and a success clears the shown problem only if the epoch is still the same.
asio::awaitable<std::string> WatchTodoModel::pass(WeakLife life) {
    WatchTodoModel* alive = living(life);
    if (alive == nullptr) throwAborted();
    WatchTodoModel& model = *alive;
    const WatchTodoHost* mac = model.selectedHost();
    if (mac == nullptr || !mac->ready) throw WatchMessageFailure(WatchMessageError::unavailable);
    const std::string pin = mac->pin;
    const std::string epoch = model.epoch_;
    if (model.listChanged_.value()) throw TodoSyncError(TodoSyncFailure::listChanged);
    if (model.needsBinding_) co_await bindCurrentList(life, epoch, pin);

    // Read after the binding, which may have put another store in place. The shared pointer keeps
    // that store alive while the synchronizer refers to it.
    const std::shared_ptr<TodoStore> store = current(life, epoch).store_.value();
    if (!store) throw TodoError(TodoError::Kind::missing);
    TodoSynchronizer synchronizer(
        *store, maximumBytes, store->listID(),
        [life, epoch, pin](TodoSyncCommand command) {
            return passExchange(life, epoch, pin, std::move(command));
        },
        current(life, epoch).refusedUploads_);
    std::string generation = co_await synchronizer.run();
    co_await failIfModelWorkCancelled();
    WatchTodoModel& after = current(life, epoch);
    after.problem_.setWhenChanged(std::nullopt);
    after.updatesPaused_.setWhenChanged(false);
    co_return generation;
}

// The coroutine starts when the caller awaits it, so the host is the one selected at that moment.
asio::awaitable<std::string> WatchTodoModel::synchronize() {
    return pass(life_);
}

asio::awaitable<void> WatchTodoModel::adoptCurrentList(WeakLife life) {
    WatchTodoModel* alive = living(life);
    if (alive == nullptr) throwAborted();
    WatchTodoModel& model = *alive;
    const WatchTodoHost* mac = model.selectedHost();
    if (mac == nullptr || !mac->ready) throw WatchMessageFailure(WatchMessageError::unavailable);
    const std::string pin = mac->pin;
    // Ends the live loop before the list is swapped. The epoch has to be read after this call, or
    // the binding would abort itself.
    model.stop();
    const std::string epoch = model.epoch_;
    co_await bindCurrentList(life, epoch, pin);
    WatchTodoModel& after = current(life, epoch);
    const std::shared_ptr<TodoStore>& store = after.store_.value();
    after.editingListID_ = store ? std::optional<std::string>(store->listID()) : std::nullopt;
    // Cleared only after the binding, and before refresh, which starts nothing while the flag is
    // set.
    after.listChanged_.setWhenChanged(false);
    after.problem_.setWhenChanged(std::nullopt);
    after.refresh();
}

asio::awaitable<void> WatchTodoModel::useCurrentHostList() {
    return adoptCurrentList(life_);
}

// Alternates a pass with a watch command that carries the generation just reached. A good reply
// for the same list leads to the next pass; an error reply or another list ID leaves the loop as
// an exception and is sorted out below.
asio::awaitable<void> WatchTodoModel::liveLoop(WeakLife life, std::string epoch) {
    std::exception_ptr failure;
    try {
        for (;;) {
            co_await failIfModelWorkCancelled();
            current(life, epoch);
            const std::string generation = co_await pass(life);

            WatchTodoModel* alive = living(life);
            if (alive == nullptr) co_return;
            WatchTodoModel& model = *alive;
            // Only a shown list is kept live; a pass started for unsaved changes ends here.
            if (!model.visible_ || model.epoch_ != epoch || !model.selectedPin_.value() ||
                !model.store_.value())
                co_return;
            const std::string pin = *model.selectedPin_.value();
            const std::shared_ptr<TodoStore> store = model.store_.value();
            TodoSyncCommand watch;
            watch.action = TodoSyncAction::watch;
            watch.generation = generation;
            watch.expectedListID = store->listID();
            Exchange exchange = model.exchange_;
            const TodoSyncReply reply = co_await exchange(pin, std::move(watch));
            co_await failIfModelWorkCancelled();
            current(life, epoch);
            if (reply.error) throw TodoSyncError(*reply.error);
            if (reply.listID != store->listID()) throw TodoSyncError(TodoSyncFailure::listChanged);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (isAborted(failure)) co_return;
    WatchTodoModel* alive = living(life);
    if (alive == nullptr || alive->epoch_ != epoch) co_return;  // stale work reports nothing
    WatchTodoModel& model = *alive;
    try {
        std::rethrow_exception(failure);
    } catch (const WatchMessageFailure& timeOut) {
        // A timed-out reply is shown as paused updates, not as a problem. The loop ends here, and
        // a later refresh starts a new one.
        if (timeOut.code() == WatchMessageError::replyTimedOut) {
            model.updatesPaused_.setWhenChanged(true);
            co_return;
        }
    } catch (...) {
    }
    model.report(failure);
}

}  // namespace corvane::todos
