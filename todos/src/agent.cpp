#include "corvane/todos/agent.hpp"

#include <algorithm>
#include <set>

#include "corvane/platform/iso8601.hpp"
#include "corvane/platform/uuid.hpp"
#include "page_length.hpp"

namespace corvane::todos {

namespace {

[[noreturn]] void refuseCommand() {
    throw TodoSyncError(TodoSyncFailure::invalidRequest);
}

std::string timeText(std::int64_t unixMilliseconds) {
    return iso8601::formatMilliseconds(unixMilliseconds);
}

const TodoRecord* findRecord(const std::vector<TodoRecord>& records, const std::string& id) {
    // Binary search, so the records must be in ascending id order. The pointer returned points
    // into the vector passed in and lasts only as long as that element does.
    auto found = std::lower_bound(
        records.begin(), records.end(), id,
        [](const TodoRecord& record, const std::string& wanted) { return record.id < wanted; });
    return found != records.end() && found->id == id ? &*found : nullptr;
}

}  // namespace

TodoItem TodoItem::of(const TodoRecord& record) {
    TodoItem item;
    item.id = record.id;
    item.createdAt = timeText(iso8601::millisecondsOfSeconds(
        record.createdAt, static_cast<std::int64_t>(referenceDateUnixSeconds)));
    item.revision = record.revision();
    item.texts = record.texts();
    item.originals = record.originals();
    item.state = record.state();
    item.priority = record.priority();
    item.minutes = record.minutes();
    // The earliest stored due time, from its exact milliseconds.
    std::optional<std::int64_t> due;
    // Concurrent edits can leave several due versions. With 5000 and 3000 stored, 3000 is kept;
    // versions without a number are passed over, and if none has one the item has no due time.
    for (const TodoVersion& version : record.versions(TodoField::due)) {
        if (const auto* number = std::get_if<std::int64_t>(&version.value.payload))
            due = due ? std::min(*due, *number) : *number;
    }
    if (due) item.due = timeText(*due);
    item.context = record.context();
    // The set drops repeats and sorts, so an origin that wrote three fields is listed once.
    std::set<std::string> origins;
    for (const auto& [key, versions] : record.fields) {
        for (const TodoVersion& version : versions)
            origins.insert(version.origin);
    }
    item.origins.assign(origins.begin(), origins.end());
    return item;
}

TodoAgent::TodoAgent(TodoStore& store, std::size_t maximumBytes, const Clock& clock)
    : store_(store),
      endpoint_(store, TodoWire::maximumBytes),
      maximumBytes_(maximumBytes),
      clock_(clock) {}

TodoAgentReply TodoAgent::handle(const TodoAgentCommand& command) {
    // The encoded bytes are dropped: the call can only stop the command by throwing, and it does
    // so before the store is touched.
    TodoWire::encode(command, maximumBytes_);
    // Agents never discard.
    if (command.state == TodoState::discarded) refuseCommand();
    // A create's own commit settles a fresh list (its identity) or a failed save in the one
    // write that adds the todo; the other commands settle it first, so that they see what the
    // list holds.
    if (command.action != TodoAgentAction::create) store_.recoverIfNeeded();

    TodoAgentReply reply;
    reply.generation = endpoint_.generation();
    if (command.action == TodoAgentAction::list) return listPage(command, std::move(reply));

    if (!command.id) refuseCommand();
    const std::string& id = *command.id;
    const std::string origin = command.origin.value_or(std::string(agentOrigin));
    switch (command.action) {
        case TodoAgentAction::list:
            break;
        case TodoAgentAction::read: {
            const TodoRecord* record = findRecord(store_.currentRecords(), id);
            if (!record) {
                reply.error = "missing";
                return reply;
            }
            reply.item = TodoItem::of(*record);
            break;
        }
        case TodoAgentAction::create: {
            if (!Uuid::parse(id) || !command.text) refuseCommand();
            const TodoRecord created =
                store_.capture(*command.text, id, clock_.wallNow(), changes(command), origin);
            reply.item = TodoItem::of(created);
            break;
        }
        case TodoAgentAction::update:
        case TodoAgentAction::complete: {
            const TodoRecord* record = findRecord(store_.currentRecords(), id);
            if (!record) {
                reply.error = "missing";
                return reply;
            }
            // Without ifRevision the change applies to whatever is stored. On a mismatch nothing
            // is written, and the reply carries the current item so that the agent can see what it
            // would have overwritten.
            if (command.ifRevision && *command.ifRevision != record->revision()) {
                reply.error = "conflict";
                reply.item = TodoItem::of(*record);
                return reply;
            }
            TodoChanges fieldChanges;
            // Complete sets only the state; other fields sent with the command are ignored.
            if (command.action == TodoAgentAction::complete) {
                fieldChanges.emplace(TodoField::state, TodoValue::state(TodoState::done));
            } else {
                fieldChanges = changes(command);
                if (fieldChanges.empty()) refuseCommand();
            }
            store_.edit(id, std::move(fieldChanges), origin);
            // Looked up again because the edit may replace the stored records, which would leave
            // the earlier pointer stale.
            const TodoRecord* edited = findRecord(store_.currentRecords(), id);
            if (!edited) throw TodoError(TodoError::Kind::missing);
            reply.item = TodoItem::of(*edited);
            break;
        }
    }
    // A change renews the generation; it is read after the store has published the change.
    reply.generation = endpoint_.generation();
    TodoWire::encode(reply, maximumBytes_);
    return reply;
}

TodoAgentReply TodoAgent::listPage(const TodoAgentCommand& command, TodoAgentReply reply) const {
    // A cursor is accepted only together with the generation it came from, so the pages of one
    // listing cannot mix two states of the list.
    if (command.after && !command.generation) refuseCommand();
    if (command.generation && *command.generation != reply.generation) {
        reply.error = "generationChanged";
        return reply;
    }
    std::vector<const TodoRecord*> kept;
    for (const TodoRecord& record : store_.currentRecords()) {
        const TodoState state = record.state();
        if (state == TodoState::discarded) continue;
        if (command.state && *command.state != state) continue;
        // The cursor is exclusive: after "b", ids "a" and "b" are skipped and "c" is the first
        // kept.
        if (command.after && !(*command.after < record.id)) continue;
        kept.push_back(&record);
    }

    // Each candidate page is measured, not encoded: the same length as encoding it whole.
    PageLength length(json::encode(reply, canonicalJson).size());
    for (std::size_t position = 0; position < kept.size(); ++position) {
        TodoItem item = TodoItem::of(*kept[position]);
        std::size_t itemLength = 0;
        try {
            itemLength = json::encode(item, canonicalJson).size();
        } catch (const json::EncodeError&) {
            break;
        }
        // The cursor takes up bytes too, so it is measured with the item whenever records remain.
        const bool more = position + 1 < kept.size();
        if (length.withItem(itemLength, more ? &kept[position]->id : nullptr) > maximumBytes_)
            break;
        length.add(itemLength);
        reply.items.push_back(std::move(item));
        // Names the last item taken, and is overwritten with each one. If "a", "b" and "c" are
        // kept and only two fit, next ends as "b" and the following page starts at "c"; once "c"
        // is taken it is empty.
        reply.next = more ? std::optional(kept[position]->id) : std::nullopt;
    }
    // An empty page with records still waiting would give the caller no cursor to advance with, so
    // it is an error. A list with no matches returns normally.
    if (reply.items.empty() && !kept.empty()) throw TodoSyncError(TodoSyncFailure::tooLarge);
    return reply;
}

TodoChanges TodoAgent::changes(const TodoAgentCommand& command) {
    TodoChanges result;
    if (command.text) result.emplace(TodoField::text, TodoValue::text(*command.text));
    if (command.state) result.emplace(TodoField::state, TodoValue::state(*command.state));
    if (command.priority) result.emplace(TodoField::priority, TodoValue::number(*command.priority));
    if (command.minutes) result.emplace(TodoField::minutes, TodoValue::number(*command.minutes));
    if (command.due) {
        const std::optional<std::int64_t> due = iso8601::parseMilliseconds(*command.due);
        if (!due) refuseCommand();
        result.emplace(TodoField::due, TodoValue::number(*due));
    }
    if (command.context) result.emplace(TodoField::context, TodoValue::context(*command.context));
    if (command.clear) {
        for (const TodoField field : *command.clear) {
            const bool clearable = field == TodoField::priority || field == TodoField::due ||
                                   field == TodoField::minutes || field == TodoField::context;
            // emplace fails when the field is already present, so setting and clearing priority in
            // one command is refused, as is naming due twice in clear. Text and state cannot be
            // cleared at all.
            if (!clearable || !result.emplace(field, TodoValue::none()).second) refuseCommand();
        }
    }
    return result;
}

}  // namespace corvane::todos
