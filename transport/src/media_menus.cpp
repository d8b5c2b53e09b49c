// The application menu channel on the host side: the snapshot rules, the "application-menu" and
// "application-menu-invoke" controls, the menu sessions bound to a connection and its source, and
// the host app's receive and completion.
#include <algorithm>

#include "corvane/platform/json.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "media_state.hpp"
#include "share_controls.hpp"
#include "text_rules.hpp"

namespace corvane::transport {

namespace {

ApplicationMenuResult refusedMenu(std::string_view errorCode) {
    return {false, std::nullopt, std::string(errorCode)};
}

bool knownMenuState(std::string_view state) {
    return state == "on" || state == "off" || state == "mixed";
}

// The depth-first walk of the snapshot check.
struct SnapshotWalk {
    std::size_t items = 0;
    std::size_t textBytes = 0;
    std::set<std::string, std::less<>> commandIDs;

    bool item(const ApplicationMenuItem& item, std::size_t depth) {
        if (++items > maximumMenuItems || depth > maximumMenuDepth) return false;
        textBytes += item.title.size() + item.shortcut.size();
        if (textBytes > maximumMenuTextBytes) return false;
        if (!validApplicationMenuText(item.shortcut, maximumMenuShortcutBytes, true) ||
            !knownMenuState(item.state))
            return false;
        if (item.kind == "separator")
            return item.id.empty() && item.title.empty() && !item.enabled &&
                   item.shortcut.empty() && item.children.empty() && item.state == "off";
        if (item.kind == "command") {
            if (!validApplicationMenuText(item.title, maximumMenuTitleBytes, false) ||
                !item.children.empty() || item.enabled == item.id.empty())
                return false;
            if (item.id.empty()) return true;
            return validApplicationMenuItemID(item.id) && commandIDs.insert(item.id).second;
        }
        if (item.kind == "menu") {
            if (!item.id.empty() ||
                !validApplicationMenuText(item.title, maximumMenuTitleBytes, false) ||
                item.children.empty())
                return false;
            return std::all_of(
                item.children.begin(), item.children.end(),
                [&](const ApplicationMenuItem& child) { return this->item(child, depth + 1); });
        }
        return false;
    }
};

void collectActionIDs(const std::vector<ApplicationMenuItem>& items,
                      std::set<std::string, std::less<>>& ids) {
    for (const ApplicationMenuItem& item : items) {
        if (!item.id.empty()) ids.insert(item.id);
        collectActionIDs(item.children, ids);
    }
}

Bytes encodedMenuReply(const ApplicationMenuResult& result) {
    ApplicationMenuResponse reply;
    reply.accepted = result.accepted;
    reply.snapshot = result.snapshot;
    reply.errorCode = result.errorCode;
    std::string text = json::encode(reply);
    return Bytes(text.begin(), text.end());
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------------------

bool validApplicationMenuText(std::string_view text, std::size_t maximum, bool emptyAllowed) {
    return followsTextRule(text, TextRule{maximum, emptyAllowed, true, true});
}

bool validApplicationMenuItemID(std::string_view id) {
    return !id.empty() && id.size() <= maximumMenuItemIDBytes && utf8::isValid(id) &&
           withoutLineBreaks(id);
}

bool validApplicationMenuErrorCode(std::string_view code) {
    return code.size() <= maximumMenuErrorCodeBytes && utf8::isValid(code) &&
           withoutLineBreaks(code);
}

void validateApplicationMenuSnapshot(const ApplicationMenuSnapshot& snapshot) {
    if (!validRequestID(snapshot.sessionID) ||
        !validApplicationMenuText(snapshot.applicationName, maximumApplicationNameBytes, false) ||
        snapshot.items.empty())
        throw Error(std::string(snapshotInvalid));
    SnapshotWalk walk;
    walk.textBytes = snapshot.applicationName.size();
    for (const ApplicationMenuItem& item : snapshot.items)
        if (item.kind != "menu" || !walk.item(item, 1)) throw Error(std::string(snapshotInvalid));
    if (walk.commandIDs.empty()) throw Error(std::string(snapshotInvalid));
}

std::set<std::string, std::less<>> applicationMenuActionIDs(
    const ApplicationMenuSnapshot& snapshot) {
    std::set<std::string, std::less<>> ids;
    collectActionIDs(snapshot.items, ids);
    return ids;
}

// ---- State ----------------------------------------------------------------------------------

void MediaState::endApplicationMenus(const ServerConnection* connection,
                                     std::string_view errorCode) {
    if (auto current = applicationMenuSessionByConnection.find(connection);
        current != applicationMenuSessionByConnection.end()) {
        applicationMenuSessions.erase(current->second);
        applicationMenuSessionByConnection.erase(current);
    }
    std::erase_if(pendingApplicationMenus, [&](const auto& entry) {
        if (entry.second->connection != connection) return false;
        entry.second->result.trySend(refusedMenu(errorCode));
        return true;
    });
}

bool MediaState::applicationMenuPending(const ServerConnection* connection) const {
    return std::any_of(pendingApplicationMenus.begin(), pendingApplicationMenus.end(),
                       [&](const auto& entry) { return entry.second->connection == connection; });
}

bool Server::applicationMenuBindingIsCurrentLocked(const ServerConnection* connection,
                                                   std::string_view sourceID) const {
    const MediaState& media = *media_;
    if (!media.inputAvailable || sourceID.empty()) return false;
    auto selection = media.selectedSource.find(connection);
    if (selection == media.selectedSource.end() || selection->second != sourceID) return false;
    return media.catalog.availability == "ready" &&
           std::any_of(media.catalog.sources.begin(), media.catalog.sources.end(),
                       [&](const SourceDescriptor& source) { return source.id == sourceID; });
}

void Server::removePendingApplicationMenuRequest(
    const std::string& requestID, const std::shared_ptr<PendingApplicationMenu>& pending) {
    std::lock_guard lock(mutex_);
    auto found = media_->pendingApplicationMenus.find(requestID);
    if (found != media_->pendingApplicationMenus.end() && found->second == pending)
        media_->pendingApplicationMenus.erase(found);
}

// ---- Requests -------------------------------------------------------------------------------

std::optional<Bytes> Server::handleApplicationMenuFetch(ControlRequest& request) {
    auto body = json::tryDecode<ApplicationMenuFetchControl>(asText(request.bytes));
    if (!body || body->type != "application-menu")
        return std::nullopt;  // "application menu request is invalid"
    return encodedMenuReply(dispatchApplicationMenuSnapshot(request.call));
}

std::optional<Bytes> Server::handleApplicationMenuInvoke(ControlRequest& request) {
    auto body = json::tryDecode<ApplicationMenuInvokeControl>(asText(request.bytes));
    if (!body || body->type != "application-menu-invoke" || !validRequestID(body->sessionID) ||
        !validApplicationMenuItemID(body->itemID))
        return std::nullopt;  // "application menu invocation is invalid"
    ApplicationMenuResult result =
        dispatchApplicationMenuInvocation(request.call, body->sessionID, body->itemID);
    result.snapshot.reset();
    return encodedMenuReply(result);
}

ApplicationMenuResult Server::dispatchApplicationMenuSnapshot(StreamCall& call) {
    const ServerConnection* connection = &call.connection;
    std::string requestID;
    std::string sessionID;
    try {
        requestID = newRequestID();
        sessionID = newRequestID();
    } catch (const std::exception&) {
        return refusedMenu("host-unavailable");
    }
    auto pending = std::make_shared<PendingApplicationMenu>();
    ApplicationMenuRequest request;
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        auto selection = media.selectedSource.find(connection);
        const std::string sourceID =
            selection == media.selectedSource.end() ? std::string() : selection->second;
        auto client = clientIDByConnection_.find(connection);
        if (client == clientIDByConnection_.end() ||
            !applicationMenuBindingIsCurrentLocked(connection, sourceID) ||
            media.applicationMenuPending(connection))
            return refusedMenu("menu-unavailable");
        // The old session goes even when this fetch fails; nothing of the connection is pending.
        media.endApplicationMenus(connection, "menu-unavailable");
        pending->connection = connection;
        pending->action = "snapshot";
        pending->sourceID = sourceID;
        pending->sessionID = sessionID;
        media.pendingApplicationMenus[requestID] = pending;
        request = {requestID, client->second, sourceID, "snapshot", sessionID, ""};
    }
    return sendApplicationMenuRequest(call, std::move(request), pending, menuSnapshotLimit,
                                      "host-timeout", "session-ended");
}

ApplicationMenuResult Server::dispatchApplicationMenuInvocation(StreamCall& call,
                                                                const std::string& sessionID,
                                                                const std::string& itemID) {
    const ServerConnection* connection = &call.connection;
    std::string requestID;
    try {
        requestID = newRequestID();
    } catch (const std::exception&) {
        return refusedMenu("host-unavailable");
    }
    auto pending = std::make_shared<PendingApplicationMenu>();
    ApplicationMenuRequest request;
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        auto found = media.applicationMenuSessions.find(sessionID);
        if (found == media.applicationMenuSessions.end() || found->second.connection != connection)
            return refusedMenu("menu-expired");
        // A menu session serves one invocation at most, whatever happens next.
        const ApplicationMenuSession session = std::move(found->second);
        media.applicationMenuSessions.erase(found);
        if (auto current = media.applicationMenuSessionByConnection.find(connection);
            current != media.applicationMenuSessionByConnection.end() &&
            current->second == sessionID)
            media.applicationMenuSessionByConnection.erase(current);
        auto client = clientIDByConnection_.find(connection);
        if (client == clientIDByConnection_.end() || !session.itemIDs.contains(itemID) ||
            clock_.monotonicNow() >= session.expiresAt ||
            !applicationMenuBindingIsCurrentLocked(connection, session.sourceID) ||
            media.applicationMenuPending(connection))
            return refusedMenu("menu-expired");
        pending->connection = connection;
        pending->action = "invoke";
        pending->sourceID = session.sourceID;
        pending->sessionID = sessionID;
        media.pendingApplicationMenus[requestID] = pending;
        request = {requestID, client->second, session.sourceID, "invoke", sessionID, itemID};
    }
    // The command may have run when no answer comes.
    return sendApplicationMenuRequest(call, std::move(request), pending, menuInvocationLimit,
                                      "action-unconfirmed", "action-unconfirmed");
}

ApplicationMenuResult Server::sendApplicationMenuRequest(
    StreamCall& call, ApplicationMenuRequest request,
    const std::shared_ptr<PendingApplicationMenu>& pending, std::chrono::seconds answerLimit,
    std::string_view unanswered, std::string_view connectionClosed) {
    const std::string requestID = request.requestID;
    const Context& closing = call.connection.quic().context();
    // When the entry was taken out by a teardown, the teardown's answer is already there.
    const auto endedWith = [&](std::string_view code) {
        removePendingApplicationMenuRequest(requestID, pending);
        if (auto answer = pending->result.tryReceive(); answer.ok())
            return std::move(*answer.value);
        return refusedMenu(code);
    };
    {
        auto [take, endTake] = withTimeout(call.ctx, menuTakeLimit);
        SendCase<ApplicationMenuRequest> offered(media_->applicationMenuRequests, request);
        DoneCase closed(closing);
        const FirstOfResult first = firstOf(take, offered, closed);
        if (first.error != ContextError::none || first.index != 0)
            return endedWith(first.error == ContextError::expired ? "host-busy" : "session-ended");
    }
    auto [wait, endWait] = withTimeout(call.ctx, answerLimit);
    ReceiveCase<ApplicationMenuResult> result(pending->result);
    DoneCase closed(closing);
    const FirstOfResult first = firstOf(wait, result, closed);
    if (first.error == ContextError::none && first.index == 0 && result.value)
        return std::move(*result.value);
    return endedWith(first.error == ContextError::expired ? unanswered : connectionClosed);
}

// ---- The host app's side --------------------------------------------------------------------

std::optional<ApplicationMenuRequest> Server::receiveApplicationMenuRequest(const Context& ctx) {
    Received<ApplicationMenuRequest> request = media_->applicationMenuRequests.receive(ctx);
    if (!request.ok()) return std::nullopt;
    return std::move(request.value);
}

void Server::completeApplicationMenuRequest(
    std::string_view requestID, bool accepted, std::string_view errorCode,
    const std::optional<ApplicationMenuSnapshot>& snapshot) {
    if (!validRequestID(requestID) || !validApplicationMenuErrorCode(errorCode))
        throw Error(std::string(menuResultInvalid));
    std::shared_ptr<PendingApplicationMenu> pending;
    ApplicationMenuResult result;
    bool broken = false;
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        auto found = media.pendingApplicationMenus.find(requestID);
        if (found == media.pendingApplicationMenus.end())
            throw Error(std::string(errApplicationMenuRequestNotFound));
        pending = std::move(found->second);
        media.pendingApplicationMenus.erase(found);

        if (pending->action == "invoke" || !accepted) {
            broken = snapshot.has_value();
            result.accepted = accepted;
        } else if (!snapshot || snapshot->sessionID != pending->sessionID) {
            broken = true;
        } else {
            try {
                validateApplicationMenuSnapshot(*snapshot);
            } catch (const Error&) {
                broken = true;
            }
            if (!broken &&
                !applicationMenuBindingIsCurrentLocked(pending->connection, pending->sourceID)) {
                result = refusedMenu("source-changed");
            } else if (!broken) {
                result.accepted = true;
                result.snapshot = *snapshot;  // a deep copy of every item
                // The entry is out of the table, so this drops only the old session.
                media.endApplicationMenus(pending->connection, "menu-unavailable");
                media.applicationMenuSessions[pending->sessionID] = {
                    pending->connection, pending->sourceID, applicationMenuActionIDs(*snapshot),
                    clock_.monotonicNow() + menuSessionLifetime};
                media.applicationMenuSessionByConnection[pending->connection] = pending->sessionID;
            }
        }
    }
    if (broken)
        result = refusedMenu("invalid-result");
    else if (!result.accepted && result.errorCode.empty())
        result.errorCode = errorCode.empty() ? "menu-unavailable" : std::string(errorCode);
    pending->result.trySend(std::move(result));
    if (broken) throw Error(std::string(menuResultInvalid));
}

}  // namespace corvane::transport
