// The source catalog, the selection of a source per connection and the still previews of the
// selected source, on the host side.
#include <algorithm>
#include <cmath>
#include <set>

#include "corvane/platform/log.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/server_events.hpp"
#include "media_controls.hpp"
#include "media_state.hpp"

namespace corvane::transport {

namespace {

const log::Logger sourceLogger("net.halberk.corvane", "media-sources");

// Sent whenever a readable preview request yields no image: the request is refused, the host
// reports a failure, the preview is dropped or the wait runs out. The phone cannot tell these
// cases apart from the reply.
constexpr std::string_view previewFailureReply = R"({"type":"source-preview-failed"})";

Bytes replyBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The JSON string is only a stepping stone to the returned bytes, so it is wiped before it is
// released. The returned copy still holds the same content and is the caller's to look after.
template <class T>
Bytes encodedReply(const T& reply) {
    std::string text = json::encode(reply);
    Bytes bytes(text.begin(), text.end());
    wipe(text);
    return bytes;
}

// Covers 0x00 to 0x1F, 0x7F and 0x80 to 0x9F. The ordinary space 0x20 is not included;
// validSourceText deals with it at the ends of a text.
bool sourceControlCharacter(char32_t scalar) {
    return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

bool knownAvailability(std::string_view availability) {
    return availability == "ready" || availability == "disabled" || availability == "unavailable" ||
           availability == "permission-required";
}

using SourceLookup = std::map<std::string_view, const SourceDescriptor*>;

// Keys and values point into `catalog`, so the lookup is usable only while that catalog stays
// alive and unchanged. With duplicate identifiers the last one would win, but
// validateSourceCatalog has refused those before a catalog is stored.
SourceLookup sourcesByID(const SourceCatalog& catalog) {
    SourceLookup lookup;
    for (const SourceDescriptor& source : catalog.sources)
        lookup[source.id] = &source;
    return lookup;
}

// A null result means the source is absent from that catalog; callers use it to recognise a source
// that has gone or is new.
const SourceDescriptor* findSource(const SourceLookup& lookup, std::string_view id) {
    auto found = lookup.find(id);
    return found == lookup.end() ? nullptr : found->second;
}

// Whether a motion of `sourceID` keeps running across the catalog change: its source stays with
// the same shape and owner (title, foreground flag and display may change).
bool motionSurvives(const SourceLookup& before, const SourceLookup& after,
                    std::string_view sourceID) {
    const SourceDescriptor* old = findSource(before, sourceID);
    const SourceDescriptor* now = findSource(after, sourceID);
    // Every field is compared exactly. A window resized from 1280 to 1281 pixels ends its motion,
    // while one that only gets a new title keeps it. A source missing from either catalog never
    // survives.
    return old && now && old->kind == now->kind && old->pixelWidth == now->pixelWidth &&
           old->pixelHeight == now->pixelHeight && old->pointPixelScale == now->pointPixelScale &&
           old->owningBundleIdentifier == now->owningBundleIdentifier;
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------------------

bool validSourceText(std::string_view text, std::size_t maximum, bool allowEmpty) {
    // `maximum` counts bytes, not characters, so text outside ASCII reaches the limit sooner.
    if (text.size() > maximum || (text.empty() && !allowEmpty)) return false;
    if (text.empty()) return true;
    std::size_t index = 0;
    bool first = true;
    char32_t last = 0;
    while (index < text.size()) {
        // decodeNext moves `index` past the scalar it reads, which is what carries the loop
        // forward. Malformed UTF-8 gives no scalar and refuses the whole text.
        auto scalar = utf8::decodeNext(text, index);
        if (!scalar || sourceControlCharacter(*scalar)) return false;
        // Ordinary and no-break spaces are refused at the start and the end but accepted in
        // between: "My App" passes, " App" fails here and "App " fails at the final return.
        if (first && (*scalar == U' ' || *scalar == U'\u00A0')) return false;
        first = false;
        last = *scalar;
    }
    return last != U' ' && last != U'\u00A0';
}

// The owning bundle identifier may be empty, but the identifier and the title may not. The display
// identifier is checked only for being valid UTF-8.
bool validSourceDescriptor(const SourceDescriptor& source) {
    return !source.id.empty() && source.id.size() <= maximumSourceIDBytes &&
           utf8::isValid(source.id) && validSourceText(source.id, maximumSourceIDBytes, false) &&
           (source.kind == "display" || source.kind == "window") && source.pixelWidth >= 1 &&
           source.pixelWidth <= maximumSourcePixels && source.pixelHeight >= 1 &&
           source.pixelHeight <= maximumSourcePixels && std::isfinite(source.pointPixelScale) &&
           source.pointPixelScale >= minimumPointPixelScale &&
           source.pointPixelScale <= maximumPointPixelScale &&
           validSourceText(source.owningBundleIdentifier, maximumBundleIdentifierBytes, true) &&
           validSourceText(source.title, maximumSourceTitleBytes, false) &&
           utf8::isValid(source.displayID);
}

// Throws on the first broken rule and changes nothing, so setSourceCatalog can call it before
// touching any state.
void validateSourceCatalog(const SourceCatalog& catalog) {
    if (!knownAvailability(catalog.availability))
        throw Error(std::string(errSourceCatalogAvailabilityInvalid));
    // Only a "ready" catalog may list sources. The reverse is allowed: a "ready" catalog with no
    // sources is valid.
    if (catalog.availability != "ready" && !catalog.sources.empty())
        throw Error(std::string(errUnavailableSourceCatalogHasSources));
    if (catalog.sources.size() > maximumCatalogSources)
        throw Error(std::string(errSourceCatalogContainsTooManySources));
    // Holds views into the identifiers of `catalog`, which outlives the set. Identifiers must be
    // unique because selections, motions and previews refer to a source by identifier alone.
    std::set<std::string_view> seen;
    for (const SourceDescriptor& source : catalog.sources) {
        if (!validSourceDescriptor(source))
            throw Error(std::string(errSourceCatalogContainsInvalidSource));
        if (!seen.insert(source.id).second)
            throw Error(std::string(errSourceCatalogContainsDuplicateSource));
    }
}

// The longer side has to fit the requested dimension. With a maximum of 640, a 640 by 480 image
// passes and a 480 by 800 one fails.
bool validSourcePreview(const SourcePreview& preview, std::uint32_t maximumDimension) {
    return !preview.sourceID.empty() && preview.sourceID.size() <= maximumSourceIDBytes &&
           preview.pixelWidth >= 1 && preview.pixelWidth <= maximumSourcePixels &&
           preview.pixelHeight >= 1 && preview.pixelHeight <= maximumSourcePixels &&
           preview.contentType == previewContentType && !preview.payload.empty() &&
           preview.payload.size() <= maximumPreviewPayloadBytes &&
           std::max(preview.pixelWidth, preview.pixelHeight) <= maximumDimension;
}

// ---- State ----------------------------------------------------------------------------------

void MediaState::forgetConnection(const ServerConnection* connection) {
    // The tables are keyed by the connection's address. An entry left behind could later be taken
    // for that of a new connection created at the same address.
    selectedSource.erase(connection);
    safeDatagram.erase(connection);
    lastActivity.erase(connection);
    eventRevision.erase(connection);
    inputSequence.erase(connection);
    endApplicationMenus(connection, "session-ended");
    // There is one microphone session for the whole server, so it is ended only if this connection
    // owns it. Its result is answered with nothing before the session is let go.
    if (microphone && microphone->connection == connection) {
        microphone->done.cancel();
        microphone->result.trySend(std::nullopt);
        microphone.reset();
    }
    // No result is sent to these previews: handleSourcePreview also waits on the connection's own
    // context, and it keeps its own reference to the entry.
    std::erase_if(pendingPreviews,
                  [&](const auto& entry) { return entry.second->connection == connection; });
    std::erase_if(pendingMotions,
                  [&](const auto& entry) { return entry.second->connection == connection; });
    std::erase_if(activeMotions,
                  [&](const auto& entry) { return entry.second->connection.get() == connection; });
    // The predicate also delivers results while it selects. A session that has no configuration
    // yet is answered with nothing; one that has its configuration is just removed.
    std::erase_if(audioSessions, [&](const auto& entry) {
        if (entry.second->connection != connection) return false;
        if (!entry.second->configuration) entry.second->result.trySend(std::nullopt);
        return true;
    });
}

// The caller holds mutex_. Each connection counts separately, and a missing entry starts at zero,
// so the first event carries revision 1. That agrees with the 0 sourceCatalogForConnection reports
// before any event.
std::uint64_t Server::nextEventRevisionLocked(const ServerConnection* connection) {
    return ++media_->eventRevision[connection];
}

std::vector<SourcePreviewRequest> Server::previewRequestsLocked() const {
    std::vector<SourcePreviewRequest> requests;
    // The table is ordered by identifier, byte by byte.
    for (const auto& [id, pending] : media_->pendingPreviews)
        requests.push_back({id, pending->sourceID, pending->maximumDimension});
    return requests;
}

// ---- Catalog --------------------------------------------------------------------------------

void Server::setSourceCatalog(const SourceCatalog& catalog) {
    // Runs before the lock and before any change, so a refused catalog leaves the current one in
    // force.
    validateSourceCatalog(catalog);
    // Events and dropped requests are gathered under the lock and delivered after it. The shared
    // pointers keep connections and requests alive in between.
    std::vector<std::pair<std::shared_ptr<ServerConnection>, ServerEvent>> events;
    std::vector<std::shared_ptr<PendingPreview>> droppedPreviews;
    std::vector<std::shared_ptr<PendingMotion>> droppedMotions;
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        // An identical catalog causes no new revision and no events. The revision in the argument
        // plays no part in the comparison.
        if (media.catalog.availability == catalog.availability &&
            media.catalog.sources == catalog.sources)
            return;
        // `before` will point into this object, so it has to stay alive until the end of the
        // block.
        const SourceCatalog old = std::move(media.catalog);
        media.catalog = catalog;
        // The revision always continues from the stored catalog and replaces whatever the caller
        // passed: after 7 comes 8, even if the argument says 3.
        media.catalog.revision = old.revision + 1;
        const SourceLookup before = sourcesByID(old);
        const SourceLookup after = sourcesByID(media.catalog);
        const bool availabilityChanged = old.availability != catalog.availability;

        // A menu belongs to the application its source shows: it ends when that may have changed.
        for (const auto& [connection, sourceID] : media.selectedSource) {
            // A change of title or size leaves the menu open; a change of kind, owner or
            // availability, or a source missing on either side, ends it.
            const SourceDescriptor* was = findSource(before, sourceID);
            const SourceDescriptor* now = findSource(after, sourceID);
            if (availabilityChanged || !was || !now || was->kind != now->kind ||
                was->owningBundleIdentifier != now->owningBundleIdentifier)
                media.endApplicationMenus(connection, "source-changed");
        }

        // Each authenticated connection gets exactly one event per catalog change, its kind
        // depending on what happened to that connection's own selection.
        for (const auto& [key, connection] : authenticatedConns_) {
            ServerEvent event;
            event.catalogRevision = media.catalog.revision;
            auto selection = media.selectedSource.find(key);
            if (selection == media.selectedSource.end()) {
                event.kind =
                    availabilityChanged ? "capture-availability-changed" : "source-catalog-changed";
            } else {
                event.sourceID = selection->second;
                const SourceDescriptor* now = findSource(after, selection->second);
                const SourceDescriptor* was = findSource(before, selection->second);
                // If the selected window is renamed, the kind is "source-changed"; if only another
                // window opens, "source-catalog-changed". If the selected one is gone, it is
                // "source-vanished" while the catalog is "ready", otherwise
                // "capture-availability-changed".
                if (now)
                    event.kind =
                        (!was || !(*was == *now)) ? "source-changed" : "source-catalog-changed";
                else
                    event.kind = catalog.availability == "ready" ? "source-vanished"
                                                                 : "capture-availability-changed";
                // Has to run before the active motions are pruned below, so that the event can
                // still name a motion that this very change ends. The first motion matching the
                // connection and its source is used.
                for (const auto& [id, motion] : media.activeMotions) {
                    if (motion->connection.get() != key || motion->sourceID != selection->second)
                        continue;
                    event.requestID = motion->requestID;
                    event.sourceEpoch = motion->sourceEpoch;
                    event.viewportGeneration = motion->viewport.generation;
                    break;
                }
            }
            event.revision = nextEventRevisionLocked(key);
            events.emplace_back(connection, std::move(event));
        }

        // A phone whose source went can no longer release what it holds pressed: the host app
        // releases it for the phone.
        for (const auto& [connection, sourceID] : media.selectedSource) {
            // This loop needs the selections of vanished sources, so it comes before they are
            // erased. A connection without a client identifier has nothing queued.
            if (findSource(after, sourceID)) continue;
            if (auto client = clientIDByConnection_.find(connection);
                client != clientIDByConnection_.end())
                queueInputReleaseLocked(client->second);
        }
        // From here on such a connection has no selection and must select again, even if a source
        // with the same identifier returns later.
        std::erase_if(media.selectedSource, [&](const auto& entry) {
            return findSource(after, entry.second) == nullptr;
        });
        // A preview depends only on its source still being listed; unlike a motion, it survives a
        // change of size or owner.
        std::erase_if(media.pendingPreviews, [&](const auto& entry) {
            if (findSource(after, entry.second->sourceID)) return false;
            droppedPreviews.push_back(entry.second);
            return true;
        });
        std::erase_if(media.pendingMotions, [&](const auto& entry) {
            if (motionSurvives(before, after, entry.second->sourceID)) return false;
            // The flag is set under the lock and decides who answers: a motion already completed
            // elsewhere is removed without a second result.
            if (!entry.second->completed) {
                entry.second->completed = true;
                droppedMotions.push_back(entry.second);
            }
            return true;
        });
        std::erase_if(media.activeMotions, [&](const auto& entry) {
            return !motionSurvives(before, after, entry.second->sourceID);
        });
        // Runs after the catalog is replaced and the selections are pruned, so the audio and
        // microphone checks work on the new state.
        dropStaleAudioLocked();
        (void)microphoneRequestsLocked();  // ends the microphone session once it is not current
    }
    // Results go out only after the lock is released, because a woken handler may need mutex_
    // itself, as the cleanup in handleSourcePreview does.
    for (const auto& preview : droppedPreviews)
        preview->result.trySend(std::nullopt);
    for (const auto& motion : droppedMotions)
        motion->result.trySend(std::nullopt);
    statusWake_.notify();
    for (auto& [connection, event] : events) {
        // A failed send is logged and the loop goes on, so one broken connection does not keep the
        // event from the others.
        try {
            sendServerEvent(*connection, event);
        } catch (const Error& failure) {
            sourceLogger.info("catalog event not sent: {}", failure.what());
        }
    }
}

SourceCatalog Server::sourceCatalogForConnection(const ServerConnection& connection) const {
    std::lock_guard lock(mutex_);
    const MediaState& media = *media_;
    SourceCatalog view;
    view.availability = media.catalog.availability;
    view.revision = media.catalog.revision;
    // Copied under the lock, so the sources, the revision and the event revision in the view all
    // belong to the same moment.
    view.sources = media.catalog.sources;
    view.audioVersion = 1;
    view.microphoneVersion = 1;
    view.microphoneAvailable = media.microphoneAvailable;
    view.inputAvailable = media.inputAvailable;
    view.clipboardAvailable = media.clipboardAvailable;
    // Looks up without inserting, so that asking for the catalog does not create a counter for the
    // connection.
    auto revision = media.eventRevision.find(&connection);
    view.eventRevision = revision == media.eventRevision.end() ? 0 : revision->second;
    return view;
}

std::optional<SourceDescriptor> Server::selectSource(const ServerConnection& connection,
                                                     std::string_view sourceID) {
    std::vector<std::shared_ptr<PendingMotion>> droppedMotions;
    bool droppedAudio = false;
    std::optional<SourceDescriptor> selected;
    {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        // This and an unknown identifier return before anything is changed, so a refused selection
        // leaves the previous one and its motions, audio and menus in place.
        if (!authenticatedConns_.contains(&connection) || media.catalog.availability != "ready")
            return std::nullopt;
        auto source = std::find_if(media.catalog.sources.begin(), media.catalog.sources.end(),
                                   [&](const SourceDescriptor& s) { return s.id == sourceID; });
        if (source == media.catalog.sources.end()) return std::nullopt;
        auto current = media.selectedSource.find(&connection);
        // Selecting the current source again skips the teardown, so running motions, audio, menus
        // and the microphone carry on.
        if (current == media.selectedSource.end() || current->second != sourceID) {
            // The connection's motions belonged to the source it leaves.
            std::erase_if(media.pendingMotions, [&](const auto& entry) {
                if (entry.second->connection != &connection) return false;
                // As in setSourceCatalog, the flag claims the right to answer, and the result
                // itself is sent once the lock is released.
                if (!entry.second->completed) {
                    entry.second->completed = true;
                    droppedMotions.push_back(entry.second);
                }
                return true;
            });
            std::erase_if(media.activeMotions, [&](const auto& entry) {
                return entry.second->connection.get() == &connection;
            });
            std::erase_if(media.audioSessions, [&](const auto& entry) {
                if (entry.second->connection != &connection) return false;
                if (!entry.second->configuration) entry.second->result.trySend(std::nullopt);
                // Set for configured sessions too, although those get no result, so that removing
                // any audio session leads to the wake below.
                droppedAudio = true;
                return true;
            });
            media.endApplicationMenus(&connection, "source-changed");
            if (media.microphone && media.microphone->connection == &connection)
                endMicrophoneLocked();
        }
        media.selectedSource[&connection] = source->id;
        // Copied under the lock: `source` points into the stored catalog, which setSourceCatalog
        // may replace as soon as the lock is gone.
        selected = *source;
    }
    for (const auto& motion : droppedMotions)
        motion->result.trySend(std::nullopt);
    if (!droppedMotions.empty() || droppedAudio) statusWake_.notify();
    return selected;
}

// ---- Previews -------------------------------------------------------------------------------

void Server::completeSourcePreview(std::string_view requestID, SourcePreview preview) {
    // Takes a share of the entry, so that the result can be sent after the table has let go of it
    // and the lock is released.
    std::shared_ptr<PendingPreview> pending;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->pendingPreviews.find(requestID);
        // Also reached for a request that was already answered, dropped or timed out, since each
        // of these removes the entry. A second completion for the same identifier therefore
        // throws.
        if (found == media_->pendingPreviews.end()) throw Error(std::string(errPreviewNotPending));
        // The source and revision come from the server's own state, whatever the host filled in.
        // The source must be set before the check, which refuses an empty one. The revision is
        // that of the catalog at completion, not at the request.
        preview.sourceID = found->second->sourceID;
        preview.catalogRevision = media_->catalog.revision;
        // Throws with the entry still in the table, so the host can offer another preview under
        // the same identifier until the phone's wait ends.
        if (!validSourcePreview(preview, found->second->maximumDimension))
            throw Error(std::string(errPreviewInvalid));
        pending = found->second;
        media_->pendingPreviews.erase(found);
    }
    pending->result.trySend(std::move(preview));
    statusWake_.notify();
}

// Finishes the request like completeSourcePreview, but with an empty result, which
// handleSourcePreview turns into the failure reply.
void Server::failSourcePreview(std::string_view requestID) {
    std::shared_ptr<PendingPreview> pending;
    {
        std::lock_guard lock(mutex_);
        auto found = media_->pendingPreviews.find(requestID);
        if (found == media_->pendingPreviews.end()) throw Error(std::string(errPreviewNotPending));
        pending = found->second;
        media_->pendingPreviews.erase(found);
    }
    pending->result.trySend(std::nullopt);
    statusWake_.notify();
}

// ---- Control handlers -----------------------------------------------------------------------

std::optional<Bytes> Server::handleSourceCatalogRequest(const PromptControlRequest& request) {
    SourceCatalogResponse reply;
    reply.catalog = sourceCatalogForConnection(request.connection);
    return encodedReply(reply);
}

std::optional<Bytes> Server::handleSourceSelection(const PromptControlRequest& request) {
    auto body = json::tryDecode<SourceSelectionControl>(asText(request.bytes));
    // A body that does not decode and a selection that is refused both end without a reply.
    if (!body) return std::nullopt;
    auto selected = selectSource(request.connection, body->sourceID);
    if (!selected) return std::nullopt;
    if (diagnostics_)
        diagnostics_->observe(&request.connection, [&](DiagnosticSample& sample) {
            sample.event = "source-selected";
            sample.sourceKind = selected->kind;
            sample.application = selected->owningBundleIdentifier;
        });
    SourceSelectionResponse reply;
    // The descriptor is moved out only here, after the diagnostics have read its kind and owner.
    reply.source = std::move(*selected);
    return encodedReply(reply);
}

// Registers the request, wakes the host side, then blocks until a result, the time limit, the end
// of the connection or the stop of the server. An undecodable body gets no reply, a refused
// request gets the failure reply at once.
std::optional<Bytes> Server::handleSourcePreview(ControlRequest& request) {
    auto body = json::tryDecode<SourcePreviewControl>(asText(request.bytes));
    if (!body) return std::nullopt;
    const ServerConnection& connection = request.call.connection;
    // Shared between this handler and the table, so the result can still be delivered after
    // completeSourcePreview has erased the entry.
    auto pending = std::make_shared<PendingPreview>();
    pending->connection = &connection;
    pending->maximumDimension = body->maximumDimension;
    bool begun = false;
    if (validPreviewRequestID(body->requestID) &&
        body->maximumDimension >= minimumPreviewDimension &&
        body->maximumDimension <= maximumPreviewDimension) {
        std::lock_guard lock(mutex_);
        MediaState& media = *media_;
        auto selection = media.selectedSource.find(&connection);
        // The limit and the identifiers are shared by all connections: one connection's pending
        // previews use up room for the others, and an identifier already pending anywhere is
        // refused.
        if (media.pendingPreviews.size() < maximumPendingPreviews &&
            !media.pendingPreviews.contains(body->requestID) &&
            selection != media.selectedSource.end()) {
            // The source is fixed at this moment. If the phone selects another one while waiting,
            // the preview still shows the source it was requested for.
            pending->sourceID = selection->second;
            media.pendingPreviews[body->requestID] = pending;
            begun = true;
        }
    }
    if (!begun) return replyBytes(previewFailureReply);
    // Comes after the entry is in the table, so that whoever wakes up finds the request there.
    statusWake_.notify();

    // Removes the entry on every way out, if it is still this one.
    struct Removal {
        // The references stay valid because `removal` is declared after `body` and `pending` and
        // is therefore destroyed before them.
        Server& server;
        const std::string& id;
        const std::shared_ptr<PendingPreview>& pending;
        ~Removal() {
            bool removed = false;
            {
                std::lock_guard lock(server.mutex_);
                auto found = server.media_->pendingPreviews.find(id);
                // Comparing the entry itself matters: once this request is answered, its
                // identifier is free, and a new request may already be using it. Erasing by
                // identifier alone would drop that one.
                if (found != server.media_->pendingPreviews.end() && found->second == pending) {
                    server.media_->pendingPreviews.erase(found);
                    removed = true;
                }
            }
            // If the entry was already gone, this handler changed nothing and stays silent.
            if (removed) server.statusWake_.notify();
        }
    } removal{*this, body->requestID, pending};

    auto [wait, endWait] = withTimeout(request.call.ctx, previewWaitLimit);
    ReceiveCase<std::optional<SourcePreview>> result(pending->result);
    DoneCase connectionEnded(connection.quic().context());
    // The index follows the order of the cases: 0 is the result, 1 the end of the connection. It
    // counts only when `error` is none.
    const FirstOfResult first = firstOf(wait, result, connectionEnded);
    if (first.error == ContextError::cancelled) return std::nullopt;  // the server stops
    // With the connection gone there is nobody left to answer.
    if (first.error == ContextError::none && first.index == 1) return std::nullopt;
    // Gathers the remaining failures: the time limit passed, no value was received, or the value
    // is the empty one that failSourcePreview and a catalog change send.
    if (first.error != ContextError::none || !result.value || !*result.value)
        return replyBytes(previewFailureReply);
    SourcePreviewResponse reply;
    reply.preview = std::move(**result.value);
    Bytes bytes = encodedReply(reply);
    // The image is wiped once it has been encoded; doing so earlier would spoil the reply. The
    // encoded bytes keep their copy for sending.
    wipe(reply.preview.payload);
    return bytes;
}

}  // namespace corvane::transport
