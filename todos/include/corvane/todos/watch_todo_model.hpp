// The watch's model of one Mac's todo list. It holds the Macs the phone reports, opens the
// chosen Mac's store on the watch through the app's operations, keeps it in step with the Mac
// (one sync pass, then "watch" long-polls while a list screen is shown) and carries out the
// user's changes. Failures of its sync work are summed up as one `Problem`.
//
// Every piece of sync work captures the epoch current when it began and compares it after each
// wait; a stop renews the epoch, so late results of old work change nothing and reach no
// `problem`. Runs on one executor (the main actor); it suspends only in `exchange` and in a
// synchronizer pass.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/platform/published.hpp"
#include "corvane/platform/task.hpp"
#include "corvane/todos/store.hpp"
#include "corvane/todos/sync_wire.hpp"
#include "corvane/todos/synchronizer.hpp"
#include "corvane/todos/watch_frames.hpp"
#include "corvane/todos/watch_todo_records.hpp"

namespace corvane::todos {

class WatchTodoModel {
  public:
    enum class Problem {
        newList,           // the Mac's list is no longer the one the watch store is bound to
        phoneUnavailable,  // the phone, or the Mac through it, cannot be reached now
        cannotUpdate,      // any other failure
    };

    // The store bound to the Mac's list on this watch, or null when there is none yet.
    using Load = std::function<std::shared_ptr<TodoStore>(const std::string& pin)>;
    // The store that takes captures before the Mac's list is known.
    using Pending = std::function<std::shared_ptr<TodoStore>(const std::string& pin)>;
    // The store bound to the Mac's list `listID`.
    using Bind = std::function<std::shared_ptr<TodoStore>(const std::string& pin,
                                                          const std::string& listID)>;
    // Carries one command to the sync endpoint of the Mac with that pin.
    using Exchange =
        std::function<asio::awaitable<TodoSyncReply>(std::string pin, TodoSyncCommand command)>;

    // The size limit given to every synchronizer pass.
    static constexpr std::size_t maximumBytes = 1'048'576;

    // Starts no work.
    WatchTodoModel(asio::any_io_executor executor, Load load, Pending pending, Bind bind,
                   Exchange exchange);
    ~WatchTodoModel();
    WatchTodoModel(const WatchTodoModel&) = delete;
    WatchTodoModel& operator=(const WatchTodoModel&) = delete;

    // Published state; only the model sets it.
    Published<std::vector<WatchTodoHost>>& macs() noexcept { return macs_; }
    Published<std::optional<std::string>>& selectedPin() noexcept { return selectedPin_; }
    Published<std::shared_ptr<TodoStore>>& store() noexcept { return store_; }
    Published<std::optional<Problem>>& problem() noexcept { return problem_; }
    Published<bool>& listChanged() noexcept { return listChanged_; }
    Published<bool>& updatesPaused() noexcept { return updatesPaused_; }
    // The open todos of the current store; 0 without one, told only when the count changes.
    Published<std::size_t>& openCounts() noexcept { return openCounts_; }

    const std::optional<std::string>& editingListID() const noexcept { return editingListID_; }
    // The first reported Mac with the selected pin; null when none.
    const WatchTodoHost* selectedHost() const;
    bool hasUnsavedChanges() const;

    // Told the new pin after every change of selection.
    std::function<void(const std::optional<std::string>&)> selectionChanged;

    void receive(std::vector<WatchTodoHost> macs);
    // Throws the failures of `load` and `pending`; nothing changes then.
    void select(const std::optional<std::string>& pin);
    // Sums a failure up as `problem`.
    void report(std::exception_ptr error);
    void refresh();
    void setActive(bool active);
    void setVisible(bool visible, const std::string& owner);

    TodoRecord capture(const std::string& text, const std::string& id);
    void edit(const std::string& id, TodoChanges changes,
              const std::optional<std::string>& ifRevision = std::nullopt);
    // Ties `record` to the terminal session `sessionID` (none unties it) of the Mac `pin`, while
    // that Mac and the list `listID` are still the ones being edited.
    void associateSession(const std::optional<std::string>& sessionID, const TodoRecord& record,
                          const std::optional<std::string>& pin,
                          const std::optional<std::string>& listID);
    void discard(const std::string& id);
    void undoDiscard(const TodoRecord& record);

    // One sync pass, binding first when needed; returns the Mac's generation.
    asio::awaitable<std::string> synchronize();
    // Binds to the Mac's current list after it changed and resumes syncing.
    asio::awaitable<void> useCurrentHostList();

  private:
    // Lets sync work that outlives the model find out that it is gone.
    struct Life {
        WatchTodoModel* model;
    };
    using WeakLife = std::weak_ptr<Life>;

    void stop();
    std::shared_ptr<TodoStore> requireEditableStore() const;
    void followOpenCount(const std::shared_ptr<TodoStore>& next);

    static WatchTodoModel* living(const WeakLife& life);
    static WatchTodoModel& current(const WeakLife& life, const std::string& epoch);
    static asio::awaitable<std::string> pass(WeakLife life);
    static asio::awaitable<TodoSyncReply> passExchange(WeakLife life, std::string epoch,
                                                       std::string pin, TodoSyncCommand command);
    static asio::awaitable<void> bindCurrentList(WeakLife life, std::string epoch, std::string pin);
    static asio::awaitable<void> adoptCurrentList(WeakLife life);
    static asio::awaitable<void> liveLoop(WeakLife life, std::string epoch);

    asio::any_io_executor executor_;
    Load load_;
    Pending pending_;
    Bind bind_;
    Exchange exchange_;

    Published<std::vector<WatchTodoHost>> macs_;
    Published<std::optional<std::string>> selectedPin_;
    Published<std::shared_ptr<TodoStore>> store_;
    Published<std::optional<Problem>> problem_;
    Published<bool> listChanged_{false};
    Published<bool> updatesPaused_{false};
    Published<std::size_t> openCounts_{0};

    bool active_ = false;
    bool visible_ = false;
    std::set<std::string> visibleOwners_;
    std::optional<Task<void>> work_;
    std::string epoch_;
    bool needsBinding_ = false;
    std::optional<std::string> editingListID_;
    // What the Mac refused of the current store's records; a new store starts afresh.
    std::shared_ptr<TodoRefusedUploads> refusedUploads_ = std::make_shared<TodoRefusedUploads>();

    Published<std::shared_ptr<TodoStore>>::Subscription storeSubscription_;
    Published<std::vector<TodoRecord>>::Subscription recordsSubscription_;
    std::shared_ptr<Life> life_;
};

}  // namespace corvane::todos
